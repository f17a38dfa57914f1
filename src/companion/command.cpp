#include "companion/command.h"

#include <unistd.h>

#include <chrono>
#include <memory>
#include <thread>

#include "base/stop_signals.h"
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

// How long requests in progress may run on after a stop signal; a transfer build still running
// then is cut off (its children see their pipes close), and the page asks again.
constexpr std::chrono::seconds kStopGrace{10};

}  // namespace

http::Options serverOptions() {
  using namespace std::chrono_literals;
  http::Options o;
  // The head of a request must arrive in time; a transfer build holds its request for minutes, but
  // on the handler's side only (bodies and answers keep the server's deadlines and minimum rate).
  // A kept-alive connection between requests is closed soon, and a full table hands the longest
  // idle one's place to a new connection, so no local process can hold every place and leave the
  // wallet page unanswered. Every client is on loopback, so there is no cap per address, and the
  // table is the server's large default.
  o.readHeaderTimeout = 30s;
  o.idleTimeout = 15s;
  // The body reader cuts at 128 MiB itself; the server only refuses declared bodies so large that
  // holding room for them would be absurd (a large body is handed over in pieces, never held).
  o.maxBody = uint64_t(1) << 30;
  // A body without a declared length is held, up to the reader's 128 MiB (and half as much again
  // while it grows); every client is local, so the whole budget is one address's.
  o.memoryBudget = uint64_t(512) << 20;
  o.memoryPerAddr = o.memoryBudget;
  return o;
}

int runClientScannerD(std::span<const std::string> args) {
  cli::FlagSet fs("client-scannerd");
  std::string listen, network, webOrigins;
  fs.StringVar(listen, "listen", "127.0.0.1:28999", "local browser scanner companion listen address");
  fs.StringVar(network, "net", "mainnet", "mainnet");
  fs.StringVar(webOrigins, "web-origins", "",
               "web page origins allowed to call the companion, comma-separated (scheme://host[:port]; added to "
               "KWO_COMPANION_WEB_ORIGINS)");
  fs.ParseOrExit(args);

  // Before any thread starts (the ML-KEM check may start the lattice library's): every thread
  // inherits the mask, and the build children start with none blocked.
  const sigset_t stopSignals = BlockStopSignals();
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
  // Served until SIGINT or SIGTERM (there is no stop route). The stop is orderly, like the node's:
  // the listener closes, requests in progress get a grace period, and the process exits with
  // status 0. A second signal during the stop ends it at once with status 1.
  int sig = 0;
  while (sigwait(&stopSignals, &sig) != 0) {
  }
  std::thread([stopSignals] {
    int again = 0;
    if (sigwait(&stopSignals, &again) == 0) _exit(1);
  }).detach();
  log::Printf("client-scannerd stopping (signal %d)", sig);
  httpServer.Shutdown(kStopGrace);
  return 0;
}

}  // namespace kwo::companion
