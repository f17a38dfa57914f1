// An access-list file's content: every NodeID taken comes from a 64-digit line.
#include "fuzz.h"
#include "relay/announce.h"

using namespace kwo;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::set<Hash32> ids;
  auto st = relay::parseACLLines(AsString(fuzz::Input(data, size)), ids);
  FUZZ_CHECK(ids.size() <= size / 64);
  (void)st;
  return 0;
}
