/*
 * Converts between 32 bytes of entropy and a phrase of 24 words. The words are not stored but
 * composed from three small tables, and a reverse map built from the same composition serves the
 * decoding. Encoding appends a checksum byte and cuts the bits into word indexes; decoding looks
 * the words up, puts the bits back and accepts the entropy when the checksum agrees.
 */
#include "wallet/mnemonic.h"

#include <array>
#include <unordered_map>
#include <vector>

#include "base/strings.h"
#include "hash/hash.h"

namespace kwo::wallet {
namespace {

// The order of the entries in these three tables fixes the index of each word, so moving one would
// change what existing phrases mean.
constexpr std::array<std::string_view, 16> mnemonicOnsets = {"b", "br", "c", "cr", "d", "dr", "f", "g",
                                                             "gr", "k", "kr", "m", "n", "p", "pr", "t"};
constexpr std::array<std::string_view, 16> mnemonicVowels = {"a", "ae", "ai", "ao", "e", "ea", "ei", "i",
                                                             "ia", "io", "o", "oa", "oi", "u", "ua", "ui"};
constexpr std::array<std::string_view, 8> mnemonicCodas = {"n", "r", "s", "t", "l", "m", "k", "d"};

// Built once; the list is a pure function of the three tables.
const std::unordered_map<std::string, int>& wordIndexes() {
  // The map is never freed, so it stays usable while other static objects are being destroyed.
  static const auto* m = [] {
    auto* out = new std::unordered_map<std::string, int>();
    for (size_t i = 0; i < kMnemonicListSize; ++i) out->emplace(mnemonicWord(i), int(i));
    return out;
  }();
  return *m;
}

// The length of the UTF-8 sequence starting with lead (1 for a stray continuation byte).
size_t utf8Len(uint8_t lead) {
  if (lead >= 0xF0) return 4;
  if (lead >= 0xE0) return 3;
  if (lead >= 0xC0) return 2;
  return 1;
}

// Splits at runs of white space (the characters TrimSpace removes).
std::vector<std::string_view> fields(std::string_view s) {
  std::vector<std::string_view> out;
  size_t start = 0, i = 0;
  bool inWord = false;
  while (i < s.size()) {
    // A sequence cut off at the end of the text is clamped, so the step cannot run past it.
    size_t n = std::min(utf8Len(uint8_t(s[i])), s.size() - i);
    bool space = TrimSpace(s.substr(i, n)).empty();
    if (space && inWord) {
      out.push_back(s.substr(start, i - start));
      inWord = false;
    } else if (!space && !inWord) {
      start = i;
      inWord = true;
    }
    i += n;
  }
  if (inWord) out.push_back(s.substr(start));
  return out;
}

}  // namespace

// The index splits into 4, 4 and 3 bits. Index 1234 is 9 * 128 + 10 * 8 + 2, which gives k, o and
// s: "kos".
std::string mnemonicWord(size_t i) {
  std::string w(mnemonicOnsets[(i >> 7) & 15]);
  w += mnemonicVowels[(i >> 3) & 15];
  w += mnemonicCodas[i & 7];
  return w;
}

int mnemonicIndex(std::string_view word) {
  const auto& m = wordIndexes();
  auto it = m.find(std::string(word));
  return it == m.end() ? -1 : it->second;
}

Result<std::string> entropyToMnemonic(ByteSpan entropy) {
  if (entropy.size() != 32) return Fail(ErrMnemonicEntropySize);
  Bytes bits(entropy.begin(), entropy.end());
  // The 33 bytes make 264 bits, exactly 24 groups of 11.
  bits.push_back(hash::Sha256(entropy)[0]);
  std::string out;
  for (size_t w = 0; w < kMnemonicWords; ++w) {
    size_t idx = 0;
    // Bits are taken from the highest down; word 1 covers bits 11 to 21, which lie in bytes 1 and
    // 2.
    for (size_t b = w * 11; b < w * 11 + 11; ++b) idx = (idx << 1) | ((bits[b / 8] >> (7 - b % 8)) & 1);
    if (w > 0) out += ' ';
    out += mnemonicWord(idx);
  }
  return out;
}

Result<Bytes> MnemonicToEntropy(std::string_view mnemonic) {
  const std::string lower = ToLowerASCII(TrimSpace(mnemonic));
  // The words are views into lower, which must stay alive and unchanged while they are used.
  const std::vector<std::string_view> words = fields(lower);
  if (words.size() != kMnemonicWords) return Fail(ErrMnemonicWordCount);
  Bytes bits(33, 0);
  for (size_t w = 0; w < kMnemonicWords; ++w) {
    int idx = mnemonicIndex(words[w]);
    if (idx < 0) return Fail(ErrMnemonicUnknownWord);
    for (size_t k = 0; k < 11; ++k) {
      size_t b = w * 11 + k;
      if ((idx >> (10 - k)) & 1) bits[b / 8] |= uint8_t(0x80 >> (b % 8));
    }
  }
  Bytes entropy(bits.begin(), bits.begin() + 32);
  // The checksum is one byte, so about one in 256 phrases of wrong but listed words still passes.
  if (bits[32] != hash::Sha256(entropy)[0]) return Fail(ErrMnemonicChecksum);
  return entropy;
}

}  // namespace kwo::wallet
