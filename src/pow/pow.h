// Compact targets, chain work, the header proof-of-work check and the ASERT difficulty rule.
// Pure functions; no floating point anywhere.
#pragma once

#include <cstdint>

#include "base/error.h"
#include "hash/uint.h"
#include "params/params.h"
#include "pow/header.h"

namespace kwo::pow {

// A target as an exact integer. The compact form reaches m * 256^252 with m < 2^23 (< 2^2039), and
// ASERT scales that by at most 2^4 * 2^32 before clamping, so 33 words hold every value met here
// without loss. Work and cumulative work are at most 2^256 and use hash::U256.
using Target = hash::BigUint<33>;

inline const ErrorId ErrInvalidTarget{"invalid target"};
inline const ErrorId ErrTargetAbovePowLimit{"target above pow limit"};
inline const ErrorId ErrInsufficientWork{"insufficient work"};

// m * 256^(e-3) for bits = e<<24 | sign<<23 | m (for e < 3, m >> 8*(3-e)); 0 when the mantissa
// is zero or the sign bit is set.
Target BitsToTarget(uint32_t bits);
// Whether BitsToTarget(bits) has its sign bit set with a non-zero mantissa (a "negative" target,
// which reads as 0), and whether the target needs more than 256 bits.
bool BitsNegative(uint32_t bits);
bool BitsOverflow256(uint32_t bits);
// The compact form of a target (0 for 0).
uint32_t TargetToBits(const Target& target);
// Work of one block: 0 for a zero target, else floor(2^256 / (target + 1)).
hash::U256 WorkFromBits(uint32_t bits);
// cumWork + WorkFromBits(bits). A sum beyond 2^256 - 1 (unreachable by real work) saturates, so
// more work never compares as less.
hash::U256 CumWorkAdd(const hash::U256& cumWork, uint32_t bits);

// The proof-of-work test of a header, in this order: a zero target (zero mantissa or sign bit) gives
// ErrInvalidTarget, a target above that of PowLimitBits ErrTargetAbovePowLimit, a hash (read
// little-endian) above the target ErrInsufficientWork.
Status ValidateHeaderPoW(const HeaderV1& h, const params::ChainParams& p);
// The same test against an explicit limit.
Status ValidateHeaderPoWLimit(const HeaderV1& h, uint32_t powLimitBits);

// 2^(frac/65536) in Q16 fixed point, by a fourth-order series of ln 2 * frac in 64-bit signed
// arithmetic (wrapping as two's complement for out-of-range frac), bounded to 1 ... 0xffffffff.
uint32_t exp2FracQ16(uint32_t frac);

// The compact target of the block at evalHeight, scaled from the anchor block (refBits, refTime,
// refHeight) by 2^((evalTime - refTime - targetSpacing*(evalHeight - refHeight)) / halfLife), with
// the exponent clamped to +-4, and clamped to the target of powLimitBits.
Result<uint32_t> ASERT(uint32_t refBits, uint32_t refTime, int64_t refHeight, uint32_t evalTime, int64_t evalHeight,
                       uint32_t targetSpacing, uint32_t halfLife, uint32_t powLimitBits);

}  // namespace kwo::pow
