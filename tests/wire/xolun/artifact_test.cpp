/*
 * Tests the artifact reader on transfers and mints assembled by the fixture, which computes a size
 * profile describing the finished bytes. Cases edit the parts before they are built, so an
 * intended fault does not drag others along, and then compare the first error the reader reports.
 * Further tests cover the pieces on their own: lattice polynomials, the size profile codec, raw
 * output commitments and the public preimage. Error order matters throughout, since stacked faults
 * must still report the earliest check.
 */
#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "base/gofmt.h"
#include "base/hex.h"
#include "support/wire_xolun_fixture.h"
#include "wire/proto/proto.h"
#include "wire/xolun/artifact.h"
#include "wire/xolun/compact_ref.h"

namespace kwo::wire {
namespace {

using namespace testfx;

// Success gives a visible marker, so an artifact that unexpectedly parses cannot match an expected
// error text.
std::string ErrText(const Result<XolunArtifactSummary>& r) { return r ? "<ok>" : r.error().message(); }

// A container holding one polynomial given by its message.
Bytes ContainerOfPoly(const Bytes& poly) { return Container(PolyVec({poly})); }

// Ring 0 of the base transfer with member 0 replaced.
Bytes RingWithFirst(const Bytes& member) {
  std::vector<Bytes> members{member};
  // Members 1 to 63 stay valid and distinct, so the replaced one decides the result. Passing
  // Commitment(1001) as member 0 repeats member 1, which is how the duplicate row works.
  for (uint32_t j = 1; j < 64; ++j) members.push_back(Commitment(1000 + j));
  return RingOf(members);
}

// The other coefficients come from a fixed seed, so results are repeatable and just position i
// carries the value under test.
Coeffs WithCoeff(size_t i, uint32_t v) {
  Coeffs c = SeededCoeffs(77);
  c[i] = v;
  return c;
}

// Output message built field by field so one field can be broken.
struct OutSpec {
  // An optional, so a case can drop the field altogether and not merely give it a bad value. By
  // default it equals the commitment of output 0 in the base transfer.
  std::optional<Bytes> commitment = Field(2, Commitment(900000));
  // Holds the whole field, key included, so a case can replace the wire type as well as the value.
  Bytes scheme = VarField(6, 1);
  // 1088 is the accepted length; a row below refuses 1087.
  size_t kemLen = 1088;
  size_t payloadLen = 40;
  size_t contextLen = 8;
  // Writes fields 2, 6, 7, 8 and 9 in that order. The payload and context fields are written even
  // when their length is 0, so an empty context is a present but empty field.
  Bytes Build() const {
    Bytes out;
    if (commitment) Append(out, *commitment);
    Append(out, scheme);
    Append(out, Field(7, Bytes(kemLen, 1)));
    Append(out, Field(8, Bytes(payloadLen, 2)));
    Append(out, Field(9, Bytes(contextLen, 3)));
    return out;
  }
};

// Adds a change to the profile without losing earlier ones: the previous tweak is captured by
// value and runs first. The stacked rows of FinalMutations depend on this, since several of them
// adjust the same profile.
void ChainTweak(Parts& p, std::function<void(XolunArtifactSizeProfile&)> f) {
  auto prev = p.profile.tweak;
  p.profile.tweak = [prev, f](XolunArtifactSizeProfile& x) {
    if (prev) prev(x);
    f(x);
  };
}

// The profile written with field 1 in two bytes (0x81 0x00) and SizeProfileBytes counting that byte, so
// only the canonical-encoding check can catch it.
Bytes NonCanonicalProfile(XolunArtifactSizeProfile p) {
  // The extra byte is counted before encoding, so the claimed length matches the raw length and
  // the length check passes.
  p.SizeProfileBytes = encodeXolunArtifactSizeProfile(p).size() + 1;
  Bytes enc = encodeXolunArtifactSizeProfile(p);
  // Byte 0 is the key 0x08 and byte 1 the version. For version 1, 08 01 becomes 08 81 00, which
  // still decodes to 1 but is not what the encoder writes.
  enc[1] = uint8_t(0x80 | p.SchemaVersion);
  enc.insert(enc.begin() + 2, 0x00);
  return enc;
}

// want is the expected error text, and apply edits the parts before they are built, so sizes are
// computed from the broken parts.
struct Mutation {
  std::string want;
  std::function<void(Parts&)> apply;
};

// Every error text of the full reader, in the order the reader checks: size gate, field reader, each
// field's own checks (in the order nested readers reach them), then the final checks. Each row breaks one
// thing in a valid transfer.
std::vector<Mutation> FieldMutations() {
  // Replaces output 0 with one built from a changed OutSpec. f is captured by value because the
  // returned function runs long after this call has ended.
  auto out = [](std::function<void(OutSpec&)> f) {
    return [f](Parts& p) {
      OutSpec o;
      f(o);
      p.outputs[0] = o.Build();
    };
  };
  auto member = [](Bytes m) { return [m](Parts& p) { p.rings[0] = RingWithFirst(m); }; };
  // Appends an entry marked raw, whose bytes include their own key. It comes after the valid
  // fields, so an error here shows that a later field of the same number is checked as well.
  auto trailing = [](Bytes raw) { return [raw](Parts& p) { p.trailing.push_back({0, raw, true}); }; };
  // A valid vector of one polynomial. Put twice into one container, each half is fine and just the
  // number of vectors is wrong.
  Bytes pv = PolyVec({Poly(1, {}, PackedCoeffBytes(0, SeededCoeffs(5)))});
  // The coefficient rows use 167772161, one above the largest accepted value. Rows whose message
  // is not the row's own subject would point to an earlier check firing, so a new row has to leave
  // everything before its target valid.
  return {
      {"bad xolun header wire type", trailing(VarField(1, 7))},
      {"bad fixed32 value wire", [](Parts& p) { p.header.crsMsg = VarField(1, 5); }},
      {"bad fixed32 value length", [](Parts& p) { p.header.assetMsg = Field(1, Bytes(31, 1)); }},
      {"unsupported xolun artifact version", [](Parts& p) { p.header.version = 2; }},
      {"bad xolun ring wire type", trailing(VarField(10, 1))},
      {"bad xolun commitment member wire type", [](Parts& p) {
         // A varint in field 1 comes ahead of 64 valid members, so neither the count nor a
         // member's content is at fault.
         Bytes ring = VarField(1, 3);
         for (uint32_t j = 0; j < 64; ++j) Append(ring, Field(1, Commitment(1000 + j)));
         p.rings[0] = ring;
       }},
      {"bad xolun commitment polyvec wire", member(VarField(1, 1))},
      {"empty xolun polyvec", member(Container(Bytes{}))},
      {"bad xolun poly wire", member(Container(VarField(1, 1)))},
      {"bad xolun poly domain", member(ContainerOfPoly(Poly(3, PlainCoeffBytes(SeededCoeffs(1)), {})))},
      {"xolun poly has multiple coefficient encodings",
       member(ContainerOfPoly(Poly(1, PlainCoeffBytes(SeededCoeffs(1)), PackedCoeffBytes(0, SeededCoeffs(1)))))},
      {"bad xolun q28 poly length", member(ContainerOfPoly(Poly(1, {}, Bytes(899, 0))))},
      {"bad xolun q28 poly header", member(ContainerOfPoly(Poly(2, {}, PackedCoeffBytes(0, SeededCoeffs(1)))))},
      {"xolun q28 poly coeff out of range",
       member(ContainerOfPoly(Poly(1, {}, PackedCoeffBytes(0, WithCoeff(3, 167772161)))))},
      {"bad xolun poly coeff length", member(ContainerOfPoly(Poly(1, {}, {})))},
      {"xolun poly coeff out of range", member(ContainerOfPoly(Poly(1, PlainCoeffBytes(WithCoeff(0, 167772161)), {})))},
      {"bad xolun commitment polyvec count", member(Cat({Field(1, pv), Field(1, pv)}))},
      {"duplicate xolun ring member", member(Commitment(1001))},
      {"bad xolun ring member count", [](Parts& p) {
         // 63 distinct valid members, one fewer than required, so neither the member checks nor
         // the duplicate check can fire first.
         std::vector<Bytes> m;
         for (uint32_t j = 0; j < 63; ++j) m.push_back(Commitment(1000 + j));
         p.rings[0] = RingOf(m);
       }},
      {"bad xolun linking tag wire type", trailing(VarField(11, 1))},
      {"bad xolun linking tag polyvec wire", [](Parts& p) { p.tags[0] = VarField(1, 1); }},
      {"bad xolun linking tag polyvec count", [](Parts& p) { p.tags[0] = VarField(2, 1); }},
      {"bad xolun output wire type", trailing(VarField(20, 1))},
      {"bad output commitment wire", out([](OutSpec& o) { o.commitment = VarField(2, 1); })},
      {"bad output encryption scheme wire", out([](OutSpec& o) { o.scheme = Field(6, Bytes{1}); })},
      {"missing output commitment", out([](OutSpec& o) { o.commitment.reset(); })},
      {"xolun consensus requires ML-KEM output notes", out([](OutSpec& o) { o.scheme = VarField(6, 2); })},
      {"bad ML-KEM encapsulation length", out([](OutSpec& o) { o.kemLen = 1087; })},
      {"missing encrypted output payload/context", out([](OutSpec& o) { o.contextLen = 0; })},
      {"bad xolun fee block wire type", trailing(VarField(21, 5))},
      {"missing xolun fee amount", [](Parts& p) { p.feeBlockBody = VarField(4, 1); }},
      {"xolun fee block must be unblinded", [](Parts& p) { p.feeBlockBody = Cat({VarField(1, p.fee), VarField(4, 0)}); }},
      {"bad xolun compact proof wire type", trailing(VarField(30, 1))},
      {"bad xolun native proof wire type", trailing(VarField(32, 1))},
      {"bad xolun extra public data wire type", trailing(VarField(40, 1))},
      {"bad xolun action commitment wire type", trailing(VarField(41, 1))},
      {"bad xolun digest wire type", trailing(VarField(50, 1))},
      {"bad xolun artifact digest length", [](Parts& p) { p.digest = Bytes(31, 9); }},
      {"bad xolun size profile wire type", trailing(VarField(51, 1))},
      {"bad xolun size profile field wire",
       [](Parts& p) { p.profile.encode = [](const XolunArtifactSizeProfile&) { return Field(1, Bytes{1}); }; }},
      {"unsupported xolun artifact size profile schema",
       [](Parts& p) { ChainTweak(p, [](XolunArtifactSizeProfile& x) { x.SchemaVersion = 2; }); }},
  };
}

// The final checks, in order. Applying rows k..end together must still give row k's text.
std::vector<Mutation> FinalMutations() {
  // The order is part of the test, as the caller combines every row with those after it. A new
  // check therefore needs its row at the place where the reader makes it.
  return {
      {"missing xolun header", [](Parts& p) { p.omitHeader = true; }},
      {"unsupported xolun v19-only parameter set", [](Parts& p) { p.header.paramSet = 18; }},
      {"unsupported xolun ring size", [](Parts& p) { p.header.ringSize = 32; }},
      {"unsupported xolun proof system", [](Parts& p) { p.header.proofSystem = 2; }},
      {"missing xolun compact proof", [](Parts& p) { p.compactProof.clear(); }},
      {"missing xolun artifact digest", [](Parts& p) { p.digest = Bytes(32, 0); }},
      {"missing xolun artifact size profile", [](Parts& p) { p.profile.omit = true; }},
      {"xolun size profile raw length mismatch", [](Parts& p) {
         // When rows are stacked, the non-canonical row below has already been applied and its
         // encoder would overwrite SizeProfileBytes with a matching length. Clearing it brings the
         // normal encoder back, so the wrong length survives.
         p.profile.encode = nullptr;
         ChainTweak(p, [](XolunArtifactSizeProfile& x) { x.SizeProfileBytes += 1; });
       }},
      {"non-canonical xolun size profile encoding", [](Parts& p) { p.profile.encode = NonCanonicalProfile; }},
      {"xolun artifact size profile mismatch: got=",
       [](Parts& p) { ChainTweak(p, [](XolunArtifactSizeProfile& x) { x.ArtifactBytes -= 1; }); }},
      {"xolun input count mismatch", [](Parts& p) { p.header.inputs = 2; }},
      {"xolun output count mismatch", [](Parts& p) { p.header.outputs = 3; }},
      {"xolun fee block/header mismatch", [](Parts& p) { p.header.fee = p.fee - 1; }},
  };
}

TEST(ArtifactReader, FixtureTransferReadsBack) {
  // Two inputs, two outputs and a fee of 1500, the numbers that the header and fee block checks
  // below expect.
  Parts p = Transfer(2, 2, 1500);
  Bytes art = p.Build();
  auto s = ParseXolunArtifactSummary(art);
  ASSERT_TRUE(s) << s.error().message();
  // The raw pieces are compared with the parts they were built from, since the preimage is later
  // assembled from these bytes and not from decoded values.
  EXPECT_EQ(s->HeaderRaw, p.HeaderBody());
  EXPECT_EQ(s->NetworkID, 0x4b57u);
  EXPECT_EQ(s->ParameterSet, 19u);
  EXPECT_TRUE(s->HasCRSID);
  Hash32 crs;
  crs.fill(0xC5);
  EXPECT_EQ(s->CRSID, crs);
  EXPECT_FALSE(s->HasAssetID);
  EXPECT_EQ(s->Epoch, 3u);
  EXPECT_EQ(s->InputCount, 2u);
  EXPECT_EQ(s->OutputCount, 2u);
  EXPECT_EQ(s->Fee, 1500u);
  EXPECT_TRUE(s->HasFeeBlock);
  EXPECT_EQ(s->FeeBlockAmount, 1500u);
  EXPECT_EQ(s->InputRingsRaw, p.rings);
  EXPECT_EQ(s->LinkingTagsRaw, p.tags);
  EXPECT_EQ(s->OutputsRaw, p.outputs);
  ASSERT_EQ(s->InputRings.size(), 2u);
  // Ring 1 is made from seeds 2000 to 2063, ring 0 from 1000 onwards, so swapped rings would not
  // match.
  for (uint32_t j = 0; j < 64; ++j) EXPECT_EQ(s->InputRings[1][j], HashXolunCommitment(Commitment(2000 + j)));
  EXPECT_EQ(s->LinkingTagHashes[1], HashXolunLinkingTag(p.tags[1]));
  ASSERT_EQ(s->Outputs.size(), 2u);
  // The one-time key is a hash over the whole output message, while Commitment below hashes just
  // the commitment inside it.
  EXPECT_EQ(s->Outputs[0].OneTimePub, HashXolunEncryptedNote(p.outputs[0]));
  EXPECT_EQ(s->Outputs[0].Commitment, HashXolunCommitment(Commitment(900000)));
  EXPECT_EQ(s->Outputs[0].ECDHInfo, p.outputs[0]);
  EXPECT_EQ(s->OutputSchemes, (std::vector<uint32_t>{1, 1}));
  // The profile has to describe the artifact that contains it, including its own encoded length on
  // the next line.
  EXPECT_EQ(s->SizeProfile.ArtifactBytes, art.size());
  EXPECT_EQ(s->SizeProfile.SizeProfileBytes, s->SizeProfileRaw.size());
  EXPECT_EQ(s->SizeProfile.PublicPreimageBytes, BuildXolunArtifactPublicPreimageR1O(*s).size());
  EXPECT_EQ(s->SizeProfile.ArtifactDigestBytes, 32u);
  // An output is named in a ring by the same hash it carries as Commitment.
  EXPECT_EQ(XolunOutputCommitmentHashesR1P(s->Outputs[0]), std::vector<Hash32>{s->Outputs[0].Commitment});
}

TEST(ArtifactReader, CoinbaseMintWithoutInputsOrFeeBlock) {
  // A mint has no rings, tags or fee block, and their absence is accepted when the header counts
  // no inputs.
  auto s = ParseXolunArtifactSummary(Mint().Build());
  ASSERT_TRUE(s) << s.error().message();
  EXPECT_EQ(s->InputCount, 0u);
  EXPECT_TRUE(s->InputRingsRaw.empty());
  EXPECT_FALSE(s->HasFeeBlock);
  EXPECT_FALSE(s->HasCRSID);
}

TEST(ArtifactReader, MutationTableReachesEveryErrorInOrder) {
  Bytes good = Transfer().Build();
  ASSERT_TRUE(ParseXolunArtifactSummary(good));

  // Size gate and field reader come before any field is looked at.
  EXPECT_EQ(ErrText(ParseXolunArtifactSummary(Bytes{})), "empty xolun artifact");
  // Filled with 0x08, which is also malformed as fields, so the expected text shows that the size
  // is tested before the content.
  EXPECT_EQ(ErrText(ParseXolunArtifactSummary(Bytes(kXolunMaxArtifactBytes + 1, 0x08))), "xolun artifact too large");
  // One byte less leaves the last field shorter than its length says.
  Bytes cut(good.begin(), good.end() - 1);
  auto r = ParseXolunArtifactSummary(cut);
  ASSERT_FALSE(r);
  EXPECT_TRUE(Is(r.error(), ErrProtoShortBytes));
  Bytes zeroKey = good;
  // A key byte of 0 means field number 0, which protobuf does not allow. The fields before it are
  // valid, yet the artifact is refused.
  zeroKey.push_back(0x00);
  EXPECT_EQ(ErrText(ParseXolunArtifactSummary(zeroKey)), "bad protobuf field number");

  auto rows = FieldMutations();
  for (const auto& m : rows) {
    // Each row starts from a fresh transfer, so faults do not add up here.
    Parts p = Transfer();
    m.apply(p);
    EXPECT_EQ(ErrText(ParseXolunArtifactSummary(p.Build())), m.want) << m.want;
  }
  auto finals = FinalMutations();
  for (size_t k = 0; k < finals.size(); ++k) {
    Parts one = Transfer();
    finals[k].apply(one);
    // Compared as a prefix because the size profile mismatch goes on to print both profiles.
    EXPECT_EQ(ErrText(ParseXolunArtifactSummary(one.Build())).substr(0, finals[k].want.size()), finals[k].want);
    // Every later check broken as well: row k still decides.
    Parts all = Transfer();
    // Counts down from the last row to k, so row k is applied last and its edit wins where two
    // rows touch the same part. The condition compares before decrementing, which keeps the
    // unsigned index from wrapping when k is 0.
    for (size_t j = finals.size(); j-- > k;) finals[j].apply(all);
    EXPECT_EQ(ErrText(ParseXolunArtifactSummary(all.Build())).substr(0, finals[k].want.size()), finals[k].want)
        << "with rows " << k << ".. broken";
  }
  // A field error wins over every final check.
  Parts all = Transfer();
  // Stops at row 1: row 0 removes the header, and then the bad version set below would never be
  // read.
  for (size_t j = finals.size(); j-- > 1;) finals[j].apply(all);
  // Row 3 of the field table sets header version 2, a fault found while fields are read and so
  // before any final check.
  rows[3].apply(all);
  EXPECT_EQ(ErrText(ParseXolunArtifactSummary(all.Build())), "unsupported xolun artifact version");
}

TEST(ArtifactReader, SizeGateBoundary) {
  Parts p = Transfer(1, 1, 7);
  // Padded to exactly 8388608 bytes, which is 2^23, the largest size accepted.
  Bytes atLimit = BuildWithSize(p, kXolunMaxArtifactBytes);
  ASSERT_EQ(atLimit.size(), 8388608u);
  auto s = ParseXolunArtifactSummary(atLimit);
  ASSERT_TRUE(s) << s.error().message();
  EXPECT_EQ(s->SizeProfile.ArtifactBytes, 8388608u);
  // The padded proof length is taken from the parsed artifact, and one more byte moves the total
  // to 8388609. The profile is rebuilt with it, so size is the one rule broken.
  p.compactProof.assign(s->CompactProof.size() + 1, 0xC7);
  Bytes over = p.Build();
  ASSERT_EQ(over.size(), 8388609u);
  EXPECT_EQ(ErrText(ParseXolunArtifactSummary(over)), "xolun artifact too large");
}

// The top-level fields are counted in place before any is built: a flood of tiny fields is refused
// by their number, while an artifact with room to spare below the bound reads as before.
TEST(ArtifactReader, FieldCountBoundBeforeAnyFieldIsBuilt) {
  Bytes flood(kXolunMaxArtifactBytes, 0);
  // Two bytes per field give 4194304 fields in a buffer of exactly the permitted size, so the size
  // gate passes and the field count has to refuse it.
  for (size_t i = 0; i < flood.size(); i += 2) flood[i] = 0x08;  // field 1, varint 0
  auto r = ParseXolunArtifactSummary(flood);
  ASSERT_FALSE(r);
  EXPECT_TRUE(Is(r.error(), ErrXolunArtifactTooManyFields));
  EXPECT_EQ(r.error().message(), "too many xolun artifact fields");
  // The reader for stripped artifacts must apply the same bound.
  auto stripped = ParseXolunArtifactSummaryCompactStrippedR1C20(flood);
  ASSERT_FALSE(stripped);
  EXPECT_TRUE(Is(stripped.error(), ErrXolunArtifactTooManyFields));

  // Skipped fields (number 99) fill a transfer up to the bound exactly, then one more.
  Parts p = Transfer(1, 1, 0);
  // The transfer's own top-level fields count towards the bound, so the filler starts from their
  // number.
  const size_t own = *countProtoFields(p.Build(), kXolunMaxArtifactFields);
  for (size_t i = own; i < kXolunMaxArtifactFields; ++i) p.trailing.push_back(Entry{99, Bytes{1}});
  Bytes atBound = p.Build();
  ASSERT_EQ(*countProtoFields(atBound, kXolunMaxArtifactFields), kXolunMaxArtifactFields);
  auto ok = ParseXolunArtifactSummary(atBound);
  EXPECT_TRUE(ok) << ok.error().message();
  p.trailing.push_back(Entry{99, Bytes{1}});
  EXPECT_EQ(ErrText(ParseXolunArtifactSummary(p.Build())), "too many xolun artifact fields");
}

TEST(ArtifactReader, HeaderAndRepeatedFields) {
  {  // header without field 1
    Parts p = Transfer();
    // A missing version is refused just like a wrong one.
    p.header.version.reset();
    EXPECT_EQ(ErrText(ParseXolunArtifactSummary(p.Build())), "unsupported xolun artifact version");
  }
  {  // a later empty fixed-32 value leaves the earlier one; a CRS field of another wire type reads as absent
    Parts p = Transfer();
    Bytes body = p.HeaderBody();
    // Field 4 carries the CRS id. The empty value after the real one must leave 0xC5 in place, and
    // so must the varint that follows.
    Append(body, Field(4, Field(1, Bytes{})));
    Append(body, VarField(4, 9));
    Append(body, Field(9, Cat({Field(1, Bytes(32, 0xA5)), Field(1, Bytes(3, 0))})));  // only the first field 1 counts
    auto e = p.Entries();
    // Entry 0 is the header. Replacing its content after Entries() leaves the other entries as
    // they were built; the artifact is then put together again by Assemble.
    e[0].content = body;
    auto s = ParseXolunArtifactSummary(Assemble(e));
    ASSERT_TRUE(s) << s.error().message();
    EXPECT_TRUE(s->HasCRSID);
    EXPECT_EQ(s->CRSID[0], 0xC5);
    EXPECT_TRUE(s->HasAssetID);
    EXPECT_EQ(s->AssetID[31], 0xA5);
  }
  {  // two fee blocks: the second replaces the first
    Parts p = Transfer(1, 2, 1500);
    auto e = p.Entries();
    size_t i = 0;
    while (e[i].num != 21) ++i;
    // Inserted before the original block, so the order is 999 and then 1500, and the later one
    // matches the header fee.
    e.insert(e.begin() + i, Entry{21, FeeBlock(999)});
    auto s = ParseXolunArtifactSummary(Assemble(e));
    ASSERT_TRUE(s) << s.error().message();
    EXPECT_EQ(s->FeeBlockAmount, 1500u);
    EXPECT_EQ(s->FeeBlockRaw, FeeBlock(1500));
    // With the order reversed, 999 is read last and no longer equals the header fee of 1500.
    std::swap(e[i], e[i + 1]);
    EXPECT_EQ(ErrText(ParseXolunArtifactSummary(Assemble(e))), "xolun fee block/header mismatch");
  }
  {  // without a fee block the header fee stands alone
    Parts p = Transfer(1, 2, 1500);
    // The match between header and fee block is tested when a block is present; without one the
    // header fee is accepted alone.
    p.feeBlock = false;
    auto s = ParseXolunArtifactSummary(p.Build());
    ASSERT_TRUE(s) << s.error().message();
    EXPECT_EQ(s->Fee, 1500u);
    EXPECT_FALSE(s->HasFeeBlock);
  }
  {  // unknown fields are skipped and never reach the preimage: it is the artifact's own layout without
     // them, the compact proof and the digest
    Parts p = Transfer();
    // An optional field is filled in so that its place in the preimage is covered too.
    p.nativeProof = Bytes{4, 4};
    p.trailing.push_back({99, Bytes{1, 2, 3}, false});
    // The key 0x7d is 15 * 8 + 5, and wire type 5 carries four bytes, which must be skipped as a
    // unit.
    p.trailing.push_back({0, Bytes{0x7d, 1, 2, 3, 4}, true});  // field 15, fixed32
    auto s = ParseXolunArtifactSummary(p.Build());
    ASSERT_TRUE(s) << s.error().message();
    Bytes want;
    for (const auto& e : p.Entries()) {
      // Leaves out what the preimage must not contain: the raw entry, the proof in field 30, the
      // digest in field 50 and the unknown field 99. The remaining entries keep their order.
      if (!e.raw && e.num != 30 && e.num != 50 && e.num != 99) Append(want, Field(e.num, e.content));
    }
    // The size profile closes the preimage, taken from the raw bytes the reader returned.
    Append(want, Field(51, s->SizeProfileRaw));
    EXPECT_EQ(BuildXolunArtifactPublicPreimageR1O(*s), want);
  }
}

TEST(LatticeElements, CoefficientBoundPlainAndPacked) {
  // First and last positions, the second one and one in the middle, so a loop that skips an end or
  // handles neighbouring packed values wrongly is noticed.
  for (size_t i : {size_t(0), size_t(1), size_t(128), size_t(255)}) {
    // 167772160 is the largest accepted coefficient; the next line refuses one more. The packed
    // form below has the same bound.
    EXPECT_TRUE(validateXolunPoly(Poly(1, PlainCoeffBytes(WithCoeff(i, 167772160)), {}))) << i;
    EXPECT_EQ(validateXolunPoly(Poly(1, PlainCoeffBytes(WithCoeff(i, 167772161)), {})).error().message(),
              "xolun poly coeff out of range");
    // Domain and packed header go together: domain 1 takes header value 0 and domain 2 takes 1.
    // The shape errors below include both wrong pairings.
    EXPECT_TRUE(validateXolunPoly(Poly(2, {}, PackedCoeffBytes(1, WithCoeff(i, 167772160))))) << i;
    EXPECT_EQ(validateXolunPoly(Poly(2, {}, PackedCoeffBytes(1, WithCoeff(i, 167772161)))).error().message(),
              "xolun q28 poly coeff out of range");
    // The largest 28-bit value.
    EXPECT_FALSE(validateXolunPolyQ28(1, PackedCoeffBytes(0, WithCoeff(i, 0x0FFFFFFF))));
  }
  // Both ways of writing the same element are accepted.
  Coeffs c = SeededCoeffs(3);
  // One plain and one packed polynomial in the same vector: the choice of form is made per
  // polynomial.
  EXPECT_TRUE(validateXolunCommitment(Container(PolyVec({Poly(1, PlainCoeffBytes(c), {}), Poly(2, {}, PackedCoeffBytes(1, c))}))));
  // 900 packed bytes, 3 for their key and length, 2 for the domain field, then 3 each for the
  // polynomial, the vector and no further wrapper.
  EXPECT_EQ(Commitment(1).size(), 911u);
}

TEST(LatticeElements, PolyShapeErrors) {
  Coeffs c = SeededCoeffs(4);
  struct Case {
    Bytes poly;
    std::string want;
  } cases[] = {
      {VarField(2, 1), "bad xolun poly domain"},  // no field 1
      {Poly(0, PlainCoeffBytes(c), {}), "bad xolun poly domain"},
      {Cat({Field(1, Bytes{1}), Field(2, PlainCoeffBytes(c))}), "bad xolun poly domain"},  // domain of wire type 2 reads 0
      {Poly(2, {}, PackedCoeffBytes(0, c)), "bad xolun q28 poly header"},
      {Poly(1, {}, PackedCoeffBytes(1, c)), "bad xolun q28 poly header"},
      {[&] { Bytes b = PackedCoeffBytes(0, c); b[3] = 1; return Poly(1, {}, b); }(), "bad xolun q28 poly header"},
      {Poly(1, {}, Bytes(901, 0)), "bad xolun q28 poly length"},
      {Poly(1, Bytes(1020, 0), {}), "bad xolun poly coeff length"},
      {Poly(1, {}, {}), "bad xolun poly coeff length"},
      {Cat({Poly(1, PlainCoeffBytes(c), {}), VarField(3, 5)}), ""},  // packed of another wire type reads empty
  };
  // An empty want means the polynomial must pass. A field of the wrong wire type reads as missing
  // here: a bad domain then fails as 0, while a bad packed field beside valid plain coefficients
  // does no harm.
  for (const auto& k : cases) {
    auto st = validateXolunPoly(k.poly);
    EXPECT_EQ(st ? "" : st.error().message(), k.want);
  }
  EXPECT_EQ(validateXolunPolyVec(Bytes{}).error().message(), "empty xolun polyvec");
  // An empty tag fails on its number of vectors, before any vector is looked at.
  EXPECT_EQ(validateXolunLinkingTag(Bytes{}).error().message(), "bad xolun linking tag polyvec count");
}

TEST(SizeProfile, EncodingAndDecoding) {
  XolunArtifactSizeProfile zero;
  Bytes z = encodeXolunArtifactSizeProfile(zero);
  // All 14 fields are written even when zero, two bytes each, 28 in total. Leaving zeros out, as
  // protobuf encoders often do, would change the canonical bytes.
  EXPECT_EQ(HexEncode(z), "08001000180020002800300038004000480050005800600068007000");
  // 300 is the one value that needs two varint bytes, ac 02, so the encoding has 29 bytes. The
  // claimed 31 still parses, because comparing it with the real length is left to the full reader.
  XolunArtifactSizeProfile p{1, 300, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 32, 31};
  Bytes e = encodeXolunArtifactSizeProfile(p);
  EXPECT_EQ(HexEncode(e), "080110ac0218022003280430053806400748085009580a600b6820701f");
  auto back = parseXolunArtifactSizeProfile(e);
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, p);
  EXPECT_EQ(Sprintf("%+v", p),
            "{SchemaVersion:1 ArtifactBytes:300 PublicPreimageBytes:2 CompactProofBytes:3 NativeProofBytes:4 "
            "ExtraPublicDataBytes:5 ActionCommitmentBytes:6 InputRingsBytes:7 LinkingTagsBytes:8 OutputsBytes:9 "
            "FeeBlockBytes:10 HeaderBytes:11 ArtifactDigestBytes:32 SizeProfileBytes:31}");
  // Unknown numbers are skipped (the canonical check catches them later); wire types are not.
  Bytes extra = e;
  Append(extra, VarField(15, 0));
  EXPECT_TRUE(parseXolunArtifactSizeProfile(extra));
  // Even an unknown field has to be a varint: number 15 passes above with value 0 and fails here
  // as a byte string.
  EXPECT_EQ(parseXolunArtifactSizeProfile(Cat({e, Field(15, Bytes{})})).error().message(),
            "bad xolun size profile field wire");
  // A repeated field takes the later value, so the version becomes 2 and is refused.
  EXPECT_EQ(parseXolunArtifactSizeProfile(Cat({e, VarField(1, 2)})).error().message(),
            "unsupported xolun artifact size profile schema");
  // With no fields the version stays 0, which is not the supported 1.
  EXPECT_EQ(parseXolunArtifactSizeProfile(Bytes{}).error().message(),
            "unsupported xolun artifact size profile schema");
}

TEST(SizeProfile, MismatchPrintsBothProfiles) {
  Parts p = Mint();
  // 2238 and 2239 both take two varint bytes, so the profile keeps its length and the mismatch is
  // confined to ArtifactBytes.
  ChainTweak(p, [](XolunArtifactSizeProfile& x) { x.ArtifactBytes -= 1; });
  Bytes art = p.Build();
  auto r = ParseXolunArtifactSummary(art);
  ASSERT_FALSE(r);
  // The whole text is fixed, with the profile read from the artifact first and the recomputed one
  // second.
  EXPECT_EQ(r.error().message(),
            "xolun artifact size profile mismatch: got={SchemaVersion:1 ArtifactBytes:2238 PublicPreimageBytes:2153 "
            "CompactProofBytes:48 NativeProofBytes:0 ExtraPublicDataBytes:0 ActionCommitmentBytes:0 "
            "InputRingsBytes:0 LinkingTagsBytes:0 OutputsBytes:2093 FeeBlockBytes:0 HeaderBytes:20 "
            "ArtifactDigestBytes:32 SizeProfileBytes:31} expected={SchemaVersion:1 ArtifactBytes:2239 "
            "PublicPreimageBytes:2153 CompactProofBytes:48 NativeProofBytes:0 ExtraPublicDataBytes:0 "
            "ActionCommitmentBytes:0 InputRingsBytes:0 LinkingTagsBytes:0 OutputsBytes:2093 FeeBlockBytes:0 "
            "HeaderBytes:20 ArtifactDigestBytes:32 SizeProfileBytes:31}");
  // Mint: header 20, one output of 2,093 (+4 key and length), profile 31 (+3), proof 48 (+3), digest 32 (+3).
  EXPECT_EQ(art.size(), 2239u);
}

TEST(SizeProfile, NonCanonicalAndLengthCases) {
  struct Case {
    std::function<void(Parts&)> apply;
    std::string want;
  } cases[] = {
      // an extra field 15 counted in SizeProfileBytes
      {[](Parts& p) {
         p.profile.encode = [](XolunArtifactSizeProfile x) {
           // Field 15 with value 0 takes two bytes, a key and a zero. Counting them lets the
           // length check pass, so the canonical comparison is what refuses the profile.
           x.SizeProfileBytes += 2;
           return Cat({encodeXolunArtifactSizeProfile(x), VarField(15, 0)});
         };
       },
       "non-canonical xolun size profile encoding"},
      {[](Parts& p) { p.profile.encode = NonCanonicalProfile; }, "non-canonical xolun size profile encoding"},
      {[](Parts& p) { ChainTweak(p, [](XolunArtifactSizeProfile& x) { x.SizeProfileBytes -= 1; }); },
       "xolun size profile raw length mismatch"},
      {[](Parts& p) { ChainTweak(p, [](XolunArtifactSizeProfile& x) { x.ArtifactDigestBytes = 0; }); },
       "xolun artifact size profile mismatch"},
      {[](Parts& p) { ChainTweak(p, [](XolunArtifactSizeProfile& x) { x.PublicPreimageBytes += 1; }); },
       "xolun artifact size profile mismatch"},
  };
  // The checks run from length to canonical form to content. The last two rows keep the encoding
  // well formed and its length right, and so reach the comparison with the recomputed sizes.
  for (const auto& c : cases) {
    Parts p = Transfer();
    c.apply(p);
    EXPECT_EQ(ErrText(ParseXolunArtifactSummary(p.Build())).substr(0, c.want.size()), c.want);
  }
}

TEST(SizeProfile, FixedPointAcrossVarintBoundaries) {
  // At 16,384 bytes ArtifactBytes needs a third varint byte, which grows the profile, which grows the
  // artifact: every artifact must still describe itself, and one step of the proof skips a size.
  Parts p = Mint();
  // For the mint this is 16370 - 2239 + 48 = 14179 proof bytes. The longer proof also widens its
  // own length varints, so the first artifact is slightly above 16370, still below the boundary.
  size_t start = 16370 - p.Build().size() + p.compactProof.size();
  size_t last = 0, twoByteSteps = 0;
  for (size_t len = start; len < start + 30; ++len) {
    p.compactProof.assign(len, 0xC7);
    Bytes art = p.Build();
    auto s = ParseXolunArtifactSummary(art);
    ASSERT_TRUE(s) << art.size() << ": " << s.error().message();
    // last is 0 on the first pass, when there is no earlier size to compare with.
    if (last) {
      ASSERT_TRUE(art.size() - last == 1 || art.size() - last == 2) << art.size();
      if (art.size() - last == 2) {
        ++twoByteSteps;
        // The step goes from 16383 straight to 16385: one byte is the longer proof and one is the
        // third varint byte of ArtifactBytes. No proof length gives 16384 here.
        EXPECT_EQ(last, 16383u);
      }
    }
    last = art.size();
  }
  // Exactly one jump shows that the range really crossed the boundary and that no other length
  // field widened on the way.
  EXPECT_EQ(twoByteSteps, 1u);
}

TEST(RawCommitment, ExtractAndCommitmentHashes) {
  Bytes c = Commitment(5);
  auto found = ExtractXolunOutputRawCommitmentR1P(OutputMsg(c, 1));
  ASSERT_TRUE(found);
  // Two levels: the result says whether the message could be read, the optional inside it whether
  // field 2 was there.
  ASSERT_TRUE(*found);
  EXPECT_EQ(**found, c);
  // No field 2: nothing, no error.
  auto none = ExtractXolunOutputRawCommitmentR1P(Cat({VarField(6, 1), Field(3, c)}));
  ASSERT_TRUE(none);
  EXPECT_FALSE(*none);
  // A field 2 of the wrong wire type is an error even though a good one follows; the search does
  // not move on to the next.
  EXPECT_EQ(ExtractXolunOutputRawCommitmentR1P(Cat({VarField(2, 1), Field(2, c)})).error().message(),
            "bad xolun output commitment wire");
  EXPECT_EQ(ExtractXolunOutputRawCommitmentR1P(Field(2, Bytes{})).error().message(),
            "bad xolun commitment polyvec count");
  // The first field 2 decides.
  auto first = ExtractXolunOutputRawCommitmentR1P(Cat({Field(2, c), VarField(2, 1)}));
  // The malformed second field 2 is not reached, since the search ends at the first.
  ASSERT_TRUE(first && *first);

  TxOutXolunNative out{.OneTimePub = {}, .Commitment = HashXolunCommitment(c), .ECDHInfo = OutputMsg(c, 1)};
  // The carried commitment equals the one extracted from the message, so the hash is listed once.
  EXPECT_EQ(XolunOutputCommitmentHashesR1P(out).size(), 1u);
  out.Commitment[0] ^= 1;
  // When the two differ, both are returned, the carried one first and the extracted one second.
  EXPECT_EQ(XolunOutputCommitmentHashesR1P(out), (std::vector<Hash32>{out.Commitment, HashXolunCommitment(c)}));
  out.ECDHInfo = Bytes{0x00};  // unreadable: the extraction error is not reported
  EXPECT_EQ(XolunOutputCommitmentHashesR1P(out).size(), 1u);
}

TEST(PublicPreimage, LayoutAndHash) {
  // Each part gets its own one-byte value, so a part that is missing, repeated or out of order can
  // be seen in the hex below.
  XolunArtifactSummary s;
  s.HeaderRaw = {1};
  s.InputRingsRaw = {{2}};
  s.LinkingTagsRaw = {{3}};
  s.OutputsRaw = {{4}};
  s.FeeBlockRaw = {5};
  s.NativeProof = {6};
  s.ExtraPublicData = {7};
  s.ActionCommitment = {8};
  s.SizeProfileRaw = {9};
  s.CompactProof = {0xEE};
  s.ArtifactDigest.fill(0xDD);
  // The two-byte keys start with a2 01, which is field 20. The order is fields 1, 10, 11, 20, 21,
  // 32, 40, 41 and 51, and neither ee nor dd appears.
  EXPECT_EQ(HexEncode(BuildXolunArtifactPublicPreimageR1O(s)), "0a01015201025a0103a2010104aa01010582020106c2020107ca0201089a030109");
  XolunArtifactSummary empty;
  // The header field is written even when empty, while the other empty parts are left out.
  EXPECT_EQ(HexEncode(BuildXolunArtifactPublicPreimageR1O(empty)), "0a00");

  // Compact proof and digest are outside the statement.
  Parts a = Transfer();
  Parts b = Transfer();
  // The length must stay the same: the size profile records it and is itself in the preimage, so a
  // longer proof would change the statement through its size.
  b.compactProof = Bytes(a.compactProof.size(), 0x01);
  b.digest = Bytes(32, 0x02);
  auto sa = ParseXolunArtifactSummary(a.Build());
  auto sb = ParseXolunArtifactSummary(b.Build());
  ASSERT_TRUE(sa && sb);
  EXPECT_EQ(BuildXolunArtifactPublicPreimageR1O(*sa), BuildXolunArtifactPublicPreimageR1O(*sb));
  EXPECT_EQ(XolunArtifactPublicInputHashR1O(*sa), XolunArtifactPublicInputHashR1O(*sb));
  Parts c = Transfer();
  c.nativeProof = Bytes{1};
  auto sc = ParseXolunArtifactSummary(c.Build());
  ASSERT_TRUE(sc);
  // The native proof is inside the statement, unlike the compact proof, so adding one has to
  // change the hash.
  EXPECT_NE(XolunArtifactPublicInputHashR1O(*sa), XolunArtifactPublicInputHashR1O(*sc));
}

}  // namespace
}  // namespace kwo::wire
