// Which header chain the parallel download fetches, and how far each peer has proven it.
//
// Headers cost their sender only their proof of work, so a peer can prove a long run of headers
// that branches low and carries less work than the chain everyone else serves. The download
// fetches one chain only: the run of proven headers with the most work, and only while that work
// beats the node's own tip. A run with less work is not queued (its peer's proof is kept, bounded,
// in case it later lies on the best chain); when a heavier run arrives the download switches to it
// and the blocks of the old one leave the Manager (Manager::Replace).
//
// A block is asked only of a peer that proved a header on the wanted chain at or above it: such a
// peer proved every unstored block of the chain below it too, since its run links down to a block
// the node has stored. AgreedHeight gives that height per peer; it replaces a bare height claim,
// which says nothing about which branch the peer holds.
//
// Bounds: each peer keeps the hashes of its last kProofKept proven headers, kMaxProofPeers peers
// are tracked (the one updated longest ago gives way), and the chain is one run of headers (at most
// the headers of one message).
#pragma once

#include <cstdint>
#include <deque>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "base/bytes.h"
#include "base/mutex.h"
#include "base/thread_annotations.h"
#include "hash/uint.h"
#include "syncmgr/manager.h"

namespace kwo::syncmgr {

inline constexpr size_t kProofKept = 4'096;
inline constexpr size_t kMaxProofPeers = 256;

class BestChain {
 public:
  // What an offered run changes: when replaced, blocks is the new wanted chain (the node hands its
  // unstored blocks to Manager::Replace); otherwise blocks are those of the run that lie on the
  // wanted chain (the node hands them to Manager::AddToQueue: a bound may have left some out).
  struct Offer {
    bool replaced = false;
    std::vector<Wanted> blocks;
  };

  // A run of proven headers linked to a stored block, lowest first, with the cumulative work at
  // its end; tipWork: the work of the node's tip. peer: the peer that proved it, empty for one
  // that is never asked for blocks (its run may still become the wanted chain).
  Offer OfferRun(std::string_view peer, const std::vector<Wanted>& run, const hash::U256& work,
                 const hash::U256& tipWork) EXCLUDES(mu_);
  // The highest block of the wanted chain the peer has proven; -1 when none.
  int64_t AgreedHeight(std::string_view peer) const EXCLUDES(mu_);
  // Whether hash is a block of the wanted chain.
  bool OnChain(const Hash32& hash) const EXCLUDES(mu_);
  void Forget(std::string_view peer) EXCLUDES(mu_);

 private:
  struct proof {
    std::unordered_set<Hash32, HashOf> hashes;
    std::deque<Hash32> order;
    int64_t agreed = -1;
    uint64_t stamp = 0;  // when last updated, for the bound on peers
  };
  void remember(proof& p, const std::vector<Wanted>& run) REQUIRES(mu_);
  int64_t agreedOf(const proof& p) const REQUIRES(mu_);

  mutable Mutex mu_;
  std::unordered_map<Hash32, int64_t, HashOf> chain_ GUARDED_BY(mu_);  // hash -> height
  hash::U256 work_ GUARDED_BY(mu_){};
  std::map<std::string, proof, std::less<>> proofs_ GUARDED_BY(mu_);
  uint64_t stamp_ GUARDED_BY(mu_) = 0;
};

}  // namespace kwo::syncmgr
