// The companion's answer filter over a scan answer of 2,048 output records, and the JSON body
// reader over a feed body of 2,048 records (about 20 MB) bound into declared records. The reader
// also reports the process's peak resident size against the body size.
#include <benchmark/benchmark.h>
#include <sys/resource.h>

#include <string>
#include <vector>

#include "companion/answer.h"
#include "companion/read_json.h"

namespace {

using kwo::companion::AnswerValue;
using kwo::companion::JSONFields;
namespace json = kwo::json;

// Both inputs are built from this count, so the records per second and the size check after
// decoding refer to the same number.
constexpr int kRecords = 2048;

// Gives n characters, not n bytes: a 32-byte value in hex needs n = 64, and c must itself be a hex
// digit.
std::string hex(size_t n, char c) { return std::string(n, c); }

// The fields vary with i so that the records differ: vout cycles through 0 to 3, and
// proof_spendable is false where i divides by 3, which is 683 of the 2,048 records.
AnswerValue scanAnswer() {
  AnswerValue::List outputs;
  for (int i = 0; i < kRecords; ++i) {
    outputs.push_back(AnswerValue::Of(AnswerValue::Map{
        {"gidx", kwo::companion::Number(int64_t(i))},
        {"amount", kwo::companion::Number(uint64_t(1000 + i))},
        {"txid", kwo::companion::Text(hex(64, 'a'))},
        {"vout", kwo::companion::Number(int64_t(i % 4))},
        {"height", kwo::companion::Number(int64_t(5000 + i))},
        {"commitment", kwo::companion::Text(hex(64, 'c'))},
        {"proof_spendable", kwo::companion::Bool(i % 3 != 0)},
        {"scan_path_marker", kwo::companion::Text("KWO_SCAN_PATH=1")},
    }));
  }
  return AnswerValue::Of(AnswerValue::Map{{"ok", kwo::companion::Bool(true)},
                                          {"outputs", AnswerValue::Of(std::move(outputs))},
                                          {"balance", kwo::companion::Number(uint64_t(123456789))}});
}

// The answer is built once before the loop and is const, so every iteration filters the same input
// and only the filter is timed.
void BM_FilterScanAnswer(benchmark::State& state) {
  const AnswerValue v = scanAnswer();
  for (auto _ : state) benchmark::DoNotOptimize(kwo::companion::clientSanitizeSingleReleaseJSONR1C22R1CE(v));
  state.SetItemsProcessed(state.iterations() * kRecords);
}
BENCHMARK(BM_FilterScanAnswer)->Unit(benchmark::kMicrosecond);

void BM_WriteScanAnswer(benchmark::State& state) {
  const AnswerValue v = scanAnswer();
  for (auto _ : state) benchmark::DoNotOptimize(kwo::companion::writeClientJSON(200, v));
  state.SetItemsProcessed(state.iterations() * kRecords);
}
BENCHMARK(BM_WriteScanAnswer)->Unit(benchmark::kMicrosecond);

struct FeedRecord {
  uint64_t gidx = 0, height = 0;
  std::string txid, oneTimePub, commitment, ecdhInfo, rawCommitment;
  // Registers the members themselves with f, so decoding writes straight into this record.
  void bindJSON(JSONFields& f) {
    f.Int("gidx", gidx);
    f.Int("height", height);
    f.Text("txid", txid);
    f.Text("one_time_pub", oneTimePub);
    f.Text("commitment", commitment);
    f.Text("ecdh_info", ecdhInfo);
    f.Text("raw_commitment", rawCommitment);
  }
};

struct Feed {
  std::string mnemonic;
  std::vector<FeedRecord> outputs;
  void bindJSON(JSONFields& f) {
    f.Text("mnemonic", mnemonic);
    f.RecordList("outputs", outputs);
  }
};

// One record holds 3 * 64 + 2,800 + 6,800 = 9,792 hex characters, so 2,048 records come to about
// 20.05 MB before keys and punctuation.
std::string feedBody() {
  json::Value outs = json::Value::array();
  for (int i = 0; i < kRecords; ++i) {
    outs.push_back(json::Value{{"gidx", i},
                               {"height", 5000 + i},
                               {"txid", hex(64, 'a')},
                               {"one_time_pub", hex(64, 'b')},
                               {"commitment", hex(64, 'c')},
                               {"ecdh_info", hex(2 * 1400, 'd')},
                               {"raw_commitment", hex(2 * 3400, 'e')}});
  }
  return json::Marshal(json::Value{{"mnemonic", "word word word"}, {"outputs", outs}});
}

// Linux gives ru_maxrss in KiB. It is a high-water mark of the whole process that never falls, so
// it includes the body itself and whatever ran earlier.
long peakRSSKiB() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return u.ru_maxrss;
}

void BM_ReadFeedBody(benchmark::State& state) {
  const std::string body = feedBody();
  for (auto _ : state) {
    Feed feed;
    JSONFields f;
    // Binding must come before decoding: the decoder sees only f, and reaches feed through it.
    // Both are new in each iteration, so the list grows from empty each time.
    feed.bindJSON(f);
    auto st = kwo::companion::decodeClientJSON(body, f);
    if (!st || feed.outputs.size() != size_t(kRecords)) state.SkipWithError("decode failed");
    benchmark::DoNotOptimize(feed);
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(body.size()));
  state.counters["body_MB"] = double(body.size()) / 1e6;
  // KiB to decimal MB, the unit of body_MB: 100,000 KiB gives 102.4.
  state.counters["peak_rss_MB"] = double(peakRSSKiB()) * 1024 / 1e6;
}
BENCHMARK(BM_ReadFeedBody)->Unit(benchmark::kMillisecond);

}  // namespace
