// Operations shared by the ring wallet commands (also by the send command).
#pragma once

#include <chrono>
#include <string>
#include <string_view>

#include "base/bytes.h"
#include "base/error.h"
#include "base/json.h"
#include "rpcclient/client.h"

namespace kwo::cmd {

// The text shown for a wallet error: a known cause in the operator's words, else the message.
std::string formatWalletError(const Error& err);
// The value as JSON indented by two spaces, one line break after it, on standard output.
void printJSON(const json::Value& v);
// "discovered_outputs: N" and the wallet's status report (null when it cannot be made).
void printWalletSyncStatus(const std::string& walletDir, uint64_t discovered);
// Waits until the node answers getblockcount, trying once a second, for at most d.
Status waitRPC(rpcclient::Client* client, std::chrono::nanoseconds d);

// A raw transaction from a file (when v names one) or from v itself, validated by parsing: the
// trimmed hex and the transaction's id.
struct RawTx {
  std::string Hex;
  Hash32 TxID{};
};
Result<RawTx> loadRawTx(std::string_view v);

// Broadcasts raw and asks the node where the transaction stands, both calls within one client
// time-out. A reply that does not accept the transaction is a refusal. The report has the status
// reply's members, or the send reply's when the status call fails.
Result<json::Value> sendAndCheck(rpcclient::Client* client, const std::string& raw);

// The node-mode build of a send: manual or automatic fee, the node's policy limit on vweight; every
// discarded build released.
struct RingSendBuild {
  Hash32 TxID{};
  std::string RawHex;
  uint64_t Fee = 0, VWeight = 0;
};
Result<RingSendBuild> buildRingSendRPC(rpcclient::Client* client, const std::string& walletDir, const std::string& to,
                                       uint64_t amount, uint64_t manualFee, double safety, uint64_t maxAutoFee,
                                       const std::string& memo);

}  // namespace kwo::cmd
