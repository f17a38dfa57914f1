#include "base/hex.h"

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
int HexVal(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}
}  // namespace

Result<Bytes> HexDecode(std::string_view s) {
  Bytes out(s.size() / 2);
  size_t i = 0;
  for (; i + 1 < s.size(); i += 2) {
    int hi = HexVal(s[i]);
    int lo = HexVal(s[i + 1]);
    if (hi < 0) return Fail(Errorf("encoding/hex: invalid byte: %#U", uint8_t(s[i])));
    if (lo < 0) return Fail(Errorf("encoding/hex: invalid byte: %#U", uint8_t(s[i + 1])));
    out[i / 2] = uint8_t(hi << 4 | lo);
  }
  if (s.size() % 2 == 1) {
    // Go reports an invalid final character before the odd length.
    if (HexVal(s[i]) < 0) return Fail(Errorf("encoding/hex: invalid byte: %#U", uint8_t(s[i])));
    return Fail("encoding/hex: odd length hex string");
  }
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
