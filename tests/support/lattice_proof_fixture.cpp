/*
 * Builds spendable notes and transfer transactions against the linked proof library, for tests
 * that need real lattice proofs rather than canned bytes. A mint or a decoy puts outputs on an
 * in-memory chain, where an output's position is its global index; a ring is drawn from that
 * chain, written into a proof request, proved, and the resulting artifact is wrapped as a version
 * 3 or version 20 transaction. Confirming an artifact puts its outputs on the chain, so they can
 * be received and spent in turn. The library's runtime is process-wide state and is bound before
 * the first mint. Set-up failures throw std::runtime_error, while a refused proof is returned to
 * the caller.
 */
#include "support/lattice_proof_fixture.h"

#include <stdexcept>

#include "base/gofmt.h"
#include "base/rand.h"
#include "crypto/backend/xolunffi/xolunffi.h"
#include "hash/hash.h"
#include "wallet/txbuilder/notes.h"
#include "wire/proto/proto.h"
#include "xolunconsensus/labels.h"
#include "xolunnative/xolunnative.h"

namespace kwo::lattice_test {
namespace ffi = crypto::backend::xolunffi;
namespace tb = wallet::txbuilder;
using namespace std::string_view_literals;

namespace {

// The test wallet's labels, of the lengths the request layout fixes.
constexpr std::string_view kCrsBinding = "KWO/test-wallet/xolun/crs-binding/v19/r1c"sv;
constexpr std::string_view kCrsSeedA = "KWO/test-wallet/xolun/crs-seed-A/v19/r1c"sv;
constexpr std::string_view kCrsSeedH = "KWO/test-wallet/xolun/crs-seed-H/v19/r1c"sv;
constexpr std::string_view kActionLabel = "KWO/test-wallet/xolun/transfer-action1"sv;
constexpr std::string_view kAlignmentId = "KWO/test-wallet/transcript-alignment-record/v1"sv;
constexpr std::string_view kAlignmentDomain = "KWO/test-wallet/xolun/alignment-domain"sv;
constexpr std::string_view kFeeCommitLabel = "KWO/test-wallet/fee-commit/"sv;
constexpr std::string_view kCommitSeedLabel = "KWO/test-wallet/commit-seed/"sv;
constexpr std::string_view kCoinbaseMarkerLabel = "KWO/test-wallet/coinbase-compact-marker/v1"sv;
constexpr std::string_view kCoinbaseZeroFeeLabel = "KWO/test-wallet/coinbase-zero/"sv;
// A label edited to another length stops the build here instead of shifting the layout of a
// request at run time.
static_assert(kCrsBinding.size() == 41 && kCrsSeedA.size() == 40 && kCrsSeedH.size() == 40);
static_assert(kActionLabel.size() == 38 && kAlignmentId.size() == 46 && kAlignmentDomain.size() == 38);
static_assert(kFeeCommitLabel.size() == 27 && kCommitSeedLabel.size() == 28);
static_assert(kCoinbaseMarkerLabel.size() == 42 && kCoinbaseZeroFeeLabel.size() == 30);

[[noreturn]] void Die(const std::string& what) { throw std::runtime_error(what); }

// Takes the Result by value so that the payload can be moved out; an error becomes an exception
// that names the step.
template <typename T>
T Must(Result<T> r, const char* what) {
  if (!r) Die(Sprintf("%s: %v", what, r.error()));
  return std::move(*r);
}
void Must(const Status& s, const char* what) {
  if (!s) Die(Sprintf("%s: %v", what, s.error()));
}

Hash32 Sha(ByteSpan b) { return hash::Sha256(b); }
Hash32 Sha(std::string_view s) { return hash::Sha256(AsBytes(s)); }

// The hash as field 1 of a small message, not the bare 32 bytes. Some fields below take this form
// and others the raw hash (the request's field 4 wraps the CRS id, the alignment record's field 5
// does not), so the two are not interchangeable.
Bytes Fixed32(const Hash32& v) { return wire::protoBytesValue(v); }

// Depends on the witness's same-witness seed and spend secret only; the masking seed plays no
// part.
Bytes Derive(const tb::XolunV3Witness& w) {
  auto out = ffi::DeriveMembershipCommitmentV19(w.SameWitnessSeed, w.SpendSecret);
  Must(out.status, "derive membership commitment");
  return out.bytes;
}

// {1: polynomial vector from SHA-256(commit-seed label || parts)}
Bytes CommitmentFromSeed(std::initializer_list<ByteSpan> parts) {
  // The parts are joined without lengths, so "ab", "c" and "a", "bc" give the same seed; callers
  // rely on fixed labels and fixed-size values to keep preimages apart.
  Bytes pre = ToBytes(kCommitSeedLabel);
  for (ByteSpan p : parts) Append(pre, p);
  return wire::protoBytesValue(tb::encodeEncodedPolyVec2FromSeed(Sha(pre)));
}

Bytes FeeBlock(uint64_t fee, ByteSpan commitment) {
  Bytes b;
  wire::protoAppendVarintField(b, 1, fee);
  wire::protoAppendBytesField(b, 2, commitment);
  wire::protoAppendVarintField(b, 4, 1);
  return b;
}

// Bytes a length-delimited field of n bytes takes with its key and length prefix. Field 1 with 32
// bytes takes 1 + 1 + 32 = 34; field 20 with 300 bytes takes 2 + 2 + 300 = 304, as both key and
// length then need two varint bytes.
size_t FieldSize(uint64_t num, size_t n) {
  Bytes key;
  wire::protoAppendKey(key, num, wire::kProtoBytes);
  wire::protoAppendVarint(key, n);
  return key.size() + n;
}

}  // namespace

// The CRS config, the mint header and the transfer request all take the id from here, so they name
// the same CRS.
Hash32 WalletCrsId() { return Sha(kCrsBinding); }
Hash32 NativeAsset() { return xolunnative::NativeAssetID(); }

Bytes WalletInitConfig() {
  Bytes b;
  wire::protoAppendVarintField(b, 1, 1);
  wire::protoAppendVarintField(b, 2, 1);
  wire::protoAppendVarintField(b, 3, 19);
  wire::protoAppendBytesField(b, 4, AsBytes("pqprod"));
  wire::protoAppendVarintField(b, 7, 33554432);
  return b;
}

Bytes WalletCrsConfig() {
  Bytes b;
  wire::protoAppendVarintField(b, 1, 1);
  wire::protoAppendVarintField(b, 2, 1);
  wire::protoAppendVarintField(b, 3, 19);
  wire::protoAppendBytesField(b, 4, Sha(kCrsSeedA));
  wire::protoAppendBytesField(b, 5, Sha(kCrsSeedH));
  wire::protoAppendBytesField(b, 6, Fixed32(WalletCrsId()));
  return b;
}

// Initialisation comes first, then the CRS, then the mode; readiness is asked last, once all of
// them are in place. Any step that fails throws.
void BindWalletRuntime() {
  Must(ffi::GlobalInit(), "global init");
  Must(ffi::Init(WalletInitConfig()).status, "init");
  Must(ffi::LoadCRS(WalletCrsConfig()).status, "load crs");
  Must(ffi::SetRuntimeMode(ffi::RuntimeModePQProd), "runtime mode");
  if (!ffi::ProductTargetV19RC1Ready()) Die("v19 product target not ready");
}

// The library call gets bare pointers and no lengths, so both buffers must have their full size
// before it writes. 1184 bytes is the size of an ML-KEM-768 public key.
Recipient::Recipient() : pk(1184), sk(64) {
  if (xolun_kem_generate_keypair(pk.data(), sk.data()) != XOLUN_OK) Die("kem key generation");
}

// The index is the position in outs_: the first output gets 0. Removing or reordering entries
// would break every ring that already refers to them.
uint64_t Chain::Add(const wire::TxOutXolunNative& out) {
  outs_.push_back(out);
  return outs_.size() - 1;
}

// An output that can stand in a ring but not be received: its note holds just the raw commitment
// in field 2, where Commitment() finds it, and no ciphertext. The witness is dropped on return.
uint64_t Chain::AddDecoy() {
  auto w = Must(tb::NewXolunV3Witness(), "witness");
  Bytes note;
  wire::protoAppendBytesField(note, 2, Derive(w));
  wire::TxOutXolunNative out;
  out.Commitment = wire::HashXolunCommitment(Derive(w));
  out.OneTimePub = wire::HashXolunEncryptedNote(note);
  out.ECDHInfo = note;
  return Add(out);
}

// Throws in three cases: an unknown index (from at()), a note that does not parse, and a note that
// parses but holds no raw commitment.
Bytes Chain::Commitment(uint64_t gidx) const {
  auto raw = Must(wire::ExtractXolunOutputRawCommitmentR1P(outs_.at(gidx).ECDHInfo), "raw commitment");
  if (!raw) Die("output without raw commitment");
  return *raw;
}

// Compares the hashed commitment stored in the output, not the raw one that Commitment() returns.
Result<bool> Chain::HasOutputCommitmentHash(const Hash32& hash) {
  for (const auto& o : outs_) {
    if (o.Commitment == hash) return true;
  }
  return false;
}

// An unknown index is a successful answer holding an empty optional, not an error.
Result<std::optional<wire::TxOutXolunNative>> Chain::GetOutputByGidx(uint64_t gidx) {
  if (gidx >= outs_.size()) return std::optional<wire::TxOutXolunNative>();
  return std::optional<wire::TxOutXolunNative>(outs_[gidx]);
}

// Writes a coinbase artifact field by field, reads it back through the parser, checks it against
// the mint rules, and only then adds its output to the chain and opens it as the recipient.
Mint MintTo(Chain& chain, const Recipient& to, uint64_t amount) {
  const Hash32 asset = NativeAsset();
  const auto w = Must(tb::NewXolunV3Witness(), "witness");
  // The binding travels inside the encrypted payload and is how the recipient gets the witness
  // back; Receive() has no other source for it.
  const Bytes binding = tb::BuildXolunV3DestinationBinding(to.pk, w, {});
  const Bytes raw = Derive(w);
  Bytes metadata;
  wire::protoAppendBytesField(metadata, 1, AsBytes(xolunnative::kCoinbaseMintMetadataTag));
  wire::protoAppendVarintField(metadata, 2, amount);
  wire::protoAppendBytesField(metadata, 3, Fixed32(asset));
  const Hash32 action = xolunnative::ExpectedCoinbaseActionCommitment(amount);
  // One context serves the encryption and is also stored in the output note, because Receive()
  // decrypts with the note's copy. Metadata and action are therefore fixed before the note is
  // sealed.
  const Hash32 context = tb::buildCoinbaseNoteContext(1, 0, 0, asset, raw, action, metadata);
  const Bytes plaintext = tb::buildCanonicalNotePayload(asset, amount, raw, binding);
  auto sealed = ffi::EncryptNoteMLKEM768AEADV1(to.pk, plaintext, context);
  Must(sealed.status, "encrypt note");
  const Bytes output = tb::buildEncryptedOutputNoteMLKEM(asset, raw, sealed.kem_ciphertext, sealed.payload, context);

  Bytes header;
  wire::protoAppendVarintField(header, 1, 1);
  wire::protoAppendVarintField(header, 2, 1);
  wire::protoAppendVarintField(header, 3, 19);
  wire::protoAppendBytesField(header, 4, Fixed32(WalletCrsId()));
  wire::protoAppendVarintField(header, 5, 0);
  wire::protoAppendVarintField(header, 6, 64);
  wire::protoAppendVarintField(header, 7, 0);
  wire::protoAppendVarintField(header, 8, 1);
  wire::protoAppendBytesField(header, 9, Fixed32(asset));
  wire::protoAppendVarintField(header, 10, 0);
  wire::protoAppendVarintField(header, 11, 1);
  Bytes marker_pre = ToBytes(kCoinbaseMarkerLabel);
  Append(marker_pre, output);
  Append(marker_pre, metadata);
  const Hash32 marker = Sha(marker_pre);
  // The digest covers header, output, metadata, action and marker in this order. The fee block and
  // the size profile stay outside it, so the profile can still be worked out afterwards.
  Bytes digest_pre = header;
  Append(digest_pre, output);
  Append(digest_pre, metadata);
  Append(digest_pre, action);
  Append(digest_pre, marker);
  const Hash32 digest = Sha(digest_pre);
  const Bytes fee_block = FeeBlock(0, CommitmentFromSeed({AsBytes(kCoinbaseZeroFeeLabel)}));

  Bytes base;
  wire::protoAppendBytesField(base, 1, header);
  wire::protoAppendBytesField(base, 20, output);
  wire::protoAppendBytesField(base, 21, fee_block);
  wire::protoAppendBytesField(base, 30, marker);
  wire::protoAppendBytesField(base, 40, metadata);
  wire::protoAppendBytesField(base, 41, action);
  wire::protoAppendBytesField(base, 50, digest);
  // Counts the fields of the public preimage with their prefixes; marker (30) and digest (50) are
  // in the artifact but not in this sum. The profile's own field is added on each pass below.
  const size_t preimage_base = FieldSize(1, header.size()) + FieldSize(20, output.size()) +
                               FieldSize(21, fee_block.size()) + FieldSize(40, metadata.size()) +
                               FieldSize(41, action.size());
  wire::XolunArtifactSizeProfile p;
  p.SchemaVersion = 1;
  p.CompactProofBytes = 32;
  p.ExtraPublicDataBytes = metadata.size();
  p.ActionCommitmentBytes = 32;
  p.OutputsBytes = output.size();
  p.FeeBlockBytes = fee_block.size();
  p.HeaderBytes = header.size();
  p.ArtifactDigestBytes = 32;
  Bytes raw_profile;
  // The profile states its own length and that of the artifact around it, so it is encoded again
  // until the bytes repeat. If the first pass, stating 0, gives 30 bytes, the second states 30; if
  // that is again 30 bytes long, the third encodes the same bytes and the loop stops.
  for (int pass = 0; pass < 16; ++pass) {
    p.SizeProfileBytes = raw_profile.size();
    p.ArtifactBytes = base.size() + FieldSize(51, raw_profile.size());
    p.PublicPreimageBytes = preimage_base + FieldSize(51, raw_profile.size());
    Bytes enc = wire::encodeXolunArtifactSizeProfile(p);
    if (enc == raw_profile) break;
    raw_profile = std::move(enc);
  }
  Mint m;
  m.artifact = base;
  wire::protoAppendBytesField(m.artifact, 51, raw_profile);
  // The transaction's outputs come from the parsed artifact, so they match what a reader of the
  // artifact sees.
  const auto summary = Must(wire::ParseXolunArtifactSummary(m.artifact), "coinbase artifact");
  m.tx.Version = 3;
  m.tx.RangeProof = m.artifact;
  m.tx.Vout = summary.Outputs;
  Must(xolunnative::VerifyCoinbaseMintTxV21(m.tx, amount, nullptr), "coinbase mint rules");
  const uint64_t gidx = chain.Add(summary.Outputs[0]);
  m.note = Receive(chain, gidx, to);
  return m;
}

OwnedNote Receive(const Chain& chain, uint64_t gidx, const Recipient& to) {
  const auto note = Must(tb::ParseXolunEncryptedOutputNote(chain.Output(gidx).ECDHInfo), "parse note");
  auto opened = ffi::DecryptNoteMLKEM768AEADV1(to.sk, note.MLKEMCiphertext, note.CiphertextPayload, note.Context);
  Must(opened.status, "decrypt note");
  const auto decoded = Must(tb::DecodeXolunNotePayload(opened.bytes), "decode note");
  // The commitment inside the ciphertext must equal the public one, or the decoded witness would
  // belong to some other output.
  if (decoded.RawCommitment != note.RawCommitment) Die("note plaintext names another commitment");
  return OwnedNote{gidx, decoded.Amount, decoded.RawCommitment, decoded.Witness};
}

// Adds 63 new decoys to the chain on each call, and the real input makes 64.
std::vector<uint64_t> RingAround(Chain& chain, const OwnedNote& in, size_t& real_index) {
  std::vector<uint64_t> ring;
  for (int i = 0; i < 63; ++i) ring.push_back(chain.AddDecoy());
  real_index = size_t(RandomBelow(64));
  // An index of 63 inserts at the end of the 63 decoys. The ring is not sorted: with the input at
  // 0, decoys at 1 to 63 and real_index 2, it reads 1, 2, 0, 3 and so on.
  ring.insert(ring.begin() + ptrdiff_t(real_index), in.gidx);
  return ring;
}

// Payments and fee are written as given, with no check that they add up to the input's amount.
// With witnesses null each payment gets a fresh one; otherwise the vector needs at least one per
// payment, in payment order, or at() throws.
TransferRequest WriteTransferRequest(const Chain& chain, const OwnedNote& in, const std::vector<uint64_t>& ring,
                                     size_t real_index, const std::vector<Payment>& pay, uint64_t fee,
                                     const std::vector<tb::XolunV3Witness>* witnesses) {
  const Hash32 asset = NativeAsset();
  const Hash32 crs = WalletCrsId();
  const Hash32 action = Sha(kActionLabel);
  TransferRequest r;
  r.ring = ring;
  r.real_index = real_index;

  Bytes input_note, secret, input;
  wire::protoAppendBytesField(input_note, 2, Fixed32(asset));
  wire::protoAppendVarintField(input_note, 3, in.amount);
  wire::protoAppendBytesField(input_note, 4, in.commitment);
  wire::protoAppendVarintField(secret, 1, 1);
  wire::protoAppendBytesField(secret, 2, in.witness.SpendSecret);
  // Both seeds share one field, same-witness seed first, with nothing marking where the second
  // begins.
  Bytes seeds(in.witness.SameWitnessSeed.begin(), in.witness.SameWitnessSeed.end());
  Append(seeds, in.witness.MaskingSeed);
  wire::protoAppendBytesField(input, 1, input_note);
  wire::protoAppendBytesField(input, 2, secret);
  wire::protoAppendVarintField(input, 3, real_index);
  wire::protoAppendBytesField(input, 4, seeds);

  Bytes ring_set;
  // Commitments go in ring order, so real_index points at the same member here as in the list of
  // indices.
  for (uint64_t g : ring) wire::protoAppendBytesField(ring_set, 1, chain.Commitment(g));

  std::vector<Bytes> destinations;
  for (const Payment& p : pay) {
    // The count of witnesses stored so far is the index of this payment: 0 for the first, 1 for
    // the second.
    auto w = witnesses != nullptr ? witnesses->at(r.output_witnesses.size()) : Must(tb::NewXolunV3Witness(), "witness");
    Bytes key_record, d;
    wire::protoAppendVarintField(key_record, 2, 2);
    wire::protoAppendBytesField(key_record, 10, p.to->pk);
    wire::protoAppendVarintField(key_record, 11, 768);
    wire::protoAppendBytesField(d, 1, key_record);
    wire::protoAppendBytesField(d, 2, Fixed32(asset));
    wire::protoAppendVarintField(d, 3, p.amount);
    wire::protoAppendBytesField(d, 4, tb::BuildXolunV3DestinationBinding(p.to->pk, w, {}));
    wire::protoAppendBytesField(d, 10, Derive(w));
    destinations.push_back(std::move(d));
    r.output_witnesses.push_back(std::move(w));
  }

  Bytes fee_pre;
  PutU64LE(fee_pre, fee);
  const Bytes fee_block = FeeBlock(fee, CommitmentFromSeed({AsBytes(kFeeCommitLabel), asset, fee_pre}));

  // The transcript alignment digest, hashed twice.
  Bytes pre = ToBytes(kAlignmentDomain);
  // A zero byte ends the domain label, so the label cannot run on into the asset id.
  pre.push_back(0);
  Append(pre, asset);
  Append(pre, crs);
  Append(pre, action);
  for (uint64_t v : {uint64_t(19), uint64_t(64), uint64_t(1), uint64_t(pay.size()), fee, in.gidx}) PutU64LE(pre, v);
  Append(pre, in.commitment);
  PutU64LE(pre, real_index);
  // The ring's length precedes its members; for 64 members this part is 8 + 64 * 8 = 520 bytes.
  PutU64LE(pre, ring.size());
  for (uint64_t g : ring) PutU64LE(pre, g);
  Bytes alignment;
  wire::protoAppendBytesField(alignment, 1, AsBytes(kAlignmentId));
  wire::protoAppendBytesField(alignment, 2, AsBytes(xolunconsensus::labels::kTranscriptAlignment));
  wire::protoAppendBytesField(alignment, 3, AsBytes(xolunconsensus::labels::kPublicInputHash));
  wire::protoAppendBytesField(alignment, 4, AsBytes(kAlignmentDomain));
  wire::protoAppendBytesField(alignment, 5, crs);
  wire::protoAppendBytesField(alignment, 6, Sha(Sha(pre)));
  wire::protoAppendVarintField(alignment, 7, 19);
  wire::protoAppendVarintField(alignment, 8, 64);
  // Two labels come from the consensus code and have no length check above. The other fields and
  // all the prefixes take 164 bytes, which leaves 91 for those two together.
  if (alignment.size() != 255) Die("alignment record is not 255 bytes");

  Bytes& b = r.bytes;
  wire::protoAppendVarintField(b, 1, 1);
  wire::protoAppendVarintField(b, 2, 1);
  wire::protoAppendVarintField(b, 3, 19);
  wire::protoAppendBytesField(b, 4, Fixed32(crs));
  wire::protoAppendVarintField(b, 5, 0);
  wire::protoAppendBytesField(b, 10, input);
  wire::protoAppendBytesField(b, 11, ring_set);
  for (const Bytes& d : destinations) wire::protoAppendBytesField(b, 20, d);
  wire::protoAppendVarintField(b, 21, fee);
  wire::protoAppendBytesField(b, 22, Fixed32(asset));
  wire::protoAppendBytesField(b, 23, fee_block);
  wire::protoAppendBytesField(b, 32, action);
  wire::protoAppendBytesField(b, 30, alignment);
  const uint8_t options[] = {0x08, 0x01, 0x10, 0x40, 0x18, 0x40, 0x38, 0x01};
  wire::protoAppendBytesField(b, 40, options);
  return r;
}

// A refusal does not throw: the return code and the status inside the answer are separate results,
// and a caller must check both. Only an answer that does not parse throws.
ProofAnswer Prove(const Bytes& request) {
  XolunByteBuffer out{};
  ProofAnswer a;
  a.rc = xolun_transfer_proof_gen(request.data(), request.size(), &out);
  Bytes answer;
  if (out.ptr != nullptr) answer.assign(out.ptr, out.ptr + out.len);
  // The library owns the buffer, so it is copied and released before parsing, which may throw and
  // would otherwise leak it.
  xolun_free_byte_buffer(out);
  auto fields = Must(wire::parseProtoFields(answer), "proof answer");
  for (const auto& f : fields) {
    if (f.num == 1) a.status = f.u;
    if (f.num == 2) a.message.assign(f.bytes.begin(), f.bytes.end());
    if (f.num == 10 && a.artifact.empty()) a.artifact = f.bytes;
  }
  return a;
}

// Carries the whole artifact. Each linking tag becomes one input, and all inputs get the same
// ring.
wire::XolunNativeTxV1 TxV3(const Bytes& artifact, const std::vector<uint64_t>& ring) {
  const auto s = Must(wire::ParseXolunArtifactSummary(artifact), "artifact");
  wire::XolunNativeTxV1 tx;
  tx.Version = 3;
  tx.Fee = s.Fee;
  tx.RangeProof = artifact;
  for (const Hash32& ki : s.LinkingTagHashes) tx.Vin.push_back({ki, ring, {}});
  tx.Vout = s.Outputs;
  return tx;
}

// The rings are stripped from the artifact and replaced by global indices, the same ring for each
// input.
wire::XolunNativeTxV1 TxV20(const Bytes& artifact, const std::vector<uint64_t>& ring) {
  auto stripped = Must(wire::StripXolunArtifactInputRingsR1C20(artifact), "strip");
  for (auto& refs : stripped.Payload.RingGidxRefs) refs = ring;
  wire::XolunNativeTxV1 tx;
  tx.Version = 20;
  tx.Fee = stripped.Summary.Fee;
  tx.RangeProof = stripped.Payload.StrippedArtifact;
  for (const Hash32& ki : stripped.Summary.LinkingTagHashes) tx.Vin.push_back({ki, ring, {}});
  tx.Vout = stripped.Summary.Outputs;
  tx.CompactRef = stripped.Payload;
  // Returns the decoded copy rather than the one built above, so tests work with what survives the
  // wire format; leftover bytes count as a failure.
  const Bytes wire_form = tx.SerializeFull();
  auto decoded = Must(wire::ParseXolunNativeTxV1(wire_form), "decode v20");
  if (decoded.Consumed != wire_form.size()) Die("v20 encoding has trailing bytes");
  return decoded.Tx;
}

// Adds the outputs in artifact order, so element i of the result is the index of output i. It
// verifies nothing itself.
std::vector<uint64_t> Confirm(Chain& chain, const Bytes& artifact) {
  const auto s = Must(wire::ParseXolunArtifactSummary(artifact), "artifact");
  std::vector<uint64_t> gidx;
  for (const auto& o : s.Outputs) gidx.push_back(chain.Add(o));
  return gidx;
}

// Leaves s with a coinbase note, spent by a first transfer, and a note that came out of that
// transfer. mint must be at least 1999, since below that the second payment's unsigned subtraction
// wraps.
void MakeSpendable(Spendable& s, uint64_t mint) {
  BindWalletRuntime();
  s.coinbase_note = MintTo(s.chain, s.owner, mint).note;
  size_t real = 0;
  const auto ring = RingAround(s.chain, s.coinbase_note, real);
  // The two payments and the fee use up the mint exactly, odd amounts included: 10001 splits into
  // 5000, 4001 and the fee of 1000.
  const auto req = WriteTransferRequest(s.chain, s.coinbase_note, ring, real,
                                        {{&s.owner, mint / 2}, {&s.owner, mint - mint / 2 - 1000}}, 1000);
  const ProofAnswer a = Prove(req.bytes);
  if (a.rc != XOLUN_OK || a.status != XOLUN_STATUS_OK) Die("first transfer: " + a.message);
  // Verified before Confirm(), so the verifier sees the chain without this transfer's own outputs.
  Must(xolunconsensus::VerifyTxV3(TxV3(a.artifact, ring), &s.chain, xolunconsensus::DefaultConsensusLimits()),
       "first transfer verification");
  const auto outs = Confirm(s.chain, a.artifact);
  s.note = Receive(s.chain, outs[0], s.owner);
}

}  // namespace kwo::lattice_test
