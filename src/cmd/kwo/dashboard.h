// The node's own small web interface: two self-refreshing pages and the JSON routes behind them
// (head, deployments, peers, sync, the transparent pool, recent coinbases, relay meshes, the tunnel,
// the mining pool), transaction submission, the genesis file and, while the chain has no genesis,
// its installation from a URL. It has no access control of its own: it is off unless -http is
// given and belongs on loopback. It keeps no state between requests; chain reads take the shared
// engine lock per read, never while waiting on the network or writing an answer.
#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/json.h"
#include "chain/chain.h"
#include "cmd/kwo/node_cmd.h"
#include "cmd/kwo/tunnel.h"
#include "http/server.h"
#include "params/params.h"
#include "wire/tx.h"

namespace kwo::cmd {

// Room for the largest pooled transaction written in hex, with blanks and a JSON wrapper.
inline constexpr uint64_t kDashboardMaxBody = uint64_t{8} << 20;
// A gateway's mesh view larger than this is that gateway's failed entry.
inline constexpr size_t kMaxMeshAnswerBytes = size_t{4} << 20;

// The pages, embedded at build time.
std::string_view dashboardPageHTML();
std::string_view poolPageHTML();

struct DashboardDeps {
  const params::ChainParams* Params = nullptr;
  chain::Chain* Chain = nullptr;
  NodeGetter GetNode;
  std::shared_ptr<TunnelStatusProvider> Tunnel;  // null: no tunnel runs
  std::string DataDir;
  std::string PoolPath;  // resolved once from the data directory and -pool-config
};

http::Handler NewDashboardServer(DashboardDeps deps);

// The submit body as a transaction: trimmed, the JSON form's "raw_tx_hex" taken, "0x" and blanks
// and line breaks removed, hex decoded, exactly one transaction. Errors "empty body", "bad hex",
// "bad tx".
Result<wire::TxV1> decodeSubmitBody(std::string_view body);

// The HTTP base of a relay gateway URL: ws -> http, wss -> https, path, query and fragment gone;
// an unparsable URL unchanged.
std::string relayHTTPBase(std::string_view url);

// Whether a state-changing request may be served: no Origin, or an Origin naming the request's Host.
bool sameOriginOrNone(std::string_view origin, std::string_view host);

// One row of "/api/mempool".
struct MempoolRow {
  std::string TxIDLE;
  uint64_t Fee = 0;
  uint32_t Weight = 0;
  double FeeRate() const;  // fee / weight, 0 for weight 0
};
// Fee rate descending, ties by txid ascending.
void sortMempoolRows(std::vector<MempoolRow>& rows);

// The answer body of the JSON routes: indent 2 and a newline.
std::string dashboardJSON(const json::Value& v);

// Installs the node command's dashboard hook (listens on the request's address, serves on threads
// of its own, stopped by the returned function).
void installDashboardHook();

}  // namespace kwo::cmd
