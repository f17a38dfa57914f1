// A node's "getstatus" reply is whatever the named address sends back (a proxy's error page
// included): any bytes must decode or be refused without harm, and a decoded reply must render
// the whole status view, whatever numbers and texts it carries.
#include "cmd/kwo/rpc_helpers.h"
#include "fuzz.h"

using namespace kwo;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string text(fuzz::Text(data, size));
  (void)cmd::decodeRPCReply<cmd::mempoolStatsRPC>(text);
  (void)cmd::decodeRPCReply<std::vector<cmd::peerSnapshotRPC>>(text);
  auto s = cmd::decodeRPCReply<cmd::statusResult>(text);
  if (!s) return 0;
  const std::string view = cmd::renderStatusView(*s);
  FUZZ_CHECK(view.starts_with("\n[ 節點狀態 ]\n"));
  FUZZ_CHECK(view.find("  計算邏輯: max(") != std::string::npos);
  // Every bar keeps its width, also for the shares a hostile reply may carry (NaN excluded by JSON).
  if (s->Adoption) {
    for (double share : {s->Adoption->KwoCostShare, s->Adoption->RingCostShare, s->Adoption->VerifyBudgetUsage}) {
      FUZZ_CHECK(cmd::renderProgressBar(share * 100, 14, false).size() == 16);
      FUZZ_CHECK(cmd::renderProgressBar(share * 100, 14, true).size() == 16);
    }
  }
  return 0;
}
