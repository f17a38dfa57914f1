/*
 * Checks the variable-length integer, the length-prefixed byte strings built on it, and the
 * domain-separated hashes. Reading is tested from fixed hex, including values written in a longer
 * form than needed; writing is tested by reading back on both sides of each width change. The hash
 * tests spell out the exact bytes that go into each construction.
 */
#include <gtest/gtest.h>

#include <string>

#include "base/hex.h"
#include "wire/domain.h"
#include "wire/varint.h"
#include "hash/hash.h"

namespace kwo::wire {
namespace {

// The literal must be valid hex, since the result is dereferenced without a check.
Bytes H(std::string_view hex) { return *HexDecode(hex); }

TEST(VarInt, ReadTable) {
  struct Case {
    std::string hex;
    uint64_t value;
    size_t used;
    std::string err;
  } cases[] = {
      {"00", 0, 1, ""},
      {"fc", 252, 1, ""},
      {"fcff", 252, 1, ""},  // trailing bytes are the caller's
      {"fdfd00", 253, 3, ""},
      {"fdffff", 0xffff, 3, ""},
      {"fe00000100", 0x10000, 5, ""},
      {"feffffffff", 0xffffffff, 5, ""},
      {"ff0000000001000000", 0x100000000, 9, ""},
      {"ffffffffffffffffff", UINT64_MAX, 9, ""},
      {"fdfc00", 0, 0, "non-canonical varint"},
      {"fd0000", 0, 0, "non-canonical varint"},
      {"feffff0000", 0, 0, "non-canonical varint"},
      {"ffffffffff00000000", 0, 0, "non-canonical varint"},
      {"", 0, 0, "short varint"},
      {"fd01", 0, 0, "short varint"},
      {"fe000001", 0, 0, "short varint"},
      {"ff00000000000000", 0, 0, "short varint"},
  };
  // A longer form is refused when a shorter one would hold the value: fdfc00 is 252, which fits in
  // one byte, while fdfd00 is 253, the first value that needs three. When err is set, value and
  // used are not compared.
  for (const auto& c : cases) {
    auto r = ReadVarInt(H(c.hex));
    if (c.err.empty()) {
      ASSERT_TRUE(r.has_value()) << c.hex << ": " << r.error().message();
      EXPECT_EQ(r->value, c.value) << c.hex;
      EXPECT_EQ(r->used, c.used) << c.hex;
    } else {
      ASSERT_FALSE(r.has_value()) << c.hex;
      EXPECT_EQ(r.error().message(), c.err) << c.hex;
    }
  }
  EXPECT_TRUE(Is(ReadVarInt(H("fdfc00")).error(), ErrNonCanonical));
}

TEST(VarInt, WriteRoundTripAtBoundaries) {
  // Pairs around each change of width: 252 takes one byte and 253 three, 0xffff three and 0x10000
  // five, 0xffffffff five and 0x100000000 nine.
  for (uint64_t v : {uint64_t(0), uint64_t(252), uint64_t(253), uint64_t(0xffff), uint64_t(0x10000),
                     uint64_t(0xffffffff), uint64_t(0x100000000), UINT64_MAX}) {
    Bytes enc = WriteVarInt(v);
    EXPECT_EQ(enc.size(), VarIntSize(v)) << v;
    auto r = ReadVarInt(enc);
    ASSERT_TRUE(r.has_value()) << v;
    EXPECT_EQ(r->value, v);
    EXPECT_EQ(r->used, enc.size());
  }
  EXPECT_EQ(HexEncode(WriteVarInt(253)), "fdfd00");
  EXPECT_EQ(HexEncode(WriteVarInt(0x10000)), "fe00000100");
}

TEST(VarInt, LimitedAndVarBytes) {
  // The limit is inclusive: 11 fails against 10, and 10 itself passes on the next line.
  EXPECT_TRUE(Is(ReadVarIntLimited(H("0b"), 10).error(), ErrTooLarge));
  EXPECT_EQ(ReadVarIntLimited(H("0a"), 10)->value, 10u);
  // Canonical form is tested before the limit.
  EXPECT_TRUE(Is(ReadVarIntLimited(H("fd0b00"), 10).error(), ErrNonCanonical));

  Bytes eleven = H("0b");
  // A length of 11 followed by eleven bytes: the string is complete, so the limit alone can refuse
  // it.
  eleven.resize(12, 0x55);
  struct Case {
    Bytes in;
    uint64_t max;
    std::string err;
  } errs[] = {
      {eleven, 10, "varint/varbytes too large"},  // even though 11 bytes follow
      {H("ff0000000000000080"), UINT64_MAX, "int overflow"},
      {H("ff0000000000000080"), 5, "varint/varbytes too large"},
      {H("0301"), 10, "short varbytes"},
      {H("fd0300"), 10, "non-canonical varint"},
      {H(""), 10, "short varint"},
  };
  // The second and third rows hold the same length, 2^63. With a limit of 5 the limit decides;
  // with UINT64_MAX it passes that test and fails as an int overflow.
  for (const auto& c : errs) {
    auto r = ReadVarBytes(c.in, c.max);
    ASSERT_FALSE(r.has_value()) << c.err;
    EXPECT_EQ(r.error().message(), c.err);
  }
  EXPECT_TRUE(Is(ReadVarBytes(eleven, 10).error(), ErrTooLarge));

  auto ok = ReadVarBytes(H("03aabbccdd"), 3);
  ASSERT_TRUE(ok.has_value());
  EXPECT_EQ(HexEncode(ok->value), "aabbcc");
  // The length byte plus three data bytes; the trailing dd is left unread.
  EXPECT_EQ(ok->used, 4u);
  EXPECT_EQ(HexEncode(WriteVarBytes(H("aabbcc"))), "03aabbcc");
  // A limit of 0 still admits the empty string, which uses up its length byte.
  EXPECT_EQ(ReadVarBytes(H("00"), 0)->used, 1u);
}

TEST(DomainHash, Constructions) {
  Bytes payload = H("0102");
  // hash256dDomain: label then payload, no separator; HashXolunDomain: label, 0x00, payload.
  EXPECT_EQ(hash256dDomain(AsBytes("lab"), payload), hash::Hash256d(H("6c61620102")));
  EXPECT_EQ(HashXolunDomain("lab", payload), hash::Hash256d(H("6c6162000102")));
  // The separator byte must change the result, so the two functions are not interchangeable.
  EXPECT_NE(hash256dDomain(AsBytes("lab"), payload), HashXolunDomain("lab", payload));
  // Hash32Domain: one SHA-256 of prefix, label, 0x00, then each chunk followed by 0x00.
  std::string prefix(hash::kHash32DomainPrefix);
  // The expected tail is 00 aa 00 bb cc 00. Its length 6 is passed explicitly because the literal
  // contains zero bytes and would otherwise end at the first.
  EXPECT_EQ(hash::Hash32Domain("L", {H("aa"), H("bbcc")}),
            hash::Sha256(AsBytes(prefix + "L" + std::string("\0\xaa\0\xbb\xcc\0", 6))));
  // Without chunks the zero byte after the label remains.
  EXPECT_EQ(hash::Hash32Domain("L", {}), hash::Sha256(AsBytes(prefix + "L" + std::string(1, '\0'))));
  std::vector<Bytes> chunks{H("aa"), H("bbcc")};
  EXPECT_EQ(hash::Hash32Domain("L", std::span<const Bytes>(chunks)), hash::Hash32Domain("L", {H("aa"), H("bbcc")}));
  EXPECT_EQ(prefix.size(), 11u);
}

}  // namespace
}  // namespace kwo::wire
