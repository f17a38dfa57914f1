// The merchant store: the one SQLite database of the merchant service. Every SQL statement of the
// service is a method of Store; each group of record families adds its section below and its own
// .cpp file, and its records (with their JSON) live in files of their own.
//
// Threads: the store has exactly one connection, guarded by the sqlite::Database mutex, so
// statements of all threads run one at a time. Every method takes the connection through conn():
// while a thread runs inside WithTransaction, conn() hands that thread the transaction's
// connection, so a store call nested in a transaction joins it instead of waiting for itself.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <thread>

#include <optional>
#include <span>
#include <vector>

#include "base/error.h"
#include "base/json.h"
#include "base/mutex.h"
#include "base/timefmt.h"
#include "product/store/accounts.h"
#include "product/store/records.h"
#include "product/store/sealed_secret.h"
#include "product/store/split_child.h"
#include "product/store/transfer.h"
#include "product/store/transfer_intent.h"
#include "product/store/wallet_auth_key.h"
#include "product/store/workflow.h"
#include "sqlite/sqlite.h"
#include "wallet/store/store.h"

namespace kwo::product::store {

// The one not-found error, for operations that must report a missing row; lookups return an
// absent result instead.
inline const ErrorId ErrNotFound{"record not found"};
// A unique index that guards money or identity is absent after migration (old rows violate it).
inline const ErrorId ErrMissingCriticalIndex{"merchant database index is missing"};
// A transfer move that is neither a direct transition nor a multi-step advance; nothing written.
inline const ErrorId ErrIllegalTransferTransition{"illegal transfer transition"};
// A desired transfer state that is none of the seven.
inline const ErrorId ErrUnknownTransferState{"unknown transfer state"};
// The wallet's lease stayed with another holder until the wait ran out, or a held lease passed
// down no longer covers the wallet; the message names the lock id that holds it.
inline const ErrorId ErrWalletWorkflowBusy{"wallet is busy with active workflow lock"};
// A workflow threw; the message carries what it threw.
inline const ErrorId ErrWalletWorkflowPanic{"wallet workflow panic"};
// API-key request refusals; the caller answers each as unauthorised with this text.
inline const ErrorId ErrAPIKeyGraceExpired{"api key rotation grace period expired"};
inline const ErrorId ErrAPIKeyPolicyMissing{"api key policy missing"};
inline const ErrorId ErrAPIKeyMissingScope{"api key missing required scope"};  // ": <scope>" follows
inline const ErrorId ErrAPIKeyIPNotAllowed{"api key ip not allowed"};

// The values of one acknowledgement of a client-submitted transaction.
struct ClientTransferSubmitACK {
  std::string merchantID;
  std::string walletID;
  std::string intentID;
  std::string intentHash;
  std::string idempotencyKey;
  std::string localTxIDPreview;
  std::string localWTxIDPreview;
  int64_t submitHTTPStatus = 0;
  std::string submitState;
  std::string nodeRPCResultJSON;
  bool nodeRPCAccepted = false;
  std::string acceptedTxID;
  std::string acceptedWTxID;
  int64_t rawTxBytes = 0;
  std::string errorText;
};

// A key that authenticated, with its merchant (the key without plaintext or hash).
struct AuthenticatedAPIKey {
  Merchant merchant;
  APIKey key;
};

// A request that passed every test of the key's policy.
struct AuthenticatedAPIRequest {
  Merchant merchant;
  APIKey key;
  APIKeyPolicy policy;
};

// The newest active rotation of a key; an empty State (and the unset time) when there is none.
struct APIKeyRotationState {
  std::string State;
  Time GraceUntil{};
};

// How stale a key's last-use stamp may get: a use writes the stamp only when the stored one is
// at least this old, so the stamp is the first use of each such stretch, not the latest use.
inline constexpr std::chrono::seconds kAPIKeyStampInterval{60};

// A key's row as the store's key reads select it (for the store's own files): id, merchant_id,
// label, prefix, created_at, updated_at, last_used_at, from the first column on.
APIKey apiKeyFromColumns(const sqlite::Statement& st);

// An outbox row as the delivery loop reads it.
struct WebhookOutboxItem {
  std::string ID;
  std::string EventID;
  std::string EndpointID;
  int64_t SequenceNo = 0;
  std::string DeliveryID;
  std::string State;
  std::string PayloadJSON;
  Time CreatedAt{};
  Time UpdatedAt{};
};

struct StoreOptions {
  // Source of every "now" the store writes; the system clock when null. Must outlive the store.
  const Clock* clock = nullptr;
  // Start even when a guarding unique index could not be made (one warning line per index).
  // Only for an operator who repairs the offending rows while the service keeps running.
  bool allowMissingCriticalIndexes = false;
  // The wallet workflow lease: how long an acquisition keeps trying, how long it sleeps between
  // attempts, how long a taken or renewed lease holds (whole seconds: expires_at is Unix seconds)
  // and how often its holder renews it. Waits are real time; expiry is the store's clock.
  std::chrono::milliseconds leaseWait{45000};
  std::chrono::milliseconds leasePoll{250};
  std::chrono::seconds leaseTTL{900};
  std::chrono::milliseconds leaseHeartbeat{60000};
};

class Store {
 public:
  // ---- Store, schema and migrations ----

