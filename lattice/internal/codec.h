// Byte-level helpers of the proof system: SHA-256 (one-shot and streaming), the double SHA-256
// domain hash the node uses for public-input hashes, and a strict protobuf field reader.
//
// The strict reader is what makes the library's artifacts canonical: it accepts only varint and
// length-delimited fields, field numbers from 1, and varints in their shortest form, and it hands
// out views into the input rather than copies. A message that reads with it and whose fields come
// in the expected order has exactly one byte form.
#pragma once

#include <openssl/evp.h>

#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "base/bytes.h"

namespace kwo::lattice {

class Sha256 {
 public:
  Sha256();
  ~Sha256();
  Sha256(const Sha256&) = delete;
  Sha256& operator=(const Sha256&) = delete;

  Sha256& Update(ByteSpan b);
  Sha256& Update(std::string_view s) { return Update(AsBytes(s)); }
  Sha256& UpdateU64(uint64_t v);
  Hash32 Final();

 private:
  EVP_MD_CTX* ctx_;
};

Hash32 Sha256Of(ByteSpan b);
// SHA-256(SHA-256(label || 0x00 || payload)): the node's domain hash of artifact data.
Hash32 NodeDomainHash(std::string_view label, ByteSpan payload);

// One field as the strict reader sees it: the content is a view into the input.
struct PbField {
  uint64_t num = 0;
  int wire = 0;    // 0 varint, 2 length-delimited
  uint64_t u = 0;  // varint value
  ByteSpan bytes;  // content of a length-delimited field
};

inline constexpr int kPbVarint = 0;
inline constexpr int kPbBytes = 2;

// The field at b[pos], advancing pos; false when it is not strictly encoded (see above).
bool ReadField(ByteSpan b, size_t& pos, PbField& out);
// Every field of b in order, or nullopt when b is not strictly encoded or holds more than
// max_fields fields (a bound on the work a hostile message can cause).
std::optional<std::vector<PbField>> ReadStrict(ByteSpan b, size_t max_fields = 256);

// Writers (shortest varints).
void PutVarint(Bytes& out, uint64_t v);
void PutVarintField(Bytes& out, uint64_t num, uint64_t v);
void PutBytesField(Bytes& out, uint64_t num, ByteSpan content);
// Length of a length-delimited field holding n bytes, key included.
size_t BytesFieldSize(uint64_t num, size_t n);
size_t VarintSize(uint64_t v);

// {1: v}
Bytes FieldOneValue(ByteSpan v);

bool BytesEqual(ByteSpan a, ByteSpan b);
bool AllZero(ByteSpan b);
// The first 32 bytes of b (callers pass exactly 32).
Hash32 ToHash(ByteSpan b);

}  // namespace kwo::lattice
