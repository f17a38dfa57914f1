/*
 * Builds coinbase mint artifacts and takes them apart again field by field, recomputing each hash
 * and comparing each section with the bytes it should hold. FakeLib takes the place of the native
 * proof library, and its shared state g_lib can be told to fail. The finished artifact is then
 * parsed, its note is decrypted with the recipient's secret key, and the coinbase rules must
 * accept it for the exact amount. A separate test covers the size profile, whose own length is
 * part of the numbers it states.
 */
#include <gtest/gtest.h>

#include "base/hex.h"
#include "stealth/stealth.h"
#include "txfixture.h"
#include "wallet/txbuilder/coinbase_mint.h"
#include "wallet/txbuilder/labels.h"
#include "wallet/txbuilder/proofreq.h"
#include "xolunnative/xolunnative.h"

namespace kwo::wallet::txbuilder {
namespace {

using namespace kwo::txtest;

// ML-KEM key generation from a seed is deterministic, so a seed byte names one fixed key pair.
stealth::MLKEMKeyPair Keys(uint8_t seedByte) { return stealth::MLKEM768KeypairFromSeed(Bytes(64, seedByte)).value(); }

wire::XolunNativeTxV1 MintTx(const Bytes& artifact) {
  wire::XolunNativeTxV1 tx;
  tx.Version = 3;
  tx.RangeProof = artifact;
  // The outputs come from the artifact's own summary, so transaction and artifact agree by
  // construction and verification can turn on the amount.
  tx.Vout = wire::ParseXolunArtifactSummary(artifact).value().Outputs;
  return tx;
}

TEST(CoinbaseMint, RequestErrors) {
  FakeLib lib;
  const auto keys = Keys(1);
  EXPECT_EQ(BuildCoinbaseMintArtifactV3({.Amount = 0, .MLKEMPub = keys.public_key}).error().message(),
            "coinbase mint amount must be > 0");
  Bytes shortKey = keys.public_key;
  // One byte less than the 1184 that an ML-KEM-768 public key takes.
  shortKey.pop_back();
  EXPECT_EQ(BuildCoinbaseMintArtifactV3({.Amount = 5, .MLKEMPub = shortKey}).error().message(),
            "coinbase recipient requires ML-KEM-768 public key: got=1183 want=1184");
  // The request is valid now, so the error can only come from the library call; its return code
  // has to reach the message.
  g_lib.derive_rc = 9;
  EXPECT_EQ(BuildCoinbaseMintArtifactV3({.Amount = 5, .MLKEMPub = keys.public_key}).error().message(),
            "derive coinbase output membership commitment: xolun derive_membership_commitment_v19 failed: rc=9");
}

TEST(CoinbaseMint, ArtifactLayoutNoteAndConsensusAcceptance) {
  FakeLib lib;
  const auto keys = Keys(2);
  const Hash32 native = xolunnative::NativeAssetID();
  struct Case {
    uint64_t amount;
    uint32_t network, wantNetwork;
    uint64_t epoch, index;
  };
  // The first case leaves the network id at 0 and expects 1 in the artifact, while an explicit 7
  // passes through unchanged.
  for (const Case& c : {Case{1, 0, 1, 0, 0}, Case{5'000'000'000, 7, 7, 3, 2}}) {
    SCOPED_TRACE(c.amount);
    const Bytes art = BuildCoinbaseMintArtifactV3(
                          {.Amount = c.amount, .MLKEMPub = keys.public_key, .OutputIndex = c.index,
                           .NetworkID = c.network, .Epoch = c.epoch})
                          .value();
    // Sections in order; no rings, linking tags or native proof.
    EXPECT_EQ(FieldNumbers(art), (std::vector<uint64_t>{1, 20, 21, 30, 40, 41, 50, 51}));

    const Bytes header = FieldOf(art, 1).bytes;
    EXPECT_EQ(FieldNumbers(header), (std::vector<uint64_t>{1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11}));
    const std::vector<std::pair<uint64_t, uint64_t>> varints = {{1, 1},       {2, c.wantNetwork}, {3, 19}, {5, c.epoch},
                                                                 {6, 64},     {7, 0},             {8, 1},  {10, 0},
                                                                 {11, 1}};
    for (auto [num, want] : varints) EXPECT_EQ(FieldOf(header, num).u, want) << num;
    // Zero input count and zero fee are written, not left out.
    EXPECT_NE(HexEncode(header).find("3800"), std::string::npos);
    EXPECT_NE(HexEncode(header).find("5000"), std::string::npos);
    EXPECT_EQ(FieldOf(header, 4).bytes, protoBytesValue(defaultXolunV3CRSID()));
    EXPECT_EQ(FieldOf(header, 9).bytes, protoBytesValue(native));

    const Bytes meta = FieldOf(art, 40).bytes;
    EXPECT_EQ(meta, buildCoinbaseMintExtra(c.amount, native));
    // One tag byte, one length byte and the 32-byte id make 34.
    EXPECT_EQ(FieldOf(meta, 3).bytes.size(), 34u);  // {1: asset id}, not the bare id
    if (c.amount == 1) {
      // Read by field: 0a 1a opens the 26-byte label, 10 01 is amount 1, and 1a 22 opens the
      // 34-byte wrapper, in which 0a 20 precedes the 32-byte asset id.
      EXPECT_EQ(HexEncode(meta), "0a1a" + HexEncode(AsBytes("KWO_XOLUN_COINBASE_MINT_V3")) + "1001" + "1a220a20" +
                                     HexEncode(native));
    }
    const Hash32 action = xolunnative::ExpectedCoinbaseActionCommitment(c.amount);
    EXPECT_EQ(FieldOf(art, 41).bytes, Bytes(action.begin(), action.end()));

    const Bytes fee = FieldOf(art, 21).bytes;
    // Field 1 with value 0: the zero fee is written out here too.
    EXPECT_EQ(HexEncode(ByteSpan(fee).first(2)), "0800");
    EXPECT_EQ(fee, buildFeeBlock(0, encodeCommitmentFromSeed({AsBytes(labels::kCoinbaseZeroFee)})));

    // Marker and digest over the sections in their stated order.
    const Bytes output = FieldOf(art, 20).bytes;
    // The marker covers label, output and metadata. The digest further down covers header, output,
    // metadata, action and marker, so the marker has to be computed first. The fee block enters
    // neither hash, and a change of order in the builder would break both.
    Bytes pre = ToBytes(labels::kCoinbaseCompactProofMarker);
    Append(pre, output);
    Append(pre, meta);
    const Hash32 marker = hash::Sha256(pre);
    EXPECT_EQ(FieldOf(art, 30).bytes, Bytes(marker.begin(), marker.end()));
    pre = header;
    Append(pre, output);
    Append(pre, meta);
    Append(pre, action);
    Append(pre, marker);
    const Hash32 digest = hash::Sha256(pre);
    EXPECT_EQ(FieldOf(art, 50).bytes, Bytes(digest.begin(), digest.end()));

    // The size profile describes the finished bytes, itself included.
    const Bytes rawProfile = FieldOf(art, 51).bytes;
    const auto profile = wire::parseXolunArtifactSizeProfile(rawProfile).value();
    EXPECT_EQ(profile.ArtifactBytes, art.size());
    EXPECT_EQ(profile.SizeProfileBytes, rawProfile.size());
    // The compact proof is the SHA-256 marker, hence 32 bytes.
    EXPECT_EQ(profile.CompactProofBytes, 32u);
    EXPECT_EQ(profile.NativeProofBytes, 0u);
    const auto s = wire::ParseXolunArtifactSummary(art);
    ASSERT_TRUE(s) << s.error().message();
    EXPECT_TRUE(wire::validateXolunArtifactSizeProfile(art, *s));

    // The note opens for the miner, under the coinbase context with the effective network id.
    const auto note = ParseXolunEncryptedOutputNote(output).value();
    const Hash32 ctx =
        buildCoinbaseNoteContext(c.wantNetwork, c.epoch, c.index, native, note.RawCommitment, action, meta);
    EXPECT_EQ(note.Context, Bytes(ctx.begin(), ctx.end()));
    EXPECT_EQ(note.AssetID, native);
    const auto plain = ffi::DecryptNoteMLKEM768AEADV1(keys.secret_key, note.MLKEMCiphertext, note.CiphertextPayload,
                                                      note.Context);
    ASSERT_TRUE(plain.status);
    const auto decoded = DecodeXolunNotePayload(plain.bytes).value();
    EXPECT_EQ(decoded.Amount, c.amount);
    EXPECT_EQ(decoded.AssetID, native);
    EXPECT_EQ(decoded.RawCommitment, note.RawCommitment);
    // Deriving the commitment again from the decrypted seed and secret shows that the miner
    // received the witness for this very output, beyond a matching copy of the commitment.
    EXPECT_EQ(DeriveStandIn(decoded.Witness.SameWitnessSeed, decoded.Witness.SpendSecret), note.RawCommitment);

    // The coinbase mint rules accept it for exactly the minted amount.
    const wire::XolunNativeTxV1 tx = MintTx(art);
    EXPECT_TRUE(xolunnative::VerifyCoinbaseMintArtifactV3(tx, *s, c.amount));
    EXPECT_TRUE(xolunnative::VerifyCoinbaseMintTxV21(tx, c.amount, nullptr));
    // One unit more has to be refused, which shows the amount is compared exactly and not as an
    // upper bound.
    auto more = xolunnative::VerifyCoinbaseMintArtifactV3(tx, *s, c.amount + 1);
    ASSERT_FALSE(more);
    EXPECT_EQ(more.error().message(), "xolun coinbase mint amount mismatch");
  }
}

TEST(CoinbaseMint, EachBuildDrawsAFreshWitness) {
  FakeLib lib;
  const auto keys = Keys(3);
  const CoinbaseMintArtifactRequest req{.Amount = 50, .MLKEMPub = keys.public_key};
  const Bytes a = BuildCoinbaseMintArtifactV3(req).value();
  const Bytes b = BuildCoinbaseMintArtifactV3(req).value();
  // The output section carries the new witness and so differs, while the action commitment follows
  // from the amount and stays equal.
  EXPECT_NE(FieldOf(a, 20).bytes, FieldOf(b, 20).bytes);
  EXPECT_EQ(FieldOf(a, 41).bytes, FieldOf(b, 41).bytes);
}

TEST(CoinbaseMint, SizeProfileSettlesAcrossVarintBoundaries) {
  // Base lengths around 2^14, where the artifact length's varint grows from two to three bytes.
  const Bytes header(20, 1), fee(10, 2), marker(32, 3), meta(70, 4), action(32, 5), digest(32, 6);
  // The header field takes 22 bytes and the output's tag and length four or five, so the base
  // alone runs from 16176 to 16446 bytes and passes 16384. The output's own length prefix also
  // grows inside this range.
  for (size_t outLen = 16150; outLen < 16420; ++outLen) {
    const Bytes output(outLen, 7);
    Bytes base;
    wire::protoAppendBytesField(base, 1, header);
    wire::protoAppendBytesField(base, 20, output);
    const Bytes art = appendCoinbaseArtifactSizeProfileR1C16(base, header, output, fee, marker, {}, meta, action, digest);
    const Bytes raw = FieldOf(art, 51).bytes;
    const auto p = wire::parseXolunArtifactSizeProfile(raw).value();
    // The profile states the artifact's length while being part of it. A longer number can
    // lengthen the profile and so change the number again; these checks require that the values
    // have settled.
    ASSERT_EQ(p.ArtifactBytes, art.size()) << outLen;
    ASSERT_EQ(p.SizeProfileBytes, raw.size()) << outLen;
    ASSERT_EQ(p.PublicPreimageBytes,
              buildCoinbaseArtifactPublicPreimageR1C16(header, output, fee, {}, meta, action, raw).size())
        << outLen;
    // Encoding the parsed profile again must give the same bytes, so no field is lost or written
    // in a second form.
    ASSERT_EQ(encodeCoinbaseArtifactSizeProfileR1C16(p), raw) << outLen;
  }
}

}  // namespace
}  // namespace kwo::wallet::txbuilder
