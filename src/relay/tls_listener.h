// The gateway's TLS port: each accepted connection is handed to the HTTP server at once, wrapped
// in a TLS layer whose handshake has not begun. The server's event loop runs the handshake, and
// every read and write after it, as non-blocking steps under the same deadlines, minimum rate,
// byte budget and per-address limits as a plain connection: a client that connects and says
// nothing, trickles its handshake or request, or never reads its answers costs a descriptor and
// the bytes it sent, never a thread.
#pragma once

#include <memory>
#include <string>

#include "base/error.h"
#include "http/server.h"
#include "net/conn.h"
#include "relay/tls.h"

namespace kwo::relay {

class TLSListener final : public http::Listener {
 public:
  TLSListener(std::unique_ptr<http::Listener> inner, std::shared_ptr<TLSServerContext> ctx)
      : inner_(std::move(inner)), ctx_(std::move(ctx)) {}
  // The next connection, its handshake still to run; an error once closed.
  Result<std::unique_ptr<net::Conn>> Accept() override;
  int PollFd() const override { return inner_->PollFd(); }
  Result<std::unique_ptr<net::Conn>> TryAccept() override;
  void Close() override { inner_->Close(); }
  std::string Addr() const override { return inner_->Addr(); }

 private:
  // The layer over an accepted connection; null (the connection closed) when it could not be made.
  std::unique_ptr<net::Conn> wrap(std::unique_ptr<net::Conn> c);

  std::unique_ptr<http::Listener> inner_;
  std::shared_ptr<TLSServerContext> ctx_;
};

}  // namespace kwo::relay
