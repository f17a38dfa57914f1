#include "relay/tls_listener.h"

namespace kwo::relay {

Result<std::unique_ptr<net::Conn>> TLSListener::Accept() {
  for (;;) {
    auto c = inner_->Accept();
    if (!c) return c;
    if (auto wrapped = wrap(std::move(*c))) return wrapped;
  }
}

Result<std::unique_ptr<net::Conn>> TLSListener::TryAccept() {
  for (;;) {
    auto c = inner_->TryAccept();
    if (!c || !*c) return c;
    if (auto wrapped = wrap(std::move(*c))) return wrapped;
  }
}

std::unique_ptr<net::Conn> TLSListener::wrap(std::unique_ptr<net::Conn> c) {
  std::shared_ptr<net::Conn> conn(std::move(c));
  auto wrapped = ctx_->Wrap(conn);
  if (wrapped) return std::move(*wrapped);
  // No memory for this connection's layer: it alone is closed, the port goes on.
  conn->Close();
  return nullptr;
}

}  // namespace kwo::relay
