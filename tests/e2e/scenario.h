// The scenario runner of the process-level tests: a scratch directory, the namespace rig (one
// namespace per node, neighbours joined by veth pairs in 198.18.0.0/15), `kwo node` processes
// started and stopped through the rig's process mode, ring wallet commands run inside a node's
// namespace against its loopback RPC, and JSON-RPC calls made from a thread inside a namespace.
// Everything the scenario starts is killed and reaped, and every namespace deleted, when it goes,
// whatever the outcome; a failed test prints every process's output.
//
// The program runs under `unshare -n` (scripts/netns-run.sh), so even loopback ports are its own.
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "support/build_paths.h"
#include "base/context.h"
#include "cmd/kwo/run_kwo.h"
#include "p2p/netns_rig.h"
#include "rpcclient/client.h"
#include "support/fake_clock.h"
#include "support/time_scale.h"
#include "support/tempdir.h"

namespace kwo::e2e {

using p2p::testing::NetnsRig;
using p2p::testing::RigProcess;
using namespace std::chrono_literals;

// The node's default ports; each node has a namespace (and so a loopback) of its own.
inline constexpr int kP2PPort = 33444;
inline constexpr const char* kRPCURL = "http://127.0.0.1:33555/";

// The shared wallet test chain (wallets A and B, 64 blocks minting to A), built once per run by the
// CTest fixture. Tests copy it, never change it.
inline constexpr int kTemplateBlocks = 64;
inline std::string WalletChainTemplate() { return ::kwo::testing::BuildDir() + "/fixtures/wallet-chain"; }

// Why the scenario cannot run here, or empty: namespaces need root, the chain needs its fixture.
inline std::string ScenarioUnavailable() {
  if (std::string why = NetnsRig::Unavailable(); !why.empty()) return why + " (run the test as root)";
  if (!std::filesystem::exists(WalletChainTemplate() + "/blocks")) return "the wallet chain fixture did not run";
  return "";
}

// What a finished command printed (standard output and error together) and its exit status
// (128+signal after a signal, -1 when it did not end within its bound and was killed).
struct CommandResult {
  int status = -1;
  std::string out;
};

// A node's wall clock set to start at a given Unix time and run `speed` times the real rate; the
// monotonic clocks stay real, so timed waits keep their length. The binary stays the same.
struct FakeClock {
  int64_t start = 0;
  int speed = 1;
};

using kwo::testing::FakeClockLibrary;

class Scenario {
 public:
  // nodes namespaces in a line: 0 - 1 - ... - (nodes-1).
  Scenario(int nodes, std::string token) : rig_(nodes), token_(std::move(token)) {}
  ~Scenario() {
    // Nodes stop before their namespaces go.
    procs_.clear();
  }

  const std::string& Error() const { return rig_.Error(); }
  NetnsRig& Rig() { return rig_; }
  const std::string& Token() const { return token_; }
  std::string Path(const std::string& name) const { return dir_ / name; }

  // The listen address of node i: its address toward its next neighbour (or its previous one for
  // the last node).
  std::string ListenAddr(int i, int count) const {
    const int peer = i + 1 < count ? i + 1 : i - 1;
    return NetnsRig::Addr(i, peer) + ":" + std::to_string(kP2PPort);
  }

  // Starts `kwo node` in namespace i (-1: the test's own) on datadir with the options that keep a node to the rig, then
  // extra. The token reaches the node through KWO_RPC_TOKEN.
  // A wrapper (such as {"taskset", "-c", "0"}) goes in front of the command.
  RigProcess& StartNode(int i, const std::string& datadir, std::vector<std::string> extra,
                        const FakeClock* clock = nullptr, const std::vector<std::string>& wrapper = {}) {
    std::vector<std::string> argv = wrapper;
    argv.insert(argv.end(), {cmdtest::KwoBinary(), "node", "-datadir", datadir, "-nat-map=false", "-dnsseeds=,",
                             "-seeds=127.0.0.1"});
    argv.insert(argv.end(), extra.begin(), extra.end());
    std::vector<std::string> env{"KWO_RPC_TOKEN=" + token_};
    if (clock != nullptr) {
      for (auto& e : kwo::testing::FakeClockEnv(clock->start, clock->speed)) env.push_back(std::move(e));
    }
    return Start(i < 0 ? "" : rig_.Name(i), std::move(argv), "node" + std::to_string(i), env);
  }

