// kwo node: one process becomes a running full node. Start-up reads the options, the token and
// the settings file, opens the chain database, adjusts the parameters, makes sure a genesis block
// exists, starts the peer node and the RPC server (retrying when asked), then the miner, the
// metrics sampler and the prune watchdog.
//
// Stopping: SIGINT and SIGTERM are blocked before any thread starts (threads inherit the mask) and
// taken on one thread with sigwait, which cancels the process's stop context. The main thread
// waits on that context and then stops everything in reverse order of dependence: loops that use
// the node, the node, the servers, and last the store (releasing its lock). The stop is announced
// when it begins and when it is over. A second signal during the stop ends the process at once
// with status 1.
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/gofmt.h"
#include "base/large_buffers.h"
#include "base/secret_source.h"
#include "base/strings.h"
#include "base/threads.h"
#include "chain/engine_lock.h"
#include "cli/flagset.h"
#include "cmd/kwo/cmd_helpers.h"
#include "cmd/kwo/commands.h"
#include "cmd/kwo/dashboard.h"
#include "cmd/kwo/genesis_flow.h"
#include "cmd/kwo/mine.h"
#include "cmd/kwo/node_cmd.h"
#include "cmd/kwo/open_chain.h"
#include "cmd/kwo/pool_cmd.h"
#include "cmd/kwo/rpc_helpers.h"
#include "cmd/kwo/tunnel.h"
#include "config/apply.h"
#include "config/config.h"
#include "kwopool/pool.h"
#include "mempool/mempool_v21.h"
#include "mempool/transparent.h"
#include "metrics/metrics.h"
#include "net/addr.h"
#include "ops/disk.h"
#include "p2p/nat.h"
#include "p2p/node.h"
#include "p2p/relay_identity.h"
#include "relay/identity.h"
#include "rpc/server.h"
#include "store/store.h"

