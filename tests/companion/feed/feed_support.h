// The shared chain's records as the companion binds them, and small edits of them.
#pragma once

#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/hex.h"
#include "companion/scan_request.h"
#include "wire/xolun/native_tx.h"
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

// The outputs of a transaction as the feed would carry them once it is in block `height`, from
// global index `firstGidx` on.
inline std::vector<clientOutputRecord> TxRecords(const wire::XolunNativeTxV1& tx, uint64_t firstGidx,
                                                 uint64_t height) {
  std::vector<clientOutputRecord> out;
  for (size_t v = 0; v < tx.Vout.size(); ++v) {
    clientOutputRecord r;
    r.gidx = firstGidx + v;
    r.height = height;
    r.txid = HexEncode(tx.TxID());
    r.vout = uint32_t(v);
    r.one_time_pub = HexEncode(tx.Vout[v].OneTimePub);
    r.commitment = HexEncode(tx.Vout[v].Commitment);
    r.ecdh_info = HexEncode(tx.Vout[v].ECDHInfo);
    out.push_back(r);
  }
  return out;
}

}  // namespace kwo::companion::testing
