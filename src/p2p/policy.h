// Per-peer admission policy: token buckets for payload bytes, messages and each rate-limited
// command, per-minute caps on inv and getdata, the ban score, and the budgets that meter the
// verification work a peer's transactions may cause. One record per registered connection; it also
// carries the per-peer state of block download, compact blocks and address exchange, so that all
// per-peer state sits behind one lock.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "base/bytes.h"
#include "base/thread_annotations.h"
#include "base/timefmt.h"
#include "p2p/codec.h"
#include "p2p/node_lock.h"
#include "params/params.h"

namespace kwo::p2p {

// Process-wide verification budget settings. Every policy of the process reads them at each call;
// node construction writes them. Atomic because several nodes (and their peers' threads) share one
// process in tests.
inline std::atomic<uint64_t> VerifyBudgetMax{400'000};
inline std::atomic<uint64_t> VerifyBudgetRefillPerS{200'000};
inline std::atomic<uint32_t> RingQuotaPct{20};
inline std::atomic<uint64_t> RingBudgetMax{80'000};
inline std::atomic<uint64_t> RingBudgetRefillPerS{40'000};

// Ban score at which a peer is disconnected.
inline constexpr int64_t kBanThreshold = 100;
// Points of a message the policy refuses (and of a getdata admitted again for its unanswered rest
// and refused then).
inline constexpr int64_t kRefusedMessagePoints = 25;
// inv and getdata messages admitted per peer per window.
inline constexpr int64_t kMaxInvPerWindow = 200;
inline constexpr int64_t kMaxGetdataPerWindow = 200;
inline constexpr auto kCountWindow = std::chrono::seconds(60);

// Blocks asked for with getdata stay marked this long, and at most this many per peer.
inline constexpr auto kRequestedBlockTTL = std::chrono::minutes(10);
inline constexpr size_t kMaxRequestedBlocks = 4'096;
inline constexpr size_t kMaxReplayAsked = 1'024;
// Asks of one block one peer may owe answers to at once.
inline constexpr int kMaxAsksOwed = 4;
// getheaders this node may have outstanding at one peer: each answers with one headers message.
inline constexpr int64_t kMaxHeadersAsked = 8;

// A compact block waiting for its missing transactions (filled by compact block relay).
struct pendingCompactBlock;

using TimePoint = std::chrono::system_clock::time_point;

// A per-command bucket: its size at creation (also its cap) and its refill per second.
struct CommandBucket {
  std::string_view cmd;
  int64_t cap;
  int64_t refillPerS;
};

class peerPolicy {
 public:
  // The policy's own lock: a leaf, never held while another lock is taken (the status views take
  // it briefly under the peer table's lock).
  mutable NodeMutex mu;

  int64_t banScore GUARDED_BY(mu) = 0;
  std::string net GUARDED_BY(mu);
  const params::ChainParams* params GUARDED_BY(mu) = nullptr;
  std::string lastCmd GUARDED_BY(mu);
  std::string lastBanTrigger GUARDED_BY(mu);
  int64_t bytesTokens GUARDED_BY(mu) = 0;
  int64_t msgTokens GUARDED_BY(mu) = 0;
  std::map<std::string, int64_t, std::less<>> cmdTokens GUARDED_BY(mu);
  TimePoint lastRefill GUARDED_BY(mu){};
  int64_t invCount GUARDED_BY(mu) = 0;
  int64_t getdataCount GUARDED_BY(mu) = 0;
  TimePoint winStart GUARDED_BY(mu){};
  bool ibdActive GUARDED_BY(mu) = false;
  bool ibdAwaitingInv GUARDED_BY(mu) = false;
  int64_t ibdLastPageLen GUARDED_BY(mu) = 0;
  TimePoint ibdLastGetBlk GUARDED_BY(mu){};
  TimePoint ibdHandshakeAt GUARDED_BY(mu){};
  TimePoint ibdLastKick GUARDED_BY(mu){};
  bool ibdSawInv GUARDED_BY(mu) = false;
  std::vector<InvVector> ibdQueue GUARDED_BY(mu);
  std::set<Hash32> ibdInFlight GUARDED_BY(mu);
  // The last headers answer was a full one (the peer has more), and when the window last asked
  // for the next headers ahead of need (zero: no such request outstanding).
  bool ibdMoreHeaders GUARDED_BY(mu) = false;
  TimePoint ibdHeadersAskedAt GUARDED_BY(mu){};
  // The window's own getdata pace, kept within what the peer admits (its getdata bucket and its
  // per-window count): tokens, their last refill, and the send times of the last kCountWindow.
  int64_t ibdGetdataTokens GUARDED_BY(mu) = -1;  // -1: not started (a full bucket)
  TimePoint ibdGetdataRefill GUARDED_BY(mu){};
  std::deque<TimePoint> ibdGetdataSent GUARDED_BY(mu);
  std::map<Hash32, std::shared_ptr<pendingCompactBlock>> cmpctPending GUARDED_BY(mu);
  uint64_t verifyTokens GUARDED_BY(mu) = 0;
  TimePoint verifyLastRefill GUARDED_BY(mu){};
  uint64_t ringTokens GUARDED_BY(mu) = 0;
  TimePoint ringLastRefill GUARDED_BY(mu){};
  TimePoint lastAddrServedAt GUARDED_BY(mu){};
  TimePoint lastGetAddrReqAt GUARDED_BY(mu){};
  // Block hashes this node asked the peer for. Their answers (the block and its sidecar) are
  // admitted once each without drawing any bucket and never cost ban points: the download window
  // already paces what is asked for, and refusing what was asked for would lose blocks and ban a
  // peer that only did as asked.
  // Each ask is owed one block and one sidecar; a block asked again is owed again (a download
  // that re-asks after a time-out gets both answers).
  struct requestedBlock {
    TimePoint at{};
    int blocksOwed = 0;
    int sidecarsOwed = 0;
  };
  std::map<Hash32, requestedBlock> requestedBlocks GUARDED_BY(mu);
  // The highest block the peer has shown it holds: the end of headers it sent that linked to a
  // known block with valid proof of work, or a block it delivered. A claim (version, inv) counts
  // for nothing here; a block at or below this height is never announced back to the peer.
  int64_t provenTip GUARDED_BY(mu) = 0;
  // The hash of the last header that proved provenTip (zero when a delivered block did).
  Hash32 provenTipHash GUARDED_BY(mu){};
  // getheaders sent to the peer and not yet answered (at most kMaxHeadersAsked).
  int64_t headersAsked GUARDED_BY(mu) = 0;
  // When an inv naming unknown blocks last made this node ask the peer for headers.
  TimePoint invHeadersAskedAt GUARDED_BY(mu){};
  // A payload replay held back until the peer's next frame shows whether the block's sidecar
  // follows (one at a time: each frame settles it).
  struct deferredReplay {
    Hash32 hash{};
    std::string reason;
    TimePoint at{};
  };
  std::optional<deferredReplay> replayDeferred GUARDED_BY(mu);
  // Blocks whose payload replay was asked for, newest last (at most kMaxReplayAsked): a peer that
  // answers a replay with the block alone does not hold the payload, and asking again would bounce
  // the block between the two for ever.
  std::deque<Hash32> replayAsked GUARDED_BY(mu);

  // Admits one received message of payloadLen bytes with command cmd, or refuses it (false).
  bool allow(uint64_t payloadLen, std::string_view cmd) EXCLUDES(mu);
  // Marks hashes as asked for (now); the oldest marks give way beyond kMaxRequestedBlocks.
  void noteRequested(const std::vector<Hash32>& hashes) EXCLUDES(mu);
  // Whether a block (or, with sidecar, its sidecar) answers a request made within
  // kRequestedBlockTTL and not yet answered; the answer is recorded, so a repeat counts as
  // unsolicited. The sidecar is the last answer and ends the mark.
  bool takeRequested(const Hash32& hash, bool sidecar) EXCLUDES(mu);
  // A getheaders went to the peer; takeHeadersRequested: whether a headers message answers one
  // (each outstanding getheaders is answered once).
  void noteHeadersRequested() EXCLUDES(mu);
  bool takeHeadersRequested() EXCLUDES(mu);
  // Whether a frame of command cmd whose payload begins with prefix answers a request still
  // outstanding at this peer: the block or compact block (by its header's hash) or the sidecar (by
  // its hash) of a block asked for within kRequestedBlockTTL and not yet delivered, a blocktxn for a
  // held compact block, headers for a getheaders. Nothing is taken: the whole frame decides once read.
  bool awaitsAnswer(std::string_view cmd, ByteSpan prefix) EXCLUDES(mu);
  // Whether the peer already delivered every block hash this node asked it for.
  bool repeatsBlock(const Hash32& hash) EXCLUDES(mu);
  // Blocks in a row whose parent was unknown (reset by a block that was stored).
  int64_t unconnectedBlocks GUARDED_BY(mu) = 0;
  // Adds ban points; true once the score has reached the threshold.
  bool addBan(int64_t points) EXCLUDES(mu);
  // Take cost tokens (0 counts as 1) from the verify or the ring budget; false leaves them.
  bool ConsumeVerifyBudget(uint32_t cost) EXCLUDES(mu);
  bool ConsumeRingBudget(uint32_t cost) EXCLUDES(mu);

  // The clock every time of this record comes from; outlives the record.
  const Clock* clock = &SystemClock::Instance();

 private:
  friend std::shared_ptr<peerPolicy> newPeerPolicy(const params::ChainParams*, const Clock&);
  void refill(TimePoint now) REQUIRES(mu);
  // The caps and rates of cmdTokens, in the map's key order (so a refill walks both together).
  std::vector<CommandBucket> limits_ GUARDED_BY(mu);
};

// A fresh policy: every bucket full, budgets at their process-wide maxima, times now.
std::shared_ptr<peerPolicy> newPeerPolicy(const params::ChainParams* p, const Clock& clock = SystemClock::Instance());

// The per-command buckets of a policy made with p, in command order (transaction rate and burst from
// p; 40 per second and 200 when unset). Commands without one are limited only by the byte and
// message buckets.
std::vector<CommandBucket> CommandBuckets(const params::ChainParams* p);

}  // namespace kwo::p2p
