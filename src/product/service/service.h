// The merchant service object: the completed configuration, the merchant store, the node client,
// the webhook HTTP client and the few maps that live only in memory. Every engine operation and
// HTTP handler is a method of it; it is made once at start-up by NewService.
//
// Threads: request handlers and the two background loops use one Service at once. cfg, store, rpc
// and httpClient are set in NewService and read without a lock; mu guards the five maps and the
// runtime state, gylNodeMu the heartbeat map and its used nonces; the two are never held together
// and no store or node call is made under either.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include "base/context.h"
#include "base/error.h"
#include "base/json.h"
#include "base/mutex.h"
#include "base/thread_annotations.h"
#include "base/threads.h"
#include "httpclient/client.h"
#include "product/service/client_intents.h"
#include "product/service/config.h"
#include "product/service/gyl_nodes.h"
#include "product/service/loops.h"
#include "product/service/merchants.h"
#include "product/service/preparation.h"
#include "product/service/requests.h"
#include "product/service/ring_wallet.h"
#include "product/service/seed_registry.h"
#include "product/service/transfer_create.h"
#include "product/service/transfer_quote.h"
#include "product/service/transfer_send.h"
#include "product/service/transfer_split.h"
#include "product/service/wallet_auth.h"
#include "product/service/webhooks.h"
#include "product/store/store.h"
#include "product/store/public_value.h"
#include "product/store/values.h"
#include "params/params.h"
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

// One scan of a wallet record: the status map, the outputs discovered, and the scan's error.
struct WalletSync {
  json::Value Status;  // null when the scan or the status read failed
  uint64_t Discovered = 0;
  std::optional<Error> Err;
  bool ok() const { return !Err.has_value(); }
};

// What recording a client-reported transaction by its id came to: the transfer when recorded, the
// node's status map (also with an error) and the error.
struct ClientRecordOutcome {
  std::optional<store::Transfer> transfer;
  json::Value status;
  std::optional<Error> error;
};

// The furthest ahead a payment intent's expiry is set: 100 years, so no requested lifetime can
// overflow the time it is added to.
inline constexpr int64_t kMaxPaymentIntentLifetimeSec = int64_t{100} * 36525 * 864;

class Service {
 public:
  ~Service();
  Service(const Service&) = delete;
  Service& operator=(const Service&) = delete;

  // Closes the store's database and returns that result. The loops are left to the context given
  // to StartBackground; the destructor ends and joins them whatever happened.
  Status Close();
  // Ends the background loops and joins them: a stopping command calls it before Close so that no
  // pass runs against a closed database.
  void StopBackground() EXCLUDES(loopsMu_);

  // Starts the webhook delivery loop and the runtime loop on a thread each, bound to ctx, and
  // returns at once. Called once.
  void StartBackground(const Context& ctx) EXCLUDES(loopsMu_);
  // As StartBackground with the passes given: the loops' machinery without the engine's work.
  void startLoops(const Context& ctx, Pass webhookPass, Pass runtimePass) EXCLUDES(loopsMu_);

  // The console's binding of a session token to one workspace API key, kept in memory only. An
  // empty key removes the token's binding; an unbound token reads as empty.
  void bindWorkspaceKey(const std::string& token, std::string key) EXCLUDES(mu_);
  std::string workspaceKeyFor(const std::string& token) const EXCLUDES(mu_);

  // ---- Wallet address authorisation maps (each call one piece of map work under mu_) ----

  // Stores the challenge, then drops every challenge more than the sweep grace past its expiry.
  void storeWalletAuthChallenge(const std::string& id, walletAuthChallenge c, store::Time now) EXCLUDES(mu_);
  // The challenge when present and not expired at now; an expired one is removed.
  std::optional<walletAuthChallenge> findWalletAuthChallenge(const std::string& id, store::Time now) EXCLUDES(mu_);
  // Stores the token and removes its challenge, only while that challenge is still present: of two
  // racing answers to one challenge the second gets false and stores nothing. Then drops every
  // token more than the sweep grace past its expiry.
  bool issueWalletAuthToken(const std::string& tokenID, walletAuthToken t, store::Time now) EXCLUDES(mu_);
  // The token when it exists, belongs to merchantID and has not expired at now; a token that
  // exists but fails either test is removed.
  std::optional<walletAuthToken> validWalletAuthToken(std::string_view merchantID, const std::string& tokenID,
                                                      store::Time now) EXCLUDES(mu_);

