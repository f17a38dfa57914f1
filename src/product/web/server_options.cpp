#include "product/web/server_options.h"

#include <chrono>

#include "product/web/client.h"
#include "product/web/client_transfer.h"

namespace kwo::product::web {

bool merchantQuickRoute(std::string_view method, std::string_view target) {
  if (method != "GET" && method != "HEAD") return false;
  const std::string_view path = target.substr(0, target.find('?'));
  return path == "/livez" || path == "/wallet" || path == "/wallet/" || path.starts_with("/downloads/") ||
         path == "/install-kwo-companion.ps1" || path == "/api/v1/companion/bootstrap.ps1";
}

http::Options merchantServerOptions() {
  using namespace std::chrono_literals;
  http::Options opts;
  opts.readHeaderTimeout = 10s;
  opts.idleTimeout = 120s;
  // Handlers read JSON through their own 1 MiB window; the client-signed submit reads up to its own
  // larger limit and refuses a longer body itself.
  opts.maxBody = kMerchantMaxBodyBytes;
  opts.maxBodyFor = merchantMaxBodyFor;
  // Per TCP peer, except a trusted reverse proxy, which carries every client on its connections.
  opts.maxConnsPerAddr = 64;
  opts.peerCapExempt = [trusted = trustedProxyCIDRs()](std::string_view host) {
    return peerIsTrustedProxy(host, trusted);
  };
  opts.quickRoute = merchantQuickRoute;
  return opts;
}

}  // namespace kwo::product::web
