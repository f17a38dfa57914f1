/*
 * Serves the process-wide counters as Prometheus text over HTTP. A constant table ties a metric's
 * name, kind and help text to the address of its atomic, and Render walks that table to build the
 * page. Start opens the listener and hands Serve to an HTTP server; Serve answers "/metrics" with
 * a fresh Render. A null server pointer means not serving, and Start, Stop and Addr decide by it
 * under one mutex.
 */
#include "metrics/metrics.h"

#include <memory>

#include "base/mutex.h"
#include "http/server.h"

namespace kwo::metrics {
namespace {

// One row of the page. It points at the live counter instead of holding a number, so the table can
// be constant while values change.
struct Series {
  const char* name;
  const char* type;
  const char* help;
  const std::atomic<int64_t>* value;
};

// Row order is output order. A counter declared in the header stays off the page until it has a
// row here.
constexpr Series kSeries[] = {
    {"kwo_p2p_peer_count", "gauge", "Number of active P2P peers", &PeersCount},
    {"kwo_chain_height", "gauge", "Current best chain height", &ChainHeight},
    {"kwo_mempool_txs", "gauge", "Number of txs in mempool", &MempoolTxs},
    {"kwo_mempool_bytes", "gauge", "Total mempool bytes", &MempoolBytes},
    {"kwo_mempool_evicted_total", "counter", "Total txs evicted from mempool", &MempoolEvictedTotal},
    {"kwo_mempool_rejected_lowfee_total", "counter", "Total txs rejected for low fee", &MempoolRejectedLowFeeTotal},
    {"kwo_p2p_tx_ratelimit_drops_total", "counter", "Total tx messages dropped by per-peer rate limiting",
     &P2PTxRateLimitDropsTotal},
    {"kwo_p2p_tx_ratelimit_active_peers", "gauge", "Number of peers currently rate-limited for tx spam",
     &P2PTxRateLimitActivePeers},
    {"kwo_p2p_hardbans_total", "counter", "Total hard bans issued (24h ban)", &P2PHardBansTotal},
    {"kwo_p2p_hardban_rejects_total", "counter", "Total connections rejected due to active hard bans",
     &P2PHardBanRejectsTotal},
    {"kwo_p2p_hardban_active_ips", "gauge", "Number of currently active hard-banned IPs", &P2PHardBanActiveIPs},
    {"kwo_p2p_hardban_active_cidr24", "gauge", "Number of currently active hard-banned IPv4 /24 ranges",
     &P2PHardBanActiveCIDR24},
    {"kwo_p2p_getaddr_sent_total", "counter", "Total getaddr requests sent", &P2PGetAddrSentTotal},
    {"kwo_p2p_getaddr_served_total", "counter", "Total getaddr requests served", &P2PGetAddrServedTotal},
    {"kwo_p2p_addr_received_total", "counter", "Total addr entries received", &P2PAddrReceivedTotal},
    {"kwo_p2p_addr_sent_total", "counter", "Total addr entries sent", &P2PAddrSentTotal},
    {"kwo_p2p_addr_stored_total", "counter", "Total addr entries stored into AddrMan", &P2PAddrStoredTotal},
    {"kwo_p2p_addr_dropped_total", "counter", "Total addr entries dropped (invalid/overlimit)", &P2PAddrDroppedTotal},
};

http::Response Serve(http::Request& r) {
  std::string_view path = r.Target();
  // Cuts off the query, so "/metrics?x=1" still matches; without a '?' find gives npos and substr
  // keeps the whole target.
  path = path.substr(0, path.find('?'));
  if (path != "/metrics") {
    return http::Response{
        .status = 404, .headers = {{"Content-Type", "text/plain; charset=utf-8"}}, .body = "404 page not found\n"};
  }
  return http::Response{.status = 200, .headers = {{"Content-Type", "text/plain; charset=utf-8"}}, .body = Render()};
}

// The one endpoint of the process, guarded so Start and Stop may come from different threads.
Mutex gMu;
std::unique_ptr<http::Server> gServer GUARDED_BY(gMu);

}  // namespace

std::string Render() {
  std::string out;
  out.reserve(2560);
  for (const Series& s : kSeries) {
    out.append("# HELP ").append(s.name).append(" ").append(s.help).append("\n");
    out.append("# TYPE ").append(s.name).append(" ").append(s.type).append("\n");
    out.append(s.name).append(" ").append(std::to_string(s.value->load())).append("\n");
  }
  return out;
}

Status Start(std::string_view listen) {
  MutexLock lock(gMu);
  // Checked before listening, so a second Start opens no socket and leaves the running server
  // alone.
  if (gServer) return Fail(ErrAlreadyStarted);
  auto l = KWO_TRY(http::ListenTCP(listen));
  http::Options o;
  // Every answer is made from counters in memory: none waits for a thread of the pool.
  o.quickRoute = [](std::string_view, std::string_view) { return true; };
  // A failed listen has already returned with gServer still null, so Start can be tried again.
  gServer = std::make_unique<http::Server>(Serve, std::move(o));
  gServer->Start(std::move(l));
  return Ok();
}

void Stop() {
  std::unique_ptr<http::Server> srv;
  {
    MutexLock lock(gMu);
    // Taken out under the lock but stopped after it is released, so Addr and Start need not wait
    // for the server's threads. A repeated Stop finds null and does nothing.
    srv = std::move(gServer);
  }
  if (srv) srv->Stop();
}

std::string Addr() {
  MutexLock lock(gMu);
  return gServer ? gServer->Addr() : std::string();
}

}  // namespace kwo::metrics
