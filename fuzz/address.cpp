// Address texts pasted by a user or sent by a client: ring addresses, the diagnosis report, bech32,
// version-0 witness addresses and Base58Check.
#include "addr/addr.h"
#include "base/strings.h"
#include "fuzz.h"

using namespace kwo;

namespace {

const params::ChainParams& Main() {
  static const params::ChainParams p = params::Active("mainnet");
  return p;
}

std::string Lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = char(c - 'A' + 'a');
  }
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text = fuzz::Text(data, size);
  const params::ChainParams& p = Main();

  if (auto b = addr::DecodeBech32(text)) {
    // Any case is accepted; the canonical text is lower case.
    auto enc = addr::EncodeBech32(b->HRP, b->Data);
    FUZZ_CHECK(enc && *enc == Lower(text));
  }
  if (auto ring = addr::DecodeRingAddress(&p, text)) {
    auto enc = addr::EncodeRingAddress(&p, *ring);
    FUZZ_CHECK(enc && *enc == Lower(text));
    auto back = addr::DecodeRingAddress(&p, *enc);
    FUZZ_CHECK(back && back->MLKEMPub == ring->MLKEMPub);
  }
  (void)addr::DecodeSegWitV0(p.Bech32HRP, text);

  // Base58 is quadratic in the text length; the diagnosis caps what it hands over, so do the same.
  if (text.size() <= 256) {
    if (auto raw = addr::DecodeBase58(text)) {
      FUZZ_CHECK(addr::EncodeBase58(*raw) == text);
    }
    (void)addr::DecodeBase58Check(text);
  }

  addr::AddressInfo info = addr::InspectAddress(&p, text);
  FUZZ_CHECK(info.OK == bool(addr::DecodeRingAddress(&p, TrimSpace(text))));
  (void)json::Marshal(info.ToJSON());
  return 0;
}
