// Byte builder for hand-made encodings in wire tests.
#pragma once

#include "base/bytes.h"
#include "wire/varint.h"

namespace kwo::wire::testing {

struct B {
  Bytes b;
  B& u8(uint8_t v) {
    b.push_back(v);
    return *this;
  }
  B& u16(uint16_t v) {
    PutU16LE(b, v);
    return *this;
  }
  B& u32(uint32_t v) {
    PutU32LE(b, v);
    return *this;
  }
  B& u64(uint64_t v) {
    PutU64LE(b, v);
    return *this;
  }
  B& vi(uint64_t v) {
    AppendVarInt(b, v);
    return *this;
  }
  B& raw(ByteSpan s) {
    Append(b, s);
    return *this;
  }
  B& fill(size_t n, uint8_t c = 0) {
    b.insert(b.end(), n, c);
    return *this;
  }
  // var-bytes of n copies of c
  B& vb(size_t n, uint8_t c = 0x11) {
    vi(n);
    return fill(n, c);
  }
  B& vb(ByteSpan s) {
    vi(s.size());
    return raw(s);
  }
};

}  // namespace kwo::wire::testing
