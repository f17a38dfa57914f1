// Both gateway announce decoders over the same bytes. A successful decode re-encodes to exactly
// the bytes it used whenever the record is one an encoder can write.
#include "fuzz.h"
#include "relay/announce.h"
#include "base/strings.h"

using namespace kwo;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto in = fuzz::Input(data, size);
  if (auto a = relay::DecodeGatewayAnnounce(in)) {
    FUZZ_CHECK(a->Used <= in.size());
    const auto& url = a->Ann.URL;
    if (!url.empty() && TrimSpace(url) == url && url.size() <= relay::kMaxAnnounceURL) {
      auto enc = a->Ann.Encode();
      FUZZ_CHECK(enc && Bytes(in.begin(), in.begin() + std::ptrdiff_t(a->Used)) == *enc);
    }
  }
  if (auto m = relay::DecodeGatewayMapAnnounce(in)) {
    FUZZ_CHECK(m->Used <= in.size());
    bool canonical = true;
    for (const auto& e : m->Map.Entries) {
      canonical = canonical && !e.Name.empty() && !e.Host.empty() && TrimSpace(e.Name) == e.Name &&
                  TrimSpace(e.Host) == e.Host;
    }
    if (canonical) {
      auto enc = m->Map.Encode();
      FUZZ_CHECK(enc && Bytes(in.begin(), in.begin() + std::ptrdiff_t(m->Used)) == *enc);
    }
  }
  return 0;
}
