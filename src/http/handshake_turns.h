// Handshake work shared fairly between client addresses. A TLS handshake's first step costs a key
// exchange and a signature, far more than anything else a connection asks of the loop; run in the
// order connections became ready, a flood of handshakes would put a fresh address's behind all of
// theirs. So a connection with a handshake step to take queues here, and:
//  - a step of a handshake already begun goes before any first step: the work spent on it is only
//    worth something once it finishes, and its client is waiting on it now;
//  - first steps go to the address that has had the fewest handshakes lately (those in progress
//    and those left unfinished weigh most, finished ones a little; among equals, the one whose last
//    handshake began longest ago): a fresh address begins its handshake within a step or two
//    however many addresses flood, while an address that makes the server sign for clients that
//    never finish waits behind everyone who does;
//  - a first step that has waited longer than a client waits for the server's first answer is
//    dropped before anything is signed for it.
// At most `concurrent` steps are out at once (one a loop thread), so the loop's other work (reading
// requests, writing answers) runs between them.
//
// Each address may also have only so many handshakes in progress (begun and not yet finished):
// past that, its further connections wait for their first step until one of its handshakes ends,
// so the state they would make is never held for more of one address's handshakes than that.
// What an address did lately is halved every kForget, so the table of addresses it remembers
// shrinks back when they go quiet. Thread-safe.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <string>
#include <tuple>
#include <unordered_map>
#include <utility>
#include <vector>

#include "base/mutex.h"

namespace kwo::http {

class HandshakeTurns {
 public:
  // Runs one step (typically: posts it to its connection's strand). go is false for a first step
  // that waited too long: its connection is to end without it. The step ends with Done(), whatever
  // becomes of its connection.
  using Turn = std::function<void(bool go)>;

  // firstWait: the longest a first step may wait for its turn.
  HandshakeTurns(size_t concurrent, size_t perKey, std::chrono::nanoseconds firstWait)
      : concurrent_(concurrent == 0 ? 1 : concurrent), perKey_(perKey), firstWait_(firstWait) {}
  HandshakeTurns(const HandshakeTurns&) = delete;
  HandshakeTurns& operator=(const HandshakeTurns&) = delete;

  // A step for key's connection: first when it begins a handshake (counted in progress for key from
  // its turn until Ended), a later step of a handshake in progress otherwise.
  void Queue(const std::string& key, bool first, Turn turn) EXCLUDES(mu_);
  // A step has run (or found its connection gone): the next may go.
  void Done() EXCLUDES(mu_);
  // How a handshake counted in progress for key ended.
  enum class End {
    Finished,  // done: the client is served
    NotBegun,  // its step found no room for the state and queues again as a first step
    Dropped,   // failed, or its connection closed before it finished
  };
  void Ended(const std::string& key, End how) EXCLUDES(mu_);

  size_t Queued() const EXCLUDES(mu_);

  // The quiet time after which what an address did weighs half.
  static constexpr auto kForget = std::chrono::seconds(10);
  // Addresses remembered while they hold nothing: past this many, what they did fades faster.
  static constexpr size_t kRemembered = 1u << 16;

 private:
  // An address's place among those with a first step to take: the lower the sooner.
  using Rank = std::tuple<uint64_t, int64_t, uint64_t>;  // weight, last begun, arrival
  struct Key {
    std::deque<std::pair<int64_t, Turn>> first;  // handshakes still to begin, with their queueing time
    size_t inProgress = 0;
    uint32_t begun = 0;    // handshakes begun lately
    uint32_t dropped = 0;  // begun lately and never finished
    int64_t lastBegun = 0;
    bool ranked = false;
    Rank rank{};
  };
  bool eligible(const Key& k) const { return !k.first.empty() && k.inProgress < perKey_; }
  static uint64_t weight(const Key& k) { return 4 * (uint64_t(k.inProgress) + k.dropped) + k.begun; }
  // Re-ranks key after a change; drops it when it holds and remembers nothing.
  void settle(std::unordered_map<std::string, Key>::iterator it) REQUIRES(mu_);
  // Halves what every address did, when it is time to.
  void forget(int64_t now) REQUIRES(mu_);
  // Takes the steps that may go now, to be run outside the lock.
  std::vector<std::pair<Turn, bool>> take() REQUIRES(mu_);
  void run(std::vector<std::pair<Turn, bool>> turns);

  const size_t concurrent_;
  const size_t perKey_;
  const std::chrono::nanoseconds firstWait_;
  mutable Mutex mu_;
  std::unordered_map<std::string, Key> keys_ GUARDED_BY(mu_);
  std::deque<Turn> later_ GUARDED_BY(mu_);                       // steps of handshakes begun, in order
  std::map<Rank, const std::string*> ranks_ GUARDED_BY(mu_);     // addresses with a first step to take
  uint64_t arrivals_ GUARDED_BY(mu_) = 0;
  int64_t forgotAt_ GUARDED_BY(mu_) = 0;
  size_t running_ GUARDED_BY(mu_) = 0;
  size_t queued_ GUARDED_BY(mu_) = 0;
};

}  // namespace kwo::http
