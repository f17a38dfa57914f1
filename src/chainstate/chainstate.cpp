/*
 * Moves the privacy state forward or back by one block. The verifying entry points fill the
 * commitment index, run the rules over each transaction, then test key images and output counts;
 * connecting ends by writing one batch, while the check-only calls stop at the verdict. Both share
 * the same two helpers, so their verdicts agree. Those helpers return two layers: a failed read
 * outside, a refusal inside, which connecting flattens into one failed status. The undo record
 * ties the directions together: its presence marks a block as connected, and disconnecting
 * consumes it.
 */
#include "chainstate/chainstate.h"

#include <set>

#include "base/gofmt.h"
#include "dbkeys/dbkeys.h"
#include "xolunnative/xolunnative.h"

namespace kwo::chainstate {

// Both sets keep the same raw pointer as DB, which is not owned here and must outlive the state. A
// null db still yields an object, but Complete() then refuses block calls.
std::unique_ptr<XolunNativeChainState> NewXolunNativeChainState(store::DB* db) {
  auto cs = std::make_unique<XolunNativeChainState>();
  cs->DB = db;
  cs->KISet = std::make_unique<KeyImageSet>(db);
  cs->OutSet = std::make_unique<chainstate::OutSet>(db);
  return cs;
}

// Goes through GetOutput, so an output whose metadata is missing is an error, while an empty
// optional means there is no output record.
Result<std::optional<wire::TxOutXolunNative>> XolunNativeChainState::GetOutputByGidx(uint64_t gidx) {
  if (OutSet == nullptr) return Fail(ErrMissingOutputSet);
  auto got = KWO_TRY(OutSet->GetOutput(gidx));
  if (!got) return std::optional<wire::TxOutXolunNative>();
  return std::optional<wire::TxOutXolunNative>(std::move(got->Out));
}

Result<bool> XolunNativeChainState::HasOutputCommitmentHash(const Hash32& hash) {
  if (OutSet == nullptr) return Fail(ErrMissingOutputSet);
  return OutSet->HasCommitmentHash(hash);
}

Status XolunNativeChainState::ensureCommitmentIndex() {
  if (OutSet == nullptr) return Fail(ErrMissingOutputSet);
  return OutSet->EnsureCommitmentIndex();
}

Status XolunNativeChainState::ConnectBlockVerifiedWithPolicy(uint32_t height, const Hash32& blockHash,
                                                             const std::vector<wire::XolunNativeTxV1>& txs,
                                                             const xolunnative::Backend* be, ConsensusLimits lim,
                                                             uint64_t minted, const MigrationPolicy& migration) {
  const ConsensusTxRules rules(be);
  return ConnectBlockVerifiedWithRules(height, blockHash, txs, rules, lim, minted, migration);
}

namespace {

// Answers ring-member look-ups from the chain state and remembers whether any of them failed: the
// consensus rules wrap a resolver's error like any refusal, and only a failed read may not be taken
// for the block's own fault.
class ReadRecorder final : public CommitmentResolver, public wire::XolunOutputByGidxResolver {
 public:
  explicit ReadRecorder(XolunNativeChainState* cs) : cs_(cs) {}
  Result<std::optional<wire::TxOutXolunNative>> GetOutputByGidx(uint64_t gidx) override {
    return note(cs_->GetOutputByGidx(gidx));
  }
  Result<bool> HasOutputCommitmentHash(const Hash32& hash) override { return note(cs_->HasOutputCommitmentHash(hash)); }
  bool failed() const { return failed_; }

