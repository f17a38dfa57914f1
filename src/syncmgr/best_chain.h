// Which header chain the parallel download fetches (its goal), and how far each peer has proven it.
//
// Headers cost their sender only their proof of work, so a peer can prove a long run of headers
// that branches low and carries less work than the chain everyone else serves, or a heavier chain
// it never serves, or one this node refuses. The goal is the best run a peer that can be asked has
// proven: the run with the most work above the node's tip among the best runs of peers that are
// asked for blocks (outbound, past their handshake), are not silent and did not prove only a
// failed chain. Every other run stays in view (each peer's best run and its proof are kept,
// bounded) but is not fetched: an inbound peer's run, the run of a peer that held requests and
// delivered nothing past the drop time (MarkSilent; while no other peer can be asked for anything,
// silent peers' runs count again), the run of a peer that left (Forget), a run holding a block the
// node refused (MarkFailed: that block, and the headers after it in every run that holds it, are
// failed for every peer), and a run that branches deeper below the tip than the node reorganises.
// When the goal changes, the blocks of the new one go to Manager::Replace, which keeps what is
// asked already.
//
// A block is asked only of a peer that proved a header on the goal at or above it: such a peer
// proved every unstored block of the goal below it too, since its run links down to a block the
// node has stored. AgreedHeight gives that height per peer; it replaces a bare height claim,
// which says nothing about which branch the peer holds.
//
// Bounds: each peer keeps the hashes of its last kProofKept proven headers and its best run (the
// headers of one message), kMaxProofPeers peers are tracked (the one updated longest ago gives
// way), and kFailedKept failed hashes are remembered.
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
inline constexpr size_t kFailedKept = 16'384;

class BestChain {
 public:
  // What a change brings: when replaced, blocks is the new goal (empty when there is none; the
  // node hands its unstored blocks to Manager::Replace); otherwise, for an offered run, blocks are
  // those of the run that lie on the goal (the node hands them to Manager::AddToQueue: a bound may
  // have left some out).
  struct Offer {
    bool replaced = false;
    std::vector<Wanted> blocks;
  };

  // A run of proven headers linked to a stored block, lowest first, with the cumulative work at
  // its end; tipWork: the work of the node's tip. askable: the peer is asked for blocks (outbound,
  // past its handshake); an inbound peer's run stays in view only. tooDeep: the run branches
  // further below the tip than the node reorganises, so it can never be taken.
  Offer OfferRun(std::string_view peer, bool askable, const std::vector<Wanted>& run, const hash::U256& work,
                 const hash::U256& tipWork, bool tooDeep = false) EXCLUDES(mu_);
  // The highest block of the goal the peer has proven; -1 when none.
  int64_t AgreedHeight(std::string_view peer) const EXCLUDES(mu_);
  // Whether hash is a block of the goal.
  bool OnChain(const Hash32& hash) const EXCLUDES(mu_);
  // Whether hash was refused, or builds on a refused block in a run seen.
  bool Failed(const Hash32& hash) const EXCLUDES(mu_);
  // The peer left: its proof and runs go.
  void Forget(std::string_view peer) EXCLUDES(mu_);
  // The peer held requests and delivered nothing past the drop time; MarkServing when it delivers.
  void MarkSilent(std::string_view peer) EXCLUDES(mu_);
  void MarkServing(std::string_view peer) EXCLUDES(mu_);
  // The node refused block hash for what it is (invalid, or a switch deeper than allowed).
  void MarkFailed(const Hash32& hash) EXCLUDES(mu_);
  // Chooses the goal again after Forget, MarkSilent, MarkServing or MarkFailed (nothing to do
  // otherwise).
  Offer Refresh(const hash::U256& tipWork) EXCLUDES(mu_);

 private:
  struct proof {
    std::unordered_set<Hash32, HashOf> hashes;
    std::deque<Hash32> order;
    int64_t agreed = -1;
    uint64_t stamp = 0;  // when last updated, for the bound on peers
    bool askable = false;
    bool silent = false;
    // Its best run that may still be taken, with its work and when it came (the first of equal
    // runs stays the goal).
    std::vector<Wanted> best;
    hash::U256 bestWork{};
    uint64_t bestSince = 0;
  };
  void remember(proof& p, const std::vector<Wanted>& run) REQUIRES(mu_);
  int64_t agreedOf(const proof& p) const REQUIRES(mu_);
  // The index of the first failed block of run; run.size() when none.
  size_t firstFailed(const std::vector<Wanted>& run) const REQUIRES(mu_);
  void addFailed(const Hash32& h) REQUIRES(mu_);
  // The peer whose best run is the goal now, or null.
  const proof* choose(const hash::U256& tipWork) const REQUIRES(mu_);
  // Takes the chosen run as the goal; whether the goal changed.
  bool settle(const proof* chosen, const hash::U256& tipWork) REQUIRES(mu_);

  mutable Mutex mu_;
  std::unordered_map<Hash32, int64_t, HashOf> chain_ GUARDED_BY(mu_);  // the goal: hash -> height
  std::optional<Hash32> goalTip_ GUARDED_BY(mu_);
  hash::U256 work_ GUARDED_BY(mu_){};
  std::map<std::string, proof, std::less<>> proofs_ GUARDED_BY(mu_);
  std::unordered_set<Hash32, HashOf> failed_ GUARDED_BY(mu_);
  std::deque<Hash32> failedOrder_ GUARDED_BY(mu_);
  uint64_t stamp_ GUARDED_BY(mu_) = 0;
  bool dirty_ GUARDED_BY(mu_) = false;
};

}  // namespace kwo::syncmgr