  // Opens (creating with mode 0600 when absent) the database at path, makes the connection
  // settings (WAL, busy time-out 5000 ms, synchronous NORMAL) and brings the schema up to date.
  // A file that is not a readable database fails with SQLite's message and is not written.
  static Result<std::unique_ptr<Store>> Open(const std::string& path, const StoreOptions& opts = {});
  ~Store();
  Store(const Store&) = delete;
  Store& operator=(const Store&) = delete;

  // Closes the database; every later statement fails with sqlite::ErrClosed.
  Status Close();

  // Whether table has a column named exactly col (byte for byte, case-sensitive).
  Result<bool> columnExists(std::string_view table, std::string_view col);

  // Row counts of merchants, api_keys, wallets, payment_intents, transfers, webhook_endpoints,
  // events and webhook_deliveries; "count %s: %w" on the first failure.
  Result<std::map<std::string, int64_t>> DebugCounts();

  // ---- Merchant records ----
  //
  // Lookups give none for a missing row; lists come newest first (created_at descending, rows
  // of one second in the database's order) unless said otherwise.

  Status CreateMerchant(const Merchant& m);
  Result<std::optional<Merchant>> GetMerchant(std::string_view id);
  Result<std::vector<Merchant>> ListMerchants();
  // Stores hashAPIKey of k.Plaintext, never the key; state "active", last use unset.
  Status CreateAPIKey(const APIKey& k);
  // The active key whose digest matches, with its merchant; none (without a query) for a blank
  // key and for no match. Stamps the last use (a failed stamp is ignored) when the stored stamp
  // is kAPIKeyStampInterval old or more (or ahead of the clock); the key returned carries the
  // last use read before the stamp.
  Result<std::optional<AuthenticatedAPIKey>> AuthenticateAPIKey(std::string_view plaintext);

  Status CreateWallet(const WalletRecord& w);
  // Whatever the wallet's state.
  Result<std::optional<WalletRecord>> GetWallet(std::string_view id);
  // Wallets not "deleted".
  Result<std::vector<WalletRecord>> ListWallets(std::string_view merchantID);
  // Wallets of every merchant at the trimmed address, not "deleted".
  Result<std::vector<WalletRecord>> ListWalletsByAddress(std::string_view address);
  // Marks the merchant's wallet "deleted"; ErrNotFound when no row changed (unknown, another
  // merchant's, or already deleted). The row stays.
  Status DeleteWallet(std::string_view merchantID, std::string_view walletID);

  Result<std::optional<PaymentIntent>> GetPaymentIntent(std::string_view id);
  Result<std::vector<PaymentIntent>> ListPaymentIntents(std::string_view merchantID);
  // An unknown id changes nothing and is no error; the unset time clears confirmed_at.
  Status UpdatePaymentIntentState(std::string_view id, std::string_view state, uint64_t credited, Time confirmedAt);

  // Adds one row (every text trimmed); nothing is deduplicated.
  Status RecordClientTransferSubmitACK(const ClientTransferSubmitACK& a);
  // The merchant's acknowledgements (of one intent when intentID is not blank), newest first, at
  // most limit when it lies in 1..100, else 20. node_rpc_result_json is present only when stored.
  Result<std::vector<std::map<std::string, json::Value>>> ListClientTransferSubmitACKs(std::string_view merchantID,
                                                                                        std::string_view intentID,
                                                                                        int64_t limit);

  // The secret is sealed when a data encryption key is set; reads open it (a value stored
  // without the seal prefix reads unchanged; one that cannot be opened fails the read).
  Status CreateWebhookEndpoint(const WebhookEndpoint& w);
  // Active endpoints only.
  Result<std::vector<WebhookEndpoint>> ListWebhookEndpoints(std::string_view merchantID);
  Result<std::optional<WebhookEndpoint>> GetWebhookEndpoint(std::string_view id);

  Status CreateEvent(const Event& e);
  // At most limit when above 0, else all.
  Result<std::vector<Event>> ListEvents(std::string_view merchantID, int64_t limit);
  // Oldest first after the cursor (since, afterID), ordered by (created_at, id); limit 100 when 0
  // or less. Ids are random, so an event written later in a second already read past may sort
  // before the cursor and never come: readers that must see every event use ListEventsAfterSeq.
  Result<std::vector<Event>> ListEventsSince(std::string_view merchantID, Time since, std::string_view afterID,
                                             int64_t limit);
  // Oldest first by sequence (the rowid, which only grows) after afterSeq; limit 100 when 0 or
  // less. Continue from the Seq of the last event returned.
  Result<std::vector<SequencedEvent>> ListEventsAfterSeq(std::string_view merchantID, int64_t afterSeq, int64_t limit);
  // The sequence of the merchant's newest event (by sequence) created before `before`, 0 when none:
  // where a reader starts that must see every event created from `before` on.
  Result<int64_t> LastEventSeqBefore(std::string_view merchantID, Time before);

