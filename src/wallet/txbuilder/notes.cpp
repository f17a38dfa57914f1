/*
 * Writes and reads the two layers of a note: an outer protobuf record with the commitment,
 * ciphertexts and context, and the fixed-layout plaintext that was encrypted into it. On the way
 * out the plaintext and context are built first, encrypted by the caller, then wrapped. On the way
 * in the outer record is parsed, and the decrypted payload goes to DecodeXolunNotePayload, which
 * also recovers the witness. Lengths read from the input are checked against the bytes left before
 * they are used.
 */
#include "wallet/txbuilder/notes.h"

#include <algorithm>

#include "base/gofmt.h"
#include "hash/hash.h"

namespace kwo::wallet::txbuilder {
namespace {

// Domain label of coinbase note-encryption contexts; used by nothing else.
constexpr std::string_view kCoinbaseNoteContextLabel = "KWO_XOLUN_V3_COINBASE_NOTE_ENCRYPTION_CTX_1";
static_assert(kCoinbaseNoteContextLabel.size() == 43);
// The decoder's literal offsets 18, 50, 58 and 66 all start from this tag length, so a tag of
// another size would shift them.
static_assert(kXolunNotePayloadTag.size() == 18);

// The 8-byte length keeps neighbouring variable parts apart: "ab" then "c" and "a" then "bc" give
// different bytes, and so different digests.
void PutLenPrefixed(Bytes& out, ByteSpan b) {
  PutU64LE(out, uint64_t(b.size()));
  Append(out, b);
}

}  // namespace

// Seven bits per byte, lowest group first: 0xAC 0x02 gives 0x2C + (2 << 7) = 300 with len 2. Empty
// input, or input ending on a byte with its high bit set, fails.
Result<ProtoVarint> readProtoVarint(ByteSpan b) {
  uint64_t v = 0;
  for (size_t i = 0; i < 10 && i < b.size(); ++i) {
    const uint8_t c = b[i];
    // The 10th byte carries the one remaining bit of a 64-bit value and must end the varint.
    if (i == 9 && c > 1) return Fail(ErrBadProtoVarint);
    v |= uint64_t(c & 0x7f) << (7 * i);
    if ((c & 0x80) == 0) return ProtoVarint{v, i + 1};
  }
  return Fail(ErrBadProtoVarint);
}

// Keeps fields in input order, repeats included, and leaves their meaning to the caller. One
// malformed field fails the whole list; empty input gives an empty one.
Result<std::vector<protoField>> parseProtoFields(ByteSpan b) {
  std::vector<protoField> out;
  size_t off = 0;
  while (off < b.size()) {
    const ProtoVarint key = KWO_TRY(readProtoVarint(b.subspan(off)));
    off += key.len;
    protoField f;
    // The low three bits are the wire type and the rest the field number: key 0x3A is 58, so field
    // 7 with type 2.
    f.num = key.value >> 3;
    f.wire = int(key.value & 7);
    if (f.wire == wire::kProtoVarint) {
      const ProtoVarint v = KWO_TRY(readProtoVarint(b.subspan(off)));
      f.u = v.value;
      off += v.len;
    } else if (f.wire == wire::kProtoBytes) {
      const ProtoVarint n = KWO_TRY(readProtoVarint(b.subspan(off)));
      off += n.len;
      // Against the remaining length, so a length near 2^64 can neither wrap nor allocate.
      if (n.value > b.size() - off) return Fail(ErrShortProtoField);
      f.bytes.assign(b.begin() + off, b.begin() + off + n.value);
      off += n.value;
    } else {
      return Fail(Error(ErrUnsupportedProtoWireType, Sprintf("unsupported protobuf wire type %d", f.wire)));
    }
    out.push_back(std::move(f));
  }
  return out;
}

Result<Fixed32Value> parseFixed32Value(ByteSpan b) {
  const std::vector<protoField> fields = KWO_TRY(parseProtoFields(b));
  Fixed32Value r;
  for (const protoField& f : fields) {
    // Only the first field 1 counts. If there is none, present stays false and that is no error,
    // while a first field 1 of any length but 32 fails.
    if (f.num != 1) continue;
    if (f.bytes.size() != 32) return Fail(ErrBadXolunEncryptedNote);
    std::copy_n(f.bytes.begin(), 32, r.value.begin());
    r.present = true;
    break;
  }
  return r;
}

// Layout: tag at 0, asset id at 18, amount at 50, commitment length at 58, commitment at 66, then
// the binding's length and bytes. DecodeXolunNotePayload reads the same positions, so both must
// change together.
Bytes buildCanonicalNotePayload(const Hash32& assetID, uint64_t amount, ByteSpan rawCommitment, ByteSpan binding) {
  Bytes out;
  out.reserve(kXolunNotePayloadFixedBytes + rawCommitment.size() + binding.size());
  Append(out, AsBytes(kXolunNotePayloadTag));
  Append(out, assetID);
  PutU64LE(out, amount);
  PutLenPrefixed(out, rawCommitment);
  PutLenPrefixed(out, binding);
  return out;
}

Result<XolunDecodedNote> DecodeXolunNotePayload(ByteSpan p) {
  const size_t L = p.size();
  const ByteSpan tag = AsBytes(kXolunNotePayloadTag);
  // 66 bytes cover everything up to the end of the commitment length, so the fixed-offset reads
  // below stay inside the payload.
  if (L < 66 || !std::equal(tag.begin(), tag.end(), p.begin())) return Fail(ErrBadXolunNotePayload);
  XolunDecodedNote n;
  std::copy_n(p.begin() + 18, 32, n.AssetID.begin());
  n.Amount = GetU64LE(p.data() + 50);
  // Every length is compared with what is left, never added to an offset first.
  if (L < kXolunNotePayloadFixedBytes) return Fail(ErrBadXolunNotePayload);
  const uint64_t c = GetU64LE(p.data() + 58);
  // An empty commitment is refused. For c = 911 the binding length sits at 66 + 911 = 977 and the
  // binding starts at 985.
  if (c < 1 || c > L - kXolunNotePayloadFixedBytes) return Fail(ErrBadXolunNotePayload);
  const uint64_t b = GetU64LE(p.data() + 66 + c);
  if (b > L - kXolunNotePayloadFixedBytes - c) return Fail(ErrBadXolunNotePayload);
  n.RawCommitment.assign(p.begin() + 66, p.begin() + 66 + c);
  n.Binding.assign(p.begin() + 74 + c, p.begin() + 74 + c + b);
  // A well-formed payload is still refused when its binding holds no witness.
  DecodedWitnessEnvelope env = KWO_TRY(DecodeXolunV3WitnessEnvelope(n.Binding));
  if (!env.found) return Fail(ErrBadXolunWitness);
  n.Witness = std::move(env.witness);
  return n;
}

Hash32 buildCoinbaseNoteContext(uint32_t networkID, uint64_t epoch, uint64_t outputIndex, const Hash32& assetID,
                                ByteSpan rawCommitment, ByteSpan actionCommitment, ByteSpan extra) {
  Bytes pre;
  pre.reserve(kCoinbaseNoteContextLabel.size() + 4 + 8 + 8 + 32 + 24 + actionCommitment.size() +
              rawCommitment.size() + extra.size());
  Append(pre, AsBytes(kCoinbaseNoteContextLabel));
  PutU32LE(pre, networkID);
  PutU64LE(pre, epoch);
  PutU64LE(pre, outputIndex);
  Append(pre, assetID);
  // The three variable parts are hashed as action, commitment, extra, which is not the parameter
  // order. Each carries an 8-byte length, the 24 in the reservation.
  PutLenPrefixed(pre, actionCommitment);
  PutLenPrefixed(pre, rawCommitment);
  PutLenPrefixed(pre, extra);
  return hash::Sha256(pre);
}

// The field numbers must match the cases in ParseXolunEncryptedOutputNoteInto, which ignores
// numbers it does not know.
Bytes buildEncryptedOutputNoteMLKEM(const Hash32& assetID, ByteSpan rawCommitment, ByteSpan mlkemCiphertext,
                                    ByteSpan payloadCiphertext, ByteSpan context) {
  Bytes out;
  out.reserve(64 + rawCommitment.size() + mlkemCiphertext.size() + payloadCiphertext.size() + context.size());
  protoAppendBytesField(out, 1, protoBytesValue(assetID));
  protoAppendBytesField(out, 2, rawCommitment);
  protoAppendVarintField(out, 6, kXolunNoteSchemeMLKEM768AEAD);
  protoAppendBytesField(out, 7, mlkemCiphertext);
  protoAppendBytesField(out, 8, payloadCiphertext);
  protoAppendBytesField(out, 9, context);
  return out;
}

Status ParseXolunEncryptedOutputNoteInto(ByteSpan b, XolunEncryptedOutputNote& n) {
  // n is cleared before b is copied, so b must not point into n's own buffers. After a failure n
  // may be partly filled.
  n = XolunEncryptedOutputNote{};
  n.Raw.assign(b.begin(), b.end());
  std::vector<protoField> fields = KWO_TRY(parseProtoFields(b));
  for (protoField& f : fields) {
    // A field of the other wire type arrives with empty bytes or a zero value and applies that.
    switch (f.num) {
      case 1: {
        const Fixed32Value asset = KWO_TRY(parseFixed32Value(f.bytes));
        if (asset.present) n.AssetID = asset.value;
        break;
      }
      case 2: n.RawCommitment = std::move(f.bytes); break;
      case 6:
        // A value beyond 32 bits names no scheme; it must not wrap onto one.
        n.EncryptionScheme = f.u > UINT32_MAX ? UINT32_MAX : uint32_t(f.u);
        break;
      case 7: n.MLKEMCiphertext = std::move(f.bytes); break;
      case 8: n.CiphertextPayload = std::move(f.bytes); break;
      case 9: n.Context = std::move(f.bytes); break;
      default: break;
    }
  }
  // Checked after the loop because fields may come in any order, and a repeated one replaces the
  // earlier value. The asset id is not among the required fields.
  if (n.RawCommitment.empty() || n.EncryptionScheme != kXolunNoteSchemeMLKEM768AEAD ||
      n.MLKEMCiphertext.size() != kXolunNoteKEMCiphertextBytes || n.CiphertextPayload.empty() || n.Context.empty()) {
    return Fail(ErrBadXolunEncryptedNote);
  }
  return Ok();
}

Result<XolunEncryptedOutputNote> ParseXolunEncryptedOutputNote(ByteSpan b) {
  XolunEncryptedOutputNote n;
  KWO_TRY(ParseXolunEncryptedOutputNoteInto(b, n));
  return n;
}

}  // namespace kwo::wallet::txbuilder
