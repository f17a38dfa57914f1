// Four Keccak-f[1600] permutations at once and a four-stream SHAKE on top of them, for samplers
// that draw several independent streams from one seed (matrix expansion, secret and mask
// sampling). With AVX2 the four states share the 256-bit registers, one 64-bit lane each (built
// for AVX-512VL where the CPU has it: more registers, one-instruction rotations); without it (or
// when switched off) the four permutations run one after another through KeccakF1600. All give
// the same bytes.
#pragma once

#include <cstddef>
#include <cstdint>

namespace kwo::crypto::sha3 {

// Lane i of state k is s[4 * i + k]; s is 32-byte aligned.
void KeccakF1600x4(uint64_t s[100]);

// The vector code is chosen at start-up (the best build the CPU runs); the samplers' vector
// switches turn it off and on, and tests force each build in turn.
enum class Keccak4xCode : uint8_t { Portable, Avx2, Avx512Vl };
bool Keccak4xCodeAvailable(Keccak4xCode code);
Keccak4xCode ActiveKeccak4xCode();
void SetKeccak4xCode(Keccak4xCode code);  // ignored when not available

bool Keccak4xVectorAvailable();
bool Keccak4xVectorEnabled();
void SetKeccak4xVector(bool enabled);  // on: the best available build; ignored when none

// Eight permutations at once in AVX-512 registers, for the CPUs that have AVX-512F: lane i of
// state k is s[8 * i + k]; s is 64-byte aligned. Used by the samplers with the vector code on
// (Keccak8xEnabled); without AVX-512 it runs the states through KeccakF1600x4.
void KeccakF1600x8(uint64_t s[200]);
bool Keccak8xAvailable();
bool Keccak8xEnabled();  // available, not switched off, and the four-way vector code on
void SetKeccak8x(bool enabled);  // ignored when not available

// Four SHAKE streams over four inputs of the same length, squeezed in whole blocks.
class Shake4x {
 public:
  // rate 168 (SHAKE128) or 136 (SHAKE256).
  Shake4x(size_t rate, const uint8_t* const in[4], size_t len);
  ~Shake4x();
  Shake4x(const Shake4x&) = delete;
  Shake4x& operator=(const Shake4x&) = delete;
  // Writes nblocks * rate bytes to each out[k].
  void SqueezeBlocks(uint8_t* const out[4], size_t nblocks);
  size_t rate() const { return rate_; }

 private:
  alignas(32) uint64_t s_[100] = {};
  size_t rate_;
};

}  // namespace kwo::crypto::sha3
