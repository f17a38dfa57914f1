// Note formats of v3 outputs: the note plaintext a recipient decrypts, the context under which a
// coinbase mint's note is encrypted, the encrypted output note carried in an output's ECDHInfo,
// and the small protobuf reader those formats are read with.
#pragma once

#include <cstdint>
#include <string_view>
#include <vector>

#include "base/bytes.h"
#include "base/error.h"
#include "wallet/txbuilder/witness.h"
#include "wire/proto/proto.h"

namespace kwo::wallet::txbuilder {

inline const ErrorId ErrBadXolunEncryptedNote{"bad xolun encrypted output note"};
inline const ErrorId ErrBadXolunNotePayload{"bad xolun note plaintext"};
// Reader errors; a wire type other than varint or bytes fails with
// "unsupported protobuf wire type %d", tested as ErrUnsupportedProtoWireType.
inline const ErrorId ErrUnsupportedProtoWireType{"unsupported protobuf wire type"};
inline const ErrorId ErrBadProtoVarint{"bad varint"};
inline const ErrorId ErrShortProtoField{"short protobuf field"};

inline constexpr std::string_view kXolunNotePayloadTag = "XolunNotePayloadV1";
// Tag, asset id, amount and the two u64 lengths.
inline constexpr size_t kXolunNotePayloadFixedBytes = 18 + 32 + 8 + 8 + 8;
inline constexpr uint32_t kXolunNoteSchemeMLKEM768AEAD = 1;
inline constexpr size_t kXolunNoteKEMCiphertextBytes = 1088;

// Protobuf pieces. The writers are the system's common ones; the reader below is this package's
// own and stricter: it knows only varint and bytes fields.
using wire::protoField;  // num, wire, u (varint value), bytes (copy of a bytes value)
using wire::ProtoVarint;
using wire::protoAppendBytesField;
using wire::protoAppendVarintField;
using wire::protoBytesValue;
inline Bytes& appendProtoVarint(Bytes& buf, uint64_t v) { return wire::protoAppendVarint(buf, v); }

// Base-128 varint of at most 10 bytes; "bad varint" when it runs past 10 bytes or past the end
// (or does not fit in 64 bits).
Result<ProtoVarint> readProtoVarint(ByteSpan b);
// Every field in input order. Only wire types 0 and 2; a bytes length beyond the remaining input
// fails with "short protobuf field".
Result<std::vector<protoField>> parseProtoFields(ByteSpan b);

struct Fixed32Value {
  Hash32 value{};
  bool present = false;
};
// Reads b as a message whose first field 1 must be exactly 32 bytes (ErrBadXolunEncryptedNote
// otherwise); present = false when it has no field 1.
Result<Fixed32Value> parseFixed32Value(ByteSpan b);

// A decoded note plaintext. Witness comes from the envelope inside Binding.
struct XolunDecodedNote {
  Hash32 AssetID{};
  uint64_t Amount = 0;
  Bytes RawCommitment;
  Bytes Binding;
  XolunV3Witness Witness;
};

// tag || asset id || u64 amount || u64 c || raw commitment || u64 b || binding.
Bytes buildCanonicalNotePayload(const Hash32& assetID, uint64_t amount, ByteSpan rawCommitment, ByteSpan binding);
// ErrBadXolunNotePayload for a wrong tag or lengths that do not fit (a raw commitment of at
// least one byte is required); the witness envelope's error, or ErrBadXolunWitness when the
// binding carries none. Bytes after the binding are ignored.
Result<XolunDecodedNote> DecodeXolunNotePayload(ByteSpan plaintext);

// SHA-256 over a fixed label, network id (u32), epoch, output index, asset id, then the action
// commitment, raw commitment and extra data each after its u64 length.
Hash32 buildCoinbaseNoteContext(uint32_t networkID, uint64_t epoch, uint64_t outputIndex, const Hash32& assetID,
                                ByteSpan rawCommitment, ByteSpan actionCommitment, ByteSpan extra);

// A parsed encrypted output note.
struct XolunEncryptedOutputNote {
  Hash32 AssetID{};  // all zero when the note has no asset field
  Bytes RawCommitment;
  uint32_t EncryptionScheme = 0;
  Bytes MLKEMCiphertext;
  Bytes CiphertextPayload;
  Bytes Context;
  Bytes Raw;  // the whole note as received
};

// {1: {1: asset id}} {2: raw commitment} {6: 1} {7: KEM ciphertext} {8: payload} {9: context},
// every field written even when empty.
Bytes buildEncryptedOutputNoteMLKEM(const Hash32& assetID, ByteSpan rawCommitment, ByteSpan mlkemCiphertext,
                                    ByteSpan payloadCiphertext, ByteSpan context);

// Parses and checks a note (raw commitment present, scheme 1, 1088-byte KEM ciphertext, payload
// and context present; else ErrBadXolunEncryptedNote). Reader errors are returned unchanged.
Result<XolunEncryptedOutputNote> ParseXolunEncryptedOutputNote(ByteSpan b);
// The same, leaving whatever was parsed in out also when it fails.
Status ParseXolunEncryptedOutputNoteInto(ByteSpan b, XolunEncryptedOutputNote& out);

}  // namespace kwo::wallet::txbuilder