namespace kwo::cmd {

using std::chrono::nanoseconds;
using namespace std::chrono_literals;

// Turns parsed options into a running node and takes it down again. One NodeFlags record carries
// the options: the settings file, the port offset and start retries rewrite it, and start-up, the
// miner and the prune loop read it. Running owns what has been started, and once the database is
// open each way out of runNode passes through its Shutdown. The node is published in an atomic
// cell after it has started, so the dashboard and the loops ask for it on each use and must accept
// null. The chain's engine lock guards the tip read and pruning done here.
std::string bumpPort(std::string_view addr, int64_t delta) {
  auto hp = net::SplitHostPort(addr);
  // An address without a port comes back unchanged. That includes the empty string, so a disabled
  // RPC address stays disabled when runNode shifts both ports.
  if (!hp || hp->port.empty()) return std::string(addr);
  // Port 0 asks the system for a free port, so shifting it would turn that request into a fixed
  // port. A port that is not a number is also left alone.
  auto port = cli::ParseInt(hp->port);
  if (!port || *port <= 0) return std::string(addr);
  // The sum has no upper limit here: 65530 shifted by 10 gives 65540, which checkListenPort
  // refuses when the start is attempted. A negative delta moves the port down.
  return net::JoinHostPort(hp->host, std::to_string(*port + delta));
}

// Recognises a taken port by the wording of the error, in lower case; the second phrase is the
// Windows one. runNode moves to the next ports only when this is true, so a listener error with
// other wording ends the port search.
bool isBindError(const Error& err) {
  const std::string s = ToLowerASCII(err.message());
  return s.find("address already in use") != std::string::npos ||
         s.find("only one usage of each socket address") != std::string::npos;
}

// Tests just the upper end of the range: 65535 passes and 65536 is an error. A port that does not
// parse as a number passes too and is left to the listener.
Status checkListenPort(std::string_view addr) {
  auto hp = net::SplitHostPort(addr);
  if (!hp) return Ok();  // the listener reports an address it cannot split
  auto port = cli::ParseInt(hp->port);
  if (port && *port > 65535) return std::unexpected(Error(p2p::ErrInvalidListenPort));
  return Ok();
}

namespace {

// Every option of the command, as parsed (and as the settings file and retries leave them).
struct NodeFlags {
  std::string config, net, datadir, dbBackend, dbSync, dbPath;
  int64_t dbCacheMB = 512;
  bool prune = false;
  int64_t pruneKeep = 2016, pruneMinFreeGB = 10;
  nanoseconds pruneCheckEvery{}, pruneMinInterval{};
  bool watchdog = false;
  nanoseconds watchdogEvery{}, watchdogL1{}, watchdogL2{}, watchdogL3{}, watchdogRollbackMin{};
  double watchdogDrop = 0.5;
  int64_t watchdogRollback = 1, watchdogIBDLag = 200;
  bool syncFollowSeed = true, syncPruneDetached = false, syncParallel = false;
  double syncReorgGate = 0.95;
  uint64_t syncReorgMaxLag = 8;
  int64_t syncParallelMax = 128;
  nanoseconds syncParallelTimeout{};
  // Held in MiB, hence the shift down from the default in bytes; startOnce shifts it back up.
  uint64_t sendQueueBudgetMB = p2p::kSendBudgetBytes >> 20;
  bool checkpoint = true, assumeValid = false;
  // Any height given here matters only with assumeValid on, checkpoints enabled and at least one
  // checkpoint configured.
  int64_t assumeValidHeight = -1;
  bool metrics = false;
  std::string metricsListen;
  std::string listen, connect, seeds, dnsSeeds, seedManifestURL, seedManifestPubKey;
  bool autoPorts = false, natMap = true;
  int64_t portOffset = 0, minPeers = 8;
  std::string relay, relayBootstrap;
  bool relayAuto = true, relayPrefer443 = true, relayInsecure = false;
  int64_t relayPortMin = 8440, relayPortMax = 8450;
  std::string genesisURL;
  bool autoGenesis = false;
  std::string tunnel, tunnelToken, tunnelBin, tunnelHostP2P, tunnelHostHTTP;
  bool tunnelExposeP2P = false, tunnelExposeHTTP = false;
  std::string http, rpc, rpcToken, rpcTokenFile, rpcTokenEnv;
  // Zero means no override: runNode then leaves the matching network parameter and its Overridden
  // mark untouched.
  uint64_t verifyBudgetMax = 0, verifyBudgetRefill = 0, ringQuotaPct = 0, ringCostBase = 0, ringCostUnit = 0;
  bool mine = false, mineUnsafe = false, requirePeers = true, mineSyncSafe = true;
  std::string mineAddress, mineMsg, poolConfig;
  // mineIntervalOpt is folded into mineEvery by cmdNode right after parsing, so later code reads
  // mineEvery alone.
  nanoseconds mineEvery{}, mineIntervalOpt{}, mineStartupJitter{}, mineTickJitter{}, mineMinTipAge{};
  int64_t mineSyncMaxLag = 0;
  // A start of 0 leaves the miner on the system clock, and the rate then has no effect, though its
  // range is still checked.
  int64_t chainClockStart = 0, chainClockRate = 1;
};

// Binds each option to a field of f, so f must outlive the parsing. A new option that the settings
// file can also set needs an entry in kOverrideKeys and a place in the copy to and from
// config::NodeOptions in runNode; otherwise its command-line value is not passed on as an
// override.
void defineFlags(cli::FlagSet& fs, NodeFlags& f) {
  fs.StringVar(f.config, "config", "", "path to config file (json)");
  fs.StringVar(f.net, "net", "mainnet", "mainnet");
  fs.StringVar(f.datadir, "datadir", "./data", "data dir");
  fs.StringVar(f.dbBackend, "db-backend", std::string(store::kRocksDBBackend), "db backend: filekv|rocksdb");
  fs.IntVar(f.dbCacheMB, "db-cache-mb", 512, "rocksdb block cache size in MiB (ignored for filekv)");
  fs.StringVar(f.dbSync, "db-sync", "safe", "rocksdb sync mode: safe|normal|fast (fast is dev-only)");
  fs.StringVar(f.dbPath, "db-path", "", "override db path (advanced)");

  fs.BoolVar(f.prune, "prune", false, "enable automatic pruning of raw blocks + undo data (ops; not consensus)");
  fs.IntVar(f.pruneKeep, "prune-keep", 2016, "number of most recent blocks to keep raw+undo for reorg safety");
  fs.IntVar(f.pruneMinFreeGB, "prune-min-free-gb", 10,
            "trigger pruning when disk free space drops below this threshold (GiB)");
  fs.DurationVar(f.pruneCheckEvery, "prune-check-every", 6h, "how often to check disk free space for pruning");
  fs.DurationVar(f.pruneMinInterval, "prune-min-interval", 6h, "minimum time between prune runs");

  fs.BoolVar(f.watchdog, "watchdog", false, "enable watchdog self-healing (ops; not consensus)");
  fs.DurationVar(f.watchdogEvery, "watchdog-every", 5min, "watchdog check interval");
  fs.DurationVar(f.watchdogL1, "watchdog-l1", 30min, "stall duration to trigger Level-1 getheaders refresh");
  fs.DurationVar(f.watchdogL2, "watchdog-l2", 1h,
                 "stall duration to trigger Level-2 topology shift (drop outbound peers)");
  fs.DurationVar(f.watchdogL3, "watchdog-l3", 2h, "stall duration to trigger Level-3 micro-rollback (near tip only)");
  fs.FloatVar(f.watchdogDrop, "watchdog-drop", 0.5, "fraction of outbound peers to drop at Level-2");
  fs.IntVar(f.watchdogRollback, "watchdog-rollback", 1, "how many blocks to rewind at Level-3 (micro-rollback)");
  fs.DurationVar(f.watchdogRollbackMin, "watchdog-rollback-min", 6h, "minimum interval between micro-rollbacks");
  fs.IntVar(f.watchdogIBDLag, "watchdog-ibd-lag", 200,
            "disable watchdog L2/L3 when remote tip - local height exceeds this lag (IBD/catch-up)");
  fs.BoolVar(f.syncFollowSeed, "sync-follow-seed", true,
             "if true, outbound node rewinds to the seed peer's fork point on divergence and re-syncs");
  fs.BoolVar(f.syncPruneDetached, "sync-prune-detached", false,
             "if true, delete detached blocks during rewind (irreversible; mainly for mainnet)");
  fs.FloatVar(f.syncReorgGate, "sync-reorg-gate", 0.95,
              "minimum sync progress (0..1) required before allowing aggressive rewind when -sync-follow-seed is "
              "enabled");
  fs.UintVar(f.syncReorgMaxLag, "sync-reorg-max-lag", 8,
             "only allow aggressive rewind when local tip is within this many blocks of the peer tip (0 disables)");
  fs.BoolVar(f.syncParallel, "sync-parallel", false,
             "enable parallel block body fetching (in-flight pipeline; ops/perf)");
  fs.IntVar(f.syncParallelMax, "sync-parallel-max", 128, "max in-flight block requests when -sync-parallel is enabled");
  fs.DurationVar(f.syncParallelTimeout, "sync-parallel-timeout", 30s, "per-block request timeout for -sync-parallel");
  fs.UintVar(f.sendQueueBudgetMB, "send-queue-budget-mb", p2p::kSendBudgetBytes >> 20,
             "MiB queued for sending to all peers together; when it is reached, the peer that stopped reading "
             "(holding the most, the longest) is dropped first");

  fs.BoolVar(f.checkpoint, "checkpoint", true, "enable hardcoded checkpoints (recommended on mainnet; policy)");
  fs.BoolVar(f.assumeValid, "assumevalid", false,
             "skip script verification for blocks at/below AssumeValidHeight (requires checkpoints; ops/perf)");
  fs.IntVar(f.assumeValidHeight, "assumevalid-height", -1,
            "override assumevalid height; -1 uses latest checkpoint height");
  fs.BoolVar(f.metrics, "metrics", false, "enable /metrics exporter");
  fs.StringVar(f.metricsListen, "metrics-listen", "127.0.0.1:19090", "metrics listen addr");

  fs.StringVar(f.listen, "listen", "127.0.0.1:33444", "listen addr");
  fs.BoolVar(f.autoPorts, "auto-ports", false, "auto-pick free listen/rpc ports if taken");
  fs.IntVar(f.portOffset, "port-offset", 0,
            "add offset to listen/rpc ports (useful for running multiple nodes on one machine)");
  fs.StringVar(f.connect, "connect", "", "connect addr");
  fs.IntVar(f.minPeers, "minpeers", 8, "minimum outbound+inbound peer pool");
  fs.StringVar(f.seeds, "seeds", "", "override seeds (comma-separated host[:port])");
  fs.StringVar(f.dnsSeeds, "dnsseeds", "",
               "override DNS seeds (comma-separated host[:port]); used as last-resort fallback");
  fs.StringVar(f.seedManifestURL, "seed-manifest-url", "", "comma-separated signed seed manifest URLs");
  fs.StringVar(f.seedManifestPubKey, "seed-manifest-pubkey", "",
               "comma-separated Dilithium2 public keys (hex) used to verify seed manifests");
  fs.BoolVar(f.natMap, "nat-map", true, "enable best-effort direct NAT mapping (UPnP/NAT-PMP)");
  fs.StringVar(f.relay, "relay", "",
               "optional relay gateways (comma-separated ws/wss urls); enables multi-gateway failover");
  fs.BoolVar(f.relayAuto, "relay-auto", true, "if true and -relay empty, use params.RelayGateways");
  fs.StringVar(f.relayBootstrap, "relay-bootstrap", "",
               "bootstrap relay hosts (IP or hostname), used when -relay is empty");
  fs.IntVar(f.relayPortMin, "relay-port-min", 8440, "relay bootstrap port range min (inclusive)");
  fs.IntVar(f.relayPortMax, "relay-port-max", 8450, "relay bootstrap port range max (inclusive)");
  fs.BoolVar(f.relayPrefer443, "relay-prefer-443", true,
             "prefer wss://host/ws (443) first when expanding -relay-bootstrap hosts; falls back to "
             "-relay-port-min..max");
  fs.BoolVar(f.relayInsecure, "relay-insecure-skip-verify", false,
             "DEBUG ONLY: skip TLS certificate verification for wss relay connections (do not use in production)");

  fs.StringVar(f.genesisURL, "genesis-url", "", "comma-separated genesis JSON urls to try when local genesis is missing");
  fs.BoolVar(f.autoGenesis, "auto-genesis", false, "if genesis is missing, try genesis-url then stop with setup UI");
  fs.StringVar(f.tunnel, "tunnel", "", "optional tunnel mode: cloudflare");
  fs.StringVar(f.tunnelToken, "tunnel-token", "", "tunnel auth token (e.g. cloudflared token)");
  fs.StringVar(f.tunnelBin, "tunnel-bin", "cloudflared", "tunnel binary path");
  fs.BoolVar(f.tunnelExposeP2P, "tunnel-expose-p2p", false,
             "auto-expose P2P listen via tunnel (generates ingress config)");
  fs.BoolVar(f.tunnelExposeHTTP, "tunnel-expose-http", false,
             "auto-expose HTTP dashboard via tunnel (generates ingress config)");
  fs.StringVar(f.tunnelHostP2P, "tunnel-host-p2p", "",
               "optional hostname for P2P ingress (empty: a provider-assigned random hostname where supported)");
  fs.StringVar(f.tunnelHostHTTP, "tunnel-host-http", "", "optional hostname for HTTP ingress");
  fs.StringVar(f.http, "http", "", "optional http addr for dashboard (e.g. 127.0.0.1:8080)");
  fs.StringVar(f.rpc, "rpc", "127.0.0.1:33555", "optional JSON-RPC addr (default loopback; set empty to disable)");
  fs.StringVar(f.rpcToken, "rpc-token", "", "RPC auth token; if empty, RPC is read-only and loopback-only");
  fs.StringVar(f.rpcTokenFile, "rpc-token-file", "", "read RPC token from file");
  fs.StringVar(f.rpcTokenEnv, "rpc-token-env", "KWO_RPC_TOKEN", "read RPC token from env var when -rpc-token is empty");

  fs.UintVar(f.verifyBudgetMax, "verifybudgetmax", 0, "override VerifyBudgetMax (policy; 0 uses network default)");
  fs.UintVar(f.verifyBudgetRefill, "verifybudgetrefill", 0,
             "override VerifyBudgetRefillPerS (policy; 0 uses derived/default)");
  fs.UintVar(f.ringQuotaPct, "ringquotapct", 0, "override RingQuotaPct (policy; 0 uses network default)");
  fs.UintVar(f.ringCostBase, "ringcostbase", 0, "override RingVerifyCostBase (policy; 0 uses network default)");
  fs.UintVar(f.ringCostUnit, "ringcostunit", 0, "override RingVerifyCostPerMember (policy; 0 uses network default)");

  fs.BoolVar(f.mine, "mine", false, "enable in-node mining on mainnet");
  fs.BoolVar(f.mineUnsafe, "mine-unsafe", false,
             "archived compatibility flag retained for CLI compatibility in mainnet-only build");
  fs.StringVar(f.mineAddress, "mine-address", "",
               "payout address for in-node mining (preferred: xolunnative kwo1..., archived: bech32 p2wpkh)");
  fs.StringVar(f.mineMsg, "mine-msg", "node", "coinbase message tag for in-node mining");
  fs.DurationVar(f.mineEvery, "mine-every", 0ns,
                 "mine interval (e.g. 500ms, 2s); if 0, disable automatic in-node mining ticks");
  fs.DurationVar(f.mineIntervalOpt, "mine-interval", 0ns, "alias of -mine-every (e.g. 5s); if set, overrides -mine-every");
  fs.StringVar(f.poolConfig, "pool-config", "",
               "optional KWO PPLNS pool config; when set, mine to its primary kwo1 coinbase recipient and update "
               "weighted payout accounting");
  fs.BoolVar(f.requirePeers, "require-peers-for-mining", true,
             "if true, skip automatic mining ticks until at least one peer is connected");
  fs.BoolVar(f.mineSyncSafe, "mine-sync-safe", true,
             "R1C17: if true, allow hot-plug miners to start immediately but skip mining until local tip is caught "
             "up to observed remote tip");
  fs.IntVar(f.mineSyncMaxLag, "mine-sync-max-lag", 0,
            "R1C17: maximum remote_tip-local_tip lag allowed before mining; 0 means exact tip match");
  fs.DurationVar(f.mineStartupJitter, "mine-startup-jitter", 20s,
                 "R1C17: randomized startup delay before first sync-safe mining attempt, reducing same-height races");
  fs.DurationVar(f.mineTickJitter, "mine-tick-jitter", 30s,
                 "R1C17: randomized per-tick delay added to mine interval, reducing simultaneous miners and stale "
                 "blocks");
  fs.DurationVar(f.mineMinTipAge, "mine-min-tip-age", 3s,
                 "R1C17: minimum age after last synced block before local mining may attempt a new block");
  fs.IntVar(f.chainClockStart, "chain-clock-start", 0,
            "test chains only: the time (Unix seconds) the in-node miner writes into blocks starts here at node "
            "start; 0 uses the real time");
  fs.IntVar(f.chainClockRate, "chain-clock-rate", 1,
            "test chains only: with -chain-clock-start, that time runs this many times the real rate (time-outs, "
            "deadlines and waits keep real time)");
}

// Options given on the command line that the settings record also carries, by key.
constexpr std::pair<std::string_view, std::string_view> kOverrideKeys[] = {
    {"net", "chain.network"},
    {"datadir", "chain.datadir"},
    {"db-backend", "storage.backend"},
    {"db-cache-mb", "storage.cache_mb"},
    {"db-sync", "storage.sync"},
    {"db-path", "storage.path"},
    {"metrics", "metrics.enable"},
    {"metrics-listen", "metrics.listen"},
    {"relay", "p2p.relay"},
    {"relay-auto", "p2p.relay_auto"},
    {"relay-bootstrap", "p2p.relay_bootstrap"},
    {"relay-port-min", "p2p.relay_port_min"},
    {"relay-port-max", "p2p.relay_port_max"},
    {"relay-prefer-443", "p2p.relay_prefer_443"},
    {"relay-insecure-skip-verify", "p2p.relay_insecure_skip_verify"},
};

// The stop context, cancelled by the first SIGINT or SIGTERM. Must be called before any thread
// starts so every thread inherits the blocked mask and only the waiter takes the signals.
Context installSignalWaiter() {
  // The copy captured by the waiter and the one returned refer to the same cancellation, which is
  // how a signal reaches the main thread.
  Context stop = Context::WithCancel(Context::Background());
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  // Blocking comes before the thread is created. A thread started earlier would keep the signals
  // unblocked and could be killed by their default action instead of leaving them to sigwait.
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  // Detached: it lives as long as the process, parked in sigwait after the first signal.
  std::thread([set, stop] {
    int sig = 0;
    bool first = true;
    while (sigwait(&set, &sig) == 0) {
      if (!first) _exit(1);  // a second signal: the user wants out now
      first = false;
      // Printed before the cancel, so this line comes ahead of whatever the shutdown prints.
      writeLine(stdout, Sprintf("node stopping (signal %d)", sig));
      stop.Cancel();
    }
  }).detach();
  return stop;
}

// One start attempt's result: the running node and, with -rpc, the running server.
struct Started {
  // Shared because it moves into Running's atomic cell, from which readers take short-lived
  // references.
  std::shared_ptr<p2p::Node> node;
  // Null when -rpc is empty. The server is given plain pointers into the node, and being declared
  // after it, it is destroyed first.
  std::unique_ptr<rpc::Server> rpc;
};

// Makes one complete attempt: check the ports, build the node, copy the options, start it, then
// start RPC on top of it. A failed attempt stops what it started before returning, so the caller
// can try again with the same store and other ports. The flags are read and not changed; moving
// the ports is the caller's job.
Result<Started> startOnce(const NodeFlags& f, params::ChainParams* p, OpenedChain& oc,
                          const std::vector<std::string>& seeds, const std::shared_ptr<p2p::RelayIdentity>& ident,
                          const std::string& token) {
  // Both ports are checked before anything is built, so an impossible RPC port does not first
  // bring up a node that must be stopped again.
  if (auto st = checkListenPort(f.listen); !st) return std::unexpected(st.error());
  if (!f.rpc.empty()) {
    if (auto st = checkListenPort(f.rpc); !st) return std::unexpected(st.error());
  }
  Started s;
  s.node = std::shared_ptr<p2p::Node>(
      p2p::NewNode(p, oc.DB.get(), oc.Chain.get(), f.listen, f.connect, seeds, int(f.minPeers)));
  p2p::Node& n = *s.node;
  // From here to Start the options are copied into the node. They are set before Start so that its
  // work begins with the final values.
  n.SyncFollowSeed = f.syncFollowSeed;
  n.SyncPruneDetached = f.syncPruneDetached;
  n.SyncReorgGate = f.syncReorgGate;
  n.SyncReorgMaxLag = f.syncReorgMaxLag;
  n.ParallelSyncEnable = f.syncParallel;
  n.ParallelSyncMaxInFlight = int(f.syncParallelMax);
  n.ParallelSyncTimeout = f.syncParallelTimeout;
  // 0 keeps the default; a figure too large to count in bytes means no practical bound.
  if (f.sendQueueBudgetMB != 0) {
    // MiB to bytes: 64 becomes 67108864. Above UINT64_MAX >> 20 the shift would push high bits out
    // and leave a much smaller budget, hence the clamp.
    n.SendBudgetBytes = f.sendQueueBudgetMB > (UINT64_MAX >> 20) ? UINT64_MAX : f.sendQueueBudgetMB << 20;
  }
  n.WatchdogEnable = f.watchdog;
  n.WatchdogCheckEvery = f.watchdogEvery;
  n.WatchdogLevel1After = f.watchdogL1;
  n.WatchdogLevel2After = f.watchdogL2;
  n.WatchdogLevel3After = f.watchdogL3;
  n.WatchdogDropFrac = f.watchdogDrop;
  n.WatchdogRollbackN = f.watchdogRollback;
  n.WatchdogRollbackMin = f.watchdogRollbackMin;
  n.WatchdogIBDLag = f.watchdogIBDLag;
  n.SetDataDirForRelayCache(f.datadir);
  n.SetSeedManifest(splitCSV(f.seedManifestURL), splitCSV(f.seedManifestPubKey), f.datadir);
  n.SetNATStateDir(f.datadir);
  n.SetAutoNATMapping(f.natMap);
  // The identity is optional: runNode passes null when it could not be loaded or created.
  if (ident) n.SetRelayIdentity(ident);
  n.SetRelayURLs(splitCSV(f.relay));
  n.SetRelayBootstrapHosts(splitCSV(f.relayBootstrap));
  // Zero or negative ends take the defaults. A maximum below the minimum is then raised to it, so
  // 9000 with 8450 becomes the single port 9000 rather than an inverted range.
  const int64_t pmin = f.relayPortMin <= 0 ? p2p::kDefaultRelayPortMin : f.relayPortMin;
  int64_t pmax = f.relayPortMax <= 0 ? p2p::kDefaultRelayPortMax : f.relayPortMax;
  if (pmax < pmin) pmax = pmin;
  n.SetRelayPortRange(int(pmin), int(pmax));
  n.SetRelayPrefer443(f.relayPrefer443);
  if (auto st = n.Start(); !st) {
    n.Stop();  // a connect-dial failure leaves the listener open; free the port for the next attempt
    return std::unexpected(st.error());
  }
  if (!f.rpc.empty()) {
    // The RPC server takes the node's two pools, so the node has to exist first, and the server
    // must not be used after the node is gone.
    s.rpc = rpc::New(f.rpc, oc.Chain.get(), n.MP.get(), n.MP21.get(), oc.DB.get(), token);
    s.rpc->SetP2P(&n);
    // A failure here undoes both halves, the server before the node it uses. Otherwise the node
    // would keep its listen port, and the next attempt could fail on a port held by this same
    // process.
    if (auto st = s.rpc->Start(); !st) {
      s.rpc->Stop();
      n.Stop();
      return std::unexpected(st.error());
    }
  }
  return s;
}

// Copies the node's and the chain's current figures into the exported metrics. Values are stored,
// not added, because the sources already keep running totals; adding would count them again on
// each pass.
void sampleOnce(p2p::Node* n, chain::Chain* ch) {
  metrics::PeersCount.store(n->PeerCount());
  const auto hb = n->HardBanStats();
  metrics::P2PHardBansTotal.store(int64_t(hb.total));
  metrics::P2PHardBanRejectsTotal.store(int64_t(hb.rejects));
  metrics::P2PHardBanActiveIPs.store(int64_t(hb.activeIPs));
  metrics::P2PHardBanActiveCIDR24.store(int64_t(hb.activeCIDR24));
  metrics::P2PGetAddrSentTotal.store(int64_t(n->addrGetAddrSent.load()));
  metrics::P2PGetAddrServedTotal.store(int64_t(n->addrGetAddrServed.load()));
  metrics::P2PAddrReceivedTotal.store(int64_t(n->addrAddrReceived.load()));
  metrics::P2PAddrSentTotal.store(int64_t(n->addrAddrSent.load()));
  metrics::P2PAddrStoredTotal.store(int64_t(n->addrAddrStored.load()));
  metrics::P2PAddrDroppedTotal.store(int64_t(n->addrAddrDropped.load()));
  {
    // The shared engine lock covers just the height read. If the read fails, the metric keeps its
    // previous value.
    chain::ReaderLock lock(ch->engineMu);
    if (auto h = ch->TipHeight()) metrics::ChainHeight.store(*h);
  }
  if (n->MP) {
    const auto s = n->MP->Stats();
    metrics::MempoolTxs.store(s.Txs);
    metrics::MempoolBytes.store(s.Bytes);
    metrics::MempoolEvictedTotal.store(int64_t(s.Evicted));
    metrics::MempoolRejectedLowFeeTotal.store(int64_t(s.RejectedLowFee));
    // The rate-limit figures are taken inside the pool test, so without a pool they keep their
    // last values as well.
    const auto [drops, active] = n->TxRateLimitStats();
    metrics::P2PTxRateLimitDropsTotal.store(int64_t(drops));
    metrics::P2PTxRateLimitActivePeers.store(int64_t(active));
  }
}

// Checks the free space once straight away and then once per period until stop ends. A prune needs
// free space below the threshold and, after an earlier successful prune, the minimum interval to
// have passed. The exclusive engine lock is held for the prune itself and not for the disk check
// or the printing.
void pruneWatchdog(const Context& stop, chain::Chain* ch, const std::string& dbPath, const NodeFlags& f) {
  // A ticker needs a positive period; a zero or negative one falls back to the default.
  const nanoseconds every = f.pruneCheckEvery > 0ns ? f.pruneCheckEvery : nanoseconds(6h);
  // Unsigned on purpose (as configured thresholds are compared): a negative figure wraps high.
  const uint64_t threshold = uint64_t(f.pruneMinFreeGB) << 30;
  // Empty until a prune has removed something, so the first one does not wait for the minimum
  // interval. The steady clock keeps changes of the system time out of the measurement.
  std::optional<std::chrono::steady_clock::time_point> lastPrune;
  do {
    auto freeBytes = ops::DiskFreeBytes(dbPath);
    if (!freeBytes) {
      writeLine(stdout, Sprintf("[Storage] prune watchdog disk check failed: %v", freeBytes.error()));
      // In a do-while loop, continue jumps to the condition, so this still waits a full period and
      // still notices a stop. Rewritten as an endless loop with the wait at the bottom, these
      // paths would spin.
      continue;
    }
    if (*freeBytes >= threshold) continue;
    if (lastPrune && std::chrono::steady_clock::now() - *lastPrune < f.pruneMinInterval) continue;
    // Declared outside the block so that the result outlives the lock and the messages below are
    // written without holding up the chain.
    Result<int64_t> pruned = 0;
    {
      chain::WriterLock lock(ch->engineMu);
      pruned = ch->PruneNow(chain::PruneConfig{true, f.pruneKeep, f.pruneMinInterval});
    }
    if (!pruned) {
      writeLine(stdout, Sprintf("[Storage] prune failed: %v", pruned.error()));
    } else if (*pruned > 0) {
      writeLine(stdout, Sprintf("[Storage] pruned raw+undo up to height %d (disk free %.2f GiB)", *pruned,
                                double(*freeBytes) / double(uint64_t(1) << 30)));
      // Only a run that pruned something starts the minimum interval. After a failure or a result
      // of 0, the next check may try again.
      lastPrune = std::chrono::steady_clock::now();
    }
  } while (!stop.WaitFor(every));
}

// Everything the running command owns, stopped in order by Shutdown.
struct Running {
  OpenedChain oc;
  // Empty until a start attempt succeeds, and emptied again by Shutdown. It is atomic because
  // other threads read it while the main thread replaces it.
  std::atomic<std::shared_ptr<p2p::Node>> cell;  // the node cell
  std::unique_ptr<rpc::Server> rpc;
  // Set only when the metrics server did start; it decides both whether the sampler runs and
  // whether Shutdown stops the server.
  bool metricsUp = false;
  StopFn stopDashboard, stopTunnel;
  std::unique_ptr<ThreadGroup> loops;  // miner, sampler, prune watchdog

