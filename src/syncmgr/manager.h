// The parallel block-download scheduler: a queue of wanted blocks and a table of requests in
// flight, shared out over the given peers by what each delivers. The node drives it with its
// outbound peers past their handshake; the headers handler adds the blocks of proven headers, the
// block handler reports arrivals.
//
// What enters: only blocks the node has reason to want. AddToQueue takes blocks with their height
// (the node hands in only headers that link to a stored block and carry their proof of work) and
// appends them while the queue has room; nothing a peer sends can put a block ahead of others. The
// front of the queue is for blocks this node asked for and lost: a request that expired, whose peer
// left or refused the send, a block delivered but let go before it was stored (Requeue, only for a
// block this Manager saw delivered). Lost blocks take the place of the newest queued ones when the
// queue is full, so no path passes its bound.
//
// Who is asked: a block goes only to a peer whose proven tip is at or above its height. Each peer's
// share of the in-flight limit follows the rate at which it delivers what it was asked (blocks per
// second while it had requests open, decayed over a few seconds); a peer not yet measured counts
// as the mean of the others, so shares start equal. A peer that delivered nothing for longer than
// the late time (three times the recent median delivery time, within bounds) while it had requests
// open is late: it gets nothing new, and its requests older than the late time are asked once more
// of another peer with room, as is the block the chain waits for (the lowest wanted, even beyond
// that peer's share) whoever holds it, so the chain never waits on the slowest peer's share. A
// peer that has delivered nothing for the drop time while others delivered is handed to
// DropUnserving and its requests go to the others.
//
// Fill runs on the driver alone and holds the lock while it sends, so a peer's send must never
// wait: a send that fails (a full queue) puts its hashes back at the front. The driver waits on
// Wait, which returns early once arrivals have drained half the requests.
//
// Bounds: the queue holds at most kQueueFactor times the in-flight limit, the record of delivered
// blocks (for Requeue) kDeliveredKept, and a block that expires kMaxExpiries times is
// dropped (a later headers answer names it again if it is real). An expiry penalises the peer only
// when its proven tip covers the block: it claimed to hold it.
//
// Lock order: the Manager's lock is taken before the node's peer-table lock (Fill sends, and sends
// look peers up), never after it.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "base/bytes.h"
#include "base/error.h"
#include "base/mutex.h"
#include "base/thread_annotations.h"
#include "base/timefmt.h"

namespace kwo::syncmgr {

inline constexpr int kDefaultMaxInFlight = 128;
inline constexpr std::chrono::nanoseconds kDefaultTimeout = std::chrono::seconds(30);
inline constexpr size_t kQueueFactor = 16;
// Delivered blocks remembered for Requeue: as many as the node's waiting area for blocks ahead of
// their parents holds, so any block it lets go is known.
inline constexpr size_t kDeliveredKept = 2'048;
inline constexpr int kMaxExpiries = 3;
// Delivery times kept for the median that sets the late time.
inline constexpr size_t kDeliverySamples = 64;
// The late time while no delivery has been timed yet, its floor, and the drop time's floor.
inline constexpr std::chrono::nanoseconds kDefaultLateAfter = std::chrono::milliseconds(500);
inline constexpr std::chrono::nanoseconds kMinLateAfter = std::chrono::milliseconds(500);
inline constexpr std::chrono::nanoseconds kMinDropAfter = std::chrono::seconds(5);
// The time over which a peer's measured delivery fades, and the open time below which a peer
// counts as not measured yet (seconds).
inline constexpr double kRateFade = 3.0;
inline constexpr double kMinBusy = 0.05;
// Smallest share of a peer that is asked at all: a slow peer keeps being measured.
inline constexpr size_t kMinShare = 2;

// A block the download wants: its hash and its height in the header chain.
struct Wanted {
  Hash32 hash{};
  int64_t height = 0;
};

// What the Manager needs of a peer.
class Peer {
 public:
  virtual ~Peer() = default;
  virtual std::string ID() const = 0;
  virtual void PenalizeSlow() = 0;
  virtual Status SendGetDataBlock(const Hash32& hash) = 0;
  // Asks for several blocks at once. A peer meters the getdata messages it takes in, so the
  // Manager sends each peer one per pass; by default one request per hash. An error means none
  // of them was asked for.
  virtual Status SendGetDataBlocks(const std::vector<Hash32>& hashes) {
    for (const Hash32& h : hashes) KWO_TRY(SendGetDataBlock(h));
    return Ok();
  }
  // The highest block the peer has proven it holds (headers with proof of work, or a block it
  // delivered); no block above it is asked of the peer.
  virtual int64_t ProvenTip() const = 0;
  // The peer was asked for blocks and delivered none for the drop time while others delivered.
  virtual void DropUnserving() = 0;
};

class Manager {
 public:
  Manager(int maxInFlight, std::chrono::nanoseconds timeout, const Clock& clock);

