/*
 * Exercises the TLV record reader, the cheaper type check and the two structured values, hybrid
 * signatures and ring records. Small builders assemble wire bytes, and tables then break one thing
 * at a time and compare the error text or error identity. Where an input breaks two rules, the
 * expected error fixes which check comes first. Accepted inputs sit on the limits and refused ones
 * just past them.
 */
#include <gtest/gtest.h>

#include <string>

#include "builder.h"
#include "wire/tlv.h"

namespace kwo::wire {
namespace {

using testing::B;

Bytes Record(uint16_t type, ByteSpan value) { return B{}.u16(type).vb(value).b; }
Bytes Concat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const auto& p : parts) Append(out, p);
  return out;
}

// A ring record: 4-byte head, member count, key image, members, signature.
struct Ring {
  // Written as given and not taken from members.size(), so a case can make the count disagree with
  // the list.
  uint64_t m = 3;
  uint8_t keyImageByte = 0x42;
  // Canonical order, in which a prefix sorts before the longer string: 01, then 01 02, then 02.
  std::vector<Bytes> members{Bytes{0x01}, Bytes{0x01, 0x02}, Bytes{0x02}};
  size_t sigLen = 10;
  // Appended without a length prefix, so one byte here is data left over after the signature.
  Bytes trailer;
  Bytes Encode() const {
    B b;
    // With a one-byte count the fixed part is 4 + 1 + 32 = 37 bytes, which is where the first
    // member starts.
    b.u32(0xdeadbeef).vi(m).fill(32, keyImageByte);
    for (const auto& mem : members) b.vb(mem);
    b.vb(sigLen, 0x5a).raw(trailer);
    return b.b;
  }
};

TEST(TLV, DecodeAndCheapCheck) {
  Bytes two258 = Concat({Record(258, Bytes{1, 2}), Record(258, Bytes{})});
  // DecodeTLVs keeps both records of type 258 in input order; refusing repeated types is left to
  // CheapCheckTLVTypes, as the last check on this blob shows.
  auto d = DecodeTLVs(two258, 0);
  ASSERT_TRUE(d.has_value());
  ASSERT_EQ(d->size(), 2u);
  EXPECT_EQ((*d)[0], (TLV{258, Bytes{1, 2}}));
  EXPECT_EQ((*d)[1], (TLV{258, {}}));
  EXPECT_EQ(CheapCheckTLVTypes(two258, 0, 64).error().message(), "duplicate tlv type");

  // An empty extension passes every reader.
  EXPECT_TRUE(DecodeTLVs({}, 100)->empty());
  EXPECT_TRUE(CheapCheckTLVTypes({}, 100, 64)->empty());

  // The 300-byte value needs a three-byte length, so the reader must skip a long length form
  // correctly to reach the end.
  Bytes ok = Concat({Record(48, Bytes{9}), Record(64, Ring{}.Encode()), Record(7, Bytes(300, 1))});
  // The byte limit is inclusive: exactly ok.size() passes here, and one less gives "tlv too large"
  // in the table.
  auto types = CheapCheckTLVTypes(ok, int(ok.size()), 64);
  ASSERT_TRUE(types.has_value()) << types.error().message();
  EXPECT_EQ(*types, (std::vector<uint16_t>{48, 64, 7}));

  Bytes n64, n65;
  // Types 1000 to 1064 are all different, so the 65-record blob can fail on its count but not on a
  // duplicate.
  for (uint16_t t = 0; t < 65; ++t) {
    Bytes rec = Record(uint16_t(1000 + t), Bytes{uint8_t(t)});
    if (t < 64) Append(n64, rec);
    Append(n65, rec);
  }
  Ring badRing;
  // One below the smallest accepted count, 2. Wrapped in a type 64 record it shows that the cheap
  // check looks inside rings while DecodeTLVs does not.
  badRing.m = 1;
  struct Case {
    std::string name;
    Bytes blob;
    int maxBytes, maxItems;
    std::string decodeErr, cheapErr;  // "" = passes
  } cases[] = {
      {"size limit first", Bytes{0xff}, 0 + 0, 64, "short tlv type", "short tlv type"},
      {"too large", ok, int(ok.size()) - 1, 64, "tlv too large", "tlv too large"},
      {"limit ignored when 0", ok, 0, 64, "", ""},
      {"non-canonical length", B{}.u16(5).u8(0xfd).u16(1).fill(1).b, 0, 64, "non-canonical varint",
       "non-canonical varint"},
      {"cut length", B{}.u16(5).u8(0xfd).b, 0, 64, "short varint", "short varint"},
      {"short value", B{}.u16(5).vi(4).fill(3).b, 0, 64, "short tlv value", "short tlv value"},
      {"64 records", n64, 0, 64, "", ""},
      {"65 records", n65, 0, 64, "", "too many tlvs"},
      {"65 records, default limit", n65, 0, 0, "", "too many tlvs"},
      {"too many before short type", Concat({n64, Bytes{0x01}}), 0, 64, "short tlv type", "too many tlvs"},
      {"duplicate before length", Concat({Record(9, {}), B{}.u16(9).u8(0xfd).b}), 0, 64, "short varint",
       "duplicate tlv type"},
      {"ring checked", Record(64, badRing.Encode()), 0, 64, "", "ring: members count out of range"},
      {"refused type passes readers", Record(513, Bytes{1}), 0, 64, "", ""},
  };
  // Both readers get the same blob, and their errors may differ. After 64 full records and one
  // stray byte, DecodeTLVs reports the short type, but the cheap check has already refused a 65th
  // record. Likewise a repeated type is refused before its cut length is read. A maxItems of 0
  // does not lift the limit: 65 records still fail.
  for (const auto& c : cases) {
    auto dec = DecodeTLVs(c.blob, c.maxBytes);
    EXPECT_EQ(dec ? "" : dec.error().message(), c.decodeErr) << c.name;
    auto cheap = CheapCheckTLVTypes(c.blob, c.maxBytes, c.maxItems);
    EXPECT_EQ(cheap ? "" : cheap.error().message(), c.cheapErr) << c.name;
  }
  EXPECT_TRUE(Is(DecodeTLVs(ok, 1).error(), ErrTLVTooLarge));
}

