/*
 * Writes and strictly parses the protobuf-style messages of a transfer artifact and derives the
 * hashes that bind them. Each parser pulls its fields through a Fields cursor in a fixed order and
 * then requires done(), so a missing, misplaced or extra field yields nullopt. Where a message
 * also has a writer here, both use the same field numbers in the same order and must change
 * together. WriteFields and WrittenSize share ForEachField, which keeps bytes and computed sizes
 * in step; PublicInputHash, SignedStatement and ArtifactDigest hash the bytes WriteFields gives
 * for their own field masks.
 */
#include "internal/artifact.h"

#include <algorithm>
#include <set>
#include <string_view>

#include "internal/codec.h"
#include "internal/commitment.h"
#include "internal/labels.h"

namespace kwo::lattice {
namespace {

// Walks the fields of a message in order, reading each strictly only when it is asked for, so a
// message with more fields than its layout has costs no more than the layout.
class Fields {
 public:
  explicit Fields(ByteSpan b) : b_(b) { Advance(); }
  bool ok() const { return ok_; }
  // True when every field was read and none is left (false after a field that does not read).
  bool done() const { return ok_ && !has_; }
  bool Peek(uint64_t num) const { return ok_ && has_ && cur_.num == num; }
  // A mismatch leaves the cursor where it is. A match is copied to taken_ because Advance
  // overwrites cur_, so the pointer holds only until the next successful call. If the field after
  // it is malformed, this one is still returned and the error shows later, in done().
  const PbField* Next(uint64_t num, int wire) {
    if (!Peek(num) || cur_.wire != wire) return nullptr;
    taken_ = cur_;
    Advance();
    return &taken_;
  }
  std::optional<uint64_t> Varint(uint64_t num) {
    const PbField* f = Next(num, kPbVarint);
    if (f == nullptr) return std::nullopt;
    return f->u;
  }
  // SIZE_MAX stands for any length. A field of the wrong length has already been consumed when
  // nullopt comes back, so it cannot be asked for again. The span points into the message, whose
  // buffer must outlive it.
  std::optional<ByteSpan> Bytes(uint64_t num, size_t want_len = SIZE_MAX) {
    const PbField* f = Next(num, kPbBytes);
    if (f == nullptr || (want_len != SIZE_MAX && f->bytes.size() != want_len)) return std::nullopt;
    return f->bytes;
  }
  // {1: 32 bytes}
  std::optional<Hash32> Fixed32(uint64_t num) {
    auto b = Bytes(num);
    if (!b) return std::nullopt;
    // The wrapper is a message of its own, 34 bytes in all: 0A 20 and then the hash. inner.done()
    // refuses anything after it.
    Fields inner(*b);
    auto v = inner.Bytes(1, 32);
    if (!v || !inner.done()) return std::nullopt;
    return ToHash(*v);
  }

