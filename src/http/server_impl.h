// The server's shared state, for the files that run it: server_loop.cpp (the event loop, each
// connection's steps, the waiters for room, the sweep of deadlines) and admission.cpp (accepting,
// who gives way when the table or the budget runs short, and the indexes by age and by holder
// that find it without a walk of every connection). Not for use outside the server.
#pragma once

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/strand.hpp>

#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <limits>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/mutex.h"
#include "http/budget.h"
#include "http/peer_watch.h"
#include "http/server.h"
#include "http/work_pool.h"
#include "net/conn.h"

namespace kwo::http {

namespace asio = boost::asio;

// The steady clock in ticks, as the loop keeps its times.
inline int64_t nowTicks() { return std::chrono::steady_clock::now().time_since_epoch().count(); }
inline int64_t ticksOf(std::chrono::nanoseconds d) {
  return std::chrono::duration_cast<std::chrono::steady_clock::duration>(d).count();
}
inline int64_t ticksIn(std::chrono::nanoseconds d) { return nowTicks() + ticksOf(d); }

// How often the sweep of deadlines runs (and the lists by age are made anew).
inline constexpr std::chrono::milliseconds kSweepEvery{100};

// The threads running the event loop (server_loop.cpp).
class LoopThreads;

struct ServerImpl {
  struct Live {
    std::shared_ptr<net::Conn> conn;
    std::string peer;  // the peer's address (an IPv6 host by its /64), the key of perPeer
    bool exempt = false;  // the peer is exempt from the per-address bounds (a proxy in front)
    std::string key;  // its budget share's key (the peer's address, or its own when exempt); under mu
    // Set by the connection's own thread without the lock, read by the accept loop and the sweep:
    // the request path takes no lock shared between connections. A connection just accepted is
    // receiving its first request (Reading) from the accept, so it is never taken for idle.
    std::atomic<int> state{int(ConnState::Reading)};
    std::atomic<int64_t> idleSince{0};     // steady-clock ticks
    std::atomic<int64_t> requestSince{0};  // when the request being received began (or the accept)
    std::atomic<int64_t> deadline{0};      // loop connections: the sweep closes it past this; 0 for none
    std::atomic<bool> waitingBody{false};  // its handler waits for body bytes still to come
    std::atomic<uint64_t> held{0};         // budget bytes its request holds (read buffer and body)
    std::atomic<bool> inHead{true};        // a request's head is being received
    std::atomic<bool> shaking{false};      // a layered link's handshake is under way
    std::atomic<bool> shut{false};         // closed by the server (deadline, room, stop)
    // Bytes moved in all, and while a transfer (a body, an answer) is under way, when it began and
    // the count then; the sweep holds the transfer to the minimum rate.
    std::atomic<uint64_t> moved{0};
    std::atomic<uint64_t> movedAtStart{0};
    std::atomic<int64_t> xferSince{0};
    bool closed = false;
    // The sweep's own: the start and count of the window being measured.
    int64_t rateAt = 0;
    uint64_t rateMark = 0;
  };
  class LoopConn;

  // Made and ended in server_loop.cpp, where the loop's threads are a whole type.
  ServerImpl(Handler h, Options o);
  ~ServerImpl();

