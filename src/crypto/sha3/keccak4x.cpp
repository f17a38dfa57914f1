#include "crypto/sha3/keccak4x.h"

// The four-lane rounds are instantiated at the end of this file, outside the header's own
// silencing of GCC's calling-convention note (see keccak_rounds.h).
#pragma GCC diagnostic ignored "-Wpsabi"

#include <atomic>
#include <cassert>
#include <cstring>

#include "base/bytes.h"
#include "crypto/sha3/keccak_rounds.h"
#include "crypto/sha3/sha3.h"

namespace kwo::crypto::sha3 {
namespace {

#if defined(__x86_64__)

// The interleaved state is always 32-byte aligned (KeccakF1600x4's contract, checked there), which
// the vector lanes may then assume. Clang deduces the rounds' parameter as the naturally aligned
// vector type and warns that an 8-byte aligned pointer reaches it; the contract makes that safe.
internal::Lanes4* AsLanes(uint64_t s[100]) {
  return reinterpret_cast<internal::Lanes4*>(__builtin_assume_aligned(s, 32));
}
#if defined(__clang__)
#pragma clang diagnostic ignored "-Walign-mismatch"
#endif

// The rounds of KeccakF1600 on four states at once, one per 64-bit lane of the AVX2 registers.
__attribute__((target("avx2"))) void KeccakF1600x4Avx2(uint64_t s[100]) {
  internal::KeccakRounds(AsLanes(s));
}

// The same code built for AVX-512VL, still on 256-bit registers: twice as many of them hold the
// whole state without spilling, and rotations and the three-input logic take one instruction.
__attribute__((target("avx2,avx512f,avx512vl"))) void KeccakF1600x4Avx512Vl(uint64_t s[100]) {
  internal::KeccakRounds(AsLanes(s));
}

// Eight states, one per 64-bit lane of the 512-bit registers.
internal::Lanes8* AsLanes8(uint64_t s[200]) {
  return reinterpret_cast<internal::Lanes8*>(__builtin_assume_aligned(s, 64));
}
__attribute__((target("avx512f"))) void KeccakF1600x8Avx512(uint64_t s[200]) {
  internal::KeccakRounds(AsLanes8(s));
}
bool CpuHasAvx512f() {
  __builtin_cpu_init();
  return __builtin_cpu_supports("avx512f");
}

bool CpuHas(Keccak4xCode code) {
  __builtin_cpu_init();
  switch (code) {
    case Keccak4xCode::Portable:
      return true;
    case Keccak4xCode::Avx2:
      return __builtin_cpu_supports("avx2");
    case Keccak4xCode::Avx512Vl:
      return __builtin_cpu_supports("avx2") && __builtin_cpu_supports("avx512f") &&
             __builtin_cpu_supports("avx512vl");
  }
  return false;
}

#else
bool CpuHasAvx512f() { return false; }
void KeccakF1600x8Avx512(uint64_t*) {}
bool CpuHas(Keccak4xCode code) { return code == Keccak4xCode::Portable; }
void KeccakF1600x4Avx2(uint64_t*) {}
void KeccakF1600x4Avx512Vl(uint64_t*) {}
#endif

Keccak4xCode Best() {
  if (CpuHas(Keccak4xCode::Avx512Vl)) return Keccak4xCode::Avx512Vl;
  if (CpuHas(Keccak4xCode::Avx2)) return Keccak4xCode::Avx2;
  return Keccak4xCode::Portable;
}

const Keccak4xCode kBest = Best();
std::atomic<Keccak4xCode> g_code{kBest};
const bool kAvx512f = CpuHasAvx512f();
std::atomic<bool> g_eight{kAvx512f};

void KeccakF1600x4Portable(uint64_t s[100]) {
  uint64_t one[25];
  for (int k = 0; k < 4; ++k) {
    for (int i = 0; i < 25; ++i) one[i] = s[4 * i + k];
    KeccakF1600(one);
    for (int i = 0; i < 25; ++i) s[4 * i + k] = one[i];
  }
  SecureWipe(one, sizeof one);
}

}  // namespace

bool Keccak4xCodeAvailable(Keccak4xCode code) { return CpuHas(code); }
Keccak4xCode ActiveKeccak4xCode() { return g_code.load(std::memory_order_relaxed); }
void SetKeccak4xCode(Keccak4xCode code) {
  if (CpuHas(code)) g_code.store(code, std::memory_order_relaxed);
}

bool Keccak4xVectorAvailable() { return kBest != Keccak4xCode::Portable; }
bool Keccak4xVectorEnabled() { return ActiveKeccak4xCode() != Keccak4xCode::Portable; }
void SetKeccak4xVector(bool enabled) { g_code.store(enabled ? kBest : Keccak4xCode::Portable, std::memory_order_relaxed); }

bool Keccak8xAvailable() { return kAvx512f; }
bool Keccak8xEnabled() { return g_eight.load(std::memory_order_relaxed) && Keccak4xVectorEnabled(); }
void SetKeccak8x(bool enabled) { g_eight.store(enabled && kAvx512f, std::memory_order_relaxed); }

void KeccakF1600x8(uint64_t s[200]) {
  assert(reinterpret_cast<uintptr_t>(s) % 64 == 0);
  if (kAvx512f) return KeccakF1600x8Avx512(s);
  alignas(32) uint64_t four[100];
  for (int half = 0; half < 2; ++half) {
    for (int i = 0; i < 25; ++i)
      for (int k = 0; k < 4; ++k) four[4 * i + k] = s[8 * i + 4 * half + k];
    KeccakF1600x4(four);
    for (int i = 0; i < 25; ++i)
      for (int k = 0; k < 4; ++k) s[8 * i + 4 * half + k] = four[4 * i + k];
  }
  SecureWipe(four, sizeof four);
}

void KeccakF1600x4(uint64_t s[100]) {
  assert(reinterpret_cast<uintptr_t>(s) % 32 == 0);
  switch (ActiveKeccak4xCode()) {
    case Keccak4xCode::Avx512Vl:
      return KeccakF1600x4Avx512Vl(s);
    case Keccak4xCode::Avx2:
      return KeccakF1600x4Avx2(s);
    case Keccak4xCode::Portable:
      break;
  }
  KeccakF1600x4Portable(s);
}
Shake4x::Shake4x(size_t rate, const uint8_t* const in[4], size_t len) : rate_(rate) {
  assert(rate % 8 == 0 && rate < 200);
  size_t off = 0;
  while (len - off >= rate_) {
    for (int k = 0; k < 4; ++k) {
      for (size_t i = 0; i < rate_ / 8; ++i) {
        uint64_t v;
        std::memcpy(&v, in[k] + off + 8 * i, 8);
        s_[4 * i + size_t(k)] ^= v;
      }
    }
    KeccakF1600x4(s_);
    off += rate_;
  }
  // The last, padded block of each stream is laid out in a buffer and taken a word at a time
  // (byte by byte into the interleaved state costs more than the rest of a short absorb).
  const size_t rest = len - off;
  alignas(8) uint8_t block[200];
  for (int k = 0; k < 4; ++k) {
    std::memset(block, 0, rate_);
    std::memcpy(block, in[k] + off, rest);
    block[rest] ^= 0x1F;
    block[rate_ - 1] ^= 0x80;
    for (size_t i = 0; i < rate_ / 8; ++i) {
      uint64_t v;
      std::memcpy(&v, block + 8 * i, 8);
      s_[4 * i + size_t(k)] ^= v;
    }
  }
  SecureWipe(block, sizeof block);
}

Shake4x::~Shake4x() { SecureWipe(s_, sizeof s_); }

void Shake4x::SqueezeBlocks(uint8_t* const out[4], size_t nblocks) {
  for (size_t b = 0; b < nblocks; ++b) {
    KeccakF1600x4(s_);
    for (int k = 0; k < 4; ++k) {
      for (size_t i = 0; i < rate_ / 8; ++i) std::memcpy(out[k] + b * rate_ + 8 * i, &s_[4 * i + size_t(k)], 8);
    }
  }
}

}  // namespace kwo::crypto::sha3