 private:
  void Advance() {
    // The end of the input clears has_ but keeps ok_. A malformed field clears ok_ for good: Peek
    // then stays false, so Next neither advances again nor hands out a half-read cur_.
    has_ = pos_ < b_.size();
    if (has_ && !ReadField(b_, pos_, cur_)) ok_ = false;
  }
  ByteSpan b_;
  size_t pos_ = 0;
  bool ok_ = true, has_ = false;
  PbField cur_, taken_;
};

void PutFixed32Field(Bytes& out, uint64_t num, const Hash32& v) { PutBytesField(out, num, FieldOneValue(v)); }

constexpr uint64_t kAlignmentParameterSet = 19;

}  // namespace

Hash32 NativeAssetId() { return Sha256Of(AsBytes(labels::kNativeAssetLabel)); }

Bytes EncodeHeader(const Header& h) {
  Bytes out;
  PutVarintField(out, 1, h.version);
  PutVarintField(out, 2, h.network_id);
  PutVarintField(out, 3, h.parameter_set);
  PutFixed32Field(out, 4, h.crs_id);
  PutVarintField(out, 5, h.epoch);
  PutVarintField(out, 6, h.ring_size);
  PutVarintField(out, 7, h.input_count);
  PutVarintField(out, 8, h.output_count);
  PutFixed32Field(out, 9, h.asset);
  PutVarintField(out, 10, h.fee);
  PutVarintField(out, 11, h.proof_system);
  return out;
}

std::optional<Header> ParseHeader(ByteSpan b) {
  Fields f(b);
  Header h;
  // Declarators in one declaration are initialised left to right, so the fields are asked for in
  // the order 1, 2, 3. As arguments of a single function call they would lose that order.
  auto v1 = f.Varint(1), v2 = f.Varint(2), v3 = f.Varint(3);
  auto crs = f.Fixed32(4);
  auto v5 = f.Varint(5), v6 = f.Varint(6), v7 = f.Varint(7), v8 = f.Varint(8);
  auto asset = f.Fixed32(9);
  auto v10 = f.Varint(10), v11 = f.Varint(11);
  // Only presence, type and order are checked, plus the 32-byte length of the two hashes. A fee of
  // 0 must still be there as a field, and numbers such as ring_size are returned as read.
  if (!v1 || !v2 || !v3 || !crs || !v5 || !v6 || !v7 || !v8 || !asset || !v10 || !v11 || !f.done()) {
    return std::nullopt;
  }
  h.version = *v1;
  h.network_id = *v2;
  h.parameter_set = *v3;
  h.crs_id = *crs;
  h.epoch = *v5;
  h.ring_size = *v6;
  h.input_count = *v7;
  h.output_count = *v8;
  h.asset = *asset;
  h.fee = *v10;
  h.proof_system = *v11;
  return h;
}

Bytes EncodeOutput(const OutputView& o) {
  Bytes out;
  // The 64 extra bytes are room for the asset field, which takes 2 + 34 = 36, the scheme, and the
  // keys and lengths of the other fields.
  out.reserve(o.commitment.size() + o.kem_ciphertext.size() + o.payload.size() + o.context.size() + 64);
  PutFixed32Field(out, 1, o.asset);
  PutBytesField(out, 2, o.commitment);
  PutVarintField(out, 6, kEncryptionSchemeMLKEM);
  PutBytesField(out, 7, o.kem_ciphertext);
  PutBytesField(out, 8, o.payload);
  PutBytesField(out, 9, o.context);
  return out;
}

std::optional<OutputView> ParseOutput(ByteSpan b) {
  Fields f(b);
  OutputView o;
  auto asset = f.Fixed32(1);
  auto commitment = f.Bytes(2);
  auto scheme = f.Varint(6);
  auto kem = f.Bytes(7, kKemCiphertextBytes);
  auto payload = f.Bytes(8);
  auto context = f.Bytes(9, 32);
  // scheme is compared as an optional, so a missing field 6 is unequal to the constant and refused
  // like a wrong one. The commitment must be present, but its form is not examined here.
  if (!asset || !commitment || scheme != kEncryptionSchemeMLKEM || !kem || !payload || payload->empty() || !context ||
      !f.done()) {
    return std::nullopt;
  }
  o.asset = *asset;
  o.commitment = *commitment;
  o.kem_ciphertext = *kem;
  o.payload = *payload;
  o.context = *context;
  return o;
}

std::optional<FeeBlockView> ParseFeeBlock(ByteSpan b) {
  Fields f(b);
  auto fee = f.Varint(1);
  auto commitment = f.Bytes(2);
  auto unblinded = f.Varint(4);
  // Field 4 has to be present and equal to 1, since an empty optional also compares unequal to 1.
  if (!fee || !commitment || commitment->empty() || unblinded != 1 || !f.done()) return std::nullopt;
  return FeeBlockView{*fee, *commitment};
}

std::optional<Hash32> ParseAlignmentRecord(ByteSpan b) {
  Fields f(b);
  auto id = f.Bytes(1, kAlignmentIdBytes);
  auto transcript = f.Bytes(2);
  auto pih = f.Bytes(3);
  auto domain = f.Bytes(4, kAlignmentDomainBytes);
  auto crs = f.Bytes(5, 32);
  auto digest = f.Bytes(6, 32);
  auto parameter_set = f.Varint(7);
  auto ring_size = f.Varint(8);
  // The two labels must match byte for byte and fields 7 and 8 must hold the expected constants,
  // while id, domain and digest are held to their lengths only. Each null test stands before the
  // dereference it guards.
  if (!id || !transcript || !BytesEqual(*transcript, AsBytes(labels::kContextTranscriptAlignment)) || !pih ||
      !BytesEqual(*pih, AsBytes(labels::kContextPublicInputHash)) || !domain || !crs || !digest ||
      parameter_set != kAlignmentParameterSet || ring_size != kRingSize || !f.done()) {
    return std::nullopt;
  }
  // Only the crs hash is handed back. Bytes(5, 32) has already fixed its length, so the copy fills
  // h exactly.
  Hash32 h;
  std::copy(crs->begin(), crs->end(), h.begin());
  return h;
}

std::optional<std::vector<ByteSpan>> ParseRing(ByteSpan b) {
  Fields f(b);
  std::vector<ByteSpan> members;
  members.reserve(kRingSize);
  std::set<std::string_view> seen;
  while (!f.done() && members.size() < kRingSize) {
    auto m = f.Bytes(1);
    // insert().second is false for a member seen before, so two equal commitments spoil the ring.
    // A malformed field ends here as well, because done() stays false and Bytes then returns
    // nullopt.
    if (!m || !ReadCommitment(*m) || !seen.insert(AsString(*m)).second) return std::nullopt;
    members.push_back(*m);
  }
  // With one member too many the loop stops at kRingSize and done() is still false; with too few,
  // the count fails.
  if (!f.ok() || !f.done() || members.size() != kRingSize) return std::nullopt;
  return members;
}

// Holds fields 1 to 6 and leaves out signature and padding, so these bytes can be fixed before a
// signature exists. EncodeNativeProof appends the rest.
Bytes EncodeNativeProofCore(const NativeProofView& p) {
  Bytes out;
  // An opening with a 32-byte blind needs at most 2 + 11 + 34 = 47 bytes, so 64 for each is
  // enough. The two extra shares hold the small fields before them.
  out.reserve(p.owner_pk.size() + 64 * (p.openings.size() + 2));
  PutVarintField(out, 1, kNativeProofVersion);
  PutVarintField(out, 2, p.real_index);
  PutBytesField(out, 3, p.owner_pk);
  PutVarintField(out, 4, p.input_amount);
  PutBytesField(out, 5, p.input_blind);
  for (const Opening& o : p.openings) {
    Bytes entry;
    PutVarintField(entry, 1, o.amount);
    PutBytesField(entry, 2, o.blind);
    PutBytesField(out, 6, entry);
  }
  return out;
}

Bytes EncodeNativeProof(const NativeProofView& p) {
  Bytes out = EncodeNativeProofCore(p);
  out.reserve(out.size() + p.signature.size() + p.padding.size() + 16);
  PutBytesField(out, 7, p.signature);
  // ParseNativeProof refuses an empty field 15, so a proof without padding must omit the field
  // altogether.
  if (!p.padding.empty()) PutBytesField(out, 15, p.padding);
  return out;
}

std::optional<NativeProofView> ParseNativeProof(ByteSpan b) {
  Fields f(b);
  NativeProofView p;
  auto version = f.Varint(1);
  auto real_index = f.Varint(2);
  auto pk = f.Bytes(3, kOwnerPublicKeyBytes);
  auto input_amount = f.Varint(4);
  auto input_blind = f.Bytes(5, 32);
  if (version != kNativeProofVersion || !real_index || !pk || !input_amount || !input_blind) return std::nullopt;
  // Openings repeat until another field number comes up. Having none is accepted here, and the
  // limit is tested before each push, so at most kMaxOutputs are stored.
  while (f.Peek(6)) {
    auto entry = f.Bytes(6);
    if (!entry || p.openings.size() == kMaxOutputs) return std::nullopt;
    Fields e(*entry);
    auto amount = e.Varint(1);
    auto blind = e.Bytes(2, 32);
    if (!amount || !blind || !e.done()) return std::nullopt;
    p.openings.push_back({*amount, *blind});
  }
  auto sig = f.Bytes(7, kOwnerSignatureBytes);
  if (!sig) return std::nullopt;
  if (f.Peek(15)) {
    auto padding = f.Bytes(15);
    if (!padding || padding->empty()) return std::nullopt;
    p.padding = *padding;
  }
  if (!f.done()) return std::nullopt;
  p.real_index = *real_index;
  p.owner_pk = *pk;
  p.input_amount = *input_amount;
  p.input_blind = *input_blind;
  p.signature = *sig;
  return p;
}

namespace {

// The present fields of a, in canonical order, restricted to `fields`.
template <typename Fn>
void ForEachField(const ArtifactView& a, unsigned fields, Fn&& fn) {
  // A selected field is passed on even when its content is empty, because ParseTransferArtifact
  // requires the field itself to be present. The calls below follow the order in which that parser
  // reads.
  auto one = [&](unsigned bit, uint64_t num, ByteSpan content) {
    if (fields & bit) fn(num, content);
  };
  one(kFHeader, 1, a.header);
  one(kFRing, 10, a.ring);
  one(kFLinkingTag, 11, a.linking_tag);
  if (fields & kFOutputs) {
    for (ByteSpan o : a.outputs) fn(20, o);
  }
  one(kFFeeBlock, 21, a.fee_block);
  one(kFCompactProof, 30, a.compact_proof);
  one(kFNativeProof, 32, a.native_proof);
  one(kFExtra, 40, a.extra);
  one(kFAction, 41, a.action);
  one(kFDigest, 50, a.digest);
  one(kFSizeProfile, 51, a.size_profile);
}

void PutProfileField(Bytes& out, uint64_t num, uint64_t v) { PutVarintField(out, num, v); }

}  // namespace

// The exact size is worked out first, so the buffer need not grow while it is filled.
Bytes WriteFields(const ArtifactView& a, unsigned fields) {
  Bytes out;
  out.reserve(WrittenSize(a, fields));
  ForEachField(a, fields, [&](uint64_t num, ByteSpan content) { PutBytesField(out, num, content); });
  return out;
}

// Adds up sizes without building any bytes. A 32-byte digest in field 50, for example, counts 2
// for the key, 1 for the length and 32 for the content, 35 in all.
size_t WrittenSize(const ArtifactView& a, unsigned fields) {
  size_t n = 0;
  ForEachField(a, fields, [&](uint64_t num, ByteSpan content) { n += BytesFieldSize(num, content.size()); });
  return n;
}

std::optional<ArtifactView> ParseTransferArtifact(ByteSpan b) {
  if (b.size() > kMaxArtifactBytes) return std::nullopt;
  Fields f(b);
  ArtifactView a;
  auto header = f.Bytes(1), ring = f.Bytes(10), tag = f.Bytes(11);
  if (!header || !ring || !tag) return std::nullopt;
  // The number of outputs has no limit of its own here; the size test at the top bounds it. At
  // least one is required below.
  while (f.Peek(20)) {
    auto o = f.Bytes(20);
    if (!o) return std::nullopt;
    a.outputs.push_back(*o);
  }
  auto fee = f.Bytes(21), compact = f.Bytes(30), native = f.Bytes(32), extra = f.Bytes(40), action = f.Bytes(41),
       digest = f.Bytes(50, 32), profile = f.Bytes(51);
  if (a.outputs.empty() || !fee || !compact || !native || !extra || !action || !digest || !profile || !f.done()) {
    return std::nullopt;
  }
  a.header = *header;
  a.ring = *ring;
  a.linking_tag = *tag;
  a.fee_block = *fee;
  a.compact_proof = *compact;
  a.native_proof = *native;
  a.extra = *extra;
  a.action = *action;
  a.digest = *digest;
  a.size_profile = *profile;
  return a;
}

// The profile states sizes that include the profile itself, so it is found by repetition, starting
// from an empty one. The lengths of the other fields must be final before the call, since they are
// what it records.
Bytes ComputeSizeProfile(const ArtifactView& a) {
  const size_t artifact_base = WrittenSize(a, kFAll & ~kFSizeProfile);
  const size_t preimage_base = WrittenSize(a, kFPreimage & ~kFSizeProfile);
  size_t outputs = 0;
  for (ByteSpan o : a.outputs) outputs += o.size();
  Bytes raw;
  for (int pass = 0; pass < 16; ++pass) {
    // The size field 51 would have with the previous pass's profile: for 40 bytes, 2 + 1 + 40 =
    // 43.
    const size_t field51 = BytesFieldSize(51, raw.size());
    Bytes enc;
    PutProfileField(enc, 1, 1);
    PutProfileField(enc, 2, artifact_base + field51);
    PutProfileField(enc, 3, preimage_base + field51);
    PutProfileField(enc, 4, a.compact_proof.size());
    PutProfileField(enc, 5, a.native_proof.size());
    PutProfileField(enc, 6, a.extra.size());
    PutProfileField(enc, 7, a.action.size());
    PutProfileField(enc, 8, a.ring.size());
    PutProfileField(enc, 9, a.linking_tag.size());
    PutProfileField(enc, 10, outputs);
    PutProfileField(enc, 11, a.fee_block.size());
    PutProfileField(enc, 12, a.header.size());
    PutProfileField(enc, 13, 32);
    PutProfileField(enc, 14, raw.size());
    // An unchanged encoding means the sizes it states are those of the profile it was computed
    // from, so it describes itself correctly.
    if (enc == raw) break;
    raw = std::move(enc);
  }
  return raw;
}

Hash32 PublicInputHash(const ArtifactView& a) {
  return NodeDomainHash(labels::kPublicInput, WriteFields(a, kFPreimage));
}

// A zero byte ends each of the three labels, which marks where one stops and the next begins; the
// hash comes last.
Bytes VerifierContext(const Hash32& public_input_hash) {
  Bytes out;
  out.reserve(kVerifierContextBytes);
  Append(out, AsBytes(labels::kContextTransferDomain));
  out.push_back(0);
  Append(out, AsBytes(labels::kContextTranscriptAlignment));
  out.push_back(0);
  Append(out, AsBytes(labels::kContextPublicInputHash));
  out.push_back(0);
  Append(out, public_input_hash);
  return out;
}

// The index and hashes have fixed widths, the commitment is preceded by its length and the linking
// tag is reduced to 32 bytes, so bytes cannot shift from one input to its neighbour unnoticed.
Hash32 TransferNoteContext(const Hash32& crs_id, uint64_t index, const Hash32& asset, ByteSpan commitment,
                           ByteSpan linking_tag) {
  return Sha256()
      .Update(labels::kTransferNoteContext)
      .Update(crs_id)
      .UpdateU64(index)
      .Update(asset)
      .UpdateU64(commitment.size())
      .Update(commitment)
      .Update(Sha256Of(linking_tag))
      .Final();
}

Hash32 SignedStatement(const ArtifactView& a, ByteSpan native_proof_core) {
  return Sha256()
      .Update(labels::kSignedStatement)
      .Update(WriteFields(a, kFStatement))
      .UpdateU64(native_proof_core.size())
      .Update(native_proof_core)
      .Final();
}

// No lengths are needed: the statement is always 32 bytes and the signature is whatever follows.
Hash32 CompactProof(const Hash32& statement, ByteSpan signature) {
  return Sha256().Update(labels::kCompactProof).Update(statement).Update(signature).Final();
}

// Must be computed again after a change to any field in kFDigested.
Hash32 ArtifactDigest(const ArtifactView& a) {
  return Sha256().Update(labels::kArtifactDigest).Update(WriteFields(a, kFDigested)).Final();
}

}  // namespace kwo::lattice
