/*
 * Writes and reads CompactSize integers and the byte strings they prefix. AppendVarInt picks the
 * shortest form and ReadVarInt refuses longer ones, so each value has one encoding; the remaining
 * functions build on these two.
 */
#include "wire/varint.h"

namespace kwo::wire {

void AppendVarInt(Bytes& out, uint64_t v) {
  if (v < 253) {
    out.push_back(uint8_t(v));
  } else if (v <= 0xffff) {
    // 253 is the first value to need a prefix and is written as fd fd 00.
    out.push_back(0xfd);
    PutU16LE(out, uint16_t(v));
  } else if (v <= 0xffffffff) {
    out.push_back(0xfe);
    PutU32LE(out, uint32_t(v));
  } else {
    out.push_back(0xff);
    PutU64LE(out, v);
  }
}

Bytes WriteVarInt(uint64_t v) {
  Bytes out;
  AppendVarInt(out, v);
  return out;
}

Result<Decoded<uint64_t>> ReadVarInt(ByteSpan b) {
  if (b.empty()) return Fail("short varint");
  uint8_t p = b[0];
  if (p < 0xfd) return Decoded<uint64_t>{p, 1};
  size_t n = p == 0xfd ? 2 : p == 0xfe ? 4 : 8;
  if (b.size() < 1 + n) return Fail("short varint");
  uint64_t v = 0;
  for (size_t i = 0; i < n; ++i) v |= uint64_t(b[1 + i]) << (8 * i);
  uint64_t minimum = p == 0xfd ? 253 : p == 0xfe ? 0x10000 : 0x100000000ULL;
  // The bytes fd 05 00 decode to 5, below the minimum of 253 for that prefix, and are refused.
  if (v < minimum) return Fail(ErrNonCanonical);
  return Decoded<uint64_t>{v, 1 + n};
}

Result<Decoded<uint64_t>> ReadVarIntLimited(ByteSpan b, uint64_t max) {
  auto r = KWO_TRY(ReadVarInt(b));
  if (r.value > max) return Fail(ErrTooLarge);
  return r;
}

Result<Decoded<Bytes>> ReadVarBytes(ByteSpan b, uint64_t max) {
  auto len = KWO_TRY(ReadVarInt(b));
  // The limit and the bytes-left test both precede the copy, so a false length allocates nothing.
  if (len.value > max) return Fail(ErrTooLarge);
  if (len.value > uint64_t(INT64_MAX)) return Fail(ErrIntOverflow);
  if (b.size() - len.used < len.value) return Fail("short varbytes");
  const uint8_t* p = b.data() + len.used;
  return Decoded<Bytes>{Bytes(p, p + len.value), len.used + size_t(len.value)};
}

void AppendVarBytes(Bytes& out, ByteSpan b) {
  AppendVarInt(out, b.size());
  Append(out, b);
}

Bytes WriteVarBytes(ByteSpan b) {
  Bytes out;
  AppendVarBytes(out, b);
  return out;
}

}  // namespace kwo::wire
