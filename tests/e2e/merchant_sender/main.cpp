// merchant_sender <command> -db PATH -wallets-root DIR -data-key-file FILE -merchant ID [options]
//
// Builds a second merchant service on a database another process (merchantd) serves, as the
// store allows, and runs one engine operation; the outcome is one JSON line on standard output:
//   webhook  -url URL                        {"id", "secret"}
//   transfer -wallet ID -to ADDR -amount N -key K [-crash-at STEP]
//                                            {"error", "reuse", "transfer"}
//   refresh  -transfer ID                    {"error", "transfer"}
//   cancel   -transfer ID                    {"error", "transfer"}
// The node's RPC is at -rpc (default the loopback default) with the token in KWO_RPC_TOKEN.
// -crash-at ends the process with SIGKILL when the send reaches that step (claimed, built,
// broadcast): nothing is flushed, closed or released, as in a crash.
// -later runs the service's clock 16 minutes ahead: a killed sender's wallet lease lasts 15
// minutes, and a retry that comes after it has expired takes the lease over.
#include <signal.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <map>
#include <string>

#include <nlohmann/json.hpp>

#include "base/timefmt.h"
#include "product/service/send_steps.h"
#include "product/service/service.h"

namespace {

namespace svc = kwo::product::service;
namespace store = kwo::product::store;

std::string crashAt;

void crashHook(std::string_view step) {
  if (step == crashAt) ::raise(SIGKILL);
}

class LaterClock final : public kwo::Clock {
 public:
  std::chrono::system_clock::time_point Now() const override {
    return std::chrono::system_clock::now() + std::chrono::minutes(16);
  }
};

nlohmann::json transferJSON(const std::optional<store::Transfer>& t) {
  if (!t) return nullptr;
  return {{"id", t->ID},         {"state", t->State}, {"txid", t->TxID},
          {"last_status", t->LastStatus}, {"last_error", t->LastError}, {"amount", t->Amount}};
}

nlohmann::json errorJSON(const std::optional<kwo::Error>& e) {
  return e ? nlohmann::json(e->message()) : nlohmann::json(nullptr);
}

int usage() {
  std::cerr << "usage: merchant_sender webhook|transfer|refresh|cancel -db PATH -wallets-root DIR "
               "-data-key-file FILE -merchant ID ...\n";
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) return usage();
  const std::string command = argv[1];
  std::map<std::string, std::string> opt;
  for (int i = 2; i < argc; ++i) {
    const std::string name = argv[i];
    if (name == "-later") {
      opt[name] = "1";
    } else if (i + 1 < argc && name.starts_with('-')) {
      opt[name] = argv[++i];
    } else {
      return usage();
    }
  }
  auto get = [&](const std::string& name) { return opt.contains(name) ? opt[name] : std::string(); };

  static LaterClock later;
  svc::Config cfg;
  cfg.DBPath = get("-db");
  cfg.WalletsRoot = get("-wallets-root");
  cfg.DataEncryptionKeyFile = get("-data-key-file");
  cfg.RPCURL = opt.contains("-rpc") ? get("-rpc") : std::string(svc::kDefaultRPCURL);
  if (const char* token = std::getenv("KWO_RPC_TOKEN")) cfg.RPCToken = token;
  if (opt.contains("-later")) cfg.clock = &later;
  auto made = svc::NewService(cfg);
  if (!made) {
    std::cout << nlohmann::json{{"error", made.error().message()}}.dump() << "\n";
    return 1;
  }
  svc::Service& service = **made;
  const std::string merchant = get("-merchant");
  nlohmann::json out;
  if (command == "webhook") {
    auto ep = service.CreateWebhook(merchant, {get("-url"), "", ""});
    out = ep ? nlohmann::json{{"id", ep->ID}, {"secret", ep->Secret}} : nlohmann::json{{"error", ep.error().message()}};
  } else if (command == "transfer") {
    svc::CreateTransferRequest req;
    req.WalletID = get("-wallet");
    req.ToAddress = get("-to");
    req.Amount = std::strtoull(get("-amount").c_str(), nullptr, 10);
    req.IdempotencyKey = get("-key");
    crashAt = get("-crash-at");
    if (!crashAt.empty()) svc::SetSendStepHookForTesting(crashHook);
    const store::WorkflowOutcome o = service.CreateTransfer(merchant, req);
    const bool reuse = o.answer && o.answer->map.contains("idempotent_reuse");
    out = {{"error", errorJSON(o.error)}, {"reuse", reuse}, {"transfer", transferJSON(o.transfer)}};
  } else if (command == "refresh") {
    const store::WorkflowOutcome o = service.RefreshTransfer(merchant, get("-transfer"));
    out = {{"error", errorJSON(o.error)}, {"transfer", transferJSON(o.transfer)}};
  } else if (command == "cancel") {
    auto t = service.CancelTransfer(merchant, get("-transfer"));
    out = t ? nlohmann::json{{"error", nullptr}, {"transfer", transferJSON(*t)}}
            : nlohmann::json{{"error", t.error().message()}, {"transfer", nullptr}};
  } else {
    return usage();
  }
  std::cout << out.dump() << "\n" << std::flush;
  (void)service.Close();  // the operation's outcome is already written
  return out.value("error", nlohmann::json()).is_null() ? 0 : 1;
}