  // ---- Wallet authorisation values ----

  // Stores the values of k.WalletID unless the wallet has some already: the first values stand, so
  // a later registration of the same address never replaces what authorisations are checked against.
  Status PutWalletAuthKey(const WalletAuthKey& k);
  Result<std::optional<WalletAuthKey>> GetWalletAuthKey(std::string_view walletID);

  // ---- Webhook outbox, rate-limit buckets and stored metrics ----
  //
  // Bookkeeping writes (queueing, outcomes, metrics) report nothing: a failure leaves the row
  // missing or unchanged. Metrics are set, never added to.

  // Takes the merchant's next sequence number and inserts the "pending" row in one transaction,
  // so two queuers never share a number.
  void RecordWebhookOutbox(std::string_view eventID, std::string_view endpointID, std::string_view merchantID,
                           std::string_view payloadJSON);
  // Rows in "pending" or "retry" that are due, by next attempt then update time; limit 32 when 0
  // or less.
  Result<std::vector<WebhookOutboxItem>> ListPendingWebhookOutbox(int64_t limit);
  // "delivered", "dead_letter" (with a dead letter carrying payloadJSON) or any other state; the
  // reason is cut to its first 500 bytes.
  void MarkWebhookOutbox(std::string_view id, std::string_view state, std::string_view reason,
                         std::string_view payloadJSON);
  // Counts a failed attempt: true when it reached the limit (8 when 0 or less) and the row became
  // a dead letter; else the row waits 30 s doubled per earlier failure (3840 s once past 1920).
  bool MarkWebhookOutboxRetry(std::string_view id, std::string_view reason, int64_t attemptLimit);
  // Back to "pending" with no attempts, only for a row of the merchant's endpoints; ErrNotFound
  // otherwise.
  Status ResetWebhookOutboxForMerchant(std::string_view merchantID, std::string_view outboxID);
  // Queues the merchant's dead letter again as a new row; the dead letter stays. ErrNotFound for
  // another merchant's or an unknown one.
  Result<std::string> ReplayWebhookDeadLetterForMerchant(std::string_view merchantID, std::string_view deadLetterID);

  // One fixed-window token of the bucket, shared with every process on the database: read,
  // refill and take are one transaction. Every store failure denies.
  bool TakeRateLimitToken(std::string_view key, int64_t limit, std::chrono::nanoseconds window);
  // Deletes buckets whose window ended before `before` (they would refill on next use anyway);
  // the number deleted.
  Result<int64_t> PruneRateLimitBuckets(Time before);

  void RecordMetric(std::string_view name, double value);
  // Every stored metric; empty when the table cannot be read.
  std::map<std::string, double> MetricsSnapshot();
  // Recomputes the fifteen gauges; a count that fails leaves its stored value.
  void RefreshCommercialMetrics();

  // ---- API-key request authentication, rotations and 2FA secret sealing ----

  // Inserts the policy, or replaces scopes, allowed IPs and last rotation of the key's row.
  Status UpsertAPIKeyPolicy(const APIKeyPolicy& p);
  Result<std::optional<APIKeyPolicy>> GetAPIKeyPolicy(std::string_view apiKeyID);
  // In order: the key (none for no active key), an expired rotation grace (revokes the key and
  // expires its rotations), the policy, the scope, the client IP; then counts the request in the
  // key's usage row of the current minute. The tests are one read of the database (a revocation
  // committed before it is seen); the only write is the key's stamp when it is due. The count is
  // kept in memory and written by the store's next write transaction, or before any other
  // statement this store runs (conn()), so every reader through the store sees it; a crash loses
  // the counts not yet written, and another process sees them only once they are.
  Result<std::optional<AuthenticatedAPIRequest>> AuthenticateAPIKeyRequest(std::string_view plaintext,
                                                                           std::string_view ip,
                                                                           std::string_view requiredScope);
  // The merchant's active keys, oldest first, without plaintext or revocation time.
  Result<std::vector<APIKey>> ListAPIKeys(std::string_view merchantID);
  // By id alone.
  Status RevokeAPIKey(std::string_view id);
  Status RecordAPIKeyRotation(std::string_view oldID, std::string_view newKeyID, Time graceUntil);
  Result<APIKeyRotationState> ActiveRotationForAPIKey(std::string_view apiKeyID);
  // Revokes the old keys of active rotations whose grace has passed (an unset grace counts as
  // passed) and expires those rotations; the number expired, 0 on failure.
  int64_t ExpireAPIKeyRotations();
  // Deletes usage rows whose minute ended at or before `before`; the number deleted.
  Result<int64_t> PruneAPIKeyUsageCounters(Time before);