// pk and sig are lengths. The bytes themselves are the builder's 0x11 filler, which the first
// entry is compared against below.
Bytes Entry(uint16_t scheme, uint8_t flags, size_t pk, size_t sig) { return B{}.u16(scheme).u8(flags).vb(pk).vb(sig).b; }

TEST(Hybrid, ScanTable) {
  // The second entry sits on both size limits, 4096 and 8192; the table refuses 4097 and 8193.
  // Scheme 258 has two different bytes, so swapping them would read 513.
  Bytes good = Concat({WriteVarInt(2), Entry(7, 0, 3, 4), Entry(258, 1, 4096, 8192)});
  auto sig = ParseHybridSignature(good);
  ASSERT_TRUE(sig.has_value()) << sig.error().message();
  ASSERT_EQ(sig->Entries.size(), 2u);
  EXPECT_EQ(sig->Entries[0], (HybridEntry{7, 0, Bytes(3, 0x11), Bytes(4, 0x11)}));
  EXPECT_EQ(sig->Entries[1].SchemeID, 258);
  EXPECT_EQ(sig->Entries[1].PubKey.size(), 4096u);
  auto views = scanHybrid(good);
  ASSERT_TRUE(views.has_value());
  // The signature is the last field of the last entry, so its view must start 8192 bytes before
  // the end of good.
  EXPECT_EQ((*views)[1].Sig.data(), good.data() + good.size() - 8192);  // borrowed, not copied

  // A valid first entry. Second entries mostly use scheme 8, which is above 7, so the order check
  // passes and the later check under test is reached.
  Bytes e7 = Entry(7, 0, 1, 1);
  struct Case {
    std::string name;
    Bytes value;
    std::string err;
  } cases[] = {
      {"empty", {}, "short hybrid"},
      {"count", Bytes{0xfd, 0x02, 0x00}, "non-canonical varint"},
      {"one entry", Concat({WriteVarInt(1), e7}), "too few hybrid entries"},
      {"five entries", Concat({WriteVarInt(5), e7}), "too many hybrid entries"},
      {"short entry", Concat({WriteVarInt(2), e7, Bytes{1, 2}}), "short hybrid entry"},
      {"equal schemes", Concat({WriteVarInt(2), Entry(258, 0, 1, 1), Entry(258, 0, 1, 1)}),
       "non-canonical hybrid scheme order"},
      {"decreasing schemes", Concat({WriteVarInt(2), Entry(258, 0, 1, 1), e7}), "non-canonical hybrid scheme order"},
      {"order before flags", Concat({WriteVarInt(2), e7, Entry(7, 2, 1, 1)}), "non-canonical hybrid scheme order"},
      {"flags 2", Concat({WriteVarInt(2), e7, Entry(8, 2, 1, 1)}), "invalid hybrid flags"},
      {"pubkey size", Concat({WriteVarInt(2), e7, Entry(8, 0, 4097, 1)}), "hybrid pubkey too large"},
      {"short pubkey", Concat({WriteVarInt(2), e7, B{}.u16(8).u8(0).vi(5).fill(4).b}), "short hybrid pubkey"},
      {"pubkey length cut", Concat({WriteVarInt(2), e7, B{}.u16(8).u8(0).u8(0xfe).b}), "short varint"},
      {"sig size", Concat({WriteVarInt(2), e7, Entry(8, 0, 1, 8193)}), "hybrid sig too large"},
      {"short sig", Concat({WriteVarInt(2), e7, B{}.u16(8).u8(0).vb(1).vi(5).fill(4).b}), "short hybrid sig"},
      {"trailing", Concat({WriteVarInt(2), e7, Entry(8, 0, 1, 1), Bytes{0}}), "trailing hybrid bytes"},
  };
  // The count is judged before the entries: the five-entry case carries a single entry and still
  // fails on the number. In "order before flags" the second entry repeats scheme 7 and has flags
  // 2, and the order error must win.
  for (const auto& c : cases) {
    auto r = ParseHybridSignature(c.value);
    ASSERT_FALSE(r.has_value()) << c.name;
    EXPECT_EQ(r.error().message(), c.err) << c.name;
  }
}