  // Appends each block neither in flight nor queued, in list order, while the queue has room.
  void AddToQueue(const std::vector<Wanted>& blocks) EXCLUDES(mu_);
  // A block arrived from peer from (empty when not known); requested: it answered this node's
  // request of that peer, which counts as a delivery of that peer. Ends the block's request.
  void OnBlock(const Hash32& hash, std::string_view from = {}, bool requested = false) EXCLUDES(mu_);
  // A block delivered to this Manager was let go unstored: it is wanted again, first of all.
  // Hashes this Manager did not see delivered are ignored.
  void Requeue(const Hash32& hash) EXCLUDES(mu_);
  // Waits until d has passed or there is work for a pass (requests drained to half with hashes
  // queued, or hashes handed back); whether there is.
  bool Wait(std::chrono::nanoseconds d) EXCLUDES(mu_);
  // One pass: drops the requests of peers no longer listed, expires lost requests, drops a peer
  // that serves nothing, asks late requests again of another peer, then sends queued blocks to
  // the peers by their shares, one SendGetDataBlocks per peer. An empty list does nothing at all.
  // With dispatch false (the node has nowhere to keep more blocks ahead of their parents) no new
  // block is sent but the lowest wanted.
  void Fill(const std::vector<Peer*>& peers, bool dispatch = true) EXCLUDES(mu_);
  // Whether hash is queued or in flight.
  bool Wants(const Hash32& hash) const EXCLUDES(mu_);

  size_t QueueLen() const EXCLUDES(mu_);
  size_t InFlightCount() const EXCLUDES(mu_);
  // Requests in flight held by peer id (as first or second peer asked).
  size_t InFlightOf(std::string_view id) const EXCLUDES(mu_);
  int MaxInFlight() const EXCLUDES(mu_);
  // Values ≤ 0 become the default; requests already in flight stay.
  void SetMaxInFlight(int n) EXCLUDES(mu_);
  std::chrono::nanoseconds Timeout() const { return timeout_; }
  // How long a request may be open before it is asked of another peer.
  std::chrono::nanoseconds LateAfter() const EXCLUDES(mu_);

 private:
  using TimePoint = std::chrono::system_clock::time_point;
  struct request {
    int64_t height = 0;
    std::string peerID;
    TimePoint sentAt{};
    std::string hurriedTo;  // the second peer asked, if any
    TimePoint hurriedAt{};
  };
  struct peerState {
    size_t inflight = 0;
    double delivered = 0;  // faded count of blocks delivered
    double busy = 0;       // faded seconds with requests open
    TimePoint last{};      // when the two above were last brought up to date
    TimePoint owesSince{};  // asked and nothing delivered since; zero when it owes nothing
    TimePoint lastDelivered{};
  };
  struct HashOf {
    size_t operator()(const Hash32& h) const noexcept;
  };