  // Blank clears the key; otherwise normalizeDataEncryptionKey's key, or its error with the key
  // left as it was. Set when the service starts, before requests are served.
  Status SetDataEncryptionKey(std::string_view secret);
  bool hasDataEncryptionKey() const;
  Result<std::string> sealTwoFASecret(std::string_view secret) const;
  Result<std::string> openTwoFASecret(std::string_view stored) const;

  // ---- Transfer records and transfer state machine ----
  //
  // Every state word given passes through canonicalTransferState. Reading the stored state and
  // writing the new one is one atomic step (a transaction around both), so no other writer comes
  // between the transition check and the write; each step of a multi-step advance is such a step
  // of its own, and the steps written stay when a later one fails.

  // Inserts t as "queued" and walks it to t's state. A second non-empty idempotency key of one
  // merchant fails the insert (sqlite::ErrUniqueConstraint) and nothing else happens; a state that
  // is none of the seven fails with ErrUnknownTransferState, the row staying "queued".
  Status CreateTransfer(const Transfer& t);
  // For a row already stored (by an earlier CreateTransfer that did not finish): writes t's
  // status and execution fields as CreateTransfer does after its insert, then moves the row to
  // t's state by UpdateTransferStatus's rules.
  Status CompleteTransfer(const Transfer& t);
  Result<std::optional<Transfer>> GetTransfer(std::string_view id);
  // The key is trimmed; an empty one finds nothing without a query. Compared exactly.
  Result<std::optional<Transfer>> FindTransferByIdempotency(std::string_view merchantID, std::string_view key);
  Result<std::optional<Transfer>> FindTransferByTxID(std::string_view merchantID, std::string_view txid);
  // Newest first (created_at), no limit.
  Result<std::vector<Transfer>> ListTransfers(std::string_view merchantID);
  // The merchant's transfers of the wallet whose state holds "preparing" in any letter case, newest
  // first (created_at) as ListTransfers has them: the rows a preparation-state check can accept,
  // read without loading the rest of a long history. The caller still applies its own check.
  Result<std::vector<Transfer>> ListPreparationCandidates(std::string_view merchantID, std::string_view walletID);
  // The fees above 0 of the merchant's transfers in state "confirmed", "pending" or "sending", in
  // no particular order: what the fee statistics read, without loading whole rows.
  Result<std::vector<uint64_t>> ListTransferFeeSamples(std::string_view merchantID);
  // For the public feed: confirmed, pending and preparing transfers with an amount, newest first
  // by confirmation (else update) time, at most limit (8 when 0 or less); the wallet-preparation
  // transfers are dropped after the limit, so fewer may come back.
  Result<std::vector<Transfer>> ListRecentPublicTransfers(int64_t limit);
  // A direct transition writes state and both status texts as given, the txid only when not
  // empty, fee and vweight only above 0, confirmed_at only when set; a multi-step advance walks.
  Status UpdateTransferStatus(std::string_view id, std::string_view state, std::string_view lastStatus,
                              std::string_view lastError, std::string_view txid, uint64_t fee, uint64_t vweight,
                              Time confirmedAt);
  // Direct transitions only. The workflow document (when not blank) and the state go into every
  // preparation job of the transfer too (that write's failure is ignored).
  Status UpdateTransferWorkflow(std::string_view id, std::string_view state, std::string_view lastStatus,
                                std::string_view lastError, std::string_view workflowJSON);
  // A direct transition writes every execution field exactly as given (empty texts and zeros
  // clear); a multi-step advance keeps what is empty and walks. workflowJSON is not stored.
  Status UpdateTransferExecution(std::string_view id, std::string_view txid, std::string_view rawTxHex, uint64_t fee,
                                 uint64_t vweight, std::string_view state, std::string_view lastStatus,
                                 std::string_view lastError, std::string_view workflowJSON, Time confirmedAt);
  // The one step out of a final state: a transfer failed as dropped from the node ("failed" with
  // last status "expired_dropped") whose transaction was mined after all becomes "confirmed" with
  // the texts, fees and time given (txid kept when empty, fee and vweight when 0). Any other row
  // is refused as the state machine refuses it ("illegal transfer transition %s -> confirmed").
  Status ConfirmDroppedTransfer(std::string_view id, std::string_view lastStatus, std::string_view lastError,
                                std::string_view txid, uint64_t fee, uint64_t vweight, Time confirmedAt);
  // Rebroadcast bookkeeping, whatever the state; the texts are stored as given.
  Status UpdateTransferRebroadcastR1C22G(std::string_view id, int64_t attempts, Time lastAt,
                                         std::string_view resultJSON, std::string_view minerJSON);

  // ---- Wallet workflow lease, transfer attempts, input reservations, jobs and split plans ----
  //
  // Bookkeeping writes without an error result ignore failures: a statement that fails leaves
  // its row absent or unchanged. Attempt, split-child and group states pass through
  // canonicalTransferState; reservation, preparation-job and maintenance-job states are written
  // as given.

