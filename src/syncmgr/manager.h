// The parallel block-download scheduler: a queue of wanted block hashes and a table of requests in
// flight, spread over the given peers at random. The node drives it once a second with its outbound
// peers; the inv and headers handlers add hashes, the block handler reports arrivals.
//
// A request whose peer is no longer among the peers of a pass goes back to the queue at once.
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
  // announcer (the sending peer, when known) is remembered for every hash of the list.
  void AddToQueue(const std::vector<Hash32>& hashes, std::string_view announcer = {}) EXCLUDES(mu_);
  // Ends the hash's request, if any; the queue is left alone.
  void OnBlock(const Hash32& hash) EXCLUDES(mu_);
  // Expires lost requests, then sends queued hashes to randomly chosen peers up to the limit, in
  // one SendGetDataBlocks per peer. A peer whose send fails gets its hashes back at the front of
  // the queue and ends the pass. An empty list does nothing at all.
  void Fill(const std::vector<Peer*>& peers) EXCLUDES(mu_);

  size_t QueueLen() const EXCLUDES(mu_);
  size_t InFlightCount() const EXCLUDES(mu_);
  int MaxInFlight() const EXCLUDES(mu_);
  // Values ≤ 0 become the default; requests already in flight stay.
  void SetMaxInFlight(int n) EXCLUDES(mu_);
  std::chrono::nanoseconds Timeout() const { return timeout_; }

 private:
  struct request {
    Hash32 hash{};
    std::string peerID;
    std::chrono::system_clock::time_point sentAt{};
    int attempts = 0;
    std::string lastError;
  };
  // What is known of a hash while it is queued or in flight.
  struct wanted {
    std::vector<std::string> announcers;
    int expiries = 0;
  };
  struct HashOf {
    size_t operator()(const Hash32& h) const noexcept;
  };

  size_t queueCap() const REQUIRES(mu_) { return kQueueFactor * size_t(maxInFlight_); }
  void pushFront(const Hash32& h) REQUIRES(mu_);
  void expire(const std::vector<Peer*>& peers, std::chrono::system_clock::time_point now) REQUIRES(mu_);

  mutable Mutex mu_;
  std::deque<Hash32> queue_ GUARDED_BY(mu_);
  std::unordered_set<Hash32, HashOf> queued_ GUARDED_BY(mu_);
  std::unordered_map<Hash32, request, HashOf> inflight_ GUARDED_BY(mu_);
  std::unordered_map<Hash32, wanted, HashOf> wanted_ GUARDED_BY(mu_);
  int maxInFlight_ GUARDED_BY(mu_);
  const std::chrono::nanoseconds timeout_;
  std::mt19937_64 rng_ GUARDED_BY(mu_);
  const Clock* clock_;
};

// A Manager; a max ≤ 0 becomes 128, a timeout ≤ 0 becomes 30 s.
std::unique_ptr<Manager> New(int maxInFlight, std::chrono::nanoseconds timeout,
                             const Clock& clock = SystemClock::Instance());

}  // namespace kwo::syncmgr
