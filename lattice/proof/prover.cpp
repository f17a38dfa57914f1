// Transfer proof generation: reads the wallet's transfer proof request, checks that the witness
// opens the spent ring member and that the transfer balances, writes each output's amount-bound
// commitment and encrypted note, signs the public statement with the owner key, pads the artifact
// to the node's size window, and verifies the result before answering.
#include "internal/prover.h"

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "base/checked.h"
#include "base/gofmt.h"
#include "crypto/dilithium/dilithium.h"
#include "internal/artifact.h"
#include "internal/codec.h"
#include "internal/commitment.h"
#include "internal/labels.h"
#include "internal/note.h"
#include "internal/state.h"
#include "internal/support.h"
#include "internal/verify.h"
#include "mlkem/mlkem.h"
#include "xolun_lattice.h"

namespace kwo::lattice {
namespace {

constexpr size_t kMLKEMPublicKeyBytes = mlkem::kEncapsKeyBytes;
constexpr uint64_t kBindingKeyKind = 2;
constexpr uint64_t kBindingMLKEMParameterSet = 768;
// {1: 1, 2: 64, 3: 64, 7: 1}
constexpr uint8_t kProverOptions[] = {0x08, 0x01, 0x10, 0x40, 0x18, 0x40, 0x38, 0x01};

// A request that cannot be read gets an error code, while Refused below keeps XOLUN_OK: there the
// request was readable but its transfer cannot be proved. The code alone therefore does not mean
// success.
Refusal Malformed(std::string what) { return {XOLUN_ERR_BAD_MESSAGE, "xolun transfer proof request: " + what}; }
Refusal Refused(std::string why) { return {XOLUN_OK, std::move(why)}; }

// The fields of a message by number, strictly read; each appears at most once unless repeatable.
struct FieldMap {
  std::vector<PbField> fields;
  // Gives the first match, or null when the field is absent. For a repeatable field, walk fields
  // instead. The pointer is good only while this map lives.
  const PbField* One(uint64_t num) const {
    for (const PbField& f : fields) {
      if (f.num == num) return &f;
    }
    return nullptr;
  }
};

// One unknown field, wrong wire type or second copy of a non-repeatable field refuses the whole
// message. Absent fields pass, so callers must test for what they need. With repeatable left at 0,
// which is no legal protobuf field number, nothing may repeat.
std::optional<FieldMap> ReadMessage(ByteSpan b, std::initializer_list<std::pair<uint64_t, int>> allowed,
                                    uint64_t repeatable = 0) {
  auto fields = ReadStrict(b);
  if (!fields) return std::nullopt;
  std::vector<uint64_t> seen;
  for (const PbField& f : *fields) {
    auto it = std::find_if(allowed.begin(), allowed.end(), [&](const auto& a) { return a.first == f.num; });
    if (it == allowed.end() || it->second != f.wire) return std::nullopt;
    if (f.num != repeatable) {
      if (std::find(seen.begin(), seen.end(), f.num) != seen.end()) return std::nullopt;
      seen.push_back(f.num);
    }
  }
  return FieldMap{std::move(*fields)};
}

// An absent field and one of the wrong length both give nullopt; a present but empty field gives
// an empty span when want is left at SIZE_MAX, which accepts every length. The result is a view,
// not a copy.
std::optional<ByteSpan> BytesOf(const FieldMap& m, uint64_t num, size_t want = SIZE_MAX) {
  const PbField* f = m.One(num);
  if (f == nullptr || (want != SIZE_MAX && f->bytes.size() != want)) return std::nullopt;
  return f->bytes;
}
// An absent field reads as 0, as in proto3, so an omitted amount, fee or real index counts as 0,
// while a field that must hold a nonzero constant fails its comparison.
uint64_t VarintOf(const FieldMap& m, uint64_t num) {
  const PbField* f = m.One(num);
  return f == nullptr ? 0 : f->u;
}
// {1: 32 bytes}
std::optional<Hash32> Fixed32Of(const FieldMap& m, uint64_t num) {
  auto b = BytesOf(m, num);
  if (!b) return std::nullopt;
  auto inner = ReadMessage(*b, {{1, kPbBytes}});
  if (!inner) return std::nullopt;
  auto v = BytesOf(*inner, 1, 32);
  if (!v) return std::nullopt;
  return ToHash(*v);
}

}  // namespace

// Checks form only. Whether the binding starts with the key record, the key is valid and the asset
// matches the transfer is settled later in BuildArtifact.
std::optional<Destination> ReadDestination(ByteSpan b) {
  auto m = ReadMessage(b, {{1, kPbBytes}, {2, kPbBytes}, {3, kPbVarint}, {4, kPbBytes}, {10, kPbBytes}});
  if (!m) return std::nullopt;
  Destination d;
  auto key_record = BytesOf(*m, 1);
  auto asset = Fixed32Of(*m, 2);
  auto binding = BytesOf(*m, 4);
  if (!key_record || !asset || !binding) return std::nullopt;
  auto key = ReadMessage(*key_record, {{2, kPbVarint}, {10, kPbBytes}, {11, kPbVarint}});
  if (!key || VarintOf(*key, 2) != kBindingKeyKind || VarintOf(*key, 11) != kBindingMLKEMParameterSet) {
    return std::nullopt;
  }
  auto pk = BytesOf(*key, 10, kMLKEMPublicKeyBytes);
  if (!pk) return std::nullopt;
  d.key_record = *key_record;
  d.pk = *pk;
  d.asset = *asset;
  d.amount = VarintOf(*m, 3);
  d.binding = *binding;
  // Optional: when absent or empty, requested_commitment stays empty and BuildArtifact skips
  // comparing it.
  if (auto c = BytesOf(*m, 10)) d.requested_commitment = *c;
  return d;
}

std::expected<TransferRequest, Refusal> ReadTransferRequest(ByteSpan b) {
  auto m = ReadMessage(b,
                       {{1, kPbVarint},
                        {2, kPbVarint},
                        {3, kPbVarint},
                        {4, kPbBytes},
                        {5, kPbVarint},
                        {10, kPbBytes},
                        {11, kPbBytes},
                        {20, kPbBytes},
                        {21, kPbVarint},
                        {22, kPbBytes},
                        {23, kPbBytes},
                        {30, kPbBytes},
                        {32, kPbBytes},
                        {40, kPbBytes}},
                       20);
  // Only field 20, the destinations, may repeat. ReadMessage does not report missing fields, so
  // each required one is tested below.
  if (!m) return std::unexpected(Malformed("not a transfer proof request (unknown, repeated or mistyped field)"));
  if (VarintOf(*m, 1) != 1) return std::unexpected(Malformed("field 1 must be 1"));
  if (VarintOf(*m, 3) != kParameterSet) {
    return std::unexpected(
        Refusal{XOLUN_ERR_UNSUPPORTED,
                Sprintf("xolun transfer proof request: parameter set %d is not supported", VarintOf(*m, 3))});
  }
  TransferRequest r;
  r.network_id = VarintOf(*m, 2);
  r.epoch = VarintOf(*m, 5);
  auto crs = Fixed32Of(*m, 4);
  if (!crs) return std::unexpected(Malformed("field 4 must hold a 32-byte crs id"));
  r.crs_id = *crs;

  // Real input {1: note {2: {1: asset}, 3: amount, 4: commitment}, 2: {1: 1, 2: spend secret},
  // 3: real index, 4: same-witness seed || masking seed}.
  auto input_b = BytesOf(*m, 10);
  // Each step yields nullopt when the one before it failed, so the single test below covers the
  // whole chain. That test must keep its presence checks ahead of the dereferences that follow
  // them.
  auto input =
      input_b ? ReadMessage(*input_b, {{1, kPbBytes}, {2, kPbBytes}, {3, kPbVarint}, {4, kPbBytes}}) : std::nullopt;
  auto note_b = input ? BytesOf(*input, 1) : std::nullopt;
  auto note = note_b ? ReadMessage(*note_b, {{2, kPbBytes}, {3, kPbVarint}, {4, kPbBytes}}) : std::nullopt;
  auto secret_b = input ? BytesOf(*input, 2) : std::nullopt;
  auto secret = secret_b ? ReadMessage(*secret_b, {{1, kPbVarint}, {2, kPbBytes}}) : std::nullopt;
  auto seeds = input ? BytesOf(*input, 4, kSeedABytes + kMaskingSeedBytes) : std::nullopt;
  auto input_asset = note ? Fixed32Of(*note, 2) : std::nullopt;
  auto input_commitment = note ? BytesOf(*note, 4) : std::nullopt;
  auto spend_secret = secret ? BytesOf(*secret, 2) : std::nullopt;
  if (!input || !note || !secret || !seeds || !input_asset || !input_commitment || !spend_secret ||
      VarintOf(*secret, 1) != 1 || spend_secret->empty() || spend_secret->size() > kMaxSpendSecretBytes) {
    return std::unexpected(Malformed("malformed real input (field 10)"));
  }
  r.input_asset = *input_asset;
  r.input_amount = VarintOf(*note, 3);
  r.input_commitment = *input_commitment;
  r.spend_secret = *spend_secret;
  r.real_index = VarintOf(*input, 3);
  // BytesOf already required the exact combined length, so both cuts are in range and the second
  // is exactly kMaskingSeedBytes long.
  r.seed_a = seeds->first(kSeedABytes);
  r.masking_seed = seeds->subspan(kSeedABytes);

  // Ring: 64 commitments, each as field 1.
  auto ring_b = BytesOf(*m, 11);
  // The ring repeats field 1, so it is read directly instead of through ReadMessage, which would
  // need field 1 declared repeatable. Member order is kept because real_index is a position in it.
  auto ring = ring_b ? ReadStrict(*ring_b) : std::nullopt;
  if (!ring || ring->size() != kRingSize) return std::unexpected(Malformed("field 11 must hold 64 ring members"));
  for (const PbField& f : *ring) {
    if (f.num != 1 || f.wire != kPbBytes) return std::unexpected(Malformed("field 11 must hold 64 ring members"));
    r.ring.push_back(f.bytes);
  }
  // BuildArtifact indexes the ring with this value without testing it again.
  if (r.real_index >= kRingSize)
    return std::unexpected(Malformed(Sprintf("real index %d outside the ring", r.real_index)));

  for (const PbField& f : m->fields) {
    if (f.num != 20) continue;
    auto d = ReadDestination(f.bytes);
    // The count read so far is the index of the failing destination: after two good ones, a bad
    // third is reported as 2.
    if (!d) return std::unexpected(Malformed(Sprintf("malformed destination %d", r.destinations.size())));
    r.destinations.push_back(*d);
  }
  if (r.destinations.empty() || r.destinations.size() > kMaxOutputs) {
    return std::unexpected(Malformed(Sprintf("%d destinations (1 to %d allowed)", r.destinations.size(), kMaxOutputs)));
  }
  r.fee = VarintOf(*m, 21);
  auto asset = Fixed32Of(*m, 22);
  auto fee_block = BytesOf(*m, 23);
  auto action = BytesOf(*m, 32, 32);
  auto alignment = BytesOf(*m, 30);
  auto options = BytesOf(*m, 40);
  if (!asset) return std::unexpected(Malformed("field 22 must hold a 32-byte asset id"));
  // The parsed block is dropped here, but BuildArtifact parses the same bytes again and
  // dereferences the result untested, so this check has to stay ahead of it.
  if (!fee_block || !ParseFeeBlock(*fee_block)) return std::unexpected(Malformed("malformed fee block (field 23)"));
  if (!action) return std::unexpected(Malformed("field 32 must hold the 32-byte action digest"));
  if (!alignment || !ParseAlignmentRecord(*alignment)) {
    return std::unexpected(Malformed("malformed transcript alignment record (field 30)"));
  }
  // Compared byte for byte, so the same options encoded in another field order are refused too.
  if (!options || !BytesEqual(*options, ByteSpan(kProverOptions))) {
    return std::unexpected(Refusal{XOLUN_ERR_UNSUPPORTED, "xolun transfer proof request: unsupported prover options"});
  }
  r.asset = *asset;
  r.fee_block = *fee_block;
  r.action = *action;
  r.alignment = *alignment;
  return r;
}

namespace {

// The witness a destination binding carries: the envelope that follows its first marker.
struct BoundWitness {
  ByteSpan spend_secret, seed_a, masking_seed;
};
// After the marker come a 4-byte little-endian length n, n bytes of spend secret, seed_a and the
// masking seed. With n = 32 the secret is bytes 0 to 31 after the length, seed_a starts at 32 and
// the masking seed at 32 + kSeedABytes. Only the first marker is tried, and bytes after the
// envelope are ignored.
std::optional<BoundWitness> WitnessOfBinding(ByteSpan binding) {
  const std::string_view text = AsString(binding);
  const size_t at = text.find(labels::kWitnessMarker);
  if (at == std::string_view::npos) return std::nullopt;
  ByteSpan rest = binding.subspan(at + labels::kWitnessMarker.size());
  if (rest.size() < 4) return std::nullopt;
  const uint32_t n = GetU32LE(rest.data());
  rest = rest.subspan(4);
  // Bounds n before any cut is made, since taking a subspan beyond the end is undefined behaviour.
  if (n == 0 || n > kMaxSpendSecretBytes || rest.size() < size_t(n) + kSeedABytes + kMaskingSeedBytes) {
    return std::nullopt;
  }
  return BoundWitness{rest.first(n), rest.subspan(n, kSeedABytes), rest.subspan(n + kSeedABytes, kMaskingSeedBytes)};
}

// tag || asset || amount || c || commitment || b || binding
Bytes NotePlaintext(const Hash32& asset, uint64_t amount, ByteSpan commitment, ByteSpan binding) {
  Bytes out;
  // 32 is the asset and 24 the three 8-byte integers: the amount and the two lengths. Reserving
  // the full size up front keeps the buffer from moving while it fills; a move would leave a copy
  // of the binding's spend secret in freed memory that the caller's wipe does not reach.
  out.reserve(labels::kNotePayloadTag.size() + 32 + 24 + commitment.size() + binding.size());
  Append(out, AsBytes(labels::kNotePayloadTag));
  Append(out, asset);
  PutU64LE(out, amount);
  PutU64LE(out, commitment.size());
  Append(out, commitment);
  PutU64LE(out, binding.size());
  Append(out, binding);
  return out;
}

// Order matters after the checks: the linking tag goes into each note context, the outputs into
// the signed statement, the signature into the compact proof, and the digest is taken last over
// the settled sizes.
std::expected<Bytes, Refusal> BuildArtifact(const TransferRequest& r) {
  if (r.asset != NativeAssetId()) return std::unexpected(Refused("transfer asset is not the native asset"));
  if (r.input_asset != r.asset) return std::unexpected(Refused("real input asset differs from the transfer asset"));

  // The witness must open the spent member.
  std::vector<std::string_view> members;
  for (ByteSpan member : r.ring) {
    if (!ReadCommitment(member)) {
      return std::unexpected(Refused(Sprintf("ring member %d is not a membership commitment", members.size())));
    }
    members.push_back(AsString(member));
  }
  // Sorting puts equal members next to each other for adjacent_find. Only the local views are
  // sorted; r.ring keeps its order, so real_index stays right.
  std::sort(members.begin(), members.end());
  if (std::adjacent_find(members.begin(), members.end()) != members.end()) {
    return std::unexpected(Refused("ring members are not distinct"));
  }
  const ByteSpan spent_member = r.ring[size_t(r.real_index)];
  if (!BytesEqual(spent_member, r.input_commitment)) {
    return std::unexpected(Refused(Sprintf("ring member %d is not the real input's commitment", r.real_index)));
  }
  // The loop above has read every member, so this dereference cannot meet an empty result.
  const CommitmentView spent = *ReadCommitment(spent_member);
  const NoteWitness input_witness{r.seed_a, r.spend_secret};
  OwnerKey owner;
  DeriveOwnerKey(input_witness, owner);
  const Hash32 input_blind = AmountBlind(input_witness, r.masking_seed);
  // The owner key and blind are derived afresh from the witness, so a wrong secret, seed or amount
  // is refused here instead of ending in an artifact that the verifier rejects.
  if (OpenMember(spent, owner.own, r.asset, r.input_amount, input_blind) != MemberOpening::kOpens) {
    return std::unexpected(Refused("witness does not open ring member"));
  }

  // Balance, before any output is built.
  auto fee_block = ParseFeeBlock(r.fee_block);
  // The fee is stated twice in the request, and the verifier also compares the block's fee with
  // the header's, so the two must agree.
  if (fee_block->fee != r.fee) {
    return std::unexpected(Refused(Sprintf("fee %d differs from the fee block's %d", r.fee, fee_block->fee)));
  }
  uint64_t out_sum = 0;
  for (const Destination& d : r.destinations) {
    // Plain 64-bit addition would wrap: 2^64 - 1 plus 11 gives 10 and could appear to balance. As
    // a normal case, outputs 60 and 35 sum to 95, and a fee of 5 matches an input of 100.
    auto sum = CheckedAdd(out_sum, d.amount);
    if (!sum) return std::unexpected(Refused("unbalanced: output amounts overflow"));
    out_sum = *sum;
  }
  auto total = CheckedAdd(out_sum, r.fee);
  if (!total || *total != r.input_amount) {
    return std::unexpected(Refused(Sprintf("unbalanced: input=%d outputs=%d fee=%d", r.input_amount, out_sum, r.fee)));
  }

  // Depends only on the owner hash, so spending the same member again gives the same tag.
  const Bytes linking_tag = BuildLinkingTag(owner.own);

  // Outputs.
  std::vector<Bytes> outputs;
  // blinds runs parallel to the destinations and is paired with their amounts when the openings
  // are written; owners serves only to find repeated witnesses.
  std::vector<Hash32> blinds, owners;
  for (size_t i = 0; i < r.destinations.size(); ++i) {
    const Destination& d = r.destinations[i];
    if (d.asset != r.asset) {
      return std::unexpected(Refused(Sprintf("destination %d asset differs from the transfer asset", i)));
    }
    // The size test comes first because first() needs that many bytes. The check ties the key the
    // note is sealed to with the one named in the binding.
    if (d.binding.size() < d.key_record.size() || !BytesEqual(d.binding.first(d.key_record.size()), d.key_record)) {
      return std::unexpected(Refused(Sprintf("destination %d binding does not open with its key record", i)));
    }
    // ReadDestination checked only the key's length; its contents are tested here before anything
    // is encapsulated to it.
    if (!mlkem::EncapsKeyValid(d.pk.data())) {
      return std::unexpected(Refused(Sprintf("destination %d public key is not a valid ML-KEM-768 key", i)));
    }
    auto w = WitnessOfBinding(d.binding);
    if (!w) return std::unexpected(Refused(Sprintf("destination %d binding carries no witness envelope", i)));
    const NoteWitness out_witness{w->seed_a, w->spend_secret};
    OwnerKey out_owner;
    DeriveOwnerKey(out_witness, out_owner);
    // Outputs of one witness would share a linking tag: only one of them could ever be spent.
    if (auto same = std::find(owners.begin(), owners.end(), out_owner.own); same != owners.end()) {
      return std::unexpected(
          Refused(Sprintf("destinations %d and %d carry the same witness", same - owners.begin(), i)));
    }
    owners.push_back(out_owner.own);
    // The null tag builds the commitment without an amount tag, and that form is what the request
    // is compared with. The output itself carries the amount-bound commitment built below, so the
    // two differ.
    if (!d.requested_commitment.empty() &&
        !BytesEqual(d.requested_commitment, BuildCommitment(out_witness, out_owner.own, nullptr))) {
      return std::unexpected(Refused(Sprintf("destination %d commitment is not the one its witness derives", i)));
    }
    const Hash32 blind = AmountBlind(out_witness, w->masking_seed);
    const Hash32 tag = AmountTag(r.asset, d.amount, blind);
    const Bytes commitment = BuildCommitment(out_witness, out_owner.own, &tag);
    Bytes plaintext = NotePlaintext(r.asset, d.amount, commitment, d.binding);
    // The index i is part of the context, and the verifier recomputes it from each output's
    // position, so outputs cannot be reordered once sealed.
    const Hash32 context = TransferNoteContext(r.crs_id, i, r.asset, commitment, linking_tag);
    uint8_t m[mlkem::kMessageBytes];
    // Each output needs its own fresh message, because the ML-KEM shared secret is derived from it
    // and the public key.
    if (!OsRandom(m, sizeof m)) {
      return std::unexpected(Refusal{XOLUN_ERR_RANDOM_SOURCE, "xolun transfer proof: random source failed"});
    }
    Bytes kem_ct, payload;
    const uint32_t rc = SealNote(d.pk.data(), m, plaintext, context, kem_ct, payload);
    // Both wipes come before the result is tested so that a failed seal leaves nothing behind
    // either: m would reveal the shared secret, and the plaintext holds the recipient's witness.
    SecureWipe(m, sizeof m);
    SecureWipe(plaintext);
    if (rc != XOLUN_OK) return std::unexpected(Refusal{rc, Sprintf("xolun transfer proof: sealing note %d failed", i)});
    outputs.push_back(EncodeOutput({r.asset, commitment, kem_ct, payload, context}));
    blinds.push_back(blind);
  }

  Header h;
  h.version = kArtifactVersion;
  h.network_id = r.network_id;
  h.parameter_set = kParameterSet;
  h.crs_id = r.crs_id;
  h.epoch = r.epoch;
  h.ring_size = kRingSize;
  h.input_count = 1;
  // The verifier compares this count with the outputs actually present.
  h.output_count = outputs.size();
  h.asset = r.asset;
  h.fee = r.fee;
  h.proof_system = kProofSystem;
  const Bytes header = EncodeHeader(h);
  Bytes ring;
  ring.reserve(kRingSize * (kContainerBytes + 3));
  for (ByteSpan member : r.ring) PutBytesField(ring, 1, member);

  ArtifactView a;
  a.header = header;
  a.ring = ring;
  a.linking_tag = linking_tag;
  for (const Bytes& o : outputs) a.outputs.push_back(o);
  a.fee_block = r.fee_block;
  a.extra = r.alignment;
  a.action = r.action;

  // The owner signs the statement and the openings.
  NativeProofView p;
  p.real_index = r.real_index;
  p.owner_pk = owner.pk;
  p.input_amount = r.input_amount;
  p.input_blind = input_blind;
  // Openings follow output order, since the verifier checks opening i against output i.
  for (size_t i = 0; i < r.destinations.size(); ++i) p.openings.push_back({r.destinations[i].amount, blinds[i]});
  // At this point the compact proof, native proof, size profile and digest are still unset, yet
  // the verifier rebuilds the statement from the finished artifact. The statement must therefore
  // never depend on those four, nor the proof core on the signature or padding.
  const Hash32 statement = SignedStatement(a, EncodeNativeProofCore(p));
  std::array<uint8_t, kOwnerSignatureBytes> sig{};
  if (!crypto::dilithium::Sign(sig, statement, owner.sk)) {
    return std::unexpected(Refusal{XOLUN_ERR_INTERNAL, "xolun transfer proof: owner key cannot sign"});
  }
  p.signature = sig;
  const Hash32 compact = CompactProof(statement, sig);
  a.compact_proof = compact;

  // Pad the native proof until the artifact without its ring reaches the size window; the size
  // profile counts itself, so it is recomputed with every padding length.
  Bytes padding, native, profile;
  Hash32 digest{};
  a.digest = digest;  // only its length matters until the sizes are settled
  // Each pass adds the shortfall as zero bytes, the only padding value the verifier accepts. If
  // the window began at 1000 and the stripped form measured 940, 60 bytes would be added and the
  // next pass would measure again, as length prefixes and the profile may change size too. Should
  // eight passes not suffice, SelfCheck refuses the result.
  for (int pass = 0; pass < 8; ++pass) {
    p.padding = padding;
    native = EncodeNativeProof(p);
    a.native_proof = native;
    // Computed after the new native proof is in place, because the profile has to describe that
    // proof's size.
    profile = ComputeSizeProfile(a);
    a.size_profile = profile;
    const size_t stripped = WrittenSize(a, kFStripped);
    if (stripped >= kArtifactWindowMin) break;
    padding.resize(padding.size() + (kArtifactWindowMin - stripped), 0);
  }
  // Taken while a.digest is still the zero placeholder, whereas the verifier recomputes it with
  // the real digest present, so ArtifactDigest must not depend on that field.
  digest = ArtifactDigest(a);
  a.digest = digest;
  return WriteFields(a, kFAll);
}

// Reads back what was built the way a node does: the artifact parses in canonical form, its form
// without the ring reaches the size window, and it verifies under the context a node would send.
Verdict SelfCheck(ByteSpan artifact, const TransferRequest& r) {
  auto a = ParseTransferArtifact(artifact);
  if (!a || !BytesEqual(WriteFields(*a, kFAll), artifact)) return "built artifact does not read back canonically";
  if (WrittenSize(*a, kFStripped) < kArtifactWindowMin) return "built artifact is below the size window";
  VerifyBinding b;
  // These values come from the request and not from the built header, so a header that departs
  // from the request fails the check.
  b.network_id = r.network_id;
  b.parameter_set = kParameterSet;
  b.crs_id = r.crs_id;
  b.epoch = r.epoch;
  // The request carries no verifier context, so it is computed from the artifact itself.
  const Bytes context = VerifierContext(PublicInputHash(*a));
  b.context = context;
  return VerifyTransferArtifact(artifact, b);
}

}  // namespace

// Refusals from BuildArtifact pass through unchanged. A failed self-check is reported as an
// internal error, because by then the request had passed all its checks, and the artifact is
// withheld.
std::expected<Bytes, Refusal> ProveTransfer(const TransferRequest& r) {
  auto artifact = BuildArtifact(r);
  if (!artifact) return artifact;
  if (const Verdict checked = SelfCheck(*artifact, r); !checked.valid()) {
    return std::unexpected(Refusal{XOLUN_ERR_INTERNAL, "xolun transfer proof self-check failed: " + checked.reason()});
  }
  return artifact;
}

}  // namespace kwo::lattice