  // The temporary reference ends with this call, so the plain pointer does not keep the node
  // alive. Callers may use it because Shutdown stops them before it lets go of the last reference;
  // do not store it beyond that.
  p2p::Node* node() const { return cell.load().get(); }

  // Loops that read the node first, then the node, the servers, and last the store.
  void Shutdown() {
    // Each member is tested because Shutdown also serves failures early in start-up, when much of
    // this is still unset. The loops go first, as they use the plain pointers from node() and the
    // chain.
    if (loops) loops->Stop();
    // Emptying the cell makes later node() calls return null, while the local reference keeps the
    // object alive for requests still being served until the servers below have stopped.
    std::shared_ptr<p2p::Node> n = cell.exchange(nullptr);
    if (n) n->Stop();
    if (rpc) rpc->Stop();
    if (metricsUp) metrics::Stop();
    if (stopDashboard) stopDashboard();
    if (stopTunnel) stopTunnel();
    // Releases in order of use: the RPC server points into the node, the chain and the store, so
    // it goes before them, and the store is closed last.
    rpc.reset();
    n.reset();
    oc.Chain.reset();
    if (oc.DB) (void)oc.DB->Close();  // nothing is left to report a close error to
  }
};

void startMiner(Running& r, const NodeFlags& f, const params::ChainParams& p) {
  const std::string poolPath = poolPathFromFlags(f.datadir, f.poolConfig);
  std::string address = f.mineAddress;
  // An address given with -mine-address wins. The pool file is read only when that is blank and
  // -pool-config is set, and a file that fails to load leaves the address blank for the check
  // below.
  if (TrimSpace(address).empty() && !TrimSpace(f.poolConfig).empty()) {
    if (auto pc = kwopool::Load(poolPath)) address = pc->PrimaryCoinbaseAddress();
  }
  if (TrimSpace(address).empty()) {
    writeLine(stderr, "[Mine] -mine requested but -mine-address is empty; disabling in-node mining");
    return;
  }
  auto target = parseMineTarget(p, address);
  if (!target) {
    writeLine(stderr, Sprintf("[Mine] invalid -mine-address: %v", target.error()));
    return;
  }
  // Zero or a negative interval means the network's target spacing, so the miner always receives a
  // positive period as long as that spacing is positive.
  const nanoseconds interval = f.mineEvery < 1ns ? nanoseconds(std::chrono::seconds(p.TargetSpacing)) : f.mineEvery;
  writeLine(stdout, Sprintf("[Mine] enabled address=%s interval=%s requirePeers=%v syncSafe=%v maxLag=%d "
                            "startupJitter=%s tickJitter=%s marker=%s sync_marker=%s fallback_marker=%s",
                            address, FormatDuration(interval), f.requirePeers, f.mineSyncSafe, f.mineSyncMaxLag,
                            FormatDuration(f.mineStartupJitter), FormatDuration(f.mineTickJitter), kMarkerHotplug,
                            "KWO_MINER_SYNC_SAFE_HOTPLUG_R1C17=1", "KWO_MINER_REMOTE_TIP_FALLBACK_R1C17A=1"));
  MinerConfig cfg;
  cfg.StartupJitter = f.mineStartupJitter;
  cfg.TickJitter = f.mineTickJitter;
  cfg.RequirePeers = f.requirePeers;
  cfg.SyncSafe = f.mineSyncSafe;
  cfg.MaxLag = f.mineSyncMaxLag;
  cfg.MinTipAge = f.mineMinTipAge;
  cfg.Chain = r.oc.Chain.get();
  cfg.Params = &p;
  // target is moved from here and must not be read afterwards.
  cfg.Target = std::move(*target);
  cfg.Message = f.mineMsg;
  cfg.PoolConfig = f.poolConfig;
  cfg.PoolPath = poolPath;
  cfg.Interval = interval;
  // With a rate of 60, one real minute moves the block time forward by an hour. Without a start
  // time the clock stays null and blocks carry the system time.
  if (f.chainClockStart > 0) {
    cfg.ChainClock = std::make_shared<ScaledClock>(
        std::chrono::system_clock::time_point(std::chrono::seconds(f.chainClockStart)), f.chainClockRate);
  }
  // The thread owns its configuration but refers to r, and the configuration points at the chain
  // and the parameters. Shutdown therefore has to stop the loops before any of these goes away.
  // The callback reads the cell afresh on each call instead of fixing one node.
  r.loops->Start("miner", [cfg = std::move(cfg), &r](const Context& stop) {
    runMiner(cfg, [&r] { return r.node(); }, stop);
  });
}

// Carries out start-up in an order that matters: settings before the database is opened, since
// they choose its path; parameter overrides before the node is built; the miner and the other
// loops after the node is published. It blocks until stop ends. Status 0 is a requested stop, 1 a
// failed start, and 2 a genesis or dashboard failure.
int runNode(NodeFlags& f, cli::FlagSet& fs, const Context& stop) {
  auto token = resolveSecretFlag(f.rpcToken, f.rpcTokenFile, f.rpcTokenEnv);
  if (!token) {
    writeLine(stdout, "rpc token error: " + token.error().message());
    return 1;
  }
  auto rpcAddr = rpcListenAddr(f.rpc);
  if (!rpcAddr) {
    writeLine(stderr, Sprintf("node start failed: %v", rpcAddr.error()));
    return 1;
  }
  f.rpc = std::move(*rpcAddr);

  config::Overrides overrides;
  // Only options really given on the command line are passed as overrides. Passing defaults too
  // would let them hide the values in the settings file.
  for (const auto& [name, key] : kOverrideKeys) {
    if (fs.IsSet(name)) overrides[std::string(key)] = fs.Lookup(name)->value->String();
  }
  auto loaded = config::Load(f.config, overrides);
  if (!loaded) {
    writeLine(stdout, Sprintf("config error: %v", loaded.error()));
    return 1;
  }
  // Unreadable JSON is reported but does not stop the node; start-up goes on with the
  // configuration that Load returned.
  if (loaded->invalidJSON) writeLine(stdout, config::IgnoredFileLine(f.config, *loaded->invalidJSON));
  const config::Config& cfg = loaded->config;
  {
    // The fields are filled by position, and many neighbours share a type. Reordering the members
    // of config::NodeOptions would swap values here without a compile error. The assignments below
    // copy the results back by name.
    config::NodeOptions o{f.net, f.datadir, f.dbBackend, f.dbSync, f.dbPath, f.metricsListen, f.dbCacheMB,
                          f.metrics, f.relay, f.relayAuto, f.relayBootstrap, f.relayPortMin, f.relayPortMax,
                          f.relayPrefer443, f.relayInsecure};
    config::ApplyToOptions(cfg, o, stdout);
    f.net = o.Net, f.datadir = o.DataDir, f.dbBackend = o.DBBackend, f.dbSync = o.DBSync, f.dbPath = o.DBPath;
    f.metricsListen = o.MetricsListen, f.dbCacheMB = o.DBCacheMB, f.metrics = o.Metrics, f.relay = o.Relay;
    f.relayAuto = o.RelayAuto, f.relayBootstrap = o.RelayBootstrap, f.relayPortMin = o.RelayPortMin;
    f.relayPortMax = o.RelayPortMax, f.relayPrefer443 = o.RelayPrefer443, f.relayInsecure = o.RelayInsecureSkipVerify;
  }

  // Applied once, before any port search: an offset of 10 turns 33444 and 33555 into 33454 and
  // 33565, and automatic retries count up from there.
  if (f.portOffset != 0) {
    f.listen = bumpPort(f.listen, f.portOffset);
    f.rpc = bumpPort(f.rpc, f.portOffset);
  }

  Running r;
  r.oc = openChain(f.net, f.datadir, f.dbBackend, f.dbCacheMB, f.dbSync, f.dbPath);
  // Nothing else has been started yet, so this path returns without Shutdown.
  if (!r.oc.ok()) {
    const std::string report = openChainFailureReport(f.datadir, *r.oc.err, r.oc.Path);
    std::fwrite(report.data(), 1, report.size(), stdout);
    std::fflush(stdout);
    return 1;
  }
  // A reference into r.oc, not a copy: the edits below reach everything that is handed &p.
  params::ChainParams& p = *r.oc.Params;
  // Prints the reason first and then shuts down, so the message is out even if stopping takes a
  // while.
  auto failWith = [&r](std::FILE* out, const std::string& line, int status) {
    writeLine(out, line);
    r.Shutdown();
    return status;
  };
  config::ApplyAfterOpen(cfg, p);
  // Checkpoints are validated between the two settings passes, so the second one runs only on
  // parameters that passed.
  if (auto st = params::ValidateCheckpoints(p); !st) {
    return failWith(stdout, Sprintf("params checkpoints invalid: %v", st.error()), 1);
  }
  config::ApplyAfterCheckpoints(cfg, p);

  // Created empty here, because startMiner, the sampler and the prune watchdog add their threads
  // to it later.
  r.loops = std::make_unique<ThreadGroup>();
  if (f.metrics) {
    // A metrics server that cannot start costs only the metrics; the node carries on.
    if (auto st = metrics::Start(f.metricsListen); !st) {
      writeLine(stdout, Sprintf("metrics server error: %v", st.error()));
    } else {
      r.metricsUp = true;
    }
  }

  // The comma keeps both assignments under the one if. With a semicolon instead, the Overridden
  // mark would be set even when no value was given.
  if (f.verifyBudgetMax != 0) p.VerifyBudgetMax = f.verifyBudgetMax, p.VerifyBudgetMaxOverridden = true;
  if (f.verifyBudgetRefill != 0) p.VerifyBudgetRefillPerS = f.verifyBudgetRefill, p.VerifyBudgetRefillOverridden = true;
  // Tested at full width, before the cast to 32 bits below could turn a huge figure into one that
  // looks valid.
  if (f.ringQuotaPct > 100) {
    return failWith(stdout, Sprintf("invalid -ringquotapct: %d (must be 0..100)", f.ringQuotaPct), 1);
  }
  if (f.chainClockStart < 0 || f.chainClockRate < 1 || f.chainClockRate > 1000000) {
    return failWith(stdout,
                    Sprintf("invalid -chain-clock-start %d / -chain-clock-rate %d (start 0 or later, rate 1..1000000)",
                            f.chainClockStart, f.chainClockRate),
                    1);
  }
  if (f.ringQuotaPct != 0) p.RingQuotaPct = uint32_t(f.ringQuotaPct), p.RingQuotaPctOverridden = true;
  if (f.ringCostBase != 0) p.RingVerifyCostBase = uint32_t(f.ringCostBase), p.RingCostBaseOverridden = true;
  if (f.ringCostUnit != 0) p.RingVerifyCostPerMember = uint32_t(f.ringCostUnit), p.RingCostUnitOverridden = true;

  std::vector<std::string> seeds;
  if (!TrimSpace(f.seeds).empty()) seeds = splitCSV(f.seeds);
  if (!TrimSpace(f.dnsSeeds).empty()) p.DNSSeeds = splitCSV(f.dnsSeeds);

  // Without an installed hook the option has no effect, and a tunnel that fails to start is only a
  // warning. On success the hook's stop function is kept for Shutdown.
  if (!f.tunnel.empty() && tunnelHook) {
    auto t = tunnelHook(TunnelRequest{f.tunnel, f.tunnelBin, f.tunnelToken, f.listen, f.http, f.tunnelHostP2P,
                                      f.tunnelHostHTTP, f.tunnelExposeP2P, f.tunnelExposeHTTP, f.rpcTokenEnv});
    if (!t) {
      writeLine(stdout, Sprintf("tunnel start warning: %v", t.error()));
    } else {
      r.stopTunnel = std::move(*t);
    }
  }
  // Returns true also when there is nothing to start, with no address or no hook; false means a
  // failure already printed, after which the caller ends with status 2.
  auto startDashboard = [&]() -> bool {
    if (f.http.empty() || !dashboardHook) return true;
    // The dashboard gets a function for the node rather than a pointer, because no node exists yet
    // at this point and the function returns null until one is published.
    auto d = dashboardHook(DashboardRequest{&p, r.oc.Chain.get(), [&r] { return r.node(); }, f.datadir,
                                            f.poolConfig, f.http});
    if (!d) {
      writeLine(stderr, d.error().message());
      return false;
    }
    r.stopDashboard = std::move(*d);
    return true;
  };

  // The genesis step runs before the dashboard listens, so no dashboard request races the node's
  // own install; the dashboard starts early only when the node has to wait for a genesis.
  auto hasGenesis = EnsureGenesis(p, r.oc.Chain.get(), f.datadir, splitCSV(f.genesisURL), f.autoGenesis);
  if (!hasGenesis) return failWith(stderr, hasGenesis.error().message(), 2);
  // No genesis and no error: the process only keeps the dashboard up and waits. It does not
  // continue into a node start from here, so a genesis installed meanwhile is used by the next
  // run.
  if (!*hasGenesis) {
    if (!startDashboard()) {
      r.Shutdown();
      return 2;
    }
    writeLine(stdout, Sprintf("genesis missing for net=%s; open dashboard setup at http=%s (if enabled)", p.Net, f.http));
    stop.Wait();
    r.Shutdown();
    return 0;
  }
  if (!startDashboard()) {
    r.Shutdown();
    return 2;
  }

  if (f.checkpoint) {
    // Makes sure there is a map before it is dereferenced on the next line.
    if (!p.Checkpoints) p.Checkpoints = params::CheckpointMap{};
    if (f.assumeValid && !p.Checkpoints->empty()) {
      p.AssumeValid = true;
      // A height of -1 asks for the latest checkpoint's height; another value is handed over as
      // the wanted override.
      p.AssumeValidHeight = params::InferAssumeValidHeight(p, f.assumeValidHeight);
    } else {
      if (f.assumeValid) {
        writeLine(stdout, "[WARN] -assumevalid requested but no checkpoints configured; disabling assumevalid");
      }
      p.AssumeValid = false;
      p.AssumeValidHeight = 0;
    }
  } else {
    // Switching checkpoints off stores an empty map and also clears assume-valid, which depends on
    // them.
    p.Checkpoints = params::CheckpointMap{};
    p.AssumeValid = false;
    p.AssumeValidHeight = 0;
  }

  std::shared_ptr<p2p::RelayIdentity> ident;
  if (auto id = relay::LoadOrCreateIdentity(f.datadir, p.Net)) {
    ident = std::make_shared<p2p::RelayIdentity>();
    // Assigns only the base part of the new object, since the loader returns a plain
    // relay::Identity.
    static_cast<relay::Identity&>(*ident) = std::move(*id);
  } else {
    writeLine(stdout, Sprintf("[WARN] relay identity unavailable: %v (running without relay identity)", id.error()));
  }

  // With automatic ports a start from 33444 tries at most 33444 to 33543. Otherwise there is one
  // attempt.
  const int maxAttempts = f.autoPorts ? 100 : 1;
  // Result needs some content before the loop; the first pass replaces this error.
  Result<Started> started = std::unexpected(Error("no start attempt"));
  for (int attempt = 0; attempt < maxAttempts; ++attempt) {
    started = startOnce(f, &p, r.oc, seeds, ident, *token);
    // Stops on success, on an error that new ports cannot cure, or on the last attempt. Leaving
    // before the bump keeps f.listen and f.rpc at the addresses last tried, which the start lines
    // below print.
    if (started || !isBindError(started.error()) || attempt + 1 == maxAttempts) break;
    // Both ports move together even if just one was taken, which keeps the distance between them:
    // 33444 and 33555 become 33445 and 33556.
    f.listen = bumpPort(f.listen, 1);
    if (!f.rpc.empty()) f.rpc = bumpPort(f.rpc, 1);
  }
  // With -connect set, a failed start is repeated every two seconds for as long as it fails, on
  // unchanged ports. Without it, the first failure that gets here ends the command with status 1.
  while (!started) {
    if (f.connect.empty()) return failWith(stderr, Sprintf("node start failed: %v", started.error()), 1);
    writeLine(stderr, Sprintf("node start failed: %v; retrying in 2s...", started.error()));
    // True means the stop came during the pause; that is a requested end and gives status 0.
    if (stop.WaitFor(2s)) {
      r.Shutdown();
      return 0;
    }
    started = startOnce(f, &p, r.oc, seeds, ident, *token);
  }
  r.rpc = std::move(started->rpc);
  // From here node() returns the node to the dashboard, and Shutdown is responsible for stopping
  // it. The loops are started after this line.
  r.cell.store(std::move(started->node));

  if (f.mine) startMiner(r, f, p);
  if (r.metricsUp) {
    // The first sample is taken at once and then one a second, so the metrics do not stay at zero
    // for the first period.
    r.loops->Start("sampler", [&r](const Context& loopStop) {
      do {
        if (p2p::Node* n = r.node()) sampleOnce(n, r.oc.Chain.get());
      } while (!loopStop.WaitFor(1s));
    });
  }
  if (r.rpc) {
    writeLine(stdout, r.rpc->ReadOnly
                          ? Sprintf("rpc started addr=%s mode=read-only (set -rpc-token to enable auth)", f.rpc)
                          : Sprintf("rpc started addr=%s mode=auth-required", f.rpc));
  }
  writeLine(stdout, Sprintf("node started net=%s listen=%s connect=%s minpeers=%d http=%s rpc=%s db=%s", p.Net,
                            f.listen, f.connect, f.minPeers, f.http, f.rpc, r.oc.Path));
  if (f.prune) {
    const std::string dbPath = r.oc.Path;
    chain::Chain* ch = r.oc.Chain.get();
    // f is captured by reference; it lives in cmdNode and so outlasts the loop, which Shutdown
    // stops before runNode returns. The chain pointer is valid for the same reason, as the chain
    // is released after the loops.
    r.loops->Start("prune", [ch, dbPath, &f](const Context& loopStop) { pruneWatchdog(loopStop, ch, dbPath, f); });
  }

  stop.Wait();
  r.Shutdown();
  return 0;
}

}  // namespace

// Prepares the process before any node work: options, buffer handling, signals and hooks, in that
// order. Parsing comes first, so a usage error ends the command before threads exist.
int cmdNode(std::span<const std::string> args) {
  NodeFlags f;
  cli::FlagSet fs("node");
  defineFlags(fs, f);
  fs.ParseOrExit(args);
  // From here on mineEvery holds the chosen interval: with -mine-every 2s and -mine-interval 5s it
  // becomes 5s.
  if (f.mineIntervalOpt > 0ns) f.mineEvery = f.mineIntervalOpt;
  // Peer frames and compact blocks are large, short-lived buffers made on the threads of many
  // connections: a burst of peers must not leave the node holding what they made it allocate.
  ReturnBuffersToTheSystemFrom(size_t{128} << 10);
  // Has to stay ahead of runNode, whose threads must inherit the blocked signals.
  const Context stop = installSignalWaiter();
  installTunnelHook();
  installDashboardHook();
  const int status = runNode(f, fs, stop);
  // Printed only when a stop was requested, and after runNode has returned, so the store is closed
  // by then. A failed start gives its own message instead.
  if (stop.Done()) writeLine(stdout, "node stopped");
  return status;
}

}  // namespace kwo::cmd
