// The ring wallet's database: one SQLite file per wallet holding the wallet's outputs with the
// secrets to spend them, the transactions it sent with the inputs each consumed, and the sync
// position. SQLiteStore is what the transfer builder sees as its WalletStore and what the output
// scanner asks whether a transaction is the wallet's own (SentTxLookup) and tells which outputs a
// key image spends (SpendMarker).
//
// The secrets are stored as plain bytes (existing wallets are in this form), which is why a new
// database file and its -wal and -shm files are readable by the owner only.
//
// Unsigned 64-bit values (indexes, amounts, heights) at or above 2^63 are stored as the signed
// 64-bit integer with the same bits and read back unchanged. SQL orderings and sums see such
// values as negative; ResetFromHeight alone compares them as unsigned, since a reset must never
// delete more than asked. Amounts and heights never reach that range in practice.
//
// Database failures are returned with SQLite's own message; the store prints nothing. Several
// stores, in one process or several, may open one file at once: the write-ahead journal and the
// 5 s busy time-out make writers wait for each other.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/bytes.h"
#include "base/error.h"
#include "sqlite/sqlite.h"
#include "wallet/scan/scan.h"
#include "wallet/store/store.h"

namespace kwo::wallet::store {

inline const ErrorId ErrOutputNotFound{"wallet output not found"};
inline const ErrorId ErrBadTxIDEncoding{"bad txid encoding"};
inline const ErrorId ErrBadCheckpointLength{"bad checkpoint length"};

// One transaction the wallet sent, with its tracking state.
struct SentTransaction {
  Hash32 TxID{};
  std::string RecipientAddress;
  uint64_t SentAmount = 0;
  uint64_t Fee = 0;
  std::string RawTxHex;
  std::string Memo;
  std::string IdempotencyKey;  // the caller's deduplication key; empty when none
  std::string State;           // "built" when stored empty
  std::string LastError;
  std::string LastStatus;
  int64_t CreatedAt = 0;  // Unix seconds
  int64_t UpdatedAt = 0;  // Unix seconds
};

// How far the wallet has synchronised: stored as 48 bytes (height and cumulative output count as
// unsigned 64-bit little-endian integers, then the block hash).
struct SyncCheckpoint {
  uint64_t Height = 0;
  uint64_t CumulativeOutputCount = 0;
  Hash32 BlockHash{};
  friend bool operator==(const SyncCheckpoint&, const SyncCheckpoint&) = default;
};

// The current time in whole Unix seconds.
int64_t UnixNow();

class SQLiteStore final : public WalletStore, public scan::SentTxLookup, public scan::SpendMarker {
 public:
  ~SQLiteStore() override = default;

  void Close();

  // Upserts a batch in one transaction; a failure stores nothing of it. A rediscovered output
  // keeps what the stored row knows better: secrets, memo and note material are never replaced
  // by empty values, a spent output never becomes unspent (and is never frozen), its spending
  // height and id are kept.
  Status PutDiscovered(const std::vector<OwnedOutput>& outputs);

  // Inserts or replaces the whole row (State "" becomes "built"; zero times become now).
  Status PutSentTransaction(const SentTransaction& tx);
  // False also when the lookup itself fails: a scan then treats the transaction as foreign.
  bool IsKnownSentTx(const Hash32& txid) override;
  // The most recently updated row with the key (white space trimmed); none for an empty key.
  Result<std::optional<SentTransaction>> FindSentTransactionByIdempotencyKey(std::string_view key);
  // Sets state, status, error and the update time; an unknown txid is no error.
  Status UpdateSentTransactionState(const Hash32& txid, std::string_view state, std::string_view lastStatus,
                                    std::string_view lastError);
  // Newest update first; limit <= 0 returns every row.
  Result<std::vector<SentTransaction>> ListSentTransactions(int64_t limit);

  // Records the outputs a sent transaction consumed (nothing for an empty list).
  Status RecordSentInputs(const Hash32& txid, const std::vector<OwnedOutput>& inputs);
  // The recorded inputs by GIDX: GIDX, Amount (0 when the output row is gone), KeyImage and
  // IsFrozen true only.
  Result<std::vector<OwnedOutput>> ListTrackedInputs(const Hash32& txid);
  // Marks the recorded inputs spent by txid at height (0 keeps a stored height); rows changed.
  Result<int64_t> MarkTrackedInputsSpent(const Hash32& txid, uint64_t height);
  // Unfreezes the unspent recorded inputs; rows changed.
  Result<int64_t> ClearTrackedInputsFrozen(const Hash32& txid);
  Status DeleteTrackedInputs(const Hash32& txid);
  // Marks the unspent recorded inputs spent and unfrozen without a spending transaction or height:
  // the node reported their key images on chain under another transaction; rows changed.
  Result<int64_t> MarkTrackedInputsSpentElsewhere(const Hash32& txid);

