// The `node` command's pieces that tests and later features reach: port arithmetic for the start
// retries, the bind-error test, the node cell and the hooks the dashboard and tunnel fill in.
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "chain/chain.h"
#include "params/params.h"

namespace kwo::p2p {
class Node;
}

namespace kwo::cmd {

// addr with delta added to its port; unchanged when it does not split or its port is not a
// number above 0. No upper bound here: the start step refuses ports above 65535.
std::string bumpPort(std::string_view addr, int64_t delta);

// Whether the error's text, lower-cased, says the address is already taken.
bool isBindError(const Error& err);

// "invalid listen port" when addr carries a numeric port above 65535 (after offsets or moves).
Status checkListenPort(std::string_view addr);

// Reads the node cell: null until the start step succeeded and again once the node stopped.
using NodeGetter = std::function<p2p::Node*()>;

// What the tunnel and the dashboard get; their code installs the hooks at start-up. Each hook
// returns the function that stops what it started (called during the orderly stop).
struct TunnelRequest {
  std::string Mode, Bin, Token, Listen, HTTP, HostP2P, HostHTTP;
  bool ExposeP2P = false, ExposeHTTP = false;
  // The variable the RPC token is read from: kept out of the tunnel child's environment.
  std::string RPCTokenEnv;
};
struct DashboardRequest {
  const params::ChainParams* Params = nullptr;
  chain::Chain* Chain = nullptr;
  NodeGetter Node;
  std::string DataDir, PoolConfig, Listen;
};
using StopFn = std::function<void()>;
// Empty hooks: the options are accepted and start nothing.
inline std::function<Result<StopFn>(const TunnelRequest&)> tunnelHook;
// A dashboard error after start-up ends the process with status 2 (the hook's own doing).
inline std::function<Result<StopFn>(const DashboardRequest&)> dashboardHook;

}  // namespace kwo::cmd
