// Operations shared by the ring wallet commands (also by the send command).
#pragma once

#include <chrono>
#include <string>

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

}  // namespace kwo::cmd
