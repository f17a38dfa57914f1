// Short sequences of engine calls that the peer network and the RPC server repeat, each under one
// hold of the engine lock taken and given back inside the call. The caller holds no other lock.
#pragma once

#include <cstdint>
#include <optional>

#include "chain/block_index.h"
#include "chain/chain.h"

namespace kwo::chain {

// The head's index entry (Head, then GetBI) under a shared hold; nullopt when the chain has no head
// (zero hash), the head has no index entry, or a read fails.
std::optional<BlockIndex> HeadIndex(const Chain& c) EXCLUDES(c.engineMu);

// The head's height by the same steps, or `none` when there is none: the callers say "no tip"
// as -1 (status views) or 0 (announcements and queries).
int64_t HeadHeightOr(const Chain& c, int64_t none) EXCLUDES(c.engineMu);

// For a caller that must not wait (a server's event loop): the same reads under a shared hold
// taken only when it is free at once, so a writer that holds or waits for the lock is never waited
// for; nullopt then. The head's index entry as HeadIndex gives it, and the head's hash (zero when
// there is no head or it cannot be read).
std::optional<std::optional<BlockIndex>> TryHeadIndex(const Chain& c) EXCLUDES(c.engineMu);
std::optional<Hash32> TryHeadHash(const Chain& c) EXCLUDES(c.engineMu);

}  // namespace kwo::chain
