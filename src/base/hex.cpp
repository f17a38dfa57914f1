#include "base/hex.h"

#include <array>

#include "base/gofmt.h"

namespace kwo {

std::string HexEncode(ByteSpan b) {
  static const char tab[] = "0123456789abcdef";
  std::string out(b.size() * 2, '0');
  for (size_t i = 0; i < b.size(); ++i) {
    out[2 * i] = tab[b[i] >> 4];
    out[2 * i + 1] = tab[b[i] & 15];
  }
  return out;
}

namespace {
constexpr int HexVal(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// A digit's value, or 0x80 for any other byte: the loop below decodes without a branch per
// digit and looks for the offending byte only when a high bit was seen. Long notes (a feed record
// carries about 6.5 KB of them) made the branchy form a fifth of a feed scan.
constexpr std::array<uint8_t, 256> kHexValue = [] {
  std::array<uint8_t, 256> t{};
  for (int c = 0; c < 256; ++c) t[size_t(c)] = uint8_t(HexVal(char(c)) < 0 ? 0x80 : HexVal(char(c)));
  return t;
}();

// The Go-style error for the first bad digit, or the odd length.
Error HexError(std::string_view s) {
  for (size_t i = 0; i + 1 < s.size(); ++i)
    if (HexVal(s[i]) < 0) return Errorf("encoding/hex: invalid byte: %#U", uint8_t(s[i]));
  if (s.size() % 2 == 1) {
    // Go reports an invalid final character before the odd length.
    if (HexVal(s.back()) < 0) return Errorf("encoding/hex: invalid byte: %#U", uint8_t(s.back()));
    return Error("encoding/hex: odd length hex string");
  }
  return Errorf("encoding/hex: invalid byte: %#U", uint8_t(s.back()));
}
}  // namespace

Result<Bytes> HexDecode(std::string_view s) {
  Bytes out(s.size() / 2);
  const auto* in = reinterpret_cast<const uint8_t*>(s.data());
  uint8_t seen = 0;
  for (size_t i = 0; i < out.size(); ++i) {
    const uint8_t hi = kHexValue[in[2 * i]], lo = kHexValue[in[2 * i + 1]];
    seen |= hi | lo;
    out[i] = uint8_t(hi << 4 | (lo & 0x0f));
  }
  if ((seen & 0x80) != 0 || s.size() % 2 == 1) return Fail(HexError(s));
  return out;
}

Result<Hash32> HexDecode32(std::string_view s) {
  Bytes b = KWO_TRY(HexDecode(s));
  if (b.size() != 32) return Fail("hash hex must be 32 bytes");
  Hash32 h;
  std::copy(b.begin(), b.end(), h.begin());
  return h;
}

}  // namespace kwo
