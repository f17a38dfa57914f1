// The privacy output set and the spent key images in the node database. Outputs are numbered by a
// global output index in the order canonical blocks create them and stored with 39 bytes of
// metadata; a commitment index maps every commitment hash an output can be named by to its index.
// Writers add to a batch that their caller writes; readers read the database only.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_set>

#include "base/bytes.h"
#include "base/error.h"
#include "store/store.h"
#include "wire/xolun/artifact.h"

namespace kwo::chainstate {

inline const ErrorId ErrShortOutput{"short output"};
inline const ErrorId ErrTrailingOutputBytes{"trailing output bytes"};
inline const ErrorId ErrMissingOutMeta{"missing outmeta"};
inline const ErrorId ErrBadOutMetaSize{"bad outmeta size"};
inline const ErrorId ErrBadOutCountEncoding{"bad outcount encoding"};
inline const ErrorId ErrNilOutSet{"nil outset"};
inline const ErrorId ErrNilOutputSet{"nil output set"};

inline constexpr size_t kOutMetaBytes = 39;
inline constexpr uint64_t kMaxECDHInfoBytes = 1'048'576;
inline constexpr std::string_view kOutSetDedupRepairMarker = "KWO_R1C7_CANONICAL_OUTSET_DEDUP_REPAIR=1";

// Where a stored output came from, and whether it is spent.
struct OutMeta {
  uint32_t Height = 0;
  Hash32 TxID{};
  uint16_t Vout = 0;
  bool Spent = false;
  friend bool operator==(const OutMeta&, const OutMeta&) = default;
};

// Output record: OneTimePub (32) | Commitment (32) | var-bytes ECDHInfo.
Bytes encodeOutput(const wire::TxOutXolunNative& out);
Result<wire::TxOutXolunNative> decodeOutput(ByteSpan b);
// Height (4 LE) | TxID (32) | Vout (2 LE) | Spent (1).
Bytes encodeOutMeta(const OutMeta& m);
Result<OutMeta> decodeOutMeta(ByteSpan b);

// The spent key images: "b2:ki:" key image -> height (4 LE) | spending txid (32).
class KeyImageSet {
 public:
  explicit KeyImageSet(store::DB* db) : db_(db) {}
  Result<bool> Has(const Hash32& keyImage) const;
  Status Add(store::Batch* batch, const Hash32& keyImage, uint32_t height, const Hash32& txid) const;
  Status Del(store::Batch* batch, const Hash32& keyImage) const;

 private:
  store::DB* db_;
};

inline KeyImageSet NewKeyImageSet(store::DB* db) { return KeyImageSet(db); }

struct StoredOutput {
  wire::TxOutXolunNative Out;
  OutMeta Meta;
};

struct MarkSpentResult {
  bool Found = false;
  bool PrevSpent = false;
};

struct OutSetDedupRepairReport {
  std::string Marker{kOutSetDedupRepairMarker};
  uint64_t BeforeOutCount = 0;
  uint64_t LiveOutputsBefore = 0;
  uint64_t AfterOutCount = 0;
  uint64_t DuplicatesRemoved = 0;
  uint64_t UndoRecordsRewritten = 0;
  std::string GoFormat(bool plus) const;
};

// Commitment hashes as keys of in-memory sets; they are uniform, so their first bytes spread well.
struct CommitmentHashHasher {
  size_t operator()(const Hash32& h) const noexcept;
};
using CommitmentHashSet = std::unordered_set<Hash32, CommitmentHashHasher>;

// The privacy outputs by global index with their metadata, the output count and the commitment
// index. Not safe for concurrent writers: callers hold the engine lock (exclusively for anything
// that builds or writes a batch).
//
// A hash's index entry names the earliest output filed under it. Outputs go away newest first
// (disconnection removes the last block's), so the entry then never disappears while an older
// output still carries the hash, and once the index is built a hash missing from it belongs to no
// output: a ring member is answered by one index read, whatever it names. Only while the index is
// not built (a database from before it, or after the repair) does a miss walk the set; such
// misses are remembered in memory. The memory, and the knowledge that the index is built, are
// dropped by every change this object makes or writes (PutOutput, DeleteOutput, MarkSpent,
// WriteBatch, the index build, the repair); writes to the output families that bypass this object
// must call InvalidateCommitmentCache.
class OutSet {
 public:
  explicit OutSet(store::DB* db) : db_(db) {}
  OutSet(const OutSet&) = delete;
  OutSet& operator=(const OutSet&) = delete;

  store::DB* db() const { return db_; }

  Result<uint64_t> GetOutCount() const;
  void setOutCountBatch(store::Batch* batch, uint64_t count) const;

  // Puts the output, its metadata and the commitment-index entries of those of its hashes that no
  // stored output is filed under yet into the batch.
  Status PutOutput(store::Batch* batch, uint64_t gidx, const wire::TxOutXolunNative& out, const OutMeta& meta);
  // Deletes the output, its metadata and the index entries that name it in the batch; an index
  // without an output record only has its two records deleted.
  Status DeleteOutput(store::Batch* batch, uint64_t gidx);
  Result<std::optional<StoredOutput>> GetOutput(uint64_t gidx) const;
  // The output record alone (no metadata needed).
  Result<std::optional<wire::TxOutXolunNative>> GetOutputRecord(uint64_t gidx) const;
  // Reads the metadata from the database (not the batch) and puts it back with Spent replaced.
  Result<MarkSpentResult> MarkSpent(store::Batch* batch, uint64_t gidx, bool spent);

  Status EnsureCommitmentIndex();
  Result<bool> HasCommitmentHash(const Hash32& hash);
  // Fills report as it goes, so the counts reached so far are there also when an error ends it.
  Status RepairDuplicateCanonicalOutputs(OutSetDedupRepairReport& report);

  // Writes a batch built with this set's operations and forgets the remembered misses.
  Status WriteBatch(const store::Batch& batch);
  void InvalidateCommitmentCache();

  // Upper bound of remembered misses; reaching it starts the memory afresh.
  static constexpr size_t kMaxRememberedMisses = 1 << 16;

 private:
  // The first output, in ascending index order, that can be named by hash.
  Result<std::optional<uint64_t>> findAndIndexCommitmentHashR1P(const Hash32& hash);
  // Whether the "index built" marker is present; remembered once seen.
  Result<bool> commitmentIndexBuilt();
  bool RememberedMiss(const Hash32& hash) const;
  void RememberMiss(const Hash32& hash);

  store::DB* db_;
  mutable std::mutex missMu_;  // lookups may run concurrently under a shared engine lock
  CommitmentHashSet misses_;
  std::atomic<bool> indexBuilt_{false};
};

// Files the output under each of its distinct commitment hashes in the batch. With `taken`, a
// hash already in it is passed over (an earlier output keeps it) and each hash filed joins it.
void putOutputCommitmentIndexesR1P(store::Batch* batch, uint64_t gidx, const wire::TxOutXolunNative& out,
                                   CommitmentHashSet* taken = nullptr);
// TxID (32) | Vout (2 BE) | Commitment (32).
Bytes outputUniqueKeyR1C7(const OutMeta& meta, const wire::TxOutXolunNative& out);
Status deletePrefixIntoBatchR1C7(const store::DB& db, store::Batch* batch, std::string_view prefix);

}  // namespace kwo::chainstate
