// Reading an 8 MiB flat JSON body (an RPC reply of output records, two levels deep) with the
// bounded reader every outside document goes through, beside the library's plain parse of the same
// text. The bounded reader counts nesting on top of the library's own builder; the target is at
// least 90 % of the plain parse's speed.
#include <benchmark/benchmark.h>

#include <string>

#include "base/json_read.h"

namespace {

const std::string& FlatBody() {
  static const std::string body = [] {
    const size_t target = size_t{8} << 20;
    std::string s = R"({"jsonrpc":"2.0","id":1,"result":[)";
    for (uint64_t i = 0; s.size() < target; ++i) {
      if (i != 0) s += ',';
      s += R"({"gidx":)" + std::to_string(i) + R"(,"height":)" + std::to_string(i / 3) +
           R"(,"txid":")" + std::string(64, "0123456789abcdef"[i % 16]) + R"(","vout":)" + std::to_string(i % 4) +
           R"(,"amount":)" + std::to_string(i * 1.25) + R"(,"spent":false,"memo":"note \u00e9 \"q\" )" +
           std::to_string(i) + R"("})";
    }
    s += "]}";
    return s;
  }();
  return body;
}

// The library's plain parse of the body (bounded false) or the bounded reader's, into J.
template <class J, bool bounded>
void BM_Read(benchmark::State& state) {
  const std::string& body = FlatBody();
  for (auto _ : state) {
    if constexpr (bounded) {
      auto v = kwo::json::ReadBounded<J>(body);
      if (!v) state.SkipWithError(v.error().message.c_str());
      benchmark::DoNotOptimize(v);
    } else {
      J v = J::parse(body);
      benchmark::DoNotOptimize(v);
    }
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(body.size()));
}
BENCHMARK_TEMPLATE(BM_Read, nlohmann::json, false)->Name("BM_PlainParse")->Unit(benchmark::kMillisecond);
BENCHMARK_TEMPLATE(BM_Read, nlohmann::json, true)->Name("BM_BoundedRead")->Unit(benchmark::kMillisecond);
BENCHMARK_TEMPLATE(BM_Read, nlohmann::ordered_json, false)->Name("BM_PlainParseOrdered")->Unit(benchmark::kMillisecond);
BENCHMARK_TEMPLATE(BM_Read, nlohmann::ordered_json, true)->Name("BM_BoundedReadOrdered")->Unit(benchmark::kMillisecond);

}  // namespace
