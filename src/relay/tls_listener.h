// The gateway's TLS port: connections are accepted and their handshakes run on an event loop (one
// thread for all), each under a deadline, so a client that connects and says nothing costs a socket
// and a few bytes, never a thread. Only connections whose handshake is done and whose first request
// bytes have come (within the same deadline) are handed to the HTTP server.
// Handshakes in progress are capped in all and per client address; one more is closed at once.
#pragma once

#include <chrono>
#include <condition_variable>
#include <deque>
#include <map>
#include <memory>
#include <string>
#include <thread>

#include "base/error.h"
#include "base/mutex.h"
#include "http/server.h"
#include "net/conn.h"
#include "relay/tls.h"

namespace kwo::relay {

inline constexpr std::chrono::seconds kTLSHandshakeWait{15};
inline constexpr size_t kMaxTLSHandshakes = 16384;
inline constexpr size_t kMaxTLSHandshakesPerAddress = 1024;
// Finished connections waiting for the HTTP server to take them; past this a new one is closed.
inline constexpr size_t kMaxTLSReady = 1024;

class TLSListener final : public http::Listener {
 public:
  // Starts the accepting and the loop; an error when their threads cannot be started.
  static Result<std::unique_ptr<TLSListener>> Start(std::unique_ptr<http::Listener> inner,
                                                    std::shared_ptr<TLSServerContext> ctx,
                                                    std::chrono::nanoseconds handshakeWait = kTLSHandshakeWait);
  ~TLSListener() override;
  // The next connection whose handshake has finished; an error once closed.
  Result<std::unique_ptr<net::Conn>> Accept() override EXCLUDES(mu_);
  void Close() override EXCLUDES(mu_);
  std::string Addr() const override { return inner_->Addr(); }
  // Handshakes in progress (tests and metrics).
  size_t Handshaking() const;

 private:
  struct Loop;
  TLSListener(std::unique_ptr<http::Listener> inner, std::shared_ptr<TLSServerContext> ctx,
              std::chrono::nanoseconds wait);
  void acceptLoop();
  void finished(std::unique_ptr<net::Conn> c) EXCLUDES(mu_);

  std::unique_ptr<http::Listener> inner_;
  std::unique_ptr<Loop> loop_;
  Mutex mu_;
  std::condition_variable cv_;
  std::deque<std::unique_ptr<net::Conn>> ready_ GUARDED_BY(mu_);
  bool closed_ GUARDED_BY(mu_) = false;
  std::thread acceptThread_;
};

}  // namespace kwo::relay