  RuntimeState snapshotRuntime() const EXCLUDES(mu_);
  void setRuntime(const RuntimeState& rt) EXCLUDES(mu_);

  // Whether the e-mail flows may put the issued token into their answers: the development switch is
  // on and the service listens on a loopback address only.
  bool emailTokenEchoAllowed() const;

  // The context of one node call: parent bounded by the node client's time-out.
  Context nodeCallContext(const Context& parent) const;

  const Config& config() const { return cfg_; }
  // The built-in seeds' hosts and domain from the configuration (checked by NewService).
  SeedRegistrySettings seedRegistrySettings() const;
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

  // ---- Merchant registration, wallet records and payment intents ----

  // A merchant with its first API key (whole key once in the answer), the key's policy and the
  // default merchant policy; no wallet. "merchant name required".
  Result<MerchantBootstrap> RegisterMerchant(const RegisterMerchantRequest& req);
  // A client-held wallet record (public metadata only; nothing is written to the wallet's
  // directory). An address the merchant already holds, in any letter case, answers that record.
  Result<WalletProvisionResult> CreateWallet(std::string_view merchantID, const CreateWalletRequest& req);
  // Soft delete; the answer map of the deletion.
  Result<json::Value> DeleteWallet(std::string_view merchantID, std::string_view walletID);
  // Scans the wallet (when the service holds its file) and answers its status.
  Result<json::Value> SyncWallet(std::string_view merchantID, std::string_view walletID);
  Result<json::Value> WalletBalance(std::string_view merchantID, std::string_view walletID);
  // Stores the intent at the merchant's next pooled receive address.
  Result<store::PaymentIntent> CreatePaymentIntent(std::string_view merchantID, const CreatePaymentIntentRequest& req);
  // Credits the wallet's outputs to the intent and confirms it once paid; the intent as stored
  // and the wallet's status map.
  Result<std::pair<store::PaymentIntent, json::Value>> RefreshPaymentIntent(std::string_view merchantID,
                                                                            std::string_view intentID);

  // ---- Transfer quote ----

  // The quote of the transfer req describes for the merchant. Errors only for a missing or foreign
  // wallet, a blank recipient, a zero amount and a failed wallet sync; everything else that keeps
  // the transfer back is in the quote. held: the caller's wallet lease, when it holds one, so that
  // a quote made inside a send never waits on the send's own lease.
  Result<TransferQuote> QuoteTransfer(std::string_view merchantID, const CreateTransferRequest& req,
                                      const store::WorkflowLease* held = nullptr);
  // A transfer of the wallet in a preparation state (other than excludeTransferID), after one
  // advance step under the wallet's lease: held when the caller has it, else taken as
  // "prepare-advance". None when nothing is preparing (no lease taken) or the step ended it.
  std::optional<ActivePreparation> recoverPreparationIfNeeded(std::string_view merchantID, std::string_view walletID,
                                                             std::string_view excludeTransferID,
                                                             const store::WorkflowLease* held = nullptr);

