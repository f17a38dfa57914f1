// The multi-chain derivation of all five foreign chains (one 2048-round PBKDF2-HMAC-SHA512 run and
// five BIP32/SLIP-10 walks), and the local QR encoder on a 134-byte text (version 6) and on the
// receive URI of a ring address (1,920 bytes, version 32).
#include <benchmark/benchmark.h>

#include <string>

#include "companion/multichain_derive.h"
#include "qr/qr.h"

namespace {

void BM_DeriveMultiChainAll(benchmark::State& state) {
  const std::string words =
      "abandon abandon abandon abandon abandon abandon abandon abandon abandon abandon abandon about";
  for (auto _ : state) {
    auto r = kwo::companion::deriveMultiChainR1C2E("mainnet", "all", words, "");
    if (!r) state.SkipWithError(r.error().message().c_str());
    benchmark::DoNotOptimize(r);
  }
}
BENCHMARK(BM_DeriveMultiChainAll)->Unit(benchmark::kMillisecond);

void BM_LocalQR(benchmark::State& state) {
  // A receive URI: "kwo:", a ring address of about 1,906 characters and an amount.
  std::string text = state.range(0) > 134 ? "kwo:kwo1" : "otpauth://totp/";
  for (size_t i = 0; text.size() < size_t(state.range(0)); ++i) text.push_back("qpzry9x8gf2tvdw0s3jn54khce6mua7l"[i * 7 % 32]);
  for (auto _ : state) {
    auto svg = kwo::qr::localQRCodeSVGR1C19B(text);
    if (!svg) state.SkipWithError(svg.error().message().c_str());
    benchmark::DoNotOptimize(svg);
  }
}
BENCHMARK(BM_LocalQR)->Arg(134)->Arg(1920)->Unit(benchmark::kMicrosecond);

}  // namespace
