// The parallel block-download scheduler: a queue of wanted blocks and a table of requests in
// flight, shared out over the given peers by what each delivers. The node drives it with its
// outbound peers past their handshake; the headers handler hands in the blocks of every header
// chain it fetches (BestChain: each peer's best run, side by side), the block handler reports
// arrivals once they match what was asked.
//
// What enters: only blocks of the fetched chains. AddToQueue appends blocks while the queue has
// room; Replace sets what is fetched anew, and blocks no longer in it leave the queue and the table
// at no peer's cost. The front of the queue is for blocks this node asked for and lost: a request
// that expired, whose peer left, refused the send or answered with another body (OnWrongBlock), a
// block delivered but let go before it was stored (Requeue, only for a block this Manager saw
// delivered). Lost blocks take the place of the newest queued ones when the queue is full, so no
// path passes its bound.
//
// Who is asked: a block goes only to a peer that proved its header (Peer::Proves). Each peer's
// share of the in-flight limit follows the rate at which it delivers what it was asked (blocks per
// second while it had requests open, decayed over a few seconds), and no more than it delivers in
// a quarter of the time-out; a peer not yet measured starts with kNewPeerShare. A peer that
// delivered nothing for longer than the late time (three times the recent median delivery time,
// within bounds) while it had requests open is late: it gets nothing new, and its requests older
// than the late time are asked once more of another peer with room, as is the block the chain
// waits for (the lowest wanted, even beyond that peer's share) whoever holds it, so the chain never
// waits on the slowest peer's share. Each peer is also asked, beyond its share, for the lowest
// wanted block it proved when nothing lower of its own is in flight: a chain lying lower that
// nobody delivers never keeps another chain's blocks from being asked.
//
// Who is judged, only while another peer delivered since (the node's own link works; a peer with
// nobody to compare it with is left alone), and handed to DropUnserving, its requests going to
// the others that proved them:
//   - a peer that delivered nothing of what it was asked for its own drop time (its requests taken
//     over by others included): the drop time, or for a peer that serves, kDropAnswers times the
//     time it took per block delivered while it had requests open, so that a slow link whose
//     blocks wait behind its other answers (headers) is not taken for a silent one; never the last
//     listed peer left (others judged in the same pass), so the download always has someone to ask;
//   - a peer holding, for the drop time since its ask, a block only it proved: the chain that
//     block is on waits on it alone, and only that block's delivery stops its timer, not the
//     delivery of another.
// A peer answering this node's own requests in order is serving, however slow its link: while it
// streams an answer (headers) asked before every block it holds, the blocks wait behind it, and
// their wait starts when the answer is in (OnAnswerBegun, OnAnswerEnded). A peer whose link carries
// any frame of its own for a while (Peer::StreamingSince, kStreamingMin) is sending at its link's
// rate: it is not silent, and the wait of a block only it proved starts when the link is quiet
// again, up to a cap from the block's ask sized to the peer's own pace (kServingDropCap time-outs,
// or its own drop time when longer), so that a link kept busy with anything but that block still
// ends in judgement.
// A delivery counts only when it answers a request standing for its sender: a block whose request
// had ended already (stale), or one never asked of the sender, settles nothing it owes. A request
// expires only once neither it nor its peer's last delivery (or frame on its link) is younger than
// the time-out: a slow peer that keeps delivering is not charged, it is asked less.
//
// How often: a serving node meters the getdata messages it takes in (a bucket of 120 refilled 25 a
// second, 200 a minute) and bans a peer that passes them. Each peer gets at most one getdata a pass,
// new blocks only once half its share is free (or it holds none), and no more getdata than its own
// pace allows (kGetdataBurst, kGetdataPerS, kGetdataPerMinute, well inside the server's limits);
// blocks that find no turn wait for the next pass.
//
// Fill runs on the driver alone and holds the lock while it sends, so a peer's send must never
// wait: a send that fails (a full queue) puts its hashes back at the front. The driver waits on
// Wait, which returns early once arrivals have drained half the requests.
//
// Bounds: the queue holds at most kQueueFactor times the in-flight limit, the record of delivered
// blocks (for Requeue) kDeliveredKept, and a block that expires or is let go kMaxExpiries times is
// dropped (a later headers answer names it again if it is real). An expiry charges the peer only
// when its proven headers contain the block: it claimed to hold it.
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
#include <optional>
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
// A link that carries a block in several seconds is slow, not silent: the drop time's floor lies
// well above such a block's time.
inline constexpr std::chrono::nanoseconds kMinDropAfter = std::chrono::seconds(15);
// The time over which a peer's measured delivery fades, and the open time below which a peer
// counts as not measured yet (seconds).
inline constexpr double kRateFade = 3.0;
inline constexpr double kMinBusy = 0.05;
// A serving peer is dropped for delivering nothing only after this many times the time it took per
// block delivered (while it had requests open), and never later than kServingDropCap times the
// request time-out.
inline constexpr double kDropAnswers = 8;
inline constexpr int kServingDropCap = 4;
// A frame arriving for at least this long keeps its link busy: what waits behind it is not owed
// yet. A block delivered whole within it (a crawl of small frames) buys no time.
inline constexpr std::chrono::nanoseconds kStreamingMin = std::chrono::seconds(1);
// Smallest share of a peer that is asked at all: a slow peer keeps being measured.
inline constexpr size_t kMinShare = 2;
// A peer not measured yet is asked for a few blocks only: on a slow link a mean share would take
// minutes.
inline constexpr size_t kNewPeerShare = 8;
// Each peer's getdata pace: a burst, a refill per second and a count per minute, all well inside
// what a serving node admits (120, 25 a second, 200 a minute), so that late reads on its side never
// make a download look like a flood.
inline constexpr int kGetdataBurst = 30;
inline constexpr double kGetdataPerS = 3;
inline constexpr size_t kGetdataPerMinute = 120;

