// The gateway's hello check over any bytes. The gateway's clock is taken from the hello's own
// time field so that a seed stays admissible; a hello that passes names the NodeID of its key,
// and its caps and address fit inside the input.
#include "fuzz.h"
#include "relay/hello.h"
#include "relay/identity.h"

using namespace kwo;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto in = fuzz::Input(data, size);
  const int64_t now = size >= 44 ? int64_t(GetU64LE(data + 36) & 0x7fffffffffffffffULL) : 0;
  auto h = relay::ParseHello(in, size >= 36 ? GetU32LE(data + 32) : 0, now, std::chrono::seconds(600));
  if (h) {
    FUZZ_CHECK(relay::nodeIDFromPub(h->PubKey) == h->NodeID);
    FUZZ_CHECK(relay::kHelloFixed + h->PubKey.size() + h->Caps.size() + h->Addr.size() <= in.size());
  }
  return 0;
}
