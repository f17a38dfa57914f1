// The shared chain's records as the companion binds them, and small edits of them.
#pragma once

#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "companion/scan_request.h"
#include "product/support/chain_capture.h"

namespace kwo::companion::testing {

inline clientOutputRecord RecordOf(const nlohmann::json& j) {
  clientOutputRecord r;
  r.gidx = j.at("gidx").get<uint64_t>();
  r.height = j.at("height").get<uint64_t>();
  r.txid = j.at("txid").get<std::string>();
  r.vout = j.at("vout").get<uint32_t>();
  r.one_time_pub = j.at("one_time_pub").get<std::string>();
  r.commitment = j.at("commitment").get<std::string>();
  r.ecdh_info = j.at("ecdh_info").get<std::string>();
  return r;
}

inline std::vector<clientOutputRecord> ChainRecords(const product::testing::SharedChain& c) {
  std::vector<clientOutputRecord> out;
  for (const auto& j : c.records) out.push_back(RecordOf(j));
  return out;
}

}  // namespace kwo::companion::testing
