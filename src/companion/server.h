// The companion's one server object, its route table and the request wrapper every request passes.
// Paths match exactly (no prefixes, no patterns). A row names its method rule and the text of its
// wrong-method answer, so the rule holds even for rows whose handler has not landed yet (those
// answer 501 {"error":"not implemented"} for a right method).
#pragma once

#include <cstdint>
#include <map>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/bytes.h"
#include "base/mutex.h"
#include "http/server.h"

namespace kwo::companion {

class clientScannerServer;

enum class MethodRule {
  Any,        // the handler does not look at the method
  Get,        // GET, else 405 with the row's text
  Post,       // POST, else 405 with the row's text
  GetOrPost,  // GET or POST, else 405 with the row's text
  ByReader,   // POST, else 400 "POST required" (the body reader's own refusal)
};

using RouteHandler = http::Response (clientScannerServer::*)(http::Request&);

struct Route {
  std::string_view path;
  RouteHandler handler;  // nullptr until the handler lands
  MethodRule rule;
  std::string_view wrongMethod;  // error text of the wrong-method answer
};

// The 34 paths.
std::span<const Route> routeTable();

class clientScannerServer {
 public:
  explicit clientScannerServer(std::string network) : net(std::move(network)) {}

  // The router: the row of the path, its method rule, its handler; 404 "404 page not found" in
  // plain text for a path not in the table.
  http::Response route(http::Request& req);

  http::Response handleHealth(http::Request& req);
  http::Response handleRemovedV19ImportArchiveBalance(http::Request& req);

  const std::string net;
  Mutex mu;
  // Trimmed, lower-cased e-mail address to a copy of the unlocked vault's 32-byte key.
  std::map<std::string, Bytes> unlockedVaultKeys GUARDED_BY(mu);
};

struct WrapperConfig {
  std::vector<std::string> webOrigins;
  std::string listenFlag;  // the -listen text, always an allowed Host
  std::string port;        // the listening port, for the loopback Host forms
};

// The request wrapper around next: recovery of any exception into the 500 answer, the Host rule,
// the cross-origin headers, OPTIONS 204 on any path, the cross-site POST rules, then next.
http::Handler wrapRequests(WrapperConfig cfg, http::Handler next);

}  // namespace kwo::companion
