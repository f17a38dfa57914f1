// "/scan-outputs" handling of 2,048, 8,192 and 12,000 records with notes of the shared chain's
// size, 1 % of them wallet A's: the body parse, the scan (conversion and one ML-KEM decapsulation
// per record) and the whole handling (parse, scan, filters, answer) apart. Other wallets' records
// are A's notes with a fresh KEM ciphertext, so they cost what a stranger's output costs. Also
// reported: the body size, the process's peak RSS, and how many such records a 128 MiB body holds.
#include <sys/resource.h>

#include <benchmark/benchmark.h>

#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "base/hex.h"
#include "base/json.h"
#include "companion/feed_scan.h"
#include "companion/read_json.h"
#include "companion/scan_request.h"
#include "base/rand.h"
#include "wallet/ringwallet.h"
#include "wallet/txbuilder/notes.h"

namespace {

using kwo::companion::clientScanRequest;
using kwo::companion::JSONFields;
namespace json = kwo::json;

struct Fixture {
  std::vector<json::Value> owned, foreign;  // the chain's records, and the same with a fresh KEM ciphertext
  std::string mnemonic;
  bool ok = false;
};

// Built once, on the first call, and shared by the benchmarks after it. A failed load is kept as
// well, so ok stays false and each of them skips.
const Fixture& fixture() {
  static const Fixture f = [] {
    Fixture f;
    std::ifstream in(KWO_CHAIN_CAPTURE);
    std::stringstream ss;
    ss << in.rdbuf();
    auto doc = kwo::companion::decodeFirstJSONValue(ss.str());
    auto w = kwo::wallet::LoadRingWallet(kwo::wallet::RingWalletPath(KWO_WALLET_A_DIR));
    if (!doc || !w || !doc->contains("records")) {
      std::fprintf(stderr, "run the companion_feed tests first: they capture %s\n", KWO_CHAIN_CAPTURE);
      return f;
    }
    f.mnemonic = w->Mnemonic;
    for (const json::Value& r : (*doc)["records"]) {
      f.owned.push_back(r);
      auto note = kwo::HexDecode(r["ecdh_info"].get<std::string>());
      if (!note) continue;
      auto n = kwo::wallet::txbuilder::ParseXolunEncryptedOutputNote(*note);
      if (!n) continue;
      const kwo::Bytes kem = kwo::RandomBytes(n->MLKEMCiphertext.size());
      json::Value other = r;
      // The random KEM ciphertext keeps the original length and the other parts stay as captured.
      // ML-KEM answers a wrong ciphertext of the right length with a pseudorandom secret, not an
      // error, so the scan still pays for a full decapsulation.
      other["ecdh_info"] = kwo::HexEncode(kwo::wallet::txbuilder::buildEncryptedOutputNoteMLKEM(
          n->AssetID, n->RawCommitment, kem, n->CiphertextPayload, n->Context));
      f.foreign.push_back(std::move(other));
    }
    // A record whose note fails to decode or parse is in owned but has no twin in foreign, so
    // unequal sizes rule the capture out. An empty one is ruled out too, which keeps feedBody from
    // taking a modulo by zero.
    f.ok = !f.owned.empty() && f.foreign.size() == f.owned.size();
    return f;
  }();
  return f;
}

std::string feedBody(int records) {
  const Fixture& f = fixture();
  json::Value outs = json::Value::array();
  for (int i = 0; i < records; ++i) {
    // Both lists are cycled: with 30 captured records, i = 200 takes owned[2] and i = 205 takes
    // foreign[25]. The new gidx then tells repeats of one record apart.
    json::Value r = i % 100 == 0 ? f.owned[size_t(i / 100) % f.owned.size()] : f.foreign[size_t(i) % f.foreign.size()];
    r["gidx"] = i;
    outs.push_back(std::move(r));
  }
  return json::Marshal(json::Value{{"network", "mainnet"}, {"mnemonic", f.mnemonic}, {"outputs", outs},
                                   {"total_outs", records}, {"tip_height", 64}});
}

// ru_maxrss is in KiB on Linux, so 500,000 becomes 512 MB. It is the high-water mark of the whole
// process and never falls, so a small case run after a large one still reports the larger peak.
double peakRSSMB() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return double(u.ru_maxrss) * 1024 / 1e6;
}

// The decoder sees only f, so it fills r through the fields that bindJSON tied to it; r must
// outlive the decode.
bool bind(const std::string& body, clientScanRequest& r) {
  JSONFields f;
  r.bindJSON(f);
  return bool(kwo::companion::decodeClientJSON(body, f));
}

void counters(benchmark::State& state, const std::string& body) {
  const int n = int(state.range(0));
  state.SetItemsProcessed(int64_t(state.iterations()) * n);
  state.counters["body_MB"] = double(body.size()) / 1e6;
  state.counters["peak_rss_MB"] = peakRSSMB();
  // Limit divided by the mean size per record, the body's fixed fields included: 20 MB for 2,000
  // records is 10,000 bytes each.
  state.counters["records_per_128MiB"] = double(kwo::companion::kClientBodyLimit) / (double(body.size()) / n);
}

void BM_ScanBodyParse(benchmark::State& state) {
  if (!fixture().ok) return state.SkipWithError("no chain capture");
  const std::string body = feedBody(int(state.range(0)));
  for (auto _ : state) {
    clientScanRequest r;
    if (!bind(body, r)) state.SkipWithError("decode failed");
    benchmark::DoNotOptimize(r);
  }
  counters(state, body);
}

// The body is parsed once, outside the timed loop, so the time is that of the scan alone.
void BM_ScanKEM(benchmark::State& state) {
  if (!fixture().ok) return state.SkipWithError("no chain capture");
  const std::string body = feedBody(int(state.range(0)));
  clientScanRequest r;
  if (!bind(body, r)) return state.SkipWithError("decode failed");
  for (auto _ : state) {
    auto s = kwo::companion::scanClientOutputs(r);
    // Rounds up, because feedBody places owned records at 0, 100, 200 and so on: 2,048 records
    // hold 21 of them, 8,192 hold 82 and 12,000 hold 120.
    if (!s || s->owned.size() != size_t((state.range(0) + 99) / 100)) state.SkipWithError("scan failed");
    benchmark::DoNotOptimize(s);
  }
  counters(state, body);
}

void BM_ScanOutputsRequest(benchmark::State& state) {
  if (!fixture().ok) return state.SkipWithError("no chain capture");
  const std::string body = feedBody(int(state.range(0)));
  for (auto _ : state) {
    clientScanRequest r;
    if (!bind(body, r)) state.SkipWithError("decode failed");
    auto resp = kwo::companion::scanOutputsAnswer(r);
    if (resp.status != 200) state.SkipWithError("scan answer failed");
    benchmark::DoNotOptimize(resp);
  }
  counters(state, body);
}

BENCHMARK(BM_ScanBodyParse)->Arg(2048)->Arg(8192)->Arg(12000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ScanKEM)->Arg(2048)->Arg(8192)->Arg(12000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ScanOutputsRequest)->Arg(2048)->Arg(8192)->Arg(12000)->Unit(benchmark::kMillisecond);

}  // namespace
