// The parallel block-download scheduler: a queue of wanted block hashes and a table of requests in
// flight, spread over the given peers at random. The node drives it once a second with its outbound
// peers; the inv and headers handlers add hashes, the block handler reports arrivals.
//
// A request whose peer is no longer among the peers of a pass goes back to the queue at once. A
// block that arrived but was let go before it was stored (Requeue) goes back to the front.
//
// The block the chain waits for, the oldest wanted hash still in flight, is not left on one slow
// peer for the whole time-out: once it is older than twice the recent median delivery time it is
// asked of one other peer as well. The first peer keeps its request (and its time-out, and its
// penalty only when that time-out passes).
//
// Fill runs on the driver alone and holds the lock while it sends, so a peer's send must never
// wait: a send that fails (a full queue) puts its hashes back at the front and ends the pass. The
// driver waits on Wait, which returns early once arrivals have drained half the requests.
//
// Bounds: the queue holds at most kQueueFactor times the in-flight limit (more is dropped; the
// download's page cycle asks again later), and a hash that expires kMaxExpiries times is dropped,
// so a hash no peer serves cannot cycle for ever. An expiry penalises the peer it was sent to only
// when that peer announced the hash, so fake announcements from one peer cost others nothing.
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
#include <random>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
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
inline constexpr int kMaxExpiries = 3;
// Announcers remembered per hash; enough to know whether a chosen peer is among them.
inline constexpr size_t kMaxAnnouncers = 16;
// Delivery times kept for the median that times the second ask of the block the chain waits for.
inline constexpr size_t kDeliverySamples = 64;
// The second ask's wait while no delivery has been timed yet, and its floor.
inline constexpr std::chrono::nanoseconds kDefaultHurryAfter = std::chrono::seconds(2);
inline constexpr std::chrono::nanoseconds kMinHurryAfter = std::chrono::milliseconds(250);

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
};

class Manager {
 public:
  Manager(int maxInFlight, std::chrono::nanoseconds timeout, const Clock& clock);

  // Appends each hash neither in flight nor queued, in list order, while the queue has room;
  // announcer (the sending peer, when known) is remembered for every hash of the list. New hashes
  // listed before one already wanted (a list is in chain order) were lost on the way: they go to
  // the front, in their order, as the first wanted.
  void AddToQueue(const std::vector<Hash32>& hashes, std::string_view announcer = {}) EXCLUDES(mu_);
  // Ends the hash's request, if any; the queue is left alone.
  void OnBlock(const Hash32& hash) EXCLUDES(mu_);
  // The block of hash arrived and was let go unstored: it is wanted again, first of all.
  void Requeue(const Hash32& hash) EXCLUDES(mu_);
  // Waits until d has passed or there is work for a pass (requests drained to half with hashes
  // queued, or hashes handed back); whether there is.
  bool Wait(std::chrono::nanoseconds d) EXCLUDES(mu_);
  // Expires lost requests, then sends queued hashes to randomly chosen peers up to the limit, in
  // one SendGetDataBlocks per peer. A peer whose send fails gets its hashes back at the front of
  // the queue and ends the pass. An empty list does nothing at all.
  // With dispatch false (the node has nowhere to keep more blocks ahead of their parents) only
  // the expiries and the second ask of the block the chain waits for are done.
  void Fill(const std::vector<Peer*>& peers, bool dispatch = true) EXCLUDES(mu_);
  // Whether hash is queued or in flight.
  bool Wants(const Hash32& hash) const EXCLUDES(mu_);

  size_t QueueLen() const EXCLUDES(mu_);
  size_t InFlightCount() const EXCLUDES(mu_);
  int MaxInFlight() const EXCLUDES(mu_);
  // Values ≤ 0 become the default; requests already in flight stay.
  void SetMaxInFlight(int n) EXCLUDES(mu_);
  std::chrono::nanoseconds Timeout() const { return timeout_; }
  // How long the block the chain waits for may be in flight before another peer is asked too.
  std::chrono::nanoseconds HurryAfter() const EXCLUDES(mu_);

 private:
  struct request {
    Hash32 hash{};
    std::string peerID;
    std::chrono::system_clock::time_point sentAt{};
    int attempts = 0;
    std::string lastError;
    std::string hurriedTo;  // the second peer asked, if any
  };
  // What is known of a hash while it is queued or in flight.
  struct wanted {
    std::vector<std::string> announcers;
    int expiries = 0;
    uint64_t seq = 0;  // order of the first hand-in: the lowest is the block the chain waits for
  };
  struct HashOf {
    size_t operator()(const Hash32& h) const noexcept;
  };

  size_t queueCap() const REQUIRES(mu_) { return kQueueFactor * size_t(maxInFlight_); }
  void pushFront(const Hash32& h) REQUIRES(mu_);
  void expire(const std::vector<Peer*>& peers, std::chrono::system_clock::time_point now) REQUIRES(mu_);
  // Asks the oldest wanted hash in flight of a second peer once it has waited HurryAfter.
  void hurry(const std::vector<Peer*>& peers, std::chrono::system_clock::time_point now) REQUIRES(mu_);
  std::chrono::nanoseconds hurryAfterLocked() const REQUIRES(mu_);
  // The wanted hash handed in first (queued or in flight): the block the chain waits for.
  const Hash32* lowestWanted() const REQUIRES(mu_);
  // Wakes the driver when the requests have drained to half with hashes queued.
  void maybeWake() REQUIRES(mu_);

  mutable Mutex mu_;
  std::deque<Hash32> queue_ GUARDED_BY(mu_);
  std::unordered_set<Hash32, HashOf> queued_ GUARDED_BY(mu_);
  std::unordered_map<Hash32, request, HashOf> inflight_ GUARDED_BY(mu_);
  std::unordered_map<Hash32, wanted, HashOf> wanted_ GUARDED_BY(mu_);
  int maxInFlight_ GUARDED_BY(mu_);
  const std::chrono::nanoseconds timeout_;
  std::mt19937_64 rng_ GUARDED_BY(mu_);
  // Hashes handed in count up from kSeqMiddle; hashes found missing below ones already wanted
  // count down from it, so they come first.
  static constexpr uint64_t kSeqMiddle = uint64_t{1} << 62;
  uint64_t nextSeq_ GUARDED_BY(mu_) = kSeqMiddle;
  uint64_t prevSeq_ GUARDED_BY(mu_) = kSeqMiddle - 1;
  std::deque<std::chrono::nanoseconds> delivered_ GUARDED_BY(mu_);  // newest last
  bool work_ GUARDED_BY(mu_) = false;
  std::condition_variable wake_;
  const Clock* clock_;
};

// A Manager; a max ≤ 0 becomes 128, a timeout ≤ 0 becomes 30 s.
std::unique_ptr<Manager> New(int maxInFlight, std::chrono::nanoseconds timeout,
                             const Clock& clock = SystemClock::Instance());

}  // namespace kwo::syncmgr
