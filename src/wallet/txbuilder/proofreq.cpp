/*
 * Turns one prepared spend into the bytes of its transfer proof. buildWalletTransferArtifactV3
 * drives the flow: it checks the input's witness and ring, replaces the stored commitment with the
 * chain's, validates the shape, encodes the request, configures the native library, runs the proof
 * and unpacks the answer. The order matters, because the request and its alignment digest both
 * read the commitment that the re-binding step may have changed. The request struct is shared by
 * the steps, and only the re-binding writes to it. Buffers that carry witness material are wiped
 * once their bytes have been copied onward or used.
 */
#include "wallet/txbuilder/proofreq.h"

#include <algorithm>
#include <unordered_set>

#include "base/checked.h"
#include "base/gofmt.h"
#include "base/hex.h"
#include "crypto/backend/xolunffi/xolunffi.h"
#include "hash/hash.h"
#include "kwosolvane/kwosolvane.h"
#include "wallet/txbuilder/labels.h"
#include "wallet/txbuilder/notes.h"
#include "wire/xolun/artifact.h"
#include "xolunconsensus/labels.h"
#include "xolunnative/xolunnative.h"

namespace kwo::wallet::txbuilder {
namespace {

namespace ffi = crypto::backend::xolunffi;

// Fields of the init message: runtime-mode word and proof-size ceiling, as the consensus side
// sends them.
constexpr std::string_view kRuntimeModeWord = "pqprod";
// 32 MiB, which is 2^25 and so takes four varint bytes. The init message then comes to 6 prefix
// bytes, 8 for the mode word and 5 for this field, 19 in all.
constexpr uint64_t kInitMaxProofBytes = 33554432;

Hash32 Sha256Of(std::string_view label) { return hash::Sha256(AsBytes(label)); }

bool AllZero(const Hash32& h) {
  return std::all_of(h.begin(), h.end(), [](uint8_t c) { return c == 0; });
}

// Fields 1 = 1, 2 = 1, 3 = 19, opening both configuration messages.
void AppendConfigPrefix(Bytes& out) {
  // With parameter set 19 the prefix is the six bytes 08 01 10 01 18 13. The proof request opens
  // with it too, so a change here alters all three messages.
  protoAppendVarintField(out, 1, 1);
  protoAppendVarintField(out, 2, 1);
  protoAppendVarintField(out, 3, kWalletParameterSet);
}

// "<what>: %w; %s" with the status detail of the library's output when it has one.
Error configFailure(std::string_view what, const Error& err, ByteSpan out) {
  // The detail is empty when the output is empty, does not parse, or has status 0 and no message.
  // The text then ends with the wrapped error instead of a dangling separator.
  const std::string detail = transferProofStatusDetail(out);
  if (detail.empty()) return Errorf("%s: %w", what, err);
  return Errorf("%s: %w; %s", what, err, detail);
}

// Builds a format string, not finished text. The result starts with %w, so the first argument
// given to Errorf must be the error to wrap: "fee overflow marker=%s" takes the error and then the
// marker.
std::string r1c19l(std::string_view what) { return std::string("%w: r1c19l ") + std::string(what); }

}  // namespace

// These four values are hashes of fixed labels, so editing a label changes the value everywhere it
// is used. The CRS id loaded into the library and the one in request field 4 both come from this
// function and have to stay equal.
Hash32 defaultXolunV3CRSID() { return Sha256Of(labels::kWalletCRSBinding); }
Hash32 walletCRSSeedA() { return Sha256Of(labels::kWalletCRSSeedA); }
Hash32 walletCRSSeedH() { return Sha256Of(labels::kWalletCRSSeedH); }
Hash32 walletTransferActionDigest() { return Sha256Of(labels::kWalletTransferAction); }

Bytes buildXolunInitConfigPB() {
  Bytes out;
  AppendConfigPrefix(out);
  protoAppendBytesField(out, 4, AsBytes(kRuntimeModeWord));
  protoAppendVarintField(out, 7, kInitMaxProofBytes);
  return out;
}

// The seeds go in as bare 32-byte fields, while the id is wrapped in a one-field message. That
// gives 6 prefix bytes, 34 for each seed and 36 for the id, 110 in all.
Bytes buildXolunDefaultCrsConfigPB(const Hash32& crsID) {
  Bytes out;
  AppendConfigPrefix(out);
  protoAppendBytesField(out, 4, walletCRSSeedA());
  protoAppendBytesField(out, 5, walletCRSSeedH());
  protoAppendBytesField(out, 6, protoBytesValue(crsID));
  return out;
}

// Stops at the first step that fails and does not undo the earlier ones. The next call starts
// again from global init.
Status ensureXolunNativeProofRuntimeBound(const Hash32& crsID) {
  if (auto st = ffi::GlobalInit(); !st) {
    return Fail(Errorf("xolun native proof runtime global init failed: %w", st.error()));
  }
  // Init and LoadCRS hand back an output buffer that may explain a failure, so their errors go
  // through configFailure. GlobalInit and SetRuntimeMode give only a status.
  if (ffi::Output o = ffi::Init(buildXolunInitConfigPB()); !o.status) {
    return Fail(configFailure("xolun native proof runtime init failed", o.status.error(), o.bytes));
  }
  if (ffi::Output o = ffi::LoadCRS(buildXolunDefaultCrsConfigPB(crsID)); !o.status) {
    return Fail(configFailure("xolun native proof CRS bind failed", o.status.error(), o.bytes));
  }
  if (auto st = ffi::SetRuntimeMode(kWalletRuntimeMode); !st) {
    return Fail(Errorf("xolun native proof runtime mode failed: %w", st.error()));
  }
  if (!ffi::ProductTargetV19RC1Ready()) {
    return Fail(Error("xolun v19-only proof backend unavailable after CRS/runtime init"));
  }
  return Ok();
}

// The parts are joined with no lengths or separators, so "ab","c" and "a","bc" yield the same
// commitment. Callers need parts whose boundaries are fixed, as in buildFeeCommitment: a constant
// label, 32 bytes and 8 bytes.
Bytes encodeCommitmentFromSeed(std::span<const ByteSpan> parts) {
  Bytes pre;
  size_t n = labels::kCommitmentSeed.size();
  for (ByteSpan p : parts) n += p.size();
  pre.reserve(n);
  Append(pre, AsBytes(labels::kCommitmentSeed));
  for (ByteSpan p : parts) Append(pre, p);
  const Hash32 d = hash::Sha256(pre);
  return protoBytesValue(encodeEncodedPolyVec2FromSeed(d));
}

Bytes encodeCommitmentFromSeed(std::initializer_list<ByteSpan> parts) {
  return encodeCommitmentFromSeed(std::span<const ByteSpan>(parts.begin(), parts.size()));
}

Bytes buildFeeBlock(uint64_t amount, ByteSpan commitment) {
  Bytes out;
  // The 16 spare bytes cover the worst case for commitments under 16384 bytes: 11 for the amount's
  // tag and longest varint, 3 for the commitment's tag and length, and 2 for field 4.
  out.reserve(commitment.size() + 16);
  protoAppendVarintField(out, 1, amount);
  protoAppendBytesField(out, 2, commitment);
  protoAppendVarintField(out, 4, 1);
  return out;
}

Bytes buildFeeCommitment(const Hash32& assetID, uint64_t fee) {
  Bytes feeLE;
  PutU64LE(feeLE, fee);
  return encodeCommitmentFromSeed({AsBytes(labels::kFeeCommitment), ByteSpan(assetID), ByteSpan(feeLE)});
}

Bytes buildProverOptions() {
  Bytes out;
  protoAppendVarintField(out, 1, 1);
  protoAppendVarintField(out, 2, kWalletRingSize);
  protoAppendVarintField(out, 3, kWalletRingSize);
  protoAppendVarintField(out, 7, 1);
  return out;
}

// buildTransferProofGenRequest resolves the id once and uses it for the real input, every
// destination, the fee and the alignment record, so all of them name the same asset.
Hash32 transferAssetID(const ResolvedInput& in) {
  return AllZero(in.Output.XolunAssetID) ? xolunnative::NativeAssetID() : in.Output.XolunAssetID;
}

Result<Bytes> buildTransferRealInput(const ResolvedInput& in, const Hash32& assetID) {
  if (!in.Ring) return Fail(Errorf("%w: missing 64-member ring", Error(ErrXolunV3NotReady)));
  const store::OwnedOutput& o = in.Output;

  Bytes note;
  note.reserve(o.XolunRawCommitment.size() + 64);
  protoAppendBytesField(note, 2, protoBytesValue(assetID));
  protoAppendVarintField(note, 3, o.Amount);
  protoAppendBytesField(note, 4, o.XolunRawCommitment);

  Bytes secret;
  // Reserving up front keeps the appends in one allocation, so the wipe at the end covers the only
  // buffer this secret message occupied. The seeds below are handled the same way.
  secret.reserve(o.XolunSpendSecret.size() + 8);
  protoAppendVarintField(secret, 1, 1);
  protoAppendBytesField(secret, 2, o.XolunSpendSecret);

  Bytes seeds;
  seeds.reserve(o.XolunSameWitnessSeed.size() + o.XolunMaskingSeed.size());
  Append(seeds, o.XolunSameWitnessSeed);
  Append(seeds, o.XolunMaskingSeed);

  Bytes out;
  out.reserve(note.size() + secret.size() + seeds.size() + 16);
  protoAppendBytesField(out, 1, note);
  protoAppendBytesField(out, 2, secret);
  // The index goes through a signed 64-bit type, so a negative value would be sign-extended into a
  // ten-byte varint. validateWalletTransferCanonicalR1C19L has already limited it to 0 to 63 in
  // the full build.
  protoAppendVarintField(out, 3, uint64_t(int64_t(in.Ring->RealIndex)));
  protoAppendBytesField(out, 4, seeds);
  // The returned message now holds copies of both buffers, so these can go. The result is itself
  // secret, and the caller must wipe it.
  SecureWipe(secret);
  SecureWipe(seeds);
  return out;
}

Result<Bytes> buildRingCommitmentSet(const walletTransferArtifactRequest& req) {
  if (req.Inputs.empty() || !req.Inputs[0].Ring) {
    return Fail(Errorf("%w: missing 64-member ring", Error(ErrXolunV3NotReady)));
  }
  Bytes out;
  out.reserve(kRingCommitmentSetReserveBytes);
  // Ring order is kept, so entry i is the commitment of Members[i], and RealIndex is a position in
  // that same ring. Each member costs one resolver look-up, and one failure abandons the whole
  // set.
  for (uint64_t gidx : req.Inputs[0].Ring->Members) {
    const Bytes c = KWO_TRY(canonicalWireRawCommitmentByGIDXR1N(req.Resolver, gidx));
    protoAppendBytesField(out, 1, c);
  }
  return out;
}

Bytes buildTransferDestination(const Recipient& out, const Hash32& assetID, const XolunV3Witness& w,
                               ByteSpan membershipCommitment) {
  Bytes key;
  key.reserve(out.MLKEMPublicKey.size() + 16);
  protoAppendVarintField(key, 2, 2);
  protoAppendBytesField(key, 10, out.MLKEMPublicKey);
  protoAppendVarintField(key, 11, kXolunBindingMLKEMParamSet);

  // The binding is built from the output's witness, so it is wiped after being copied into the
  // destination. The returned message still contains it, and the caller wipes that.
  Bytes binding = BuildXolunV3DestinationBinding(out.MLKEMPublicKey, w, {});

  Bytes d;
  d.reserve(key.size() + binding.size() + membershipCommitment.size() + 64);
  protoAppendBytesField(d, 1, key);
  protoAppendBytesField(d, 2, protoBytesValue(assetID));
  protoAppendVarintField(d, 3, out.Amount);
  protoAppendBytesField(d, 4, binding);
  if (!membershipCommitment.empty()) protoAppendBytesField(d, 10, membershipCommitment);
  SecureWipe(binding);
  return d;
}

Hash32 transcriptAlignmentDigest(const walletTransferArtifactRequest& req, const Hash32& assetID, const Hash32& crsID,
                                 const Hash32& actionDigest) {
  Bytes pre;
  // The reserve follows the layout: the label and its zero byte, three 32-byte ids, five u64
  // values, room for the raw commitment, then 67 u64 values for the global index, real index,
  // member count and 64 members.
  pre.reserve(labels::kAlignmentDomain.size() + 1 + 3 * 32 + 5 * 8 + 2048 + 8 * (kWalletRingSize + 3));
  Append(pre, AsBytes(labels::kAlignmentDomain));
  pre.push_back(0);
  Append(pre, assetID);
  Append(pre, crsID);
  Append(pre, actionDigest);
  PutU64LE(pre, kWalletParameterSet);
  PutU64LE(pre, kWalletRingSize);
  PutU64LE(pre, uint64_t(req.Inputs.size()));
  PutU64LE(pre, uint64_t(req.Outputs.size()));
  PutU64LE(pre, req.Fee);
  // With any other number of inputs the digest covers only the ids, profile values, counts and
  // fee. The stored commitment enters here, so the digest has to be computed after re-binding.
  if (req.Inputs.size() == 1) {
    const ResolvedInput& in = req.Inputs[0];
    PutU64LE(pre, in.Output.GIDX);
    Append(pre, in.Output.XolunRawCommitment);
    if (in.Ring) {
      PutU64LE(pre, uint64_t(int64_t(in.Ring->RealIndex)));
      PutU64LE(pre, uint64_t(in.Ring->Members.size()));
      for (uint64_t m : in.Ring->Members) PutU64LE(pre, m);
    }
  }
  const Hash32 once = hash::Sha256(pre);
  return hash::Sha256(once);
}

Bytes r1oTranscriptAlignmentExtraData(const walletTransferArtifactRequest& req, const Hash32& assetID,
                                      const Hash32& crsID, const Hash32& actionDigest) {
  Bytes out;
  out.reserve(kTranscriptAlignmentRecordBytes);
  protoAppendBytesField(out, 1, AsBytes(labels::kAlignmentRecordID));
  protoAppendBytesField(out, 2, AsBytes(xolunconsensus::labels::kTranscriptAlignment));
  protoAppendBytesField(out, 3, AsBytes(xolunconsensus::labels::kPublicInputHash));
  protoAppendBytesField(out, 4, AsBytes(labels::kAlignmentDomain));
  protoAppendBytesField(out, 5, crsID);
  protoAppendBytesField(out, 6, transcriptAlignmentDigest(req, assetID, crsID, actionDigest));
  protoAppendVarintField(out, 7, kWalletParameterSet);
  protoAppendVarintField(out, 8, kWalletRingSize);
  return out;
}

// Two calls with the same spend give different bytes, because each output draws a new witness. The
// diagnostics digest therefore identifies one particular request, not the spend.
Result<Bytes> buildTransferProofGenRequest(const walletTransferArtifactRequest& req) {
  if (req.Inputs.empty()) return Fail(ErrXolunV3RequiresOneInput);
  const ResolvedInput& in = req.Inputs[0];
  const Hash32 asset = transferAssetID(in);
  const Hash32 crsID = defaultXolunV3CRSID();
  const Hash32 action = walletTransferActionDigest();

  Bytes out;
  out.reserve(kTransferRequestReserveBytes);
  AppendConfigPrefix(out);
  protoAppendBytesField(out, 4, protoBytesValue(crsID));
  // The writer does not skip zero values, so field 5 is present on the wire.
  protoAppendVarintField(out, 5, 0);

  // An early return here needs no wipe, since the request so far holds only constants.
  Bytes real = KWO_TRY(buildTransferRealInput(in, asset));
  protoAppendBytesField(out, 10, real);
  SecureWipe(real);
  // From here the request holds the input's spend secret: wipe it on every way out but success.
  auto fail = [&out](Error e) {
    SecureWipe(out);
    return Fail(std::move(e));
  };

  // The error is checked by hand because KWO_TRY would return without wiping the request.
  auto ring = buildRingCommitmentSet(req);
  if (!ring) return fail(ring.error());
  protoAppendBytesField(out, 11, *ring);

  for (const Recipient& r : req.Outputs) {
    auto w = NewXolunV3Witness();
    if (!w) return fail(w.error());
    // The commitment comes from the same seed and spend secret that go into the destination
    // binding, so whoever holds that witness can derive it again. This is the same derivation the
    // re-binding step applies to an input.
    ffi::Output mc = ffi::DeriveMembershipCommitmentV19(w->SameWitnessSeed, w->SpendSecret);
    if (!mc.status) {
      SecureWipe(w->SpendSecret);
      return fail(Errorf("derive output membership commitment: %w", mc.status.error()));
    }
    Bytes dest = buildTransferDestination(r, asset, *w, mc.bytes);
    protoAppendBytesField(out, 20, dest);
    SecureWipe(dest);
    SecureWipe(w->SpendSecret);
  }

  protoAppendVarintField(out, 21, req.Fee);
  protoAppendBytesField(out, 22, protoBytesValue(asset));
  // The fee appears both in field 21 and inside this block, where the commitment is also derived
  // from it. All three must use the same value.
  protoAppendBytesField(out, 23, buildFeeBlock(req.Fee, buildFeeCommitment(asset, req.Fee)));
  // The action digest precedes the alignment record: the library reads them in this order.
  protoAppendBytesField(out, 32, action);
  protoAppendBytesField(out, 30, r1oTranscriptAlignmentExtraData(req, asset, crsID, action));
  protoAppendBytesField(out, 40, buildProverOptions());
  return out;
}

// Fails on a null resolver, on an index the resolver has no output for, and on an output whose
// ECDHInfo does not parse as a v3 note. The reason for a failed parse is kept in the wrapped
// error.
Result<Bytes> canonicalWireRawCommitmentByGIDXR1N(OutputResolverGidx* resolver, uint64_t gidx) {
  if (resolver == nullptr) return Fail(ErrResolverRequired);
  std::optional<wire::TxOutXolunNative> out = KWO_TRY(resolver->GetOutputByGidx(gidx));
  if (!out) return Fail(Errorf("missing v3 ring member gidx=%d", gidx));
  auto note = ParseXolunEncryptedOutputNote(out->ECDHInfo);
  if (!note) return Fail(Errorf("ring member gidx=%d is not v3-native: %w", gidx, note.error()));
  return std::move(note->RawCommitment);
}

// Suppose the record stores A and the chain holds B. If the witness derives B, the record becomes
// B; if it derives C, the call fails and the record keeps A. When A already equals B, nothing is
// derived.
Status rebindRealInputToCanonicalWireCommitmentR1N(walletTransferArtifactRequest& req) {
  if (req.Inputs.size() != 1) return Fail(ErrXolunV3RequiresOneInput);
  store::OwnedOutput& o = req.Inputs[0].Output;
  Bytes wireRaw = KWO_TRY(canonicalWireRawCommitmentByGIDXR1N(req.Resolver, o.GIDX));
  if (wireRaw == o.XolunRawCommitment) return Ok();

  ffi::Output derived = ffi::DeriveMembershipCommitmentV19(o.XolunSameWitnessSeed, o.XolunSpendSecret);
  if (!derived.status) {
    return Fail(Errorf("R1N selected_gidx=%d cannot derive witness commitment for canonical wire rebind: %w; marker=%s",
                       o.GIDX, derived.status.error(), kMarkerSelectedGidxWireInput));
  }
  if (derived.bytes != wireRaw) {
    return Fail(Errorf(
        "R1N selected_gidx=%d witness does not open canonical wire commitment; selected_raw_commitment_hash=%s "
        "selected_wire_raw_commitment_hash=%s derived_commitment_hash=%s; no_broadcast=true; marker=%s",
        o.GIDX, shortHash8(o.XolunRawCommitment), shortHash8(wireRaw), shortHash8(derived.bytes),
        kMarkerSelectedGidxWireInput));
  }
  // This changes the caller's record, and the change stays even if a later step of the build
  // fails.
  o.XolunRawCommitment = std::move(wireRaw);
  return Ok();
}

Status validateWalletTransferCanonicalR1C19L(const walletTransferArtifactRequest& req) {
  const std::string_view mk = kMarkerCanonicalFfiPrecheck;
  if (req.Inputs.size() != 1) {
    return Fail(Errorf(r1c19l("expected one input; marker=%s"), Error(ErrXolunV3RequiresOneInput), mk));
  }
  const ResolvedInput& in = req.Inputs[0];
  const Error notReady(ErrXolunV3NotReady);
  const size_t ringSize = in.Ring ? in.Ring->Members.size() : 0;
  // Later checks read Ring without testing it again, so this one has to come first.
  if (!in.Ring || ringSize != kWalletRingSize) {
    return Fail(Errorf(r1c19l("ring_size=%d expected=%d marker=%s"), notReady, ringSize, kWalletRingSize, mk));
  }
  const int realIndex = in.Ring->RealIndex;
  if (realIndex < 0 || uint64_t(realIndex) >= kWalletRingSize) {
    return Fail(Errorf(r1c19l("real_index=%d ring_size=%d marker=%s"), notReady, realIndex, kWalletRingSize, mk));
  }
  std::unordered_set<uint64_t> seen;
  seen.reserve(ringSize);
  for (uint64_t m : in.Ring->Members) {
    // A repeated member would make the ring smaller than it looks: 64 entries with one repeat hide
    // the input among only 63 outputs.
    if (!seen.insert(m).second) return Fail(Errorf(r1c19l("duplicate ring gidx=%d marker=%s"), notReady, m, mk));
  }
  if (!seen.contains(in.Output.GIDX)) {
    return Fail(Errorf(r1c19l("selected_gidx=%d not in ring marker=%s"), notReady, in.Output.GIDX, mk));
  }
  uint64_t sum = 0;
  for (size_t i = 0; i < req.Outputs.size(); ++i) {
    const size_t pkLen = req.Outputs[i].MLKEMPublicKey.size();
    if (pkLen != kMLKEM768PublicKeyBytes) {
      return Fail(Errorf(r1c19l("output=%d mlkem_pk_len=%d marker=%s"), Error(ErrXolunV3RequiresMLKEMAddress), i,
                         pkLen, mk));
    }
    // Checked addition is what makes the final comparison meaningful. With wrapping sums, outputs
    // of 2^64-1 and 2 plus a fee of 99 would come to 100 and match an input of 100.
    auto next = CheckedAdd(sum, req.Outputs[i].Amount);
    if (!next) return Fail(Errorf(r1c19l("output amount overflow marker=%s"), notReady, mk));
    sum = *next;
  }
  auto total = CheckedAdd(sum, req.Fee);
  if (!total) return Fail(Errorf(r1c19l("fee overflow marker=%s"), notReady, mk));
  // Equality is required, so change has to be listed as an output. An input of 100 passes with
  // outputs 70 and 25 and fee 5, and fails with fee 4.
  if (*total != in.Output.Amount) {
    return Fail(Errorf(r1c19l("amount conservation mismatch input=%d outputs=%d fee=%d marker=%s"), notReady,
                       in.Output.Amount, sum, req.Fee, mk));
  }
  return Ok();
}

// Fields are taken in input order and field 10 ends the scan. Status 1 followed by an artifact
// returns it, status 7 followed by an artifact is a rejection quoting the message, and a response
// without field 10 reports that no artifact came.
Result<Bytes> parseTransferProofGenResponse(ByteSpan response) {
  std::vector<protoField> fields = KWO_TRY(parseProtoFields(response));
  uint64_t status = 0;
  std::string message;
  for (protoField& f : fields) {
    switch (f.num) {
      case 1: status = f.u; break;
      case 2: message.assign(f.bytes.begin(), f.bytes.end()); break;
      case 10: {
        // Parsing serves only as a check and the summary is dropped. A malformed artifact returns
        // the parse error whatever the status was.
        KWO_TRY(wire::ParseXolunArtifactSummary(f.bytes));
        // An absent status reads as 0 and is accepted like 1. The field owns a copy of its bytes,
        // so they can be moved out to the caller.
        if (status == 0 || status == 1) return std::move(f.bytes);
        return Fail(Errorf("xolun proof generation rejected: status=%d message=%q", status, message));
      }
      default: break;
    }
  }
  return Fail(Errorf("xolun proof generation returned no artifact: status=%d message=%q", status, message));
}

// Runs while another error is being reported, so an unreadable buffer gives an empty string
// instead of a second error. If a field repeats, the last one wins.
std::string transferProofStatusDetail(ByteSpan out) {
  if (out.empty()) return {};
  auto fields = parseProtoFields(out);
  if (!fields) return {};
  uint64_t status = 0;
  std::string message;
  for (const protoField& f : *fields) {
    if (f.num == 1) status = f.u;
    if (f.num == 2) message.assign(f.bytes.begin(), f.bytes.end());
  }
  if (status == 0 && message.empty()) return {};
  return Sprintf("native_status=%d native_message=%q", status, message);
}

std::string shortHash8(ByteSpan b) {
  const Hash32 h = hash::Sha256(b);
  return HexEncode(ByteSpan(h.data(), 8));
}

std::string walletTransferNativePayloadDiagR1C19L(const walletTransferArtifactRequest& req, ByteSpan requestBytes) {
  const Hash32 digest = hash::Sha256(requestBytes);
  uint64_t outputSum = 0;
  for (const Recipient& r : req.Outputs) outputSum += r.Amount;  // modulo 2^64 by design

  uint64_t inputAmount = 0, selectedGIDX = 0;
  size_t ringSize = 0;
  // The value -1 marks an input without a ring, because 0 is a valid position.
  int64_t realIndex = -1;
  // An empty hash means it was not computed. An empty commitment still prints 16 digits, since it
  // is hashed too.
  std::string rawHash, wireHash;
  if (req.Inputs.size() == 1) {
    const ResolvedInput& in = req.Inputs[0];
    inputAmount = in.Output.Amount;
    selectedGIDX = in.Output.GIDX;
    rawHash = shortHash8(in.Output.XolunRawCommitment);
    if (in.Ring) {
      ringSize = in.Ring->Members.size();
      realIndex = in.Ring->RealIndex;
      // A failed look-up leaves the hash empty and its error is dropped, so the diagnostics can
      // always be produced.
      if (auto w = canonicalWireRawCommitmentByGIDXR1N(req.Resolver, in.Output.GIDX)) wireHash = shortHash8(*w);
    }
  }
  return Sprintf(
      "r1c19l_native_payload{payload_digest=%x payload_bytes=%d inputs=%d outputs=%d input_amount=%d output_sum=%d "
      "fee=%d selected_gidx=%d ring_size=%d real_index=%d selected_raw_hash=%s selected_wire_raw_hash=%s "
      "public_input_compare=quote_build_shape_bound marker=%s compare_marker=%s canonical_marker=%s "
      "status_branch_marker=%s}",
      ByteSpan(digest.data(), 12), requestBytes.size(), req.Inputs.size(), req.Outputs.size(), inputAmount,
      outputSum, req.Fee, selectedGIDX, ringSize, realIndex, rawHash, wireHash, kMarkerNativePayloadShape,
      kMarkerPublicInputHashCompare, kMarkerCanonicalFfiPrecheck, kMarkerNativeStatusBranch);
}

Result<Bytes> buildWalletTransferArtifactV3(walletTransferArtifactRequest& req) {
  if (req.Inputs.size() != 1) return Fail(ErrXolunV3RequiresOneInput);
  {
    const store::OwnedOutput& o = req.Inputs[0].Output;
    // Both seeds must have their exact length because buildTransferRealInput joins them into one
    // field with no separator.
    if (!o.XolunV3 || o.XolunRawCommitment.empty() || o.XolunSpendSecret.empty() ||
        o.XolunSameWitnessSeed.size() != kXolunWitnessSeedBytes || o.XolunMaskingSeed.size() != kXolunWitnessSeedBytes) {
      return Fail(ErrXolunV3RequiresV3Witness);
    }
  }
  if (!req.Inputs[0].Ring || req.Inputs[0].Ring->Members.size() != kWalletRingSize) {
    return Fail(Errorf("%w: missing 64-member ring", Error(ErrXolunV3NotReady)));
  }
  // Runs before the request is built, since the real input's note and the alignment digest both
  // read the stored commitment.
  KWO_TRY(rebindRealInputToCanonicalWireCommitmentR1N(req));
  for (size_t i = 0; i < req.Outputs.size(); ++i) {
    if (req.Outputs[i].MLKEMPublicKey.size() != kMLKEM768PublicKeyBytes) {
      return Fail(Errorf("%w: output=%d", Error(ErrXolunV3RequiresMLKEMAddress), i));
    }
  }
  KWO_TRY(validateWalletTransferCanonicalR1C19L(req));
  Bytes request = KWO_TRY(buildTransferProofGenRequest(req));
  // Built before the outcome is known because it hashes the request, which is wiped before the
  // library's status is examined.
  const std::string diag = walletTransferNativePayloadDiagR1C19L(req, request);

  const Hash32 crsID = defaultXolunV3CRSID();
  // The request already holds secrets at this point, so this failure path wipes it before
  // returning.
  if (auto st = ensureXolunNativeProofRuntimeBound(crsID); !st) {
    SecureWipe(request);
    return Fail(st.error());
  }
  ffi::Output resp = ffi::TransferProofGen(request);
  // The request carries the spend secret of the real input and the new outputs' witnesses.
  SecureWipe(request);
  if (!resp.status) {
    // A failed call may still fill its output buffer. Any status detail found there is placed
    // before the diagnostics.
    const std::string detail = transferProofStatusDetail(resp.bytes);
    if (detail.empty()) {
      return Fail(Errorf("xolun native proof rejected before artifact: %w; %s", resp.status.error(), diag));
    }
    return Fail(Errorf("xolun native proof rejected before artifact: %w; %s; %s", resp.status.error(), detail, diag));
  }
  Bytes artifact = KWO_TRY(parseTransferProofGenResponse(resp.bytes));
  if (artifact.empty()) return Fail(Errorf("%w: empty artifact", Error(ErrXolunV3NotReady)));
  KWO_TRY(kwosolvane::EnforceArtifactBytes(int64_t(artifact.size())));
  return artifact;
}

}  // namespace kwo::wallet::txbuilder
