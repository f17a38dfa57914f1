// CompactSize integers and length-prefixed byte strings. Only the shortest encoding is accepted.
#pragma once

#include <cstddef>
#include <cstdint>

#include "base/bytes.h"
#include "base/error.h"

namespace kwo::wire {

inline const ErrorId ErrNonCanonical{"non-canonical varint"};
inline const ErrorId ErrTooLarge{"varint/varbytes too large"};
inline const ErrorId ErrIntOverflow{"int overflow"};

// A decoded value and the number of input bytes it used.
template <class T>
struct Decoded {
  T value;
  size_t used;
};

// Bytes of the CompactSize form of v (1, 3, 5 or 9).
constexpr size_t VarIntSize(uint64_t v) { return v < 253 ? 1 : v <= 0xffff ? 3 : v <= 0xffffffff ? 5 : 9; }

Bytes WriteVarInt(uint64_t v);
void AppendVarInt(Bytes& out, uint64_t v);
// "short varint" for empty or cut input; ErrNonCanonical when a shorter form could hold the value.
Result<Decoded<uint64_t>> ReadVarInt(ByteSpan b);
// As ReadVarInt; a value above max gives ErrTooLarge.
Result<Decoded<uint64_t>> ReadVarIntLimited(ByteSpan b, uint64_t max);

// A fresh copy of a length-prefixed string and the bytes used (prefix and string). Tests in order:
// the ReadVarInt errors, ErrTooLarge above max, ErrIntOverflow above 2^63-1, "short varbytes".
Result<Decoded<Bytes>> ReadVarBytes(ByteSpan b, uint64_t max);
Bytes WriteVarBytes(ByteSpan b);
void AppendVarBytes(Bytes& out, ByteSpan b);

}  // namespace kwo::wire
