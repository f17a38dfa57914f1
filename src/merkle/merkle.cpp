/*
 * Folds a list of hashes pairwise, level by level, into one. Proof runs the same fold as Root
 * while recording the sibling of the tracked index, and RootFromBranch replays it from the leaf.
 */
#include "merkle/merkle.h"

#include "hash/hash.h"

namespace kwo::merkle {

namespace {

// Replaces level by its parent level (after padding an odd level with its last hash).
void Up(std::vector<Hash32>& level) {
  if (level.size() % 2 == 1) level.push_back(level.back());
  // In-place writing works because slot i never lies beyond 2i, so pairs still to be hashed are
  // untouched.
  for (size_t i = 0; i < level.size() / 2; ++i) level[i] = hash::Hash256d(level[2 * i], level[2 * i + 1]);
  level.resize(level.size() / 2);
}

}  // namespace

Hash32 Root(std::span<const Hash32> ids) {
  if (ids.empty()) return Hash32{};
  std::vector<Hash32> level(ids.begin(), ids.end());
  while (level.size() > 1) Up(level);
  return level[0];
}

MerkleProof Proof(std::span<const Hash32> ids, int64_t position) {
  MerkleProof out;
  if (ids.empty() || position < 0 || uint64_t(position) >= ids.size()) return out;
  std::vector<Hash32> level(ids.begin(), ids.end());
  size_t index = size_t(position);
  while (level.size() > 1) {
    // For three ids and position 2, sibling 2 ^ 1 = 3 exists only after this padding.
    if (level.size() % 2 == 1) level.push_back(level.back());
    out.Branch.push_back(level[index ^ 1]);
    Up(level);
    index /= 2;
  }
  out.Root = level[0];
  return out;
}

Hash32 RootFromBranch(const Hash32& leaf, std::span<const Hash32> branch, uint64_t position) {
  Hash32 h = leaf;
  for (const Hash32& sib : branch) {
    // An odd position is a right child, so its sibling goes first.
    h = (position & 1) ? hash::Hash256d(sib, h) : hash::Hash256d(h, sib);
    position >>= 1;
  }
  return h;
}

}  // namespace kwo::merkle
