// Transfer proofs of the lattice library: proofs generated and verified per second. The wallet's
// build time rests on generation; pool admission and block connection on verification, measured
// both as the library's own check and as the node's whole path (compact reference rebuilt from the
// output set, precheck, ring members, library).
#include <benchmark/benchmark.h>

#include "crypto/backend/xolunffi/xolunffi.h"
#include "support/lattice_proof_fixture.h"
#include "wire/xolun/verify_msg.h"
#include "xolunconsensus/verifier.h"
#include "xolunconsensus/xolunconsensus.h"

namespace kwo::lattice_test {
namespace {

namespace ffi = crypto::backend::xolunffi;
namespace xc = xolunconsensus;

struct World {
  Spendable s;
  Recipient to;
  std::vector<TransferRequest> requests;  // by output count - 1
  std::vector<Bytes> artifacts;
  World() {
    MakeSpendable(s);
    for (size_t n = 1; n <= 5; ++n) {
      size_t real = 0;
      const auto ring = RingAround(s.chain, s.note, real);
      std::vector<Payment> pay(n, Payment{&to, 100});
      pay[0].amount = s.note.amount - 100 * (n - 1) - 1'000;
      requests.push_back(WriteTransferRequest(s.chain, s.note, ring, real, pay, 1'000));
      artifacts.push_back(Prove(requests.back().bytes).artifact);
    }
  }
};

World& TheWorld() {
  static World* w = new World;
  return *w;
}

void BM_ProveTransfer(benchmark::State& state) {
  World& w = TheWorld();
  const Bytes& req = w.requests[size_t(state.range(0)) - 1].bytes;
  for (auto _ : state) {
    BindWalletRuntime();  // as the wallet does before every build
    const ProofAnswer a = Prove(req);
    if (a.status != XOLUN_STATUS_OK) state.SkipWithError(a.message.c_str());
    benchmark::DoNotOptimize(a.artifact.data());
  }
  state.SetItemsProcessed(state.iterations());
  state.counters["artifact_bytes"] = double(w.artifacts[size_t(state.range(0)) - 1].size());
}
BENCHMARK(BM_ProveTransfer)->ArgName("outputs")->DenseRange(1, 5, 2);

void BM_LibraryVerify(benchmark::State& state) {
  World& w = TheWorld();
  const Bytes& artifact = w.artifacts[size_t(state.range(0)) - 1];
  const auto s = *wire::ParseXolunArtifactSummary(artifact);
  const Bytes req = wire::BuildXolunVerifyTransferRequest(s, artifact, xc::buildR1OVerifierContext(s));
  for (auto _ : state) {
    auto out = ffi::VerifyTransferTx(req);
    auto r = wire::ParseXolunVerifyTransferResponse(out.bytes);
    if (!r || r->Status != XOLUN_STATUS_OK) state.SkipWithError("refused");
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_LibraryVerify)->ArgName("outputs")->DenseRange(1, 5, 2);

void BM_NodeVerifyCompactReference(benchmark::State& state) {
  World& w = TheWorld();
  const size_t i = size_t(state.range(0)) - 1;
  const auto tx = TxV20(w.artifacts[i], w.requests[i].ring);
  for (auto _ : state) {
    if (!xc::VerifyTxV3(tx, &w.s.chain, xc::DefaultConsensusLimits())) state.SkipWithError("refused");
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_NodeVerifyCompactReference)->ArgName("outputs")->DenseRange(1, 5, 2);

void BM_DeriveMembershipCommitment(benchmark::State& state) {
  const auto& w = TheWorld().s.note.witness;
  for (auto _ : state) {
    auto out = ffi::DeriveMembershipCommitmentV19(w.SameWitnessSeed, w.SpendSecret);
    benchmark::DoNotOptimize(out.bytes.data());
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_DeriveMembershipCommitment);

}  // namespace
}  // namespace kwo::lattice_test
