// The ring block payload: codec, commitment, storage, application in canonical order, reversal
// on disconnection, the replay queue and the look-up of confirmed privacy transactions.
#include "chain/payload.h"

#include <algorithm>
#include <cctype>
#include <utility>

#include "base/checked.h"
#include "base/gofmt.h"
#include "base/hex.h"
#include "chain/accept.h"
#include "chain/chain.h"
#include "consensus/consensus.h"
#include "crypto/backend/xolunprod/xolunprod.h"
#include "dbkeys/dbkeys.h"
#include "hash/hash.h"
#include "log/log.h"
#include "mempool/fee_unit.h"
#include "mempool/mempool_v21.h"
#include "wire/varint.h"
#include "xolunnative/xolunnative.h"

namespace kwo::chain {

// --- codec and commitment ----------------------------------------------------------------------

Bytes EncodeRingBlockPayload(const RingPayload& txs) {
  Bytes out;
  wire::AppendVarInt(out, txs.size());
  for (const auto& tx : txs) wire::AppendVarBytes(out, tx.SerializeFull());
  return out;
}

Result<RingPayload> DecodeRingBlockPayload(ByteSpan b) {
  using enum RefusalKind;
  auto count = wire::ReadVarInt(b);
  if (!count) return Refuse(Malformed, count.error());
  if (count->value > kMaxRingPayloadTxs) return Refuse(Malformed, ErrTooManyRingPayloadTxs);
  size_t off = count->used;
  RingPayload txs;
  // Every transaction takes at least its one-byte length prefix.
  txs.reserve(size_t(std::min<uint64_t>(count->value, b.size() - off)));
  for (uint64_t i = 0; i < count->value; ++i) {
    auto raw = wire::ReadVarBytes(b.subspan(off), kMaxRingPayloadTxBytes);
    if (!raw) return Refuse(Malformed, raw.error());
    off += raw->used;
    auto tx = wire::ParseXolunNativeTxV1(raw->value);
    if (!tx || tx->Consumed != raw->value.size()) return Refuse(Malformed, ErrBadRingPayloadTx);
    txs.push_back(std::move(tx->Tx));
  }
  if (off != b.size()) return Refuse(Malformed, ErrTrailingRingPayloadBytes);
  return txs;
}

std::string RingPayloadCommitmentHexFromRaw(ByteSpan payload) { return HexEncode(hash::Hash256d(payload)); }

std::string ringPayloadCommitmentHex(const RingPayload& txs) {
  return RingPayloadCommitmentHexFromRaw(EncodeRingBlockPayload(txs));
}

std::optional<std::string> ExtractRingPayloadCommitmentHexFromBlock(const wire::BlockV1& b) {
  if (b.Txns.empty() || b.Txns[0].TxIn.empty()) return std::nullopt;
  const std::string_view script = AsString(b.Txns[0].TxIn[0].ScriptSig);
  const size_t at = script.find(kRingPayloadMarker);
  if (at == std::string_view::npos) return std::nullopt;
  const std::string_view rest = script.substr(at + kRingPayloadMarker.size());
  if (rest.size() < kRingPayloadCommitmentHexLen) return std::nullopt;
  std::string hex(rest.substr(0, kRingPayloadCommitmentHexLen));
  for (char& c : hex) {
    if (!std::isxdigit(static_cast<unsigned char>(c))) return std::nullopt;
    c = char(std::tolower(static_cast<unsigned char>(c)));
  }
  return hex;
}

uint64_t RingPayloadVWeight(const wire::XolunNativeTxV1& tx) {
  // The default policy is the one every node's pool runs. A transaction whose cost cannot be read
  // (it passed verification, so only an archived shape) counts its bytes alone.
  const xolunnative::stubBackend backend;
  const auto cost = mempool::ComputeTxCost(tx, &backend);
  if (!cost) return tx.Weight();
  const auto vw = mempool::VirtualWeight(tx.Weight(), *cost, mempool::DefaultPolicyV21());
  return vw ? *vw : tx.Weight();
}

uint64_t RingPayloadFeeRate(const RingPayload& txs) {
  uint64_t fees = 0, vweight = 0;
  for (const auto& tx : txs) {
    if (tx.Fee == 0) continue;
    fees = SaturatingAdd(fees, tx.Fee);
    vweight = SaturatingAdd(vweight, RingPayloadVWeight(tx));
  }
  return mempool::FeeRatePerUnit(fees, vweight);
}

// --- stored payloads -----------------------------------------------------------------------

Result<std::optional<Bytes>> LoadXolunNativeBlockPayloadRaw(const store::DB* db, const Hash32& blockHash) {
  if (db == nullptr) return Fail(store::ErrNilDB);
  auto v = KWO_TRY(db->Get(dbkeys::RingBlockPayload(blockHash)));
  if (v && v->empty()) v.reset();
  return v;
}

Result<std::optional<RingPayload>> LoadXolunNativeBlockPayload(const store::DB* db, const Hash32& blockHash) {
  const auto raw = KWO_TRY(LoadXolunNativeBlockPayloadRaw(db, blockHash));
  if (!raw) return std::optional<RingPayload>();
  return std::optional<RingPayload>(KWO_TRY(DecodeRingBlockPayload(*raw)));
}

Result<bool> XolunNativeBlockPayloadApplied(const store::DB* db, const Hash32& blockHash) {
  if (db == nullptr) return Fail(store::ErrNilDB);
  const auto v = KWO_TRY(db->Get(dbkeys::RingBlockApplied(blockHash)));
  return v && !v->empty();
}

Result<bool> XolunNativeBlockPayloadFailed(const store::DB* db, const Hash32& blockHash) {
  if (db == nullptr) return Fail(store::ErrNilDB);
  const auto v = KWO_TRY(db->Get(dbkeys::RingBlockFailed(blockHash)));
  return v && !v->empty();
}

Result<std::optional<std::string>> Chain::ExpectedRingPayloadCommitmentHex(const BlockIndex& bi) const {
  const wire::BlockV1 b = KWO_TRY(loadBlock(bi.Hash));
  return ExtractRingPayloadCommitmentHexFromBlock(b);
}

namespace {

Status checkCommitment(const std::optional<std::string>& want, const std::string& got) {
  if (!want) return Fail(ErrMissingRingPayloadCommitment);
  if (got != *want) {
    return Fail(Error(ErrRingPayloadCommitmentMismatch,
                      Sprintf("ring payload commitment mismatch: got=%s want=%s", got, *want)));
  }
  return Ok();
}

}  // namespace

Status Chain::verifyStoredRingPayloadCommitment(const BlockIndex& bi, const RingPayload& txs) const {
  const auto want = KWO_TRY(ExpectedRingPayloadCommitmentHex(bi));
  return checkCommitment(want, ringPayloadCommitmentHex(txs));
}

Status Chain::StoreXolunNativeBlockPayload(const Hash32& blockHash, const RingPayload& txs) {
  if (!DB) return Fail(store::ErrNilDB);
  auto b = loadBlock(blockHash);
  if (!b) {
    // A payload for a block this node does not hold (yet) is no fault of the sender's.
    if (Is(b.error(), ErrMissingBlockRaw)) return Refuse(RefusalKind::ConflictChain, b.error());
    return Fail(b.error());
  }
  const auto want = ExtractRingPayloadCommitmentHexFromBlock(*b);
  const std::string key = dbkeys::RingBlockPayload(blockHash);
  // Only a block that commits to no payload may have its stored payload removed.
  if (txs.empty() && !want) return DB->Del(key);
  const Bytes enc = EncodeRingBlockPayload(txs);
  // Not the payload the block commits to: whoever offers it as that block's is wrong.
  if (auto st = checkCommitment(want, RingPayloadCommitmentHexFromRaw(enc)); !st) {
    return Refuse(RefusalKind::ConsensusInvalid, st.error());
  }
  return DB->Put(key, enc);
}

// --- application in canonical order --------------------------------------------------------

Result<std::optional<int64_t>> Chain::ringPendingHeight() const {
  const auto v = KWO_TRY(DB->Get(dbkeys::MetaRingPending()));
  if (!v || v->size() != 8) return std::optional<int64_t>();
  return std::optional<int64_t>(int64_t(GetU64BE(v->data())));
}

Status Chain::setRingPendingHeight(std::optional<int64_t> height) {
  if (!height) return DB->Del(dbkeys::MetaRingPending());
  Bytes v;
  PutU64BE(v, uint64_t(*height));
  return DB->Put(dbkeys::MetaRingPending(), v);
}

Result<bool> Chain::isCanonical(const BlockIndex& bi) const {
  const auto canon = KWO_TRY(CanonHash(bi.Height));
  return canon && *canon == bi.Hash;
}

Result<BlockIndex> Chain::canonicalAt(int64_t height) const {
  const auto canon = KWO_TRY(CanonHash(height));
  if (!canon) return Fail(Error(ErrMissingCanonicalHash, Sprintf("missing canonical hash at height %d", height)));
  const auto bi = KWO_TRY(GetBI(*canon));
  if (!bi) return Fail(Errorf("missing block index of canonical block at height %d", height));
  return *bi;
}

Result<std::optional<Error>> Chain::CheckRingPayload(int64_t height, const RingPayload& txs) {
  if (!RingState) return Fail(ErrNilChain);
  if (txs.empty()) return std::optional<Error>();
  uint64_t minted = 0;
  if (xolunnative::IsCoinbaseMintTx(txs[0])) {
    minted = uint64_t(consensus::Subsidy(Params, height));
    for (size_t i = 1; i < txs.size(); ++i) {
      const auto sum = CheckedAdd(minted, txs[i].Fee);
      if (!sum) return std::optional<Error>(Error(ErrRingPayloadMintOverflow).WithKind(RefusalKind::ConsensusInvalid));
      minted = *sum;
    }
  }
  KWO_TRY(crypto::backend::xolunprod::RequireXolunMLKEM());
  const xolunnative::stubBackend backend;
  auto refusal = KWO_TRY(RingState->CheckBlockVerifiedWithPolicy(txs, &backend, xolunnative::DefaultConsensusLimits(),
                                                                 minted, XolunMigrationPolicy(height)));
  if (refusal && !HasKind(*refusal)) refusal = refusal->WithKind(RefusalKind::ConsensusInvalid);
  return refusal;
}

Status Chain::recordPayloadFailed(const BlockIndex& bi, const Error& refusal) {
  log::Printf("[XolunNative][PayloadRefused] block=%x height=%d err=%v", bi.Hash, bi.Height, refusal);
  return DB->Put(dbkeys::RingBlockFailed(bi.Hash), Bytes{0x01});
}

Result<Chain::PayloadStep> Chain::applyStoredPayloadOnce(const BlockIndex& bi) {
  // An applied marker that cannot be read counts as absent: the privacy state's own undo record
  // keeps the payload from being connected twice. A failed marker that cannot be read is an error:
  // judged again on a later state, a refused payload might pass, out of canonical order.
  if (auto applied = XolunNativeBlockPayloadApplied(DB, bi.Hash); applied && *applied) {
    return PayloadStep::AlreadyApplied;
  }
  if (KWO_TRY(XolunNativeBlockPayloadFailed(DB, bi.Hash))) return PayloadStep::Failed;
  const auto raw = KWO_TRY(LoadXolunNativeBlockPayloadRaw(DB, bi.Hash));
  if (!raw) {
    const auto want = KWO_TRY(ExpectedRingPayloadCommitmentHex(bi));
    return want ? PayloadStep::Missing : PayloadStep::NoPayload;
  }
  auto decoded = DecodeRingBlockPayload(*raw);
  if (!decoded) {
    // Bytes the coinbase commits to that do not decode are the block's fault; bytes it does not
    // commit to were damaged here.
    const auto want = KWO_TRY(ExpectedRingPayloadCommitmentHex(bi));
    if (!want || *want != RingPayloadCommitmentHexFromRaw(*raw)) {
      return Fail(decoded.error().WithKind(RefusalKind::Internal));
    }
    KWO_TRY(recordPayloadFailed(bi, decoded.error()));
    return PayloadStep::Failed;
  }
  const RingPayload& txs = *decoded;
  if (txs.empty()) return PayloadStep::NoPayload;
  KWO_TRY(verifyStoredRingPayloadCommitment(bi, txs));

  // An undo record without the applied marker: the privacy state was connected and the node
  // stopped before the marker was written. Only the index rows and the marker are left to do.
  if (!KWO_TRY(DB->Get(dbkeys::UndoV21(bi.Hash)))) {
    if (auto refusal = KWO_TRY(CheckRingPayload(bi.Height, txs))) {
      KWO_TRY(recordPayloadFailed(bi, *refusal));
      return PayloadStep::Failed;
    }
    KWO_TRY(RingState->ConnectBlock(uint32_t(bi.Height), bi.Hash, txs));
  }

  store::Batch batch;
  for (size_t i = 0; i < txs.size(); ++i) {
    const Hash32 txid = txs[i].TxID();
    batch.Put(dbkeys::RingTxIndex(txid), encodeTxLocation(bi.Hash, uint32_t(i), bi.Height));
    // Only a queued entry is deleted: a delete of an absent key still leaves a tombstone that every
    // later walk of the queue (one per connected block) has to step over.
    const std::string queued = dbkeys::RingReorgQueue(txid);
    if (KWO_TRY(DB->Get(queued))) batch.Del(queued);
  }
  Bytes rate;
  PutU64LE(rate, RingPayloadFeeRate(txs));
  batch.Put(dbkeys::RingFeeRateHeight(bi.Height), std::move(rate));
  batch.Put(dbkeys::RingBlockApplied(bi.Hash), Bytes{0x01});
  KWO_TRY(DB->WriteBatch(batch));
  return PayloadStep::Applied;
}

// The privacy state, the index rows, the marker and the pending height of every payload settled
// here go to the store in one commit: one sync however many payloads settle.
Status Chain::MaybeApplyStoredXolunNativeForCanonicalBlock(const BlockIndex& bi) {
  if (!DB || !RingState) return Ok();
  return inOneCommit([&]() REQUIRES(engineMu) { return maybeApplyStoredSteps(bi); });
}

Status Chain::maybeApplyStoredSteps(const BlockIndex& bi) {
  // Outputs are numbered in the order payloads are applied, so only the canonical chain's
  // payloads are applied, and only in its order: every node then numbers them alike.
  if (!KWO_TRY(isCanonical(bi))) return Ok();
  const auto pending = KWO_TRY(ringPendingHeight());
  const bool resume = pending && *pending <= bi.Height;
  int64_t from = bi.Height, to = bi.Height;
  if (resume) {
    from = *pending;
    to = KWO_TRY(TipHeight());
  }
  for (int64_t h = from; h <= to; ++h) {
    Result<PayloadStep> step = PayloadStep::NoPayload;
    if (h == bi.Height) {
      step = applyStoredPayloadOnce(bi);
    } else if (auto cur = canonicalAt(h); cur) {
      step = applyStoredPayloadOnce(*cur);
    } else {
      step = Fail(cur.error());
    }
    // A refused payload is settled like an applied one: only a missing payload or a failure of
    // this node holds back the payloads above it.
    if (step && *step != PayloadStep::Missing) continue;
    // Nothing above h may be applied before h is: remember where to resume.
    Status remembered = Ok();
    if (!pending || *pending != h) remembered = setRingPendingHeight(h);
    if (!step) return Fail(step.error());
    return remembered;
  }
  if (resume) return setRingPendingHeight(std::nullopt);
  return Ok();
}

Status Chain::DisconnectStoredXolunNativeBlock(const BlockIndex& bi) {
  if (!DB || !RingState) return Ok();
  // The head is already below bi: a pending height at or above it no longer names a canonical
  // block, and every canonical block below it is settled.
  if (const auto pending = KWO_TRY(ringPendingHeight()); pending && *pending >= bi.Height) {
    KWO_TRY(setRingPendingHeight(std::nullopt));
  }
  const auto raw = KWO_TRY(LoadXolunNativeBlockPayloadRaw(DB, bi.Hash));
  if (!raw) return Ok();
  const auto txs = DecodeRingBlockPayload(*raw);
  if (!txs) {
    // Bytes the coinbase commits to that do not decode were refused, and nothing of them can be
    // queued; bytes it does not commit to were damaged here.
    const auto want = KWO_TRY(ExpectedRingPayloadCommitmentHex(bi));
    if (!want || *want != RingPayloadCommitmentHexFromRaw(*raw)) return Fail(txs.error().WithKind(RefusalKind::Internal));
    return DB->Del(dbkeys::RingBlockFailed(bi.Hash));
  }
  if (txs->empty()) return Ok();
  KWO_TRY(verifyStoredRingPayloadCommitment(bi, *txs));
  // A payload that was never applied (refused, or its block connected while an earlier payload was
  // still missing) left no privacy state, no undo record and no index rows behind; a row under its
  // transaction id may belong to another block.
  const bool applied = KWO_TRY(DB->Get(dbkeys::UndoV21(bi.Hash))).has_value();
  if (applied) KWO_TRY(RingState->DisconnectBlock(bi.Hash));

  store::Batch batch;
  for (const auto& tx : *txs) {
    const Hash32 txid = tx.TxID();
    if (applied) batch.Del(dbkeys::RingTxIndex(txid));
    batch.Put(dbkeys::RingReorgQueue(txid), tx.SerializeFull());
  }
  batch.Del(dbkeys::RingFeeRateHeight(bi.Height));
  batch.Del(dbkeys::RingBlockApplied(bi.Hash));
  batch.Del(dbkeys::RingBlockFailed(bi.Hash));
  return DB->WriteBatch(batch);
}

// --- replay queue and look-up --------------------------------------------------------------

bool ReplayOfferSettled(const Status& offered) {
  // Only a conflict with the chain is final on this branch (a key image it has spent stays
  // spent); every other refusal may pass later: a fuller or emptier pool, a later height, a ring
  // member that a replayed transaction brings back, a store that answers again.
  return offered || KindOf(offered.error()) == RefusalKind::ConflictChain;
}

Status Chain::DrainReorgRingTransactions(mempool::MempoolV21* pool, int64_t height) {
  if (!DB || !pool) return Ok();
  // The pool is offered the queue after a block is applied: first it lets go of what that block
  // (or any payload applied with it) spent, the losing spends of a key image included.
  const Status swept = pool->RemoveSpentOnChain();
  std::vector<std::pair<std::string, Bytes>> queued;
  KWO_TRY(DB->IterPrefix(dbkeys::RingReorgQueuePrefix(), [&](const std::string& key, const Bytes& value) {
    queued.emplace_back(key, value);
    return true;
  }));
  // The settled entries leave the queue in one commit; a crash before it only offers them again.
  store::Batch settled;
  for (const auto& [key, value] : queued) {
    auto dec = wire::ParseXolunNativeTxV1(value);
    // An entry that no longer decodes, or the detached block's own coinbase mint (bound to that
    // block, refused by every pool), can never be admitted: keeping it would grow the queue forever.
    if (!dec || dec->Consumed != value.size() || xolunnative::IsCoinbaseMintTx(dec->Tx)) {
      settled.Del(key);
      continue;
    }
    if (ReplayOfferSettled(pool->AddTx(dec->Tx, height))) settled.Del(dbkeys::RingReorgQueue(dec->Tx.TxID()));
  }
  if (!settled.empty()) (void)DB->WriteBatch(settled);
  return swept;
}

Result<std::optional<RingTxLocation>> Chain::LookupRingTransaction(const Hash32& txid) const {
  if (!DB) return std::optional<RingTxLocation>();
  const auto v = KWO_TRY(DB->Get(dbkeys::RingTxIndex(txid)));
  if (!v || v->size() != kRingTxIndexValueSize) return std::optional<RingTxLocation>();
  RingTxLocation loc;
  std::copy_n(v->data(), 32, loc.Block.begin());
  loc.Pos = GetU32LE(v->data() + 32);
  loc.Height = int64_t(GetU64BE(v->data() + 36));
  return std::optional<RingTxLocation>(loc);
}

}  // namespace kwo::chain
