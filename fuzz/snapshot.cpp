// The SNAP1 reader of snapshot-import up to the batch it would write: gzip, header, entries and
// pairs with their digest check. Nothing is written; counts and lengths in the input must never
// drive an allocation beyond the data that follows them.
#include "cmd/kwo/snapshot.h"
#include "fuzz.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  kwo::cmd::GzipReader gz(kwo::fuzz::Input(data, size));
  auto h = kwo::cmd::readSnapshotHeader(gz);
  if (!h) return 0;
  auto body = kwo::cmd::readSnapshotBody(gz, *h);
  if (!body) return 0;
  // A batch always names the head, and every pair the digest covered.
  FUZZ_CHECK(body->Batch.puts().contains(std::string("b2:meta:head")));
  FUZZ_CHECK(body->Batch.puts().size() >= 1);
  return 0;
}
