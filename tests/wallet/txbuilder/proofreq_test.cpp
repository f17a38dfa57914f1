/*
 * Checks how a one-input spend becomes a proof request, how the proof library is set up and
 * called, and how its answers turn into an artifact or an error. Spend builds a valid chain, ring,
 * input and outputs; many cases break one thing in it and compare the exact error text. Library
 * calls go to a fake whose return codes, answers and call record sit in the shared g_lib, so a
 * FakeLib must exist before a case scripts it. A build runs its early checks before the library is
 * configured and asked for a proof, and the returned artifact must then pass a size check.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <limits>

#include "base/gofmt.h"
#include "base/hex.h"
#include "txfixture.h"
#include "wallet/txbuilder/labels.h"
#include "wallet/txbuilder/proofreq.h"
#include "xolunconsensus/labels.h"
#include "xolunconsensus/verifier.h"
#include "xolunnative/xolunnative.h"

namespace kwo::wallet::txbuilder {
namespace {

using namespace kwo::txtest;

constexpr uint64_t kMax = std::numeric_limits<uint64_t>::max();
constexpr uint64_t kRealGIDX = 130;

// One spend over a 200-output chain: the input at global index 130, a ring of 163 down to 100
// (so the real member sits at position 33), two outputs of 600 and 395 and a fee of 5.
struct Spend {
  MemChain chain;
  std::vector<ResolvedInput> inputs;
  std::vector<Recipient> outputs;
  uint64_t fee = 5;
  walletTransferArtifactRequest req;
  XolunV3Witness w;

  Spend() {
    // Output g gets a commitment made from 5000 + g, so a test can work out the expected
    // commitment of a ring member from its index, such as 5163 for member 163.
    for (uint32_t g = 0; g < 200; ++g) chain.Add(PlainOutput(testfx::Commitment(5000 + g)));
    w = NewXolunV3Witness().value();
    ResolvedInput in;
    in.Output.GIDX = kRealGIDX;
    in.Output.Amount = 1000;
    in.Output.XolunV3 = true;
    in.Output.XolunRawCommitment = testfx::Commitment(5000 + kRealGIDX);
    in.Output.XolunSpendSecret = w.SpendSecret;
    in.Output.XolunSameWitnessSeed.assign(w.SameWitnessSeed.begin(), w.SameWitnessSeed.end());
    in.Output.XolunMaskingSeed.assign(w.MaskingSeed.begin(), w.MaskingSeed.end());
    ringbuilder::BuiltRing ring;
    // Filled downwards, so ring order differs from sorted order and tests can tell which one the
    // code uses. Member k is 163 - k, which puts 130 at k = 33.
    for (uint64_t g = 163; g >= 100; --g) ring.Members.push_back(g);
    ring.RealIndex = 33;
    in.Ring = ring;
    inputs.push_back(in);
    outputs.resize(2);
    outputs[0].Amount = 600;
    outputs[0].MLKEMPublicKey = Bytes(1184, 0xA1);
    outputs[1].Amount = 395;
    outputs[1].MLKEMPublicKey = Bytes(1184, 0xA2);
    Refresh();
  }
  // Points the request at the current inputs and outputs (after a change to either list).
  void Refresh() {
    // The request refers to the lists rather than owning copies: tests that alter an element in
    // place see the effect without a refresh, and the rebind writes back into inputs. It also
    // points at this object's chain, so a copied Spend would need its own Refresh.
    req = walletTransferArtifactRequest{.Inputs = inputs, .Outputs = outputs, .Fee = fee, .Resolver = &chain};
  }
  // Needs a ring to be present; after Ring.reset() this must not be called.
  ringbuilder::BuiltRing& Ring() { return *inputs[0].Ring; }
};

// Success maps to an empty string, so comparing with an expected message also fails when the call
// unexpectedly succeeds.
std::string Msg(const Status& s) { return s ? "" : s.error().message(); }
template <class T>
std::string Msg(const Result<T>& r) {
  return r ? "" : r.error().message();
}

// The alignment digest as the library's side reads the description of it.
Hash32 ExpectedAlignmentDigest(const Spend& sp, const Hash32& asset) {
  // The preimage is the domain, a zero byte, the asset, the CRS id and the action digest, then
  // numbers as 8-byte little-endian values, the commitment and the ring. The written-out numbers,
  // 33 and 64 among them, fit only a Spend that keeps its default shape.
  Bytes pre = ToBytes(labels::kAlignmentDomain);
  pre.push_back(0);
  Append(pre, asset);
  Append(pre, defaultXolunV3CRSID());
  Append(pre, walletTransferActionDigest());
  for (uint64_t v : {uint64_t(19), uint64_t(64), uint64_t(1), uint64_t(2), uint64_t(5), kRealGIDX}) PutU64LE(pre, v);
  Append(pre, sp.inputs[0].Output.XolunRawCommitment);
  PutU64LE(pre, 33);
  PutU64LE(pre, 64);
  for (uint64_t m : sp.inputs[0].Ring->Members) PutU64LE(pre, m);
  return hash::Sha256(hash::Sha256(pre));
}

TEST(ProofRuntime, ConfigurationMessagesAndCRSIdentity) {
  // Protobuf fields 1, 2 and 3 hold 1, 1 and 0x13 = 19, field 4 has 6 bytes, and field 7 is the
  // varint 80 80 80 10 = 16 * 2^21 = 33554432.
  EXPECT_EQ(HexEncode(buildXolunInitConfigPB()), "0801100118132206707170726f643880808010");

  const Hash32 crs = defaultXolunV3CRSID();
  const Bytes cfg = buildXolunDefaultCrsConfigPB(crs);
  // Fields 1 to 3 take 6 bytes, fields 4 and 5 take 2 + 32 each, and field 6 takes 2 + 34 because
  // its CRS id is wrapped in an inner message: 6 + 34 + 34 + 36 = 110.
  ASSERT_EQ(cfg.size(), 110u);
  EXPECT_EQ(HexEncode(ByteSpan(cfg).first(8)), "0801100118132220");
  const Hash32 seedA = walletCRSSeedA(), seedH = walletCRSSeedH();
  EXPECT_EQ(Bytes(cfg.begin() + 8, cfg.begin() + 40), Bytes(seedA.begin(), seedA.end()));
  EXPECT_EQ(HexEncode(ByteSpan(cfg).subspan(40, 2)), "2a20");
  EXPECT_EQ(Bytes(cfg.begin() + 42, cfg.begin() + 74), Bytes(seedH.begin(), seedH.end()));
  EXPECT_EQ(HexEncode(ByteSpan(cfg).subspan(74, 4)), "32220a20");
  EXPECT_EQ(Bytes(cfg.begin() + 78, cfg.end()), Bytes(crs.begin(), crs.end()));

  // The wallet's parameters are its own, never the consensus verifier's.
  EXPECT_NE(crs, xolunconsensus::ConsensusCRSID());
  EXPECT_NE(seedA, xolunconsensus::ConsensusCRSSeedA());
  EXPECT_NE(seedH, xolunconsensus::ConsensusCRSSeedH());
  EXPECT_EQ(HexEncode(buildProverOptions()), "0801104018403801");
}

TEST(ProofRequest, FieldsInOrderWithNativeAssetForZeroAssetInput) {
  FakeLib lib;
  Spend sp;
  const Bytes req = buildTransferProofGenRequest(sp.req).value();
  const Hash32 native = xolunnative::NativeAssetID();
  // The input's asset id was left at its default, so the native id must take its place in the
  // note, outputs, fee and digest alike; assetMsg is its wrapped form.
  const Bytes assetMsg = protoBytesValue(native);

  // The numbers are in wire order, not sorted: field 20 appears once per output, and 32 comes
  // before 30.
  EXPECT_EQ(FieldNumbers(req), (std::vector<uint64_t>{1, 2, 3, 4, 5, 10, 11, 20, 20, 21, 22, 23, 32, 30, 40}));
  // Fields 1 to 5, field 5 written as an explicit zero.
  EXPECT_EQ(HexEncode(ByteSpan(req).first(44)),
            "08011001181322220a20" + HexEncode(defaultXolunV3CRSID()) + "2800");

  const Bytes real = FieldOf(req, 10).bytes;
  EXPECT_EQ(FieldNumbers(real), (std::vector<uint64_t>{1, 2, 3, 4}));
  const Bytes note = FieldOf(real, 1).bytes;
  EXPECT_EQ(FieldNumbers(note), (std::vector<uint64_t>{2, 3, 4}));
  EXPECT_EQ(FieldOf(note, 2).bytes, assetMsg);
  EXPECT_EQ(FieldOf(note, 3).u, 1000u);
  EXPECT_EQ(FieldOf(note, 4).bytes, sp.inputs[0].Output.XolunRawCommitment);
  const Bytes secret = FieldOf(real, 2).bytes;
  EXPECT_EQ(FieldNumbers(secret), (std::vector<uint64_t>{1, 2}));
  EXPECT_EQ(FieldOf(secret, 1).u, 1u);
  EXPECT_EQ(FieldOf(secret, 2).bytes, sp.w.SpendSecret);
  EXPECT_EQ(FieldOf(real, 3).u, 33u);
  Bytes seeds(sp.w.SameWitnessSeed.begin(), sp.w.SameWitnessSeed.end());
  Append(seeds, sp.w.MaskingSeed);
  EXPECT_EQ(FieldOf(real, 4).bytes, seeds);

  // Ring set: the chain's raw commitment of every member, in ring order.
  const auto ring = Fields(FieldOf(req, 11).bytes);
  ASSERT_EQ(ring.size(), 64u);
  for (size_t k = 0; k < 64; ++k) {
    EXPECT_EQ(ring[k].num, 1u);
    // For k = 0 this is Commitment(5163), and for k = 33 it is the real input's own,
    // Commitment(5130).
    EXPECT_EQ(ring[k].bytes, testfx::Commitment(5000 + uint32_t(sp.Ring().Members[k]))) << k;
  }

  // Collects the witnesses so that each output's can be compared with those before it; two outputs
  // must not share one.
  std::vector<XolunV3Witness> seen;
  size_t k = 0;
  for (const auto& f : Fields(req)) {
    if (f.num != 20) continue;
    const Recipient& out = sp.outputs[k++];
    EXPECT_EQ(FieldNumbers(f.bytes), (std::vector<uint64_t>{1, 2, 3, 4, 10}));
    const Bytes key = FieldOf(f.bytes, 1).bytes;
    // The key record is 5 + 1184 + 3 = 1192 bytes: field 2 = 2, the key as field 10, and field 11
    // = 6 * 128 = 768.
    EXPECT_EQ(HexEncode(key), "100252a009" + HexEncode(out.MLKEMPublicKey) + "588006");
    EXPECT_EQ(FieldOf(f.bytes, 2).bytes, assetMsg);
    EXPECT_EQ(FieldOf(f.bytes, 3).u, out.Amount);
    // The binding opens with the same key record and carries a fresh witness whose commitment
    // is field 10.
    const Bytes binding = FieldOf(f.bytes, 4).bytes;
    ASSERT_GT(binding.size(), key.size());
    EXPECT_TRUE(std::equal(key.begin(), key.end(), binding.begin()));
    const XolunV3Witness ow = DecodeXolunV3WitnessEnvelope(binding).value().witness;
    // Rebuilding from the decoded witness with no memo must give the same bytes, which shows that
    // nothing follows the envelope.
    EXPECT_EQ(binding, BuildXolunV3DestinationBinding(out.MLKEMPublicKey, ow, {}));
    // The fake library's derivation gives the same result as this helper, so equality ties field
    // 10 to the very witness sent in the binding.
    EXPECT_EQ(FieldOf(f.bytes, 10).bytes, DeriveStandIn(ow.SameWitnessSeed, ow.SpendSecret));
    for (const auto& prev : seen) EXPECT_NE(prev, ow);
    seen.push_back(ow);
  }

  EXPECT_EQ(FieldOf(req, 21).u, 5u);
  EXPECT_EQ(FieldOf(req, 22).bytes, assetMsg);
  const Bytes fee = FieldOf(req, 23).bytes;
  EXPECT_EQ(FieldNumbers(fee), (std::vector<uint64_t>{1, 2, 4}));
  EXPECT_EQ(FieldOf(fee, 1).u, 5u);
  EXPECT_EQ(FieldOf(fee, 4).u, 1u);
  const Bytes feeCommit = FieldOf(fee, 2).bytes;
  EXPECT_EQ(feeCommit, buildFeeCommitment(native, 5));
  EXPECT_EQ(FieldOf(feeCommit, 1).bytes.size(), kXolunSpendSecretBytes);
  // The fee commitment has to depend on both the amount and the asset, so changing either one
  // alone gives other bytes.
  EXPECT_NE(feeCommit, buildFeeCommitment(native, 6));
  EXPECT_NE(feeCommit, buildFeeCommitment(H(7), 5));

  const Hash32 action = walletTransferActionDigest();
  EXPECT_EQ(FieldOf(req, 32).bytes, Bytes(action.begin(), action.end()));

  const Bytes align = FieldOf(req, 30).bytes;
  EXPECT_EQ(align.size(), 255u);
  EXPECT_EQ(FieldNumbers(align), (std::vector<uint64_t>{1, 2, 3, 4, 5, 6, 7, 8}));
  EXPECT_EQ(FieldOf(align, 1).bytes, ToBytes(labels::kAlignmentRecordID));
  EXPECT_EQ(FieldOf(align, 2).bytes, ToBytes(xolunconsensus::labels::kTranscriptAlignment));
  EXPECT_EQ(FieldOf(align, 3).bytes, ToBytes(xolunconsensus::labels::kPublicInputHash));
  EXPECT_EQ(FieldOf(align, 4).bytes, ToBytes(labels::kAlignmentDomain));
  const Hash32 crs = defaultXolunV3CRSID();
  EXPECT_EQ(FieldOf(align, 5).bytes, Bytes(crs.begin(), crs.end()));
  const Hash32 digest = ExpectedAlignmentDigest(sp, native);
  EXPECT_EQ(FieldOf(align, 6).bytes, Bytes(digest.begin(), digest.end()));
  EXPECT_EQ(FieldOf(align, 7).u, 19u);
  EXPECT_EQ(FieldOf(align, 8).u, 64u);

  EXPECT_EQ(FieldOf(req, 40).bytes, buildProverOptions());
}

TEST(ProofRequest, StoredAssetIdIsUsedThroughout) {
  FakeLib lib;
  Spend sp;
  // Changing the element in place is enough without Refresh, because the list keeps its size and
  // storage.
  sp.inputs[0].Output.XolunAssetID = H(0x5a);
  const Bytes req = buildTransferProofGenRequest(sp.req).value();
  const Bytes assetMsg = protoBytesValue(H(0x5a));
  EXPECT_EQ(FieldOf(FieldOf(FieldOf(req, 10).bytes, 1).bytes, 2).bytes, assetMsg);
  EXPECT_EQ(FieldOf(FieldOf(req, 20).bytes, 2).bytes, assetMsg);
  EXPECT_EQ(FieldOf(req, 22).bytes, assetMsg);
  EXPECT_EQ(FieldOf(FieldOf(req, 23).bytes, 2).bytes, buildFeeCommitment(H(0x5a), 5));
  const Hash32 digest = ExpectedAlignmentDigest(sp, H(0x5a));
  EXPECT_EQ(FieldOf(FieldOf(req, 30).bytes, 6).bytes, Bytes(digest.begin(), digest.end()));
}

TEST(ProofRequest, LookupAndDerivationFailures) {
  FakeLib lib;
  {
    Spend sp;
    sp.Ring().Members[5] = 999;  // not on chain
    EXPECT_EQ(Msg(buildTransferProofGenRequest(sp.req)), "missing v3 ring member gidx=999");
  }
  {
    Spend sp;
    // A lone varint field is readable protobuf but has none of a note's required contents, so the
    // note reader's message comes back wrapped with the member's index.
    sp.chain.outs[150].ECDHInfo = Bytes{0x08, 0x01};
    EXPECT_EQ(Msg(buildTransferProofGenRequest(sp.req)),
              "ring member gidx=150 is not v3-native: bad xolun encrypted output note");
  }
  {
    Spend sp;
    // Set on the request itself; a Refresh would point it back at the chain.
    sp.req.Resolver = nullptr;
    auto r = buildTransferProofGenRequest(sp.req);
    ASSERT_FALSE(r);
    EXPECT_TRUE(Is(r.error(), ErrResolverRequired));
  }
  {
    Spend sp;
    g_lib.derive_rc = 9;
    EXPECT_EQ(Msg(buildTransferProofGenRequest(sp.req)),
              "derive output membership commitment: xolun derive_membership_commitment_v19 failed: rc=9");
  }
}

TEST(ProofRequest, CanonicalFfiPrecheckShape) {
  const std::string mk = " marker=KWO_R1C19L_CANONICAL_FFI_PRECHECK=1";
  const std::string notReady = "xolun v3 wallet path is not ready for this spend: r1c19l ";
  struct Case {
    std::string name;
    std::function<void(Spend&)> change;
    std::string want;
    const ErrorId* kind;
  };
  // Each row breaks one rule and expects the full text with the offending numbers. No FakeLib is
  // set up, as this check works from the request alone. Member 190 in the not-in-ring row lies
  // outside 100 to 163, so it removes 130 without also creating a duplicate.
  const std::vector<Case> cases = {
      {"two inputs", [](Spend& s) { s.inputs.push_back(s.inputs[0]); },
       "xolun v3 native transfer currently requires exactly one real input: r1c19l expected one input; "
       "marker=KWO_R1C19L_CANONICAL_FFI_PRECHECK=1",
       &ErrXolunV3RequiresOneInput},
      {"no ring", [](Spend& s) { s.inputs[0].Ring.reset(); }, notReady + "ring_size=0 expected=64" + mk,
       &ErrXolunV3NotReady},
      {"63 members", [](Spend& s) { s.Ring().Members.pop_back(); }, notReady + "ring_size=63 expected=64" + mk,
       &ErrXolunV3NotReady},
      {"real index 64", [](Spend& s) { s.Ring().RealIndex = 64; }, notReady + "real_index=64 ring_size=64" + mk,
       &ErrXolunV3NotReady},
      {"real index -1", [](Spend& s) { s.Ring().RealIndex = -1; }, notReady + "real_index=-1 ring_size=64" + mk,
       &ErrXolunV3NotReady},
      {"first repeat in ring order",
       [](Spend& s) {
         s.Ring().Members[40] = s.Ring().Members[50];  // 113 twice
         // Scanning in ring order, 153 is seen again at position 45 and 113 only at position 50,
         // so 153 is reported. A search over sorted values would name 113.
         s.Ring().Members[45] = s.Ring().Members[10];  // 153 twice, repeated earlier in ring order
       },
       notReady + "duplicate ring gidx=153" + mk, &ErrXolunV3NotReady},
      {"input not in ring", [](Spend& s) { s.Ring().Members[33] = 190; },
       notReady + "selected_gidx=130 not in ring" + mk, &ErrXolunV3NotReady},
      {"short key", [](Spend& s) { s.outputs[1].MLKEMPublicKey.pop_back(); },
       "xolun v3 recipient address requires ML-KEM public key: r1c19l output=1 mlkem_pk_len=1183" + mk,
       &ErrXolunV3RequiresMLKEMAddress},
      {"output overflow",
       [](Spend& s) {
         // kMax + 1 wraps to 0, so the overflow has to be caught during the addition; the sum
         // alone would look small.
         s.outputs[0].Amount = kMax;
         s.outputs[1].Amount = 1;
       },
       notReady + "output amount overflow" + mk, &ErrXolunV3NotReady},
      {"fee overflow",
       [](Spend& s) {
         // The outputs add up to exactly kMax, which still fits; adding the fee of 1 is what
         // overflows.
         s.outputs[0].Amount = kMax - 1;
         s.outputs[1].Amount = 1;
         s.fee = 1;
       },
       notReady + "fee overflow" + mk, &ErrXolunV3NotReady},
      {"conservation",
       [](Spend& s) {
         // 60 + 30 + 5 = 95, which is 5 short of the input.
         s.inputs[0].Output.Amount = 100;
         s.outputs[0].Amount = 60;
         s.outputs[1].Amount = 30;
       },
       notReady + "amount conservation mismatch input=100 outputs=90 fee=5" + mk, &ErrXolunV3NotReady},
  };
  for (const Case& c : cases) {
    Spend sp;
    c.change(sp);
    sp.Refresh();
    auto st = validateWalletTransferCanonicalR1C19L(sp.req);
    ASSERT_FALSE(st) << c.name;
    EXPECT_EQ(st.error().message(), c.want) << c.name;
    EXPECT_TRUE(Is(st.error(), *c.kind)) << c.name;
  }
  // The untouched Spend passes, so the failures above come from the changes.
  Spend ok;
  EXPECT_TRUE(validateWalletTransferCanonicalR1C19L(ok.req));
}

TEST(ProofRequest, BuildStopsAtTheEarlyChecksBeforeTheLibrary) {
  FakeLib lib({.derive = true, .proofGen = true, .setup = true});
  const std::string notReady = "xolun v3 wallet path is not ready for this spend";
  struct Case {
    std::string name;
    std::function<void(Spend&)> change;
    std::string want;
  };
  // The outer checks run first and use shorter texts: 63 members gives the missing ring message
  // here, but ring_size=63 in the precheck. A real index of 64 gets past them and is stopped by
  // the precheck, which is why that row carries the marker.
  const std::vector<Case> cases = {
      {"two inputs", [](Spend& s) { s.inputs.push_back(s.inputs[0]); },
       "xolun v3 native transfer currently requires exactly one real input"},
      {"not a v3 note", [](Spend& s) { s.inputs[0].Output.XolunV3 = false; },
       "xolun v3 spend requires an owned v3 note witness and raw Xolun commitment"},
      {"short masking seed", [](Spend& s) { s.inputs[0].Output.XolunMaskingSeed.pop_back(); },
       "xolun v3 spend requires an owned v3 note witness and raw Xolun commitment"},
      {"empty spend secret", [](Spend& s) { s.inputs[0].Output.XolunSpendSecret.clear(); },
       "xolun v3 spend requires an owned v3 note witness and raw Xolun commitment"},
      {"no ring", [](Spend& s) { s.inputs[0].Ring.reset(); }, notReady + ": missing 64-member ring"},
      {"63 members", [](Spend& s) { s.Ring().Members.pop_back(); }, notReady + ": missing 64-member ring"},
      {"65 members", [](Spend& s) { s.Ring().Members.push_back(199); }, notReady + ": missing 64-member ring"},
      {"short key", [](Spend& s) { s.outputs[1].MLKEMPublicKey.pop_back(); },
       "xolun v3 recipient address requires ML-KEM public key: output=1"},
      {"real index 64", [](Spend& s) { s.Ring().RealIndex = 64; },
       notReady + ": r1c19l real_index=64 ring_size=64 marker=KWO_R1C19L_CANONICAL_FFI_PRECHECK=1"},
  };
  for (const Case& c : cases) {
    Spend sp;
    c.change(sp);
    sp.Refresh();
    EXPECT_EQ(Msg(buildWalletTransferArtifactV3(sp.req)), c.want) << c.name;
  }
  // One record spans the whole table: no row may reach the library's setup or proof calls.
  EXPECT_TRUE(g_lib.calls.empty());
}

TEST(ProofRequest, RebindToTheChainCommitment) {
  FakeLib lib;
  {
    // The stored commitment differs from the chain's, and the witness derives the chain's.
    Spend sp;
    // Chain output 130 now holds what the witness derives, while the input keeps its old
    // commitment. The rebind must notice the difference, confirm the chain's value with the
    // derivation and overwrite the input.
    const Bytes derived = DeriveStandIn(sp.w.SameWitnessSeed, sp.w.SpendSecret);
    sp.chain.outs[kRealGIDX] = PlainOutput(derived);
    ASSERT_TRUE(rebindRealInputToCanonicalWireCommitmentR1N(sp.req));
    EXPECT_EQ(sp.inputs[0].Output.XolunRawCommitment, derived);
  }
  {
    // Equal: nothing to derive.
    Spend sp;
    // A derivation would now fail, so success proves that matching commitments skip it. The code
    // is set back to 0 below because the blocks share one FakeLib.
    g_lib.derive_rc = 9;
    ASSERT_TRUE(rebindRealInputToCanonicalWireCommitmentR1N(sp.req));
    EXPECT_EQ(sp.inputs[0].Output.XolunRawCommitment, testfx::Commitment(5000 + kRealGIDX));
    g_lib.derive_rc = 0;
  }
  {
    // A witness that opens neither.
    Spend sp;
    // Three different commitments meet here: the stored one, the chain's and the one the witness
    // derives. Since the last two disagree, the rebind must refuse and name a short hash of each.
    const Bytes stored = testfx::Commitment(1);
    sp.inputs[0].Output.XolunRawCommitment = stored;
    const Bytes wire = testfx::Commitment(5000 + kRealGIDX);
    const Bytes derived = DeriveStandIn(sp.w.SameWitnessSeed, sp.w.SpendSecret);
    auto st = rebindRealInputToCanonicalWireCommitmentR1N(sp.req);
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().message(),
              "R1N selected_gidx=130 witness does not open canonical wire commitment; selected_raw_commitment_hash=" +
                  shortHash8(stored) + " selected_wire_raw_commitment_hash=" + shortHash8(wire) +
                  " derived_commitment_hash=" + shortHash8(derived) +
                  "; no_broadcast=true; marker=KWO_TRANSFER_SELECTED_GIDX_WIRE_INPUT_R1N=1");
    EXPECT_EQ(shortHash8(stored).size(), 16u);
    // A refused rebind leaves the input as it was.
    EXPECT_EQ(sp.inputs[0].Output.XolunRawCommitment, stored);
  }
  {
    Spend sp;
    sp.inputs[0].Output.XolunRawCommitment = testfx::Commitment(1);
    g_lib.derive_rc = 9;
    EXPECT_EQ(Msg(rebindRealInputToCanonicalWireCommitmentR1N(sp.req)),
              "R1N selected_gidx=130 cannot derive witness commitment for canonical wire rebind: xolun "
              "derive_membership_commitment_v19 failed: rc=9; marker=KWO_TRANSFER_SELECTED_GIDX_WIRE_INPUT_R1N=1");
    g_lib.derive_rc = 0;
  }
  {
    Spend sp;
    sp.inputs.push_back(sp.inputs[0]);
    sp.Refresh();
    auto st = rebindRealInputToCanonicalWireCommitmentR1N(sp.req);
    ASSERT_FALSE(st);
    EXPECT_TRUE(Is(st.error(), ErrXolunV3RequiresOneInput));
  }
}

TEST(ProofResponse, ParseTable) {
  const Bytes art = testfx::Build(testfx::Transfer(1, 2, 5));
  // No status precedes the artifact, and a status of 2 follows it. The row expects success, so the
  // parser does not act on what comes after the artifact; a status of 2 before it is a rejection.
  Bytes fieldOneAfterArtifact = ProofAnswer(std::nullopt, "", art);
  wire::protoAppendVarintField(fieldOneAfterArtifact, 1, 2);
  struct Case {
    std::string name;
    Bytes response;
    std::string wantErr;  // empty: the artifact comes back
  };
  // Status 0 and 1 both count as accepted. A rejection wins over an artifact in the same answer,
  // and quotes in its message are escaped. In the reader error row, 0x52 opens field 10 with
  // length 5 but only one byte follows.
  const std::vector<Case> cases = {
      {"status 1", ProofAnswer(1, "ok", art), ""},
      {"status 0", ProofAnswer(0, "", art), ""},
      {"status read after the artifact is not read", fieldOneAfterArtifact, ""},
      {"rejected", ProofAnswer(2, "ring \"member\" mismatch", art),
       R"(xolun proof generation rejected: status=2 message="ring \"member\" mismatch")"},
      {"no artifact", ProofAnswer(1, "", {}), R"(xolun proof generation returned no artifact: status=1 message="")"},
      {"empty", {}, R"(xolun proof generation returned no artifact: status=0 message="")"},
      {"bad artifact", ProofAnswer(1, "", Bytes{0x08, 0x01}), "*"},
      {"reader error", Bytes{0x52, 0x05, 0x01}, "short protobuf field"},
      {"wire type", Bytes{0x0d, 0, 0, 0, 0}, "unsupported protobuf wire type 5"},
  };
  for (const Case& c : cases) {
    auto r = parseTransferProofGenResponse(c.response);
    if (c.wantErr.empty()) {
      ASSERT_TRUE(r) << c.name << ": " << r.error().message();
      EXPECT_EQ(*r, art) << c.name;
    } else {
      ASSERT_FALSE(r) << c.name;
      if (c.wantErr != "*") {
        EXPECT_EQ(r.error().message(), c.wantErr) << c.name;
      }
    }
  }
}

TEST(ProofResponse, StatusDetail) {
  Bytes later = ProofAnswer(3, "first", {});
  // Two answers joined into one message: the later status and message replace the earlier ones.
  Append(later, ProofAnswer(4, "second", {}));
  // An empty result means there is nothing to report: no input, status 0 without a message, or
  // bytes that cannot be read. A non-zero status or a message is enough on its own to produce
  // text.
  const std::vector<std::pair<Bytes, std::string>> cases = {
      {{}, ""},
      {Bytes{0x08, 0x00}, ""},
      {Bytes{0x0d}, ""},
      {ProofAnswer(2, "", {}), R"(native_status=2 native_message="")"},
      {ProofAnswer(0, "no crs", {}), R"(native_status=0 native_message="no crs")"},
      {later, R"(native_status=4 native_message="second")"},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(transferProofStatusDetail(in), want) << HexEncode(in);
}

TEST(ProofRuntime, BindingRunsEveryStepEachTime) {
  const Hash32 crs = defaultXolunV3CRSID();
  {
    FakeLib lib({.setup = true});
    ASSERT_TRUE(ensureXolunNativeProofRuntimeBound(crs));
    ASSERT_TRUE(ensureXolunNativeProofRuntimeBound(crs));
    const std::vector<std::string> once = {"global_init", "init", "load_crs", "set_runtime_mode", "v19_status"};
    std::vector<std::string> twice = once;
    // Binding twice with the same CRS id must repeat the five calls in order; there is no shortcut
    // for a runtime that is already bound.
    twice.insert(twice.end(), once.begin(), once.end());
    EXPECT_EQ(g_lib.calls, twice);
    EXPECT_EQ(g_lib.last_init, buildXolunInitConfigPB());
    EXPECT_EQ(g_lib.last_crs, buildXolunDefaultCrsConfigPB(crs));
    EXPECT_EQ(g_lib.last_mode, 100u);
  }
  struct Case {
    std::string name;
    std::function<void()> script;
    std::string want;
  };
  // Each row fails one step, and the text names the step, the return code where there is one and,
  // if the library answered, its status detail. The last two rows set only bit 22 or only bit 23,
  // and each alone is refused, so the backend needs both.
  const std::vector<Case> cases = {
      {"global init", [] { g_lib.global_init_rc = 5; },
       "xolun native proof runtime global init failed: xolun global_init failed: rc=5"},
      {"init with detail",
       [] {
         g_lib.init_rc = 6;
         g_lib.init_answer = ProofAnswer(2, "bad config", {});
       },
       R"(xolun native proof runtime init failed: xolun init failed: rc=6; native_status=2 native_message="bad config")"},
      {"crs without detail", [] { g_lib.load_crs_rc = 7; },
       "xolun native proof CRS bind failed: xolun load_crs failed: rc=7"},
      {"crs with detail",
       [] {
         g_lib.load_crs_rc = 7;
         g_lib.load_crs_answer = ProofAnswer(0, "unknown seed", {});
       },
       R"(xolun native proof CRS bind failed: xolun load_crs failed: rc=7; native_status=0 native_message="unknown seed")"},
      {"runtime mode", [] { g_lib.runtime_rc = 8; },
       "xolun native proof runtime mode failed: xolun set_runtime_mode failed: rc=8"},
      {"bit 23 clear", [] { g_lib.v19_status = 1u << 22; },
       "xolun v19-only proof backend unavailable after CRS/runtime init"},
      {"bit 22 clear", [] { g_lib.v19_status = 1u << 23; },
       "xolun v19-only proof backend unavailable after CRS/runtime init"},
  };
  for (const Case& c : cases) {
    // A new FakeLib per row, built before the script runs, keeps one row's return codes out of the
    // next: a leftover global init failure would hide the later steps.
    FakeLib lib({.setup = true});
    c.script();
    EXPECT_EQ(Msg(ensureXolunNativeProofRuntimeBound(crs)), c.want) << c.name;
  }
}

TEST(ProofBuild, ArtifactWindowAndLibraryAnswers) {
  FakeLib lib({.derive = true, .proofGen = true, .setup = true});
  // The window is 40 * 1024 = 40960 to 100 * 1024 = 102400 with both ends included; the other two
  // sizes lie one byte outside.
  for (size_t size : {size_t(40960), size_t(102400), size_t(40959), size_t(102401)}) {
    Spend sp;
    // Without rings the fixture's artifact can be padded to any size in the window.
    const Bytes art = testfx::BuildWithSize(testfx::Transfer(0, 2, 5), size);
    g_lib.proof_answer = ProofAnswer(1, "ok", art);
    auto r = buildWalletTransferArtifactV3(sp.req);
    if (size == 40960 || size == 102400) {
      ASSERT_TRUE(r) << size << ": " << r.error().message();
      EXPECT_EQ(*r, art);
    } else {
      EXPECT_EQ(Msg(r), Sprintf("kwo r1 artifact_bytes outside 40KB-100KB fail-closed gate: got=%d min=40960 "
                                "max=102400 marker=KWO_R1_ARTIFACT_BYTES_40KB_100KB_FAIL_CLOSED=1",
                                size));
    }
  }
  // The library is configured afresh before every proof, and receives the request.
  const std::vector<std::string> perBuild = {"global_init", "init",       "load_crs", "set_runtime_mode",
                                             "v19_status",  "transfer_proof_gen"};
  // Four builds with six calls each make 24 entries, including the builds refused for size: the
  // gate looks at the finished artifact after the library has run.
  ASSERT_EQ(g_lib.calls.size(), 4 * perBuild.size());
  EXPECT_TRUE(std::equal(perBuild.begin(), perBuild.end(), g_lib.calls.end() - ptrdiff_t(perBuild.size())));
  EXPECT_EQ(FieldNumbers(g_lib.last_request),
            (std::vector<uint64_t>{1, 2, 3, 4, 5, 10, 11, 20, 20, 21, 22, 23, 32, 30, 40}));

  Spend sp;
  // A non-zero return code puts three parts into the error: the code, the status detail from the
  // answer, and the payload diagnostics.
  g_lib.proof_rc = 7;
  g_lib.proof_answer = ProofAnswer(2, "unbalanced", {});
  const std::string diagPrefix = "; r1c19l_native_payload{payload_digest=";
  std::string msg = Msg(buildWalletTransferArtifactV3(sp.req));
  // Only the start and end are compared, since output witnesses are fresh for each build and
  // change the payload digest in between.
  EXPECT_TRUE(msg.starts_with(
      R"(xolun native proof rejected before artifact: xolun transfer_proof_gen failed: rc=7; native_status=2 native_message="unbalanced")" +
      diagPrefix))
      << msg;
  EXPECT_TRUE(msg.ends_with("status_branch_marker=KWO_R1C19L_NATIVE_STATUS_BRANCH_DETAIL=1}")) << msg;

  g_lib.proof_answer.clear();
  msg = Msg(buildWalletTransferArtifactV3(sp.req));
  EXPECT_TRUE(msg.starts_with("xolun native proof rejected before artifact: xolun transfer_proof_gen failed: rc=7" +
                              diagPrefix))
      << msg;

  g_lib.proof_rc = 0;
  // The call itself succeeds and the 50000-byte artifact fits the window, so the status of 2 alone
  // causes the refusal, and no diagnostics are added.
  g_lib.proof_answer = ProofAnswer(2, "unbalanced", testfx::BuildWithSize(testfx::Transfer(0, 2, 5), 50000));
  EXPECT_EQ(Msg(buildWalletTransferArtifactV3(sp.req)),
            R"(xolun proof generation rejected: status=2 message="unbalanced")");
}

TEST(ProofBuild, DiagnosticsText) {
  FakeLib lib;
  Spend sp;
  const Bytes req = buildTransferProofGenRequest(sp.req).value();
  const Hash32 d = hash::Sha256(req);
  // Stored and chain commitments are equal in the default Spend, so one short hash serves for both
  // fields.
  const std::string raw = shortHash8(sp.inputs[0].Output.XolunRawCommitment);
  const std::string tail =
      " public_input_compare=quote_build_shape_bound marker=KWO_R1C19L_NATIVE_PAYLOAD_SHAPE_DIAG=1 "
      "compare_marker=KWO_R1C19L_PUBLIC_INPUT_HASH_COMPARE=1 canonical_marker=KWO_R1C19L_CANONICAL_FFI_PRECHECK=1 "
      "status_branch_marker=KWO_R1C19L_NATIVE_STATUS_BRANCH_DETAIL=1}";
  EXPECT_EQ(walletTransferNativePayloadDiagR1C19L(sp.req, req),
            "r1c19l_native_payload{payload_digest=" + HexEncode(ByteSpan(d.data(), 12)) +
                Sprintf(" payload_bytes=%d", req.size()) +
                " inputs=1 outputs=2 input_amount=1000 output_sum=995 fee=5 selected_gidx=130 ring_size=64 "
                "real_index=33 selected_raw_hash=" +
                raw + " selected_wire_raw_hash=" + raw + tail);

  // Without a ring: no wire look-up; output sums wrap modulo 2^64.
  sp.inputs[0].Ring.reset();
  // kMax + 2 wraps to 1, the output_sum expected below. The diagnostics still produce text for a
  // spend that the precheck would refuse.
  sp.outputs[0].Amount = kMax;
  sp.outputs[1].Amount = 2;
  const std::string noRing = walletTransferNativePayloadDiagR1C19L(sp.req, {});
  EXPECT_NE(noRing.find("payload_bytes=0 inputs=1 outputs=2 input_amount=1000 output_sum=1 fee=5 selected_gidx=130 "
                        "ring_size=0 real_index=-1 selected_raw_hash=" +
                        raw + " selected_wire_raw_hash= public_input_compare"),
            std::string::npos)
      << noRing;

  // With two inputs there is no single selected one, so amount and index are printed as 0, the
  // real index as -1 and both hashes empty, while the outputs are still summed.
  sp.inputs.push_back(sp.inputs[0]);
  sp.Refresh();
  const std::string two = walletTransferNativePayloadDiagR1C19L(sp.req, {});
  EXPECT_NE(two.find("inputs=2 outputs=2 input_amount=0 output_sum=1 fee=5 selected_gidx=0 ring_size=0 "
                     "real_index=-1 selected_raw_hash= selected_wire_raw_hash= public_input_compare"),
            std::string::npos)
      << two;
}

}  // namespace
}  // namespace kwo::wallet::txbuilder
