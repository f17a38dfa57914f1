// "/build-transfer" through the one-shot child and one candidate child against the in-process build
// of the same request, over feeds of 2,048 and 8,192 records made from the shared wallet chain's
// records (1 % wallet A's; the others A's notes with a fresh KEM ciphertext, so each costs what a
// stranger's output costs). Apart: a child's start and end alone, and the JSON passes the child
// path adds (the request encoded by the companion and decoded by each child). Reported: the peak
// RSS of this process and of the largest child.
#include <sys/resource.h>

#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "base/hex.h"
#include "base/json.h"
#include "base/rand.h"
#include "companion/build_transfer.h"
#include "companion/child_run.h"
#include "companion/read_json.h"
#include "companion/scan_request.h"
#include "companion/transfer_builder.h"
#include "wallet/ringwallet.h"
#include "wallet/txbuilder/notes.h"

namespace {

using kwo::companion::clientTransferRequest;
using kwo::companion::JSONFields;
namespace json = kwo::json;

const std::string kKwo = KWO_BIN;

struct Fixture {
  std::vector<json::Value> owned, foreign;
  std::string mnemonic, from, to;
  bool ok = false;
};

const Fixture& fixture() {
  static const Fixture f = [] {
    Fixture f;
    std::ifstream in(KWO_CHAIN_CAPTURE);
    std::stringstream ss;
    ss << in.rdbuf();
    auto doc = kwo::companion::decodeFirstJSONValue(ss.str());
    auto a = kwo::wallet::LoadRingWallet(kwo::wallet::RingWalletPath(KWO_WALLET_A_DIR));
    auto b = kwo::wallet::LoadRingWallet(kwo::wallet::RingWalletPath(KWO_WALLET_B_DIR));
    if (!doc || !a || !b || !doc->contains("records")) {
      std::fprintf(stderr, "run the companion_feed tests first: they capture %s\n", KWO_CHAIN_CAPTURE);
      return f;
    }
    f.mnemonic = a->Mnemonic;
    f.from = a->Address;
    f.to = b->Address;
    for (const json::Value& r : (*doc)["records"]) {
      f.owned.push_back(r);
      auto note = kwo::HexDecode(r["ecdh_info"].get<std::string>());
      if (!note) continue;
      auto n = kwo::wallet::txbuilder::ParseXolunEncryptedOutputNote(*note);
      if (!n) continue;
      const kwo::Bytes kem = kwo::RandomBytes(n->MLKEMCiphertext.size());
      json::Value other = r;
      other["ecdh_info"] = kwo::HexEncode(kwo::wallet::txbuilder::buildEncryptedOutputNoteMLKEM(
          n->AssetID, n->RawCommitment, kem, n->CiphertextPayload, n->Context));
      f.foreign.push_back(std::move(other));
    }
    f.ok = !f.owned.empty() && f.foreign.size() == f.owned.size();
    return f;
  }();
  return f;
}

// The request body; with selected, it names the last owned record (the in-process build's input).
std::string requestBody(int records, bool selected) {
  const Fixture& f = fixture();
  json::Value outs = json::Value::array();
  int lastOwned = 0;
  for (int i = 0; i < records; ++i) {
    const bool own = i % 100 == 0;
    json::Value r = own ? f.owned[size_t(i / 100) % f.owned.size()] : f.foreign[size_t(i) % f.foreign.size()];
    r["gidx"] = i;
    if (own) lastOwned = i;
    outs.push_back(std::move(r));
  }
  json::Value body{{"network", "mainnet"}, {"mnemonic", f.mnemonic}, {"address", f.from}, {"from_address", f.from},
                   {"to_address", f.to}, {"amount", 1000}, {"outputs", outs}, {"total_outs", records},
                   {"tip_height", 64}};
  if (selected) body["selected_gidx"] = lastOwned;
  return json::Marshal(body);
}

bool bind(const std::string& body, clientTransferRequest& r) {
  JSONFields f;
  r.bindJSON(f);
  return bool(kwo::companion::decodeClientJSON(body, f));
}

double rssMB(int who) {
  rusage u{};
  getrusage(who, &u);
  return double(u.ru_maxrss) * 1024 / 1e6;
}

double childCPUSeconds() {
  rusage u{};
  getrusage(RUSAGE_CHILDREN, &u);
  return double(u.ru_utime.tv_sec + u.ru_stime.tv_sec) + double(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

void rss(benchmark::State& state, size_t bodyBytes) {
  state.counters["body_MB"] = double(bodyBytes) / 1e6;
  state.counters["peak_rss_MB"] = rssMB(RUSAGE_SELF);
  state.counters["child_peak_rss_MB"] = rssMB(RUSAGE_CHILDREN);
}

void BM_BuildInProcess(benchmark::State& state) {
  if (!fixture().ok) return state.SkipWithError("no chain capture");
  const std::string body = requestBody(int(state.range(0)), true);
  for (auto _ : state) {
    clientTransferRequest r;
    if (!bind(body, r)) return state.SkipWithError("decode failed");
    auto built = kwo::companion::buildClientTransfer(r);
    if (!built) return state.SkipWithError(built.error().message().c_str());
    benchmark::DoNotOptimize(built);
  }
  rss(state, body.size());
}

void BM_BuildThroughChildren(benchmark::State& state) {
  if (!fixture().ok) return state.SkipWithError("no chain capture");
  const std::string body = requestBody(int(state.range(0)), false);
  const double cpu0 = childCPUSeconds();
  for (auto _ : state) {
    clientTransferRequest r;
    if (!bind(body, r)) return state.SkipWithError("decode failed");
    const std::string encoded = kwo::companion::clientTransferRequestText(r);
    // The child's request kept for a measurement of the child alone (its peak RSS otherwise starts
    // at this process's, which a forked child inherits).
    if (const char* keep = std::getenv("KWO_BENCH_CHILD_REQUEST_FILE")) std::ofstream(keep) << encoded;
    auto answer = kwo::companion::runBuildTransferSubprocess(encoded, kKwo);
    if (answer.status != 200) return state.SkipWithError(json::Marshal(answer.answer).substr(0, 300).c_str());
    benchmark::DoNotOptimize(answer);
  }
  // CPU time of the child and grandchild per build, which the benchmark's own CPU column lacks.
  state.counters["children_cpu_s"] = (childCPUSeconds() - cpu0) / double(state.iterations());
  rss(state, body.size());
}

// A child's start and end alone: the one-shot command on an empty request refuses it at once.
void BM_ChildStartAndExit(benchmark::State& state) {
  for (auto _ : state) {
    auto run = kwo::companion::clientRunCommandWithTimeout(
        {.program = kKwo, .command = "client-build-transfer-oneshot", .input = ""}, 0);
    benchmark::DoNotOptimize(run);
  }
}

// The JSON passes the child path adds: one encode in the companion (written as the route writes
// it, record by record), one decode per child.
void BM_RequestJSONPass(benchmark::State& state) {
  if (!fixture().ok) return state.SkipWithError("no chain capture");
  const std::string body = requestBody(int(state.range(0)), false);
  clientTransferRequest r;
  if (!bind(body, r)) return state.SkipWithError("decode failed");
  for (auto _ : state) {
    const std::string encoded = kwo::companion::clientTransferRequestText(r);
    clientTransferRequest back;
    if (!bind(encoded, back)) state.SkipWithError("decode failed");
    benchmark::DoNotOptimize(back);
  }
  rss(state, body.size());
}

BENCHMARK(BM_BuildInProcess)->Arg(2048)->Arg(8192)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_BuildThroughChildren)->Arg(2048)->Arg(8192)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_ChildStartAndExit)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_RequestJSONPass)->Arg(2048)->Arg(8192)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
