#include <gtest/gtest.h>

#include <vector>

#include "hash/hash.h"
#include "merkle/merkle.h"

namespace kwo::merkle {
namespace {

std::vector<Hash32> Ids(size_t n) {
  std::vector<Hash32> ids(n);
  for (size_t i = 0; i < n; ++i) ids[i] = hash::Hash256d(Bytes{uint8_t(i), uint8_t(i >> 8)});
  return ids;
}

Hash32 Pair(const Hash32& a, const Hash32& b) {
  Bytes cat(a.begin(), a.end());
  cat.insert(cat.end(), b.begin(), b.end());
  return hash::Hash256d(cat);
}

TEST(Merkle, RootShapes) {
  auto ids = Ids(3);
  EXPECT_EQ(Root({}), Hash32{});
  EXPECT_EQ(Root(std::span(ids.data(), 1)), ids[0]);
  EXPECT_EQ(Root(std::span(ids.data(), 2)), Pair(ids[0], ids[1]));
  // Three ids: the third is paired with itself, so repeating it changes nothing.
  Hash32 r3 = Pair(Pair(ids[0], ids[1]), Pair(ids[2], ids[2]));
  EXPECT_EQ(Root(ids), r3);
  auto four = ids;
  four.push_back(ids[2]);
  EXPECT_EQ(Root(four), r3);
  // Order matters.
  std::vector<Hash32> swapped{ids[1], ids[0]};
  EXPECT_NE(Root(swapped), Root(std::span(ids.data(), 2)));
}

TEST(Merkle, ProofsVerifyForEveryPosition) {
  for (size_t n : {1u, 2u, 3u, 5u, 7u, 8u, 13u}) {
    auto ids = Ids(n);
    Hash32 root = Root(ids);
    for (size_t pos = 0; pos < n; ++pos) {
      MerkleProof p = Proof(ids, int64_t(pos));
      EXPECT_EQ(p.Root, root) << n << "/" << pos;
      EXPECT_EQ(RootFromBranch(ids[pos], p.Branch, pos), root) << n << "/" << pos;
      // A wrong leaf or position does not verify (when it is not the duplicated partner).
      EXPECT_NE(RootFromBranch(hash::Hash256d(Bytes{0xff}), p.Branch, pos), root);
    }
  }
  auto ids = Ids(3);
  // Position 2 of three: the branch starts with the third id itself (its duplicate).
  MerkleProof p2 = Proof(ids, 2);
  ASSERT_EQ(p2.Branch.size(), 2u);
  EXPECT_EQ(p2.Branch[0], ids[2]);
  EXPECT_EQ(p2.Branch[1], Pair(ids[0], ids[1]));
  EXPECT_TRUE(Proof(std::span(ids.data(), 1), 0).Branch.empty());
}

TEST(Merkle, ProofOutOfRange) {
  auto ids = Ids(3);
  for (int64_t pos : {int64_t(3), int64_t(-1), INT64_MAX}) {
    MerkleProof p = Proof(ids, pos);
    EXPECT_TRUE(p.Branch.empty()) << pos;
    EXPECT_EQ(p.Root, Hash32{}) << pos;
  }
  EXPECT_EQ(Proof({}, 0).Root, Hash32{});
}

}  // namespace
}  // namespace kwo::merkle
