/*
 * Builds hashing on one permutation of a 25-word state. Absorbing XORs input into the first rate_
 * bytes of the state and permutes whenever that block fills; the first squeeze pads through
 * Finish, and output is then copied from the same bytes. The one-shot functions differ in rate,
 * domain byte and output length. A process-wide flag picks which build of the permutation runs.
 */
#include "crypto/sha3/sha3.h"

#include <atomic>
#include <cassert>
#include <cstring>

#include "crypto/sha3/keccak_rounds.h"

namespace kwo::crypto::sha3 {
namespace {

// Goes through memcpy because the input pointer may have any alignment.
inline uint64_t Load64(const uint8_t* p) {
  uint64_t v;
  std::memcpy(&v, p, 8);
  return v;  // little-endian host (x86-64)
}
inline void Store64(uint8_t* p, uint64_t v) { std::memcpy(p, &v, 8); }

void KeccakF1600Portable(uint64_t s[25]) { internal::KeccakRounds(s); }

#if defined(__x86_64__)
// The same rounds built for BMI1/BMI2 (and-not and rotate without flags), chosen at start-up on
// CPUs that have them.
__attribute__((target("bmi,bmi2"))) void KeccakF1600Bmi2(uint64_t s[25]) { internal::KeccakRounds(s); }

bool CpuHasBmi2() {
  __builtin_cpu_init();
  return __builtin_cpu_supports("bmi") && __builtin_cpu_supports("bmi2");
}
#else
void KeccakF1600Bmi2(uint64_t s[25]) { KeccakF1600Portable(s); }
bool CpuHasBmi2() { return false; }
#endif

// Must stay above g_bmi2, which is initialised from it; within one file, initialisation follows
// definition order.
const bool kBmi2 = CpuHasBmi2();
std::atomic<bool> g_bmi2{kBmi2};

}  // namespace

void KeccakF1600(uint64_t s[25]) {
  if (g_bmi2.load(std::memory_order_relaxed)) {
    KeccakF1600Bmi2(s);
  } else {
    KeccakF1600Portable(s);
  }
}

bool KeccakBmi2Available() { return kBmi2; }
// The and with kBmi2 keeps a caller from selecting instructions the CPU lacks.
void SetKeccakBmi2(bool enabled) { g_bmi2.store(enabled && kBmi2, std::memory_order_relaxed); }

void Sponge::Absorb(const uint8_t* in, size_t n) {
  assert(!squeezing_);
  auto* bytes = reinterpret_cast<uint8_t*>(s_);
  // Top up a partly filled block byte by byte, then take whole blocks a word at a time (also
  // after an earlier short input, as in labelled hashes), then the rest byte by byte.
  if (pos_ != 0) {
    // With rate 136, pos_ 100 and n 50, take is 36; the block is permuted and the other 14 bytes
    // land at 0 to 13, leaving pos_ at 14.
    const size_t take = std::min(n, rate_ - pos_);
    for (size_t i = 0; i < take; ++i) bytes[pos_ + i] ^= in[i];
    pos_ += take;
    in += take;
    n -= take;
    if (pos_ < rate_) return;
    KeccakF1600(s_);
    pos_ = 0;
  }
  // A full block is permuted at once, so pos_ ends below rate_, and Finish has room for its
  // padding byte.
  while (n >= rate_) {
    for (size_t i = 0; i < rate_ / 8; ++i) s_[i] ^= Load64(in + 8 * i);
    KeccakF1600(s_);
    in += rate_;
    n -= rate_;
  }
  for (size_t i = 0; i < n; ++i) bytes[i] ^= in[i];
  pos_ = n;
}

void Sponge::Finish() {
  auto* bytes = reinterpret_cast<uint8_t*>(s_);
  // Both padding bytes are XORed, not stored, because they can share a byte: at pos_ 135 with rate
  // 136, 0x06 and 0x80 combine to 0x86.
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
    // The next permutation waits until more bytes are wanted, so split squeezes yield the same
    // stream as one long one.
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
    // Straight after Finish pos_ is 0 and the first block is already in the state, so permuting
    // here would skip it.
    if (pos_ == rate_) KeccakF1600(s_);
    for (size_t i = 0; i < rate_ / 8; ++i) Store64(out + 8 * i, s_[i]);
    out += rate_;
    pos_ = rate_;
  }
}

// Keeps rate_ and ds_, so the sponge can absorb a new message with the same parameters.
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