TEST(Ring, CheapCheckTable) {
  EXPECT_TRUE(CheapCheckHybridRing(Ring{}.Encode()).has_value());
  std::vector<Bytes> maxMembers;
  // Members differ in their fill byte, 0 to 31, so they are distinct and ascending. The record
  // then meets three upper limits at once: 32 members, 128 bytes for a member, 16384 for the
  // signature.
  for (int i = 0; i < 32; ++i) maxMembers.push_back(Bytes(128, uint8_t(i)));
  EXPECT_TRUE(CheapCheckHybridRing(Ring{.m = 32, .members = maxMembers, .sigLen = 16384, .trailer = {}}.Encode()).has_value());

  // Starts from a valid ring for each change, so the edited field is the sole cause of the
  // failure.
  auto with = [](auto change) {
    Ring r;
    change(r);
    return r.Encode();
  };
  Bytes cutSig = Ring{}.Encode();
  cutSig.pop_back();
  struct Case {
    std::string name;
    Bytes value;
    const ErrorId* err;
  } cases[] = {
      {"36 bytes", Bytes(36, 1), &ErrRingTooShort},
      {"count unreadable", B{}.u32(0).u8(0xfd).u16(3).fill(40, 1).b, &ErrRingTooShort},
      {"M=1", with([](Ring& r) { r.m = 1; }), &ErrRingInvalidM},
      {"M=33", with([](Ring& r) { r.m = 33; }), &ErrRingInvalidM},
      {"zero key image", with([](Ring& r) { r.keyImageByte = 0; }), &ErrRingInvalidKeyImage},
      {"prefix sorts first, so 01 02 before 01 fails",
       with([](Ring& r) { r.members = {Bytes{0x01, 0x02}, Bytes{0x01}, Bytes{0x03}}; }), &ErrRingNotCanonical},
      {"equal members", with([](Ring& r) { r.members = {Bytes{5}, Bytes{5}, Bytes{6}}; }), &ErrRingDuplicateMember},
      {"129-byte member", with([](Ring& r) { r.members[2] = Bytes(129, 9); }), &ErrRingLimitExceeded},
      {"empty member", with([](Ring& r) { r.members[0] = Bytes{}; }), &ErrRingLimitExceeded},
      {"empty signature", with([](Ring& r) { r.sigLen = 0; }), &ErrRingLimitExceeded},
      {"signature too large", with([](Ring& r) { r.sigLen = 16385; }), &ErrRingLimitExceeded},
      {"fewer members than M", with([](Ring& r) { r.m = 5; }), &ErrRingTooShort},  // the signature reads as member 4
      {"cut signature", cutSig, &ErrRingTooShort},
      {"trailing byte", with([](Ring& r) { r.trailer = Bytes{0}; }), &ErrRingTrailingData},
  };
  // Errors are matched by identity, not text. An unreadable count is reported as a ring that is
  // too short, and 36 bytes is one less than head, one-byte count and key image need. The 129-byte
  // member starts with 9 and stays last in order, so its length is what fails.
  for (const auto& c : cases) {
    auto st = CheapCheckHybridRing(c.value);
    ASSERT_FALSE(st.has_value()) << c.name;
    EXPECT_TRUE(Is(st.error(), *c.err)) << c.name << ": " << st.error().message();
  }
}

