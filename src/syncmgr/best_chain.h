// Which header chains the parallel download fetches, and which peer proved which headers.
//
// Headers cost their sender only their proof of work, so a peer can prove a long run of headers
// that branches low and carries less work than the chain everyone else serves, or a heavier chain
// it never serves, or one this node refuses. There is no single goal for such a peer to hold: each
// peer's best run (the heaviest it proved that may still be taken) is fetched from the peers that
// proved it, side by side with every other peer's, when it has more work than the node's tip, its
// peer is asked for blocks (outbound, past its handshake, not judged lately), it holds no block the
// node refused and it does not branch deeper below the tip than the node reorganises (checked
// again as the tip moves, Refresh). The node stores what arrives and its chain engine connects
// whichever complete chain has the most work. A run that cannot be taken stays in view (each
// peer's best run and its proof are kept, bounded) but is not fetched: an inbound peer's run, the
// run of a peer that left (Forget), a run past the reorg limit.
//
// A refused block (MarkFailed) fails every run that holds it, for every peer, for as long as the
// node runs: a proven run links down to a stored block and a refused block is never stored, so
// every run that builds on a refused block holds that block itself, and the refused hashes alone
// are the mark. Their bound counts refusals only, never headers, so no amount of new headers can
// push a mark out. (The headers seen building on a refused block are remembered too, bounded,
// for Failed; they decide nothing.)
//
// A block is asked only of a peer that proved its header (Proved). AgreedHeight gives the highest
// fetched block a peer proved.
//
// Bounds: each peer keeps the hashes of the kProofKept headers it proved last (a header proven
// again counts as new) and its best run (the
// headers of one message), kMaxProofPeers peers are tracked (a peer never asked gives way first,
// then the one updated longest ago), kFailedKept refused hashes and kFailedKept headers seen
// building on them are remembered.
#pragma once

#include <cstdint>
#include <deque>
#include <map>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <utility>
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
  // What a change brings: when replaced, some fetched blocks are no longer wanted and blocks is
  // every block still fetched, lowest first (the node hands the unstored ones to
  // Manager::Replace); otherwise blocks are those of the offered run that are fetched (the node
  // hands them to Manager::AddToQueue: a bound may have left some out).
  struct Offer {
    bool replaced = false;
    std::vector<Wanted> blocks;
  };
  // A run of proven headers linked to a stored block, lowest first, with the cumulative work at
  // its end; tipWork: the work of the node's tip. askable: the peer is asked for blocks; another
  // peer's run stays in view only. tooDeep: the run branches further below the tip than the node
  // reorganises.
  Offer OfferRun(std::string_view peer, bool askable, const std::vector<Wanted>& run, const hash::U256& work,
                 const hash::U256& tipWork, bool tooDeep = false) EXCLUDES(mu_);
  // The highest fetched block the peer has proven; -1 when none.
  int64_t AgreedHeight(std::string_view peer) const EXCLUDES(mu_);
  // Whether the peer proved the header hash (within its bound).
  bool Proved(std::string_view peer, const Hash32& hash) const EXCLUDES(mu_);
  // Whether hash is a block being fetched.
  bool OnChain(const Hash32& hash) const EXCLUDES(mu_);
  // Whether hash was refused, or builds on a refused block in a run seen.
  bool Failed(const Hash32& hash) const EXCLUDES(mu_);
  // The peer left: its proof and runs go.
  void Forget(std::string_view peer) EXCLUDES(mu_);
  // The node refused block hash for what it is (invalid, or a switch deeper than allowed).
  void MarkFailed(const Hash32& hash) EXCLUDES(mu_);
  // Every run fetched now, by the peer whose best run it is, for the node to check again against
  // its tip as the tip moves.
  std::vector<std::pair<std::string, std::vector<Wanted>>> FetchedRuns() const EXCLUDES(mu_);
  // The peer's best run, ending at runTip, now branches further below the tip than the node
  // reorganises: it is fetched no more.
  void MarkTooDeep(std::string_view peer, const Hash32& runTip) EXCLUDES(mu_);
  // Chooses what is fetched again against the tip as it stands now: runs no longer above it leave,
  // and so do runs left by Forget, MarkFailed or MarkTooDeep.
  Offer Refresh(const hash::U256& tipWork) EXCLUDES(mu_);

 private:
  struct proof {
    // Proven headers, each with the number of its latest proof, and the proofs in order.
    std::unordered_map<Hash32, uint64_t, HashOf> hashes;
    std::deque<std::pair<Hash32, uint64_t>> order;
    uint64_t proofs = 0;
    uint64_t stamp = 0;  // when last updated, for the bound on peers
    bool askable = false;
    bool deep = false;  // its best run branches past the reorg limit
    // Its best run that may still be taken, with its work.
    std::vector<Wanted> best;
    hash::U256 bestWork{};
  };
  void remember(proof& p, const std::vector<Wanted>& run) REQUIRES(mu_);
  int64_t agreedOf(const proof& p) const REQUIRES(mu_);
  // The index of the first failed block of run; run.size() when none.
  size_t firstFailed(const std::vector<Wanted>& run) const REQUIRES(mu_);
  void addBuiltOnFailed(const Hash32& h) REQUIRES(mu_);
  bool fetched(const proof& p, const hash::U256& tipWork) const REQUIRES(mu_);
  // Works out the fetched blocks again; whether any block left them.
  bool settle(const hash::U256& tipWork) REQUIRES(mu_);
  std::vector<Wanted> allFetched() const REQUIRES(mu_);

  mutable Mutex mu_;
  std::unordered_map<Hash32, int64_t, HashOf> chain_ GUARDED_BY(mu_);  // fetched: hash -> height
  std::map<std::string, proof, std::less<>> proofs_ GUARDED_BY(mu_);
  // Refused blocks: their bound counts refusals only.
  std::unordered_set<Hash32, HashOf> refused_ GUARDED_BY(mu_);
  std::deque<Hash32> refusedOrder_ GUARDED_BY(mu_);
  std::unordered_set<Hash32, HashOf> builtOnFailed_ GUARDED_BY(mu_);
  std::deque<Hash32> builtOnFailedOrder_ GUARDED_BY(mu_);
  uint64_t stamp_ GUARDED_BY(mu_) = 0;
  bool dirty_ GUARDED_BY(mu_) = false;
};

}  // namespace kwo::syncmgr
