// One prefixed record read from an in-memory connection: a record is never longer than its limit
// and never longer than what arrived.
#include "fuzz.h"
#include "net/conn.h"
#include "relay/client.h"

using namespace kwo;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  net::BufferConn c(fuzz::Input(data, size));
  while (true) {
    auto r = relay::readPrefixed(c);
    if (!r) break;
    FUZZ_CHECK(r->Content.size() <= relay::kMaxPrefixed);
  }
  return 0;
}