TEST(Ring, MemberCountAndKeyImage) {
  Bytes good = Ring{}.Encode();
  EXPECT_EQ(RingMemberCount(good), 3u);
  EXPECT_EQ(RingMemberCount(Bytes{0, 0, 0, 0, 2}), 2u);  // reads nothing past the count
  EXPECT_EQ(RingMemberCount(Bytes{0, 0, 0, 0}), std::nullopt);
  // A count outside 2 to 32 gives no value, and neither does the long form of 2 on the next line.
  EXPECT_EQ(RingMemberCount(Bytes{0, 0, 0, 0, 33}), std::nullopt);
  EXPECT_EQ(RingMemberCount(Bytes{0, 0, 0, 0, 0xfd, 2, 0}), std::nullopt);

  auto ki = ExtractRingKeyImage(good);
  ASSERT_TRUE(ki.has_value());
  EXPECT_EQ((*ki)[0], 0x42);
  // An all-zero key image is returned without error; only CheapCheckHybridRing refuses it.
  auto zero = ExtractRingKeyImage(Bytes(37, 0));
  ASSERT_TRUE(zero.has_value());
  EXPECT_EQ(*zero, Hash32{});
  // M is not tested here.
  EXPECT_TRUE(ExtractRingKeyImage(B{}.u32(0).vi(200).fill(32).b).has_value());
  // One byte below the 4 + 1 + 32 that the shortest layout takes.
  EXPECT_TRUE(Is(ExtractRingKeyImage(Bytes(36, 1)).error(), ErrRingTooShort));
  // 38 bytes in all, more than the 37 of the shortest layout, but the three-byte count moves the
  // key image to offset 7 and leaves 31 bytes for it.
  EXPECT_TRUE(Is(ExtractRingKeyImage(B{}.u32(0).u8(0xfd).u16(300).fill(31).b).error(), ErrRingTooShort));
  // Enough bytes follow, yet 2 written in three bytes is not canonical, and this too is reported
  // as too short.
  EXPECT_TRUE(Is(ExtractRingKeyImage(B{}.u32(0).u8(0xfd).u16(2).fill(40).b).error(), ErrRingTooShort));
}

}  // namespace
}  // namespace kwo::wire
