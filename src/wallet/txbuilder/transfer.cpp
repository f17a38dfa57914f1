#include "wallet/txbuilder/transfer.h"

#include "base/gofmt.h"
#include "crypto/backend/xolunprod/xolunprod.h"
#include "wallet/txbuilder/coinselect.h"
#include "wallet/txbuilder/proofreq.h"
#include "wire/xolun/artifact.h"
#include "wire/xolun/compact_ref.h"

namespace kwo::wallet::txbuilder {
namespace {

Status requireMLKEMKeys(std::span<const Recipient> outs, std::string_view what) {
  for (size_t i = 0; i < outs.size(); ++i) {
    if (outs[i].MLKEMPublicKey.size() != kMLKEM768PublicKeyBytes) {
      return Fail(Errorf(std::string("%w: ") + std::string(what) + "=%d", Error(ErrXolunV3RequiresMLKEMAddress), i));
    }
  }
  return Ok();
}

// Everything after the selection: the input stays frozen only when this succeeds.
Result<wire::XolunNativeTxV1> buildAfterSelection(TxBuilder& b, TxSession& s, const SendRequest& req) {
  if (s.Inputs.size() != 1) {
    return Fail(Errorf("%w: got=%d", Error(ErrXolunV3RequiresOneInput), s.Inputs.size()));
  }
  KWO_TRY(addChangeOutput(b, s, req));
  KWO_TRY(requireMLKEMKeys(s.Outputs, "output"));
  KWO_TRY(fetchRings(b, s));

  walletTransferArtifactRequest areq{.Inputs = s.Inputs, .Outputs = s.Outputs, .Fee = s.Fee, .Resolver = b.Resolver};
  auto built = buildWalletTransferArtifactV3(areq);
  if (!built) return Fail(Errorf("%w: %v", Error(ErrXolunV3NotReady), built.error()));
  const Bytes artifact = std::move(*built);
  const wire::XolunArtifactSummary summary = KWO_TRY(wire::ParseXolunArtifactSummary(artifact));

  // The full version 3 form, as the consensus rules judge it.
  wire::XolunNativeTxV1 full;
  full.Version = wire::kXolunTxVersionV3;
  full.Fee = summary.Fee;
  full.RangeProof = artifact;
  for (size_t i = 0; i < summary.LinkingTagHashes.size(); ++i) {
    wire::TxInXolunNative in;
    in.KeyImage = summary.LinkingTagHashes[i];
    if (i < s.Inputs.size() && s.Inputs[i].Ring) in.RingRefsGIDX = s.Inputs[i].Ring->Members;
    full.Vin.push_back(std::move(in));
  }
  full.Vout = summary.Outputs;

  resolverCommitmentAdapter known;
  for (const std::vector<Hash32>& ring : summary.InputRings) known.known.insert(ring.begin(), ring.end());
  KWO_TRY(xolunconsensus::VerifyTxV3(full, &known, transferSelfVerifyLimits()));

  // The compact form: rings named by global index instead of carried.
  wire::XolunStrippedArtifact stripped = KWO_TRY(wire::StripXolunArtifactInputRingsR1C20(artifact));
  wire::XolunCompactReferencePayload& payload = stripped.Payload;
  for (size_t i = 0; i < payload.RingGidxRefs.size(); ++i) {
    if (i < s.Inputs.size() && s.Inputs[i].Ring) payload.RingGidxRefs[i] = s.Inputs[i].Ring->Members;
    if (payload.RingGidxRefs[i].size() != wire::kXolunCompactRefRingMembers) {
      return Fail(Errorf("compact-ref ring refs missing input=%d marker=%s", i, wire::kMarkerRingGidxRefReconstruct));
    }
  }
  // Every input needs its own reference list; an artifact with more linking tags than lists
  // cannot be expressed in the compact form.
  if (summary.LinkingTagHashes.size() > payload.RingGidxRefs.size()) {
    return Fail(Errorf("compact-ref ring refs missing input=%d marker=%s", payload.RingGidxRefs.size(),
                       wire::kMarkerRingGidxRefReconstruct));
  }

  wire::XolunNativeTxV1 tx;
  tx.Version = wire::kXolunTxVersionCompactRef;
  tx.Fee = summary.Fee;
  tx.RangeProof = payload.StrippedArtifact;
  for (size_t i = 0; i < summary.LinkingTagHashes.size(); ++i) {
    wire::TxInXolunNative in;
    in.KeyImage = summary.LinkingTagHashes[i];
    in.RingRefsGIDX = payload.RingGidxRefs[i];
    tx.Vin.push_back(std::move(in));
  }
  tx.Vout = summary.Outputs;
  tx.CompactRef = std::move(payload);
  return tx;
}

// Releases the reservation of every chosen input. A store that cannot clear reservations leaves
// them to its owner's bookkeeping; other failures are dropped, since the build's own error is
// what the caller needs.
void releaseInputs(TxBuilder& b, const TxSession& s) {
  if (b.Store == nullptr) return;
  for (const ResolvedInput& in : s.Inputs) {
    Status cleared = b.Store->ClearFrozenByGIDX(in.Output.GIDX);
    if (!cleared && Is(cleared.error(), store::ErrNotSupported)) return;
  }
}

}  // namespace

xolunconsensus::ConsensusLimits transferSelfVerifyLimits() {
  return xolunconsensus::ConsensusLimits{
      .MaxInputs = 16, .MaxOutputs = 16, .RingSize = 64, .MinRingSize = 64, .MaxArtifactBytes = 8388608};
}

Result<wire::XolunNativeTxV1> TxBuilder::CreatePrivacyTx(SendRequest* req) {
  if (req == nullptr) return Fail(Error("nil send request"));
  req->PreferXolunV3 = true;
  req->DisableXolunNativeFallback = true;
  return CreateXolunV3Tx(req);
}

Result<wire::XolunNativeTxV1> TxBuilder::CreateXolunV3Tx(const SendRequest* req) {
  if (req == nullptr) return Fail(Error("nil send request"));
  KWO_TRY(crypto::backend::xolunprod::RequireXolunMLKEM());
  if (Resolver == nullptr) return Fail(ErrResolverRequired);
  KWO_TRY(requireMLKEMKeys(req->Recipients, "recipient"));

  TxSession s;
  s.Outputs = req->Recipients;
  s.Fee = req->ManualFee;
  // A selection that fails after freezing some outputs releases them too: nothing may stay
  // reserved for a transfer that was never built.
  auto result = [&]() -> Result<wire::XolunNativeTxV1> {
    KWO_TRY(selectCoins(*this, s, *req));
    return buildAfterSelection(*this, s, *req);
  }();
  if (!result) releaseInputs(*this, s);
  return result;
}

}  // namespace kwo::wallet::txbuilder