  size_t queueCap() const REQUIRES(mu_) { return kQueueFactor * size_t(maxInFlight_); }
  // Puts a lost block at the front, giving the newest queued block's place when full.
  void pushFront(const Hash32& h, int64_t height) REQUIRES(mu_);
  void pushBack(const Hash32& h, int64_t height) REQUIRES(mu_);
  // Puts lost blocks (height, hash) at the front, the lowest first.
  void pushFrontLowestFirst(std::vector<std::pair<int64_t, Hash32>>& lost) REQUIRES(mu_);
  // Takes hash off the queue (wherever it is); whether it was queued.
  bool unqueue(const Hash32& h) REQUIRES(mu_);
  // Ends a request: the peers' open counts and the height index follow.
  void endRequest(const Hash32& h) REQUIRES(mu_);
  void recordRequest(const Hash32& h, int64_t height, const std::string& id, TimePoint now) REQUIRES(mu_);
  peerState& stateOf(const std::string& id, TimePoint now) REQUIRES(mu_);
  void fade(peerState& s, TimePoint now) REQUIRES(mu_);
  void releaseOne(const std::string& id, TimePoint now) REQUIRES(mu_);
  // Requests of peers not listed go to their second peer or back to the front.
  void forgetGone(const std::map<std::string, Peer*>& byID, TimePoint now) REQUIRES(mu_);
  void expire(const std::map<std::string, Peer*>& byID, TimePoint now) REQUIRES(mu_);
  // Drops a listed peer that serves nothing; its requests go as a gone peer's.
  void dropUnserving(std::map<std::string, Peer*>& byID, TimePoint now) REQUIRES(mu_);
  bool starved(const std::string& id, TimePoint now) const REQUIRES(mu_);
  std::map<std::string, size_t> shares(const std::map<std::string, Peer*>& byID, TimePoint now) REQUIRES(mu_);
  std::chrono::nanoseconds lateAfterLocked() const REQUIRES(mu_);
  // Picks the peer for a block of height among those with room (room[id] > 0 unless anyRoom),
  // never skip: the most free share first.
  Peer* pick(const std::map<std::string, Peer*>& byID, const std::map<std::string, size_t>& share,
             int64_t height, std::string_view skip, bool anyRoom) REQUIRES(mu_);
  // Asks late requests of a second peer; batches collects the asks by peer.
  void hurry(const std::map<std::string, Peer*>& byID, const std::map<std::string, size_t>& share, TimePoint now,
             std::map<std::string, std::vector<Hash32>>& batches) REQUIRES(mu_);
  // Whether any peer of the pass has room in its share.
  bool anyRoom(const std::map<std::string, size_t>& share) REQUIRES(mu_);
  // Takes queued h off the queue's index into flight with a picked peer (beyondShare: even past
  // its share), adding it to that peer's batch; false (h untouched) when no peer fits.
  bool ask(const Hash32& h, int64_t height, bool beyondShare, const std::map<std::string, Peer*>& byID,
           const std::map<std::string, size_t>& share, TimePoint now,
           std::map<std::string, std::vector<Hash32>>& batches) REQUIRES(mu_);
  void maybeWake() REQUIRES(mu_);
  void noteDelivered(const Hash32& hash, int64_t height) REQUIRES(mu_);

  mutable Mutex mu_;
  std::deque<Hash32> queue_ GUARDED_BY(mu_);
  std::unordered_map<Hash32, int64_t, HashOf> queued_ GUARDED_BY(mu_);  // hash -> height
  std::unordered_map<Hash32, request, HashOf> inflight_ GUARDED_BY(mu_);
  // Every wanted block (queued or in flight) by height: the first is the one the chain waits for.
  std::set<std::pair<int64_t, Hash32>> byHeight_ GUARDED_BY(mu_);
  std::unordered_map<Hash32, int, HashOf> expiries_ GUARDED_BY(mu_);
  // Blocks delivered lately (hash -> height), oldest first, for Requeue.
  std::unordered_map<Hash32, int64_t, HashOf> delivered_ GUARDED_BY(mu_);
  std::deque<Hash32> deliveredOrder_ GUARDED_BY(mu_);
  std::map<std::string, peerState, std::less<>> peers_ GUARDED_BY(mu_);
  int maxInFlight_ GUARDED_BY(mu_);
  const std::chrono::nanoseconds timeout_;
  std::deque<std::chrono::nanoseconds> times_ GUARDED_BY(mu_);  // delivery times, newest last
  bool work_ GUARDED_BY(mu_) = false;
  std::condition_variable wake_;
  const Clock* clock_;
};

// A Manager; a max ≤ 0 becomes 128, a timeout ≤ 0 becomes 30 s.
std::unique_ptr<Manager> New(int maxInFlight, std::chrono::nanoseconds timeout,
                             const Clock& clock = SystemClock::Instance());

}  // namespace kwo::syncmgr