  void acceptLoop() EXCLUDES(mu);
  // Whether the server accepts nothing now: as many connections wait to start as the loop starts in
  // about a quarter second, or the table has no place for a newcomer and none can be taken back.
  bool tableShut() REQUIRES(mu);
  // A connection accepted: admitted (with room made for it) and started on the loop, or refused.
  void admit(std::shared_ptr<net::Conn> conn) EXCLUDES(mu);
  // Accepting on the loop (a listener that can accept without waiting): waits on the listening
  // socket, then takes one connection a turn of the loop, on acceptStrand. With the table shut it
  // pauses, and a place coming back (or the sweep) resumes it.
  void armAccept();
  void acceptNext();
  void resumeAccept();
  void watchLoop() EXCLUDES(mu);
  void sweep() EXCLUDES(mu);
  // now: the clock as the caller read it (the loop reads it once a step).
  void stateChanged(Live& l, ConnState s, int64_t now) EXCLUDES(mu);
  bool closeIdle() REQUIRES(mu);
  void markClosed(Live& l, bool shut = true) REQUIRES(mu);
  // The connection idle the longest, and the request (or handshake) arriving the longest past its
  // grace, other than spare and, with withBytes, holding budget bytes; null when none. They read the
  // sweep's lists by age (checking each entry again), never a walk of the table.
  Live* oldestIdle(uint64_t spare, bool withBytes) REQUIRES(mu);
  Live* oldestStale(uint64_t spare, bool withBytes) REQUIRES(mu);
  static constexpr uint64_t kNoConn = std::numeric_limits<uint64_t>::max();
  // Of one address's own connections, the one idle the longest (for the per-address cap).
  Live* longestIdleOf(const std::string& peer) REQUIRES(mu);
  // With the table full: the connection that gives its place to a newcomer, by age alone and by
  // the same rule whether asked before the accept or after it, so a connection accepted is never
  // closed unanswered for want of a place: the connection idle the longest, else the request (or
  // handshake) arriving the longest past its grace. Null when none may.
  Live* tableGiver() REQUIRES(mu);
  // A connection entry by id, when it is still open and as the sweep saw it.
  Live* liveAt(uint64_t id) REQUIRES(mu);
  // perPeer's count for peer moved by delta, its index by count kept with it.
  void countPeer(const std::string& peer, int delta) REQUIRES(mu);
  // Whether a connection counts towards its address's cap (and so is in perPeer and byPeer): only
  // where a cap is set, and never a proxy's. Without a cap nothing needs the counts, and a flood of
  // new addresses would cost a node of each index a connection.
  bool capped(bool exempt) const { return opts.maxConnsPerAddr > 0 && !exempt; }
  bool makeRoom(const std::string& peer, bool exempt) REQUIRES(mu);
  // With the whole budget short: the connection that gives its bytes back, by age alone: the one
  // idle the longest that holds bytes, else the request (or handshake) holding bytes that has been
  // arriving the longest past its grace, never the asker's own. Null when none may.
  Live* roomGiver(uint64_t asker) REQUIRES(mu);
  // With the whole budget short for want bytes: closes, at once, the connections roomGiver names,
  // their bytes counted as given back, until the want fits. Whether it fits now.
  bool reclaimFor(uint64_t asker, uint64_t want) EXCLUDES(mu);
  // The connection has ended (shut down unless it was handed over): out of the table.
  void finished(uint64_t id, bool shut = true) EXCLUDES(mu);
  void startOnLoop(uint64_t id, Live& l) EXCLUDES(mu);
  void stop() EXCLUDES(mu);
  // Connections waiting for room in the budget. A waiter is told to look again when bytes given
  // back may let it go on (by its own address, for one short of its share; by anyone, for one short
  // of the whole budget), at its deadline, or when the server closed it.
  void waitForRoom(const std::shared_ptr<LoopConn>& c, const std::string& key, uint64_t want, int64_t until,
                   ByteBudget::Short why, bool head) EXCLUDES(waitMu);
  void roomFreed(const std::string& key) EXCLUDES(waitMu);
  void expireWaiters(bool all) EXCLUDES(waitMu);
  // Returns once no look of the waiters' (under waitMu) is under way.
  void passWaiters() EXCLUDES(waitMu) { MutexLock lock(waitMu); }
  // With the whole budget full and requests waiting for room: roomGiver's pick (other than the
  // asker's) gives way, once every few milliseconds at most.
  void evictForRoom(uint64_t asker) EXCLUDES(mu);
  // A connection's first step on the loop has run: one fewer waits to start, and the accept may go
  // on when it had paused for them.
  void connStarted();
  // A place for one more handler that waits for its body on a fiber; false at the bound.
  bool takeFiberSlot();
  void giveFiberSlot() { fibers.fetch_sub(1, std::memory_order_relaxed); }
  // Shared memory an answer keeps alive, counted once while any answer holds it: false when it
  // was not counted yet and finds no room under key.
  bool holdShared(const void* shared, uint64_t bytes, const std::string& key) EXCLUDES(sharedMu);
  void releaseShared(const void* shared) EXCLUDES(sharedMu);

  const Handler handler;
  const Options opts;
  size_t maxConns = 0;  // opts.maxConns within the descriptors
  // The parent of every request's context; cancelled when the grace of a stop ends (Stop), so a
  // slow request may still finish within the grace and a stream ends at its end.
  const Context stopCtx;
  std::unique_ptr<PeerWatcher> watcher;
  std::unique_ptr<Listener> listener;
  std::thread acceptThread;

  // Before the loop: a connection let go when the loop is destroyed (a handler never run) still
  // leaves its share of the budget.
  std::unique_ptr<ByteBudget> budget;
  asio::io_context io;
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work;
  std::unique_ptr<LoopThreads> loop;
  // The listening socket as the loop waits on it (not its owner), on a strand of its own; set
  // when the loop accepts.
  std::optional<asio::strand<asio::io_context::executor_type>> acceptStrand;
  std::optional<asio::posix::stream_descriptor> acceptWait;
  std::atomic<bool> acceptPaused{false};
  std::unique_ptr<WorkPool> pool;
  std::thread watchThread;