  using WorkflowFn = std::function<WorkflowOutcome(const WorkflowLease&)>;
  // Runs fn while holding the wallet's lease (one row of wallet_locks, shared by every process
  // that opens the file), with a job row of the kind ("send" when blank) going from "running" to
  // "done", "failed" (fn returned an error; its results come back unchanged) or "panic" (fn
  // threw: absorbed into "wallet workflow panic: <what>"). A blank wallet id runs fn at once
  // with an empty lease and writes nothing. The lease is polled for, one short transaction per
  // attempt, until leaseWait runs out ("wallet %s is busy with active workflow lock %s"); an
  // expired row is taken over, and so at once is the row of a gone holder of this host (see
  // lease_holder.h; holders elsewhere keep their row until it expires). A heartbeat thread renews
  // the row while fn runs, and the row is deleted afterwards only while it is still ours.
  // held: the lease the caller already holds. For the same wallet, and while the row still names
  // it, fn runs at once under it with a job row of its own and the lease row is left alone (the
  // holder keeps renewing and releases it); otherwise the busy error comes at once.
  WorkflowOutcome WithWalletWorkflowLock(std::string_view walletID, std::string_view kind,
                                         std::string_view transferID, const WorkflowFn& fn,
                                         const WorkflowLease* held = nullptr);
  // Whether the wallet's lease is held now: a row that has not expired and whose holder is not
  // known to be gone. A failed read counts as held.
  bool WalletLeaseHeld(std::string_view walletID);

  // The attempt id is returned even when the insert fails.
  std::string CreateTransferAttempt(std::string_view transferID, std::string_view walletID, std::string_view state);
  // Blank id: nothing. The txid is kept when empty; the error text always replaced.
  void UpdateTransferAttempt(std::string_view attemptID, std::string_view state, std::string_view txid,
                             std::string_view errorText);

  // One "reserved" row per input, expiring after ttl; an input whose output already has an
  // active reservation in the wallet is refused by the unique index and gets no id. The ids of
  // the rows inserted, in input order; nothing for a blank wallet or transfer id or no inputs.
  std::vector<std::string> CreateOutputReservations(std::string_view walletID, std::string_view transferID,
                                                    std::string_view attemptID, std::string_view txidHex,
                                                    std::span<const wallet::store::OwnedOutput> inputs,
                                                    std::chrono::seconds ttl);
  // These move active ("reserved", "broadcasted") rows only; the other states are final.
  void UpdateReservationsForTransfer(std::string_view transferID, std::string_view state);
  void UpdateReservationsForAttempt(std::string_view attemptID, std::string_view state);
  // An empty txid moves every active row of the attempt; another only the rows with that txid.
  void UpdateReservationsForAttemptTx(std::string_view attemptID, std::string_view txid, std::string_view state);
  void UpdateReservationsForTx(std::string_view txid, std::string_view state);
  // "reserved" rows whose expiry is set and past become "expired"; the number moved (0 on failure).
  int64_t ReleaseExpiredReservations();

  void RecordPreparationJob(std::string_view merchantID, std::string_view walletID, std::string_view transferID,
                            std::string_view state, uint64_t targetAmount, int64_t inputCount, uint64_t vweight,
                            std::string_view txid, std::string_view metadataJSON);
  // The metadata of the transfer's most recently updated preparation job; ErrNotFound when none.
  Result<std::string> LatestPreparationWorkflow(std::string_view transferID);
  // A blank kind is stored as "optimization"; the id is returned even when the insert fails.
  std::string CreateMaintenanceJob(std::string_view merchantID, std::string_view walletID, std::string_view kind,
                                   std::string_view state, std::string_view metadataJSON);
  // Blank id: nothing. Empty metadata keeps the stored one.
  void UpdateMaintenanceJob(std::string_view jobID, std::string_view state, std::string_view metadataJSON);

  // A "planned" group recording total as given and one "queued" child per part, numbered from 1.
  // No parts: an empty group id and nothing written.
  std::string RecordTransferSplitPlan(std::string_view merchantID, std::string_view parentTransferID, uint64_t total,
                                      std::span<const uint64_t> parts);
  // Keeps the stored txid when the given one is empty and the fee when 0; always replaces the error.
  Status UpdateSplitChild(std::string_view childID, std::string_view childTxID, std::string_view state,
                          std::string_view errorText, uint64_t fee);
  // The same by (group, sequence); a non-empty reference goes to both child_transfer_id and child_txid.
  Status UpdateSplitChildBySequence(std::string_view groupID, int64_t sequenceNo, std::string_view childRef,
                                    std::string_view state, std::string_view errorText, uint64_t fee);
  Result<std::vector<SplitPaymentChild>> ListSplitChildren(std::string_view groupID);
  // The parent's most recently created group; ErrNotFound when none.
  Result<std::string> SplitGroupByParent(std::string_view parentTransferID);
  void UpdateTransferGroupState(std::string_view groupID, std::string_view state);

