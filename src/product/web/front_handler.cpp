#include "product/web/front_handler.h"

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <vector>

#include "product/web/mux.h"
#include "product/web/routes.h"

namespace kwo::product::web {
namespace {

http::Response notImplemented(http::Request&) { return ErrorAnswer(501, "not implemented"); }

// The handlers this file owns; every other comes from the caller.
const RouteHandlers& builtinHandlers() {
  static const RouteHandlers h = {
      {"handleArchivedDashboardRedirectR1C19A", handleArchivedDashboardRedirectR1C19A},
  };
  return h;
}

struct Front {
  Mux mux;
  std::vector<RouteHandler> byRow;
  LayerHooks hooks;
};

}  // namespace

std::string RoutePath(const http::Request& req) {
  const std::string& t = req.Target();
  return t.substr(0, t.find('?'));
}

http::Response handleArchivedDashboardRedirectR1C19A(http::Request&) {
  http::Response r;
  r.status = 303;
  r.headers.emplace_back("Location", "/wallet");
  return r;
}

http::Handler ServiceFrontHandler(service::Service& svc) {
  LayerHooks hooks;
  hooks.clientIP = [](const http::Request& r) {
    std::string a = r.RemoteAddr();
    const size_t colon = a.rfind(':');
    if (colon != std::string::npos) a.resize(colon);
    if (a.size() >= 2 && a.front() == '[' && a.back() == ']') a = a.substr(1, a.size() - 2);
    return a;
  };
  hooks.takeToken = [&svc](std::string_view key, int64_t limit, std::chrono::nanoseconds window) {
    return svc.Store().TakeRateLimitToken(key, limit, window);
  };
  hooks.hardBypass = [](std::string_view, std::string_view) { return false; };
  hooks.publicPath = [](std::string_view) { return false; };
  hooks.publicGETBypass = [](std::string_view, std::string_view) { return false; };
  hooks.allowedByConfig = [](const http::Request&) { return true; };
  hooks.allowedForCaller = [](const http::Request&) { return true; };
  return BuildFrontHandler({}, std::move(hooks));
}

http::Handler BuildFrontHandler(RouteHandlers handlers, LayerHooks hooks) {
  auto f = std::make_shared<Front>();
  f->hooks = std::move(hooks);
  const auto table = RouteTable();
  f->byRow.reserve(table.size());
  for (size_t i = 0; i < table.size(); ++i) {
    const RouteRow& row = table[i];
    if (auto st = f->mux.Add(row.pattern, i); !st) {
      std::fprintf(stderr, "merchant route table: %s\n", st.error().message().c_str());
      std::abort();
    }
    RouteHandler h = notImplemented;
    if (auto it = handlers.find(row.handler); it != handlers.end()) {
      h = it->second;
    } else if (auto b = builtinHandlers().find(row.handler); b != builtinHandlers().end()) {
      h = b->second;
    }
    f->byRow.push_back(std::move(h));
  }
  return [f](http::Request& req) -> http::Response {
    const std::string path = RoutePath(req);
    const auto match = f->mux.Lookup(path);
    const std::string_view pattern = match ? match->pattern : std::string_view();
    const Next dispatch = [&](http::Request& r) -> http::Response {
      // Only a target that is not a path at all ("*", an absolute URL) matches nothing.
      if (!match) return ErrorAnswer(404, "not found");
      return f->byRow[match->id](r);
    };
    const Next gate = [&](http::Request& r) { return authMiddleware(f->hooks, r, path, dispatch); };
    const Next limit = [&](http::Request& r) { return rateLimitMiddleware(f->hooks, r, path, pattern, gate); };
    return withJSONLogging(req, limit);
  };
}

}  // namespace kwo::product::web
