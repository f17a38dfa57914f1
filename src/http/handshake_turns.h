// Handshake work shared fairly between client addresses. A TLS handshake's first step costs a key
// exchange and a signature, far more than anything else a connection asks of the loop; run in the
// order connections became ready, a flood of handshakes from a few addresses would put a fresh
// address's behind thousands of theirs. So a connection with a handshake step to take queues here
// under its address, and steps run one address at a time in turn: a fresh address waits for at
// most one step of each other address. At most `concurrent` steps are out at once (one a loop
// thread), so the loop's other work (reading requests, writing answers) runs between them.
//
// Each address may also have only so many handshakes in progress (begun and not yet finished):
// past that, its further connections wait for their first step until one of its handshakes ends,
// so the state they would make is never held for more of one address's handshakes than that.
// Thread-safe.
#pragma once

#include <cstddef>
#include <deque>
#include <functional>
#include <string>
#include <unordered_map>

#include "base/mutex.h"

namespace kwo::http {

class HandshakeTurns {
 public:
  // Runs one step (typically: posts it to its connection's strand). The step ends with Done(),
  // whatever becomes of its connection.
  using Turn = std::function<void()>;

  HandshakeTurns(size_t concurrent, size_t perKey) : concurrent_(concurrent == 0 ? 1 : concurrent), perKey_(perKey) {}
  HandshakeTurns(const HandshakeTurns&) = delete;
  HandshakeTurns& operator=(const HandshakeTurns&) = delete;

  // A step for key's connection: first when it begins a handshake (counted in progress for key from
  // its turn until Ended), a later step of a handshake in progress otherwise.
  void Queue(const std::string& key, bool first, Turn turn) EXCLUDES(mu_);
  // A step has run (or found its connection gone): the next may go.
  void Done() EXCLUDES(mu_);
  // A handshake counted in progress for key has ended: finished, failed, or its connection closed.
  void Ended(const std::string& key) EXCLUDES(mu_);

  size_t Queued() const EXCLUDES(mu_);

 private:
  struct Key {
    std::deque<Turn> later;  // steps of handshakes in progress: never held back
    std::deque<Turn> first;  // handshakes still to begin
    size_t inProgress = 0;
    bool inRing = false;
  };
  bool eligible(const Key& k) const { return !k.later.empty() || (!k.first.empty() && k.inProgress < perKey_); }
  // Puts key in the ring when it has a step it may take; drops it when it holds nothing.
  void settle(const std::string& key) REQUIRES(mu_);
  // Takes the steps that may go now, to be run outside the lock.
  std::vector<Turn> take() REQUIRES(mu_);
  void run(std::vector<Turn> turns);

  const size_t concurrent_;
  const size_t perKey_;
  mutable Mutex mu_;
  std::unordered_map<std::string, Key> keys_ GUARDED_BY(mu_);
  std::deque<std::string> ring_ GUARDED_BY(mu_);  // keys with a step they may take, in turn order
  size_t running_ GUARDED_BY(mu_) = 0;
  size_t queued_ GUARDED_BY(mu_) = 0;
};

}  // namespace kwo::http
