// Handshake work shared fairly between client addresses. A TLS handshake's first step costs a key
// exchange and a signature, far more than anything else a connection asks of the loop; run in the
// order connections became ready, a flood of handshakes would put a fresh address's behind all of
// theirs. So a connection with a handshake step to take queues here, and:
//  - a step of a handshake already begun goes before any first step: the work spent on it is only
//    worth something once it finishes, and its client is waiting on it now;
//  - first steps go to the address whose handshakes weigh least: those in progress and those it
//    abandoned lately (begun and never finished) weigh; a finished one never does, so an address
//    that completes handshakes at any rate (a NAT, a browser opening several connections) is
//    served as a newcomer would be, while an address that makes the server sign for clients that
//    never finish waits behind everyone who does;
//  - among equals, steps go in arrival order while the queue is short. Once its oldest step has
//    waited longer than kDeep, the queue is deep and the newest goes first: a client arriving now
//    is served within a step or two however many addresses flood, instead of after all of them.
//    Every kOldestShare-th turn of a deep queue goes to the steps held back: to the oldest of the
//    next weight up (a NAT with two phones has two handshakes in progress, and a flood of fresh
//    addresses weighs less), and once the oldest step has waited a sixth of a client's wait
//    (kOverdueOf), to the oldest step of all, whatever its weight. So a step passed over, or behind
//    lighter addresses, is served within a bounded time however fast new ones arrive, while a flood
//    of equals whose clients give up sooner (and open again at once) leaves every turn to the
//    newest: the queue holds no more than the loop answers on those turns within a client's wait;
//  - a first step that has waited longer than a client waits for the server's first answer is
//    dropped before anything is made or signed for it, and so is the oldest whenever the queue
//    holds more than that bound (as measured, never fewer than kQueueFloor may wait): its client
//    would have given up before its turn came. The server accepts no more connections while the
//    queue is that full (Full), so the rest of a flood waits in the kernel's queue, where it costs
//    nothing, rather than here;
//  - a step whose connection ends while it waits leaves the queue at once (Withdraw): nothing
//    queued outlives its client.
// At most `concurrent` steps are out at once (one a loop thread), so the loop's other work (reading
// requests, writing answers) runs between them.
//
// Each address may also have only so many handshakes in progress (begun and not yet finished):
// past that, its further connections wait for their first step until one of its handshakes ends,
// so the state they would make is never held for more of one address's handshakes than that.
// What an address abandoned is halved every kForget, so the table of addresses it remembers
// shrinks back when they go quiet. Thread-safe.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "base/mutex.h"
#include "base/timefmt.h"

namespace kwo::http {

class HandshakeTurns {
 public:
  // Runs one step (typically: posts it to its connection's strand). go is false for a first step
  // dropped unsigned (it waited too long, or the queue holds more than the loop answers in time):
  // its connection is to end without it, and no Done follows. A step that goes ends with Done(),
  // whatever becomes of its connection.
  using Turn = std::function<void(bool go)>;

  // firstWait: the longest a first step may wait for its turn. clock: the time the waits are
  // measured on (the steady clock when null).
  HandshakeTurns(size_t concurrent, size_t perKey, std::chrono::nanoseconds firstWait, const Clock* clock = nullptr)
      : concurrent_(concurrent == 0 ? 1 : concurrent), perKey_(perKey), firstWait_(firstWait), clock_(clock) {}
  HandshakeTurns(const HandshakeTurns&) = delete;
  HandshakeTurns& operator=(const HandshakeTurns&) = delete;

  // A step for key's connection: first when it begins a handshake (counted in progress for key from
  // its turn until Ended), a later step of a handshake in progress otherwise. A first step's ticket
  // (never 0) names it to Withdraw; a later step's is 0.
  uint64_t Queue(const std::string& key, bool first, Turn turn) EXCLUDES(mu_);
  // The connection of a first step still waiting has ended: its step leaves the queue unrun (its
  // turn is let go outside the lock). Nothing when it has gone already.
  void Withdraw(uint64_t ticket) EXCLUDES(mu_);
  // A step that went has run (or found its connection gone): the next may go.
  void Done() EXCLUDES(mu_);
  // A first step made its handshake's state and signed: the loop's rate, which bounds the queue,
  // counts only such work (not turns whose connection had gone or that found no room).
  void Begun() EXCLUDES(mu_);
  // Whether the queue holds as many first steps as the loop answers within a client's wait: a
  // server accepts no more connections meanwhile.
  bool Full() const EXCLUDES(mu_);
  // How a handshake counted in progress for key ended.
  enum class End {
    Finished,  // done: the client is served
    NotBegun,  // its step found no room for the state and queues again as a first step
    Dropped,   // failed, or its connection closed before it finished
  };
  void Ended(const std::string& key, End how) EXCLUDES(mu_);

