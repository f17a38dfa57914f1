/*
 * Tests the version 20 compact-reference form of a transaction, in which the artifact's input
 * rings are replaced by global output indexes and commitment hashes. World builds a full artifact,
 * its summary, and a resolver holding the ring commitments; its helpers turn these into builder,
 * decoded and altered transactions. The tests follow one path: strip the full artifact, encode,
 * decode, look up each index through the resolver, and compare the rebuilt artifact with the
 * original. Others break one piece at a time and pin the exact error, which also fixes the order
 * in which some checks run.
 */
#include <gtest/gtest.h>

#include <stdexcept>

#include "base/gofmt.h"
#include "base/hex.h"
#include "support/wire_xolun_fixture.h"
#include "wire/varint.h"
#include "wire/xolun/compact_ref.h"

namespace kwo::wire {
namespace {

using namespace testfx;

// A test-only error identity, so a match through Is shows that the resolver's own error came back
// and was not replaced by a reconstruction error.
inline const ErrorId ErrTestStoreDown{"output store unavailable"};

template <class T>
std::string ErrText(const Result<T>& r) {
  // Success maps to a marker string, so one string comparison covers both outcomes and an
  // unexpected success shows up as "<ok>" in the failure output.
  return r ? "<ok>" : r.error().message();
}

// A two-input transfer whose ring members sit in an in-memory output set. Global indexes are spread so
// their CompactSize forms take 1, 3 and 5 bytes.
struct World {
  // Keyed by global index. Tests that alter an output work on a copy, so the World's own set stays
  // complete.
  MapResolver res;
  Parts parts;
  Bytes full;
  XolunArtifactSummary summary;
  // refs[i][j] is the global index of member j in input i's ring. The position matters, because
  // the commitment hash at the same position is checked against it.
  std::vector<std::vector<uint64_t>> refs;

  World() : parts(Transfer(2, 2, 1500)) {
    // These fields must be set before Build, because full and summary are taken from the parts as
    // they stand at that point.
    parts.nativeProof = Bytes(20, 0x4E);
    parts.extra = Bytes{0xE1};
    parts.action = Bytes(8, 0xAC);
    parts.header.assetMsg = Field(1, Bytes(32, 0));
    full = parts.Build();
    auto s = ParseXolunArtifactSummary(full);
    // The constructor throws because gtest's fatal assertions need a function returning void and
    // cannot be used here.
    if (!s) throw std::runtime_error(s.error().message());
    summary = *s;
    for (uint32_t i = 0; i < 2; ++i) {
      std::vector<uint64_t> r;
      for (uint32_t j = 0; j < 64; ++j) {
        // For i=1, j=19 gives 210 (1 byte, up to 252), j=20 gives 1061 (3 bytes, up to 65535) and
        // j=40 gives 70281 (5 bytes). Each step is larger than 1, so adding i keeps the two rings
        // free of shared indexes.
        uint64_t g = j < 20 ? j * 11 + i : j < 40 ? 1000 + j * 3 + i : 70000 + j * 7 + i;
        // The seed must match the commitment the fixture placed at this ring position, for example
        // 2005 for input 1, member 5. Otherwise reconstruction stops at the commitment hash
        // comparison.
        res.Put(g, Commitment(1000 * (i + 1) + j));
        r.push_back(g);
      }
      refs.push_back(r);
    }
  }

  // The version 20 transaction as the builder hands it over: the full artifact and the chosen rings.
  XolunNativeTxV1 BuilderTx() const {
    XolunNativeTxV1 tx;
    tx.Version = 20;
    tx.LockTime = 77;
    tx.Fee = 1500;
    tx.RangeProof = full;
    for (size_t i = 0; i < 2; ++i) tx.Vin.push_back({summary.LinkingTagHashes[i], refs[i], {}});
    return tx;
  }

  // Going through the bytes leaves RangeProof holding the stripped artifact and CompactRef filled
  // in, unlike BuilderTx, which has the full artifact and no payload.
  XolunNativeTxV1 Decoded() const { return ParseXolunNativeTxV1(BuilderTx().SerializeFull())->Tx; }

