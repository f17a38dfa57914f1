// The block index: one 80-byte record per stored block (main chain or side branch) under
// "b2:bi:" + hash, holding the parent, height, bits, time and the cumulative chain work.
#pragma once

#include <cstdint>
#include <string>

#include "base/bytes.h"
#include "base/error.h"
#include "hash/uint.h"
#include "store/store.h"

namespace kwo::chain {

inline constexpr size_t kBlockIndexSize = 80;

inline const ErrorId ErrBadBILength{"bad bi length"};
inline const ErrorId ErrMissingPrevBI{"missing prev bi"};

struct BlockIndex {
  Hash32 Hash{};  // not stored in the value: the key carries it
  Hash32 Prev{};  // all zero at height 0
  int64_t Height = 0;
  uint32_t Bits = 0;
  uint32_t Time = 0;
  Hash32 CumWork{};  // unsigned 256-bit, big-endian, leading zero bytes

  // CumWork as a number.
  hash::U256 Work() const;

  friend bool operator==(const BlockIndex&, const BlockIndex&) = default;
};

// Stored value: Prev (32), Height (8, LE two's complement), Bits (4, LE), Time (4, LE),
// CumWork (32, BE).
Bytes EncodeBI(const BlockIndex& bi);
// The value must be exactly 80 bytes, else ErrBadBILength; the record's Hash is hash.
Result<BlockIndex> DecodeBI(const Hash32& hash, ByteSpan value);

// 32-byte big-endian form of a work value, and back.
Hash32 WorkToBytes(const hash::U256& work);
hash::U256 WorkFromBytes(const Hash32& b);

// Cumulative work of a block with these bits on top of prev: the block's own work for the zero
// parent, else the parent's stored CumWork plus it. A parent without record gives ErrMissingPrevBI.
Result<Hash32> CumWorkFromPrev(const store::DB& db, const Hash32& prev, uint32_t bits);

}  // namespace kwo::chain
