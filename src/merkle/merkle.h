// Merkle root of a block's transaction ids and the branch that proves one id's place in it.
// Odd levels repeat their last hash; pairs are hashed left first with Hash256d.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "base/bytes.h"

namespace kwo::merkle {

// The root; the zero hash for no ids, the id itself for one.
Hash32 Root(std::span<const Hash32> ids);

struct MerkleProof {
  std::vector<Hash32> Branch;  // sibling hashes, leaf level first
  Hash32 Root{};
};

// The branch of the id at position and the root; an empty branch and the zero hash when there are
// no ids or position is outside 0 ... count-1.
MerkleProof Proof(std::span<const Hash32> ids, int64_t position);

// The root implied by a leaf, its branch and its position (the verifier's side of Proof).
Hash32 RootFromBranch(const Hash32& leaf, std::span<const Hash32> branch, uint64_t position);

}  // namespace kwo::merkle
