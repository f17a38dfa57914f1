/*
 * Pins the protobuf wire format helpers byte by byte: the varint reader, the field parser, the
 * field counter and the append functions. Inputs are mostly hex tables, so expected bytes do not
 * depend on the writer being tested. Parser and counter are run over the same broken messages and
 * must report the same errors, and written values are read back to tie both directions together.
 */
#include "wire/proto/proto.h"

#include <gtest/gtest.h>

#include "base/hex.h"

namespace kwo::wire {
namespace {

Bytes H(std::string_view hex) { return *HexDecode(hex); }

TEST(ProtoVarint, ReadTable) {
  // Each byte gives seven bits, lowest group first: ac02 is 0x2c (44) plus 2 shifted by 7 (256),
  // so 300. In the last row nine bytes add nothing and the tenth sets bit 63.
  struct Case {
    std::string_view hex;
    uint64_t value;
    size_t len;
  } ok[] = {
      {"00", 0, 1},
      {"7f", 127, 1},
      {"8001", 128, 2},
      {"ac02", 300, 2},
      {"8000", 0, 2},  // longer than needed is accepted
      {"ffffffffffffffffff01", UINT64_MAX, 10},
      {"80808080808080808001", uint64_t(1) << 63, 10},
  };
  for (const auto& c : ok) {
    auto r = readProtoVarint(H(c.hex));
    ASSERT_TRUE(r.has_value()) << c.hex;
    EXPECT_EQ(r->value, c.value) << c.hex;
    EXPECT_EQ(r->len, c.len) << c.hex;
  }
  // Trailing bytes are left alone.
  auto r = readProtoVarint(H("0505"));
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->len, 1u);

