/*
 * Checks how coinbase mints are verified, how their metadata and other protobuf fields are read,
 * how transaction versions are routed and what the stub backend answers. MintSpec supplies one
 * valid mint whose asset, metadata and action commitment agree, and the mint tests break it one
 * point at a time. Some go through VerifyCoinbaseMintTxV21, which reads the artifact itself; the
 * rule table instead hands VerifyCoinbaseMintArtifactV3 an already parsed summary, so a single
 * field can be changed without rebuilding the artifact. Table rows work on their own copies or
 * inputs and do not depend on each other.
 */
#include "xolunnative/xolunnative.h"

#include <gtest/gtest.h>

#include <functional>

#include "base/hex.h"
#include "support/xolunconsensus_fixture.h"
#include "hash/hash.h"
#include "wire/proto/proto.h"

namespace kwo::xolunnative {
namespace {

using testfx::Field;
using testfx::VarField;

std::string Text(const Status& st) { return st ? std::string("ok") : st.error().message(); }
// Covers results that carry a value, so status and value results can both be compared with an
// expected text, "ok" meaning success.
template <class T>
std::string Text(const Result<T>& r) {
  return r ? std::string("ok") : r.error().message();
}

// A protobuf message is simply its fields one after another, so joining pieces is enough to
// reorder, repeat, drop or damage fields in the tests below.
Bytes Cat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const auto& p : parts) Append(out, p);
  return out;
}

Bytes Tag() { return Field(1, AsBytes(kCoinbaseMintMetadataTag)); }
// The asset id is nested: field 3 holds a message whose field 1 is the id. Its length is not
// checked here, which lets tests pass 31 bytes.
Bytes AssetField(ByteSpan id) { return Field(3, Field(1, id)); }
Bytes Metadata(uint64_t amount) { return Cat({Tag(), VarField(2, amount), AssetField(NativeAssetID())}); }

// A coinbase mint of `amount` as the mint builder writes it: no inputs, one ML-KEM output, an
// explicit zero fee block, the native asset, the metadata and the matching action commitment.
testfx::ArtifactSpec MintSpec(uint64_t amount) {
  // No inputs, one output and a fee of 0, in that order.
  auto spec = testfx::Transfer(0, 1, 0);
  spec.assetID = NativeAssetID();
  spec.extra = Metadata(amount);
  // The amount enters both the metadata and this hash, so both must be derived from the same
  // value; changing one alone makes the mint fail verification.
  const Hash32 ac = ExpectedCoinbaseActionCommitment(amount);
  spec.action.assign(ac.begin(), ac.end());
  return spec;
}

// Larger than 4294967295, so an amount cut to 32 bits anywhere on the way would no longer match.
constexpr uint64_t kMinted = 5000000000;

TEST(Constants, NativeAssetAndActionCommitment) {
  EXPECT_EQ(NativeAssetID(), hash::Sha256(AsBytes("KWO_NATIVE_ASSET_V1")));
  // The hashed bytes are the 26-byte text, the amount as eight little-endian bytes (42 is 2A
  // followed by seven zeros) and the 32-byte asset id: 26 + 8 + 32 = 66.
  Bytes pre = ToBytes("KWO_XOLUN_COINBASE_MINT_V3");
  PutU64LE(pre, 42);
  Append(pre, NativeAssetID());
  ASSERT_EQ(pre.size(), 66u);
  EXPECT_EQ(ExpectedCoinbaseActionCommitment(42), hash::Sha256(pre));
  EXPECT_EQ(DefaultConsensusLimits(), (ConsensusLimits{16, 16, 64, 64, 8388608}));
  EXPECT_EQ(MandatoryRingSize, 64);
}

TEST(CoinbaseMint, AcceptsTheMintedAmountOnly) {
  const auto tx = testfx::TxV3(testfx::Build(MintSpec(kMinted)));
  ASSERT_TRUE(IsCoinbaseMintTx(tx));
  stubBackend backend;
  EXPECT_EQ(Text(VerifyCoinbaseMintTxV21(tx, kMinted, &backend)), "ok");
  // A null backend gives the same result as the stub, so this mint is accepted without relying on
  // one.
  EXPECT_EQ(Text(VerifyCoinbaseMintTxV21(tx, kMinted, nullptr)), "ok");
  EXPECT_EQ(Text(VerifyCoinbaseMintTxV21(tx, kMinted + 1, &backend)), "xolun coinbase mint amount mismatch");
  // Minting less than expected is refused just like minting more: the amount must match exactly,
  // it is not an upper limit.
  EXPECT_EQ(Text(VerifyCoinbaseMintTxV21(tx, kMinted - 1, &backend)), "xolun coinbase mint amount mismatch");
}

