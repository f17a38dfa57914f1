/*
 * Checks the path between 32-byte entropy and its 24-word phrase, and the byte stream that
 * deterministicReader expands from a seed. The word list comes first, because encoding and
 * decoding both rest on each index having one word and each word leading back to its index. Round
 * trips and a table of altered phrases then cover the codec, and the reader is compared with
 * blocks hashed by hand.
 */
#include <gtest/gtest.h>

#include <set>
#include <string>

#include "base/hex.h"
#include "hash/hash.h"
#include "wallet/mnemonic.h"
#include "wallet/ringwallet.h"

namespace kwo::wallet {
namespace {

std::string repeatWord(const std::string& w, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += (i ? " " : "") + w;
  return out;
}

// Each word carries 11 bits: 24 words hold 264, which is 256 of entropy and 8 of checksum. The
// first 23 words cover 253 zero bits, so each is word 0, and only the last one differs.
const std::string kZeroMnemonic = repeatWord("ban", 23) + " boik";

TEST(WordList, DistinctLowerCaseShortAndIndexed) {
  EXPECT_EQ(mnemonicWord(0), "ban");
  EXPECT_EQ(mnemonicWord(1), "bar");
  EXPECT_EQ(mnemonicWord(8), "baen");
  EXPECT_EQ(mnemonicWord(2047), "tuid");
  std::set<std::string> seen;
  for (size_t i = 0; i < kMnemonicListSize; ++i) {
    const std::string w = mnemonicWord(i);
    EXPECT_GE(w.size(), 3u);
    EXPECT_LE(w.size(), 5u);
    for (char c : w) EXPECT_TRUE(c >= 'a' && c <= 'z') << w;
    EXPECT_EQ(mnemonicIndex(w), int(i));
    seen.insert(w);
  }
  // A repeated word would leave the set smaller than the list.
  EXPECT_EQ(seen.size(), kMnemonicListSize);
  EXPECT_EQ(mnemonicIndex("bitcoin"), -1);
}

TEST(Mnemonic, AllZeroEntropyRoundTrip) {
  const Bytes zero(32, 0);
  // The last word carries the 3 low entropy bits (zero) and the first digest byte.
  const uint8_t check = hash::Sha256(zero)[0];
  EXPECT_EQ(mnemonicWord(check), "boik");
  EXPECT_EQ(*entropyToMnemonic(zero), kZeroMnemonic);
  EXPECT_EQ(*MnemonicToEntropy(kZeroMnemonic), zero);
}

TEST(Mnemonic, EncodeRejectsWrongEntropySize) {
  for (size_t n : {0u, 16u, 31u, 33u}) {
    auto r = entropyToMnemonic(Bytes(n, 1));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "wallet mnemonic requires 32-byte entropy");
  }
}

TEST(Mnemonic, DecodeCases) {
  Bytes mixed(32);
  // The multiplier is odd, so all 32 bytes differ modulo 256 (i = 7 gives 264, stored as 8) and a
  // misplaced byte shows up.
  for (size_t i = 0; i < 32; ++i) mixed[i] = uint8_t(i * 37 + 5);
  const std::string good = *entropyToMnemonic(mixed);
  std::string shouting = good;
  for (char& c : shouting) c = char(std::toupper(c));
  std::string spaced = "\n\t " + good + " \r\n";
  // The search starts past the three leading blanks. Each replacement itself contains a space, at
  // p + 1, so the search resumes at p + 3; starting sooner would find that space again and never
  // finish.
  for (size_t p = spaced.find(' ', 4); p != std::string::npos; p = spaced.find(' ', p + 3)) spaced.replace(p, 1, "\t \n");

  struct Case {
    std::string name, text, err;
  };
  const Case cases[] = {
      {"upper case", shouting, ""},
      {"tabs and line breaks", spaced, ""},
      {"23 words", repeatWord("ban", 23), "wallet mnemonic requires 24 words"},
      {"25 words", kZeroMnemonic + " ban", "wallet mnemonic requires 24 words"},
      {"empty", "", "wallet mnemonic requires 24 words"},
      {"checksum", repeatWord("ban", 24), "wallet mnemonic checksum mismatch"},
      {"unknown word", repeatWord("ban", 23) + " zzz", "wallet mnemonic contains unknown word"},
      {"word glued to a non-breaking space", repeatWord("ban", 23) + " boik\xc2\xa0", ""},
  };
  for (const Case& c : cases) {
    auto r = MnemonicToEntropy(c.text);
    if (c.err.empty()) {
      ASSERT_TRUE(r) << c.name << ": " << r.error().message();
      // This phrase is built on the all-zero one, while the other accepted rows are variants of
      // the mixed phrase.
      if (c.name.starts_with("word glued")) {
        EXPECT_EQ(*r, Bytes(32, 0)) << c.name;
      } else {
        EXPECT_EQ(*r, mixed) << c.name;
      }
    } else {
      ASSERT_FALSE(r) << c.name;
      EXPECT_EQ(r.error().message(), c.err) << c.name;
    }
  }
}

TEST(DeterministicReader, StreamIsHashedCounterBlocks) {
  Hash32 seed;
  for (size_t i = 0; i < 32; ++i) seed[i] = uint8_t(0xA0 + i);
  Bytes one(64), two(64);
  deterministicReader a(seed), b(seed);
  EXPECT_EQ(a.Read(one), 64u);
  EXPECT_EQ(b.Read(std::span(two).first(32)), 32u);
  EXPECT_EQ(b.Read(std::span(two).subspan(32)), 32u);
  EXPECT_EQ(one, two);

  Bytes want;
  // Block n is the SHA-256 of the seed followed by n as a big-endian 64-bit number; two 32-byte
  // blocks fill the 64 bytes read.
  for (uint64_t n : {0u, 1u}) {
    Bytes in(seed.begin(), seed.end());
    PutU64BE(in, n);
    Append(want, hash::Sha256(in));
  }
  EXPECT_EQ(one, want);

  // Odd read sizes cross block edges without losing or repeating a byte.
  deterministicReader c(seed);
  Bytes pieces;
  // The sizes add up to 64, and the 30-byte read covers offsets 5 to 34, crossing the block edge
  // at 32.
  for (size_t n : {5u, 30u, 29u}) {
    Bytes part(n);
    c.Read(part);
    Append(pieces, part);
  }
  EXPECT_EQ(pieces, want);
}

}  // namespace
}  // namespace kwo::wallet