  // Nine bytes cover 63 bits, leaving one for the tenth. A final tenth byte above 1 is therefore
  // an overflow, while one with its continuation bit set is malformed, whether or not another byte
  // follows.
  struct Bad {
    std::string_view hex;
    const ErrorId* id;
  } bad[] = {
      {"", &ErrProtoBadVarint},
      {"80", &ErrProtoBadVarint},
      {"ffffffff", &ErrProtoBadVarint},
      {"ffffffffffffffffff02", &ErrProtoVarintOverflow},
      {"ffffffffffffffffff7f", &ErrProtoVarintOverflow},
      {"ffffffffffffffffff81", &ErrProtoBadVarint},  // 10th byte continues
      {"ffffffffffffffffff8100", &ErrProtoBadVarint},
  };
  for (const auto& c : bad) {
    auto e = readProtoVarint(H(c.hex));
    ASSERT_FALSE(e.has_value()) << c.hex;
    EXPECT_TRUE(Is(e.error(), *c.id)) << c.hex << ": " << e.error().message();
    EXPECT_EQ(e.error().message(), c.id->text);
  }
}

TEST(ProtoFields, ReadsEveryWireTypeInOrder) {
  Bytes msg;
  protoAppendVarintField(msg, 1, 150);
  protoAppendKey(msg, 2, kProtoFixed64);
  Append(msg, H("0102030405060708"));
  protoAppendBytesField(msg, 3, AsBytes("abc"));
  protoAppendKey(msg, 4, kProtoFixed32);
  Append(msg, H("01020304"));
  protoAppendVarintField(msg, 1, 7);                  // repeats stay separate
  protoAppendVarintField(msg, uint64_t(1) << 40, 1);  // no upper bound on field numbers
  protoAppendBytesField(msg, 5, {});

  auto fields = parseProtoFields(msg);
  ASSERT_TRUE(fields.has_value()) << fields.error().message();
  ASSERT_EQ(fields->size(), 7u);
  const auto& f = *fields;
  EXPECT_EQ(f[0].num, 1u);
  // Wire types are compared with plain numbers, so a changed constant cannot pass by agreeing with
  // itself.
  EXPECT_EQ(f[0].wire, 0);
  EXPECT_EQ(f[0].u, 150u);
  EXPECT_EQ(f[1].num, 2u);
  EXPECT_EQ(f[1].wire, 1);
  EXPECT_EQ(f[1].u, 0u);  // fixed values are skipped, not kept
  EXPECT_EQ(f[2].wire, 2);
  EXPECT_EQ(AsString(f[2].bytes), "abc");
  EXPECT_EQ(f[3].wire, 5);
  EXPECT_EQ(f[3].u, 0u);
  EXPECT_TRUE(f[3].bytes.empty());
  EXPECT_EQ(f[4].u, 7u);
  EXPECT_EQ(f[5].num, uint64_t(1) << 40);
  EXPECT_EQ(f[6].num, 5u);
  EXPECT_TRUE(f[6].bytes.empty());

  // Empty input is a valid message without fields, not an error.
  auto none = parseProtoFields({});
  ASSERT_TRUE(none.has_value());
  EXPECT_TRUE(none->empty());
}

TEST(ProtoFields, ErrorTable) {
  // A key is the field number shifted left by 3, plus the wire type: 0b is field 1, type 3. In
  // 0a03abcd three bytes are promised and two remain. The huge length must be compared with the
  // bytes remaining, because adding it to an offset would wrap around.
  struct Case {
    std::string_view hex;
    std::string_view msg;
    const ErrorId* id;
  } cases[] = {
      {"00", "bad protobuf field number", &ErrProtoBadFieldNumber},
      {"0201", "bad protobuf field number", &ErrProtoBadFieldNumber},  // key 2: field 0, wire 2
      {"0b", "unsupported protobuf wire type 3", &ErrProtoUnsupportedWireType},
      {"0c", "unsupported protobuf wire type 4", &ErrProtoUnsupportedWireType},
      {"0e", "unsupported protobuf wire type 6", &ErrProtoUnsupportedWireType},
      {"0f", "unsupported protobuf wire type 7", &ErrProtoUnsupportedWireType},
      {"80", "bad protobuf varint", &ErrProtoBadVarint},          // ends inside a key
      {"0880", "bad protobuf varint", &ErrProtoBadVarint},        // ends inside a value
      {"08", "bad protobuf varint", &ErrProtoBadVarint},          // value missing
      {"0a", "bad protobuf varint", &ErrProtoBadVarint},          // length missing
      {"08ffffffffffffffffff02", "protobuf varint overflow", &ErrProtoVarintOverflow},
      {"0a03abcd", "short protobuf bytes", &ErrProtoShortBytes},
      {"0affffffffffffffffff01", "short protobuf bytes", &ErrProtoShortBytes},  // huge length
      {"0901020304050607", "short protobuf fixed64", &ErrProtoShortFixed64},
      {"0d010203", "short protobuf fixed32", &ErrProtoShortFixed32},
      {"08011500", "short protobuf fixed32", &ErrProtoShortFixed32},  // after a good field
  };
  for (const auto& c : cases) {
    auto r = parseProtoFields(H(c.hex));
    ASSERT_FALSE(r.has_value()) << c.hex;
    EXPECT_EQ(r.error().message(), c.msg) << c.hex;
    EXPECT_TRUE(Is(r.error(), *c.id)) << c.hex;
    // The counter walks by the same rules and fails the same way.
    auto n = countProtoFields(H(c.hex), 100);
    ASSERT_FALSE(n.has_value()) << c.hex;
    EXPECT_EQ(n.error().message(), c.msg) << c.hex;
  }
}

TEST(ProtoFields, CountStopsOneFieldPastItsLimit) {
  // Five fields, then a broken one the counter only meets when its limit lets it get that far.
  Bytes msg = H("0801" "1000" "1a03616263" "21" "0102030405060708" "2d01020304" "0a05");
  EXPECT_EQ(*countProtoFields({}, 0), 0u);
  // Even a limit of 0 reads one field, so a result above the limit tells the caller there are too
  // many without walking the rest.
  EXPECT_EQ(*countProtoFields(H("0801"), 0), 1u);
  EXPECT_EQ(*countProtoFields(msg, 3), 4u);
  EXPECT_EQ(*countProtoFields(msg, 4), 5u);
  // With a limit of 5 the counter goes on to the sixth field, 0a05, which promises five bytes and
  // has none.
  auto r = countProtoFields(msg, 5);
  ASSERT_FALSE(r);
  EXPECT_TRUE(Is(r.error(), ErrProtoShortBytes));
  // Dropping those last two bytes leaves the five good fields, on which counter and parser must
  // agree.
  Bytes whole(msg.begin(), msg.end() - 2);
  EXPECT_EQ(*countProtoFields(whole, 100), 5u);
  EXPECT_EQ(parseProtoFields(whole)->size(), 5u);
}

TEST(ProtoWriter, MinimalVarintsAndFields) {
  struct Case {
    uint64_t v;
    std::string_view hex;
  } cases[] = {{0, "00"}, {1, "01"}, {127, "7f"}, {128, "8001"}, {300, "ac02"},
               {UINT64_MAX, "ffffffffffffffffff01"}};
  for (const auto& c : cases) {
    Bytes b;
    EXPECT_EQ(HexEncode(protoAppendVarint(b, c.v)), c.hex);
    auto back = readProtoVarint(b);
    ASSERT_TRUE(back.has_value());
    EXPECT_EQ(back->value, c.v);
  }
  Bytes b = {0xee};  // appends keep what is there
  protoAppendVarintField(b, 1, 150);
  protoAppendBytesField(b, 2, AsBytes("hi"));
  protoAppendKey(b, 16, kProtoFixed32);
  // After the kept ee come 08 9601 (field 1, 150), 12 02 6869 (field 2, two bytes) and 8501. That
  // last key is 16 * 8 + 5 = 133, which needs two bytes.
  EXPECT_EQ(HexEncode(b), "ee089601120268698501");
}

TEST(ProtoWriter, BytesValue) {
  Bytes v(32, 0x5a);
  Bytes m = protoBytesValue(v);
  // The 32 bytes follow a key byte, 0a for field 1 as bytes, and a length byte, 20.
  ASSERT_EQ(m.size(), 34u);
  EXPECT_EQ(m[0], 0x0a);
  EXPECT_EQ(m[1], 0x20);
  EXPECT_TRUE(std::equal(v.begin(), v.end(), m.begin() + 2));
  // An empty value is still written, as a key and a zero length, not left out.
  EXPECT_EQ(HexEncode(protoBytesValue({})), "0a00");
  Bytes big(300, 1);
  Bytes mb = protoBytesValue(big);
  // A length of 300 takes two varint bytes, so the header grows to three.
  EXPECT_EQ(HexEncode(ByteSpan(mb).first(3)), "0aac02");
  auto f = parseProtoFields(mb);
  ASSERT_TRUE(f.has_value());
  ASSERT_EQ(f->size(), 1u);
  EXPECT_EQ((*f)[0].bytes, big);
}

}  // namespace
}  // namespace kwo::wire
