// Writing a loaded settings record back into the node's own options and chain parameters, in the
// three steps of the node's start-up.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>

#include "config/config.h"
#include "params/params.h"

namespace kwo::config {

// The node options the record feeds, as plain values.
struct NodeOptions {
  std::string Net;
  std::string DataDir;
  std::string DBBackend;
  std::string DBSync;
  std::string DBPath;
  std::string MetricsListen;
  int64_t DBCacheMB = 512;
  bool Metrics = false;
  std::string Relay;
  bool RelayAuto = true;
  std::string RelayBootstrap;
  int64_t RelayPortMin = 8440;
  int64_t RelayPortMax = 8450;
  bool RelayPrefer443 = true;
  bool RelayInsecureSkipVerify = false;
};

// Before the database opens. Writes the mainnet sync warning to out when normalisation forced it.
void ApplyToOptions(const Config& cfg, NodeOptions& opts, std::FILE* out);
// Right after the chain database opened: mempool byte ceiling and per-peer tx rate.
void ApplyAfterOpen(const Config& cfg, params::ChainParams& p);
// After the checkpoints were validated: per-peer tx burst.
void ApplyAfterCheckpoints(const Config& cfg, params::ChainParams& p);

}  // namespace kwo::config