  // Runs a kwo command in namespace i (-1: the test's own) with the token in KWO_RPC_TOKEN and
  // waits for it to end.
  CommandResult Kwo(int i, std::vector<std::string> args, std::chrono::seconds limit = 120s) {
    args.insert(args.begin(), cmdtest::KwoBinary());
    RigProcess p(i < 0 ? "" : rig_.Name(i), std::move(args), dir_ / ("cmd" + std::to_string(seq_++) + ".log"),
                 {"KWO_RPC_TOKEN=" + token_});
    CommandResult r;
    r.status = p.Wait(limit);
    r.out = p.Log();
    return r;
  }

  // A JSON-RPC call to node i's loopback RPC from a thread inside its namespace (-1: the test's own
  // namespace): the result, or null on any failure (described in *why when given).
  nlohmann::json Rpc(int i, const std::string& method, nlohmann::json params = nlohmann::json::array(),
                     std::string* why = nullptr) {
    nlohmann::json out;
    auto call = [&] {
      auto client = rpcclient::Client::New(kRPCURL, token_, kwo::testing::Scaled(10s));
      const Context ctx = Context::WithTimeout(Context::Background(), kwo::testing::Scaled(10s));
      nlohmann::json raw;
      if (Status s = client->Call(ctx, method, params, &raw); !s) {
        if (why != nullptr) *why = s.error().message();
        return;
      }
      out = raw.is_discarded() ? nlohmann::json() : raw;
    };
    if (i < 0) {
      call();
    } else if (!rig_.RunIn(i, call) && why != nullptr) {
      *why = "could not enter namespace " + rig_.Name(i);
    }
    return out;
  }

  // Polls pred until it holds or the bound passes; the bound only turns a hang into a failure.
  static bool Eventually(const std::function<bool()>& pred, std::chrono::seconds limit) {
    const auto end = std::chrono::steady_clock::now() + kwo::testing::Scaled(limit);
    for (;;) {
      if (pred()) return true;
      if (std::chrono::steady_clock::now() >= end) return false;
      std::this_thread::sleep_for(200ms);
    }
  }

  // Node i's block count, -1 when it does not answer.
  int64_t BlockCount(int i) {
    const nlohmann::json r = Rpc(i, "getblockcount");
    return r.is_number_integer() ? r.get<int64_t>() : -1;
  }
  std::string BestHash(int i) {
    const nlohmann::json r = Rpc(i, "getbestblockhash");
    return r.is_string() ? r.get<std::string>() : "";
  }

  // Ends a process started here: the signal, then its exit status within the bound.
  static int Stop(RigProcess& p, int sig = SIGTERM, std::chrono::seconds limit = 10s) {
    p.Signal(sig);
    return p.Wait(limit);
  }
  // Forgets (kills and reaps) a process started here, to start another in its place.
  void Drop(RigProcess& p) {
    std::erase_if(procs_, [&](const std::unique_ptr<RigProcess>& q) { return q.get() == &p; });
  }

 private:
  RigProcess& Start(const std::string& ns, std::vector<std::string> argv, const std::string& name,
                    const std::vector<std::string>& env) {
    procs_.push_back(std::make_unique<RigProcess>(ns, std::move(argv),
                                                  dir_ / (name + "-" + std::to_string(seq_++) + ".log"), env));
    EXPECT_TRUE(procs_.back()->Started()) << name;
    return *procs_.back();
  }

  kwo::testing::TempDir dir_;
  NetnsRig rig_;
  std::string token_;
  std::vector<std::unique_ptr<RigProcess>> procs_;
  int seq_ = 0;
};

// The JSON object that ends a command's output (a wallet command's last status report); null
// when the output ends in no object.
inline nlohmann::json LastReport(const std::string& out) {
  const size_t at = out.rfind("\n{");
  if (at == std::string::npos) return out.rfind('{', 0) == 0 ? nlohmann::json::parse(out, nullptr, false) : nullptr;
  return nlohmann::json::parse(out.substr(at + 1), nullptr, false);
}

}  // namespace kwo::e2e