  size_t Queued() const EXCLUDES(mu_);

  // The quiet time after which what an address abandoned weighs half.
  static constexpr auto kForget = std::chrono::seconds(10);
  // Addresses remembered while they hold nothing: past this many, what they did fades faster.
  static constexpr size_t kRemembered = 1u << 16;
  // A queue whose oldest first step has waited this long is deep (see above).
  static constexpr auto kDeep = std::chrono::milliseconds(250);
  // In a deep queue whose oldest step has waited a kOverdueOf-th of a client's wait, one turn in
  // kOldestShare goes to the oldest step.
  static constexpr size_t kOldestShare = 4;
  static constexpr int64_t kOverdueOf = 6;
  // First steps that may always wait, whatever rate the loop has shown (a burst before any is
  // known).
  static constexpr size_t kQueueFloor = 16384;

 private:
  struct Waiting {
    uint64_t seq = 0;  // its place in arrival order (its queueing time is in arrivals_)
    Turn turn;
  };
  // An address's place among those with a first step to take: the lower the sooner. Among equal
  // weights, by its oldest step's arrival, or by its newest's in a deep queue.
  using Rank = std::pair<uint64_t, uint64_t>;  // weight, arrival
  struct Key {
    std::deque<Waiting> first;  // handshakes still to begin, oldest first
    size_t inProgress = 0;
    uint32_t dropped = 0;  // begun lately and never finished
    bool ranked = false;
    Rank oldest{};  // in byOldest_
    Rank newest{};  // in byNewest_
    uint64_t since = 0;  // its oldest step's arrival, in byAge_
  };
  using Keys = std::unordered_map<std::string, Key>;

  bool eligible(const Key& k) const { return !k.first.empty() && k.inProgress < perKey_; }
  static uint64_t weight(const Key& k) { return 4 * (uint64_t(k.inProgress) + k.dropped); }
  int64_t now() const;
  // Re-ranks key after a change; drops it when it holds and remembers nothing.
  void settle(Keys::iterator it) REQUIRES(mu_);
  // Halves what every address abandoned, when it is time to.
  void forget(int64_t now) REQUIRES(mu_);
  // The oldest first step of all leaves the queue unsigned, into go.
  void dropOldest(std::vector<std::pair<Turn, bool>>& go) REQUIRES(mu_);
  // How many first steps may wait: what the loop answers on a deep queue's oldest turns within a
  // client's wait, at the rate it began handshakes lately.
  size_t queueBound(int64_t now) const REQUIRES(mu_);
  // Moves the rate's window on to now.
  void measure(int64_t now) REQUIRES(mu_);
  // Takes key's first step with that arrival out of its queue; whether it was there.
  bool removeFirst(Key& k, uint64_t seq, Turn* into) REQUIRES(mu_);
  // Takes the steps that may go now (and those dropped), to be run outside the lock.
  std::vector<std::pair<Turn, bool>> take() REQUIRES(mu_);
  void run(std::vector<std::pair<Turn, bool>> turns);

  const size_t concurrent_;
  const size_t perKey_;
  const std::chrono::nanoseconds firstWait_;
  const Clock* const clock_;
  mutable Mutex mu_;
  Keys keys_ GUARDED_BY(mu_);
  std::deque<Turn> later_ GUARDED_BY(mu_);  // steps of handshakes begun, in order
  // Addresses with a first step that may go, by weight and then their oldest (newest) step.
  std::map<Rank, const std::string*> byOldest_ GUARDED_BY(mu_);
  std::map<Rank, const std::string*> byNewest_ GUARDED_BY(mu_);
  // The same addresses by their oldest step alone, whatever their weight: a deep queue's oldest turns.
  std::map<uint64_t, const std::string*> byAge_ GUARDED_BY(mu_);
  // Every first step waiting (eligible or not), by arrival, with its queueing time: the oldest is
  // dropped first.
  std::map<uint64_t, std::pair<int64_t, const std::string*>> arrivals_ GUARDED_BY(mu_);
  uint64_t seq_ GUARDED_BY(mu_) = 0;
  int64_t forgotAt_ GUARDED_BY(mu_) = 0;
  // First steps begun in the second now under way and the one before, for the loop's rate.
  int64_t windowAt_ GUARDED_BY(mu_) = 0;
  size_t begunNow_ GUARDED_BY(mu_) = 0;
  size_t begunBefore_ GUARDED_BY(mu_) = 0;
  size_t running_ GUARDED_BY(mu_) = 0;
  size_t deepTurns_ GUARDED_BY(mu_) = 0;  // turns given while the queue was deep, for the oldest's share
};

}  // namespace kwo::http