 private:
  // Only an error sets the flag. A lookup that succeeds with "no such output" or false is an
  // ordinary answer, and a refusal built on it stays the block's fault.
  template <class T>
  T note(T r) {
    if (!r) failed_ = true;
    return r;
  }
  XolunNativeChainState* cs_;
  bool failed_ = false;
};

}  // namespace

Result<std::optional<Error>> XolunNativeChainState::verifyTxs(const std::vector<wire::XolunNativeTxV1>& txs,
                                                             const TxRules& rules, ConsensusLimits lim,
                                                             uint64_t minted, const MigrationPolicy& migration) {
  // Zero MaxInputs replaces the whole struct, so other limits set by the caller are dropped too.
  if (lim.MaxInputs == 0) lim = DefaultConsensusLimits();
  ReadRecorder reads(this);
  // The recorder's flag is never reset within a call, so after one failed read any later refusal
  // also comes back as the outer error.
  auto refuse = [&](Error err) -> Result<std::optional<Error>> {
    if (reads.failed()) return Fail(std::move(err));
    return std::optional<Error>(std::move(err));
  };

  for (size_t i = 0; i < txs.size(); ++i) {
    const wire::XolunNativeTxV1& tx = txs[i];
    // Only position 0 can be a mint. A mint-shaped transaction at position 1 takes the ordinary
    // path below.
    const bool isMint = i == 0 && xolunnative::IsCoinbaseMintTx(tx);

    if (auto st = rules.EnforceMigrationPolicy(tx, migration, isMint); !st) {
      return refuse(Errorf("xolun migration tx[%d]: %w", i, st.error()));
    }
    if (isMint) {
      if (auto st = rules.VerifyCoinbaseMint(tx, minted); !st) {
        return refuse(Errorf("xolun coinbase tx[%d]: %w", i, st.error()));
      }
      continue;
    }
    if (auto st = rules.RequireV3TxVersion(tx); !st) {
      return refuse(Errorf("%w: tx[%d] version=%d", st.error(), i, tx.Version));
    }

    auto summary = rules.Precheck(tx, lim);
    if (!summary) return refuse(Errorf("xolun precheck tx[%d]: %w", i, summary.error()));
    Bytes rebuilt;
    // A view, not a copy. rebuilt is declared outside the branch so that its bytes outlive the
    // view until VerifyArtifact has run.
    ByteSpan artifact = tx.RangeProof;
    // Reconstruction replaces the artifact and the summary together, so the two checks below work
    // on a matching pair.
    if (tx.Version == wire::kXolunTxVersionCompactRef) {
      auto full = wire::ReconstructXolunCompactReferenceArtifactR1C20(tx, &reads);
      if (!full) return refuse(Errorf("xolun compact-ref reconstruct tx[%d]: %w", i, full.error()));
      rebuilt = std::move(full->Artifact);
      artifact = rebuilt;
      *summary = std::move(full->Summary);
    }
    if (auto st = rules.VerifyRingMembersExist(*summary, &reads); !st) {
      return refuse(Errorf("xolun ring members tx[%d]: %w", i, st.error()));
    }
    if (auto st = rules.VerifyArtifact(*summary, artifact); !st) {
      return refuse(Errorf("xolun artifact tx[%d]: %w", i, st.error()));
    }
  }
  return std::optional<Error>();
}

Result<std::optional<Error>> XolunNativeChainState::checkSpends(const std::vector<wire::XolunNativeTxV1>& txs) {
  // Each distinct key image is read once; repeats within the block are caught in memory.
  std::set<Hash32> seen;
  for (size_t i = 0; i < txs.size(); ++i) {
    for (size_t j = 0; j < txs[i].Vin.size(); ++j) {
      const Hash32& ki = txs[i].Vin[j].KeyImage;
      // Tested before the insertion, so an empty image is reported with its position and not as a
      // duplicate.
      if (ki == Hash32{}) {
        return std::optional<Error>(Error(ErrEmptyNullifier, Sprintf("empty xolun nullifier: tx=%d input=%d", i, j)));
      }
      // The database cannot show images of this same block, since they are not written yet; the
      // set catches those, across transactions as well.
      if (!seen.insert(ki).second) return std::optional<Error>(Error(ErrDuplicateKeyImage));
      if (KWO_TRY(KISet->Has(ki))) return std::optional<Error>(Error(ErrDuplicateKeyImage));
    }
  }
  for (size_t i = 0; i < txs.size(); ++i) {
    // Positions 0 to 65535 fit, so 65536 outputs pass and 65537 are refused; position 65536 would
    // wrap to 0 when ConnectBlock narrows it.
    if (txs[i].Vout.size() > size_t(UINT16_MAX) + 1) {
      return std::optional<Error>(Error(
          ErrTooManyTxOutputs,
          Sprintf("xolun tx[%d] output count %d exceeds the output index range", i, txs[i].Vout.size())));
    }
  }
  return std::optional<Error>();
}

Status XolunNativeChainState::ConnectBlockVerifiedWithRules(uint32_t height, const Hash32& blockHash,
                                                            const std::vector<wire::XolunNativeTxV1>& txs,
                                                            const TxRules& rules, ConsensusLimits lim,
                                                            uint64_t minted, const MigrationPolicy& migration) {
  if (!Complete()) return Fail(ErrNilChainState);
  // Comes before verification so that a ring member found nowhere costs one index read, not a walk
  // over the outputs.
  KWO_TRY(ensureCommitmentIndex());
  if (auto refusal = KWO_TRY(verifyTxs(txs, rules, lim, minted, migration))) return Fail(std::move(*refusal));
  return ConnectBlock(height, blockHash, txs);
}

Result<std::optional<Error>> XolunNativeChainState::CheckBlockVerifiedWithPolicy(
    const std::vector<wire::XolunNativeTxV1>& txs, const xolunnative::Backend* be, ConsensusLimits lim,
    uint64_t minted, const MigrationPolicy& migration) {
  const ConsensusTxRules rules(be);
  return CheckBlockVerifiedWithRules(txs, rules, lim, minted, migration);
}

// Takes no block hash, so it cannot recognise a connected block: run on one that has inputs, it
// finds that block's own key images already spent.
Result<std::optional<Error>> XolunNativeChainState::CheckBlockVerifiedWithRules(
    const std::vector<wire::XolunNativeTxV1>& txs, const TxRules& rules, ConsensusLimits lim, uint64_t minted,
    const MigrationPolicy& migration) {
  if (!Complete()) return Fail(ErrNilChainState);
  KWO_TRY(ensureCommitmentIndex());
  if (auto refusal = KWO_TRY(verifyTxs(txs, rules, lim, minted, migration))) return refusal;
  return checkSpends(txs);
}

Status XolunNativeChainState::ConnectBlock(uint32_t height, const Hash32& blockHash,
                                           const std::vector<wire::XolunNativeTxV1>& txs) {
  if (!Complete()) return Fail(ErrNilChainState);
  const std::string undoKey = dbkeys::UndoV21(blockHash);
  if (KWO_TRY(DB->Get(undoKey))) return Ok();
  // Repeated for callers that connect without verification, and done before anything is batched.
  if (auto refusal = KWO_TRY(checkSpends(txs))) return Fail(std::move(*refusal));

  store::Batch batch;
  UndoV21 undo;
  undo.OutCountBefore = KWO_TRY(OutSet->GetOutCount());
  // With a stored count of 10 and two transactions of 2 and 1 outputs, the outputs get 10, 11 and
  // 12, the new count is 13 and the undo record keeps 10.
  uint64_t g = undo.OutCountBefore;
  for (size_t i = 0; i < txs.size(); ++i) {
    const wire::XolunNativeTxV1& tx = txs[i];
    const Hash32 txid = tx.TxID();
    for (const auto& in : tx.Vin) {
      KWO_TRY(KISet->Add(&batch, in.KeyImage, height, txid));
      undo.AddedKeyImages.push_back(in.KeyImage);
    }
    for (size_t v = 0; v < tx.Vout.size(); ++v) {
      KWO_TRY(OutSet->PutOutput(&batch, g, tx.Vout[v], OutMeta{height, txid, uint16_t(v), false}));
      undo.CreatedOutIdx.push_back(g);
      ++g;
    }
  }
  OutSet->setOutCountBatch(&batch, g);
  batch.Put(undoKey, EncodeUndoV21(undo));
  // Written through OutSet, not DB, so that remembered misses are dropped along with the change.
  return OutSet->WriteBatch(batch);
}

// Blocks must be disconnected newest first: resetting the count below a later block's outputs
// would let the next block reuse their indexes.
Status XolunNativeChainState::DisconnectBlock(const Hash32& blockHash) {
  if (!Complete()) return Fail(ErrNilChainState);
  const std::string undoKey = dbkeys::UndoV21(blockHash);
  auto raw = KWO_TRY(DB->Get(undoKey));
  if (!raw) return Fail(ErrMissingUndoV21);
  UndoV21 undo = KWO_TRY(DecodeUndoV21(*raw));

  store::Batch batch;
  for (uint64_t g : undo.CreatedOutIdx) KWO_TRY(OutSet->DeleteOutput(&batch, g));
  for (const Hash32& ki : undo.AddedKeyImages) KWO_TRY(KISet->Del(&batch, ki));
  for (const SpentDelta& d : undo.SpentOutDelta) {
    // A delta restores the earlier flag, not simply "unspent". ConnectBlock records no deltas, so
    // for its blocks this loop does nothing.
    auto r = KWO_TRY(OutSet->MarkSpent(&batch, d.Gidx, d.PrevSpent));
    if (!r.Found) {
      return Fail(Error(ErrMissingSpentDeltaOutput, Sprintf("missing spent delta output: gidx=%d", d.Gidx)));
    }
  }
  OutSet->setOutCountBatch(&batch, undo.OutCountBefore);
  // Removing the record in the same batch lets the block be connected again; a second disconnect
  // fails with ErrMissingUndoV21.
  batch.Del(undoKey);
  return OutSet->WriteBatch(batch);
}

}  // namespace kwo::chainstate
