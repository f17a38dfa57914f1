// The privacy chain state of a node: spent key images and the privacy outputs by global index,
// changed block by block. Connecting a block's privacy transactions marks their key images spent,
// numbers and stores their outputs and records an undo record; disconnecting reverses exactly
// that. Every change of one call goes into one batch that is written last, built from reads of
// the database only, so a failed call writes no chain state.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "base/error.h"
#include "chainstate/outset.h"
#include "chainstate/rules.h"
#include "chainstate/undo.h"
#include "store/store.h"
#include "wire/xolun/compact_ref.h"
#include "wire/xolun/native_tx.h"

namespace kwo::chainstate {

inline const ErrorId ErrDuplicateKeyImage{"duplicate xolun nullifier/linking tag"};
inline const ErrorId ErrMissingOutputSet{"missing xolun output set"};
inline const ErrorId ErrNilChainState{"nil xolun-native chainstate"};
inline const ErrorId ErrMissingUndoV21{"missing xolun-native undo"};
// "empty xolun nullifier: tx=%d input=%d"
inline const ErrorId ErrEmptyNullifier{"empty xolun nullifier"};
// "missing spent delta output: gidx=%d"
inline const ErrorId ErrMissingSpentDeltaOutput{"missing spent delta output"};
// "xolun tx[%d] output count %d exceeds the output index range" (an output position must fit the
// 16-bit Vout of its metadata).
inline const ErrorId ErrTooManyTxOutputs{"xolun tx output count exceeds the output index range"};

class XolunNativeChainState : public CommitmentResolver, public wire::XolunOutputByGidxResolver {
 public:
  store::DB* DB = nullptr;
  std::unique_ptr<KeyImageSet> KISet;
  std::unique_ptr<chainstate::OutSet> OutSet;

  // Connects without verification. A block whose undo record exists is already connected: no
  // error, nothing written.
  Status ConnectBlock(uint32_t height, const Hash32& blockHash, const std::vector<wire::XolunNativeTxV1>& txs);
  // Verifies every transaction by the consensus rules (the first failure ends the call, wrapped
  // with the transaction's position), then connects. be is the archived verifier set handed to
  // the coinbase mint check; lim with MaxInputs 0 means the default limits; minted is what the
  // block's coinbase mint may create.
  Status ConnectBlockVerifiedWithPolicy(uint32_t height, const Hash32& blockHash,
                                        const std::vector<wire::XolunNativeTxV1>& txs, const xolunnative::Backend* be,
                                        ConsensusLimits lim, uint64_t minted, const MigrationPolicy& migration);
  // The same with the checks taken from rules.
  Status ConnectBlockVerifiedWithRules(uint32_t height, const Hash32& blockHash,
                                       const std::vector<wire::XolunNativeTxV1>& txs, const TxRules& rules,
                                       ConsensusLimits lim, uint64_t minted, const MigrationPolicy& migration);
  // Runs every check that connecting txs with ConnectBlockVerifiedWithPolicy and then ConnectBlock
  // makes on the current state, in the same order, and connects nothing (only the derived
  // commitment index may be filled in). The outer error is a failed store read: it says nothing
  // about the transactions. The inner one, when present, is the refusal connecting would return;
  // it depends on the transactions, the limits, the policy and the state alone, so every node
  // holding the same state reaches the same verdict.
  Result<std::optional<Error>> CheckBlockVerifiedWithPolicy(const std::vector<wire::XolunNativeTxV1>& txs,
                                                            const xolunnative::Backend* be, ConsensusLimits lim,
                                                            uint64_t minted, const MigrationPolicy& migration);
  Result<std::optional<Error>> CheckBlockVerifiedWithRules(const std::vector<wire::XolunNativeTxV1>& txs,
                                                           const TxRules& rules, ConsensusLimits lim, uint64_t minted,
                                                           const MigrationPolicy& migration);
  Status DisconnectBlock(const Hash32& blockHash);

  Result<std::optional<wire::TxOutXolunNative>> GetOutputByGidx(uint64_t gidx) override;
  Result<bool> HasOutputCommitmentHash(const Hash32& hash) override;
  Status ensureCommitmentIndex();

 private:
  bool Complete() const { return DB != nullptr && KISet != nullptr && OutSet != nullptr; }
  // The consensus checks of every transaction, the first refusal wrapped with its position. Ring
  // members are read through a recorder, so that a refusal caused by a failed read comes back as
  // the outer error instead.
  Result<std::optional<Error>> verifyTxs(const std::vector<wire::XolunNativeTxV1>& txs, const TxRules& rules,
                                         ConsensusLimits lim, uint64_t minted, const MigrationPolicy& migration);
  // What ConnectBlock refuses: an empty key image, one repeated in the block or already spent, a
  // transaction with more outputs than an output position can name.
  Result<std::optional<Error>> checkSpends(const std::vector<wire::XolunNativeTxV1>& txs);
};

// A state with both sets over db.
std::unique_ptr<XolunNativeChainState> NewXolunNativeChainState(store::DB* db);

}  // namespace kwo::chainstate
