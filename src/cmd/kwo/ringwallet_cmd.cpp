// The ring wallet commands: init, sync, balance, rescan and the autosync loop. Every line they
// print, errors included, goes to standard output (option errors aside), so an operator's script
// reads one stream; an error line is followed by exit status 1.
#include "cmd/kwo/ringwallet_cmd.h"

#include <sys/stat.h>

#include <cstdio>
#include <filesystem>
#include <optional>
#include <thread>

#include "base/atomic_file.h"
#include "base/gofmt.h"
#include "base/secret_source.h"
#include "base/strings.h"
#include "cli/flagset.h"
#include "cmd/kwo/commands.h"
#include "cmd/kwo/open_chain.h"
#include "params/params.h"
#include "wallet/ringwallet.h"
#include "wallet/sent.h"
#include "wallet/sync.h"

namespace kwo::cmd {

namespace {

using namespace std::chrono_literals;

constexpr uint64_t kLocalBatch = 512;

void say(std::string_view line) {
  std::string out(line);
  out.push_back('\n');
  std::fwrite(out.data(), 1, out.size(), stdout);
  std::fflush(stdout);
}

int failLine(std::string_view label, std::string_view text) {
  say(std::string(label) + " " + std::string(text));
  return 1;
}

enum class Mode { RPC, Auto, Local };

Mode parseMode(std::string_view m) {
  const std::string lower = ToLowerASCII(m);
  if (lower == "rpc") return Mode::RPC;
  if (lower == "auto") return Mode::Auto;
  return Mode::Local;
}

// The node access options shared by the commands that talk to a node.
struct RPCFlags {
  std::string url, token, tokenFile, tokenEnv;
  std::chrono::nanoseconds timeout{};
  void Define(cli::FlagSet& fs, std::string def, std::string help) {
    fs.StringVar(url, "rpc", std::move(def), std::move(help));
    fs.StringVar(token, "rpc-token", "", "RPC token");
    fs.StringVar(tokenFile, "rpc-token-file", "", "read RPC token from file");
    fs.StringVar(tokenEnv, "rpc-token-env", "KWO_RPC_TOKEN", "read RPC token from env var when -rpc-token is empty");
    fs.DurationVar(timeout, "rpc-timeout", 10s, "RPC timeout");
  }
  // The client, or the token resolution's error.
  Result<std::shared_ptr<rpcclient::Client>> Client() const {
    std::string tok = KWO_TRY(resolveSecretFlag(token, tokenFile, tokenEnv));
    return rpcclient::Client::New(std::string(TrimSpace(url)), std::move(tok), timeout);
  }
};

// The local data directory options.
struct LocalFlags {
  std::string datadir, backend, dbSync, dbPath;
  int64_t cacheMB = 512;
  void Define(cli::FlagSet& fs) {
    fs.StringVar(datadir, "datadir", "./data", "data dir (archived/offline mode)");
    fs.StringVar(backend, "db-backend", "rocksdb", "db backend: filekv|rocksdb");
    fs.IntVar(cacheMB, "db-cache-mb", 512, "rocksdb block cache size in MiB");
    fs.StringVar(dbSync, "db-sync", "safe", "rocksdb sync mode: safe|normal|fast");
    fs.StringVar(dbPath, "db-path", "", "override db path (advanced)");
  }
};

constexpr const char* kDefaultRPC = "http://127.0.0.1:33555/";

wallet::SyncProgressFunc progressPrinter(bool on, const char* label) {
  if (!on) return {};
  return [label](const wallet::SyncProgress& p) {
    say(Sprintf("%s progress: current_gidx=%d processed=%d discovered=%d total_outs=%d", label, p.CurrentGIDX,
                p.Processed, p.Discovered, p.TotalOuts));
  };
}

// The four values of a status report that autosync watches; an absent member is nullopt.
struct statusSnapshot {
  std::optional<json::Value> Balance, SpendableOutputs, CheckpointGIDX, CheckpointHeight;
};

std::optional<json::Value> member(const json::Value& v, const char* name) {
  if (!v.is_object() || !v.contains(name)) return std::nullopt;
  return v.at(name);
}

statusSnapshot takeSnapshot(const json::Value& status) {
  return statusSnapshot{member(status, "balance"), member(status, "spendable_outputs"),
                        member(status, "checkpoint_gidx"), member(status, "checkpoint_height")};
}

// Differs in type or value; a number read as unsigned and one read as signed count as different
// types, as JSON numbers of one report always have one type per member.
bool sameValue(const std::optional<json::Value>& a, const std::optional<json::Value>& b) {
  if (a.has_value() != b.has_value()) return false;
  if (!a) return true;
  return a->type() == b->type() && *a == *b;
}

bool changed(const std::optional<statusSnapshot>& prev, const statusSnapshot& cur) {
  if (!prev) return true;
  return !sameValue(prev->Balance, cur.Balance) || !sameValue(prev->SpendableOutputs, cur.SpendableOutputs) ||
         !sameValue(prev->CheckpointGIDX, cur.CheckpointGIDX) ||
         !sameValue(prev->CheckpointHeight, cur.CheckpointHeight);
}

std::string plain(const std::optional<json::Value>& v) {
  if (!v) return "<nil>";
  if (v->is_string()) return v->get<std::string>();
  return json::Marshal(*v);
}

}  // namespace

std::string formatWalletError(const Error& err) {
  const std::string msg = err.message();
  auto has = [&](std::string_view frag) { return msg.find(frag) != std::string::npos; };
  if (has("datadir is locked")) {
    return "wallet tried to access a local chain datadir that is already owned by the node service; use RPC mode "
           "or a separate offline datadir";
  }
  if (has("connection refused")) {
    return "node RPC is not reachable; make sure the node service is running and the -rpc URL/token are correct";
  }
  if (has("insufficient effective feerate")) {
    return "node rejected the transaction because the effective XolunNative feerate is too low; retry with auto-fee "
           "or a higher manual -fee";
  }
  if (has("no spendable outputs")) return "wallet has no spendable outputs yet; run ringwallet-sync and wait for confirmations";
  if (has("insufficient funds")) return "wallet balance is insufficient for amount + fee (" + msg + ")";
  if (has("xolunnative chainstate unavailable")) {
    return "node does not have XolunNative chainstate ready; check that the node is fully started and synced";
  }
  return msg;
}

void printJSON(const json::Value& v) { say(json::MarshalIndent(v, "", "  ")); }

void printWalletSyncStatus(const std::string& walletDir, uint64_t discovered) {
  say(Sprintf("discovered_outputs: %d", discovered));
  auto status = wallet::RingWalletStatus(walletDir);
  if (!status) {
    say("null");
    return;
  }
  printJSON(*status);
}

Status waitRPC(rpcclient::Client* client, std::chrono::nanoseconds d) {
  if (client == nullptr) return Fail(rpcclient::ErrNilClient);
  Context ctx = Context::WithTimeout(Context::Background(), d);
  return client->WaitReady(ctx, 1s);
}

int cmdRingWalletInit(std::span<const std::string> args) {
  cli::FlagSet fs("ringwallet-init");
  std::string net, walletDir;
  bool noSave = false;
  fs.StringVar(net, "net", "mainnet", "mainnet");
  fs.StringVar(walletDir, "walletdir", "./wallet", "wallet dir");
  fs.BoolVar(noSave, "no-save", false, "generate and print wallet secrets without writing ringwallet.json/ringwallet.sqlite");
  fs.ParseOrExit(args);

  const params::ChainParams p = params::Active(net);
  auto cfg = noSave ? wallet::GenerateRingWalletConfig(&p) : wallet::EnsureRingWallet(walletDir, &p);
  if (!cfg) return failLine("ringwallet init error:", formatWalletError(cfg.error()));
  say("address: " + cfg->Address);
  if (noSave) {
    say("wallet: NOT_SAVED");
    say("db: NOT_SAVED");
  } else {
    say("wallet: " + wallet::RingWalletPath(walletDir));
    say("db: " + cfg->DBPath);
  }
  if (!cfg->KWOPub.empty()) say("kwo_pub_hex: " + cfg->KWOPub);
  if (!TrimSpace(cfg->Mnemonic).empty()) say("mnemonic: " + cfg->Mnemonic);
  return 0;
}

int cmdRingWalletSync(std::span<const std::string> args) {
  cli::FlagSet fs("ringwallet-sync");
  std::string net, walletDir, mode;
  RPCFlags rpc;
  LocalFlags local;
  uint64_t limit = 0, batch = 0;
  bool progress = true;
  fs.StringVar(net, "net", "mainnet", "mainnet");
  fs.StringVar(walletDir, "walletdir", "./wallet", "wallet dir");
  fs.StringVar(mode, "mode", "rpc", "wallet access mode: rpc|datadir|auto");
  rpc.Define(fs, kDefaultRPC, "JSON-RPC url");
  fs.UintVar(limit, "limit", 0, "max outputs to scan this invocation (0 = until tip)");
  fs.UintVar(batch, "batch", 512, "outputs to fetch per RPC batch");
  fs.BoolVar(progress, "progress", true, "print sync progress");
  local.Define(fs);
  fs.ParseOrExit(args);

  auto client = rpc.Client();
  if (!client) return failLine("ringwallet sync error:", client.error().message());
  const Mode m = parseMode(mode);
  if (m != Mode::Local) {
    wallet::RPCOutputSource src(client->get());
    auto out = wallet::SyncRingWalletFromSource(&src, walletDir, limit, batch, progressPrinter(progress, "sync"));
    if (out.ok()) {
      (void)wallet::RefreshRingWalletTxStatuses(client->get(), walletDir, 50);
      printWalletSyncStatus(walletDir, out.Discovered);
      return 0;
    }
    if (m == Mode::RPC) return failLine("ringwallet sync error:", formatWalletError(*out.Err));
    say("rpc sync fallback: " + formatWalletError(*out.Err));
  }
  OpenedChain oc = openChainReadOnly(net, local.datadir, local.backend, local.cacheMB, local.dbSync, local.dbPath);
  if (!oc.ok()) return failLine("openChain error:", formatWalletError(*oc.err));
  wallet::chainOutputSource src(oc.Chain.get());
  auto out = wallet::SyncRingWalletFromSource(&src, walletDir, limit, kLocalBatch, {});
  if (!out.ok()) return failLine("ringwallet sync error:", formatWalletError(*out.Err));
  printWalletSyncStatus(walletDir, out.Discovered);
  oc.Chain.reset();
  (void)oc.DB->Close();
  return 0;
}

int cmdRingWalletBalance(std::span<const std::string> args) {
  cli::FlagSet fs("ringwallet-balance");
  std::string walletDir;
  RPCFlags rpc;
  fs.StringVar(walletDir, "walletdir", "./wallet", "wallet dir");
  rpc.Define(fs, "", "optional JSON-RPC url for refreshing pending tx statuses");
  fs.ParseOrExit(args);

  if (!TrimSpace(rpc.url).empty()) {
    auto client = rpc.Client();
    if (!client) return failLine("ringwallet balance error:", client.error().message());
    (void)wallet::RefreshRingWalletTxStatuses(client->get(), walletDir, 50);
  }
  auto status = wallet::RingWalletStatus(walletDir);
  if (!status) return failLine("ringwallet balance error:", formatWalletError(status.error()));
  printJSON(*status);
  return 0;
}

int cmdRingWalletRescan(std::span<const std::string> args) {
  cli::FlagSet fs("ringwallet-rescan");
  std::string net, walletDir, mode;
  RPCFlags rpc;
  LocalFlags local;
  uint64_t fromHeight = 0, batch = 0;
  bool progress = true;
  fs.StringVar(net, "net", "mainnet", "mainnet");
  fs.StringVar(walletDir, "walletdir", "./wallet", "wallet dir");
  fs.StringVar(mode, "mode", "rpc", "wallet access mode: rpc|datadir|auto");
  rpc.Define(fs, kDefaultRPC, "JSON-RPC url");
  fs.UintVar(fromHeight, "from-height", 0, "rescan from block height");
  fs.UintVar(batch, "batch", 512, "outputs to fetch per RPC batch");
  fs.BoolVar(progress, "progress", true, "print rescan progress");
  local.Define(fs);
  fs.ParseOrExit(args);

  auto client = rpc.Client();
  if (!client) return failLine("ringwallet rescan error:", client.error().message());
  const Mode m = parseMode(mode);
  if (m != Mode::Local) {
    auto out = wallet::RescanRingWalletFromRPC(client->get(), walletDir, fromHeight, batch,
                                               progressPrinter(progress, "rescan"));
    if (out.ok()) {
      say(Sprintf("rescanned_outputs: %d", out.Discovered));
      return 0;
    }
    if (m == Mode::RPC) return failLine("ringwallet rescan error:", formatWalletError(*out.Err));
    say("rpc rescan fallback: " + formatWalletError(*out.Err));
  }
  OpenedChain oc = openChainReadOnly(net, local.datadir, local.backend, local.cacheMB, local.dbSync, local.dbPath);
  if (!oc.ok()) return failLine("openChain error:", formatWalletError(*oc.err));
  wallet::chainOutputSource src(oc.Chain.get());
  auto out = wallet::RescanRingWalletFromSource(&src, walletDir, fromHeight, kLocalBatch, {});
  if (!out.ok()) return failLine("ringwallet rescan error:", formatWalletError(*out.Err));
  say(Sprintf("rescanned_outputs: %d", out.Discovered));
  oc.Chain.reset();
  (void)oc.DB->Close();
  return 0;
}

int cmdRingWalletAutosync(std::span<const std::string> args) {
  cli::FlagSet fs("ringwallet-autosync");
  std::string walletDir, statusFile;
  RPCFlags rpc;
  std::chrono::nanoseconds interval{}, waitReady{};
  uint64_t batch = 0;
  int64_t refreshLimit = 0;
  bool oneshot = false, emitStatus = true;
  fs.StringVar(walletDir, "walletdir", "./wallet", "wallet dir");
  rpc.Define(fs, kDefaultRPC, "JSON-RPC url");
  fs.DurationVar(interval, "interval", 15s, "sync interval");
  fs.UintVar(batch, "batch", 512, "outputs to fetch per RPC batch");
  fs.BoolVar(oneshot, "oneshot", false, "run one sync/refresh pass and exit");
  fs.IntVar(refreshLimit, "refresh-limit", 50, "max pending outgoing tx statuses to refresh each pass");
  fs.DurationVar(waitReady, "wait-ready", 15s, "wait for RPC readiness before first sync");
  fs.BoolVar(emitStatus, "emit-status", true, "print wallet status when balance/checkpoint/spendable changes");
  fs.StringVar(statusFile, "status-file", "", "write latest wallet status JSON to this file after each pass");
  fs.ParseOrExit(args);

  auto client = rpc.Client();
  if (!client) return failLine("ringwallet autosync error:", client.error().message());
  if (auto ready = waitRPC(client->get(), waitReady); !ready) {
    return failLine("ringwallet autosync error:", formatWalletError(ready.error()));
  }
  const std::string target(TrimSpace(statusFile));
  std::optional<statusSnapshot> prev;
  // One pass; false when it ended early on an error.
  auto pass = [&]() -> bool {
    wallet::RPCOutputSource src(client->get());
    auto out = wallet::SyncRingWalletFromSource(&src, walletDir, 0, batch, {});
    if (!out.ok()) {
      say("ringwallet autosync error: " + formatWalletError(*out.Err));
      return false;
    }
    if (refreshLimit != 0) (void)wallet::RefreshRingWalletTxStatuses(client->get(), walletDir, refreshLimit);
    auto status = wallet::RingWalletStatus(walletDir);
    if (!status) {
      say("ringwallet autosync error: " + formatWalletError(status.error()));
      return false;
    }
    if (!target.empty()) {
      // Written through a temporary file and a rename, so a reader always finds a whole report.
      const std::string text = json::MarshalIndent(*status, "", "  ") + "\n";
      if (auto w = WriteFileAtomic(target, text, 0600); !w) {
        say("ringwallet autosync warning: status write failed: " + w.error().message());
      }
    }
    const statusSnapshot snap = takeSnapshot(*status);
    if (out.Discovered > 0) say(Sprintf("autosync discovered_outputs=%d", out.Discovered));
    if (emitStatus && changed(prev, snap)) {
      say("autosync wallet balance=" + plain(snap.Balance) + " spendable_outputs=" + plain(snap.SpendableOutputs) +
          " checkpoint_height=" + plain(snap.CheckpointHeight) + " checkpoint_gidx=" + plain(snap.CheckpointGIDX));
    }
    prev = snap;
    return true;
  };
  for (;;) {
    const bool ok = pass();
    // A one-shot run is a scheduler's job: a failed pass must show in the exit status.
    if (oneshot) return ok ? 0 : 1;
    if (interval > 0ns) std::this_thread::sleep_for(interval);
  }
}

}  // namespace kwo::cmd
