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
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <thread>

#include <optional>
#include <vector>

#include "base/error.h"
#include "base/timefmt.h"
#include "product/store/transfer.h"
#include "sqlite/sqlite.h"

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

struct StoreOptions {
  // Source of every "now" the store writes; the system clock when null. Must outlive the store.
  const Clock* clock = nullptr;
  // Start even when a guarding unique index could not be made (one warning line per index).
  // Only for an operator who repairs the offending rows while the service keeps running.
  bool allowMissingCriticalIndexes = false;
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
  // Rebroadcast bookkeeping, whatever the state; the texts are stored as given.
  Status UpdateTransferRebroadcastR1C22G(std::string_view id, int64_t attempts, Time lastAt,
                                         std::string_view resultJSON, std::string_view minerJSON);

  // The store's clock (the one StoreOptions named, or the system clock).
  const Clock& clock() const { return *clock_; }

  // Runs fn between BEGIN IMMEDIATE and COMMIT (rolled back when fn fails); every store call fn
  // makes on this thread goes through the transaction. Other threads wait for the connection
  // until it ends. Nested on the same thread, fn joins the transaction already open.
  Status WithTransaction(const std::function<Status()>& fn);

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
  Store(std::unique_ptr<sqlite::Database> db, const Clock* clock) : db_(std::move(db)), clock_(clock) {}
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

  std::unique_ptr<sqlite::Database> db_;
  const Clock* clock_;
  // The thread inside WithTransaction and the connection its transaction holds. txConn_ is only
  // read by that thread (txThread_ equal to its own id), written before txThread_ is set.
  std::atomic<std::thread::id> txThread_{};
  sqlite::Conn* txConn_ = nullptr;
};

}  // namespace kwo::product::store
