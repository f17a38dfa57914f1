/*
 * Pins the exact bytes of the database keys, since a changed layout would no longer find records
 * stored under the old one. Each key is a text prefix starting with "b2:", in many families
 * followed by a binary height, index or hash. The tests compare built keys with hand-written
 * bytes, check that heights sort numerically, and check how long the text prefix before the binary
 * part is reported to be.
 */
#include "dbkeys/dbkeys.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <limits>

#include "base/hex.h"

namespace kwo::dbkeys {
namespace {

// Going through hex keeps zero bytes, where a C string literal would end at the first one.
std::string Hex(std::string_view h) {
  auto b = HexDecode(h);
  EXPECT_TRUE(b.has_value()) << h;
  return std::string(b->begin(), b->end());
}

// Bytes wrap past 255, so Seq(0xff) is ff, 00, 01 and so on up to 1e.
Hash32 Seq(uint8_t first) {
  Hash32 h{};
  for (size_t i = 0; i < h.size(); ++i) h[i] = uint8_t(first + i);
  return h;
}

// Every family, byte for byte, with its documented length.
TEST(DBKeys, LayoutTable) {
  // Ascending bytes make a reversed or shifted hash visible, which a uniform fill would hide.
  const Hash32 H = Seq(0x00);
  const std::string hs = Hex("000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f");
  const Hash32 T = Seq(0xe0);
  const std::string ts = Hex("e0e1e2e3e4e5e6e7e8e9eaebecedeeeff0f1f2f3f4f5f6f7f8f9fafbfcfdfeff");
  const std::string zeros(32, '\0');
  struct Case {
    const char* name;
    std::string got;
    std::string want;
    // Counted by hand as a second check on want: a UTXO key is 8 prefix bytes, 32 hash bytes and 4
    // index bytes, 44 in all.
    size_t len;
  };
  // Heights are big-endian, but the UTXO output index is little-endian: 0x01020304 becomes 04 03
  // 02 01. Height -1 is written as its unsigned bit pattern, so it sorts after the largest valid
  // height. A range end carries its own height with a zero hash; as an exclusive bound, 7 to 9
  // covers heights 7 and 8.
  const Case cases[] = {
      {"MetaDBVer", MetaDBVer(), "b2:meta:dbver", 13},
      {"MetaHead", MetaHead(), "b2:meta:head", 12},
      {"MetaSchemaMigrationProgress", MetaSchemaMigrationProgress(), "b2:meta:migrate_v14_progress", 28},
      {"MetaRingPending", MetaRingPending(), "b2:meta:ringpending", 19},
      {"CanonHeight", CanonHeight(314), "b2:canon:" + Hex("000000000000013a"), 17},
      {"CanonHeight max", CanonHeight(std::numeric_limits<int64_t>::max()), "b2:canon:" + Hex("7fffffffffffffff"), 17},
      {"CanonHeight -1", CanonHeight(-1), "b2:canon:" + Hex("ffffffffffffffff"), 17},
      {"FeeRateHeight", FeeRateHeight(58), "b2:feerate:" + Hex("000000000000003a"), 19},
      {"RingFeeRateHeight", RingFeeRateHeight(0x0102030405060708), "b2:ringfeerate:" + Hex("0102030405060708"), 23},
      {"BlockRaw", BlockRaw(H), "b2:blk:" + hs, 39},
      {"BlockRawByHeight", BlockRawByHeight(1, H), "b2:rb:" + Hex("0000000000000001") + hs, 46},
      {"BlockRawRangeStart", BlockRawRangeStart(7), "b2:rb:" + Hex("0000000000000007") + zeros, 46},
      {"BlockRawRangeEnd", BlockRawRangeEnd(9), "b2:rb:" + Hex("0000000000000009") + zeros, 46},
      {"BlockIndex", BlockIndex(H), "b2:bi:" + hs, 38},
      {"TxIndex", TxIndex(T), "b2:txi:" + ts, 39},
      {"UTXO", UTXO(T, 0x01020304), "b2:utxo:" + ts + Hex("04030201"), 44},
      {"Undo", Undo(H), "b2:undo:" + hs, 40},
      {"UndoByHeight", UndoByHeight(256, H), "b2:ud:" + Hex("0000000000000100") + hs, 46},
      {"UndoRangeStart", UndoRangeStart(2), "b2:ud:" + Hex("0000000000000002") + zeros, 46},
      {"UndoRangeEnd", UndoRangeEnd(3), "b2:ud:" + Hex("0000000000000003") + zeros, 46},
      {"Out", Out(0x0a0b), "b2:out:" + Hex("0000000000000a0b"), 15},
      {"OutPrefix", OutPrefix(), "b2:out:", 7},
      {"OutMeta", OutMeta(std::numeric_limits<uint64_t>::max()), "b2:outmeta:" + Hex("ffffffffffffffff"), 19},
      {"OutCommitment", OutCommitment(T), "b2:outc:" + ts, 40},
      {"OutCommitmentIndexBuilt", OutCommitmentIndexBuilt(), "b2:outc:index-built", 19},
      {"OutCount", OutCount(), "b2:outcount", 11},
      {"KeyImage", KeyImage(T), "b2:ki:" + ts, 38},
      {"UndoV21", UndoV21(H), "b2:undo21:" + hs, 42},
      {"RingBlockPayload", RingBlockPayload(H), "b2:ringblk:" + hs, 43},
      {"RingBlockApplied", RingBlockApplied(H), "b2:ringapplied:" + hs, 47},
      {"RingBlockFailed", RingBlockFailed(H), "b2:ringfailed:" + hs, 46},
      {"RingTxIndex", RingTxIndex(T), "b2:ringtxi:" + ts, 43},
      {"RingReorgQueue", RingReorgQueue(T), "b2:ringreorg:" + ts, 45},
      {"RingReorgQueuePrefix", RingReorgQueuePrefix(), "b2:ringreorg:", 13},
      {"Peer", Peer("127.0.0.1:9333"), "b2:peer:127.0.0.1:9333", 22},
  };
  for (const auto& c : cases) {
    // Compared as hex so that a mismatch prints readably despite the binary bytes.
    EXPECT_EQ(HexEncode(AsBytes(c.got)), HexEncode(AsBytes(c.want))) << c.name;
    EXPECT_EQ(c.got.size(), c.len) << c.name;
  }
}

// Big-endian heights make byte order numeric order, across byte boundaries.
TEST(DBKeys, HeightOrderIsNumericOrder) {
  // Neighbours straddle byte boundaries, where little-endian keys would sort wrongly: 255 would
  // start with ff and 256 with 00. 58 and 314 also end in 0x3a, the byte of ':'.
  const int64_t heights[] = {0, 1, 57, 58, 59, 255, 256, 313, 314, 65535, 65536, int64_t(1) << 40};
  for (size_t i = 1; i < std::size(heights); ++i) {
    EXPECT_LT(CanonHeight(heights[i - 1]), CanonHeight(heights[i])) << heights[i];
    EXPECT_LT(Out(uint64_t(heights[i - 1])), Out(uint64_t(heights[i]))) << heights[i];
    EXPECT_LT(BlockRawRangeStart(heights[i - 1]), BlockRawByHeight(heights[i - 1], Seq(1)));
    // Even a hash starting with ff must not lift a block past the bound of the next height in the
    // list.
    EXPECT_LT(BlockRawByHeight(heights[i - 1], Seq(0xff)), BlockRawRangeEnd(heights[i]));
  }
}

TEST(DBKeys, BinaryFamilyPrefix) {
  // Binary parts full of ':' bytes catch a prefix search that takes the last colon in the key:
  // Out(0x3a3a) ends in two of them, yet its prefix is the 7 bytes of "b2:out:".
  const Hash32 colon{0x3a, 0x3a};
  EXPECT_EQ(BinaryFamilyPrefixLen(BlockRawByHeight(58, colon)), 6u);
  EXPECT_EQ(BinaryFamilyPrefixLen(Out(0x3a3a)), 7u);
  EXPECT_EQ(BinaryFamilyPrefixLen(OutMeta(1)), 11u);
  // The suffix here is text, but the key shares "b2:outc:" with the commitment keys and so reports
  // their 8 bytes.
  EXPECT_EQ(BinaryFamilyPrefixLen(OutCommitmentIndexBuilt()), 8u);
  EXPECT_EQ(BinaryFamilyPrefixLen(UndoV21(colon)), 10u);
  EXPECT_EQ(BinaryFamilyPrefixLen(Undo(colon)), 8u);
  // Zero means no binary family. "b2:outcount" begins like "b2:out:" but lacks the colon, so
  // matching must include it.
  EXPECT_EQ(BinaryFamilyPrefixLen(OutCount()), 0u);
  EXPECT_EQ(BinaryFamilyPrefixLen(MetaHead()), 0u);
  EXPECT_EQ(BinaryFamilyPrefixLen(Peer("a:1")), 0u);
}

}  // namespace
}  // namespace kwo::dbkeys
