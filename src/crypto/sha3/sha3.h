// Keccak-f[1600] and the sponge constructions built on it: SHA3-256/512, SHAKE128/256 (FIPS 202)
// and Keccak-256 with the original padding. One implementation for the signature scheme, the KEM
// and the companion's address hashing.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

#include "base/bytes.h"

namespace kwo::crypto::sha3 {

void KeccakF1600(uint64_t state[25]);
// The permutation is built twice, for baseline x86-64 and for BMI1/BMI2 (and-not, flagless
// rotations); the latter is chosen at start-up where the CPU has it. Both give the same states;
// tests force each in turn.
bool KeccakBmi2Available();
void SetKeccakBmi2(bool enabled);  // ignored (stays off) when not available

// An incremental sponge: Absorb any number of times, then Squeeze any number of times.
// Absorbing after the first squeeze is a programming error (asserted).
class Sponge {
 public:
  // rate in bytes (168 SHAKE128, 136 SHAKE256/SHA3-256/Keccak-256, 72 SHA3-512);
  // ds is the domain/padding byte (0x1F SHAKE, 0x06 SHA-3, 0x01 original Keccak).
  Sponge(size_t rate, uint8_t ds) : rate_(rate), ds_(ds) {}
  void Absorb(const uint8_t* in, size_t n);
  void Absorb(ByteSpan in) { Absorb(in.data(), in.size()); }
  void Squeeze(uint8_t* out, size_t n);
  // Squeezes whole rate-sized blocks (fast path for rejection samplers).
  void SqueezeBlocks(uint8_t* out, size_t nblocks);
  size_t rate() const { return rate_; }
  void Reset();
  ~Sponge();

 private:
  void Finish();
  uint64_t s_[25] = {};
  size_t rate_;
  uint8_t ds_;
  size_t pos_ = 0;  // absorb position, then squeeze position within the current block
  bool squeezing_ = false;
};

class Shake128 : public Sponge {
 public:
  static constexpr size_t kRate = 168;
  Shake128() : Sponge(kRate, 0x1F) {}
};
class Shake256 : public Sponge {
 public:
  static constexpr size_t kRate = 136;
  Shake256() : Sponge(kRate, 0x1F) {}
};

Hash32 Sha3_256(ByteSpan in);
std::array<uint8_t, 64> Sha3_512(ByteSpan in);
Hash32 Keccak256(ByteSpan in);
void Shake128Hash(ByteSpan in, uint8_t* out, size_t n);
void Shake256Hash(ByteSpan in, uint8_t* out, size_t n);
Bytes Shake256Hash(ByteSpan in, size_t n);

}  // namespace kwo::crypto::sha3
