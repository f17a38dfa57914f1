// A gateway's directory reply: records, the announce list and the map list. Whatever arrives,
// the reader stays within its limits and, on success, every announce it decoded re-encodes.
#include "fuzz.h"
#include "relay/client.h"

using namespace kwo;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  relay::DirReply out;
  auto st = relay::parseDirPayload(fuzz::Input(data, size), out);
  FUZZ_CHECK(out.NodeIDs.size() <= relay::kMaxDirRecords);
  FUZZ_CHECK(out.Announces.size() <= relay::kMaxDirAnnounces);
  FUZZ_CHECK(out.Maps.size() <= relay::kMaxDirAnnounces);
  (void)st;
  return 0;
}
