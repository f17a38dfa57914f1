/*
 * Turns a block into a batch of database changes and builds the batch that takes it back.
 * Connecting walks the transactions in order, reads the outputs they spend through Get, checks
 * amounts on the way and gathers deletes, new entries and an undo log. Scripts are queued during
 * the walk and verified together after it, and the coinbase total is compared last, once the
 * block's fees are known. Disconnecting decodes that undo log and restores the entries it holds.
 * Both directions share one entry layout, so its encoder and decoder must change together.
 */
#include "base/salted_hash.h"
#include "utxo/utxo.h"

#include <string>
#include <unordered_set>

#include "consensus/consensus.h"
#include "dbkeys/dbkeys.h"
#include "script/script.h"
#include "wire/varint.h"

namespace kwo::utxo {

namespace {

// Exact sums: values are int64 each, so a block's sums fit easily in 128 bits and no rule below
// can be dodged by wrapping.
using Wide = __int128;

constexpr size_t kEntryMinBytes = 8 + 1 + 8;  // value, empty script length, height (flag may be cut)
constexpr size_t kUndoItemHeadBytes = 32 + 4;

// Fixed width, 32 txid bytes then vout in little-endian order (258 becomes 02 01 00 00), so two
// different outpoints cannot give the same key.
std::string OutpointKey(const Hash32& txid, uint32_t vout) {
  std::string k(reinterpret_cast<const char*>(txid.data()), txid.size());
  for (int i = 0; i < 4; ++i) k.push_back(char(uint8_t(vout >> (8 * i))));
  return k;
}

}  // namespace

Bytes EncodeEntry(const Entry& e) {
  Bytes out;
  out.reserve(8 + wire::VarIntSize(e.Out.ScriptPubKey.size()) + e.Out.ScriptPubKey.size() + 9);
  PutU64LE(out, uint64_t(e.Out.Value));
  wire::AppendVarBytes(out, e.Out.ScriptPubKey);
  PutU64LE(out, uint64_t(e.Height));
  out.push_back(e.Coinbase ? 1 : 0);
  return out;
}

Result<Entry> DecodeEntry(ByteSpan b) {
  if (b.size() < kEntryMinBytes) return Fail(ErrShortUTXOEntry);
  Entry e;
  e.Out.Value = int64_t(GetU64LE(b.data()));
  b = b.subspan(8);
  auto n = KWO_TRY(wire::ReadVarInt(b));
  b = b.subspan(n.used);
  // Compared as unsigned 64-bit before any cast, so a huge declared length fails here instead of
  // moving the iterator past the data.
  if (n.value > b.size()) return Fail(ErrShortScript);
  e.Out.ScriptPubKey.assign(b.begin(), b.begin() + ptrdiff_t(n.value));
  b = b.subspan(size_t(n.value));
  // Eight bytes of height plus the flag at b[8]. A 17-byte entry with an empty script passes the
  // first length check but has only 8 bytes left, and fails here.
  if (b.size() < 9) return Fail(ErrShortMeta);
  e.Height = int64_t(GetU64LE(b.data()));
  e.Coinbase = b[8] == 1;
  return e;
}

Bytes EncodeUndo(const UndoLog& u) {
  Bytes out;
  wire::AppendVarInt(out, u.Items.size());
  for (const auto& it : u.Items) {
    Append(out, it.Txid);
    PutU32LE(out, it.Vout);
    wire::AppendVarBytes(out, EncodeEntry(it.Entry));
  }
  return out;
}

Result<UndoLog> DecodeUndo(ByteSpan b) {
  auto count = KWO_TRY(wire::ReadVarInt(b));
  b = b.subspan(count.used);
  UndoLog u;
  // The count is not trusted for reserving: the list grows with the items actually read.
  for (uint64_t i = 0; i < count.value; ++i) {
    if (b.size() < kUndoItemHeadBytes) return Fail(ErrShortUndoItem);
    UndoItem it;
    std::copy_n(b.begin(), 32, it.Txid.begin());
    it.Vout = GetU32LE(b.data() + 32);
    b = b.subspan(kUndoItemHeadBytes);
    auto m = KWO_TRY(wire::ReadVarInt(b));
    b = b.subspan(m.used);
    if (m.value > b.size()) return Fail(ErrShortUndoEntry);
    // The entry decoder sees only this item's bytes, so a damaged script length cannot read into
    // the next item.
    it.Entry = KWO_TRY(DecodeEntry(b.first(size_t(m.value))));
    b = b.subspan(size_t(m.value));
    u.Items.push_back(std::move(it));
  }
  if (!b.empty()) return Fail(ErrTrailingUndoBytes);
  return u;
}

Result<std::optional<Entry>> ChainState::Get(const Hash32& txid, uint32_t vout) const {
  if (DB == nullptr) return Fail(store::ErrNilDB);
  auto raw = KWO_TRY(DB->Get(dbkeys::UTXO(txid, vout)));
  // An absent key is a success without a value. That lets BuildConnectBatch refuse the block for a
  // missing output, while a read or decode error passes through as a plain failure.
  if (!raw) return std::optional<Entry>();
  auto e = KWO_TRY(DecodeEntry(*raw));
  return std::optional<Entry>(std::move(e));
}

Result<ConnectBatch> ChainState::BuildConnectBatch(int64_t height, const Hash32& blockHash,
                                                   const std::vector<wire::TxV1>& txs) const {
  if (DB == nullptr) return Fail(store::ErrNilDB);
  if (Params == nullptr) return Fail(ErrNilParams);
  if (txs.empty()) return Refuse(RefusalKind::ConsensusInvalid, ErrEmptyBlock);
  if (!txs[0].IsCoinbase()) return Refuse(RefusalKind::ConsensusInvalid, ErrFirstTxNotCoinbase);

  const params::ChainParams& p = *Params;
  ConnectBatch out;
  std::unordered_set<std::string, SaltedHasher> spent;
  script::BatchVerifier verifier = script::NewBatchVerifier();
  UndoLog undo;
  Wide fees = 0;
  Wide coinbaseTotal = 0;
  const int64_t maxMoney = consensus::MaxMoney(p);
  auto inRange = [maxMoney](int64_t v) { return v >= 0 && v <= maxMoney; };

  for (size_t ti = 0; ti < txs.size(); ++ti) {
    const wire::TxV1& tx = txs[ti];
    const bool isCoinbase = ti == 0;
    const Hash32 txid = tx.TxID();

    Wide outSum = 0;
    for (const auto& o : tx.TxOut) {
      if (!inRange(o.Value)) return Refuse(RefusalKind::ConsensusInvalid, ErrBadOutputValue);
      if (isCoinbase) {
        coinbaseTotal += o.Value;
      } else {
        outSum += o.Value;
      }
    }

    if (!isCoinbase) {
      Wide inSum = 0;
      for (size_t ii = 0; ii < tx.TxIn.size(); ++ii) {
        const wire::OutPoint& op = tx.TxIn[ii].PreviousOutPoint;
        // The set covers the whole block, so it catches a repeat within one transaction or across
        // two. The database lookup below could not, because the first spend's delete is still only
        // in the batch.
        if (!spent.insert(OutpointKey(op.Hash, op.Index)).second) return Refuse(RefusalKind::ConsensusInvalid, ErrDoubleSpendInBlock);
        auto prev = KWO_TRY(Get(op.Hash, op.Index));
        if (!prev) return Refuse(RefusalKind::ConsensusInvalid, ErrMissingUTXO);
        // With a maturity of 100, a coinbase output created at height 500 is refused at 599
        // (difference 99) and accepted at 600.
        if (prev->Coinbase && Wide(height) - Wide(prev->Height) < Wide(p.CoinbaseMaturity)) {
          return Refuse(RefusalKind::ConsensusInvalid, ErrCoinbaseNotMatured);
        }
        // No verdict is taken here; a failing input refuses the block only at VerifyAll, after the
        // loop.
        verifier.AddVerifyInput(p, height, tx, ii, prev->Out);
        if (ShadowRecorder != nullptr) {
          // Telemetry only: its outcome never decides the block.
          auto shadow = script::ShadowVerifyHybridRing(p, height, &tx, ii, prev->Out);
          if (shadow.Members > 0) {
            ShadowRecorder->RecordRingVerify(shadow.Members, shadow.DurationNanos, shadow.OK && shadow.Err.has_value());
          }
        }
        inSum += prev->Out.Value;
        out.Batch.Del(dbkeys::UTXO(op.Hash, op.Index));
        // Moves the entry out of prev, so the steps that read its value or script must stay above
        // this line.
        undo.Items.push_back(UndoItem{op.Hash, op.Index, std::move(*prev)});
      }
      // Inputs of 50 and outputs of 48 leave a fee of 2; outputs above the inputs make it negative
      // and refuse the block.
      const Wide fee = inSum - outSum;
      if (fee < 0) return Refuse(RefusalKind::ConsensusInvalid, ErrNegativeFee);
      fees += fee;
    }

    for (size_t v = 0; v < tx.TxOut.size(); ++v) {
      const wire::TxOut& o = tx.TxOut[v];
      if (!inRange(o.Value)) return Refuse(RefusalKind::ConsensusInvalid, ErrBadOutputValue);
      // The height and coinbase flag stored here are what the maturity check reads when a later
      // block spends this output.
      out.Batch.Put(dbkeys::UTXO(txid, uint32_t(v)), EncodeEntry(Entry{o, height, isCoinbase}));
    }
  }

  // Only script verification is skipped. With AssumeValidHeight at 1000, block 1000 skips it and
  // block 1001 does not, while amounts, maturity and missing outputs are checked for both. A
  // height below 1 turns the skip off.
  const bool skipChecks = p.AssumeValid && p.AssumeValidHeight >= 1 && height <= p.AssumeValidHeight;
  if (!skipChecks) {
    if (auto st = verifier.VerifyAll(); !st) return Refuse(RefusalKind::ConsensusInvalid, st.error());
  }

  // An upper bound only: with a subsidy of 50 and fees of 2, a coinbase paying 52 or less passes
  // and 53 is refused.
  if (Wide(consensus::Subsidy(p, height)) + fees < coinbaseTotal) return Refuse(RefusalKind::ConsensusInvalid, ErrCoinbasePaysTooMuch);
  if (coinbaseTotal < 0) return Refuse(RefusalKind::ConsensusInvalid, ErrCoinbaseNegative);
  // Spent outputs were each in the money range when created, so the fees of one block cannot
  // exceed 64 bits on a consistent set; a set that says otherwise is refused, not wrapped.
  if (fees > Wide(INT64_MAX)) return Fail(ErrBadOutputValue);

  // Stored even when nothing but the coinbase is in the block; the log then holds a count of 0,
  // and a later disconnect finds it instead of failing with ErrMissingUndo.
  out.Batch.Put(dbkeys::UndoByHeight(height, blockHash), EncodeUndo(undo));
  out.Fees = int64_t(fees);
  return out;
}

// Needs the block's own transactions: the undo log records only what was spent, so the outputs to
// delete are worked out from txs.
Result<store::Batch> ChainState::BuildDisconnectBatch(int64_t height, const Hash32& blockHash,
                                                      const std::vector<wire::TxV1>& txs) const {
  if (DB == nullptr) return Fail(store::ErrNilDB);
  auto raw = KWO_TRY(DB->Get(dbkeys::UndoByHeight(height, blockHash)));
  if (!raw) raw = KWO_TRY(DB->Get(dbkeys::Undo(blockHash)));
  if (!raw) return Fail(ErrMissingUndo);
  UndoLog undo = KWO_TRY(DecodeUndo(*raw));

  store::Batch b;
  for (auto it = txs.rbegin(); it != txs.rend(); ++it) {
    const Hash32 txid = it->TxID();
    for (size_t v = 0; v < it->TxOut.size(); ++v) b.Del(dbkeys::UTXO(txid, uint32_t(v)));
  }
  // Entries return with their original height and coinbase flag, so maturity still counts from the
  // block that created them.
  for (const auto& item : undo.Items) b.Put(dbkeys::UTXO(item.Txid, item.Vout), EncodeEntry(item.Entry));
  b.Del(dbkeys::UndoByHeight(height, blockHash));
  b.Del(dbkeys::Undo(blockHash));
  return b;
}

}  // namespace kwo::utxo
