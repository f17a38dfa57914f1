// Dilithium2 key generation, signing and verification on one core. Besides time per operation,
// each benchmark reports cycles per operation (from the time-stamp counter, which runs at the
// nominal clock) for comparison with published cycle counts.
#include <benchmark/benchmark.h>
#include <x86intrin.h>

#include <array>
#include <cstring>

#include "crypto/dilithium/dilithium.h"
#include "crypto/dilithium/poly.h"

namespace kwo::crypto::dilithium {
namespace {

struct Keys {
  std::array<uint8_t, kPublicKeyBytes> pk;
  std::array<uint8_t, kSecretKeyBytes> sk;
  std::array<uint8_t, 32> msg;
  std::array<uint8_t, kSignatureBytes> sig;
  explicit Keys(uint8_t tag) {
    std::array<uint8_t, kSeedBytes> seed;
    for (size_t i = 0; i < seed.size(); ++i) seed[i] = uint8_t(i * 31 + tag);
    KeyPairFromSeed(seed, pk, sk);
    for (size_t i = 0; i < msg.size(); ++i) msg[i] = uint8_t(i + tag);
    Sign(sig, msg, sk);
  }
};

// Argument 0 runs the portable code, 1 the AVX2 code (where the CPU has it).
bool SelectCode(benchmark::State& state) {
  const bool vector = state.range(0) != 0;
  if (vector && !internal::VectorCodeAvailable()) {
    state.SkipWithError("no AVX2 on this CPU");
    return false;
  }
  internal::SetVectorCode(vector);
  return true;
}

void ReportCycles(benchmark::State& state, uint64_t cycles) {
  state.counters["cycles/op"] =
      benchmark::Counter(double(cycles) / double(state.iterations()), benchmark::Counter::kDefaults);
  state.counters["ops/s"] = benchmark::Counter(double(state.iterations()), benchmark::Counter::kIsRate);
}

void BM_KeyGen(benchmark::State& state) {
  if (!SelectCode(state)) return;
  std::array<uint8_t, kSeedBytes> seed{};
  std::array<uint8_t, kPublicKeyBytes> pk;
  std::array<uint8_t, kSecretKeyBytes> sk;
  const uint64_t start = __rdtsc();
  for (auto _ : state) {
    ++seed[0];
    KeyPairFromSeed(seed, pk, sk);
    benchmark::DoNotOptimize(pk);
  }
  ReportCycles(state, __rdtsc() - start);
}
BENCHMARK(BM_KeyGen)->Arg(0)->Arg(1);

// Signing time depends on the number of rejected attempts, so the message changes every
// iteration and the figure is an average over many messages.
void BM_Sign(benchmark::State& state) {
  if (!SelectCode(state)) return;
  Keys k(1);
  uint64_t ctr = 0;
  const uint64_t start = __rdtsc();
  for (auto _ : state) {
    ++ctr;
    std::memcpy(k.msg.data(), &ctr, sizeof ctr);
    Sign(k.sig, k.msg, k.sk);
    benchmark::DoNotOptimize(k.sig);
  }
  ReportCycles(state, __rdtsc() - start);
}
BENCHMARK(BM_Sign)->Arg(0)->Arg(1);

void BM_Verify(benchmark::State& state) {
  if (!SelectCode(state)) return;
  Keys k(2);
  const uint64_t start = __rdtsc();
  for (auto _ : state) {
    bool ok = Verify(k.sig, k.msg, k.pk);
    benchmark::DoNotOptimize(ok);
  }
  ReportCycles(state, __rdtsc() - start);
}
BENCHMARK(BM_Verify)->Arg(0)->Arg(1);

// The building blocks, to see where the time goes.
void BM_Ntt(benchmark::State& state) {
  if (!SelectCode(state)) return;
  internal::Poly p;
  for (int i = 0; i < internal::kN; ++i) p.c[i] = i * 1000 - 100000;
  for (auto _ : state) {
    internal::Ntt(p);
    internal::InvNttFromMont(p);
    benchmark::DoNotOptimize(p);
  }
}
BENCHMARK(BM_Ntt)->Arg(0)->Arg(1);

void BM_ExpandA(benchmark::State& state) {
  internal::Matrix a;
  uint8_t rho[kSeedBytes] = {1, 2, 3};
  for (auto _ : state) {
    internal::ExpandA(a, rho);
    benchmark::DoNotOptimize(a);
  }
}
BENCHMARK(BM_ExpandA);

void BM_ChallengeSecret(benchmark::State& state) {
  internal::Poly c;
  uint8_t seed[kSeedBytes] = {9};
  for (auto _ : state) {
    ++seed[0];
    internal::ChallengeSecret(c, seed);
    benchmark::DoNotOptimize(c);
  }
}
BENCHMARK(BM_ChallengeSecret);

}  // namespace
}  // namespace kwo::crypto::dilithium
