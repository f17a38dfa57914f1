// The wallet store as the transfer builder sees it: the record of one owned output and the
// operations that list, fetch and reserve them. The ring wallet backs it with SQLite; the wallet
// companion with an in-memory set of the outputs one build may spend.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "base/bytes.h"
#include "base/error.h"

namespace kwo::wallet::store {

// One owned output with the secrets needed to spend it (one row of the wallet's outputs table).
struct OwnedOutput {
  uint64_t GIDX = 0;  // global output index
  Hash32 TxID{};
  uint64_t Height = 0;
  uint32_t Vout = 0;    // position of the output in its transaction
  uint64_t Amount = 0;  // base units
  Hash32 Commitment{};
  Bytes TxPubKey;
  Bytes OneTimePubKey;
  Hash32 SharedSecret{};
  Bytes OneTimePriv;
  Bytes KeyImage;
  std::string Memo;
  bool XolunV3 = false;       // a v3 note of this wallet
  Hash32 XolunAssetID{};      // all zero: the native asset
  Bytes XolunRawCommitment;   // the note's raw membership commitment
  Bytes XolunSpendSecret;     // 2064 bytes for a v3 note
  Bytes XolunSameWitnessSeed; // 32 bytes
  Bytes XolunMaskingSeed;     // 32 bytes
  Bytes XolunEncryptedNote;   // the note as found on chain
  bool IsChange = false;
  bool IsSpent = false;
  uint64_t SpentAtHeight = 0;
  Hash32 SpentByTxID{};
  bool IsFrozen = false;
};

inline const ErrorId ErrNotSupported{"not supported by this wallet store"};

class WalletStore {
 public:
  virtual ~WalletStore() = default;
  // The stored output with this global index.
  virtual Result<OwnedOutput> GetByGIDX(uint64_t gidx) = 0;
  // Every frozen, unspent output, ascending by GIDX.
  virtual Result<std::vector<OwnedOutput>> ListFrozen() = 0;
  // Every output that is neither spent nor frozen, ascending by GIDX.
  virtual Result<std::vector<OwnedOutput>> ListSpendable() = 0;
  // Reserves an output for a build in progress: ListSpendable stops returning it.
  virtual Status MarkFrozen(uint64_t gidx) = 0;
  // Releases a reservation when the output is not spent. A store that cannot answers
  // ErrNotSupported (its reservations are released by its owner's own bookkeeping); it never
  // reports a release it did not make.
  virtual Status ClearFrozenByGIDX(uint64_t /*gidx*/) {
    return Fail(Error(ErrNotSupported, "clearing a frozen output is not supported by this wallet store"));
  }
};

}  // namespace kwo::wallet::store