// Hashes of blocks named by proven headers as keys: those are uniform already.
struct HashOf {
  size_t operator()(const Hash32& h) const noexcept;
};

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
  // Whether the peer proved the block hash at height, so that it may be asked for it; by default
  // every block up to ProvenTip. A node fetching several chains at once answers by hash.
  virtual bool Proves(const Hash32& hash, int64_t height) const {
    (void)hash;
    return ProvenTip() >= height;
  }
  // The block the download waited on from this peer was not delivered within the drop time while
  // others delivered.
  virtual void DropUnserving() = 0;
  // When the frame now arriving from the peer began, while one is arriving: its link is busy with
  // it, and what was asked after it waits behind it. None by default (nothing known of its link).
  virtual std::optional<std::chrono::system_clock::time_point> StreamingSince() const { return std::nullopt; }
};

class Manager {
 public:
  Manager(int maxInFlight, std::chrono::nanoseconds timeout, const Clock& clock);

  // Appends each block neither in flight nor queued, in list order, while the queue has room.
  void AddToQueue(const std::vector<Wanted>& blocks) EXCLUDES(mu_);
  // A block arrived from peer from (empty when not known); requested: it answered this node's
  // request of that peer, which counts as a delivery of that peer only while the block's request
  // stands and was made of that peer. Ends the block's request.
  void OnBlock(const Hash32& hash, std::string_view from = {}, bool requested = false) EXCLUDES(mu_);
  // A block delivered to this Manager was let go unstored: it is wanted again, first of all.
  // Hashes this Manager did not see delivered are ignored.
  void Requeue(const Hash32& hash) EXCLUDES(mu_);
  // Peer from answered its request for hash with a block that is not the one asked (another body
  // under the asked header): its request ends and the block is asked again of another peer at the
  // next pass, first of all. The node drops the peer.
  void OnWrongBlock(const Hash32& hash, std::string_view from) EXCLUDES(mu_);
  // Peer from began to send its answer to a request of this node's (not a block) made at askedAt;
  // OnAnswerEnded when that answer is in (or the read ended).
  void OnAnswerBegun(std::string_view from, std::chrono::system_clock::time_point askedAt) EXCLUDES(mu_);
  void OnAnswerEnded(std::string_view from) EXCLUDES(mu_);
  // The wanted chain changed: queued and requested blocks not in blocks leave (no peer is charged
  // for them), then blocks are added as by AddToQueue.
  void Replace(const std::vector<Wanted>& blocks) EXCLUDES(mu_);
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
  // Whether peer id is streaming an answer that the blocks it holds wait behind.
  bool Answering(std::string_view id) const EXCLUDES(mu_);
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
    // Blocks it delivered of what it was asked, and seconds it had requests open, never faded: its
    // pace over the whole connection, which sizes its drop time.
    double served = 0;
    double servedBusy = 0;
    // An answer asked before every block it held is streaming since (zero: none), and when the last
    // such answer came in: its blocks waited behind it until then.
    TimePoint answering{};
    TimePoint answered{};
    // The last pass that saw its link carrying a frame (StreamingSince, at least kStreamingMin old):
    // until then its link was busy sending, and nothing it owes is counted against it.
    TimePoint streamed{};
    // Its getdata pace: tokens, their last refill, and the send times of the last minute.
    double getdataTokens = kGetdataBurst;
    TimePoint getdataRefill{};
    std::deque<TimePoint> getdataSent;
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
  // Drops a listed peer whose oldest request is older than the drop time while others delivered;
  // its requests go as a gone peer's.
  void dropUnserving(std::map<std::string, Peer*>& byID, TimePoint now) REQUIRES(mu_);
  std::chrono::nanoseconds dropAfterLocked() const REQUIRES(mu_);
  // Notes the listed peers whose link carries a frame begun at least kStreamingMin ago.
  void noteStreaming(const std::map<std::string, Peer*>& byID, TimePoint now) REQUIRES(mu_);
  // The longest a block only peer id proved may wait from its ask, its link busy or not: a peer
  // that keeps its link busy with anything but that block is judged all the same, after a time
  // sized to its own pace.
  std::chrono::nanoseconds soleCapFor(const std::string& id) const REQUIRES(mu_);
  // The drop time of peer id: dropAfterLocked, longer for a slow peer that serves.
  std::chrono::nanoseconds dropAfterFor(const std::string& id) const REQUIRES(mu_);
  // Whether a peer other than id delivered since: while nobody did, a peer's silence may be the
  // node's own link, not its fault.
  bool othersDeliveredSince(const std::string& id, TimePoint since) const REQUIRES(mu_);
  bool starved(const std::string& id, TimePoint now) const REQUIRES(mu_);
  std::map<std::string, size_t> shares(const std::map<std::string, Peer*>& byID, TimePoint now) REQUIRES(mu_);
  std::chrono::nanoseconds lateAfterLocked() const REQUIRES(mu_);
  // Asks each peer of the pass for the lowest wanted block it proved, when that block is still
  // queued, even beyond its share: each chain fetched gets on, whoever else holds lower blocks.
  void askLowest(const std::map<std::string, Peer*>& byID, const std::map<std::string, size_t>& share,
                 TimePoint now, std::map<std::string, std::vector<Hash32>>& batches) REQUIRES(mu_);
  // Picks the peer for a block of height among those with room (room[id] > 0 unless anyRoom),
  // never skip: the most free share first.
  Peer* pick(const std::map<std::string, Peer*>& byID, const std::map<std::string, size_t>& share,
             const Hash32& h, int64_t height, std::string_view skip, bool anyRoom) REQUIRES(mu_);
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
  // Whether peer id may be sent a getdata now; takeTurn spends it.
  bool hasTurn(peerState& s, TimePoint now) REQUIRES(mu_);
  void takeTurn(peerState& s, TimePoint now) REQUIRES(mu_);
  // Gives back the turn of a getdata that was not sent.
  void returnTurn(peerState& s) REQUIRES(mu_);
  // Whether a request of peer id sent at sentAt is lost: older than the time-out, with no
  // delivery of that peer within the time-out either.
  bool lost(const std::string& id, TimePoint sentAt, TimePoint now) const REQUIRES(mu_);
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
  // Times each delivered block was let go or refused unstored (only blocks in delivered_).
  std::unordered_map<Hash32, int, HashOf> refused_ GUARDED_BY(mu_);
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
