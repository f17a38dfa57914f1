// ML-KEM-768 throughput on one core: key pair from seed, encapsulation, seed-form decapsulation
// (which re-expands the key), plus the library's note sealing and opening. "cycles" is the TSC
// count per operation.
#include <benchmark/benchmark.h>
#include <x86intrin.h>

#include <cstring>

#include "mlkem/mlkem.h"
#include "xolun_lattice.h"

namespace kwo::lattice::mlkem {
namespace {

template <class F>
void Run(benchmark::State& state, F&& op) {
  // The counter is read once around the whole loop, so loop overhead and any input change inside
  // op are averaged into the per-operation figure.
  const uint64_t start = __rdtsc();
  for (auto _ : state) op();
  const uint64_t cycles = __rdtsc() - start;
  state.counters["cycles"] = benchmark::Counter(double(cycles) / double(state.iterations()));
  // kIsRate divides the count by the elapsed time when results are reported.
  state.counters["ops"] = benchmark::Counter(double(state.iterations()), benchmark::Counter::kIsRate);
}

struct Fixture {
  uint8_t seed[kSeedBytes];
  uint8_t ek[kEncapsKeyBytes];
  uint8_t m[kMessageBytes];
  uint8_t ct[kCiphertextBytes];
  uint8_t ss[kSharedSecretBytes];
  // Order matters: ek comes from seed and ct from ek, so ct decapsulates under seed as long as
  // neither is changed.
  Fixture() {
    // The cast wraps modulo 256: i = 37 gives 260, stored as 4.
    for (size_t i = 0; i < sizeof seed; ++i) seed[i] = uint8_t(i * 7 + 1);
    for (size_t i = 0; i < sizeof m; ++i) m[i] = uint8_t(i * 13 + 5);
    KeyPairFromSeed(seed, ek);
    Encapsulate(ek, m, ct, ss);
  }
};

void BM_KeyPairFromSeed(benchmark::State& state) {
  Fixture f;
  Run(state, [&] {
    KeyPairFromSeed(f.seed, f.ek);
    benchmark::DoNotOptimize(f.ek);
    // Each iteration expands a different seed; the byte wraps, so inputs repeat after 256
    // iterations.
    f.seed[0]++;
  });
}
BENCHMARK(BM_KeyPairFromSeed);

void BM_Encapsulate(benchmark::State& state) {
  Fixture f;
  Run(state, [&] {
    Encapsulate(f.ek, f.m, f.ct, f.ss);
    benchmark::DoNotOptimize(f.ct);
    // A new message under the same key changes the ciphertext each time.
    f.m[0]++;
  });
}
BENCHMARK(BM_Encapsulate);

void BM_DecapsulateFromSeed(benchmark::State& state) {
  Fixture f;
  Run(state, [&] {
    // Seed and ciphertext stay as the fixture made them, so every iteration decapsulates a
    // matching pair.
    DecapsFromSeed(f.seed, f.ct, f.ss);
    benchmark::DoNotOptimize(f.ss);
  });
}
BENCHMARK(BM_DecapsulateFromSeed);

void BM_LibraryEncapsulate(benchmark::State& state) {  // with the OS random draw
  Fixture f;
  Run(state, [&] {
    xolun_kem_encapsulate(f.ek, f.ct, f.ss);
    benchmark::DoNotOptimize(f.ct);
  });
}
BENCHMARK(BM_LibraryEncapsulate);

void BM_NoteOpen(benchmark::State& state) {
  Fixture f;
  uint8_t note[300];
  std::memset(note, 0x5a, sizeof note);
  const uint8_t ctx[32] = {1};
  XolunByteBuffer kem{}, payload{};
  // Sealing happens once, outside the measured loop; opening passes the same ctx and the seed
  // behind f.ek.
  xolun_encrypt_note_ml_kem_768_aead_v1(f.ek, sizeof f.ek, note, sizeof note, ctx, sizeof ctx, &kem, &payload);
  Run(state, [&] {
    XolunByteBuffer out{};
    xolun_decrypt_note_ml_kem_768_aead_v1(f.seed, sizeof f.seed, kem.ptr, kem.len, payload.ptr, payload.len, ctx,
                                          sizeof ctx, &out);
    // Released in every iteration, so the measured cost includes freeing the output.
    xolun_free_byte_buffer(out);
  });
  xolun_free_byte_buffer(kem);
  xolun_free_byte_buffer(payload);
}
BENCHMARK(BM_NoteOpen);

}  // namespace
}  // namespace kwo::lattice::mlkem
