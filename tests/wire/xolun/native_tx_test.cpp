/*
 * Checks the byte form of XolunNativeTxV1 in both directions, for the generic layout of version 2
 * and for the layout of versions 3 and 20 that is built around an artifact. Most tests serialize a
 * known transaction, then cut, extend or patch the bytes and compare the parser's answer, either
 * as error text or as the number of bytes consumed. GenericTx and V3 supply the valid starting
 * points, and ErrText turns a result into one string so that tables can mix successes and
 * failures. Expected offsets depend on the exact field sizes of those starting points, so changing
 * one means recomputing the tables.
 */
#include <gtest/gtest.h>

#include <limits>

#include "base/gofmt.h"
#include "base/hex.h"
#include "kwosolvane/kwosolvane.h"
#include "support/wire_xolun_fixture.h"
#include "wire/varint.h"
#include "wire/xolun/native_tx.h"

namespace kwo::wire {
namespace {

using namespace testfx;

// Each field gets its own fill byte, so an encoder or decoder that swaps two hashes fails the
// equality check.
Hash32 Filled(uint8_t b) {
  Hash32 h;
  h.fill(b);
  return h;
}

// The ring references 1, 300 and 70000 take 1, 3 and 5 bytes as varints, so three widths are
// covered. The second input and the second output leave their variable parts empty to cover zero
// lengths.
XolunNativeTxV1 GenericTx(bool withAuth = true) {
  XolunNativeTxV1 tx;
  tx.Version = 2;
  tx.LockTime = 0x01020304;
  tx.Vin = {{Filled(1), {1, 300, 70000}, Filled(2)}, {Filled(3), {}, Filled(4)}};
  tx.Vout = {{Filled(5), Filled(6), {7, 8, 9}}, {Filled(10), Filled(11), {}}};
  tx.Fee = 5000;
  tx.RangeProof = {9, 9};
  tx.XolunMembershipProofs = {{1}, {2, 2}};
  if (withAuth) tx.KWOAuth = KWOAuthData{7, {1, 2}, {3}};
  return tx;
}

std::string ErrText(const Result<XolunNativeTxDecoded>& r) { return r ? "<ok>" : r.error().message(); }

// Requires n <= b.size(); a larger n would form an iterator past the end.
Bytes Prefix(const Bytes& b, size_t n) { return Bytes(b.begin(), b.begin() + n); }

TEST(GenericForm, RoundTripAndBaseForm) {
  XolunNativeTxV1 tx = GenericTx();
  Bytes full = tx.SerializeFull();
  auto d = ParseXolunNativeTxV1(full);
  ASSERT_TRUE(d) << d.error().message();
  EXPECT_EQ(d->Tx, tx);
  // Consumed is what lets a caller find the next item in a stream, so it must match the encoded
  // length exactly.
  EXPECT_EQ(d->Consumed, full.size());

  // The base form stops after the fee and decodes without proofs or signature record; its full
  // re-encoding adds an empty range proof, a zero proof count and flag 0.
  Bytes base = tx.SerializeBase();
  auto b = ParseXolunNativeTxV1(base);
  ASSERT_TRUE(b);
  EXPECT_EQ(b->Consumed, base.size());
  EXPECT_TRUE(b->Tx.RangeProof.empty());
  EXPECT_TRUE(b->Tx.XolunMembershipProofs.empty());
  EXPECT_FALSE(b->Tx.KWOAuth);
  Bytes padded = base;
  Append(padded, Bytes{0, 0, 0});
  EXPECT_EQ(b->Tx.SerializeFull(), padded);

  // Trailing bytes are the caller's.
  Bytes more = full;
  more.push_back(0xAA);
  EXPECT_EQ(ParseXolunNativeTxV1(more)->Consumed, full.size());

  EXPECT_NE(tx.TxID(), tx.WTxID());
  EXPECT_NE(tx.TxID(), tx.XolunNativeHash());
  // The weight is the plain byte count of the full encoding, with no discount for proofs or
  // signatures.
  EXPECT_EQ(tx.Weight(), full.size());
  EXPECT_FALSE(IsXolunV3Version(2));
  EXPECT_EQ(tx.XolunSummary().error().message(), "not a xolun v3 tx");
}

// Without a signature record the encoding ends in a single flag byte 0. The test removes that byte
// and puts other tails in its place, so everything before the flag stays valid and only the tail
// decides the outcome.
TEST(GenericForm, SignatureFlag) {
  Bytes noAuth = GenericTx(false).SerializeFull();
  ASSERT_EQ(noAuth.back(), 0);
  Bytes proofsEnd = Prefix(noAuth, noAuth.size() - 1);
  // consumedExtra counts the tail bytes that belong to the transaction. For {0, 0x55} it is 1,
  // since 0x55 is left to the caller; for {1, 7, 0, 0, 0} it is 5: the flag, a two-byte scheme and
  // two empty byte strings.
  struct Case {
    Bytes tail;
    std::string want;
    size_t consumedExtra;
  } cases[] = {
      {{}, "<ok>", 0},
      {{0}, "<ok>", 1},
      {{0, 0x55}, "<ok>", 1},
      {{2}, "bad kwo flag", 0},
      {{1, 7}, "short kwo scheme", 0},
      {{1, 7, 0, 0, 0}, "<ok>", 5},
  };
  for (const auto& c : cases) {
    Bytes b = proofsEnd;
    Append(b, c.tail);
    auto r = ParseXolunNativeTxV1(b);
    EXPECT_EQ(ErrText(r), c.want) << HexEncode(c.tail);
    if (r) {
      EXPECT_EQ(r->Consumed, proofsEnd.size() + c.consumedExtra);
    }
  }
}

// Cuts one encoding at chosen lengths, so each error text shows which field the parser was reading
// when the bytes ran out.
TEST(GenericForm, TruncationTable) {
  Bytes full = GenericTx().SerializeFull();
  // 8 header | 1 count | in0: 32 key, 1+9 refs, 32 | in1: 32, 1, 32 | 1 count | out0: 64, 1+3 | out1: 64, 1 |
  // 8 fee | 1+2 range proof | 1 count | 1+1, 1+2 proofs | 1 flag, 2 scheme, 1+2 key, 1+1 sig
  ASSERT_EQ(full.size(), 307u);
  // len is the number of bytes kept. Adding up the layout above, the first pseudo output
  // commitment covers offsets 51 to 82, so a cut at 60 lands inside it. A cut at 293 ends right
  // after the range proof, so the proof count is missing.
  struct Case {
    size_t len;
    std::string want;
  } cases[] = {
      {3, "short xolun-native tx"},
      {5, "short xolun-native tx"},
      {8, "short varint"},
      {19, "short key image"},
      {42, "short varint"},  // inside the ring references
      {60, "short pseudo output commitment"},
      {200, "short tx output"},
      {215, "short varbytes"},
      {285, "short fee"},
      {290, "<ok>"},  // ends after the fee
      {291, "short varbytes"},
      {293, "short varint"},
      {299, "<ok>"},  // ends after the proofs
      {301, "short kwo scheme"},
      {304, "short varbytes"},
      {306, "short varbytes"},
      {307, "<ok>"},
  };
  for (const auto& c : cases) EXPECT_EQ(ErrText(ParseXolunNativeTxV1(Prefix(full, c.len))), c.want) << c.len;
}

TEST(GenericForm, CountsRefusedBeforeReading) {
  // Version 2 and lock time 0, each four bytes little-endian; the next byte is the input count.
  auto head = [] { return Bytes{2, 0, 0, 0, 0, 0, 0, 0}; };
  // Tests the error's identity, not just failure: these inputs are mostly too short as well, and a
  // parser that ran out of bytes first would also fail, but without ErrTooLarge.
  auto tooLarge = [](const Bytes& b, const XolunNativeDecodeLimits& lim) {
    auto r = ParseXolunNativeTxV1WithLimits(b, lim);
    return !r && Is(r.error(), ErrTooLarge);
  };
  auto lim = DefaultXolunNativeDecodeLimits();
  // 129 inputs, nothing after the count.
  EXPECT_TRUE(tooLarge(Cat({head(), WriteVarInt(129)}), lim));
  // 65 ring references.
  EXPECT_TRUE(tooLarge(Cat({head(), WriteVarInt(1), Bytes(32, 1), WriteVarInt(65)}), lim));
  // 129 outputs.
  EXPECT_TRUE(tooLarge(Cat({head(), WriteVarInt(0), WriteVarInt(129)}), lim));
  // A complete base form with no inputs, no outputs and a zero fee, so whatever is appended is
  // read as the range proof and what follows it.
  Bytes afterFee = Cat({head(), WriteVarInt(0), WriteVarInt(0), Bytes(8, 0)});
  // 129 membership proofs.
  EXPECT_TRUE(tooLarge(Cat({afterFee, WriteVarInt(0), WriteVarInt(129)}), lim));
  // Lengths against their limits, even when the bytes are there.
  auto small = lim;
  // Every limit here is 2 and every payload below is 3 bytes, the smallest excess.
  small.MaxECDHBytes = 2;
  small.MaxRangeProofBytes = 2;
  small.MaxProofBytes = 2;
  small.MaxKWOBytes = 2;
  EXPECT_TRUE(tooLarge(Cat({head(), WriteVarInt(0), WriteVarInt(1), Bytes(64, 0), WriteVarBytes(Bytes(3, 0)),
                            Bytes(8, 0)}),
                       small));
  EXPECT_TRUE(tooLarge(Cat({afterFee, WriteVarBytes(Bytes(3, 0)), WriteVarInt(0)}), small));
  EXPECT_TRUE(tooLarge(Cat({afterFee, WriteVarInt(0), WriteVarInt(1), WriteVarBytes(Bytes(3, 0))}), small));
  // Bytes{1, 0, 0} is the signature flag and a two-byte scheme, so the three-byte string after it
  // is the first one held to MaxKWOBytes.
  EXPECT_TRUE(
      tooLarge(Cat({afterFee, WriteVarInt(0), WriteVarInt(0), Bytes{1, 0, 0}, WriteVarBytes(Bytes(3, 0))}), small));

  // Limits that allow anything: an absurd count is refused or runs out of bytes, never allocated.
  XolunNativeDecodeLimits open{~0ull, ~0ull, ~0ull, ~0ull, ~0ull, ~0ull, ~0ull};
  auto r = ParseXolunNativeTxV1WithLimits(Cat({head(), WriteVarInt(~0ull)}), open);
  ASSERT_FALSE(r);
  EXPECT_TRUE(Is(r.error(), ErrIntOverflow));
  // The 32 bytes satisfy the first key image, and the parser then stops at the missing ring count,
  // long before 2^40 inputs.
  EXPECT_EQ(ErrText(ParseXolunNativeTxV1WithLimits(Cat({head(), WriteVarInt(1ull << 40), Bytes(32, 0)}), open)),
            "short varint");
  EXPECT_EQ(ErrText(ParseXolunNativeTxV1WithLimits(Cat({head(), WriteVarInt(0), WriteVarInt(1ull << 40)}), open)),
            "short tx output");
}

// One input: two rings of 64 members (about 123 KB) exceed the release byte window, which the
// decoder enforces before reading an artifact's fields.
struct V3 {
  // artifact is built from parts, and members are initialized in declaration order, so parts must
  // stay first. The fee 1500 is repeated in the constructor because the decoder compares the
  // header fee with the artifact's. Vin and Vout stay empty; decoding fills them.
  Parts parts = Transfer(1, 2, 1500);
  Bytes artifact = parts.Build();
  XolunNativeTxV1 tx;
  V3() {
    tx.Version = 3;
    tx.LockTime = 9;
    tx.Fee = 1500;
    tx.RangeProof = artifact;
  }
};

TEST(V3Form, EncodingDecodingAndIds) {
  V3 v;
  Bytes enc = v.tx.SerializeFull();
  EXPECT_EQ(enc, v.tx.SerializeBase());
  // Three little-endian fields: version 3 and lock time 9 in four bytes each, then the fee in
  // eight. 1500 is 0x05dc, hence dc05.
  EXPECT_EQ(HexEncode(Prefix(enc, 16)), "0300000009000000dc05000000000000");
  EXPECT_EQ(enc.size(), 16 + VarIntSize(v.artifact.size()) + v.artifact.size());

  Bytes more = enc;
  Append(more, Bytes{1, 2, 3});
  auto d = ParseXolunNativeTxV1(more);
  ASSERT_TRUE(d) << d.error().message();
  EXPECT_EQ(d->Consumed, enc.size());
  auto s = ParseXolunArtifactSummary(v.artifact);
  ASSERT_TRUE(s);
  ASSERT_EQ(d->Tx.Vin.size(), 1u);
  // The inputs are not on the wire. The decoder derives them from the artifact: key images come
  // from the linking tag hashes, and the fields that only the generic form carries stay empty.
  for (size_t i = 0; i < d->Tx.Vin.size(); ++i) {
    EXPECT_EQ(d->Tx.Vin[i].KeyImage, s->LinkingTagHashes[i]);
    EXPECT_TRUE(d->Tx.Vin[i].RingRefsGIDX.empty());
    EXPECT_EQ(d->Tx.Vin[i].PseudoOutCommit, Hash32{});
  }
  EXPECT_EQ(d->Tx.Vout, s->Outputs);
  EXPECT_EQ(d->Tx.RangeProof, v.artifact);
  // Encoding again after Vin and Vout were filled gives the same bytes, so the derived fields
  // never leak into the encoding.
  EXPECT_EQ(d->Tx.SerializeFull(), enc);

  // Same bytes under different labels.
  EXPECT_NE(d->Tx.TxID(), d->Tx.WTxID());
  EXPECT_NE(d->Tx.TxID(), d->Tx.XolunNativeHash());
  EXPECT_EQ(d->Tx.Weight(), enc.size());
  EXPECT_EQ(*d->Tx.XolunSummary(), *s);
  EXPECT_TRUE(IsXolunV3Version(3));
  EXPECT_TRUE(IsXolunV3Version(20));
  EXPECT_EQ(XolunNativeTxWeight(nullptr), 0u);
  EXPECT_EQ(XolunNativeTxSummary(nullptr).error().message(), "not a xolun v3 tx");
}

TEST(V3Form, DecoderErrors) {
  V3 v;
  Bytes enc = v.tx.SerializeFull();
  auto lim = DefaultXolunNativeDecodeLimits();
  EXPECT_EQ(ErrText(ParseXolunNativeTxV1(Prefix(enc, 15))), "short xolun tx");
  // Four bytes are enough to read the version, so from there on the v3 error text is expected
  // instead of the generic one.
  for (size_t n = 4; n < 8; ++n) EXPECT_EQ(ErrText(ParseXolunNativeTxV1(Prefix(enc, n))), "short xolun tx");
  Bytes v4 = enc;
  v4[0] = 4;
  // Calls the inner decoder directly, so the refusal comes from its own version check and not from
  // the choice of form.
  EXPECT_EQ(ErrText(parseXolunTxV3WithVersion(v4, lim)), "bad xolun version");
  EXPECT_EQ(ErrText(ParseXolunNativeTxV1(Cat({Prefix(enc, 16), Bytes{0}}))), "missing xolun artifact");
  EXPECT_EQ(ErrText(ParseXolunNativeTxV1(Cat({Prefix(enc, 16), Bytes{5, 1}}))), "short varbytes");
  Bytes fee = enc;
  // Offset 8 is the lowest byte of the fee, so 0xdc to 0xdb lowers it by exactly one while the
  // artifact still says 1500.
  fee[8] = 0xdb;  // 1499
  EXPECT_EQ(ErrText(ParseXolunNativeTxV1(fee)), "xolun fee mismatch: tx=1499 artifact=1500");
  // 0x0a opens field 1 as a length-delimited value and 0x05 promises five bytes that do not
  // follow.
  Bytes broken = Cat({Prefix(enc, 16), WriteVarBytes(Bytes{0x0a, 0x05})});
  EXPECT_EQ(ErrText(ParseXolunNativeTxV1(broken)), "short protobuf bytes");
}

TEST(V3Form, ArtifactWindowIgnoresSmallRangeProofLimit) {
  const size_t ceiling = size_t(kwosolvane::Profile.TargetMaxBytes);
  Parts p = Transfer(1, 1, 0);
  XolunNativeTxV1 tx;
  tx.Version = 3;
  tx.RangeProof = BuildWithSize(p, ceiling);
  auto lim = DefaultXolunNativeDecodeLimits();
  // A limit of 1 would refuse any real artifact if it applied here, so success shows that this
  // form is bounded separately.
  lim.MaxRangeProofBytes = 1;
  auto ok = ParseXolunNativeTxV1WithLimits(tx.SerializeFull(), lim);
  ASSERT_TRUE(ok) << ok.error().message();
  EXPECT_EQ(ok->Tx.RangeProof.size(), 102400u);

  tx.RangeProof = BuildWithSize(p, kXolunMaxArtifactBytes + 1);
  Bytes over = tx.SerializeFull();
  auto r = ParseXolunNativeTxV1WithLimits(over, lim);
  ASSERT_FALSE(r);
  EXPECT_TRUE(Is(r.error(), ErrTooLarge));
  lim.MaxRangeProofBytes = 8388609;  // the var-bytes reader lets it through, the window does not
  EXPECT_EQ(ErrText(ParseXolunNativeTxV1WithLimits(over, lim)),
            "kwo r1 artifact_bytes outside 40KB-100KB fail-closed gate: got=8388609 min=40960 max=102400 "
            "marker=KWO_R1_ARTIFACT_BYTES_40KB_100KB_FAIL_CLOSED=1");
}

// Artifacts above the window's ceiling are refused by both decoders with the window's message before
// any field is read; below it nothing changes (a coinbase mint is far below the floor).
TEST(V3Form, DecodersRefuseArtifactsAboveTheWindowBeforeReadingThem) {
  // Taken from the profile, while the expected texts spell out 102400, so a changed profile value
  // shows up here as a failure.
  const size_t ceiling = size_t(kwosolvane::Profile.TargetMaxBytes);
  const auto gate = [](size_t n) {
    return Sprintf("kwo r1 artifact_bytes outside 40KB-100KB fail-closed gate: got=%d min=40960 max=102400 "
                   "marker=KWO_R1_ARTIFACT_BYTES_40KB_100KB_FAIL_CLOSED=1",
                   n);
  };
  // The fee must equal the one inside the artifact in the rows that expect success, or the decoder
  // would report a fee mismatch.
  const auto v3 = [](Bytes artifact, uint64_t fee) {
    XolunNativeTxV1 tx;
    tx.Version = 3;
    tx.Fee = fee;
    tx.RangeProof = std::move(artifact);
    return tx.SerializeFull();
  };
  // A v20 encoding around a given stripped artifact, with no rings named.
  const auto v20 = [](const Bytes& stripped) {
    XolunNativeTxV1 tx;
    tx.Version = 20;
    tx.CompactRef = XolunCompactReferencePayload{stripped, {}, {}, Filled(7)};
    return tx.SerializeFull();
  };
  // 8 MiB of 2-byte varint fields: four million records if the reader were let loose on it.
  Bytes flood(kXolunMaxArtifactBytes, 0);
  // 0x08 is the tag of field 1 as a varint and the zero after it is the value. The total size is
  // exactly the largest the length check admits, so only the window can stop it.
  for (size_t i = 0; i < flood.size(); i += 2) flood[i] = 0x08;

  struct Case {
    const char* name;
    Bytes encoding;
    std::string want;
  } cases[] = {
      {"v3, 8 MiB of tiny fields", v3(flood, 0), gate(flood.size())},
      {"v3, two rings of 64 members", v3(Transfer(2, 2, 1500).Build(), 1500), gate(Transfer(2, 2, 1500).Build().size())},
      {"v3, one byte above the ceiling", v3(BuildWithSize(Transfer(1, 1, 0), ceiling + 1), 0), gate(ceiling + 1)},
      {"v20, 8 MiB of tiny fields", v20(flood), gate(flood.size())},
      {"v3, at the ceiling", v3(BuildWithSize(Transfer(1, 1, 0), ceiling), 0), "<ok>"},
      {"v3, a coinbase mint", v3(Mint().Build(), 0), "<ok>"},
  };
  for (const auto& c : cases) EXPECT_EQ(ErrText(ParseXolunNativeTxV1(c.encoding)), c.want) << c.name;
}

}  // namespace
}  // namespace kwo::wire
