// The request records of the feed routes: the scan request (scan-outputs, the vault balance scan)
// and the transfer request that extends it (quote and build). Bound by the companion's body reader.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "base/json.h"
#include "companion/read_json.h"

namespace kwo::companion {

// One record of the public encrypted output feed, as the merchant service writes it.
struct clientOutputRecord {
  uint64_t gidx = 0;
  uint64_t height = 0;
  std::string txid;
  uint32_t vout = 0;
  std::string one_time_pub;
  std::string commitment;
  std::string ecdh_info;

  void bindJSON(JSONFields& f) {
    f.Int("gidx", gidx);
    f.Int("height", height);
    f.Text("txid", txid);
    f.Int("vout", vout);
    f.Text("one_time_pub", one_time_pub);
    f.Text("commitment", commitment);
    f.Text("ecdh_info", ecdh_info);
  }
};

struct clientScanRequest {
  std::string network;
  std::string wallet_id;
  std::string address;
  std::string mnemonic;
  bool vault_session = false;
  bool vault_unlocked = false;
  int64_t source_wallet_index = 0;
  std::vector<clientOutputRecord> outputs;
  uint64_t total_outs = 0;
  uint64_t tip_height = 0;
  std::vector<uint64_t> excluded_gidxs;

  void bindScanJSON(JSONFields& f) {
    f.Text("network", network);
    f.Text("wallet_id", wallet_id);
    f.Text("address", address);
    f.Text("mnemonic", mnemonic);
    f.Bool("vault_session", vault_session);
    f.Bool("vault_unlocked", vault_unlocked);
    f.Int("source_wallet_index", source_wallet_index);
    f.RecordList("outputs", outputs);
    f.Int("total_outs", total_outs);
    f.Int("tip_height", tip_height);
  }
  void bindJSON(JSONFields& f) {
    bindScanJSON(f);
    f.IntList("excluded_gidxs", excluded_gidxs);
  }
};

// The transfer request: the scan members (its own "excluded_gidxs" list replaces the scan's) and
// the transfer's members.
struct clientTransferRequest : clientScanRequest {
  std::string from_address;
  std::string to_address;
  uint64_t amount = 0;
  std::string memo;
  std::string fee_mode;
  double fee_safety = 0;
  uint64_t max_auto_fee = 0;
  json::Value quote;
  std::string idempotency_key;
  std::string transfer_intent_id;
  std::string transfer_intent_hash;

  void bindJSON(JSONFields& f) {
    bindScanJSON(f);
    f.Text("from_address", from_address);
    f.Text("to_address", to_address);
    f.Int("amount", amount);
    f.Text("memo", memo);
    f.Text("fee_mode", fee_mode);
    f.Float("fee_safety", fee_safety);
    f.Int("max_auto_fee", max_auto_fee);
    f.Any("quote", quote);
    f.Text("idempotency_key", idempotency_key);
    f.Text("transfer_intent_id", transfer_intent_id);
    f.Text("transfer_intent_hash", transfer_intent_hash);
    f.IntList("excluded_gidxs", excluded_gidxs);
  }
};

}  // namespace kwo::companion