  // Small values kept under a text key in the metadata table; none when the key is absent.
  Result<std::optional<Bytes>> GetMetadata(std::string_view key);
  Status PutMetadata(std::string_view key, ByteSpan value);
  // Removing an absent key is no error.
  Status DeleteMetadata(std::string_view key);

  // WalletStore. GetByGIDX of an absent index fails with ErrOutputNotFound.
  Result<OwnedOutput> GetByGIDX(uint64_t gidx) override;
  Result<std::vector<OwnedOutput>> ListFrozen() override;
  Result<std::vector<OwnedOutput>> ListSpendable() override;
  // Spent or not; an absent index is no error. A spent output is still never listed as frozen.
  Status MarkFrozen(uint64_t gidx) override;
  Status ClearFrozenByGIDX(uint64_t gidx) override;

  Result<int64_t> CountFrozen();
  // Highest height first, then highest GIDX; limit <= 0 returns every row.
  Result<std::vector<OwnedOutput>> ListRecentOutputs(int64_t limit);
  // Sum of the amounts of outputs neither spent nor frozen.
  Result<uint64_t> GetBalance();
  // SpendMarker: marks the outputs with this key image spent; rows changed.
  Result<int64_t> MarkKeyImageSpent(ByteSpan keyImage, const Hash32& spendTxID, uint64_t height) override;

  // Key images of owned outputs. The v3 outputs stored without one, ascending by GIDX.
  Result<std::vector<OwnedOutput>> ListWithoutKeyImage();
  Status SetKeyImage(uint64_t gidx, ByteSpan keyImage);

  // One key image a block's transaction reveals.
  struct SpentKeyImage {
    Hash32 KeyImage{};
    Hash32 TxID{};
    uint64_t Height = 0;
  };
  // Marks the outputs with these key images spent, in one transaction; returns the positions of
  // the entries that changed a row.
  Result<std::vector<size_t>> MarkKeyImagesSpent(const std::vector<SpentKeyImage>& spends);
  // Makes unspent again the outputs marked spent at a height at or above fromHeight (a marking
  // without a height stays): the blocks there are read again.
  Status ForgetSpendsFromHeight(uint64_t fromHeight);
  // The next block height the spend scan reads (0 when it never ran), and its update.
  Result<uint64_t> GetSpendScanHeight();
  Status SetSpendScanHeight(uint64_t height);

  // Releases every frozen output that no recorded sent transaction tracks, and forgets tracked
  // inputs without a sent-transaction record: what a send stopped between its build and its
  // record leaves behind. Only for a caller that knows no send is running. Rows released.
  Result<int64_t> ReleaseUntrackedFrozen();
  // The records in state "built" with a tracked input that is still frozen and unspent.
  Result<std::vector<SentTransaction>> ListBuiltHoldingInputs();

  // All zero on a new database.
  Result<SyncCheckpoint> GetCheckpoint();
  Status SetCheckpoint(const SyncCheckpoint& cp);
  // Forgets outputs at fromHeight and above with the sync position; sent transactions and
  // tracked inputs stay.
  Status ResetFromHeight(uint64_t fromHeight);

 private:
  friend Result<std::unique_ptr<SQLiteStore>> OpenSQLite(const std::string& path);
  explicit SQLiteStore(std::unique_ptr<sqlite::Database> db) : db_(std::move(db)) {}
  Result<std::vector<OwnedOutput>> listOutputs(sqlite::Sql sql, int64_t param, bool bindParam);

  std::unique_ptr<sqlite::Database> db_;
};

// Opens the database (creating it with mode 0600 when absent), sets the journal, busy time-out
// and sync pragmas, and creates or upgrades the schema. A file that is not a database fails with
// SQLite's error and is left untouched.
Result<std::unique_ptr<SQLiteStore>> OpenSQLite(const std::string& path);

}  // namespace kwo::wallet::store
