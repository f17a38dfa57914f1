// The shared set-up of the ringwallet-send process tests: `kwo node` processes on a copy of the
// shared wallet chain (64 blocks minted to wallet A), each test program under `unshare -n`, so the
// node's default ports on 127.0.0.1 are the test's own; kwo commands run as child processes.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "support/build_paths.h"
#include "addr/addr.h"
#include "base/mutex.h"
#include "cmd/kwo/run_kwo.h"
#include "http/server.h"
#include "p2p/netns_rig.h"
#include "params/params.h"
#include "rpcclient/client.h"
#include "stealth/stealth.h"
#include "support/fake_clock.h"
#include "support/tempdir.h"
#include "wallet/ringwallet.h"

namespace kwo::cmdtest {


namespace fs = std::filesystem;
using p2p::testing::NetnsRig;
using p2p::testing::RigProcess;
using namespace std::chrono_literals;

inline constexpr const char* kToken = "s3cret-token";
inline constexpr const char* kRPC = "http://127.0.0.1:33555/";
// The shared chain's blocks lie 600 s apart from a day after genesis.
inline constexpr int64_t kLastBlockTime = 1736640000 + 86400 + 64 * 600;

inline std::string Template() {
  const std::string tpl = ::kwo::testing::BuildDir() + "/fixtures/wallet-chain";
  EXPECT_TRUE(fs::exists(tpl + "/blocks")) << "the wallet chain fixture did not run";
  return tpl;
}

inline std::string AddressOf(const std::string& wallet) {
  const std::string init = ReadAll(Template() + "/" + wallet + ".init");
  const size_t at = init.find("address: ");
  return init.substr(at + 9, init.find('\n', at) - at - 9);
}

// A third party's address, so that mined blocks do not change the wallets' balances.
inline std::string MinerAddress() {
  const params::ChainParams p = params::Active("mainnet");
  const Bytes key = stealth::MLKEM768KeypairFromSeed(Bytes(64, 0x42)).value().public_key;
  return addr::EncodeRingAddress(&p, addr::RingAddress{key}).value();
}

// The JSON document that starts at the first '{' after label (after the start when label is empty).
inline nlohmann::json JSONAfter(const std::string& out, const std::string& label = "") {
  const size_t at = out.find(label);
  if (at == std::string::npos) return nullptr;
  const size_t brace = out.find('{', at);
  if (brace == std::string::npos) return nullptr;
  return nlohmann::json::parse(out.substr(brace), nullptr, false);
}

// The value after "label: " on its own line.
inline std::string LineValue(const std::string& out, const std::string& label) {
  const std::string key = label + ": ";
  size_t at = out.rfind("\n" + key);
  at = at == std::string::npos ? (out.rfind(key, 0) == 0 ? 0 : std::string::npos) : at + 1;
  if (at == std::string::npos) return "";
  return out.substr(at + key.size(), out.find('\n', at) - at - key.size());
}

// A loopback front of the node that passes every call on, except that it answers the broadcast
// itself with a scripted reply: a result object, or an error object when code is not 0.
class FrontNode {
 public:
  FrontNode(nlohmann::json sendResult, int code = 0, std::string message = "")
      : result_(std::move(sendResult)), code_(code), message_(std::move(message)) {
    upstream_ = rpcclient::Client::New(kRPC, kToken, 30s);
    srv_ = std::make_unique<http::Server>([this](http::Request& r) { return serve(r); }, http::Options{});
    auto l = http::ListenTCP("127.0.0.1:0");
    EXPECT_TRUE(l) << l.error().message();
    srv_->Start(std::move(*l));
  }
  ~FrontNode() { srv_->Stop(); }
  std::string URL() const { return "http://" + srv_->Addr() + "/"; }

