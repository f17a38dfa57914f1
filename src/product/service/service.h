// The merchant service object: the completed configuration, the merchant store, the node client,
// the webhook HTTP client and the few maps that live only in memory. Every engine operation and
// HTTP handler is a method of it; it is made once at start-up by NewService.
//
// Threads: request handlers and the two background loops use one Service at once. cfg, store, rpc
// and httpClient are set in NewService and read without a lock; mu guards the five maps and the
// runtime state, gylNodeMu the heartbeat map; the two are never held together and no store or
// node call is made under either.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <string>

#include "base/context.h"
#include "base/error.h"
#include "base/json.h"
#include "base/mutex.h"
#include "base/thread_annotations.h"
#include "base/threads.h"
#include "httpclient/client.h"
#include "product/service/config.h"
#include "product/service/loops.h"
#include "product/service/webhooks.h"
#include "product/store/store.h"
#include "product/store/public_value.h"
#include "product/store/values.h"
#include "rpcclient/client.h"

namespace kwo::product::service {

inline const ErrorId ErrDevTokensInProduction{
    "DEV_RETURN_EMAIL_TOKENS is forbidden when KWO_ENV/KWO_MODE/APP_ENV is production"};
inline const ErrorId ErrDBPathRequired{"db path required"};
inline const ErrorId ErrWalletsRootRequired{"wallets root required"};
inline const ErrorId ErrProductionDataKey{
    "production merchantd requires a data encryption key; set -data-encryption-key-file or "
    "KWO_DATA_ENCRYPTION_KEY"};
inline const ErrorId ErrCreateDir{"create directory"};

// What the last runtime pass did.
struct RuntimeState {
  store::Time LastPassAt{};  // the unset time before the first pass
  std::string LastError;
  int64_t WalletsSynced = 0;
  int64_t IntentsRefreshed = 0;
  int64_t TransfersRefreshed = 0;
  int64_t EventsEmitted = 0;  // the pass does not count the events its steps emit
};
// "last_pass_at" always written, "last_error" left out when empty.
json::Value RuntimeStateJSON(const RuntimeState& rt);

// The members of these records come with the routes that issue them; the maps exist from the start
// so that every handler finds them.
struct walletAuthChallenge {};
struct walletAuthToken {};
struct GylNodeLocation {};

class Service {
 public:
  ~Service();
  Service(const Service&) = delete;
  Service& operator=(const Service&) = delete;

  // Closes the store's database and returns that result. The loops are left to the context given
  // to StartBackground; the destructor ends and joins them whatever happened.
  Status Close();

  // Starts the webhook delivery loop and the runtime loop on a thread each, bound to ctx, and
  // returns at once. Called once.
  void StartBackground(const Context& ctx) EXCLUDES(loopsMu_);
  // As StartBackground with the passes given: the loops' machinery without the engine's work.
  void startLoops(const Context& ctx, Pass webhookPass, Pass runtimePass) EXCLUDES(loopsMu_);

  // The console's binding of a session token to one workspace API key, kept in memory only. An
  // empty key removes the token's binding; an unbound token reads as empty.
  void bindWorkspaceKey(const std::string& token, std::string key) EXCLUDES(mu_);
  std::string workspaceKeyFor(const std::string& token) const EXCLUDES(mu_);

  RuntimeState snapshotRuntime() const EXCLUDES(mu_);
  void setRuntime(const RuntimeState& rt) EXCLUDES(mu_);

  // Whether the e-mail flows may put the issued token into their answers: the development switch is
  // on and the service listens on a loopback address only.
  bool emailTokenEchoAllowed() const;

  // The context of one node call: parent bounded by the node client's time-out.
  Context nodeCallContext(const Context& parent) const;

  const Config& config() const { return cfg_; }
  store::Store& Store() { return *store_; }
  rpcclient::Client& rpc() { return *rpc_; }
  const std::shared_ptr<rpcclient::Client>& rpcShared() const { return rpc_; }
  httpclient::Client& httpClient() { return *httpClient_; }
  const Clock& clock() const { return *clock_; }

  // Registers an endpoint; the answer carries the secret (a new one when none was given).
  // "url required", the URL rule's refusal, or the store's error.
  Result<store::WebhookEndpoint> CreateWebhook(std::string_view merchantID, const CreateWebhookRequest& req);
  // Stores the event with its sanitised payload and queues one outbox row per active endpoint whose
  // filter admits the type; nothing is sent here. Only the event's store error is reported.
  Result<store::Event> EmitEvent(std::string_view merchantID, std::string_view eventType,
                                 std::string_view objectType, std::string_view objectID,
                                 const store::PublicValue& payload);

  // The passes of the two loops.
  void processWebhookOutbox(const Context& ctx);
  void processCommercialRuntimePass(const Context& ctx);

 private:
  friend Result<std::unique_ptr<Service>> NewService(Config cfg);
  Service(Config cfg, std::unique_ptr<store::Store> st, std::shared_ptr<rpcclient::Client> rpc,
          std::vector<net::IPNet> webhookAllowedNets);

  const Config cfg_;
  const Clock* clock_;
  std::unique_ptr<store::Store> store_;
  std::shared_ptr<rpcclient::Client> rpc_;
  std::unique_ptr<httpclient::Client> httpClient_;

  mutable Mutex mu_;
  std::map<std::string, store::Time> dashboardSessions_ GUARDED_BY(mu_);
  std::map<std::string, std::string> dashboardWorkspaceKey_ GUARDED_BY(mu_);
  std::map<std::string, std::string> walletStateCache_ GUARDED_BY(mu_);
  std::map<std::string, walletAuthChallenge> walletAuthChallenges_ GUARDED_BY(mu_);
  std::map<std::string, walletAuthToken> walletAuthTokens_ GUARDED_BY(mu_);
  RuntimeState runtimeState_ GUARDED_BY(mu_);

  Mutex gylNodeMu_;
  std::map<std::string, GylNodeLocation> gylNodeHeartbeats_ GUARDED_BY(gylNodeMu_);

  Mutex loopsMu_;
  std::unique_ptr<ThreadGroup> loops_ GUARDED_BY(loopsMu_);
};

// Validates and completes cfg, prepares the directories, opens the store and builds the service.
// On any error no service exists and nothing is left running.
Result<std::unique_ptr<Service>> NewService(Config cfg);

}  // namespace kwo::product::service
