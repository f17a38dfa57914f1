// Witness-extension records: a TxIn's WitnessExt is a run of {type u16 LE, CompactSize length,
// value} records. This file reads them, checks them cheaply before any signature work, and reads
// the two structured kinds: the hybrid signature set and the ring record.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "base/bytes.h"
#include "base/error.h"

namespace kwo::wire {

// Record types.
inline constexpr uint16_t TLVTypeHybridSig = 48;    // hybrid signature set
inline constexpr uint16_t TLVTypeRing = 64;         // ring record
inline constexpr uint16_t TLVTypeDilithium2 = 258;  // public key (1312) || signature (2420)
inline constexpr uint16_t TLVTypeRefused = 513;     // makes the transaction unusable

// Limits of the structured records.
inline constexpr uint64_t kHybridMinEntries = 2;
inline constexpr uint64_t kHybridMaxEntries = 4;
inline constexpr uint64_t kHybridMaxPubKeyBytes = 4096;
inline constexpr uint64_t kHybridMaxSigBytes = 8192;
inline constexpr uint64_t kRingMinMembers = 2;
inline constexpr uint64_t kRingMaxMembers = 32;
inline constexpr uint64_t kRingMaxMemberBytes = 128;
inline constexpr uint64_t kRingMaxSigBytes = 16384;
// Record count allowed by CheapCheckTLVTypes when its caller passes 0 or less.
inline constexpr int kDefaultMaxTLVs = 64;

inline const ErrorId ErrTLVTooLarge{"tlv too large"};
inline const ErrorId ErrRingTooShort{"ring: data too short"};
inline const ErrorId ErrRingInvalidM{"ring: members count out of range"};
inline const ErrorId ErrRingNotCanonical{"ring: members not strictly increasing"};
inline const ErrorId ErrRingDuplicateMember{"ring: duplicate member"};
inline const ErrorId ErrRingInvalidKeyImage{"ring: invalid key image"};
inline const ErrorId ErrRingLimitExceeded{"ring: size limit exceeded"};
inline const ErrorId ErrRingTrailingData{"ring: trailing garbage bytes"};

struct TLV {
  uint16_t Type = 0;
  Bytes Value;  // a copy
  friend bool operator==(const TLV&, const TLV&) = default;
};

// All records in blob order. A positive maxBytes smaller than the blob gives ErrTLVTooLarge before
// anything is read; then "short tlv type", the length's varint errors, "short tlv value".
Result<std::vector<TLV>> DecodeTLVs(ByteSpan blob, int maxBytes);

// The record types in blob order, without copying values. Tests in order: the size test of
// DecodeTLVs; per record "too many tlvs" (more than maxItems records, 64 when maxItems <= 0),
// "short tlv type", "duplicate tlv type", the length's varint errors, "short tlv value", and for a
// ring record the error of CheapCheckHybridRing.
Result<std::vector<uint16_t>> CheapCheckTLVTypes(ByteSpan blob, int maxBytes, int maxItems);

struct HybridEntry {
  uint16_t SchemeID = 0;
  uint8_t Flags = 0;
  Bytes PubKey;
  Bytes Sig;
  friend bool operator==(const HybridEntry&, const HybridEntry&) = default;
};

struct HybridSig {
  std::vector<HybridEntry> Entries;
};

// An entry of a hybrid set whose key and signature still point into the scanned value.
struct HybridEntryView {
  uint16_t SchemeID = 0;
  uint8_t Flags = 0;
  ByteSpan PubKey;
  ByteSpan Sig;
};

// Reads a hybrid signature set (record type 48) in place; the views borrow value.
Result<std::vector<HybridEntryView>> scanHybrid(ByteSpan value);
// The same set with copies of keys and signatures.
Result<HybridSig> ParseHybridSignature(ByteSpan value);

// Checks the shape of a ring record (type 64) without copying: member count, key image, members
// in strictly increasing order, signature, nothing after it.
Status CheapCheckHybridRing(ByteSpan value);

// M when the value is longer than 4 bytes and the CompactSize at offset 4 reads and lies in
// 2 ... 32; nothing else is read.
std::optional<uint64_t> RingMemberCount(ByteSpan value);

// The 32 bytes after the member count, or ErrRingTooShort. Neither M nor the key image is tested.
Result<Hash32> ExtractRingKeyImage(ByteSpan value);

}  // namespace kwo::wire