 private:
  http::Response serve(http::Request& r) {
    auto body = r.ReadBody();
    const nlohmann::json req = nlohmann::json::parse(body ? *body : "", nullptr, false);
    const std::string method = req.is_object() ? req.value("method", "") : "";
    nlohmann::json reply{{"jsonrpc", "2.0"}, {"id", req.is_object() ? req.value("id", nlohmann::json()) : nullptr}};
    if (method == "sendrawxolunnativetransaction") {
      if (code_ != 0) {
        reply["error"] = {{"code", code_}, {"message", message_}};
      } else {
        reply["result"] = result_;
      }
    } else {
      nlohmann::json result;
      auto st = upstream_->Call(Context::Background(), method, req.value("params", nlohmann::json::array()), &result);
      if (st) {
        reply["result"] = result.is_discarded() ? nlohmann::json() : result;
      } else if (auto re = rpcclient::FindRPCError(st.error())) {
        reply["error"] = {{"code", re->Code}, {"message", re->Message}};
      } else {
        reply["error"] = {{"code", -32603}, {"message", st.error().message()}};
      }
    }
    return http::Response{200, {{"Content-Type", "application/json"}}, reply.dump()};
  }

  nlohmann::json result_;
  int code_;
  std::string message_;
  std::shared_ptr<rpcclient::Client> upstream_;
  std::unique_ptr<http::Server> srv_;
};

class RingWalletSend : public ::testing::Test {
 protected:
  void SetUp() override {
    if (const std::string why = NetnsRig::Unavailable(); !why.empty()) GTEST_SKIP() << why;
    for (const char* part : {"A", "B", "data"}) {
      fs::copy(Template() + "/" + part, dir / part, fs::copy_options::recursive);
    }
  }

  // A node on the copied chain; with mine, mining to a third party on the fast fake clock, one
  // block every `every` real seconds, each 600 s after the last on the chain's clock.
  std::unique_ptr<RigProcess> StartNode(bool mine, int every = 3) {
    std::vector<std::string> argv{KwoBinary(), "node", "-datadir", dir / "data", "-nat-map=false", "-dnsseeds=,",
                                  "-seeds=127.0.0.1"};
    std::vector<std::string> env{std::string("KWO_RPC_TOKEN=") + kToken};
    if (mine) {
      argv.insert(argv.end(), {"-mine", "-mine-address", MinerAddress(), "-require-peers-for-mining=false",
                               "-mine-every", std::to_string(every) + "s", "-mine-startup-jitter", "0",
                               "-mine-tick-jitter", "0"});
      for (auto& e : kwo::testing::FakeClockEnv(kLastBlockTime + 600, 600 / every)) env.push_back(std::move(e));
    }
    auto n = std::make_unique<RigProcess>("", argv, dir / ("node" + std::to_string(nodes_++) + ".log"), env);
    EXPECT_TRUE(n->WaitForLine("rpc started addr=127.0.0.1:33555 mode=auth-required"));
    return n;
  }

  RunResult Kwo(std::vector<std::string> args, std::vector<std::string> env = {}) {
    env.insert(env.begin(), std::string("KWO_RPC_TOKEN=") + kToken);
    return RunKwo(args, env);
  }

  // A fresh copy of the template wallet A.
  std::string CopyA(const std::string& as) {
    fs::copy(Template() + "/A", dir / as, fs::copy_options::recursive);
    return dir / as;
  }

  nlohmann::json Status(const std::string& wallet, bool refresh = false) {
    std::vector<std::string> args{"ringwallet-balance", "-walletdir", wallet};
    if (refresh) args.insert(args.end(), {"-rpc", kRPC});
    const RunResult r = Kwo(args);
    EXPECT_EQ(r.status, 0) << r.out;
    return JSONAfter(r.out);
  }
  RunResult Sync(const std::string& wallet, const std::string& rpc = kRPC) {
    return Kwo({"ringwallet-sync", "-walletdir", wallet, "-rpc", rpc, "-progress=false"});
  }
  // The sent record of txid in the wallet's status report (the newest one when txid is empty).
  nlohmann::json LastSent(const std::string& wallet, const std::string& txid = "") {
    const nlohmann::json s = Status(wallet);
    if (!s.contains("recent_sent") || s["recent_sent"].empty()) return nullptr;
    for (const auto& rec : s["recent_sent"]) {
      if (rec["txid"] == txid) return rec;
    }
    return s["recent_sent"][0];
  }

  kwo::testing::TempDir dir;
  int nodes_ = 0;
};

}  // namespace kwo::cmdtest
