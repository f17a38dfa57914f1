// Wall time of one privacy transfer with two outputs (a payment and change), its ring fetched
// from memory, split into proof generation (the lattice library's transfer_proof_gen), self-
// verification (the library's verify_transfer_tx under the consensus rules) and the rest
// (selection, decoys, ring look-ups, request assembly, artifact parsing, stripping). The two
// library calls are timed by wrapping them in the bindings' function table.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdlib>
#include <map>
#include <memory>
#include <vector>

#include "crypto/backend/xolunffi/xolunffi.h"
#include "stealth/stealth.h"
#include "wallet/decoy/decoy.h"
#include "wallet/scan/scan.h"
#include "wallet/txbuilder/coinbase_mint.h"
#include "wallet/txbuilder/transfer.h"
#include "wire/xolun/artifact.h"

namespace kwo::wallet::txbuilder {
namespace {

namespace ffi = crypto::backend::xolunffi;
using Clock = std::chrono::steady_clock;

constexpr uint64_t kChainOutputs = 128;
// Must lie below kChainOutputs: output 77 belongs to the wallet and the other 127 serve as decoys.
constexpr uint64_t kWalletGIDX = 77;

// Time spent inside the two wrapped library calls since the last reset.
std::chrono::nanoseconds g_proofTime{}, g_verifyTime{};

// Forwards through LinkedLibrary() and not through the installed table, whose entry is this very
// function. The time counts whether or not the call succeeds.
uint32_t TimedProofGen(const uint8_t* req, uint64_t len, XolunByteBuffer* out) {
  const auto t0 = Clock::now();
  const uint32_t rc = ffi::LinkedLibrary().transfer_proof_gen(req, len, out);
  g_proofTime += Clock::now() - t0;
  return rc;
}
uint32_t TimedVerify(const uint8_t* req, uint64_t len, XolunByteBuffer* out) {
  const auto t0 = Clock::now();
  const uint32_t rc = ffi::LinkedLibrary().verify_transfer_tx(req, len, out);
  g_verifyTime += Clock::now() - t0;
  return rc;
}

// The wallet's store kept in memory, keyed by global index. Lookups use at(), which throws for an
// index without a row, so callers must stay with indices that were put in.
class MemStore final : public store::WalletStore {
 public:
  std::map<uint64_t, store::OwnedOutput> rows;
  Result<store::OwnedOutput> GetByGIDX(uint64_t g) override { return rows.at(g); }
  Result<std::vector<store::OwnedOutput>> ListFrozen() override { return list(true); }
  Result<std::vector<store::OwnedOutput>> ListSpendable() override { return list(false); }
  Status MarkFrozen(uint64_t g) override {
    rows.at(g).IsFrozen = true;
    return Ok();
  }
  Status ClearFrozenByGIDX(uint64_t g) override {
    rows.at(g).IsFrozen = false;
    return Ok();
  }

