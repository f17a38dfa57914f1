/*
 * Turns the route table into one HTTP handler and wires the front's methods into it.
 * Front::Handler gathers handlers by name and passes them, with the hooks that give the layers
 * access to sessions, settings and rate-limit tokens, to BuildFrontHandler, which resolves each
 * table row to a function once. A request then goes through JSON logging, the rate limit and the
 * auth gate to the dispatcher, each layer receiving the next as a callable. Handlers and hooks
 * refer to the front by reference, while the routing state is shared by copies of the returned
 * handler.
 */
#include "product/web/front_handler.h"

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <vector>

#include "base/strings.h"
#include "product/web/client.h"
#include "product/web/health_routes.h"
#include "product/web/merchant_api.h"
#include "product/web/mux.h"
#include "product/web/route_families.h"
#include "product/web/routes.h"
#include "product/web/same_site.h"
#include "product/web/security_routes.h"

namespace kwo::product::web {
namespace {

http::Response notImplemented(http::Request&) { return ErrorAnswer(501, "not implemented"); }

// The handlers this file owns; every other comes from the caller.
const RouteHandlers& builtinHandlers() {
  // One static map, so the separate find and end calls in BuildFrontHandler compare iterators of
  // the same object.
  static const RouteHandlers h = {
      {"handleArchivedDashboardRedirectR1C19A", handleArchivedDashboardRedirectR1C19A},
  };
  return h;
}

// The guards of the console's own routes, whose callers are browsers holding the console cookie.
bool consoleGuard(Guard g) {
  return g == Guard::Console || g == Guard::User || g == Guard::Permission || g == Guard::Recent;
}

// Filled by BuildFrontHandler and then held by the handler it returns. The id registered in mux is
// the index into byRow, so the two must be filled in step.
struct Routed {
  Mux mux;
  std::vector<RouteHandler> byRow;
  LayerHooks hooks;
};

}  // namespace

std::string RoutePath(const http::Request& req) { return req.Path(); }

http::Response handleArchivedDashboardRedirectR1C19A(http::Request&) {
  http::Response r;
  // 303 makes a browser follow with GET even when the original request was a POST.
  r.status = 303;
  r.headers.emplace_back("Location", "/wallet");
  return r;
}

LayerHooks FrontLayerHooks(Front& f) {
  LayerHooks hooks;
  hooks.clientIP = [](const http::Request& r) { return requestIP(r); };
  hooks.takeToken = [&f](std::string_view key, int64_t limit, std::chrono::nanoseconds window) {
    return f.svc().Store().TakeRateLimitToken(key, limit, window);
  };
  hooks.hardBypass = [](std::string_view path, std::string_view method) {
    return publicPreAuthHardBypassR1C19H(path, method);
  };
  hooks.publicPath = [](std::string_view path) { return publicPreAuthPathR1C19D2(path); };
  hooks.publicGETBypass = [](std::string_view path, std::string_view method) {
    return publicPreAuthGETBypassR1C19F(path, method);
  };
  // Where the origin list that applies is blank, a state-changing request must come from the
  // front's own site.
  hooks.allowedByConfig = [&f](const http::Request& r) {
    // No session is looked up here: the null policy leaves only the service configuration to
    // decide. All three tests must pass.
    const service::Config& cfg = f.svc().config();
    return hostAllowedForMerchant(cfg, r.Header("Host"), nullptr) &&
           originAllowedForMerchant(cfg, TrimSpace(r.Header("Origin")), nullptr) &&
           !crossSiteRefused(r, cfg.AllowedOrigins);
  };
  // Applies the cross-site test alone, without the host and origin list tests of allowedByConfig.
  hooks.bypassRefused = [&f](const http::Request& r) {
    return crossSiteRefused(r, f.svc().config().AllowedOrigins);
  };
  hooks.allowedForCaller = [&f](const http::Request& r) {
    // Only the console session counts here; API keys are looked at by the handlers' guards.
    std::optional<store::MerchantPolicy> policy;
    // The first test covers a failed lookup, the second a request without a session. In both cases
    // policy stays empty and the configured origin list is used below.
    if (auto ac = f.currentAuth(r); ac && *ac) {
      if (auto p = f.getOrCreatePolicy((*ac)->Merchant.ID)) policy = std::move(*p);
    }
    const service::Config& cfg = f.svc().config();
    const store::MerchantPolicy* pol = policy ? &*policy : nullptr;
    // A merchant list of only spaces counts as blank, so crossSiteRefused then gets the configured
    // list. The merchant's list replaces the configured one there; the two are not merged.
    const bool ownList = pol != nullptr && !TrimSpace(pol->AllowedOrigins).empty();
    return hostAllowedForMerchant(cfg, r.Header("Host"), pol) &&
           originAllowedForMerchant(cfg, TrimSpace(r.Header("Origin")), pol) &&
           !crossSiteRefused(r, ownList ? std::string_view(pol->AllowedOrigins) : std::string_view(cfg.AllowedOrigins));
  };
  return hooks;
}

namespace {

RouteHandler bind(Front& f, http::Response (*h)(Front&, http::Request&)) {
  return [&f, h](http::Request& r) { return h(f, r); };
}

// Adapts members that write into a response to the form that returns one. Each request gets its
// own w, so concurrent calls share no answer.
RouteHandler bind(Front& f, void (Front::*h)(http::Response&, http::Request&)) {
  return [&f, h](http::Request& r) {
    http::Response w;
    (f.*h)(w, r);
    return w;
  };
}

}  // namespace

http::Handler Front::Handler() {
  Front& f = *this;
  // Members that return a Response fit neither bind overload, hence the few explicit lambdas. The
  // keys must match the handler names in the route table, or the row answers 501.
  RouteHandlers handlers = {
      {"handleAdminRegister", bind(f, handleAdminRegister)},
      {"handlePublicRegister", bind(f, handlePublicRegister)},
      {"handleMe", bind(f, handleMe)},
      {"handleAddressValidate", bind(f, handleAddressValidate)},
      {"handleWallets", bind(f, handleWallets)},
      {"handleWalletDetail", bind(f, handleWalletDetail)},
      {"handlePaymentIntents", bind(f, handlePaymentIntents)},
      {"handlePaymentIntentDetail", bind(f, handlePaymentIntentDetail)},
      {"handleClientCompanionManifest", [&f](http::Request& r) { return f.handleClientCompanionManifest(r); }},
      {"handleClientCompanionDownload", [&f](http::Request& r) { return f.handleClientCompanionDownload(r); }},
      {"handleWalletAppsManifest", [&f](http::Request& r) { return f.handleWalletAppsManifest(r); }},
      {"handleWalletAppsDownload", [&f](http::Request& r) { return f.handleWalletAppsDownload(r); }},
      {"handleDashboard", bind(f, &Front::handleDashboard)},
      {"handleDashboardLogin", bind(f, &Front::handleDashboardLogin)},
      {"handleDashboardLogout", bind(f, &Front::handleDashboardLogout)},
      {"handleDashboardSignup", bind(f, &Front::handleDashboardSignup)},
      {"handleBootstrapOwner", bind(f, &Front::handleBootstrapOwner)},
      {"handleAuthBootstrapStatus", bind(f, &Front::handleAuthBootstrapStatus)},
      {"handleAuthMe", bind(f, &Front::handleAuthMe)},
      {"handleAuthReverify", bind(f, &Front::handleAuthReverify)},
      {"handleAuth2FAStepUp", bind(f, &Front::handleAuth2FAStepUp)},
      {"handleEmailVerifyRequest", bind(f, &Front::handleEmailVerifyRequest)},
      {"handleEmailVerifyConfirm", bind(f, &Front::handleEmailVerifyConfirm)},
      {"handlePasswordResetRequest", bind(f, &Front::handlePasswordResetRequest)},
      {"handlePasswordResetConfirm", bind(f, &Front::handlePasswordResetConfirm)},
      {"handlePublicRootRedirectR1C19A", bind(f, handlePublicRootRedirectR1C19A)},
      {"handleKWOAdminSubpathR1C19A", bind(f, handleKWOAdminSubpathR1C19A)},
      {"handleHealth", bind(f, handleHealth)},
      {"handleRuntime", bind(f, handleRuntime)},
      {"handleMetrics", bind(f, handleMetrics)},
  };
  // emplace leaves an existing name alone, so an entry of the list above wins over a security row
  // of the same name. The method is copied into the lambda, which therefore does not refer to the
  // loop's row.
  for (const auto& row : securityRoutes())
    handlers.emplace(row.handler, [&f, m = row.method](http::Request& r) { return callFront(f, m, r); });
  // Must come before the map is moved away on return.
  bindRouteFamilies(f, handlers);
  return BuildFrontHandler(std::move(handlers), FrontLayerHooks(f));
}

http::Handler BuildFrontHandler(RouteHandlers handlers, LayerHooks hooks) {
  auto f = std::make_shared<Routed>();
  f->hooks = std::move(hooks);
  const auto table = RouteTable();
  f->byRow.reserve(table.size());
  // Each pass registers id i and appends exactly one handler, so the third row has id 2, its
  // handler in byRow[2] and its guard in table[2]. Skipping a row without a push would shift every
  // later handler.
  for (size_t i = 0; i < table.size(); ++i) {
    const RouteRow& row = table[i];
    // A pattern the mux refuses ends the process while the handler is being built, before it can
    // serve a request.
    if (auto st = f->mux.Add(row.pattern, i); !st) {
      std::fprintf(stderr, "merchant route table: %s\n", st.error().message().c_str());
      std::abort();
    }
    // Lookup order is the caller's map, then the built-in one, then this 501 answer. The handler
    // is copied from the map, so several rows may name the same one.
    RouteHandler h = notImplemented;
    if (auto it = handlers.find(row.handler); it != handlers.end()) {
      h = it->second;
    } else if (auto b = builtinHandlers().find(row.handler); b != builtinHandlers().end()) {
      h = b->second;
    }
    f->byRow.push_back(std::move(h));
  }
  // The shared pointer is captured by value, which keeps the routing state alive as long as any
  // copy of the handler exists.
  return [f, table](http::Request& req) -> http::Response {
    // Computed once, so route lookup, rate limit and auth gate all judge the same path.
    const std::string path = RoutePath(req);
    const auto match = f->mux.Lookup(path);
    const std::string_view pattern = match ? match->pattern : std::string_view();
    // This lambda and the two below capture locals of the current call by reference, so a layer
    // must not keep one after the request ends.
    const Next dispatch = [&](http::Request& r) -> http::Response {
      // Only a target that is not a path at all ("*", an absolute URL) matches nothing.
      if (!match) return ErrorAnswer(404, "not found");
      // Reached only once the gate has let the request through, and before the handler runs. Rows
      // with other guards skip this test and leave the body to their handler.
      if (consoleGuard(table[match->id].guard) && bodyNotJSON(r)) return ErrorAnswer(415, kJSONContentTypeRequired);
      return f->byRow[match->id](r);
    };
    // Built from the inside out: each layer decides whether to call the next, so a request stopped
    // by the rate limit never reaches the gate's session lookup.
    const Next gate = [&](http::Request& r) { return authMiddleware(f->hooks, r, path, dispatch); };
    const Next limit = [&](http::Request& r) { return rateLimitMiddleware(f->hooks, r, path, pattern, gate); };
    return withJSONLogging(req, limit);
  };
}

}  // namespace kwo::product::web
