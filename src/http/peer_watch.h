// Notices a client that has gone away while its request is being handled. One thread per server
// polls the sockets of the requests in progress for the peer's end of stream (POLLRDHUP) or a
// failure, never for input, so bytes of a pipelined next request stay where they are; when a
// socket reports, the context registered with it is cancelled and the socket is no longer watched.
//
// Registering must cost a request next to nothing, so the thread is not woken for it: while there
// is work it polls in rounds of kRound and takes up new sockets at the start of each round (a
// client that leaves is noticed within about one round). Only after kLinger without any socket
// does it sleep until the next registration wakes it. The registrations are spread over shards,
// each with its own lock, so request threads registering at once rarely wait for each other.
#pragma once

#include <poll.h>

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <map>
#include <thread>
#include <vector>

#include "base/context.h"
#include "base/mutex.h"
#include "base/thread_annotations.h"

namespace kwo::http {

class PeerWatcher {
 public:
  static constexpr std::chrono::milliseconds kRound{200};
  static constexpr std::chrono::seconds kLinger{5};

  PeerWatcher();
  // Stops and joins the thread; every registration must have been removed.
  ~PeerWatcher();
  PeerWatcher(const PeerWatcher&) = delete;
  PeerWatcher& operator=(const PeerWatcher&) = delete;

  // Starts watching fd for ctx; the returned id removes it. fd must stay open until Unwatch.
  uint64_t Watch(int fd, Context ctx);
  // After it returns the watcher never cancels that context; an unknown id is ignored.
  void Unwatch(uint64_t id);

 private:
  struct Entry {
    int fd;
    Context ctx;
  };
  struct Shard {
    Mutex mu;
    std::map<uint64_t, Entry> entries GUARDED_BY(mu);
  };
  static constexpr size_t kShards = 16;

  Shard& shardOf(uint64_t id) { return shards_[id % kShards]; }
  // Every registered socket for the next poll, after the wake descriptor.
  void collect(std::vector<pollfd>& fds, std::vector<uint64_t>& ids);
  void loop();
  void wake();

  std::array<Shard, kShards> shards_;
  std::atomic<uint64_t> next_{1};
  std::atomic<bool> stop_{false};
  // Set by the loop before its last look at the shards when it means to sleep; a registration that
  // clears it wakes the loop, so none is missed between the look and the sleep.
  std::atomic<bool> sleeping_{false};
  int wakeFd_ = -1;  // an eventfd: a change to the set, or the stop
  std::thread thread_;
};

}  // namespace kwo::http