TEST(CoinbaseMint, TransactionShape) {
  const auto good = testfx::TxV3(testfx::Build(MintSpec(kMinted)));
  auto fee = good;
  fee.Fee = 1;
  fee.RangeProof = {0xFF};  // refused before the artifact is read
  EXPECT_EQ(Text(VerifyCoinbaseMintTxV21(fee, kMinted, nullptr)), "bad xolun coinbase mint shape");
  auto input = good;
  input.Vin.resize(1);
  EXPECT_EQ(Text(VerifyCoinbaseMintTxV21(input, kMinted, nullptr)), "bad xolun coinbase mint shape");
  auto v20 = good;
  v20.Version = 20;
  // Version 20 passes RequireXolunV3TxVersion elsewhere, yet a mint must be version 3, so here it
  // counts as deprecated.
  EXPECT_TRUE(Is(VerifyCoinbaseMintTxV21(v20, kMinted, nullptr).error(), ErrDeprecatedTxVersion));
  auto unreadable = good;
  unreadable.RangeProof.clear();
  EXPECT_EQ(Text(VerifyCoinbaseMintTxV21(unreadable, kMinted, nullptr)), "empty xolun artifact");
}

TEST(CoinbaseMint, ArtifactRulesTable) {
  const Bytes artifact = testfx::Build(MintSpec(kMinted));
  const auto goodTx = testfx::TxV3(artifact);
  // Parsed once from a valid artifact; the rows alter copies of this summary, including
  // combinations the artifact itself does not contain.
  const auto goodSummary = wire::ParseXolunArtifactSummary(artifact).value();
  using Edit = std::function<void(wire::XolunNativeTxV1&, wire::XolunArtifactSummary&)>;
  struct Case {
    const char* name;
    Edit edit;
    std::string want;
  };
  // Rows with the same text test different parts of one condition. Flipping a bit with ^= 1
  // guarantees a changed value whatever the byte was. An action commitment of 33 bytes fails the
  // check for length, while one of 32 bytes with a flipped bit gets as far as the comparison with
  // the expected hash.
  const Case cases[] = {
      {"good", [](auto&, auto&) {}, "ok"},
      {"version 20", [](auto& tx, auto&) { tx.Version = 20; }, ErrDeprecatedTxVersion.text},
      {"tx fee", [](auto& tx, auto&) { tx.Fee = 1; }, "bad xolun coinbase mint tx cache"},
      {"tx input", [](auto& tx, auto&) { tx.Vin.resize(1); }, "bad xolun coinbase mint tx cache"},
      {"input count", [](auto&, auto& s) { s.InputCount = 1; },
       "xolun coinbase must not carry spend inputs, rings, or linking tags"},
      {"ring", [](auto&, auto& s) { s.InputRings.resize(1); },
       "xolun coinbase must not carry spend inputs, rings, or linking tags"},
      {"linking tag", [](auto&, auto& s) { s.LinkingTagHashes.resize(1); },
       "xolun coinbase must not carry spend inputs, rings, or linking tags"},
      {"output count", [](auto&, auto& s) { s.OutputCount = 2; }, "xolun coinbase must produce exactly one ML-KEM output"},
      {"summary outputs", [](auto&, auto& s) { s.Outputs.push_back(s.Outputs[0]); },
       "xolun coinbase must produce exactly one ML-KEM output"},
      {"tx outputs", [](auto& tx, auto&) { tx.Vout.clear(); }, "xolun coinbase must produce exactly one ML-KEM output"},
      {"output commitment", [](auto& tx, auto&) { tx.Vout[0].Commitment[0] ^= 1; }, "xolun coinbase output cache mismatch"},
      {"output key", [](auto& tx, auto&) { tx.Vout[0].OneTimePub[0] ^= 1; }, "xolun coinbase output cache mismatch"},
      {"summary fee", [](auto&, auto& s) { s.Fee = 1; }, "xolun coinbase requires explicit zero fee block"},
      {"fee block amount", [](auto&, auto& s) { s.FeeBlockAmount = 1; }, "xolun coinbase requires explicit zero fee block"},
      {"no fee block", [](auto&, auto& s) { s.HasFeeBlock = false; }, "xolun coinbase requires explicit zero fee block"},
      {"proof system", [](auto&, auto& s) { s.ProofSystem = 2; },
       "xolun coinbase requires v19-only native lattice proof profile"},
      {"parameter set", [](auto&, auto& s) { s.ParameterSet = 20; },
       "xolun coinbase requires v19-only native lattice proof profile"},
      {"no asset id", [](auto&, auto& s) { s.HasAssetID = false; }, "xolun coinbase missing asset id"},
      {"other asset id", [](auto&, auto& s) { s.AssetID[3] ^= 1; }, "xolun coinbase asset id mismatch"},
      {"no scheme", [](auto&, auto& s) { s.OutputSchemes.clear(); },
       "xolun coinbase output must use ML-KEM encryption scheme"},
      {"scheme 2", [](auto&, auto& s) { s.OutputSchemes = {2}; }, "xolun coinbase output must use ML-KEM encryption scheme"},
      {"no compact proof", [](auto&, auto& s) { s.CompactProof.clear(); },
       "xolun coinbase missing compact proof, action commitment, or digest"},
      {"action commitment of 33 bytes", [](auto&, auto& s) { s.ActionCommitment.push_back(0); },
       "xolun coinbase missing compact proof, action commitment, or digest"},
      {"zero digest", [](auto&, auto& s) { s.ArtifactDigest.fill(0); },
       "xolun coinbase missing compact proof, action commitment, or digest"},
      {"no metadata", [](auto&, auto& s) { s.ExtraPublicData.clear(); }, "missing xolun coinbase mint metadata"},
      {"metadata amount", [](auto&, auto& s) { s.ExtraPublicData = Metadata(kMinted + 1); },
       "xolun coinbase mint amount mismatch"},
      {"metadata asset", [](auto&, auto& s) { s.ExtraPublicData = Cat({Tag(), VarField(2, kMinted), AssetField(Bytes(32, 7))}); },
       "xolun coinbase metadata asset mismatch"},
      {"action commitment", [](auto&, auto& s) { s.ActionCommitment[0] ^= 1; }, "xolun coinbase action commitment mismatch"},
  };
  for (const auto& c : cases) {
    auto tx = goodTx;
    auto s = goodSummary;
    c.edit(tx, s);
    // The expected amount stays at kMinted throughout, so the amount mismatch comes from the
    // edited metadata.
    EXPECT_EQ(Text(VerifyCoinbaseMintArtifactV3(tx, s, kMinted)), c.want) << c.name;
  }
}