  Result<store::WalletRecord> mustMerchantWallet(std::string_view merchantID, std::string_view walletID);
  WalletSync syncWalletRecord(const store::WalletRecord* w, bool refreshStatuses);
  bool walletSecretsAvailable(const store::WalletRecord* w);
  json::Value nonCustodialWaitingStatus(const store::WalletRecord* w, std::string_view reason) const;
  // Emits "wallet.status_changed" when the status's fingerprint differs from the one last seen
  // for the wallet in this process; whether it did.
  bool emitWalletStatusIfChanged(const store::WalletRecord& w, const json::Value& status) EXCLUDES(mu_);
  store::MerchantPolicy defaultPolicy(std::string_view merchantID) const;
  Result<store::MerchantPolicy> getOrCreatePolicy(std::string_view merchantID);
  // Offers a wallet for consolidation after receipts: one preparation stage toward a round target
  // when the wallet is idle and holds more than five spendable outputs (status is the caller's
  // fresh sync). Runs under the wallet's "maintenance-prepare" lease; the error is the lease's or
  // the stage's, and a wallet that is not ready is no error. The first form is for callers that
  // ignore the outcome.
  void maybeStartWalletMaintenancePreparation(const store::WalletRecord& w, const json::Value& status,
                                              uint64_t target, std::string_view trigger);
  Status maybeStartWalletMaintenancePreparation(std::string_view merchantID, const store::WalletRecord* w,
                                                const json::Value* status, uint64_t explicitTarget,
                                                std::string_view trigger);
  // The maintenance target for the status map's balance (0: nothing to do).
  uint64_t defaultMaintenanceTarget(const json::Value& status, uint64_t explicitTarget) const;

  // The chain parameters handed to the wallet and address operations (made once per service).
  const params::ChainParams& chainParams() const { return params_; }
  RingWalletOps& ringWallet() { return *ringWallet_; }

  // ---- Transfer creation, build, reservation and broadcast ----

  // The whole send under the wallet's "send" lease: the stored transfer (or none), the answer map
  // (or none) and the error. The lease's own refusal comes back with no transfer.
  store::WorkflowOutcome CreateTransfer(std::string_view merchantID, const CreateTransferRequest& req);
  // The send's steps; lease is the wallet's "send" lease the caller holds.
  store::WorkflowOutcome createTransferUnlocked(std::string_view merchantID, const CreateTransferRequest& req,
                                                const store::WorkflowLease* lease);
  // The wallet's send lock, held from a build until its sent record is written (and through the
  // broadcast that follows), so that a sync of the wallet meanwhile releases none of the inputs
  // about to go out.
  Result<WalletSendHold> holdWalletSends(const std::string& walletDir);
  // Writes the wallet's sent record of a build about to be broadcast (state "sending"), under the
  // send lock the caller holds; wallet bookkeeping only, so its outcome is not looked at.
  void recordSending(const std::string& walletDir, const RingSendBuild& b, const std::string& to, uint64_t amount,
                     const std::string& memo, std::string idempotencyKey, std::string_view lastStatus);
  Result<RingSendBuild> buildRingSend(const std::string& walletDir, const std::string& to, uint64_t amount,
                                      uint64_t manualFee, double safety, uint64_t maxAutoFee, const std::string& memo,
                                      const json::Value* recentFeeStats);
  // The send status map, or the classified refusal. "0x" (lower case only) is dropped first.
  Result<json::Value> sendAndCheck(std::string_view rawHex);
  InputReservation reserveTransferInputs(const store::WalletRecord* w, std::string_view transferID,
                                         std::string_view attemptID, const Hash32& txid, std::chrono::seconds ttl);

  // ---- Split payments, transfer refresh, rebroadcast and cancel ----

