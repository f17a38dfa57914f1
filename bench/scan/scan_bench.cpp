// Output scanning throughput: outputs scanned per second per core over a mix of 1% outputs of the
// scanning wallet and 99% outputs sealed to other wallets, as a sync sees them. Every output costs
// one note parse and one ML-KEM decapsulation with authenticated decryption; the wallet's own
// outputs add the plaintext decoding and the owned-output record.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <vector>

#include "crypto/backend/xolunffi/xolunffi.h"
#include "stealth/stealth.h"
#include "wallet/scan/scan.h"
#include "wallet/txbuilder/notes.h"
#include "wallet/txbuilder/witness.h"

namespace kwo::wallet::scan {
namespace {

namespace tb = txbuilder;
namespace ffi = crypto::backend::xolunffi;

constexpr size_t kOutputs = 1000;  // every 100th is the wallet's
constexpr size_t kForeignWallets = 16;

TxOutXolunNative Sealed(ByteSpan pk, uint64_t amount) {
  const tb::XolunV3Witness w = tb::NewXolunV3Witness().value();
  const Bytes raw(911, uint8_t(amount));
  const Bytes plain = tb::buildCanonicalNotePayload(Hash32{}, amount, raw, tb::BuildXolunV3DestinationBinding(pk, w, {}));
  const Bytes context(32, uint8_t(amount >> 8));
  const ffi::NoteCiphertexts ct = ffi::EncryptNoteMLKEM768AEADV1(pk, plain, context);
  if (!ct.status) std::abort();
  TxOutXolunNative o;
  o.ECDHInfo = tb::buildEncryptedOutputNoteMLKEM(Hash32{}, raw, ct.kem_ciphertext, ct.payload, context);
  return o;
}

struct Workload {
  Scanner scanner;
  std::vector<TxOutXolunNative> outputs;
  Workload() {
    const stealth::MLKEMKEM kem;
    const stealth::MLKEMKeyPair mine = kem.KeyGen().value();
    std::vector<stealth::MLKEMKeyPair> others;
    for (size_t i = 0; i < kForeignWallets; ++i) others.push_back(kem.KeyGen().value());
    for (size_t i = 0; i < kOutputs; ++i) {
      outputs.push_back(Sealed(i % 100 == 0 ? ByteSpan(mine.public_key) : ByteSpan(others[i % kForeignWallets].public_key),
                               1000 + i));
    }
    scanner.MLKEMPriv = mine.secret_key;
  }
};

const Workload& Shared() {
  static const Workload w;
  return w;
}

void BM_ScanMixedOnePercentOwn(benchmark::State& state) {
  const Workload& w = Shared();
  const Hash32 txid{};
  size_t i = size_t(state.thread_index()) * 37, owned = 0;
  for (auto _ : state) {
    auto r = w.scanner.ScanXolunNativeOutputWithContext(w.outputs[i % kOutputs], txid, i, 0);
    owned += r->size();
    ++i;
  }
  state.counters["outputs_per_s_per_core"] =
      benchmark::Counter(double(state.iterations()), benchmark::Counter::kIsRate | benchmark::Counter::kAvgThreads);
  state.counters["owned_share"] = benchmark::Counter(double(owned) / double(state.iterations()),
                                                     benchmark::Counter::kAvgThreads);
}
BENCHMARK(BM_ScanMixedOnePercentOwn)->Threads(1)->Threads(2)->UseRealTime();

}  // namespace
}  // namespace kwo::wallet::scan