TEST(CoinbaseMint, MetadataReaderTable) {
  const Hash32 nativeID = NativeAssetID();
  const Bytes native(nativeID.begin(), nativeID.end());
  struct Case {
    const char* name;
    Bytes b;
    bool ok;
    uint64_t amount;
  };
  // Order is free, the last amount wins, and unrelated varint or byte fields are skipped, even
  // number 0. Presence is tracked apart from value, so amount 0 passes while a missing amount
  // fails. The last four rows append unreadable bytes to complete metadata: an error anywhere
  // discards everything read before it.
  const Case cases[] = {
      {"in order", Metadata(9), true, 9},
      {"any order", Cat({AssetField(native), VarField(2, 9), Tag()}), true, 9},
      {"last amount counts", Cat({Tag(), VarField(2, 1), AssetField(native), VarField(2, 9)}), true, 9},
      {"other field 1 after the tag keeps it", Cat({Tag(), Field(1, AsBytes("other")), VarField(2, 9), AssetField(native)}),
       true, 9},
      {"other fields skipped", Cat({VarField(7, 1), Tag(), Field(9, Bytes(3, 1)), VarField(2, 9), AssetField(native),
                                    VarField(0, 5)}),
       true, 9},
      {"amount 0 counts as present", Metadata(0), true, 0},
      {"no tag", Cat({VarField(2, 9), AssetField(native)}), false, 0},
      {"wrong tag", Cat({Field(1, AsBytes("KWO_XOLUN_COINBASE_MINT_V2")), VarField(2, 9), AssetField(native)}), false, 0},
      {"no amount", Cat({Tag(), AssetField(native)}), false, 0},
      {"amount as bytes", Cat({Tag(), Field(2, Bytes(1, 9)), AssetField(native)}), false, 0},
      {"no asset", Cat({Tag(), VarField(2, 9)}), false, 0},
      {"31-byte asset id", Cat({Tag(), VarField(2, 9), AssetField(Bytes(31, 1))}), false, 0},
      {"asset message does not read", Cat({Tag(), VarField(2, 9), Field(3, Bytes{0x0A, 0x05})}), false, 0},
      {"wire type 1 field", Cat({Metadata(9), Bytes{0x09, 1, 2, 3, 4, 5, 6, 7, 8}}), false, 0},
      {"length past the end", Cat({Metadata(9), Bytes{0x22, 0x05, 1}}), false, 0},
      {"key does not read", Cat({Metadata(9), Bytes{0x80}}), false, 0},
      {"tenth varint byte above 1", Cat({Metadata(9), Bytes{0x10, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x02}}),
       false, 0},
  };
  for (const auto& c : cases) {
    const auto m = parseCoinbaseMintMetadata(c.b);
    EXPECT_EQ(m.ok, c.ok) << c.name;
    // A failed read must leave amount 0 and an all-zero asset id, so no partly read values reach
    // the caller.
    EXPECT_EQ(m.Amount, c.amount) << c.name;
    EXPECT_EQ(m.AssetID, c.ok ? NativeAssetID() : Hash32{}) << c.name;
  }
  // The largest amount: ten varint bytes whose last is 1.
  const auto max = parseCoinbaseMintMetadata(Metadata(~uint64_t(0)));
  EXPECT_TRUE(max.ok);
  EXPECT_EQ(max.Amount, ~uint64_t(0));
}

