/*
 * Checks the hash functions, the fixed-width BigUint integers and SHA-1 against known digests and
 * worked numbers. Digests are turned into lowercase hex before they are compared with the expected
 * text. Where a test has no expected digest, it compares two routes to the same hash, such as a
 * stored prefix plus tail against the whole message. The tests share no state, so they can run in
 * any order.
 */
#include <gtest/gtest.h>

#include <string>

#include "base/hex.h"
#include "hash/hash.h"

namespace kwo::hash {
namespace {

std::string Hex(ByteSpan b) { return HexEncode(b); }

TEST(Hash, PublishedDigests) {
  struct Case {
    std::string in, sha256, hash256d, hash160;
  } cases[] = {
      // SHA-256("") and SHA-256(SHA-256("")); RIPEMD-160(SHA-256("")).
      {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855",
       "5df6e0e2761359d30a8275058e299fcc0381534545f55cf43e41983f5d4c9456",
       "b472a266d0bd89c13706a4132ccfb16f7c3b9fcb"},
      {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad",
       "4f8b42c22dd3729b519ba6f68d2da7cc5b2d606d05daed5ad5128cc03e6c6358",
       "bb1be98c142444d7a56aa3981c3942a978e4dc33"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Hex(Sha256(AsBytes(c.in))), c.sha256) << c.in;
    EXPECT_EQ(Hex(Hash256d(AsBytes(c.in))), c.hash256d) << c.in;
    EXPECT_EQ(Hex(Hash160(AsBytes(c.in))), c.hash160) << c.in;
    // The two-part form hashes the concatenation.
    size_t half = c.in.size() / 2;
    // "abc" splits into "a" and "bc", and the empty input into two empty parts, so uneven and
    // empty halves are both covered.
    EXPECT_EQ(Hash256d(AsBytes(c.in.substr(0, half)), AsBytes(c.in.substr(half))), Hash256d(AsBytes(c.in)));
  }
  EXPECT_TRUE(InitHash160().has_value());
}

TEST(Hash, MidstateMatchesFullHash) {
  // Two whole 64-byte SHA-256 blocks and a 16-byte tail: the prefix ends exactly on a block
  // boundary, where the hash state can be saved.
  Bytes msg(64 * 2 + 16);
  for (size_t i = 0; i < msg.size(); ++i) msg[i] = uint8_t(i * 7 + 3);
  Hash256dPrefix pre(ByteSpan(msg.data(), 128));
  EXPECT_EQ(pre.Finish(ByteSpan(msg.data() + 128, 16)), Hash256d(msg));
  // A second Finish on the same prefix must not be affected by the first, and an empty tail gives
  // the hash of the prefix alone.
  EXPECT_EQ(pre.Finish({}), Hash256d(ByteSpan(msg.data(), 128)));
}

TEST(Hash, Hex32) {
  std::string text = "00112233445566778899aabbccddeeff00112233445566778899aabbccddeeff";
  auto h = ParseHex32LE(text);
  ASSERT_TRUE(h.has_value());
  EXPECT_EQ((*h)[0], 0x00);
  EXPECT_EQ((*h)[1], 0x11);
  EXPECT_EQ((*h)[31], 0xff);
  EXPECT_EQ(Hex32LE(*h), text);
  // 62 digits make 31 bytes and the next case makes 33, so both sides of the exact length are
  // refused.
  EXPECT_EQ(ParseHex32LE(text.substr(0, 62)).error().message(), "hash hex must be 32 bytes");
  EXPECT_EQ(ParseHex32LE(text + "00").error().message(), "hash hex must be 32 bytes");
  // Still 64 characters long, so it is the bad digit that gets reported and not the length.
  EXPECT_EQ(ParseHex32LE("zz" + text.substr(2)).error().message(), "encoding/hex: invalid byte: U+007A 'z'");
}

TEST(Hash, LittleEndianIntegerAndTargetCompare) {
  Hash32 h{};
  // Byte 0 is the lowest and byte 31 the highest, so this hash reads as 2^255 + 1.
  h[0] = 0x01;
  h[31] = 0x80;
  U256 want = U256(0x80) << 248;
  want.AddOverflow(U256(1));
  U256 v = HashLEToBig(h);
  EXPECT_EQ(v, want);
  EXPECT_EQ(v.Hex(), "80" + std::string(60, '0') + "01");

  struct Case {
    U256 target;
    // A hash equal to its target passes. 2^255, written in two ways, is one below the hash and
    // fails, as does zero.
    bool ok;
  } cases[] = {{v, true}, {U256(0x80) << 248, false}, {U256(1) << 255, false}, {U256(), false}};
  U256 above = v;
  above.AddOverflow(U256(1));
  EXPECT_TRUE(CmpHashLEToTarget(h, above));
  for (const auto& c : cases) EXPECT_EQ(CmpHashLEToTarget(h, c.target), c.ok) << c.target.Hex();
  // Wider targets compare by value.
  EXPECT_TRUE(CmpHashLEToTarget(h, BigUint<33>(1) << 300));
}

TEST(BigUint, ArithmeticTable) {
  using U = BigUint<2>;
  // Two 64-bit words, so values wrap at 2^128.
  U max;
  max.SetWord(0, ~0ULL);
  max.SetWord(1, ~0ULL);
  U a = max;
  EXPECT_TRUE(a.AddOverflow(U(1)));
  EXPECT_TRUE(a.IsZero());
  U b = U(1) << 127;
  EXPECT_TRUE(b.MulOverflow(2));
  // The shift straddles the word boundary: four of the eight set bits land in each word, and
  // shifting right by 64 leaves only the upper four.
  EXPECT_EQ((U(0xff) << 60).Hex(), "ff000000000000000");
  EXPECT_EQ(((U(0xff) << 60) >> 64).Hex(), "f");
  EXPECT_TRUE((U(1) << 128).IsZero());
  EXPECT_EQ(U(0x1234).BitLen(), 13u);
  EXPECT_EQ(U(0x1234).ByteLen(), 2u);
  // 2^100 = 3 * 0x555...5 (25 fives) + 1, and the division drops the remainder.
  EXPECT_EQ(U::Div(U(1) << 100, U(3)).Hex(), "5555555555555555555555555");
  U c = U(1) << 64;
  // Borrows from the high word, leaving every bit of the low word set.
  c.Sub(U(1));
  EXPECT_EQ(c, U(~0ULL));
  U narrow;
  EXPECT_FALSE((BigUint<3>(1) << 130).Narrow(&narrow));
  EXPECT_TRUE((BigUint<3>(1) << 120).Narrow(&narrow));
  EXPECT_EQ(narrow, U(1) << 120);
  U be;
  ASSERT_TRUE(U::FromBE(Bytes{0, 0, 1, 2}, &be));
  EXPECT_EQ(be, U(0x102));
  EXPECT_EQ(be.ToBE<4>(), (std::array<uint8_t, 4>{0, 0, 1, 2}));
  // 17 bytes are one more than the 16 that fit.
  EXPECT_FALSE(U::FromLE(Bytes(17, 1), &be));
}

}  // namespace
}  // namespace kwo::hash

#include "hash/sha1.h"

namespace kwo::hash {
namespace {

TEST(Sha1, KnownAnswers) {
  auto hex = [](const Sha1Digest& d) {
    std::string s;
    for (uint8_t b : d) {
      static const char* k = "0123456789abcdef";
      // High four bits first, so each byte reads in the usual hex order.
      s += k[b >> 4];
      s += k[b & 15];
    }
    return s;
  };
  EXPECT_EQ(hex(Sha1(AsBytes(""))), "da39a3ee5e6b4b0d3255bfef95601890afd80709");
  EXPECT_EQ(hex(Sha1(AsBytes("abc"))), "a9993e364706816aba3e25717850c26c9cd0d89d");
}

}  // namespace
}  // namespace kwo::hash
