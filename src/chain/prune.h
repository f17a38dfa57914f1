// Maintenance of the stored chain: pruning old raw blocks and undo logs, rebuilding the
// transparent canonical state from the stored canonical blocks, and sampling public keys from
// the witnesses of recent blocks. The operations themselves are methods of Chain (chain.h).
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "base/error.h"
#include "base/salted_hash.h"
#include "store/store.h"
#include "wire/tx.h"

namespace kwo::chain {

// Raw blocks and undo logs kept below the tip when the configuration names no window.
inline constexpr int64_t kDefaultPruneKeepBlocks = 2016;
// Keys deleted per write batch when a key family is wiped.
inline constexpr size_t kDeleteByPrefixBatch = 1000;
// How far back from the head the public-key sample walks, and how many keys per requested key it
// gathers before it stops.
inline constexpr int64_t kRandomPubkeyMaxBlocks = 2000;
inline constexpr int64_t kRandomPubkeyOversample = 4;
// Length of a compressed public key as a witness item.
inline constexpr size_t kCompressedPubkeyLen = 33;
// Value length of a key-image entry written by the privacy connection; transparent ring-input
// entries hold a LEB128 height (at most 10 bytes).
inline constexpr size_t kPrivacyKeyImageValueLen = 36;

inline const ErrorId ErrNoTip{"no tip: chain not initialized"};
inline const ErrorId ErrInvalidTip{"invalid tip"};

struct PruneConfig {
  bool Enable = false;
  // Blocks kept below the tip; 0 or less means kDefaultPruneKeepBlocks. Never less than the
  // network's maximum reorganisation depth, whatever is asked.
  int64_t KeepBlocks = 0;
  // Used only by the caller's scheduling.
  std::chrono::nanoseconds MinInterval{0};
};

struct DeleteByPrefixResult {
  int64_t Deleted = 0;  // keys deleted, also when Err is set
  Status Err;
};

// Deletes every key under prefix, in key order, kDeleteByPrefixBatch keys per write batch. Under
// the key-image prefix the privacy entries (kPrivacyKeyImageValueLen-byte values) are left alone.
// A failing batch stops the wipe with the count deleted before it.
DeleteByPrefixResult deleteByPrefix(store::DB& db, std::string_view prefix);

// Appends to out, as lower-case hex, the second witness item of every input of every transaction
// of b but its coinbases, when the witness has at least two items and that item is a 33-byte key,
// unless seen already holds it; every such key is added to seen.
void collectPubkeysFromBlock(const wire::BlockV1& b, std::unordered_set<std::string, SaltedHasher>& seen,
                             std::vector<std::string>& out);

}  // namespace kwo::chain