TEST(CoinbaseMint, MalformedMetadataInAnArtifact) {
  auto spec = MintSpec(kMinted);
  // The tag and the amount are right and only the id is a byte short, yet the whole metadata is
  // reported as missing.
  spec.extra = Cat({Tag(), VarField(2, kMinted), AssetField(Bytes(31, 1))});
  const auto tx = testfx::TxV3(testfx::Build(spec));
  EXPECT_EQ(Text(VerifyCoinbaseMintTxV21(tx, kMinted, nullptr)), "missing xolun coinbase mint metadata");
}

TEST(LocalFieldReader, Table) {
  struct Case {
    const char* name;
    Bytes b;
    std::string want;
  };
  // Only varint and length-delimited fields are supported: 0x09 and 0x0D are field 1 with wire
  // types 1 and 5. Field number 0 is accepted here. In the eleven-byte row the tenth byte, 0x81,
  // still announces another byte, so the varint is too long.
  const Case cases[] = {
      {"empty", {}, "ok"},
      {"field number 0", {0x00, 0x05}, "ok"},
      {"varint and bytes", {0x08, 0x96, 0x01, 0x12, 0x02, 0xAA, 0xBB}, "ok"},
      {"wire type 1", {0x09, 0, 0, 0, 0, 0, 0, 0, 0}, "unsupported proto wire"},
      {"wire type 5", {0x0D, 0, 0, 0, 0}, "unsupported proto wire"},
      {"key runs out", {0x80}, "bad proto key"},
      {"value runs out", {0x08, 0x80}, "bad proto varint"},
      {"eleven-byte varint", {0x08, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x81, 0x00}, "bad proto varint"},
      {"length runs out", {0x12}, "bad proto bytes"},
      {"length past the end", {0x12, 0x03, 0xAA}, "bad proto bytes"},
  };
  for (const auto& c : cases) {
    auto r = parseProtoFieldsLocal(c.b);
    EXPECT_EQ(r ? std::string("ok") : r.error().message(), c.want) << c.name;
  }
  auto r = parseProtoFieldsLocal(Bytes{0x08, 0x96, 0x01, 0x12, 0x02, 0xAA, 0xBB}).value();
  ASSERT_EQ(r.size(), 2u);
  // 0x96 0x01 holds 22 in the low seven bits and 1 in the next group: 22 + 1 * 128 = 150.
  EXPECT_EQ(r[0].u, 150u);
  EXPECT_EQ(r[1].bytes, (Bytes{0xAA, 0xBB}));

  const Bytes id(32, 0x5A);
  Hash32 want;
  want.fill(0x5A);
  // The 32 counts bytes. A field 1 of 31 bytes or of varint type is passed over, and the first one
  // with exactly 32 bytes wins, so the later id of 2s is ignored. The metadata's amount works the
  // other way, with the last one counting.
  EXPECT_EQ(parseProtoFixed32ValueLocal(Cat({Field(1, Bytes(31, 1)), VarField(1, 3), Field(1, id), Field(1, Bytes(32, 2))})),
            want);
  EXPECT_EQ(parseProtoFixed32ValueLocal(Field(2, id)), std::nullopt);
  // The id comes before the broken byte and is still not returned: the whole message must be
  // readable first.
  EXPECT_EQ(parseProtoFixed32ValueLocal(Cat({Field(1, id), Bytes{0x0D}})), std::nullopt);
}

