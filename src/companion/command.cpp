#include "companion/command.h"

#include <unistd.h>

#include <chrono>
#include <memory>

#include "cli/flagset.h"
#include "companion/child_run.h"
#include "companion/origins.h"
#include "companion/read_json.h"
#include "companion/server.h"
#include "crypto/backend/xolunprod/xolunprod.h"
#include "http/server.h"
#include "log/log.h"

namespace kwo::companion {
namespace {

// The port part of a listener address ("127.0.0.1:28999", "[::1]:28999").
std::string portOf(const std::string& addr) {
  auto colon = addr.rfind(':');
  return colon == std::string::npos ? std::string() : addr.substr(colon + 1);
}

http::Options serverOptions() {
  using namespace std::chrono_literals;
  http::Options o;
  // The head of a request must arrive in time; bodies and writes have no limit of their own, since
  // a transfer build holds its request for minutes. A kept-alive connection between requests is
  // closed soon, and a full table hands the longest idle one's place to a new connection, so no
  // local process can hold every place and leave the wallet page unanswered. Every client is on
  // loopback, so there is no cap per address.
  o.readHeaderTimeout = 30s;
  o.idleTimeout = 15s;
  // The body reader cuts at 128 MiB itself; the server only refuses declared bodies so large that
  // holding room for them would be absurd.
  o.maxBody = uint64_t(1) << 30;
  o.maxConns = 256;
  return o;
}

}  // namespace

int runClientScannerD(std::span<const std::string> args) {
  cli::FlagSet fs("client-scannerd");
  std::string listen, network, webOrigins;
  fs.StringVar(listen, "listen", "127.0.0.1:28999", "local browser scanner companion listen address");
  fs.StringVar(network, "net", "mainnet", "mainnet");
  fs.StringVar(webOrigins, "web-origins", "",
               "web page origins allowed to call the companion, comma-separated (scheme://host[:port]; added to "
               "KWO_COMPANION_WEB_ORIGINS)");
  fs.ParseOrExit(args);

  if (auto st = crypto::backend::xolunprod::RequireXolunMLKEM(); !st) {
    log::Printf("client-scannerd requires Xolun ML-KEM backend: %s", st.error().message());
    return 1;
  }

  // Our own executable's path, fixed now: every build child runs exactly this file.
  if (auto self = selfExecutablePath(); !self) log::Printf("client-scannerd: %s", self.error().message());
  auto server = std::make_unique<clientScannerServer>(network);
  auto listener = http::ListenTCP(listen);
  if (!listener) {
    log::Print(listener.error().message());
    return 1;
  }
  WrapperConfig cfg{.webOrigins = configuredWebOrigins(webOrigins), .listenFlag = listen, .port = portOf((*listener)->Addr())};
  clientScannerServer* s = server.get();
  http::Server httpServer(wrapRequests(std::move(cfg), [s](http::Request& req) { return s->route(req); }),
                          serverOptions());
  httpServer.Start(std::move(*listener));
  log::Printf("KWO browser-local scanner/signer companion listening on http://%s", listen);
  // Served until the process is ended from outside; there is no stop route.
  for (;;) ::pause();
}

}  // namespace kwo::companion
