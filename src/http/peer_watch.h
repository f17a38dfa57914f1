// Notices a client that has gone away while its request is being handled. One thread per server
// polls the sockets of the requests in progress for the peer's end of stream (POLLRDHUP) or a
// failure, never for input, so bytes of a pipelined next request stay where they are; when a
// socket reports, the context registered with it is cancelled and the socket is no longer watched.
//
// Registering must cost a request next to nothing, so the thread is not woken for it: while there
// is work it polls in rounds of kRound and takes up new sockets at the start of each round (a
// client that leaves is noticed within about one round). Only after kLinger without any socket
// does it sleep until the next registration wakes it.
#pragma once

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
  uint64_t Watch(int fd, Context ctx) EXCLUDES(mu_);
  // After it returns the watcher never cancels that context; an unknown id is ignored.
  void Unwatch(uint64_t id) EXCLUDES(mu_);

 private:
  struct Entry {
    int fd;
    Context ctx;
  };
  void loop() EXCLUDES(mu_);
  void wake();

  Mutex mu_;
  std::map<uint64_t, Entry> entries_ GUARDED_BY(mu_);
  uint64_t next_ GUARDED_BY(mu_) = 1;
  bool stop_ GUARDED_BY(mu_) = false;
  bool sleeping_ GUARDED_BY(mu_) = false;
  int wakeFd_ = -1;  // an eventfd: a change to the set, or the stop
  std::thread thread_;
};

}  // namespace kwo::http
