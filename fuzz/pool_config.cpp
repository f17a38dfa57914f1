// The mining pool's accounting file: operators edit it by hand and several processes rewrite it, so
// any bytes must decode, normalise, validate and report without harm, and a file that normalises
// must encode to a text that decodes to the same record.
#include <chrono>

#include "fuzz.h"
#include "kwopool/pool.h"

using namespace kwo;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto cfg = kwopool::DecodeConfig(fuzz::Text(data, size));
  if (!cfg) return 0;
  const ManualClock clock(std::chrono::system_clock::time_point(std::chrono::seconds(1'800'000'000)));
  FUZZ_CHECK(cfg->Normalize(clock).has_value());
  const bool valid = cfg->Validate().has_value();
  const kwopool::Status st = cfg->Status(clock);
  FUZZ_CHECK(st.WorkerCount == int64_t(cfg->Workers.size()));
  FUZZ_CHECK(st.RecentShares.size() <= 20);
  FUZZ_CHECK(st.OnlineMiningWorkers <= st.MiningWorkerCount);
  (void)json::MarshalIndent(st.ToJSON(), "", "  ");

  const std::string text = kwopool::EncodeConfig(*cfg);
  auto again = kwopool::DecodeConfig(text);
  FUZZ_CHECK(again.has_value());
  FUZZ_CHECK(kwopool::EncodeConfig(*again) == text);

  if (valid) {
    for (uint64_t total : {uint64_t(1), uint64_t(1000), ~uint64_t(0)}) {
      auto plan = cfg->PayoutPlan(total);
      if (!plan) continue;
      unsigned __int128 sum = 0;
      for (const auto& line : *plan) sum += line.AmountAtomic;
      FUZZ_CHECK(sum == (unsigned __int128)total);
    }
  }
  return 0;
}