 private:
  // Hands out copies in ascending index order; changing one leaves rows untouched, and the frozen
  // flag moves only through MarkFrozen and ClearFrozenByGIDX.
  std::vector<store::OwnedOutput> list(bool frozen) {
    std::vector<store::OwnedOutput> r;
    for (auto& [g, o] : rows) {
      if (o.IsFrozen == frozen) r.push_back(o);
    }
    return r;
  }
};

class MemChain final : public wire::XolunOutputByGidxResolver {
 public:
  std::vector<wire::TxOutXolunNative> outs;
  Result<std::optional<wire::TxOutXolunNative>> GetOutputByGidx(uint64_t g) override {
    // An index past the end is a successful result holding an empty optional, not an error: with
    // 128 outputs, 127 is found and 128 is absent.
    if (g >= outs.size()) return std::optional<wire::TxOutXolunNative>();
    return std::optional<wire::TxOutXolunNative>(outs[g]);
  }
};

// For setup steps without which there is nothing to measure: a failure aborts the program, a
// success is moved out.
template <class T>
T Must(Result<T> r) {
  if (!r) std::abort();
  return std::move(*r);
}

// Builds a mint artifact for the key and parses it back, which gives the output in the wire form
// the resolver returns.
wire::TxOutXolunNative Mint(ByteSpan pk, uint64_t amount) {
  const Bytes art = Must(BuildCoinbaseMintArtifactV3({.Amount = amount, .MLKEMPub = Bytes(pk.begin(), pk.end())}));
  return Must(wire::ParseXolunArtifactSummary(art)).Outputs.at(0);
}

void BM_CreatePrivacyTxTwoOutputs(benchmark::State& state) {
  const stealth::MLKEMKEM kem;
  const auto mine = Must(kem.KeyGen()), payee = Must(kem.KeyGen()), other = Must(kem.KeyGen());
  MemChain chain;
  MemStore store;
  std::vector<decoy::DecoyRef> pool;
  // Outputs are appended in index order, so the position in chain.outs equals the global index
  // GetOutputByGidx looks up.
  for (uint64_t g = 0; g < kChainOutputs; ++g) {
    chain.outs.push_back(Mint(g == kWalletGIDX ? mine.public_key : other.public_key, 1'000'000 + g));
    pool.push_back({.GIDX = g, .TxID = {}, .Height = 0});
  }
  scan::Scanner scanner;
  scanner.MLKEMPriv = mine.secret_key;
  // The owned row comes from scanning the output with the wallet's secret key; at(0) throws if the
  // scan does not recognise it.
  store.rows[kWalletGIDX] = Must(scanner.ScanXolunNativeOutputWithContext(chain.outs[kWalletGIDX], {}, kWalletGIDX, 0)).at(0);
  decoy::StaticSelector selector(std::move(pool));
  TxBuilder b;
  b.Store = &store;
  b.Selector = &selector;
  b.Resolver = &chain;

  // A copy of the real table with two entries replaced; the rest still lead straight to the
  // library. The copy is local, so the override has to be withdrawn before this function returns.
  ffi::Library timed = ffi::LinkedLibrary();
  timed.transfer_proof_gen = TimedProofGen;
  timed.verify_transfer_tx = TimedVerify;
  ffi::SetLibraryForTesting(&timed);

  // Google Benchmark may call this function several times while it settles the iteration count, so
  // the global totals start from zero on each call.
  g_proofTime = g_verifyTime = {};
  std::chrono::nanoseconds total{};
  for (auto _ : state) {
    SendRequest req;
    Recipient to;
    to.Amount = 400'000;
    to.MLKEMPublicKey = payee.public_key;
    req.Recipients.push_back(to);
    // The wallet's one output is worth 1,000,077; paying 400,000 and a fee of 2,000 leaves
    // 598,077, which makes the second output.
    req.ManualFee = 2'000;
    req.ChangeAddress = "change";
    // Turns the change amount into a recipient with the wallet's own key. The address is ignored,
    // so the text in ChangeAddress need not be a real one.
    req.RecipientBuilder = [&](const std::string&, uint64_t a, uint32_t) -> Result<Recipient> {
      Recipient c;
      c.Amount = a;
      c.MLKEMPublicKey = mine.public_key;
      return c;
    };
    const auto t0 = Clock::now();
    auto tx = b.CreatePrivacyTx(&req);
    total += Clock::now() - t0;
    if (!tx) {
      state.SkipWithError(tx.error().message().c_str());
      break;
    }
    benchmark::DoNotOptimize(tx->Vout.data());
    // Puts the wallet's only output back among the spendable ones; if it stayed frozen, the next
    // iteration would have nothing to spend.
    state.PauseTiming();
    (void)store.ClearFrozenByGIDX(kWalletGIDX);
    state.ResumeTiming();
  }
  ffi::SetLibraryForTesting(nullptr);

  // At least 1, so a run skipped before completing an iteration does not divide by zero.
  const double n = double(std::max<int64_t>(state.iterations(), 1));
  auto ms = [n](std::chrono::nanoseconds d) { return double(d.count()) / 1e6 / n; };
  state.counters["total_ms"] = ms(total);
  state.counters["proof_gen_ms"] = ms(g_proofTime);
  state.counters["self_verify_ms"] = ms(g_verifyTime);
  // Both library times fall within total, so what remains is the builder's own work.
  state.counters["rest_ms"] = ms(total - g_proofTime - g_verifyTime);
}
BENCHMARK(BM_CreatePrivacyTxTwoOutputs)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
}  // namespace kwo::wallet::txbuilder