  // Sends a split parent's children one after another under the send's lease: the parent, the
  // answer map ("split_group_id", "split_child_statuses") and the error that stopped the run.
  store::WorkflowOutcome executeSplitPaymentUnlocked(const store::WalletRecord& w, store::Transfer parent,
                                                     const CreateTransferRequest& req, std::string_view attemptID,
                                                     std::string_view groupID, const std::vector<uint64_t>& parts,
                                                     uint64_t buildFee, double feeSafety, uint64_t maxAutoFee,
                                                     const json::Value* recentFeeStats);
  // Asks the node about every child of the parent's newest group and derives the parent from
  // them; a parent already failed only has its broadcast children followed. The map holds
  // "split_group_id" and "split_children"; none when the parent has no group.
  store::WorkflowOutcome RefreshSplitTransfer(const store::Transfer& parent);
  // Follows one transfer from the node's view of its transaction: the transfer as stored after,
  // the status used (the node's status record, or a split parent's map) and the error. No lease:
  // the store's transition check decides races.
  store::WorkflowOutcome RefreshTransfer(std::string_view merchantID, std::string_view transferID);
  // Whether t is a claim that a send made and never got to build: "queued", no transaction, no
  // raw transaction stored. Under its wallet's lease such a row has no live sender.
  static bool isUnbuiltClaim(const store::Transfer& t);
  // Fails an unbuilt claim whose sender was cut off ("interrupted before build"), releases what
  // it reserved or froze in the wallet and emits "transfer.failed"; the transfer as stored after.
  // Nothing of it was sent, so nothing is sent later either.
  store::WorkflowOutcome failInterruptedClaim(const store::Transfer& t);
  // The runtime pass's step for an unbuilt claim: when no live holder has the wallet's lease, the
  // claim is failed under the lease (kind "send") at once; otherwise it is refreshed as any other.
  store::WorkflowOutcome settleUnbuiltClaim(std::string_view merchantID, const store::Transfer& t);
  // One bounded resend of a transfer the node does not see, recorded on the transfer.
  RebroadcastOutcome rebroadcastPendingTransferR1C22G(const store::Transfer& t);
  // Cancels a queued or preparing transfer; the transfer as stored after.
  Result<store::Transfer> CancelTransfer(std::string_view merchantID, std::string_view transferID);
  // Unfreezes the inputs of a transaction in the wallet and marks its sent record canceled.
  Status cancelWalletTxLocks(const std::string& walletDir, std::string_view txidHex);

  Result<json::Value> startAutoPreparation(const store::WalletRecord& w, store::Transfer& t, uint64_t manualFee,
                                           const Error& buildErr);

  // ---- Automatic preparation workflow ----

  // Plans, records in the wallet and broadcasts one consolidation stage toward targetAmount; up to
  // four attempts past duplicate key image conflicts, each skipping the inputs just tried. t
  // serves only for its id and merchant id.
  PreparationStageOutcome tryAutoPreparationStage(const store::WalletRecord* w, const store::Transfer* t,
                                                  uint64_t targetAmount, int inputCap, int64_t selectionSkip,
                                                  int64_t stage, uint64_t maxPreparationFee);
  // One advance step of a stored preparing transfer (no-op for another state). The caller holds
  // the wallet's workflow lease: the runtime pass as "runtime-prepare-advance", the recovery as
  // "prepare-advance".
  Status advancePreparingTransfer(const store::Transfer& t);
  // The merchant's newest transfer of the wallet in a preparation state, other than excludeTransferID.
  Result<std::optional<store::Transfer>> activePreparingTransferForWallet(std::string_view merchantID,
                                                                          std::string_view walletID,
                                                                          std::string_view excludeTransferID);

  // ---- Client-signed transfer intents and records ----

  // A fifteen-minute pre-approval of the transfer req describes, stored with its hash.
  Result<store::TransferIntent> CreateClientTransferIntent(std::string_view merchantID,
                                                           const CreateClientTransferIntentRequest& req);
  // The stored intent when req matches it, checked in a fixed order (reference, existence and
  // owner, state, expiry, hash in constant time, payload, fee cap). It does not use the intent up.
  Result<store::TransferIntent> verifyClientTransferIntent(std::string_view merchantID,
                                                           const ClientSignedTransferRecordRequest& req);
  // Uses the verified intent up before anything is broadcast, so one pre-approval pays once: of
  // concurrent claims one wins, the others get "transfer intent is not approved or already used".
  Status claimClientTransferIntent(const store::TransferIntent& intent);
  // verifyClientTransferIntent, then claimClientTransferIntent: what the submit and record routes run.
  Result<store::TransferIntent> verifyAndClaimClientTransferIntent(std::string_view merchantID,
                                                                   const ClientSignedTransferRecordRequest& req);
  // Gives a claimed intent back when its broadcast failed, so the page may retry until expiry.
  Status releaseClientTransferIntentClaim(const store::TransferIntent& intent);
  // Records the client's transaction once per merchant and txid (and idempotency key), with the
  // state its status map stands for, and emits its events.
  Result<store::Transfer> recordClientSignedTransferSubmit(std::string_view merchantID,
                                                           const ClientSignedTransferRecordRequest& req,
                                                           const json::Value& status);
  // Asks the node for the status of req's txid and records the transfer from it.
  ClientRecordOutcome RecordClientSignedTransferByTxID(std::string_view merchantID,
                                                       const ClientSignedTransferRecordRequest& req);

