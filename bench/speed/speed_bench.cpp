// Per-operation time-stamp counter figures for Dilithium2 and ML-KEM-768, taken the way the
// published speed programs take theirs, so that the two can be set side by side: the counter is
// read before each of 1,000 calls, the consecutive differences minus the counter's own overhead
// (the median difference of back-to-back reads) are sorted, and the median is reported as
// median_ticks. Run pinned to one core (taskset -c N). Argument 0 runs the portable code, 1 the
// vector code.
//
// Inputs: Dilithium2 keys from 32 fresh random bytes each call (drawn before timing), signing a
// 64-byte message, verifying a valid signature; ML-KEM-768 key pairs and encapsulations with
// given randomness, decapsulation with the expanded 2400-byte key.
#include <benchmark/benchmark.h>
#include <x86intrin.h>

#include <algorithm>
#include <array>
#include <random>
#include <vector>

#include "crypto/dilithium/dilithium.h"
#include "crypto/dilithium/poly.h"
#include "mlkem/mlkem.h"

namespace kwo {
namespace {

namespace dil = crypto::dilithium;
namespace kem = lattice::mlkem;

constexpr int kCalls = 1000;

uint64_t CounterOverhead() {
  static const uint64_t overhead = [] {
    std::vector<uint64_t> d(kCalls);
    uint64_t prev = __rdtsc();
    for (int i = 0; i < kCalls; ++i) {
      const uint64_t now = __rdtsc();
      d[size_t(i)] = now - prev;
      prev = now;
    }
    std::nth_element(d.begin(), d.begin() + kCalls / 2, d.end());
    return d[kCalls / 2];
  }();
  return overhead;
}

// Calls op(i) for i < kCalls and reports the median counter difference.
template <class Op>
void Measure(benchmark::State& state, Op&& op) {
  const bool vector = state.range(0) != 0;
  if (vector && !(dil::internal::VectorCodeAvailable() && kem::internal::VectorCodeAvailable())) {
    state.SkipWithError("no AVX2 on this CPU");
    return;
  }
  dil::internal::SetVectorCode(vector);
  kem::internal::SetVectorCode(vector);
  const uint64_t overhead = CounterOverhead();
  std::vector<uint64_t> t(kCalls + 1);
  for (auto _ : state) {
    for (int i = 0; i < kCalls; ++i) {
      t[size_t(i)] = __rdtsc();
      op(i);
    }
    t[kCalls] = __rdtsc();
  }
  std::vector<uint64_t> d(kCalls);
  for (int i = 0; i < kCalls; ++i) d[size_t(i)] = t[size_t(i) + 1] - t[size_t(i)] - overhead;
  std::nth_element(d.begin(), d.begin() + kCalls / 2, d.end());
  state.counters["median_ticks"] = double(d[kCalls / 2]);
  state.SetLabel(vector ? "vector" : "portable");
}

std::mt19937_64& Rng() {
  static std::mt19937_64 rng(1234);
  return rng;
}

template <size_t N>
std::vector<std::array<uint8_t, N>> RandomInputs() {
  std::vector<std::array<uint8_t, N>> v(kCalls);
  for (auto& a : v)
    for (auto& b : a) b = uint8_t(Rng()());
  return v;
}

void BM_Dilithium2KeyGen(benchmark::State& state) {
  const auto seeds = RandomInputs<dil::kSeedBytes>();
  std::array<uint8_t, dil::kPublicKeyBytes> pk;
  std::array<uint8_t, dil::kSecretKeyBytes> sk;
  Measure(state, [&](int i) {
    dil::KeyPairFromSeed(seeds[size_t(i)], pk, sk);
    benchmark::DoNotOptimize(pk);
  });
}

struct DilKeys {
  std::array<uint8_t, dil::kPublicKeyBytes> pk;
  std::array<uint8_t, dil::kSecretKeyBytes> sk;
  std::array<uint8_t, dil::kSignatureBytes> sig;
  std::vector<std::array<uint8_t, 64>> msgs = RandomInputs<64>();
  DilKeys() {
    const auto seed = RandomInputs<dil::kSeedBytes>()[0];
    dil::KeyPairFromSeed(seed, pk, sk);
    dil::Sign(sig, msgs[0], sk);
  }
};

void BM_Dilithium2Sign(benchmark::State& state) {
  DilKeys k;
  Measure(state, [&](int i) {
    dil::Sign(k.sig, k.msgs[size_t(i)], k.sk);
    benchmark::DoNotOptimize(k.sig);
  });
}

void BM_Dilithium2Verify(benchmark::State& state) {
  DilKeys k;
  Measure(state, [&](int) {
    const bool ok = dil::Verify(k.sig, k.msgs[0], k.pk);
    benchmark::DoNotOptimize(ok);
  });
}

void BM_MlKem768KeyPair(benchmark::State& state) {
  const auto seeds = RandomInputs<kem::kSeedBytes>();
  std::vector<uint8_t> ek(kem::kEncapsKeyBytes), dk(kem::kDecapsKeyBytes);
  Measure(state, [&](int i) {
    kem::KeyGenInternal(seeds[size_t(i)].data(), seeds[size_t(i)].data() + 32, ek.data(), dk.data());
    benchmark::DoNotOptimize(ek.data());
  });
}

struct KemKeys {
  std::vector<uint8_t> ek = std::vector<uint8_t>(kem::kEncapsKeyBytes);
  std::vector<uint8_t> dk = std::vector<uint8_t>(kem::kDecapsKeyBytes);
  std::vector<uint8_t> ct = std::vector<uint8_t>(kem::kCiphertextBytes);
  std::array<uint8_t, kem::kSharedSecretBytes> ss{};
  std::vector<std::array<uint8_t, kem::kMessageBytes>> ms = RandomInputs<kem::kMessageBytes>();
  KemKeys() {
    const auto seed = RandomInputs<kem::kSeedBytes>()[0];
    kem::KeyGenInternal(seed.data(), seed.data() + 32, ek.data(), dk.data());
    kem::EncapsInternal(ek.data(), ms[0].data(), ct.data(), ss.data());
  }
};

void BM_MlKem768Encaps(benchmark::State& state) {
  KemKeys k;
  Measure(state, [&](int i) {
    kem::EncapsInternal(k.ek.data(), k.ms[size_t(i)].data(), k.ct.data(), k.ss.data());
    benchmark::DoNotOptimize(k.ct.data());
  });
}

void BM_MlKem768Decaps(benchmark::State& state) {
  KemKeys k;
  Measure(state, [&](int) {
    kem::DecapsInternal(k.dk.data(), k.ct.data(), k.ss.data());
    benchmark::DoNotOptimize(k.ss);
  });
}

#define KWO_SPEED(fn) BENCHMARK(fn)->Arg(0)->Arg(1)->Iterations(1)->Repetitions(1)
KWO_SPEED(BM_Dilithium2KeyGen);
KWO_SPEED(BM_Dilithium2Sign);
KWO_SPEED(BM_Dilithium2Verify);
KWO_SPEED(BM_MlKem768KeyPair);
KWO_SPEED(BM_MlKem768Encaps);
KWO_SPEED(BM_MlKem768Decaps);
#undef KWO_SPEED

}  // namespace
}  // namespace kwo