  // A decoded transaction with its payload changed, re-encoded.
  Bytes WithPayload(const std::function<void(XolunNativeTxV1&)>& f) const {
    // The encoder writes an existing CompactRef as it stands instead of deriving it again, so
    // inconsistent payloads made here do reach the decoder.
    XolunNativeTxV1 tx = Decoded();
    f(tx);
    return tx.SerializeFull();
  }
};

TEST(CompactRef, StripEncodeDecodeReconstructRoundTrip) {
  World w;
  // The canonical writer gives back the fixture's bytes exactly.
  EXPECT_EQ(BuildXolunArtifactCanonicalR1C20(w.summary, w.summary.InputRingsRaw), w.full);

  auto st = StripXolunArtifactInputRingsR1C20(w.full);
  ASSERT_TRUE(st) << st.error().message();
  EXPECT_EQ(st->Summary, w.summary);
  // An artifact holds commitments but no global indexes, so stripping yields one empty list per
  // input. The encoder fills in the indexes from each Vin's RingRefsGIDX.
  EXPECT_EQ(st->Payload.RingGidxRefs, (std::vector<std::vector<uint64_t>>{{}, {}}));
  EXPECT_EQ(st->Payload.RingCommitmentHashes, w.summary.InputRings);
  EXPECT_EQ(st->Payload.FullArtifactHash, compactReferenceFullArtifactHashR1C20(w.full));
  EXPECT_EQ(st->Payload.StrippedArtifact, BuildXolunArtifactCanonicalR1C20(w.summary, {}));
  // The stripped form must lose the ring bytes, with up to 15 bytes of slack.
  EXPECT_LT(st->Payload.StrippedArtifact.size(), w.full.size() - w.summary.SizeProfile.InputRingsBytes + 16);

  Bytes enc = w.BuilderTx().SerializeFull();
  EXPECT_EQ(enc, w.BuilderTx().SerializeBase());
  auto d = ParseXolunNativeTxV1(enc);
  ASSERT_TRUE(d) << d.error().message();
  EXPECT_EQ(d->Consumed, enc.size());
  const XolunNativeTxV1& tx = d->Tx;
  EXPECT_EQ(tx.Version, 20);
  EXPECT_EQ(tx.LockTime, 77u);
  EXPECT_EQ(tx.Fee, 1500u);
  ASSERT_TRUE(tx.CompactRef);
  EXPECT_EQ(tx.CompactRef->StrippedArtifact, st->Payload.StrippedArtifact);
  // After decoding, the full artifact is gone. Encoding again has to reuse CompactRef, since the
  // full artifact hash cannot be recomputed from stripped bytes.
  EXPECT_EQ(tx.RangeProof, st->Payload.StrippedArtifact);
  EXPECT_EQ(tx.CompactRef->RingGidxRefs, w.refs);
  EXPECT_EQ(tx.CompactRef->RingCommitmentHashes, w.summary.InputRings);
  EXPECT_EQ(tx.CompactRef->FullArtifactHash, st->Payload.FullArtifactHash);
  ASSERT_EQ(tx.Vin.size(), 2u);
  // The wire form has no separate input or output list: key images and outputs come from the
  // artifact, ring references from the payload.
  EXPECT_EQ(tx.Vin[1].KeyImage, w.summary.LinkingTagHashes[1]);
  EXPECT_EQ(tx.Vin[1].RingRefsGIDX, w.refs[1]);
  EXPECT_EQ(tx.Vout, w.summary.Outputs);
  // Decoding then encoding gives the same bytes.
  EXPECT_EQ(tx.SerializeFull(), enc);
  EXPECT_NE(tx.TxID(), tx.WTxID());
  EXPECT_NE(tx.TxID(), tx.XolunNativeHash());
  auto stripped = tx.XolunSummary();
  ASSERT_TRUE(stripped) << stripped.error().message();
  EXPECT_TRUE(stripped->InputRingsRaw.empty());

  auto rec = ReconstructXolunCompactReferenceArtifactR1C20(tx, &w.res);
  ASSERT_TRUE(rec) << rec.error().message();
  EXPECT_EQ(rec->Artifact, w.full);
  EXPECT_EQ(rec->Summary, w.summary);
  // Two rings of 64 members, with one resolver lookup for each member.
  EXPECT_EQ(w.res.calls, 128);
}

TEST(CompactRef, EncoderWithoutValidArtifact) {
  XolunNativeTxV1 tx;
  tx.Version = 20;
  tx.LockTime = 0x0A0B0C0D;
  tx.Fee = 0x1122;
  tx.RangeProof = Bytes{1, 2, 3};
  Bytes enc = tx.SerializeFull();
  // An artifact that cannot be parsed does not stop the encoder; it writes an empty payload. The
  // little-endian version, lock time and fee take 4 + 4 + 8 bytes, then come a zero artifact
  // length, 32 zero hash bytes and a zero ring count: 16 + 1 + 32 + 1 = 50.
  EXPECT_EQ(HexEncode(enc), "140000000d0c0b0a2211000000000000" "00" + std::string(64, '0') + "00");
  EXPECT_EQ(enc.size(), 50u);
}

TEST(CompactRef, DecoderErrors) {
  World w;
  Bytes enc = w.BuilderTx().SerializeFull();
  auto lim = DefaultXolunNativeDecodeLimits();
  // Offset just past the stripped artifact: 16 fixed bytes, the length prefix, then the artifact.
  // The 32-byte full artifact hash starts here, so cutting at strippedEnd + 31 leaves it one byte
  // short.
  size_t strippedEnd = 16 + VarIntSize(w.Decoded().RangeProof.size()) + w.Decoded().RangeProof.size();
  Bytes v21 = enc;
  // The version is little-endian, so changing its first byte turns 20 into 21.
  v21[0] = 21;
  Hash32 dup = w.summary.InputRings[0][0];
  struct Case {
    Bytes b;
    std::string want;
  } cases[] = {
      {Bytes(enc.begin(), enc.begin() + 47), "short compact-ref xolun tx"},
      {Bytes(enc.begin(), enc.begin() + 48), "short varbytes"},  // 48 bytes reach the artifact
      {Bytes(enc.begin(), enc.begin() + strippedEnd + 31), "short compact-ref full artifact hash"},
      // A one-input full artifact: the world's two rings would exceed the byte window first.
      {w.WithPayload([&](XolunNativeTxV1& t) { t.CompactRef->StrippedArtifact = Transfer(1, 2, 1500).Build(); }),
       "compact-ref stripped artifact must not carry ring commitment blobs"},
      {w.WithPayload([](XolunNativeTxV1& t) { t.Fee = 1499; }), "xolun fee mismatch: tx=1499 artifact=1500"},
      {w.WithPayload([](XolunNativeTxV1& t) {
         t.CompactRef->RingGidxRefs.pop_back();
         t.CompactRef->RingCommitmentHashes.pop_back();
       }),
       "compact-ref ring input count mismatch"},
      {w.WithPayload([](XolunNativeTxV1& t) { t.CompactRef->RingGidxRefs[1].pop_back(); }),
       "bad compact-ref gidx ring size"},
      {w.WithPayload([](XolunNativeTxV1& t) { t.CompactRef->RingGidxRefs[1][40] = t.CompactRef->RingGidxRefs[1][3]; }),
       "duplicate compact-ref gidx"},
      {w.WithPayload([](XolunNativeTxV1& t) { t.CompactRef->RingCommitmentHashes[0].pop_back(); }),
       "bad compact-ref commitment-hash ring size"},
      {Bytes(enc.begin(), enc.end() - 1), "short compact-ref commitment hash"},
      {w.WithPayload([&](XolunNativeTxV1& t) { t.CompactRef->RingCommitmentHashes[0][63] = dup; }),
       "duplicate compact-ref commitment hash"},
  };
  for (const auto& c : cases) EXPECT_EQ(ErrText(ParseXolunNativeTxV1(c.b)), c.want) << c.want;
  EXPECT_EQ(ErrText(parseXolunTxV3CompactRefWithVersion(v21, lim)), "bad compact-ref xolun version");

  // Counts above their limits are the CompactSize reader's too-large error.
  auto tooLarge = [](const Bytes& b) {
    auto r = ParseXolunNativeTxV1(b);
    return !r && Is(r.error(), ErrTooLarge);
  };
  // A third ring must fail as too large, not as an input count mismatch, so the limit is applied
  // before the count is compared with the artifact. Likewise a ring of 65 is too large, while one
  // of 63 has a bad size.
  EXPECT_TRUE(tooLarge(w.WithPayload([](XolunNativeTxV1& t) {
    t.CompactRef->RingGidxRefs.push_back(t.CompactRef->RingGidxRefs[0]);
    t.CompactRef->RingCommitmentHashes.push_back(t.CompactRef->RingCommitmentHashes[0]);
  })));
  EXPECT_TRUE(tooLarge(w.WithPayload([](XolunNativeTxV1& t) { t.CompactRef->RingGidxRefs[0].push_back(999999); })));
  EXPECT_TRUE(tooLarge(w.WithPayload([](XolunNativeTxV1& t) { t.CompactRef->RingCommitmentHashes[1].push_back({}); })));
  // A non-canonical reference is the CompactSize reader's error.
  Bytes nonCanon = w.WithPayload([](XolunNativeTxV1& t) { t.CompactRef->RingGidxRefs[0][0] = 5; });
  // Skips the hash, the one-byte ring count and the one-byte ring size to reach the first index.
  // The value 5 is not otherwise in ring 0, whose small indexes are multiples of 11. Its single
  // byte 05 then becomes fd 05 00, the same value in the three-byte form.
  size_t firstRef = strippedEnd + 32 + 1 + 1;
  ASSERT_EQ(nonCanon[firstRef], 5);
  nonCanon[firstRef] = 0xfd;
  nonCanon.insert(nonCanon.begin() + firstRef + 1, {5, 0});
  auto r = ParseXolunNativeTxV1(nonCanon);
  ASSERT_FALSE(r);
  EXPECT_TRUE(Is(r.error(), ErrNonCanonical));
}

TEST(CompactRef, StrippedReaderDifferences) {
  World w;
  auto stripped = [&](const std::function<void(Parts&)>& f) {
    Parts p = w.parts;
    // Rings are cleared before the change is applied, so each case starts from a valid stripped
    // artifact and differs in one respect.
    p.rings.clear();
    f(p);
    return ParseXolunArtifactSummaryCompactStrippedR1C20(p.Build());
  };
  EXPECT_EQ(ErrText(ParseXolunArtifactSummaryCompactStrippedR1C20(Bytes{})), "empty compact-ref xolun artifact");
  // One byte over 8 MiB. The all-zero content is never reported as malformed, so size is checked
  // before fields are parsed.
  EXPECT_EQ(ErrText(ParseXolunArtifactSummaryCompactStrippedR1C20(Bytes(8388609, 0))),
            "compact-ref xolun artifact too large");
  // Field 10 is refused by its number, even when it carries a varint instead of a ring message.
  EXPECT_EQ(ErrText(stripped([](Parts& p) { p.trailing.push_back({0, VarField(10, 1), true}); })),
            "compact-ref stripped artifact must not carry ring commitment blobs");
  EXPECT_EQ(ErrText(stripped([](Parts& p) { p.trailing.push_back({0, VarField(50, 1), true}); })),
            "bad xolun artifact digest field");
  EXPECT_EQ(ErrText(stripped([](Parts& p) { p.digest = Bytes(33, 1); })), "bad xolun artifact digest field");
  EXPECT_EQ(ErrText(stripped([](Parts& p) { p.profile.omit = true; })), "missing xolun artifact size profile");
  EXPECT_EQ(ErrText(stripped([](Parts& p) { p.header.inputs = 3; })), "compact-ref input count mismatch");
  EXPECT_EQ(ErrText(stripped([](Parts& p) { p.header.outputs = 3; })), "xolun output count mismatch");
  // The profile is present but describes some other artifact: not this reader's business.
  EXPECT_EQ(ErrText(stripped([](Parts& p) {
              p.profile.tweak = [](XolunArtifactSizeProfile& x) { x.ArtifactBytes = 1; };
            })),
            "<ok>");
  // The same nested checks as the full reader.
  EXPECT_EQ(ErrText(stripped([](Parts& p) { p.tags[0] = Bytes{}; })), "bad xolun linking tag polyvec count");
}

TEST(CompactRef, ReconstructionErrors) {
  World w;
  XolunNativeTxV1 good = w.Decoded();
  auto rec = [&](const XolunNativeTxV1& tx, XolunOutputByGidxResolver* r) {
    return ReconstructXolunCompactReferenceArtifactR1C20(tx, r);
  };
  // Changes the decoded struct directly, without encoding it. The decoder never sees these values,
  // so the errors come from reconstruction's own checks, with their own wording.
  auto changed = [&](const std::function<void(XolunNativeTxV1&)>& f) {
    XolunNativeTxV1 tx = good;
    f(tx);
    return tx;
  };
  XolunNativeTxV1 v3 = good;
  v3.Version = 3;
  EXPECT_EQ(ErrText(rec(v3, &w.res)), "not compact-ref xolun tx");
  EXPECT_EQ(ErrText(rec(changed([](XolunNativeTxV1& t) { t.CompactRef.reset(); }), &w.res)),
            "missing compact-ref payload");
  EXPECT_EQ(ErrText(rec(good, nullptr)), "nil compact-ref output resolver");
  EXPECT_EQ(ErrText(rec(changed([](XolunNativeTxV1& t) { t.CompactRef->StrippedArtifact.clear(); }), &w.res)),
            "empty compact-ref xolun artifact");
  EXPECT_EQ(ErrText(rec(changed([](XolunNativeTxV1& t) { t.CompactRef->RingGidxRefs.pop_back(); }), &w.res)),
            "compact-ref ring count mismatch");
  EXPECT_EQ(ErrText(rec(changed([](XolunNativeTxV1& t) { t.CompactRef->RingCommitmentHashes.pop_back(); }), &w.res)),
            "compact-ref ring count mismatch");
  EXPECT_EQ(ErrText(rec(changed([](XolunNativeTxV1& t) { t.CompactRef->RingGidxRefs[1].pop_back(); }), &w.res)),
            "compact-ref ring size mismatch");

  {  // a resolver failure passes through unchanged
    MapResolver down = w.res;
    down.failWith = Error(ErrTestStoreDown);
    auto r = rec(good, &down);
    ASSERT_FALSE(r);
    EXPECT_TRUE(Is(r.error(), ErrTestStoreDown));
  }
  // This is 5 * 11 + 1 = 56, which occurs only in ring 1. Every failure below therefore belongs to
  // input 1, member 5.
  uint64_t g = w.refs[1][5];
  {
    MapResolver m = w.res;
    m.outs.erase(g);
    EXPECT_EQ(ErrText(rec(good, &m)), Sprintf("compact-ref missing ring gidx=%d", g));
  }
  {
    MapResolver m = w.res;
    m.outs[g].ECDHInfo = Field(2, Bytes{});
    auto r = rec(good, &m);
    ASSERT_FALSE(r);
    // The decoding error is wrapped with the index, and the original stays reachable through
    // cause().
    EXPECT_EQ(r.error().message(),
              Sprintf("compact-ref gidx=%d commitment decode: bad xolun commitment polyvec count", g));
    ASSERT_NE(r.error().cause(), nullptr);
    EXPECT_EQ(r.error().cause()->message(), "bad xolun commitment polyvec count");
  }
  {
    MapResolver m = w.res;
    // This data decodes without error but holds no commitment, so it gets a different message from
    // malformed data.
    m.outs[g].ECDHInfo = VarField(6, 1);
    EXPECT_EQ(ErrText(rec(good, &m)), Sprintf("compact-ref gidx=%d missing raw commitment", g));
  }
  {  // right index, different raw commitment
    MapResolver m = w.res;
    m.Put(g, Commitment(424242));
    EXPECT_EQ(ErrText(rec(good, &m)),
              "compact-ref commitment hash mismatch input=1 member=5 marker=KWO_R1C20_RING_GIDX_REF_RECONSTRUCT=1");
  }
  // One flipped bit in the stored hash leaves every member's commitment check passing, so only the
  // final comparison of the whole artifact can fail.
  EXPECT_EQ(ErrText(rec(changed([](XolunNativeTxV1& t) { t.CompactRef->FullArtifactHash[7] ^= 1; }), &w.res)),
            "compact-ref full artifact hash mismatch marker=KWO_R1C20_FULL_ARTIFACT_DIGEST_BINDING=1");
}

// Builds the version 20 form of an arbitrary full artifact with the World's rings and reconstructs it.
Result<XolunReconstructedArtifact> RoundTrip(World& w, const Bytes& full) {
  XolunNativeTxV1 tx = w.BuilderTx();
  // Key images, rings and resolver remain the World's, so full must still have two inputs over the
  // same ring commitments.
  tx.RangeProof = full;
  auto d = ParseXolunNativeTxV1(tx.SerializeFull());
  if (!d) return Fail(d.error());
  return ReconstructXolunCompactReferenceArtifactR1C20(d->Tx, &w.res);
}

TEST(CompactRef, NonCanonicalFullArtifacts) {
  World w;
  {  // fields in another order rebuild to the canonical form
    auto e = w.parts.Entries();
    std::rotate(e.begin(), e.end() - 1, e.end());  // digest first
    Bytes reordered = Assemble(e);
    ASSERT_TRUE(ParseXolunArtifactSummary(reordered));
    auto r = RoundTrip(w, reordered);
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(r->Artifact, w.full);
    // The rebuilt bytes differ from the input, yet the hash check passed, so the full artifact
    // hash does not depend on the order of top-level fields.
    EXPECT_NE(r->Artifact, reordered);
  }
  {  // an extra top-level field strips, binds, but the shorter rebuild no longer matches its size profile
    Parts p = w.parts;
    p.trailing.push_back({77, Bytes{1, 2, 3}, false});
    Bytes withExtra = p.Build();
    ASSERT_TRUE(ParseXolunArtifactSummary(withExtra));
    // Only the 38-character prefix is compared, leaving the details after the colon open.
    EXPECT_EQ(ErrText(RoundTrip(w, withExtra)).substr(0, 38), "xolun artifact size profile mismatch: ");
  }
  {  // a ring message holding more than its members strips but never rebuilds
    Parts p = w.parts;
    // Only the members' indexes and hashes survive stripping, so the rebuilt ring lacks this
    // field. It is also shorter than the profile states, yet the hash error is the one reported,
    // so the hash is checked before the size profile.
    Append(p.rings[0], VarField(2, 1));
    Bytes full = p.Build();
    ASSERT_TRUE(ParseXolunArtifactSummary(full));
    ASSERT_TRUE(StripXolunArtifactInputRingsR1C20(full));
    EXPECT_EQ(ErrText(RoundTrip(w, full)),
              "compact-ref full artifact hash mismatch marker=KWO_R1C20_FULL_ARTIFACT_DIGEST_BINDING=1");
  }
}

TEST(CompactRef, MintWithoutInputsRebuildsCanonicalArtifact) {
  Bytes mint = Mint().Build();
  XolunNativeTxV1 tx;
  tx.Version = 20;
  tx.RangeProof = mint;
  Bytes enc = tx.SerializeFull();
  auto d = ParseXolunNativeTxV1(enc);
  ASSERT_TRUE(d) << d.error().message();
  EXPECT_TRUE(d->Tx.Vin.empty());
  EXPECT_EQ(d->Tx.SerializeFull(), enc);
  MapResolver none;
  auto r = ReconstructXolunCompactReferenceArtifactR1C20(d->Tx, &none);
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->Artifact, mint);
  // With no rings there is nothing to look up, so an empty resolver is enough to rebuild the
  // artifact.
  EXPECT_EQ(none.calls, 0);
}

}  // namespace
}  // namespace kwo::wire
