// The transparent unspent-output set: entries keyed by outpoint in the node database, the builder
// that turns a block of transparent transactions into one write batch (spends, new outputs and an
// undo log) after checking its money rules and spends, and the builder of the reverse batch.
// Builders only read the database and return the batch; the caller writes it.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "base/bytes.h"
#include "base/error.h"
#include "params/params.h"
#include "store/store.h"
#include "wire/tx.h"

namespace kwo::utxo {

inline const ErrorId ErrEmptyBlock{"empty block"};
inline const ErrorId ErrFirstTxNotCoinbase{"first tx must be coinbase"};
inline const ErrorId ErrBadOutputValue{"bad output value"};
inline const ErrorId ErrDoubleSpendInBlock{"double spend in block"};
inline const ErrorId ErrMissingUTXO{"missing utxo"};
inline const ErrorId ErrCoinbaseNotMatured{"coinbase not matured"};
inline const ErrorId ErrNegativeFee{"negative fee"};
inline const ErrorId ErrCoinbasePaysTooMuch{"coinbase pays too much"};
inline const ErrorId ErrCoinbaseNegative{"coinbase negative"};
inline const ErrorId ErrMissingUndo{"missing undo"};
inline const ErrorId ErrShortUTXOEntry{"short utxo entry"};
inline const ErrorId ErrShortScript{"short script"};
inline const ErrorId ErrShortMeta{"short meta"};
inline const ErrorId ErrShortUndoItem{"short undo item"};
inline const ErrorId ErrShortUndoEntry{"short undo entry"};
inline const ErrorId ErrTrailingUndoBytes{"trailing undo bytes"};
inline const ErrorId ErrNilParams{"nil chain params"};

// One unspent output and where it came from.
struct Entry {
  wire::TxOut Out;
  int64_t Height = 0;  // height of the creating block
  bool Coinbase = false;
  friend bool operator==(const Entry&, const Entry&) = default;
};

// An output a block spent, as it was before the block.
struct UndoItem {
  Hash32 Txid{};
  uint32_t Vout = 0;
  utxo::Entry Entry;
  friend bool operator==(const UndoItem&, const UndoItem&) = default;
};

// The outputs one block spent, in block order then input order.
struct UndoLog {
  std::vector<UndoItem> Items;
  friend bool operator==(const UndoLog&, const UndoLog&) = default;
};

// Receives the ring size, duration and outcome of each ring verification (telemetry).
class ShadowRingRecorder {
 public:
  virtual ~ShadowRingRecorder() = default;
  virtual void RecordRingVerify(uint32_t members, uint64_t nanos, bool ok) = 0;
};

// Entry: Value (8 bytes LE, signed) | CompactSize script length | script | Height (8 LE) | coinbase (1).
Bytes EncodeEntry(const Entry& e);
// Bytes after the coinbase flag are ignored.
Result<Entry> DecodeEntry(ByteSpan b);
// Undo log: CompactSize count, then per item Txid (32) | Vout (4 LE) | var-bytes of the entry.
Bytes EncodeUndo(const UndoLog& u);
Result<UndoLog> DecodeUndo(ByteSpan b);

// What BuildConnectBatch produces: the batch to write and the fees of the block.
struct ConnectBatch {
  store::Batch Batch;
  int64_t Fees = 0;
};

// The transparent chain state. It holds no state beyond its references; the caller keeps the
// database and parameters alive and holds the engine lock exclusively from the first read of a
// builder until its batch is written.
class ChainState {
 public:
  store::DB* DB = nullptr;
  const params::ChainParams* Params = nullptr;
  ShadowRingRecorder* ShadowRecorder = nullptr;  // optional

  // The entry of the outpoint, nullopt when absent; an entry that does not decode is an error.
  Result<std::optional<Entry>> Get(const Hash32& txid, uint32_t vout) const;

  // Checks the block's money rules and spends against the database (never against the batch
  // being built, so an output created in this block cannot be spent in it) and returns the batch
  // that spends and creates the outputs and stores the undo log under the height-keyed undo key.
  // Nothing is written. A block breaking these rules is refused as consensus-invalid; a failed
  // read is left unclassified.
  Result<ConnectBatch> BuildConnectBatch(int64_t height, const Hash32& blockHash,
                                         const std::vector<wire::TxV1>& txs) const;

  // The batch that reverses the block: deletes its outputs, restores what it spent from the undo
  // log (height-keyed, else the older hash-keyed one) and deletes both undo keys.
  Result<store::Batch> BuildDisconnectBatch(int64_t height, const Hash32& blockHash,
                                            const std::vector<wire::TxV1>& txs) const;
};

}  // namespace kwo::utxo
