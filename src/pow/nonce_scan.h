// The proof-of-work search kernel: hashes one header under a range of nonces and reports the first
// nonce whose hash meets a target. The first 64 bytes of the header are compressed once; each nonce
// then costs two SHA-256 compressions. Where the CPU has the SHA extensions two nonces are hashed
// interleaved per call of the kernel, and with AVX-512 sixteen at a time; otherwise the plain
// HeaderNonceHasher loop runs. All paths give the same answer.
#pragma once

#include <array>
#include <cstdint>
#include <optional>

#include "hash/uint.h"
#include "pow/header.h"
#include "pow/pow.h"

namespace kwo::pow {

enum class ScanPath : uint8_t { Portable, ShaNi, Avx512 };

// Whether this CPU can run a path (Portable always can).
bool ScanPathAvailable(ScanPath p);
// The path that NonceScanner uses: the fastest available one unless SetScanPath chose another.
ScanPath ActiveScanPath();
// Forces a path (for tests and benchmarks); an unavailable path leaves the choice unchanged and
// returns false.
bool SetScanPath(ScanPath p);
const char* ScanPathName(ScanPath p);

class NonceScanner {
 public:
  // The header's Nonce field is ignored; every other field is fixed for the scan.
  NonceScanner(const HeaderV1& h, const Target& target);

  // Hashes the nonces first, first + 1, ... (count of them, at most 2^32; past 0xffffffff the nonce
  // wraps to 0) in order and returns the first whose header hash, read little-endian, is at most the
  // target; nothing when none in the range is.
  std::optional<uint32_t> FindFirst(uint32_t first, uint64_t count) const;

  // The header hash under one nonce (the plain code; for checking a hit).
  Hash32 HashLE(uint32_t nonce) const { return plain_.HashLE(nonce); }

  // Internal state shared with the kernels.
  struct Fixed {
    std::array<uint32_t, 8> mid;    // SHA-256 state after the first 64 header bytes
    std::array<uint32_t, 3> tail;   // big-endian words of header bytes 64..75
    std::array<uint32_t, 8> limit;  // target as little-endian 32-bit words (limit[7] most significant)
    bool all = false;               // the target is at least 2^256 - 1: every hash meets it
    bool none = false;              // the target is zero: no hash meets it
  };

 private:
  HeaderNonceHasher plain_;
  Fixed fixed_{};
};

namespace scan_internal {
// The SHA-256 round constants, shared by every kernel (16-byte aligned for vector loads).
alignas(16) inline constexpr uint32_t kK[64] = {
    0x428a2f98, 0x71374491, 0xb5c0fbcf, 0xe9b5dba5, 0x3956c25b, 0x59f111f1, 0x923f82a4, 0xab1c5ed5,
    0xd807aa98, 0x12835b01, 0x243185be, 0x550c7dc3, 0x72be5d74, 0x80deb1fe, 0x9bdc06a7, 0xc19bf174,
    0xe49b69c1, 0xefbe4786, 0x0fc19dc6, 0x240ca1cc, 0x2de92c6f, 0x4a7484aa, 0x5cb0a9dc, 0x76f988da,
    0x983e5152, 0xa831c66d, 0xb00327c8, 0xbf597fc7, 0xc6e00bf3, 0xd5a79147, 0x06ca6351, 0x14292967,
    0x27b70a85, 0x2e1b2138, 0x4d2c6dfc, 0x53380d13, 0x650a7354, 0x766a0abb, 0x81c2c92e, 0x92722c85,
    0xa2bfe8a1, 0xa81a664b, 0xc24b8b70, 0xc76c51a3, 0xd192e819, 0xd6990624, 0xf40e3585, 0x106aa070,
    0x19a4c116, 0x1e376c08, 0x2748774c, 0x34b0bcb5, 0x391c0cb3, 0x4ed8aa4a, 0x5b9cca4f, 0x682e6ff3,
    0x748f82ee, 0x78a5636f, 0x84c87814, 0x8cc70208, 0x90befffa, 0xa4506ceb, 0xbef9a3f7, 0xc67178f2};

inline uint32_t Rotr(uint32_t x, int n) { return (x >> n) | (x << (32 - n)); }

// True when the 8 final SHA-256 state words (digest order) read as a little-endian integer are at
// most the limit.
inline bool MeetsLimit(const uint32_t h[8], const std::array<uint32_t, 8>& limit) {
  for (int i = 7; i >= 0; --i) {
    const uint32_t w = __builtin_bswap32(h[i]);
    if (w != limit[i]) return w < limit[i];
  }
  return true;
}
// Kernels: scan count nonces from first (wrapping) and return the offset of the first nonce whose
// most significant hash word is at most limit[7] (a superset of the hits; the caller checks the full
// hash), or count when there is none.
uint64_t ScanShaNi(const NonceScanner::Fixed& f, uint32_t first, uint64_t count);
uint64_t ScanAvx512(const NonceScanner::Fixed& f, uint32_t first, uint64_t count);
bool CpuHasShaNi();
bool CpuHasAvx512();
}  // namespace scan_internal

}  // namespace kwo::pow
