// Dilithium2 key generation, signing and verification on one core, portable code (argument 0)
// and AVX2 code (argument 1). Besides time per operation each benchmark reports core cycles per
// operation and the speed-up over the published round-3 reference figures (about 300k / 1.08M /
// 327k cycles for keygen / sign / verify). Core cycles are time times the core clock, which is
// measured on a chain of dependent 64-bit multiplies (three cycles each on every x86-64 core of
// the last decade): the time-stamp counter runs at the nominal rate, not at the rate the core
// actually runs. A chain of additions does not measure it: recent cores retire dependent
// add-immediates faster than one per cycle, which read as a clock several times too high.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <array>
#include <chrono>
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

// Core clock in GHz, best of several runs of 2^24 dependent multiplies at kMulLatency cycles each.
constexpr double kMulLatency = 3;
double CoreGHz() {
  static const double ghz = [] {
    double best = 0;
    for (int rep = 0; rep < 5; ++rep) {
      uint64_t x = 3;
      const auto t0 = std::chrono::steady_clock::now();
      for (int i = 0; i < (1 << 21); ++i) {
#if defined(__x86_64__)
        asm volatile("imul %0, %0\n\timul %0, %0\n\timul %0, %0\n\timul %0, %0\n\t"
                     "imul %0, %0\n\timul %0, %0\n\timul %0, %0\n\timul %0, %0"
                     : "+r"(x));
#else
        for (int k = 0; k < 8; ++k) asm volatile("" : "+r"(x));
#endif
      }
      const double ns = std::chrono::duration<double, std::nano>(std::chrono::steady_clock::now() - t0).count();
      best = std::max(best, kMulLatency * double(1 << 24) / ns);
    }
    return best;
  }();
  return ghz;
}

void Report(benchmark::State& state, std::chrono::steady_clock::time_point start, double reference_cycles) {
  const double ns = std::chrono::duration<double, std::nano>(std::chrono::steady_clock::now() - start).count() /
                    double(state.iterations());
  const double cycles = ns * CoreGHz();
  state.counters["core_GHz"] = CoreGHz();
  state.counters["core_cycles/op"] = cycles;
  if (reference_cycles > 0) state.counters["x_reference"] = reference_cycles / cycles;
  state.counters["ops/s"] = benchmark::Counter(double(state.iterations()), benchmark::Counter::kIsRate);
}

void BM_KeyGen(benchmark::State& state) {
  if (!SelectCode(state)) return;
  std::array<uint8_t, kSeedBytes> seed{};
  std::array<uint8_t, kPublicKeyBytes> pk;
  std::array<uint8_t, kSecretKeyBytes> sk;
  CoreGHz();
  const auto start = std::chrono::steady_clock::now();
  for (auto _ : state) {
    ++seed[0];
    KeyPairFromSeed(seed, pk, sk);
    benchmark::DoNotOptimize(pk);
  }
  Report(state, start, 300e3);
}
BENCHMARK(BM_KeyGen)->Arg(0)->Arg(1);

// Signing time depends on the number of rejected attempts, so the message changes every
// iteration and the figure is an average over many messages.
void BM_Sign(benchmark::State& state) {
  if (!SelectCode(state)) return;
  Keys k(1);
  uint64_t ctr = 0;
  CoreGHz();
  const auto start = std::chrono::steady_clock::now();
  for (auto _ : state) {
    ++ctr;
    std::memcpy(k.msg.data(), &ctr, sizeof ctr);
    Sign(k.sig, k.msg, k.sk);
    benchmark::DoNotOptimize(k.sig);
  }
  Report(state, start, 1.08e6);
}
BENCHMARK(BM_Sign)->Arg(0)->Arg(1);

void BM_Verify(benchmark::State& state) {
  if (!SelectCode(state)) return;
  Keys k(2);
  CoreGHz();
  const auto start = std::chrono::steady_clock::now();
  for (auto _ : state) {
    bool ok = Verify(k.sig, k.msg, k.pk);
    benchmark::DoNotOptimize(ok);
  }
  Report(state, start, 327e3);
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
  if (!SelectCode(state)) return;
  internal::Matrix a;
  uint8_t rho[kSeedBytes] = {1, 2, 3};
  for (auto _ : state) {
    internal::ExpandA(a, rho);
    benchmark::DoNotOptimize(a);
  }
}
BENCHMARK(BM_ExpandA)->Arg(0)->Arg(1);

void BM_ChallengeSecret(benchmark::State& state) {
  if (!SelectCode(state)) return;
  internal::Poly c;
  uint8_t seed[kSeedBytes] = {9};
  for (auto _ : state) {
    ++seed[0];
    internal::ChallengeSecret(c, seed);
    benchmark::DoNotOptimize(c);
  }
}
BENCHMARK(BM_ChallengeSecret)->Arg(0)->Arg(1);

}  // namespace
}  // namespace kwo::crypto::dilithium
