#include "pow/pow.h"

#include <cassert>

#include "hash/hash.h"

namespace kwo::pow {

namespace {
constexpr uint32_t kMantissaMask = 0x007fffff;
constexpr uint32_t kSignBit = 0x00800000;
}  // namespace

Target BitsToTarget(uint32_t bits) {
  uint32_t e = bits >> 24;
  uint32_t m = bits & kMantissaMask;
  if (m == 0 || (bits & kSignBit) != 0) return Target();
  if (e <= 3) return Target(m >> (8 * (3 - e)));
  return Target(m) << (8 * (e - 3));
}

bool BitsNegative(uint32_t bits) { return (bits & kSignBit) != 0 && (bits & kMantissaMask) != 0; }

bool BitsOverflow256(uint32_t bits) { return BitsToTarget(bits).BitLen() > 256; }

uint32_t TargetToBits(const Target& target) {
  if (target.IsZero()) return 0;
  size_t n = target.ByteLen();
  uint32_t m;
  if (n <= 3) {
    m = uint32_t(target.Word(0) << (8 * (3 - n)));
  } else {
    m = uint32_t((target >> (8 * (n - 3))).Word(0));
  }
  if (m & kSignBit) {
    m >>= 8;
    ++n;
  }
  // n is at most 265 for a Target; the exponent byte keeps its low 8 bits, as in the compact form.
  return (uint32_t(n) << 24) | (m & kMantissaMask);
}

hash::U256 WorkFromBits(uint32_t bits) {
  Target t = BitsToTarget(bits);
  if (t.IsZero() || t.BitLen() > 256) return hash::U256();  // 2^256 / (t+1) < 1 for t >= 2^256
  using U320 = hash::BigUint<5>;
  U320 d;
  t.Narrow(&d);
  d.AddOverflow(U320(1));
  U320 q = U320::Div(U320(1) << 256, d);
  hash::U256 w;
  q.Narrow(&w);  // q <= 2^255
  return w;
}

hash::U256 CumWorkAdd(const hash::U256& cumWork, uint32_t bits) {
  hash::U256 sum = cumWork;
  if (sum.AddOverflow(WorkFromBits(bits))) {
    hash::U256 max;
    for (size_t i = 0; i < hash::U256::kWords; ++i) max.SetWord(i, ~uint64_t(0));
    return max;
  }
  return sum;
}

Status ValidateHeaderPoWLimit(const HeaderV1& h, uint32_t powLimitBits) {
  Target t = BitsToTarget(h.Bits);
  if (t.IsZero()) return Fail(ErrInvalidTarget);
  if (t > BitsToTarget(powLimitBits)) return Fail(ErrTargetAbovePowLimit);
  if (!hash::CmpHashLEToTarget(h.HashLE(), t)) return Fail(ErrInsufficientWork);
  return Ok();
}

Status ValidateHeaderPoW(const HeaderV1& h, const params::ChainParams& p) {
  return ValidateHeaderPoWLimit(h, p.PowLimitBits);
}

uint32_t exp2FracQ16(uint32_t frac) {
  // Products wrap as two's complement instead of overflowing; shifts of negative values are
  // arithmetic. For frac below 65536 (the only values ASERT passes) nothing wraps.
  auto mul = [](int64_t a, int64_t b) { return int64_t(uint64_t(a) * uint64_t(b)); };
  auto add = [](int64_t a, int64_t b) { return int64_t(uint64_t(a) + uint64_t(b)); };
  int64_t x = mul(int64_t(frac), 45426) >> 16;
  int64_t x2 = mul(x, x) >> 16;
  int64_t x3 = mul(x2, x) >> 16;
  int64_t x4 = mul(x, x3) >> 16;
  int64_t r = add(add(add(add(x, x2 / 2), x3 / 6), x4 / 24), 65536);
  if (r <= 0) return 1;
  if (r > int64_t(0xffffffff)) return 0xffffffff;
  return uint32_t(r);
}

Result<uint32_t> ASERT(uint32_t refBits, uint32_t refTime, int64_t refHeight, uint32_t evalTime, int64_t evalHeight,
                       uint32_t targetSpacing, uint32_t halfLife, uint32_t powLimitBits) {
  if (halfLife == 0) return Fail("asert halflife=0");
  if (evalHeight <= refHeight) return Fail("asert evalHeight<=refHeight");
  Target t = BitsToTarget(refBits);
  if (t.IsZero()) return Fail("asert invalid ref target");

  // The drift is computed exactly in 128 bits (heights may be far apart); the clamp that follows
  // makes any larger magnitude equivalent to the bound.
  __int128 d = (__int128(evalTime) - __int128(refTime)) -
               __int128(targetSpacing) * (__int128(evalHeight) - __int128(refHeight));
  const __int128 bound = __int128(4) * halfLife;
  if (d < -bound) d = -bound;
  if (d > bound) d = bound;

  int64_t q = int64_t(d * 65536 / halfLife);  // |q| <= 4 * 65536; truncates toward zero
  int64_t i = q >> 16;
  int64_t f = q & 0xffff;
  if (q < 0 && f != 0) {
    // Negative non-whole exponents take one more halving and the mirrored fraction; this is the
    // chain's rule, not 2^(q/65536).
    i -= 1;
    f = 65536 - f;
  }
  uint32_t k = exp2FracQ16(uint32_t(f));

  if (i < 0) {
    t = t >> size_t(-i);
  } else {
    t = t << size_t(i);
  }
  bool overflow = t.MulOverflow(k);
  assert(!overflow);  // t < 2^2044 and k < 2^32 fit in a Target
  (void)overflow;
  t = t >> 16;

  Target limit = BitsToTarget(powLimitBits);
  if (t > limit) t = limit;
  if (t.IsZero()) return Fail("asert produced non-positive target");
  return TargetToBits(t);
}

}  // namespace kwo::pow
