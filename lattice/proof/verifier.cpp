// The verifier: every check of a transfer artifact, and the reader of the node's verify request.
//
// What a valid artifact shows: the spender holds the Dilithium2 key whose hash the spent ring member
// commits to (so only the note witness can spend it), the linking tag is the one that member
// determines (so a second spend repeats the key image), every output commitment binds the amount
// its opening reveals, the amounts balance, and the owner signed every public byte. Nothing is
// hidden: the real member and all amounts are in the clear. A member created by a coinbase mint
// binds no amount; its spender's claimed input amount is taken as given.
#include <algorithm>
#include <string_view>

#include "base/checked.h"
#include "base/gofmt.h"
#include "crypto/dilithium/dilithium.h"
#include "internal/artifact.h"
#include "internal/codec.h"
#include "internal/commitment.h"
#include "internal/state.h"
#include "internal/support.h"
#include "internal/verify.h"
#include "xolun_lattice.h"

namespace kwo::lattice {

Verdict VerifyTransferArtifact(ByteSpan artifact, const VerifyBinding& binding) {
  auto a = ParseTransferArtifact(artifact);
  if (!a) return "artifact is not a canonical one-input transfer artifact";

  // Header and what the node binds to it.
  auto h = ParseHeader(a->header);
  if (!h) return "malformed artifact header";
  if (h->version != kArtifactVersion || h->parameter_set != kParameterSet || h->ring_size != kRingSize ||
      h->input_count != 1 || h->proof_system != kProofSystem) {
    return Sprintf("unsupported transfer header: version=%d parameter_set=%d ring_size=%d inputs=%d proof_system=%d",
                   h->version, h->parameter_set, h->ring_size, h->input_count, h->proof_system);
  }
  if (h->output_count != a->outputs.size() || a->outputs.size() > kMaxOutputs) {
    return Sprintf("bad output count: header=%d outputs=%d", h->output_count, a->outputs.size());
  }
  if (binding.network_id != h->network_id || binding.parameter_set != h->parameter_set || binding.epoch != h->epoch ||
      !binding.crs_id || *binding.crs_id != h->crs_id) {
    return "verify request does not match the artifact header (network id, parameter set, crs id or epoch)";
  }
  if (binding.context.size() != kVerifierContextBytes ||
      !BytesEqual(binding.context, VerifierContext(PublicInputHash(*a)))) {
    return "verifier context does not belong to this artifact";
  }
  if (h->asset != NativeAssetId()) return "transfer asset is not the native asset";
  if (!BytesEqual(a->size_profile, ComputeSizeProfile(*a))) return "size profile does not describe the artifact";

  // Public sections.
  auto fee = ParseFeeBlock(a->fee_block);
  if (!fee) return "malformed fee block";
  if (fee->fee != h->fee) return Sprintf("fee block amount %d differs from the header fee %d", fee->fee, h->fee);
  auto alignment_crs = ParseAlignmentRecord(a->extra);
  if (!alignment_crs || *alignment_crs != h->crs_id) return "transcript alignment record does not match the transfer";
  if (a->action.size() != 32) return "action commitment must be 32 bytes";
  if (a->compact_proof.size() != 32) return "compact proof must be 32 bytes";
  auto ring = ParseRing(a->ring);
  if (!ring) return "ring is not 64 distinct membership commitments";
  auto p = ParseNativeProof(a->native_proof);
  if (!p) return "malformed native proof";
  if (p->openings.size() != a->outputs.size()) {
    return Sprintf("native proof opens %d outputs, artifact has %d", p->openings.size(), a->outputs.size());
  }

  // The spender owns the real member, and the linking tag is that member's.
  if (p->real_index >= kRingSize) return Sprintf("real index %d outside the ring", p->real_index);
  const ByteSpan member = (*ring)[size_t(p->real_index)];
  const CommitmentView spent = *ReadCommitment(member);  // ParseRing read every member
  const MemberOpening opening =
      OpenMember(spent, OwnerKeyHash(p->owner_pk), h->asset, p->input_amount, ToHash(p->input_blind));
  if (opening == MemberOpening::kForeignOwner) {
    return Sprintf("spend key does not own ring member %d", p->real_index);
  }
  if (!BytesEqual(a->linking_tag, BuildLinkingTag(spent.own))) return "linking tag does not belong to the spent member";
  if (opening != MemberOpening::kOpens) return "input amount does not open the spent commitment";

  // Outputs: each commitment binds the amount its opening reveals, under the note context.
  uint64_t out_sum = 0;
  std::vector<Hash32> owners;
  for (size_t i = 0; i < a->outputs.size(); ++i) {
    auto o = ParseOutput(a->outputs[i]);
    if (!o) return Sprintf("output %d is malformed", i);
    if (o->asset != h->asset) return Sprintf("output %d asset differs from the transfer asset", i);
    auto c = ReadCommitment(o->commitment);
    if (!c || !c->bound) return Sprintf("output %d commitment does not bind an amount", i);
    // Outputs of one owner key would share a linking tag, so only one of them could be spent.
    if (std::find(owners.begin(), owners.end(), c->own) != owners.end()) {
      return Sprintf("output %d repeats another output's owner", i);
    }
    owners.push_back(c->own);
    const Opening& op = p->openings[i];
    if (AmountTag(h->asset, op.amount, ToHash(op.blind)) != c->tag) {
      return Sprintf("output %d amount does not open its commitment", i);
    }
    if (!BytesEqual(o->context, TransferNoteContext(h->crs_id, i, h->asset, o->commitment, a->linking_tag))) {
      return Sprintf("output %d note context does not belong to this transfer", i);
    }
    auto sum = CheckedAdd(out_sum, op.amount);
    if (!sum) return "output amounts overflow";
    out_sum = *sum;
  }
  auto total = CheckedAdd(out_sum, h->fee);
  if (!total) return "output amounts and fee overflow";
  if (*total != p->input_amount) {
    return Sprintf("unbalanced transfer: input=%d outputs=%d fee=%d", p->input_amount, out_sum, h->fee);
  }

  // The owner's signature over the statement, and the values derived from it.
  const Hash32 statement = SignedStatement(*a, EncodeNativeProofCore(*p));
  if (!crypto::dilithium::Verify(
          p->signature, statement,
          std::span<const uint8_t, kOwnerPublicKeyBytes>(p->owner_pk.data(), kOwnerPublicKeyBytes))) {
    return "owner signature does not verify";
  }
  if (!BytesEqual(a->compact_proof, CompactProof(statement, p->signature))) return "compact proof does not match";
  if (!AllZero(p->padding)) return "native proof padding is not zero";
  if (!BytesEqual(a->digest, ArtifactDigest(*a))) return "artifact digest does not match";
  return Verdict::Valid();
}

std::expected<VerifyRequest, Refusal> ReadVerifyRequest(ByteSpan request) {
  auto fields = ReadStrict(request);
  if (!fields) return std::unexpected(Refusal{XOLUN_ERR_BAD_MESSAGE, "xolun verify request: malformed message"});
  std::optional<uint64_t> version;
  std::optional<ByteSpan> artifact;
  VerifyRequest r;
  for (const PbField& f : *fields) {
    const bool want_varint = f.num == 1 || f.num == 2 || f.num == 3 || f.num == 20;
    const bool want_bytes = f.num == 4 || f.num == 10 || f.num == 21;
    if (!want_varint && !want_bytes) continue;  // fields this verifier does not define are skipped
    if (f.wire != (want_varint ? kPbVarint : kPbBytes)) {
      return std::unexpected(
          Refusal{XOLUN_ERR_BAD_MESSAGE, Sprintf("xolun verify request: field %d has wire type %d", f.num, f.wire)});
    }
    switch (f.num) {
      case 1:
        version = f.u;
        break;
      case 2:
        r.binding.network_id = f.u;
        break;
      case 3:
        r.binding.parameter_set = f.u;
        break;
      case 20:
        r.binding.epoch = f.u;
        break;
      case 10:
        artifact = f.bytes;
        break;
      case 21:
        r.binding.context = f.bytes;
        break;
      case 4: {
        auto inner = ReadStrict(f.bytes);
        if (!inner || inner->size() != 1 || (*inner)[0].num != 1 || (*inner)[0].wire != kPbBytes ||
            (*inner)[0].bytes.size() != 32) {
          return std::unexpected(
              Refusal{XOLUN_ERR_BAD_MESSAGE, "xolun verify request: field 4 must hold a 32-byte crs id"});
        }
        r.binding.crs_id = ToHash((*inner)[0].bytes);
        break;
      }
    }
  }
  if (version != 1) return std::unexpected(Refusal{XOLUN_ERR_BAD_MESSAGE, "xolun verify request: field 1 must be 1"});
  if (!artifact) return std::unexpected(Refusal{XOLUN_ERR_BAD_MESSAGE, "xolun verify request: missing artifact"});
  r.artifact = *artifact;
  return r;
}

}  // namespace kwo::lattice
