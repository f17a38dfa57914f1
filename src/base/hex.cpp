#include "base/hex.h"

#include <array>

#include "base/gofmt.h"
#include "base/hex_into.h"

namespace kwo {

namespace {

// Two hex digits per byte value, so encoding writes a pair per lookup.
constexpr std::array<char, 512> kPairs = [] {
  std::array<char, 512> t{};
  constexpr char digits[] = "0123456789abcdef";
  for (size_t i = 0; i < 256; ++i) {
    t[2 * i] = digits[i >> 4];
    t[2 * i + 1] = digits[i & 15];
  }
  return t;
}();

// The value of each byte as a hex digit; 0xff for every other byte.
constexpr std::array<uint8_t, 256> kValues = [] {
  std::array<uint8_t, 256> t{};
  for (auto& v : t) v = 0xff;
  for (int c = '0'; c <= '9'; ++c) t[size_t(c)] = uint8_t(c - '0');
  for (int c = 'a'; c <= 'f'; ++c) t[size_t(c)] = uint8_t(c - 'a' + 10);
  for (int c = 'A'; c <= 'F'; ++c) t[size_t(c)] = uint8_t(c - 'A' + 10);
  return t;
}();

void encodeTo(char* out, ByteSpan b) {
  for (size_t i = 0; i < b.size(); ++i) {
    out[2 * i] = kPairs[2 * size_t(b[i])];
    out[2 * i + 1] = kPairs[2 * size_t(b[i]) + 1];
  }
}

int HexVal(char c) {
  const uint8_t v = kValues[uint8_t(c)];
  return v == 0xff ? -1 : int(v);
}

}  // namespace

std::string HexEncode(ByteSpan b) {
  std::string out(b.size() * 2, '0');
  encodeTo(out.data(), b);
  return out;
}

void HexAppend(std::string* out, ByteSpan b) {
  const size_t at = out->size();
  out->resize(at + b.size() * 2);
  encodeTo(out->data() + at, b);
}

bool HexDecodeInto(std::string_view s, uint8_t* out) {
  if (s.size() % 2 != 0) return false;
  // Any byte that is no digit has a high bit set in its value, so one test per pair suffices.
  for (size_t i = 0; i < s.size(); i += 2) {
    const unsigned hi = kValues[uint8_t(s[i])];
    const unsigned lo = kValues[uint8_t(s[i + 1])];
    if (((hi | lo) & 0xf0) != 0) return false;
    out[i / 2] = uint8_t(hi << 4 | lo);
  }
  return true;
}

Result<Bytes> HexDecode(std::string_view s) {
  Bytes out(s.size() / 2);
  if (HexDecodeInto(s, out.data())) return out;
  // The slow walk only to name the first bad byte.
  size_t i = 0;
  for (; i + 1 < s.size(); i += 2) {
    int hi = HexVal(s[i]);
    int lo = HexVal(s[i + 1]);
    if (hi < 0) return Fail(Errorf("encoding/hex: invalid byte: %#U", uint8_t(s[i])));
    if (lo < 0) return Fail(Errorf("encoding/hex: invalid byte: %#U", uint8_t(s[i + 1])));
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