  // ---- Payment credits, address pool and transfer intents ----
  //
  // An output counts at most once for a whole merchant: the unique indexes over (intent, txid,
  // gidx) and (merchant, txid, gidx) decide which claim wins, so crediting needs no transaction.

  // Credits the unspent, non-change, non-zero outputs to the intent (refused inserts skipped) and
  // answers its credited sum; a non-zero sum adds a reconciliation row and a
  // "credited_outputs_scanned" event on every call. A pool intent is credited only by scanner
  // reports: it sets the pool metric to 1 and answers the sum. No intent: 0.
  uint64_t RecordPaymentOutputCredits(const PaymentIntent* pi, std::span<const wallet::store::OwnedOutput> outputs);
  // Whether the intent has an "active" assignment (false when the count cannot be read).
  bool PaymentIntentUsesAddressPool(std::string_view intentID);
  // The sum of the intent's "credited" credits; 0 when none or unreadable.
  uint64_t SumPaymentCredits(std::string_view intentID);
  // Credits one output the scanner saw at receiveAddress, after testing the address against the
  // intent's assignment or its own address. A mismatch answers the current sum with its error and
  // writes nothing; a repeated report credits nothing new but adds reconciliation and event rows.
  CreditOutcome RecordAddressLevelPaymentOutput(const PaymentIntent* pi, std::string_view receiveAddress,
                                                int64_t subaddressIndex, std::string_view txid, uint64_t gidx,
                                                uint64_t amount);
  // Stores the intent, first assigning the merchant's next "available" pool row (lowest derived
  // index, then oldest) when the intent has no address: all in one transaction. The pool row's id,
  // empty when the intent brought its own address; ErrNotFound (nothing stored) when no row is
  // available.
  Result<std::string> AllocateAddressAndCreatePaymentIntent(PaymentIntent pi);
  // Provisions pool rows as "available"; an address already pooled (for any merchant) is skipped.
  // The number of rows added.
  Result<int64_t> AddAddressPoolRows(std::string_view merchantID, std::string_view walletID,
                                     std::span<const PoolAddress> rows);
  // Deletes reconciliation rows and "credited_outputs_scanned" events created before `before`,
  // keeping each intent's newest one of each; the number of rows deleted.
  Result<int64_t> PrunePaymentReconciliations(Time before);

  Status CreateTransferIntent(const TransferIntent& t);
  Result<std::optional<TransferIntent>> GetTransferIntent(std::string_view id);
  // "approved" -> "used" at usedAt; any other state or no row is left alone without an error.
  Status MarkTransferIntentUsed(std::string_view id, Time usedAt);
  // The same move, answering whether this call made it: of two concurrent claims exactly one wins.
  Result<bool> ClaimTransferIntent(std::string_view id, Time usedAt);
  // Undoes a claim whose broadcast failed: "used" -> "approved" with the use time cleared.
  Status ReleaseTransferIntentClaim(std::string_view id);

  // ---- Account records ----
  //
  // E-mails are stored and looked up trimmed and lower-cased. User reads open the stored 2FA
  // secret; one that cannot be opened fails the read (and a list) and the row stays as it is.
  // Lookups give none for no row; updates of an unknown id succeed silently.

  Result<int64_t> UserCount();
  // Seals the secret first (its failure writes nothing); a second e-mail in one merchant fails
  // on the unique index.
  Status CreateUser(const User& u, std::string_view passwordHash, std::string_view passwordSalt,
                    std::string_view twoFASecret);
  Result<std::optional<UserWithSecrets>> GetUserByEmail(std::string_view merchantID, std::string_view email);
  Result<std::optional<UserWithSecrets>> GetUser(std::string_view id);
  // The oldest user with that e-mail in any merchant: login addresses are unique service-wide.
  Result<std::optional<UserWithSecrets>> FindUserByEmailAnyMerchant(std::string_view email);
  // Oldest first, no limit.
  Result<std::vector<User>> ListUsers(std::string_view merchantID);
  Status UpdateUserState(std::string_view id, std::string_view state);
  Status UpdateUserPassword(std::string_view id, std::string_view passwordHash, std::string_view passwordSalt);
  // An empty secret stays empty; a sealing failure writes nothing.
  Status UpdateUserTwoFA(std::string_view id, std::string_view secret, bool enabled);
  Status MarkUserEmailVerified(std::string_view id);
  Status TouchUserLogin(std::string_view id);
  // True only when step raises the user's last accepted TOTP step, so a code is never replayed.
  Result<bool> AcceptTOTPStep(std::string_view userID, int64_t step);

