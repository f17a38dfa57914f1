// Transparent and coinbase transactions (TxV1) with optional witness data, and blocks (BlockV1).
// All integers little-endian; counts and lengths are CompactSize.
#pragma once

#include <cstdint>
#include <vector>

#include "base/bytes.h"
#include "base/error.h"
#include "pow/header.h"
#include "wire/varint.h"

namespace kwo::wire {

// Decoder limits of transparent transactions and blocks.
inline constexpr uint64_t kMaxTxIns = 5000;
inline constexpr uint64_t kMaxTxOuts = 5000;
inline constexpr uint64_t kMaxScriptBytes = 10'000;
inline constexpr uint64_t kMaxWitnessItems = 1000;
inline constexpr uint64_t kMaxWitnessItemBytes = 10'000;
inline constexpr uint64_t kMaxWitnessExtDecodeBytes = 256'000;
inline constexpr uint64_t kMaxBlockTxs = 20'000;

struct OutPoint {
  Hash32 Hash{};  // the previous transaction's id, internal order
  uint32_t Index = 0;
  friend bool operator==(const OutPoint&, const OutPoint&) = default;
};

struct TxIn {
  OutPoint PreviousOutPoint;
  Bytes ScriptSig;
  uint32_t Sequence = 0;
  std::vector<Bytes> Witness;
  Bytes WitnessExt;  // witness-extension records (see wire/tlv.h)
  friend bool operator==(const TxIn&, const TxIn&) = default;
};

struct TxOut {
  int64_t Value = 0;  // base units
  Bytes ScriptPubKey;
  friend bool operator==(const TxOut&, const TxOut&) = default;
};

struct TxV1 {
  int32_t Version = 0;
  std::vector<wire::TxIn> TxIn;
  std::vector<wire::TxOut> TxOut;
  uint32_t LockTime = 0;

  // The witness form (marker 0x00 0x01 and per-input witness data) is written only when asked for
  // and some input has witness items or a non-empty WitnessExt.
  Bytes Serialize(bool includeWitness) const;
  void AppendTo(Bytes& out, bool includeWitness) const;
  uint64_t SerializeSize(bool includeWitness) const;
  // Hash256d of the encoding without witness.
  Hash32 TxID() const;
  // 3 * size without witness + size with witness (saturating at 2^32-1, above every limit).
  uint32_t Weight() const;
  // Exactly one input, spending 32 zero bytes at index 0xffffffff.
  bool IsCoinbase() const;
  bool HasWitness() const;

  friend bool operator==(const TxV1&, const TxV1&) = default;
};

// Decodes one transaction from the start of b; bytes after it are left to the caller.
Result<Decoded<TxV1>> ParseTxV1(ByteSpan b);

struct BlockV1 {
  pow::HeaderV1 Header;
  std::vector<TxV1> Txns;

  // Header, CompactSize count, every transaction in the witness form.
  Bytes Serialize() const;
  // 3 * base size + total size (header and count included; saturating at 2^32-1).
  uint32_t Weight() const;

  friend bool operator==(const BlockV1&, const BlockV1&) = default;
};

// Decodes a whole block; every byte must be used.
Result<BlockV1> ParseBlockV1(ByteSpan b);

}  // namespace kwo::wire
