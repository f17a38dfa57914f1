#include "crypto/sha3/sha3.h"

#include <cassert>
#include <cstring>

namespace kwo::crypto::sha3 {
namespace {

constexpr uint64_t kRoundConstants[24] = {
    0x0000000000000001ULL, 0x0000000000008082ULL, 0x800000000000808aULL, 0x8000000080008000ULL,
    0x000000000000808bULL, 0x0000000080000001ULL, 0x8000000080008081ULL, 0x8000000000008009ULL,
    0x000000000000008aULL, 0x0000000000000088ULL, 0x0000000080008009ULL, 0x000000008000000aULL,
    0x000000008000808bULL, 0x800000000000008bULL, 0x8000000000008089ULL, 0x8000000000008003ULL,
    0x8000000000008002ULL, 0x8000000000000080ULL, 0x000000000000800aULL, 0x800000008000000aULL,
    0x8000000080008081ULL, 0x8000000000008080ULL, 0x0000000080000001ULL, 0x8000000080008008ULL,
};

inline uint64_t Rol(uint64_t x, unsigned n) { return n == 0 ? x : (x << n) | (x >> (64 - n)); }

inline uint64_t Load64(const uint8_t* p) {
  uint64_t v;
  std::memcpy(&v, p, 8);
  return v;  // little-endian host (x86-64)
}
inline void Store64(uint8_t* p, uint64_t v) { std::memcpy(p, &v, 8); }

}  // namespace

void KeccakF1600(uint64_t a[25]) {
  for (int round = 0; round < 24; ++round) {
    // theta
    uint64_t c0 = a[0] ^ a[5] ^ a[10] ^ a[15] ^ a[20];
    uint64_t c1 = a[1] ^ a[6] ^ a[11] ^ a[16] ^ a[21];
    uint64_t c2 = a[2] ^ a[7] ^ a[12] ^ a[17] ^ a[22];
    uint64_t c3 = a[3] ^ a[8] ^ a[13] ^ a[18] ^ a[23];
    uint64_t c4 = a[4] ^ a[9] ^ a[14] ^ a[19] ^ a[24];
    uint64_t d0 = c4 ^ Rol(c1, 1), d1 = c0 ^ Rol(c2, 1), d2 = c1 ^ Rol(c3, 1), d3 = c2 ^ Rol(c4, 1),
             d4 = c3 ^ Rol(c0, 1);
    for (int y = 0; y < 25; y += 5) {
      a[y] ^= d0;
      a[y + 1] ^= d1;
      a[y + 2] ^= d2;
      a[y + 3] ^= d3;
      a[y + 4] ^= d4;
    }
    // rho and pi: b[y][2x+3y] = rot(a[x][y], r[x][y])
    uint64_t b[25];
    b[0] = a[0];
    b[10] = Rol(a[1], 1);
    b[20] = Rol(a[2], 62);
    b[5] = Rol(a[3], 28);
    b[15] = Rol(a[4], 27);
    b[16] = Rol(a[5], 36);
    b[1] = Rol(a[6], 44);
    b[11] = Rol(a[7], 6);
    b[21] = Rol(a[8], 55);
    b[6] = Rol(a[9], 20);
    b[7] = Rol(a[10], 3);
    b[17] = Rol(a[11], 10);
    b[2] = Rol(a[12], 43);
    b[12] = Rol(a[13], 25);
    b[22] = Rol(a[14], 39);
    b[23] = Rol(a[15], 41);
    b[8] = Rol(a[16], 45);
    b[18] = Rol(a[17], 15);
    b[3] = Rol(a[18], 21);
    b[13] = Rol(a[19], 8);
    b[14] = Rol(a[20], 18);
    b[24] = Rol(a[21], 2);
    b[9] = Rol(a[22], 61);
    b[19] = Rol(a[23], 56);
    b[4] = Rol(a[24], 14);
    // chi
    for (int y = 0; y < 25; y += 5) {
      uint64_t t0 = b[y], t1 = b[y + 1], t2 = b[y + 2], t3 = b[y + 3], t4 = b[y + 4];
      a[y] = t0 ^ (~t1 & t2);
      a[y + 1] = t1 ^ (~t2 & t3);
      a[y + 2] = t2 ^ (~t3 & t4);
      a[y + 3] = t3 ^ (~t4 & t0);
      a[y + 4] = t4 ^ (~t0 & t1);
    }
    // iota
    a[0] ^= kRoundConstants[round];
  }
}

void Sponge::Absorb(const uint8_t* in, size_t n) {
  assert(!squeezing_);
  auto* bytes = reinterpret_cast<uint8_t*>(s_);
  if (pos_ == 0) {
    while (n >= rate_) {
      for (size_t i = 0; i < rate_ / 8; ++i) s_[i] ^= Load64(in + 8 * i);
      KeccakF1600(s_);
      in += rate_;
      n -= rate_;
    }
  }
  while (n > 0) {
    size_t take = std::min(n, rate_ - pos_);
    for (size_t i = 0; i < take; ++i) bytes[pos_ + i] ^= in[i];
    pos_ += take;
    in += take;
    n -= take;
    if (pos_ == rate_) {
      KeccakF1600(s_);
      pos_ = 0;
    }
  }
}

void Sponge::Finish() {
  auto* bytes = reinterpret_cast<uint8_t*>(s_);
  bytes[pos_] ^= ds_;
  bytes[rate_ - 1] ^= 0x80;
  KeccakF1600(s_);
  squeezing_ = true;
  pos_ = 0;
}

void Sponge::Squeeze(uint8_t* out, size_t n) {
  if (!squeezing_) Finish();
  auto* bytes = reinterpret_cast<const uint8_t*>(s_);
  while (n > 0) {
    if (pos_ == rate_) {
      KeccakF1600(s_);
      pos_ = 0;
    }
    size_t take = std::min(n, rate_ - pos_);
    std::memcpy(out, bytes + pos_, take);
    pos_ += take;
    out += take;
    n -= take;
  }
}

void Sponge::SqueezeBlocks(uint8_t* out, size_t nblocks) {
  if (!squeezing_) Finish();
  if (pos_ != 0) pos_ = rate_;  // the rest of a partly read block is dropped
  for (size_t b = 0; b < nblocks; ++b) {
    if (pos_ == rate_) KeccakF1600(s_);
    for (size_t i = 0; i < rate_ / 8; ++i) Store64(out + 8 * i, s_[i]);
    out += rate_;
    pos_ = rate_;
  }
}

void Sponge::Reset() {
  std::memset(s_, 0, sizeof s_);
  pos_ = 0;
  squeezing_ = false;
}

Sponge::~Sponge() { SecureWipe(s_, sizeof s_); }

Hash32 Sha3_256(ByteSpan in) {
  Sponge s(136, 0x06);
  s.Absorb(in);
  Hash32 out;
  s.Squeeze(out.data(), out.size());
  return out;
}

std::array<uint8_t, 64> Sha3_512(ByteSpan in) {
  Sponge s(72, 0x06);
  s.Absorb(in);
  std::array<uint8_t, 64> out;
  s.Squeeze(out.data(), out.size());
  return out;
}

Hash32 Keccak256(ByteSpan in) {
  Sponge s(136, 0x01);
  s.Absorb(in);
  Hash32 out;
  s.Squeeze(out.data(), out.size());
  return out;
}

void Shake128Hash(ByteSpan in, uint8_t* out, size_t n) {
  Shake128 s;
  s.Absorb(in);
  s.Squeeze(out, n);
}

void Shake256Hash(ByteSpan in, uint8_t* out, size_t n) {
  Shake256 s;
  s.Absorb(in);
  s.Squeeze(out, n);
}

Bytes Shake256Hash(ByteSpan in, size_t n) {
  Bytes out(n);
  Shake256Hash(in, out.data(), n);
  return out;
}

}  // namespace kwo::crypto::sha3