  // Shared memory held by answers: its holders, its bytes and the key it was counted under.
  struct SharedHold {
    size_t holders = 0;
    uint64_t bytes = 0;
    std::string key;
  };
  Mutex sharedMu;
  std::map<const void*, SharedHold> shared GUARDED_BY(sharedMu);

  // Held here while they wait: nothing else refers to a connection that waits for room.
  struct Waiter {
    std::shared_ptr<LoopConn> conn;
    std::string key;
    uint64_t want = 0;
    int64_t until = 0;
    bool head = false;
  };
  Mutex waitMu;
  // Short of their address's share, by address, first come first served; and short of the
  // whole budget while their share had room: requests still in their head first (a fresh call is
  // small and must not queue behind bodies that fill the budget), then bodies.
  std::unordered_map<std::string, std::deque<Waiter>> keyWaiters GUARDED_BY(waitMu);
  std::deque<Waiter> totalHeads GUARDED_BY(waitMu);
  std::deque<Waiter> totalBodies GUARDED_BY(waitMu);
  std::atomic<size_t> waiting{0};
  std::atomic<bool> shortOfTotal{false};
  std::atomic<uint64_t> wakes{0};  // waiters told to look again, in all
  std::atomic<int64_t> lastEviction{0};
  // Handlers on fibers now (waiting for their body or about to).
  std::atomic<size_t> fibers{0};

  Mutex mu;
  std::condition_variable cv;
  std::condition_variable watchCv;  // the stop, for the watch
  bool stopping GUARDED_BY(mu) = false;
  bool stopped GUARDED_BY(mu) = false;
  // stopping and "the accept loop waits for room", for a connection's thread to read without the
  // lock: only then does a change of its state need the lock.
  std::atomic<bool> draining{false};
  std::atomic<bool> acceptWaiting{false};
  uint64_t nextId GUARDED_BY(mu) = 0;
  std::map<uint64_t, Live> live GUARDED_BY(mu);
  // Connections not yet closed, in all and per peer address (those capped).
  size_t open GUARDED_BY(mu) = 0;
  std::map<std::string, size_t> perPeer GUARDED_BY(mu);
  // The sweep's lists (remade every pass): idle connections by when they turned idle, and
  // requests still arriving by when they began, each with its id, the oldest first. An entry
  // found changed or gone is passed for good (the first not yet passed is at idleAt, staleAt).
  std::vector<std::pair<int64_t, uint64_t>> idleByAge GUARDED_BY(mu);
  std::vector<std::pair<int64_t, uint64_t>> unfinishedByAge GUARDED_BY(mu);
  // A connection arrived near the cap since the last sweep: the sweep's pass closes the connections
  // silent past idleTimeoutNearCap that its list did not have yet.
  bool arrivedNearCap GUARDED_BY(mu) = false;
  bool silentThisPass GUARDED_BY(mu) = false;
  size_t idleAt GUARDED_BY(mu) = 0;
  size_t staleAt GUARDED_BY(mu) = 0;
  // The sweep's pass over the table, a slice a round: where the next round begins (0: a new pass),
  // and the lists by age it is making.
  uint64_t sweepFrom GUARDED_BY(mu) = 0;
  std::vector<std::pair<int64_t, uint64_t>> idleNext GUARDED_BY(mu);
  std::vector<std::pair<int64_t, uint64_t>> unfinishedNext GUARDED_BY(mu);
  static constexpr size_t kSweepSlice = 512;
  static constexpr size_t kSweepRoundsAPass = 10;
  // The connections on the loop under each peer address, until they end (for the per-address cap).
  std::unordered_map<std::string, std::unordered_set<Live*>> byPeer GUARDED_BY(mu);

  // Connections accepted whose first step on the loop has not run yet, and how many may be: what
  // the loop starts in about a quarter second at the rate it showed over the last second, never
  // fewer than kStartFloor. Past it the server accepts nothing, so what it cannot start soon waits
  // in the kernel's queue (where a flood costs nothing), not in a queue of the process's own.
  std::atomic<size_t> unstarted{0};
  std::atomic<size_t> startable{kStartFloor};
  std::atomic<uint64_t> started{0};
  static constexpr size_t kStartFloor = 64;
  // The listening socket's address family (AF_INET or AF_INET6; 0 when the listener has no socket
  // of its own), set before the first accept.
  int listenFamily = 0;
  // The sweep's own (its thread alone): started as its last rounds read it, a second's worth.
  std::array<uint64_t, 10> startedBefore{};
  size_t startRound = 0;
};


}  // namespace kwo::http
