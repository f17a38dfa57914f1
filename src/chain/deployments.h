// Version-bit soft-fork deployments as the chain sees them at a tip, the dashboard row the RPC
// shows for each, and the privacy migration policy of a height.
#pragma once

#include <cstdint>
#include <map>
#include <string>

#include "base/json.h"
#include "params/params.h"
#include "xolunconsensus/xolunconsensus.h"

namespace kwo::chain {

inline const ErrorId ErrUnknownDeployment{"unknown deployment"};
inline const ErrorId ErrMissingCanonicalHash{"missing canonical hash"};

using params::DeploymentState;

// The statistics of one deployment at one tip.
struct DeploymentStats {
  std::string Name;
  uint8_t Bit = 0;
  DeploymentState State = DeploymentState::Defined;
  int64_t Period = 0;
  int64_t Threshold = 0;
  int64_t WindowStart = 0;  // first height of the tip's period
  int64_t WindowEnd = 0;    // last height of the tip's period
  int64_t Count = 0;        // signalling blocks from WindowStart to CountEnd
  int64_t CountEnd = 0;     // the smaller of the tip height and WindowEnd

  std::string GoFormat(bool plus) const;
  friend bool operator==(const DeploymentStats&, const DeploymentStats&) = default;
};

struct DeploymentResult {
  DeploymentState State = DeploymentState::Defined;
  DeploymentStats Stat;
};

struct deploymentCacheEntry {
  DeploymentState State = DeploymentState::Defined;
  DeploymentStats Stat;
};

struct deploymentCache {
  int64_t TipHeight = 0;
  std::map<std::string, deploymentCacheEntry, std::less<>> ByName;
};

// One deployment as the RPC status reports it.
struct DeploymentStatusRPC {
  std::string Name;
  uint8_t Bit = 0;
  std::string State;     // "DEFINED" ... "FAILED", "UNKNOWN" for other values
  std::string Progress;  // "count/threshold" when the threshold is above 0, else empty
  int64_t Count = 0;
  int64_t Threshold = 0;
  int64_t WindowStart = 0;
  int64_t WindowEnd = 0;
  int64_t Remaining = 0;  // WindowEnd - CountEnd, never below 0

  json::Value ToJSON() const;
};

DeploymentStatusRPC NewDeploymentStatusRPC(DeploymentState state, const DeploymentStats& s);

// The rules of privacy transactions in force at a height.
using xolunconsensus::MigrationPolicy;

}  // namespace kwo::chain
