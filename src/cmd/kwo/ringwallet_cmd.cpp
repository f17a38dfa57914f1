// The ring wallet commands: init, sync, balance, rescan and the autosync loop. Every line they
// print, errors included, goes to standard output (option errors aside), so an operator's script
// reads one stream; an error line is followed by exit status 1.
#include "cmd/kwo/ringwallet_cmd.h"

#include <sys/stat.h>

#include <cstdio>
#include <filesystem>
#include <optional>
#include <thread>

#include "addr/addr.h"
#include "base/atomic_file.h"
#include "base/bounded_read.h"
#include "base/gofmt.h"
#include "base/secret_source.h"
#include "base/strings.h"
#include "cli/flagset.h"
#include "cmd/kwo/commands.h"
#include "cmd/kwo/open_chain.h"
#include "cmd/kwo/rpc_helpers.h"
#include "params/params.h"
#include "base/hex.h"
#include "wallet/ringwallet.h"
#include "wallet/send.h"
#include "wallet/send_testhook.h"
#include "wallet/sent.h"
#include "wallet/sync.h"
#include "wallet/walletlock.h"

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
    std::string node = KWO_TRY(rpcClientURL(url));
    return rpcclient::Client::New(std::move(node), std::move(tok), timeout);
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

// After a sync: releases what a stopped send left frozen (see ReleaseStoppedSends) and says so.
// A failure is only reported: the sync itself succeeded, and the next one tries again.
void releaseStoppedSends(rpcclient::Client* client, const std::string& walletDir) {
  auto r = wallet::ReleaseStoppedSends(client, walletDir);
  if (!r) {
    say("stopped send release error: " + r.error().message());
    return;
  }
  if (r->Outputs > 0 || r->Records > 0) {
    say(Sprintf("released_stopped_sends: outputs=%d records=%d", r->Outputs, r->Records));
  }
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
  if (has("key_image_chain_conflict")) {
    return "node rejected the transaction because an output it spends is already spent on chain; that output is "
           "now marked spent in the wallet, send again";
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
      releaseStoppedSends(client->get(), walletDir);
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
  releaseStoppedSends(nullptr, walletDir);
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
    // A refused token stops the command, as in the other wallet commands: the refresh would go
    // unnoticed (it skips what the node does not answer) and the stored states would pass for
    // current ones. Any other failure leaves the stored balance to show, and the refresh is not
    // tried: a node that did not answer this call (a time-out, no listener) would only make each
    // pending record wait out the same time-out.
    const Context ctx = Context::WithTimeout(Context::Background(), (*client)->Timeout);
    auto asked = (*client)->Call(ctx, "getblockcount", nlohmann::json::array());
    if (!asked && Is(asked.error(), rpcclient::ErrUnauthorized))
      return failLine("ringwallet balance error:", formatWalletError(asked.error()));
    if (asked) (void)wallet::RefreshRingWalletTxStatuses(client->get(), walletDir, 50);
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
    releaseStoppedSends(client->get(), walletDir);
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

// ---- ringwallet-send ----

namespace kwo::cmd {

namespace {

constexpr const char* kSendLabel = "ringwallet send error:";

// Why -to names no ring address, when it does not; the builds report only the decoder's word
// ("invalid charset"), which does not say that the address is what is wrong.
std::optional<std::string> recipientProblem(std::string_view to) {
  const params::ChainParams p = params::Active(std::string(params::Mainnet));
  auto decoded = addr::DecodeRingAddress(&p, to);
  if (decoded) return std::nullopt;
  return Sprintf("-to is not a valid ring address: %s (a ring address is the whole \"address:\" line that "
                 "ringwallet-init prints)",
                 decoded.error().message());
}
// The local build has no node to price it.
constexpr uint64_t kLocalDefaultFee = 10'000;
constexpr int64_t kRefreshLimit = 50;

Context clientDeadline(const rpcclient::Client& c) { return Context::WithTimeout(Context::Background(), c.Timeout); }

int64_t intMember(const json::Value& v, const char* name) {
  if (!v.is_object() || !v.contains(name)) return 0;
  const auto& m = v.at(name);
  if (m.is_number_integer()) return m.get<int64_t>();
  if (m.is_number_float()) return static_cast<int64_t>(m.get<double>());
  return 0;
}

std::string textMember(const json::Value& v, const char* name) {
  if (!v.is_object() || !v.contains(name) || !v.at(name).is_string()) return "";
  return v.at(name).get<std::string>();
}

// The sent-transaction record every kept build gets before anything is broadcast.
wallet::store::SentTransaction builtRecord(const Hash32& txid, const std::string& to, uint64_t amount, uint64_t fee,
                                   std::string raw, const std::string& memo, const std::string& key) {
  wallet::store::SentTransaction rec;
  rec.TxID = txid;
  rec.RecipientAddress = to;
  rec.SentAmount = amount;
  rec.Fee = fee;
  rec.RawTxHex = std::move(raw);
  rec.Memo = memo;
  rec.IdempotencyKey = key;
  rec.State = "built";
  rec.LastStatus = "local-build";
  return rec;
}

// A broadcast that failed: the record is rejected and its inputs go back to the wallet, unless the
// node says their key images are already on chain, in which case they are spent.
void settleFailedBroadcast(const std::string& walletDir, const Hash32& txid, const Error& err) {
  // Both writes are best effort: the command's error line is what the operator must see, and the
  // refresh of sent transactions repeats them.
  (void)wallet::UpdateSentXolunNativeState(walletDir, txid, "rejected", "broadcast-failed", err.message());
  if (err.message().find(wallet::kKeyImageChainConflict) != std::string::npos) {
    (void)wallet::MarkRingWalletInputsSpentElsewhereForTx(walletDir, txid);
  } else {
    (void)wallet::ClearRingWalletFrozenForTx(walletDir, txid);
  }
}

// The record of a transaction the node took: where the node's report puts it ("pending" for what
// it leaves out).
void recordBroadcast(const std::string& walletDir, const Hash32& txid, const json::Value& rep) {
  const std::string state = textMember(rep, "state"), location = textMember(rep, "location");
  (void)wallet::UpdateSentXolunNativeState(walletDir, txid, state.empty() ? "pending" : state,
                                           location.empty() ? "pending" : location,
                                           textMember(rep, "reason"));  // the refresh repeats it
}

// The reuse report of a recorded send, with the node's view of it when the node answered (the
// record then follows that view).
json::Value reuseReport(const std::string& walletDir, const wallet::store::SentTransaction& rec,
                        const rpcclient::TxStatus* ts) {
  json::Value rep = json::Value::object();
  rep["idempotent_reuse"] = true;
  rep["txid"] = HexEncode(rec.TxID);
  rep["fee"] = rec.Fee;
  rep["memo"] = rec.Memo;
  rep["state"] = rec.State;
  rep["location"] = rec.LastStatus;
  rep["reason"] = rec.LastError;
  if (ts != nullptr) {
    rep["state"] = ts->State;
    rep["location"] = ts->Location;
    rep["reason"] = ts->Reason;
    rep["confirmations"] = ts->Confirmations;
    rep["weight"] = ts->Weight;
    rep["vweight"] = ts->VWeight;
    if (ts->Fee != 0) rep["fee"] = ts->Fee;
    // Best effort: the report already shows the node's answer.
    (void)wallet::UpdateSentXolunNativeState(walletDir, rec.TxID, ts->State.empty() ? rec.State : ts->State,
                                             ts->Location.empty() ? rec.LastStatus : ts->Location, ts->Reason);
  }
  return rep;
}

// A send repeated under the key of a recorded one answers that send and builds nothing. A
// recorded transaction the node does not know never reached it (the send stopped between its
// record and its broadcast, or the node lost it): it goes out now when its inputs are still the
// wallet's to spend, and otherwise the command fails, so that no caller takes an unsent transfer
// for a paid one. With broadcast false (-build-only, -broadcast=false, the local mode) the record
// is only reported.
int reuseRecordedSend(rpcclient::Client* client, const std::string& walletDir,
                      const wallet::store::SentTransaction& rec, bool broadcast, std::chrono::nanoseconds waitReady) {
  const std::string id = HexEncode(rec.TxID);
  rpcclient::TxStatus ts;
  const Status asked = client->GetTxStatus(clientDeadline(*client), rec.TxID, ts);
  json::Value rep = reuseReport(walletDir, rec, asked ? &ts : nullptr);
  auto show = [&](const json::Value& r) {
    say("txid: " + id);
    if (rec.Fee != 0) say(Sprintf("fee: %d", rec.Fee));
    printJSON(r);
  };
  auto notSent = [&](const std::string& why) {
    show(rep);
    return failLine(kSendLabel, Sprintf("transfer %s was not sent: %s", id, why));
  };
  const bool settledBefore = rec.State == "pending" || rec.State == "confirmed";
  if (!broadcast) {
    show(rep);
    return 0;
  }
  if (!asked) {
    // What the wallet last heard stands; a send never seen by the node must not read as made.
    if (settledBefore) {
      show(rep);
      return 0;
    }
    return notSent("the node did not say whether it has it: " + formatWalletError(asked.error()) +
                   "; run the same send again once the node answers");
  }
  if (ts.Location == "rejected") return notSent("the node rejected it: " + ts.Reason);
  if (ts.Location != "not_found" || rec.State == "confirmed") {
    show(rep);
    return 0;
  }
  if (Status free = wallet::CheckRecordedSendResendable(walletDir, rec); !free) {
    return notSent("the node does not have it and " + free.error().message());
  }
  Result<json::Value> sent = Fail(Error("not sent"));
  if (auto ready = waitRPC(client, waitReady); !ready) {
    sent = Fail(ready.error());
  } else {
    sent = sendAndCheck(client, rec.RawTxHex);
  }
  if (!sent) {
    settleFailedBroadcast(walletDir, rec.TxID, sent.error());
    return notSent(formatWalletError(sent.error()));
  }
  // The inputs are this transaction's again until the refresh settles it (a sync may have
  // released them while the record said nothing was on the way).
  (void)wallet::RefreezeRingWalletInputsForTx(walletDir, rec.TxID);  // the gate still counts the record
  recordBroadcast(walletDir, rec.TxID, *sent);
  (void)wallet::RefreshRingWalletTxStatuses(client, walletDir, kRefreshLimit);
  json::Value out = *sent;
  out["idempotent_reuse"] = true;
  out["rebroadcast"] = true;
  show(out);
  return 0;
}

}  // namespace

Result<RawTx> loadRawTx(std::string_view v) {
  const std::string arg(TrimSpace(v));
  std::string raw = arg;
  std::error_code ec;
  if (!arg.empty() && std::filesystem::exists(arg, ec) && !std::filesystem::is_directory(arg, ec)) {
    // Far above the largest transaction a node relays, so only a wrong file hits it.
    auto text = ReadFileBounded(arg, size_t{64} << 20, Error("raw tx file too large: " + arg));
    if (!text) return Fail(text.error());
    raw = std::string(TrimSpace(*text));
  }
  auto tx = KWO_TRY(rpcclient::ParseRingTx(raw));
  return RawTx{raw, tx.TxID()};
}

Result<json::Value> sendAndCheck(rpcclient::Client* client, const std::string& raw) {
  if (client == nullptr) return Fail(rpcclient::ErrNilClient);
  auto tx = KWO_TRY(rpcclient::ParseRingTx(raw));
  const Context ctx = clientDeadline(*client);
  rpcclient::SendRawResult sent;
  KWO_TRY(client->SendRawXolunNativeTransaction(ctx, raw, sent));
  // A reply without an error object that still does not accept the transaction is a refusal:
  // treating it as pending would hold the inputs for a transaction no pool holds.
  if (!sent.Accepted) return Fail(Error(Sprintf("node did not accept the transaction: state=%s", sent.State)));
  const Hash32 txid = tx.TxID();
  rpcclient::TxStatus ts;
  json::Value rep = json::Value::object();
  if (client->GetTxStatus(ctx, txid, ts)) {
    rep["accepted"] = sent.Accepted;
    rep["state"] = ts.State;
    rep["location"] = ts.Location;
    rep["txid"] = ts.TxID;
    rep["reason"] = ts.Reason;
    rep["fee"] = ts.Fee;
    rep["weight"] = ts.Weight;
    rep["vweight"] = ts.VWeight;
    rep["confirmations"] = ts.Confirmations;
    return rep;
  }
  rep["accepted"] = sent.Accepted;
  rep["state"] = sent.State;
  rep["txid"] = sent.TxID;
  rep["wtxid"] = sent.WTxID;
  return rep;
}

Result<RingSendBuild> buildRingSendRPC(rpcclient::Client* client, const std::string& walletDir, const std::string& to,
                                       uint64_t amount, uint64_t manualFee, double safety, uint64_t maxAutoFee,
                                       const std::string& memo) {
  if (client == nullptr) return Fail(Error("rpc client is required"));
  // The quote's steps and loop too (QuoteXolunNativeFromWalletRPC), so -quote-only reports the
  // fee this pays.
  const wallet::quoteSteps s = wallet::RPCSendSteps(client, walletDir, to, amount, safety, memo);
  auto got = KWO_TRY(wallet::sendFeeLoop(s, manualFee, maxAutoFee, wallet::CheckPolicyVWeight));
  return RingSendBuild{got.Built.TxID, HexEncode(got.Built.Tx->SerializeFull()), got.Fee, got.VWeight};
}

int cmdRingWalletSend(std::span<const std::string> args) {
  cli::FlagSet fs("ringwallet-send");
  std::string net, walletDir, mode, to, memo, idemKey, broadcastOnly;
  RPCFlags rpc;
  LocalFlags local;
  std::chrono::nanoseconds waitReady{};
  uint64_t amount = 0, fee = 0, maxAutoFee = 0;
  double safety = 1.1;
  bool buildOnly = false, quoteOnly = false, broadcast = true;
  fs.StringVar(net, "net", "mainnet", "mainnet");
  fs.StringVar(walletDir, "walletdir", "./wallet", "wallet dir");
  fs.StringVar(mode, "mode", "rpc", "wallet access mode: rpc|datadir|auto");
  rpc.Define(fs, kDefaultRPC, "JSON-RPC url");
  fs.DurationVar(waitReady, "wait-ready", 15s, "wait for RPC readiness before broadcast");
  fs.StringVar(to, "to", "", "ring address");
  fs.UintVar(amount, "amount", 0, "amount in atomic units");
  fs.UintVar(fee, "fee", 0, "fee in atomic units (0 = auto-quote)");
  fs.FloatVar(safety, "fee-safety", 1.1, "auto-fee safety multiplier");
  fs.UintVar(maxAutoFee, "max-auto-fee", 0, "fail auto-fee if suggested fee exceeds this amount (0 = no cap)");
  fs.StringVar(memo, "memo", "", "on-chain memo text (max 240 bytes)");
  fs.StringVar(idemKey, "idempotency-key", "", "deduplicate repeated send requests within this wallet");
  fs.BoolVar(buildOnly, "build-only", false, "build locally and print raw tx without broadcasting");
  fs.StringVar(broadcastOnly, "broadcast-only", "", "broadcast an existing raw tx hex or file path");
  fs.BoolVar(quoteOnly, "quote-only", false, "estimate fee/total and validate spendability without broadcasting");
  fs.BoolVar(broadcast, "broadcast", true, "broadcast after build (rpc mode)");
  local.Define(fs);
  fs.ParseOrExit(args);

  wallet::SendTestHook("start");
  auto clientR = rpc.Client();
  if (!clientR) return failLine(kSendLabel, clientR.error().message());
  rpcclient::Client* client = clientR->get();
  const std::string key(TrimSpace(idemKey));
  auto fail = [](const Error& e) { return failLine(kSendLabel, formatWalletError(e)); };
  // A build or quote that failed: a recipient that is no address is named as the reason.
  auto buildError = [&](const Error& e) { return recipientProblem(to).value_or(formatWalletError(e)); };

  if (!TrimSpace(broadcastOnly).empty()) {
    auto raw = loadRawTx(broadcastOnly);
    if (!raw) return fail(raw.error());
    if (auto ready = waitRPC(client, waitReady); !ready) return fail(ready.error());
    auto rep = sendAndCheck(client, raw->Hex);
    if (!rep) return fail(rep.error());
    printJSON(*rep);
    return 0;
  }
  if (to.empty() || amount == 0) {
    if (to.empty()) say(std::string(kSendLabel) + " no recipient: -to takes the ring address to pay");
    if (amount == 0) {
      say(std::string(kSendLabel) + " the amount must be positive: -amount takes base units, 100000000 to a coin");
    }
    say("usage: -to <ring address> -amount <atomic units> [-memo text]");
    return 1;
  }
  // Held to the end: the gate, the builds, the record and the broadcast of one send see no other
  // send's freezes half done.
  auto sendLock = wallet::WalletDirLock::TryAcquire(walletDir);
  if (!sendLock) return fail(sendLock.error());
  if (!*sendLock) {
    return failLine(kSendLabel, "another ringwallet-send is running on this wallet; wait for it to finish and send again");
  }
  wallet::SendTestHook("locked");
  const Mode m = parseMode(mode);
  if (!key.empty()) {
    auto found = wallet::FindSentXolunNativeByIdempotencyKey(walletDir, key);
    if (!found) return fail(found.error());
    if (*found) {
      return reuseRecordedSend(client, walletDir, **found, m != Mode::Local && !buildOnly && broadcast, waitReady);
    }
  }

  (void)wallet::RefreshRingWalletTxStatuses(client, walletDir, kRefreshLimit);  // the status report reads its effect
  auto status = wallet::RingWalletStatus(walletDir);
  if (status) {
    if (intMember(*status, "pending_outgoing") > 0) {
      return failLine(kSendLabel,
                      "wallet has pending outgoing tx; wait for confirmation and run ringwallet-sync before sending "
                      "again");
    }
    if (intMember(*status, "frozen_outputs") > 0) {
      return failLine(kSendLabel,
                      "wallet has frozen inputs; run ringwallet-sync and verify recent_sent before sending again");
    }
  }

  wallet::SendTestHook("gated");
  if (quoteOnly) {
    json::Value out = json::Value::object();
    out["wallet_status"] = status ? *status : json::Value(nullptr);
    out["memo"] = memo;
    out["memo_bytes"] = memo.size();
    out["memo_max_bytes"] = wallet::kMemoMaxBytes;
    auto q = wallet::QuoteXolunNativeFromWalletRPC(client, walletDir, to, amount, fee, safety, maxAutoFee, memo);
    if (q) {
      out["quote"] = q->ToJSON();
    } else {
      out["error"] = buildError(q.error());
    }
    printJSON(out);
    return 0;
  }

  if (m != Mode::Local) {
    auto built = buildRingSendRPC(client, walletDir, to, amount, fee, safety, maxAutoFee, memo);
    if (!built && m == Mode::RPC) return failLine(kSendLabel, buildError(built.error()));
    if (built) {
      wallet::SendTestHook("built");
      // Not reported: the send goes on, and the gate counts a missing record as nothing pending.
      (void)wallet::RecordSentXolunNative(walletDir,
                                          builtRecord(built->TxID, to, amount, built->Fee, built->RawHex, memo, key));
      wallet::SendTestHook("recorded");
      const std::string head = Sprintf("txid: %s\nfee: %d\nvweight: %d", HexEncode(built->TxID), built->Fee,
                                       built->VWeight);
      if (buildOnly || !broadcast) {
        (void)wallet::ClearRingWalletFrozenForTx(walletDir, built->TxID);  // a failure leaves it to the refresh
        say(head);
        say("raw_xolunnative_tx: " + built->RawHex);
        return 0;
      }
      Result<json::Value> rep = Fail(Error("not sent"));
      if (auto ready = waitRPC(client, waitReady); !ready) {
        rep = Fail(ready.error());
      } else {
        wallet::SendTestHook("ready");
        rep = sendAndCheck(client, built->RawHex);
      }
      if (rep) {
        wallet::SendTestHook("broadcast");
        recordBroadcast(walletDir, built->TxID, *rep);
        wallet::SendTestHook("updated");
        (void)wallet::RefreshRingWalletTxStatuses(client, walletDir, kRefreshLimit);
        say(head);
        printJSON(*rep);
        return 0;
      }
      settleFailedBroadcast(walletDir, built->TxID, rep.error());
      if (m == Mode::RPC) return fail(rep.error());
      say("rpc send fallback: " + formatWalletError(rep.error()));
    }
  }

  OpenedChain oc = openChainReadOnly(net, local.datadir, local.backend, local.cacheMB, local.dbSync, local.dbPath);
  if (!oc.ok()) return failLine("openChain error:", formatWalletError(*oc.err));
  const uint64_t localFee = fee == 0 ? kLocalDefaultFee : fee;
  auto built = wallet::BuildXolunNativeFromWalletChainWithMemo(oc.Chain.get(), walletDir, to, amount, localFee, memo);
  if (!built.ok()) {
    if (built.TxID != Hash32{}) (void)wallet::ClearRingWalletFrozenForTx(walletDir, built.TxID);
    return failLine(kSendLabel, buildError(*built.Err));
  }
  const std::string raw = HexEncode(built.Tx->SerializeFull());
  // Recorded like a node-mode build that was not broadcast, so the gate and the refresh follow it
  // and its input is not held for a transaction that may never be sent.
  (void)wallet::RecordSentXolunNative(walletDir, builtRecord(built.TxID, to, amount, localFee, raw, memo, key));
  (void)wallet::ClearRingWalletFrozenForTx(walletDir, built.TxID);
  say(Sprintf("txid: %s", HexEncode(built.TxID)));
  say("raw_xolunnative_tx: " + raw);
  oc.Chain.reset();
  (void)oc.DB->Close();
  return 0;
}

}  // namespace kwo::cmd
