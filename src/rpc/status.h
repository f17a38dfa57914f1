// The node's status records: the fee quote wallets price with, a soft-fork deployment's dashboard
// row and the verify budgets in force. Records keep their field order when written.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/bytes.h"
#include "base/json.h"
#include "chain/deployments.h"

namespace kwo::rpc {

class Server;

inline constexpr uint64_t kCongestionLowBytes = 104'857'600;   // 100 MiB: no surcharge up to here
inline constexpr uint64_t kCongestionHighBytes = 209'715'200;  // 200 MiB: full surcharge from here
inline constexpr int kFeeSampleHeights = 10;

struct FeeQuote {
  int64_t MinRelayPerKB = 0;
  int64_t TargetP75PerKB = 0;
  int64_t MempoolBytes = 0;
  double CongestionMult = 1.0;
  int64_t FinalPerKB = 0;
  json::Value ToJSON() const;
};

// The quote at height (-1: no tip): the larger of the minimum relay rate and the 75th percentile
// of the stored samples of the last ten heights, times the congestion multiplier of both pools.
FeeQuote computeFeeQuote(Server& s, int64_t height);
// 1 up to the low mark, 5 from the high mark, linear between.
double congestionMultiplier(uint64_t poolBytes);

// The dashboard row is the chain's own record, written in its field order.
using chain::DeploymentStatusRPC;

// One row from the chain's answer: an empty progress without a threshold, "remaining" never below 0.
DeploymentStatusRPC deploymentRow(const chain::DeploymentResult& r);

// Rows for every deployment of the chain parameters at the head; nullopt when there are no
// parameters, no deployments or no index record for head.
std::optional<std::vector<DeploymentStatusRPC>> deploymentStatusSnapshot(Server& s, const Hash32& head);

struct NodeResourceConfigRPC {
  uint64_t VerifyBudgetMax = 0;
  uint64_t VerifyBudgetRefillPerS = 0;
  std::string MaxSource;
  std::string RefillSource;
  uint32_t RingQuotaPct = 0;
  uint64_t RingBudgetMax = 0;
  uint64_t RingBudgetRefillPerS = 0;
  std::string RingQuotaSource;
  uint32_t RingCostBase = 0;
  uint32_t RingCostUnit = 0;
  std::string RingCostBaseSource;
  std::string RingCostUnitSource;
  json::Value ToJSON() const;
};

NodeResourceConfigRPC nodeResourceConfig(Server& s);

}  // namespace kwo::rpc