  // Only the token's hash is stored.
  Status CreateSession(const UserSession& s, std::string_view tokenHash);
  // The session with that hash: only an active one, or one in any state (active, revoked).
  // Expiry is the caller's test.
  enum class SessionStates { Active, Any };
  Result<std::optional<UserSession>> GetSessionByTokenHash(std::string_view tokenHash,
                                                           SessionStates states = SessionStates::Active);
  // Whatever the state; a zero time is stored as 0.
  Status TouchSession(std::string_view id, Time expiresAt, Time stepUpAt);
  // Active sessions, newest first, expired ones included.
  Result<std::vector<UserSession>> ListSessions(std::string_view userID);
  Status RevokeSession(std::string_view id);
  // Every active session of the user except exceptID (when not blank).
  Status RevokeUserSessions(std::string_view userID, std::string_view exceptID);

  // Replaces the user's codes: delete, then one "active" row per hash (not atomic: stops at the
  // first failed insert).
  Status CreateRecoveryCodes(std::string_view userID, std::span<const std::string> hashes);
  Status DeleteRecoveryCodes(std::string_view userID);
  // True only when one active code moved to "used": a code works once, also under concurrency.
  Result<bool> ConsumeRecoveryCode(std::string_view userID, std::string_view codeHash);
  Status CreateEmailToken(const EmailToken& t, std::string_view tokenHash);
  // Single use: none for no active token, for a late one (marked "expired") and for one another
  // request consumed first; else the token, now "used".
  Result<std::optional<EmailToken>> ConsumeEmailToken(std::string_view kind, std::string_view tokenHash);

  // Replaces every column but merchant_id and created_at when the merchant has a row.
  Status UpsertMerchantPolicy(const MerchantPolicy& p);
  Result<std::optional<MerchantPolicy>> GetMerchantPolicy(std::string_view merchantID);
  Status CreateBeneficiary(const Beneficiary& b);
  Status UpdateBeneficiaryState(std::string_view id, std::string_view state, Time activationAt);
  // Exact address, any state.
  Result<std::optional<Beneficiary>> GetBeneficiaryByAddress(std::string_view merchantID, std::string_view address);
  // Every state, newest first.
  Result<std::vector<Beneficiary>> ListBeneficiaries(std::string_view merchantID);
  // Pending rows whose activation time is set and not after now become active.
  Status ActivateReadyBeneficiaries(std::string_view merchantID, Time now);
  Status AppendAuditLog(const AuditLog& a);
  // Newest first; limit 1..500 as given, any other value 100.
  Result<std::vector<AuditLog>> ListAuditLogs(std::string_view merchantID, int64_t limit);
  Result<std::vector<SecurityEvent>> ListSecurityEvents(std::string_view merchantID, int64_t limit);

  // The store's clock (the one StoreOptions named, or the system clock).
  const Clock& clock() const { return *clock_; }

  // Runs fn between BEGIN IMMEDIATE and COMMIT (rolled back when fn fails); every store call fn
  // makes on this thread goes through the transaction. Other threads wait for the connection
  // until it ends. Nested on the same thread, fn joins the transaction already open.
  Status WithTransaction(const std::function<Status()>& fn);

  // Runs fn inside a write transaction shared with the other threads that ask at the same time:
  // the caller that finds no batch being written takes the connection and runs, in one BEGIN
  // IMMEDIATE ... COMMIT, every fn that queued meanwhile (its own first), so a burst of small
  // writes from many requests costs one lock hand-off, one commit and one WAL append, and no
  // caller waits behind more than the batch in front of it. Each fn runs under a savepoint of its
  // own: a failing fn's writes are undone alone and its error is its own; a failed BEGIN or
  // COMMIT fails every fn of the batch. fn runs on whichever thread writes the batch, with the
  // store calls it makes joining that transaction; it must not wait on anything outside the
  // store. Nested in a transaction of this thread, fn joins that one.
  Status WithSharedTransaction(const std::function<Status()>& fn) EXCLUDES(batchMu_);

  // The connection, for the store's record files and its benchmark; nothing outside the store
  // package sends statements through it.
  sqlite::Database& database() { return *db_; }

  // The connection for one store call: this thread's open transaction's, or the connection
  // taken (and held until the handle ends).
  class ConnRef {
   public:
    sqlite::Conn& operator*() { return *conn_; }
    sqlite::Conn* operator->() { return conn_; }

   private:
    friend class Store;
    explicit ConnRef(sqlite::Conn* borrowed) : conn_(borrowed) {}
    explicit ConnRef(std::unique_ptr<sqlite::Conn> owned) : owned_(std::move(owned)), conn_(owned_.get()) {}
    std::unique_ptr<sqlite::Conn> owned_;
    sqlite::Conn* conn_;
  };
  ConnRef conn();

