#include "product/web/front_layers.h"

#include <algorithm>
#include <array>

#include "base/strings.h"
#include "product/store/public_value.h"
#include "product/web/answer.h"
#include "product/web/console_page.h"

namespace kwo::product::web {
namespace {

constexpr std::array<std::string_view, 6> kConsoleEntryPaths = {
    "/dashboard/login", "/dashboard/signup", "/dashboard/bootstrap-owner",
    "/kwoadmin/login",  "/kwoadmin/signup",  "/kwoadmin/bootstrap-owner",
};

bool hasHeader(const http::Response& r, std::string_view name) {
  for (const auto& h : r.headers)
    if (EqualFoldASCII(h.first, name)) return true;
  return false;
}

// The trimmed "Origin" of a request, echoed on every answer that passes the gate: a handler's own
// value of the two headers is kept.
void echoOrigin(const http::Request& req, http::Response& r) {
  const std::string origin(TrimSpace(req.Header("Origin")));
  if (origin.empty()) return;
  if (!hasHeader(r, "Access-Control-Allow-Origin")) setHeader(r, "Access-Control-Allow-Origin", origin);
  if (!hasHeader(r, "Vary")) setHeader(r, "Vary", "Origin");
}

}  // namespace

int64_t RateLimitFor(std::string_view path, std::string_view method) {
  for (std::string_view p : kConsoleEntryPaths)
    if (path == p) return 10;
  if (path.find("email/verify") != std::string_view::npos || path.find("password-reset") != std::string_view::npos)
    return 10;
  if (method == "POST" && path == "/api/v1/transfers") return 20;
  if (method == "POST" && path.starts_with("/api/v1/payment-intents")) return 60;
  return 120;
}

std::string RateLimitKey(std::string_view clientIP, std::string_view bucketPath, std::string_view method) {
  std::string k;
  k.reserve(clientIP.size() + bucketPath.size() + method.size() + 2);
  k.append(clientIP).append(":").append(bucketPath).append(":").append(method);
  return k;
}

std::string_view RateLimitBucketPath(std::string_view path, std::string_view servingPattern) {
  if (servingPattern.empty()) return kUnmatchedBucketPath;
  if (servingPattern == "/" && path != "/") return kUnmatchedBucketPath;
  if (servingPattern == "/kwoadmin/" && path != "/kwoadmin/") return kUnmatchedBucketPath;
  // One handler answers every path under a subtree (a page, or the objects of an API family by
  // their ids), so its paths share the family's bucket; a console entry path keeps its own (its
  // class is the strict one).
  if (servingPattern.ends_with('/') && path != servingPattern &&
      std::find(kConsoleEntryPaths.begin(), kConsoleEntryPaths.end(), path) == kConsoleEntryPaths.end()) {
    return servingPattern;
  }
  return path;
}

std::string_view RateLimitBucketMethod(std::string_view method) {
  static constexpr std::array<std::string_view, 9> kKnown = {"GET",     "HEAD",    "POST",  "PUT",  "DELETE",
                                                             "OPTIONS", "PATCH", "TRACE", "CONNECT"};
  for (std::string_view m : kKnown)
    if (method == m) return m;
  return kOtherMethodBucket;
}

http::Response ErrorAnswer(int status, std::string_view text) {
  http::Response r;
  writeErr(r, status, text);
  return r;
}

http::Response withJSONLogging(http::Request& req, const Next& next) { return next(req); }

http::Response rateLimitMiddleware(const LayerHooks& hooks, http::Request& req, std::string_view path,
                                   std::string_view servingPattern, const Next& next) {
  const std::string ip = hooks.clientIP(req);
  // The limit is the bucket's, so every path of a family draws at one rate.
  const std::string_view bucketPath = RateLimitBucketPath(path, servingPattern);
  const std::string_view method = RateLimitBucketMethod(req.Method());
  const int64_t limit = RateLimitFor(bucketPath, method);
  const std::string key = RateLimitKey(ip, bucketPath, method);
  if (!hooks.takeToken(key, limit, kRateLimitWindow)) {
    store::PublicValue::Map m;
    m["error"] = store::PublicValue::Scalar("rate_limited");
    m["retry_after_sec"] = store::PublicValue::Scalar(60);
    http::Response r;
    writeJSON(r, 429, store::PublicValue::Of(std::move(m)));
    return r;
  }
  return next(req);
}

http::Response authMiddleware(const LayerHooks& hooks, http::Request& req, std::string_view path,
                              const Next& next) {
  const std::string& method = req.Method();
  if (method == "OPTIONS") {
    http::Response r;
    r.status = 204;
    echoOrigin(req, r);
    setHeader(r, "Access-Control-Allow-Headers", kPreflightAllowHeaders);
    setHeader(r, "Access-Control-Allow-Methods", kPreflightAllowMethods);
    return r;
  }
  bool pass = false;
  if (hooks.hardBypass(path, method)) {
    pass = !hooks.bypassRefused || !hooks.bypassRefused(req);
  } else if (hooks.publicPath(path)) {
    pass = hooks.publicGETBypass(path, method) || hooks.allowedByConfig(req);
  } else {
    pass = hooks.allowedForCaller(req);
  }
  if (!pass) return ErrorAnswer(403, "origin or host not allowed");
  // A passing origin is echoed: it was either not tested (bypass) or found in the lists (an empty
  // origin is never echoed).
  http::Response r = next(req);
  echoOrigin(req, r);
  return r;
}

}  // namespace kwo::product::web
