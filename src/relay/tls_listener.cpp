#include "relay/tls_listener.h"

namespace kwo::relay {

Result<std::unique_ptr<net::Conn>> TLSListener::Accept() {
  for (;;) {
    auto c = inner_->Accept();
    if (!c) return c;
    std::shared_ptr<net::Conn> conn(std::move(*c));
    auto wrapped = ctx_->Wrap(conn);
    if (wrapped) return wrapped;
    // No memory for this connection's layer: it alone is closed, the port goes on.
    conn->Close();
  }
}

}  // namespace kwo::relay