 private:
  // The connection without writing the pending usage counts first: for the request path's own
  // read, which would otherwise commit the previous request's count on its own.
  ConnRef connKeepingPendingUsage();
  // Usage counts of accepted requests not yet written, by (key id, minute start).
  using UsageCounts = std::map<std::pair<std::string, int64_t>, int64_t>;
  void countUsage(const std::string& keyID, int64_t windowStart) EXCLUDES(usageMu_);
  UsageCounts takePendingUsage() EXCLUDES(usageMu_);
  void restorePendingUsage(UsageCounts counts) EXCLUDES(usageMu_);
  // Adds the counts to their rows on c, inside the caller's transaction.
  static Status writeUsage(sqlite::Conn& c, const UsageCounts& counts);
  // Writes the pending counts in a transaction of their own on c (held, not in a transaction);
  // they stay pending when that fails.
  void flushPendingUsage(sqlite::Conn& c);
  // The key's last-use stamp is written at most once per kAPIKeyStampInterval, so that a key
  // answering many requests a second does not rewrite its row (a WAL append) for each of them:
  // whether one stamped at lastUsed is due again at now, and the write.
  static bool apiKeyStampDue(Time lastUsed, int64_t now);
  static Status writeAPIKeyStamp(sqlite::Conn& c, std::string_view keyID, int64_t now);

  Store(std::unique_ptr<sqlite::Database> db, const StoreOptions& opts, const Clock* clock)
      : db_(std::move(db)), clock_(clock), opts_(opts) {}
  Status migrate(sqlite::Conn& conn);
  Status migrateAuth(sqlite::Conn& conn);
  Status migrateCommercialHardening(sqlite::Conn& conn);
  Status checkCriticalIndexes(sqlite::Conn& conn, bool allowMissing);

  // Transfers (transfers.cpp).
  Status advanceTransferToState(std::string_view id, std::string_view desiredState, std::string_view lastStatus,
                                std::string_view lastError, std::string_view txid, uint64_t fee, uint64_t vweight,
                                Time confirmedAt);
  Status writeTransferFieldsAfterInsert(const Transfer& t);
  Result<std::string> transferState(sqlite::Conn& conn, std::string_view id);

  // Wallet workflow lease (workflow_lock.cpp).
  Result<std::string> tryTakeLease(std::string_view walletID, std::string_view lockID, std::string_view owner);
  std::string storedLockID(std::string_view walletID);
  void renewLease(std::string_view walletID, std::string_view lockID);
  void releaseLease(std::string_view walletID, std::string_view lockID);
  void insertJob(std::string_view jobID, std::string_view walletID, std::string_view transferID,
                 std::string_view kind);
  void finishJob(std::string_view jobID, std::string_view state);
  WorkflowOutcome runUnderLease(const WorkflowLease& lease, std::string_view transferID, std::string_view kind,
                                const WorkflowFn& fn);

  // Webhook outbox (webhook_outbox.cpp).
  // Takes the merchant's next number and inserts a "pending" row; the new row's id. Run inside a
  // transaction.
  Result<std::string> insertOutboxRow(std::string_view eventID, std::string_view endpointID,
                                      std::string_view merchantID, std::string_view payloadJSON,
                                      std::string_view lastError);

  // AuthenticateAPIKeyRequest's read, tests and bookkeeping.
  Result<std::optional<AuthenticatedAPIRequest>> checkAPIKeyRequest(std::string_view plaintext, std::string_view ip,
                                                                    std::string_view requiredScope);

  // Account records (accounts_store.cpp).
  Result<UserWithSecrets> scanUser(const sqlite::Statement& st);
  Result<std::optional<UserWithSecrets>> readOneUser(sqlite::Statement& st);

  std::unique_ptr<sqlite::Database> db_;
  const Clock* clock_;
  const StoreOptions opts_;
  // The thread inside WithTransaction and the connection its transaction holds. txConn_ is only
  // read by that thread (txThread_ equal to its own id), written before txThread_ is set.
  std::atomic<std::thread::id> txThread_{};
  sqlite::Conn* txConn_ = nullptr;

  // One queued call of WithSharedTransaction; result is written by the batch's writer before it
  // sets done (under batchMu_), and read by the caller after it saw done.
  struct SharedWrite {
    const std::function<Status()>* fn = nullptr;
    Status result;
    bool done = false;
  };
  void writeBatch(std::span<SharedWrite* const> batch);
  Mutex batchMu_;
  std::condition_variable batchDone_;
  std::vector<SharedWrite*> batchQueue_ GUARDED_BY(batchMu_);
  bool batchWriting_ GUARDED_BY(batchMu_) = false;

  Mutex usageMu_;  // a leaf: held only to move counts in or out, never across a statement
  UsageCounts pendingUsage_ GUARDED_BY(usageMu_);
  std::atomic<bool> usagePending_{false};  // pendingUsage_ is not empty; read without the lock

  std::optional<DataKey> dataKey() const;
  mutable Mutex keyMu_;
  std::optional<DataKey> dataEncryptionKey_ GUARDED_BY(keyMu_);
};

// Reads one transfer-intent row (the columns in record order); none when the statement has no row.
Result<std::optional<TransferIntent>> scanTransferIntent(sqlite::Statement& st);

}  // namespace kwo::product::store