  // Stores the wallet-side gauges the metrics page shows (fixed figures, seed registry size, node
  // readiness and block height, age of the last runtime pass); every failure is silent.
  void recordR1C18Metrics(const Context& ctx) EXCLUDES(mu_);

  // The passes of the two loops.
  void processWebhookOutbox(const Context& ctx);
  void processCommercialRuntimePass(const Context& ctx) EXCLUDES(mu_);
  // Whether the runtime pass visits t at now: every transfer not final, and two kinds of failed
  // ones that can still change (one dropped from sight, for a week; a split parent with a
  // broadcast child not yet final).
  bool runtimeFollowsTransfer(const store::Transfer& t, store::Time now);

  // ---- Node map heartbeats (gyl_nodes.cpp) ----
  // Stores an accepted heartbeat's node under its id at nowUnix, replacing the id's earlier entry.
  // A signed heartbeat passes its nonce key, which is refused when already remembered and is
  // remembered when the node is stored.
  GylHeartbeatOutcome storeGylHeartbeat(GylNodeLocation node, int64_t nowUnix, const GylNonceKey* nonce)
      EXCLUDES(gylNodeMu_);
  // Appends the live heartbeat nodes whose ids the list does not hold (deleting the expired ones on
  // the way) and normalises the result.
  std::vector<GylNodeLocation> appendGylHeartbeatNodes(std::vector<GylNodeLocation> nodes) EXCLUDES(gylNodeMu_);

 private:
  friend Result<std::unique_ptr<Service>> NewService(Config cfg);
  // The send of a transfer whose row is claimed: quote, build, reservation, broadcast, outcome.
  // t carries the outcome for the caller's exit step.
  store::WorkflowOutcome sendClaimedTransfer(const store::WalletRecord& w, store::Transfer& t,
                                             const CreateTransferRequest& req, std::string_view attemptID,
                                             const store::WorkflowLease* lease);
  // The hourly pruning of rate-limit buckets, API-key usage counters and reconciliation rows.
  void pruneIfDue(store::Time now) EXCLUDES(mu_);
  Service(Config cfg, std::unique_ptr<store::Store> st, std::shared_ptr<rpcclient::Client> rpc,
          std::vector<net::IPNet> webhookAllowedNets);

  const Config cfg_;
  const Clock* clock_;
  const params::ChainParams params_;
  std::unique_ptr<RingWalletOps> ownedRingWallet_;  // the library adapter when cfg_ names none
  RingWalletOps* ringWallet_;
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
  store::Time lastPruneAt_ GUARDED_BY(mu_){};  // unset: the first pass prunes

  Mutex gylNodeMu_;
  std::map<std::string, GylNodeLocation> gylNodeHeartbeats_ GUARDED_BY(gylNodeMu_);
  std::map<GylNonceKey, int64_t> gylHeartbeatNonces_ GUARDED_BY(gylNodeMu_);  // accepted at, Unix seconds

  Mutex loopsMu_;
  std::unique_ptr<ThreadGroup> loops_ GUARDED_BY(loopsMu_);
};

// Validates and completes cfg, prepares the directories, opens the store and builds the service.
// On any error no service exists and nothing is left running.
Result<std::unique_ptr<Service>> NewService(Config cfg);

}  // namespace kwo::product::service
