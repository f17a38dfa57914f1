/*
 * Turns bytes into Base64 text and back, with the same code serving both alphabets. Encoding packs
 * three bytes into a 24-bit word and cuts it into four 6-bit indexes; decoding reverses this
 * through lookup tables built at compile time. The line-break variant strips CR and LF, runs the
 * strict decoder on the rest and, on failure, translates the offset it reads from the error
 * message.
 */
#include "base/base64.h"

#include <algorithm>
#include <array>

namespace kwo {
namespace {

constexpr std::string_view kStdAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr std::string_view kURLAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

// Inverts an alphabet: the entry for a symbol is its 6-bit value, and every other byte, '='
// included, maps to -1.
constexpr std::array<int8_t, 256> MakeReverse(std::string_view alphabet) {
  std::array<int8_t, 256> r{};
  for (auto& v : r) v = -1;
  for (size_t i = 0; i < alphabet.size(); ++i) r[uint8_t(alphabet[i])] = int8_t(i);
  return r;
}
constexpr std::array<int8_t, 256> kStdReverse = MakeReverse(kStdAlphabet);
constexpr std::array<int8_t, 256> kURLReverse = MakeReverse(kURLAlphabet);

Error BadAt(size_t offset) {
  return Error(ErrBase64, "illegal base64 data at input byte " + std::to_string(offset));
}

}  // namespace

std::string Base64Encode(ByteSpan data, Base64Alphabet alphabet) {
  const bool pad = alphabet == Base64Alphabet::Standard;
  const std::string_view a = pad ? kStdAlphabet : kURLAlphabet;
  std::string out;
  // Rounds up to whole groups: 4 bytes reserve (4 + 2) / 3 * 4 = 8 characters, exact with padding
  // and an upper bound without.
  out.reserve((data.size() + 2) / 3 * 4);
  size_t i = 0;
  for (; i + 3 <= data.size(); i += 3) {
    // The bytes of "Man" give 0x4d616e, which splits into 19, 22, 5, 46 and so "TWFu".
    uint32_t v = uint32_t(data[i]) << 16 | uint32_t(data[i + 1]) << 8 | data[i + 2];
    out += a[v >> 18 & 63];
    out += a[v >> 12 & 63];
    out += a[v >> 6 & 63];
    out += a[v & 63];
  }
  // The absent low bytes stay zero in v, so the unused bits of the last symbol are zero, as the
  // decoder demands. The single byte 0x4d becomes "TQ==".
  size_t rest = data.size() - i;
  if (rest == 1) {
    uint32_t v = uint32_t(data[i]) << 16;
    out += a[v >> 18 & 63];
    out += a[v >> 12 & 63];
    if (pad) out += "==";
  } else if (rest == 2) {
    uint32_t v = uint32_t(data[i]) << 16 | uint32_t(data[i + 1]) << 8;
    out += a[v >> 18 & 63];
    out += a[v >> 12 & 63];
    out += a[v >> 6 & 63];
    if (pad) out += '=';
  }
  return out;
}

Result<Bytes> Base64Decode(std::string_view text, Base64Alphabet alphabet) {
  const bool padded = alphabet == Base64Alphabet::Standard;
  const auto& reverse = padded ? kStdReverse : kURLReverse;
  // Reports the start of the incomplete group: a length of 6 gives offset 4.
  if (padded && text.size() % 4 != 0) return Fail(BadAt(text.size() / 4 * 4));
  // Unpadded text may end in a group of two or three symbols, never of one.
  if (!padded && text.size() % 4 == 1) return Fail(BadAt(text.size() - 1));
  Bytes out;
  out.reserve((text.size() + 3) / 4 * 3);
  for (size_t i = 0; i < text.size(); i += 4) {
    const size_t n = std::min<size_t>(4, text.size() - i);
    bool last = i + 4 >= text.size();
    int pad = 0;
    if (padded) {
      // '=' counts as padding only at the end of the last group; anywhere else it reaches the
      // table and is refused as -1.
      if (last && text[i + 3] == '=') pad = text[i + 2] == '=' ? 2 : 1;
    } else {
      pad = int(4 - n);
    }
    uint32_t v = 0;
    for (size_t k = 0; k < 4; ++k) {
      int8_t s = 0;
      // Padded positions contribute six zero bits, so v is always a full 24-bit group. For short
      // unpadded groups this also keeps the index below the end of text.
      if (k >= 4 - size_t(pad)) {
        s = 0;
      } else {
        s = reverse[uint8_t(text[i + k])];
        if (s < 0) return Fail(BadAt(i + k));
      }
      v = v << 6 | uint32_t(s);
    }
    // Canonical form: the bits the padding hides must be zero.
    if (pad == 1 && (v & 0xff) != 0) return Fail(BadAt(i + 2));
    // Two symbols carry 12 bits but yield one byte. "TR==" gives 0x4d1000, whose low 16 bits are
    // not zero, so the second symbol is blamed.
    if (pad == 2 && (v & 0xffff) != 0) return Fail(BadAt(i + 1));
    out.push_back(uint8_t(v >> 16));
    if (pad < 2) out.push_back(uint8_t(v >> 8));
    if (pad < 1) out.push_back(uint8_t(v));
  }
  return out;
}

Result<Bytes> Base64DecodeSkippingLineBreaks(std::string_view text) {
  const auto isBreak = [](char c) { return c == '\r' || c == '\n'; };
  if (std::none_of(text.begin(), text.end(), isBreak)) return Base64Decode(text);
  std::string joined;
  joined.reserve(text.size());
  for (char c : text)
    if (!isBreak(c)) joined += c;
  auto out = Base64Decode(joined);
  if (out) return out;
  // Map the offset in the joined text back to the text as given.
  const std::string detail = out.error().message();
  // Must stay identical to the text in BadAt; otherwise the error goes back with its offset still
  // counted in the joined text.
  const std::string_view prefix = "illegal base64 data at input byte ";
  if (!std::string_view(detail).starts_with(prefix)) return out;
  size_t want = std::stoull(detail.substr(prefix.size()));
  // Steps over breaks and counts down the kept symbols: for "QU\nI*" the joined offset 3 becomes
  // 4.
  size_t at = 0;
  for (; at < text.size(); ++at) {
    if (isBreak(text[at])) continue;
    if (want == 0) break;
    --want;
  }
  return Fail(BadAt(at));
}

}  // namespace kwo
