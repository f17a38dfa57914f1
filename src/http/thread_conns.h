// Connections of a listener other than a plain TCP port (a TLS port): their reads and writes block,
// as the encryption layer needs, so a request is served on a thread; but only a request. Between
// requests a connection waits on its descriptor on one small event loop (after a look at the bytes
// its link already holds decrypted), so a client that keeps connections open and quiet costs a
// descriptor and a table place each, never a thread.
//
// A connection with input goes to a queue and waits there for a thread: threads are bounded in all
// and per client address, so one address never takes every thread, and a connection that waits
// past the queue limit is answered 503 and closed. A thread that cannot be started (the system has
// none to give) refuses the connection it was for the same way; the server goes on. A thread whose
// handler takes its connection over stops counting: the handler's owner bounds those. No exception
// leaves a thread started here. Not for use outside src/http.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "base/mutex.h"
#include "net/conn.h"

namespace kwo::http {

class ThreadConns {
 public:
  struct Limits {
    size_t threads = 8;         // threads serving requests at once
    size_t threadsPerAddr = 2;  // of those, for one client address
    size_t queued = 256;        // connections waiting for a thread, in all
    size_t queuedPerAddr = 64;  // and from one address
    std::chrono::nanoseconds queueTimeout = std::chrono::seconds(10);
    // The first request is awaited that long from the accept, the next ones idleTimeout.
    std::chrono::nanoseconds firstTimeout = std::chrono::seconds(5);
    std::chrono::nanoseconds idleTimeout = std::chrono::seconds(60);
    // How long a thread without work waits for the next before it ends.
    std::chrono::nanoseconds linger = std::chrono::seconds(10);
  };
  // What the server does with a connection; never called with the lock held.
  struct Owner {
    // Serves the connection's requests on the calling thread until it ends or waits for its next
    // request with nothing buffered: true then (the connection is still open and waits here).
    // resumed is false for the connection's first request.
    std::function<bool(uint64_t id, bool resumed)> serve;
    // Closes the connection and takes it out of the server's table.
    std::function<void(uint64_t id)> end;
  };

  ThreadConns(Owner owner, Limits limits);
  ~ThreadConns();
  ThreadConns(const ThreadConns&) = delete;
  ThreadConns& operator=(const ThreadConns&) = delete;

  // Starts the loop's thread; throws std::system_error when it cannot, as Server::Start does.
  void Start();
  // A new connection, under key (its client address): served once its first bytes come. shut is
  // the server's mark that it closed the connection, valid until owner.end(id).
  void Add(uint64_t id, std::shared_ptr<net::Conn> conn, std::string key, const std::atomic<bool>* shut)
      EXCLUDES(mu_);
  // The server is stopping and has closed every connection: each ends here as soon as it is not
  // on a thread. Add ends what it gets from now on.
  void Close() EXCLUDES(mu_);
  // After every connection has ended: ends the loop and joins every thread.
  void Stop() EXCLUDES(mu_);

  // From a handler's thread: the connection is taken over, so the thread no longer counts against
  // the bounds (its new owner bounds how many there are). A no-op on other threads.
  static void LeaveTakenOver();

 private:
  struct Entry {
    uint64_t id = 0;
    std::shared_ptr<net::Conn> conn;
    std::string key;
    const std::atomic<bool>* shut = nullptr;
    bool resumed = false;
    std::chrono::steady_clock::time_point since;  // queued since
  };
  struct Loop;

  // Waits off any thread for the connection's next bytes, then queues it.
  void park(Entry e);
  // Queues a connection whose bytes have come, or refuses it when the queue is full.
  void ready(Entry e) EXCLUDES(mu_);
  // Refuses with 503 (never waiting on the socket) and ends the connection.
  void refuse(Entry& e);
  void end(Entry& e);
  // Ends queued connections that waited past the limit.
  void expire() EXCLUDES(mu_);
  void workerLoop(uint64_t wid) EXCLUDES(mu_);
  // The first queued connection whose address has a thread left; false when none.
  bool pick(Entry& out) REQUIRES(mu_);
  // A thread for queued work when one may start; false when it could not be started.
  bool spawn() REQUIRES(mu_);
  void done(const std::string& key, bool counted) REQUIRES(mu_);
  void joinEnded() EXCLUDES(mu_);

  const Owner owner_;
  const Limits limits_;
  std::unique_ptr<Loop> loop_;

  Mutex mu_;
  std::condition_variable workCv_;   // queued work, or the stop
  std::condition_variable endedCv_;  // a thread ended
  bool closing_ GUARDED_BY(mu_) = false;
  std::deque<Entry> queue_ GUARDED_BY(mu_);
  std::map<std::string, size_t> queuedPer_ GUARDED_BY(mu_);
  std::map<std::string, size_t> busyPer_ GUARDED_BY(mu_);  // counted threads serving, per address
  size_t counted_ GUARDED_BY(mu_) = 0;  // threads that count against the bound (idle ones too)
  size_t idle_ GUARDED_BY(mu_) = 0;
  uint64_t nextWorker_ GUARDED_BY(mu_) = 0;
  std::map<uint64_t, std::thread> workers_ GUARDED_BY(mu_);
  std::vector<std::thread> ended_ GUARDED_BY(mu_);
};

// Tests: the next n thread starts of such servers fail as if the system had none to give.
void FailThreadStartsForTest(int n);

}  // namespace kwo::http