TEST(VersionRouting, Table) {
  wire::XolunNativeTxV1 tx;
  // The V21 functions refuse version 21 as well; their name does not say which versions they take.
  for (int32_t v : {2, 1, 4, 21, -3}) {
    tx.Version = v;
    EXPECT_TRUE(Is(RequireXolunV3TxVersion(tx).error(), ErrDeprecatedTxVersion)) << v;
    EXPECT_TRUE(Is(PrecheckTxV21(tx, DefaultConsensusLimits()).error(), ErrDeprecatedTxVersion)) << v;
    EXPECT_TRUE(Is(VerifyTxV21(tx, nullptr, nullptr, DefaultConsensusLimits()).error(), ErrDeprecatedTxVersion)) << v;
  }
  for (int32_t v : {3, 20}) {
    tx.Version = v;
    EXPECT_TRUE(RequireXolunV3TxVersion(tx)) << v;
    // The archived interface never accepts a v3-family transaction unverified.
    EXPECT_TRUE(Is(VerifyTxV21(tx, nullptr, nullptr, DefaultConsensusLimits()).error(), ErrBackendNotSupported)) << v;
  }
  tx.Version = 3;
  // A mint is recognised by version 3 together with an empty input list. Adding an input, or using
  // version 20 without inputs, makes the answer false.
  EXPECT_TRUE(IsCoinbaseMintTx(tx));
  tx.Vin.resize(1);
  EXPECT_FALSE(IsCoinbaseMintTx(tx));
  tx.Vin.clear();
  tx.Version = 20;
  EXPECT_FALSE(IsCoinbaseMintTx(tx));
}

TEST(VersionRouting, PrecheckUsesTheDefaultLimits) {
  const auto tx = testfx::TxV3(testfx::Build(testfx::Transfer(1, 2, 1500)));
  // The second value caps the outputs at 1, while the transaction has 2.
  ConsensusLimits oneOutput{16, 1, 64, 64, 8388608};
  EXPECT_EQ(Text(xolunconsensus::PrecheckTxV3(tx, oneOutput)), "too many xolun outputs");
  // The same limits that PrecheckTxV3 enforces have no effect here, because the default cap of 16
  // outputs applies. The fee mismatch below shows that the other checks still run.
  EXPECT_TRUE(PrecheckTxV21(tx, oneOutput));
  auto bad = tx;
  bad.Fee = 1;
  EXPECT_EQ(Text(PrecheckTxV21(bad, oneOutput)), "xolun fee mismatch: tx=1 artifact=1500");
}

TEST(StubBackend, Costs) {
  stubBackend b;
  ASSERT_NE(b.Balance(), nullptr);
  ASSERT_NE(b.RangeProof(), nullptr);
  ASSERT_NE(b.XolunMembershipProof(), nullptr);
  EXPECT_EQ(b.XolunMembershipProof()->VerifyCost(64), 64u);
  // Costs never drop below 1, even for a ring size of zero or less.
  EXPECT_EQ(b.XolunMembershipProof()->VerifyCost(0), 1u);
  EXPECT_EQ(b.XolunMembershipProof()->VerifyCost(-5), 1u);
  EXPECT_EQ(b.RangeProof()->VerifyCost(3), 3u);
  EXPECT_EQ(b.RangeProof()->VerifyCost(0), 1u);
  EXPECT_EQ(b.Balance()->VerifyCost(0, 0), 1u);
  EXPECT_EQ(b.Balance()->VerifyCost(1, 2), 3u);
  // The two counts are added before the floor applies: -4 + 2 = -2 becomes 1. Raising each count
  // to 0 first would give 2.
  EXPECT_EQ(b.Balance()->VerifyCost(-4, 2), 1u);
  // The stub can quote a cost but refuses to verify, so it never reports a balance as proven.
  EXPECT_TRUE(Is(b.Balance()->VerifyBalanceEquation({}, {}, 0).error(), ErrBackendNotSupported));
}

}  // namespace
}  // namespace kwo::xolunnative
