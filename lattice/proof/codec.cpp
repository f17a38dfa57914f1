/*
 * Provides the hashing and the protobuf-style reading and writing that the proof messages rest on.
 * The Sha256 class wraps an OpenSSL digest context and chains its updates, while ReadField accepts
 * only shortest-form varints and two wire types. Writing is passed to the wire library, so
 * BytesFieldSize has to agree with what that library emits.
 */
#include "internal/codec.h"

#include <algorithm>
#include <new>

#include "wire/proto/proto.h"

namespace kwo::lattice {

Sha256::Sha256() : ctx_(EVP_MD_CTX_new()) {
  if (ctx_ == nullptr || EVP_DigestInit_ex(ctx_, EVP_sha256(), nullptr) != 1) {
    // The destructor does not run when a constructor throws, so the context is freed here; freeing
    // null is allowed.
    EVP_MD_CTX_free(ctx_);
    throw std::bad_alloc();
  }
}

Sha256::~Sha256() { EVP_MD_CTX_free(ctx_); }

Sha256& Sha256::Update(ByteSpan b) {
  if (!b.empty() && EVP_DigestUpdate(ctx_, b.data(), b.size()) != 1) throw std::bad_alloc();
  return *this;
}

// Always feeds eight bytes, lowest first, whatever the host's byte order: 0x0102 becomes 02 01 and
// six zeros.
Sha256& Sha256::UpdateU64(uint64_t v) {
  uint8_t le[8];
  for (int i = 0; i < 8; ++i) le[i] = uint8_t(v >> (8 * i));
  return Update(ByteSpan(le, 8));
}

Hash32 Sha256::Final() {
  Hash32 h{};
  unsigned int n = 0;
  if (EVP_DigestFinal_ex(ctx_, h.data(), &n) != 1 || n != h.size()) throw std::bad_alloc();
  return h;
}

Hash32 Sha256Of(ByteSpan b) { return Sha256().Update(b).Final(); }

Hash32 NodeDomainHash(std::string_view label, ByteSpan payload) {
  const uint8_t zero = 0;
  const Hash32 inner = Sha256().Update(label).Update(ByteSpan(&zero, 1)).Update(payload).Final();
  return Sha256Of(inner);
}

namespace {

// Shortest-form varint at b[pos]; false when it runs out, exceeds 64 bits or is padded.
bool ReadVarint(ByteSpan b, size_t& pos, uint64_t& v) {
  v = 0;
  for (int i = 0; i < 10; ++i) {
    if (pos >= b.size()) return false;
    const uint8_t c = b[pos++];
    // The tenth group starts at bit 63, so only its lowest bit fits. This test also refuses a
    // further continuation bit.
    if (i == 9 && c > 1) return false;
    v |= uint64_t(c & 0x7F) << (7 * i);
    // AC 02 gives 44 + 256 = 300. The pair 80 00 is refused, while a single 00 is a valid zero.
    if ((c & 0x80) == 0) return i == 0 || c != 0;  // a final zero group means a longer form than needed
  }
  return false;
}

}  // namespace

bool ReadField(ByteSpan b, size_t& pos, PbField& f) {
  uint64_t key = 0;
  if (!ReadVarint(b, pos, key)) return false;
  f = PbField{};
  f.num = key >> 3;
  f.wire = int(key & 7);
  if (f.num == 0) return false;
  if (f.wire == kPbVarint) return ReadVarint(b, pos, f.u);
  if (f.wire != kPbBytes) return false;
  uint64_t len = 0;
  // Comparing with the bytes left, instead of adding len to pos, avoids overflow for a huge
  // length.
  if (!ReadVarint(b, pos, len) || len > b.size() - pos) return false;
  f.bytes = b.subspan(pos, size_t(len));
  pos += size_t(len);
  return true;
}

std::optional<std::vector<PbField>> ReadStrict(ByteSpan b, size_t max_fields) {
  std::vector<PbField> out;
  size_t pos = 0;
  while (pos < b.size()) {
    PbField f;
    if (out.size() == max_fields || !ReadField(b, pos, f)) return std::nullopt;
    out.push_back(f);
  }
  return out;
}

// The writer is the node's protobuf writer, which this library already links for its answers.
void PutVarint(Bytes& out, uint64_t v) { wire::protoAppendVarint(out, v); }

void PutVarintField(Bytes& out, uint64_t num, uint64_t v) { wire::protoAppendVarintField(out, num, v); }

void PutBytesField(Bytes& out, uint64_t num, ByteSpan content) { wire::protoAppendBytesField(out, num, content); }

// Seven bits fit in a byte, so 127 takes one and 128 two; zero still takes one.
size_t VarintSize(uint64_t v) {
  size_t n = 1;
  while (v >= 0x80) {
    v >>= 7;
    ++n;
  }
  return n;
}

size_t BytesFieldSize(uint64_t num, size_t n) { return VarintSize((num << 3) | 2) + VarintSize(n) + n; }

Bytes FieldOneValue(ByteSpan v) {
  Bytes out;
  out.reserve(v.size() + 3);
  PutBytesField(out, 1, v);
  return out;
}

bool BytesEqual(ByteSpan a, ByteSpan b) { return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin()); }

bool AllZero(ByteSpan b) {
  return std::all_of(b.begin(), b.end(), [](uint8_t c) { return c == 0; });
}

Hash32 ToHash(ByteSpan b) {
  // A shorter input is padded with zeros and a longer one cut, so callers needing exactly 32 bytes
  // check first.
  Hash32 h{};
  std::copy_n(b.begin(), std::min(b.size(), h.size()), h.begin());
  return h;
}

}  // namespace kwo::lattice
