/*
 * Searches a nonce range for a hash that meets a target, on a path picked at start-up from the
 * CPU's features or later through SetScanPath. The NonceScanner constructor reduces header and
 * target to the words the kernels share; FindFirst hands the range to the current kernel,
 * re-hashes its candidate with the plain hasher and resumes behind one that fails. The chosen path
 * is a single process-wide atomic, so a change affects every scanner.
 */
#include "pow/nonce_scan.h"

#include <atomic>
#include <cstring>

#if defined(__x86_64__)
#include <cpuid.h>
#endif

namespace kwo::pow {

namespace scan_internal {

#if defined(__x86_64__)
namespace {
// XCR0 says whether the operating system saves the vector registers a path uses.
uint64_t Xcr0() {
  uint32_t lo = 0, hi = 0;
  asm volatile("xgetbv" : "=a"(lo), "=d"(hi) : "c"(0));
  return (uint64_t(hi) << 32) | lo;
}
}  // namespace

bool CpuHasShaNi() {
  uint32_t a, b, c, d;
  if (!__get_cpuid(1, &a, &b, &c, &d)) return false;
  const bool ssse3 = c & (1u << 9), sse41 = c & (1u << 19);
  if (!__get_cpuid_count(7, 0, &a, &b, &c, &d)) return false;
  return ssse3 && sse41 && (b & (1u << 29)) != 0;
}

bool CpuHasAvx512() {
  uint32_t a, b, c, d;
  if (!__get_cpuid(1, &a, &b, &c, &d)) return false;
  // This test must precede Xcr0(): xgetbv raises an invalid-opcode fault unless the operating
  // system has enabled XSAVE.
  if ((c & (1u << 27)) == 0) return false;  // OSXSAVE
  if ((Xcr0() & 0xe6) != 0xe6) return false;  // SSE, AVX, opmask and both halves of zmm state
  if (!__get_cpuid_count(7, 0, &a, &b, &c, &d)) return false;
  return (b & (1u << 16)) != 0;  // AVX512F
}
#else
bool CpuHasShaNi() { return false; }
bool CpuHasAvx512() { return false; }
// Returning count means no hit; neither BestPath nor SetScanPath can select these two paths here,
// as both probes return false.
uint64_t ScanShaNi(const NonceScanner::Fixed&, uint32_t, uint64_t count) { return count; }
uint64_t ScanAvx512(const NonceScanner::Fixed&, uint32_t, uint64_t count) { return count; }
#endif

}  // namespace scan_internal

namespace {

using scan_internal::kK;
using scan_internal::Rotr;

// Both flags must stay above g_path: initialisation within a file runs in order of definition, and
// BestPath() reads them.
const bool kHasShaNi = scan_internal::CpuHasShaNi();
const bool kHasAvx512 = scan_internal::CpuHasAvx512();

ScanPath BestPath() {
  if (kHasAvx512) return ScanPath::Avx512;
  if (kHasShaNi) return ScanPath::ShaNi;
  return ScanPath::Portable;
}

std::atomic<ScanPath> g_path{BestPath()};



// One SHA-256 compression of a 64-byte block, for the midstate (run once per scanner).
void Compress(std::array<uint32_t, 8>& s, const uint8_t block[64]) {
  uint32_t w[64];
  for (int i = 0; i < 16; ++i) w[i] = GetU32BE(block + 4 * i);
  for (int i = 16; i < 64; ++i) {
    const uint32_t s0 = Rotr(w[i - 15], 7) ^ Rotr(w[i - 15], 18) ^ (w[i - 15] >> 3);
    const uint32_t s1 = Rotr(w[i - 2], 17) ^ Rotr(w[i - 2], 19) ^ (w[i - 2] >> 10);
    w[i] = w[i - 16] + s0 + w[i - 7] + s1;
  }
  uint32_t a = s[0], b = s[1], c = s[2], d = s[3], e = s[4], f = s[5], g = s[6], h = s[7];
  for (int i = 0; i < 64; ++i) {
    const uint32_t t1 = h + (Rotr(e, 6) ^ Rotr(e, 11) ^ Rotr(e, 25)) + ((e & f) ^ (~e & g)) + kK[i] + w[i];
    const uint32_t t2 = (Rotr(a, 2) ^ Rotr(a, 13) ^ Rotr(a, 22)) + ((a & b) ^ (a & c) ^ (b & c));
    h = g;
    g = f;
    f = e;
    e = d + t1;
    d = c;
    c = b;
    b = a;
    a = t1 + t2;
  }
  // Adding the input state back completes the compression, so s can serve directly as the
  // midstate.
  s[0] += a, s[1] += b, s[2] += c, s[3] += d, s[4] += e, s[5] += f, s[6] += g, s[7] += h;
}

// Compares the full hash, so its offsets are real hits, not just candidates.
uint64_t ScanPortable(const NonceScanner& s, const NonceScanner::Fixed& f, uint32_t first, uint64_t count) {
  for (uint64_t i = 0; i < count; ++i) {
    // The cast wraps the nonce: first 0xfffffffe with i = 3 gives nonce 1.
    const Hash32 h = s.HashLE(uint32_t(first + i));
    uint32_t words[8];
    for (int k = 0; k < 8; ++k) words[k] = GetU32BE(h.data() + 4 * k);
    if (scan_internal::MeetsLimit(words, f.limit)) return i;
  }
  return count;
}

}  // namespace

bool ScanPathAvailable(ScanPath p) {
  switch (p) {
    case ScanPath::Portable:
      return true;
    case ScanPath::ShaNi:
      return kHasShaNi;
    case ScanPath::Avx512:
      return kHasAvx512;
  }
  return false;
}

ScanPath ActiveScanPath() { return g_path.load(std::memory_order_relaxed); }

bool SetScanPath(ScanPath p) {
  if (!ScanPathAvailable(p)) return false;
  g_path.store(p, std::memory_order_relaxed);
  return true;
}

const char* ScanPathName(ScanPath p) {
  switch (p) {
    case ScanPath::Portable:
      return "portable";
    case ScanPath::ShaNi:
      return "sha-ni";
    case ScanPath::Avx512:
      return "avx512";
  }
  return "?";
}

NonceScanner::NonceScanner(const HeaderV1& h, const Target& target) : plain_(h) {
  const auto b = h.Serialize();
  fixed_.mid = {0x6a09e667, 0xbb67ae85, 0x3c6ef372, 0xa54ff53a, 0x510e527f, 0x9b05688c, 0x1f83d9ab, 0x5be0cd19};
  Compress(fixed_.mid, b.data());
  for (int i = 0; i < 3; ++i) fixed_.tail[i] = GetU32BE(b.data() + 64 + 4 * i);
  if (target.IsZero()) {
    fixed_.none = true;
  } else if (target.BitLen() > 256) {
    // Such a target cannot fit the eight limit words, so it is flagged instead of being truncated.
    fixed_.all = true;
  } else {
    // Each 64-bit word is split low half first: word 3 fills limit[6] and limit[7], the latter
    // being what the vector kernels filter on.
    for (int i = 0; i < 4; ++i) {
      fixed_.limit[2 * i] = uint32_t(target.Word(i));
      fixed_.limit[2 * i + 1] = uint32_t(target.Word(i) >> 32);
    }
  }
}

std::optional<uint32_t> NonceScanner::FindFirst(uint32_t first, uint64_t count) const {
  // 2^32 nonces cover every value once; more would only repeat them.
  if (count > (uint64_t(1) << 32)) count = uint64_t(1) << 32;
  if (count == 0 || fixed_.none) return std::nullopt;
  if (fixed_.all) return first;
  // The vector kernels report the first nonce whose most significant hash word meets the target's;
  // the full comparison settles it, and the scan resumes after a near miss.
  uint64_t done = 0;
  while (done < count) {
    const uint32_t from = uint32_t(first + done);
    const uint64_t left = count - done;
    uint64_t off = left;
    // The path is read anew each round, so SetScanPath may switch kernels in mid-scan; done
    // carries over, as it counts nonces already ruled out.
    switch (ActiveScanPath()) {
      case ScanPath::Portable:
        off = ScanPortable(*this, fixed_, from, left);
        break;
      case ScanPath::ShaNi:
        off = scan_internal::ScanShaNi(fixed_, from, left);
        break;
      case ScanPath::Avx512:
        off = scan_internal::ScanAvx512(fixed_, from, left);
        break;
    }
    if (off >= left) return std::nullopt;
    const uint32_t nonce = uint32_t(from + off);
    const Hash32 h = plain_.HashLE(nonce);
    uint32_t words[8];
    for (int k = 0; k < 8; ++k) words[k] = GetU32BE(h.data() + 4 * k);
    if (scan_internal::MeetsLimit(words, fixed_.limit)) return nonce;
    // With first 100, count 50 and a near miss at offset 7 (nonce 107), done becomes 8 and the
    // next round starts at 108 with 42 left.
    done += off + 1;
  }
  return std::nullopt;
}

}  // namespace kwo::pow
