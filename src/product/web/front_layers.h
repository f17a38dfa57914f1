// The three layers every request of the merchant front passes before its route handler, outermost
// first: pass-through logging, the rate limit kept in the store, and the host, origin and
// pre-flight gate. The layers decide nothing about who the caller is; the handlers' guards do.
//
// What the layers need of the rest of the front (the client address, the public path lists, the
// allow-list tests, the token take of the store) comes in as hooks, so the layers' order and
// answers are one piece of code whatever sits behind them.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "http/server.h"

namespace kwo::product::web {

inline constexpr std::chrono::seconds kRateLimitWindow{60};
// The bucket path of a request that only the catch-all (or the console subtree's fallback)
// answers: without it every made-up path would add a bucket row to the store.
inline constexpr std::string_view kUnmatchedBucketPath = "<unmatched>";

inline constexpr std::string_view kPreflightAllowHeaders = "Content-Type, Authorization, X-API-Key";
inline constexpr std::string_view kPreflightAllowMethods = "GET,POST,PUT,DELETE,OPTIONS";

// Requests per window for a request: 10 for the console sign-in and e-mail flows, 20 for a
// server-side send, 60 for payment-intent writes, 120 for everything else.
int64_t RateLimitFor(std::string_view path, std::string_view method);

// The method text of a request's bucket for a method no route knows.
inline constexpr std::string_view kOtherMethodBucket = "<other>";

// The bucket key "<client>:<path>:<method>".
std::string RateLimitKey(std::string_view clientIP, std::string_view bucketPath, std::string_view method);

// The path text a request is counted under: its own path, or kUnmatchedBucketPath when the
// pattern that serves it is "/" (and the path is not "/" itself) or "/kwoadmin/" (and the path is
// longer than that), or when no pattern serves it at all; a path below any other subtree pattern
// ("/wallet/", "/api/v1/transfers/", ...) is counted under that pattern, except a console entry
// path. The limiter runs before any guard, so made-up paths must add no bucket rows to the store
// and no fresh allowance.
std::string_view RateLimitBucketPath(std::string_view path, std::string_view servingPattern);
// The method text a request is counted under: the method when it is one of the methods HTTP
// defines, kOtherMethodBucket otherwise, for the same reason.
std::string_view RateLimitBucketMethod(std::string_view method);

struct LayerHooks {
  // The client address a request is counted and tested under.
  std::function<std::string(const http::Request&)> clientIP;
  // One token from the bucket; false when none is left or the store failed.
  std::function<bool(std::string_view key, int64_t limit, std::chrono::nanoseconds window)> takeToken;
  // The public path lists: console pages that skip the gate; public pages and APIs; and among
  // those, the reads that skip the host and origin tests.
  std::function<bool(std::string_view path, std::string_view method)> hardBypass;
  std::function<bool(std::string_view path)> publicPath;
  std::function<bool(std::string_view path, std::string_view method)> publicGETBypass;
  // Host and origin tested against the configuration's lists only.
  std::function<bool(const http::Request&)> allowedByConfig;
  // Host and origin tested against the lists of the merchant policy of the caller's console
  // session, the configuration's where it has none (or none could be loaded).
  std::function<bool(const http::Request&)> allowedForCaller;
  // A request to a console entry page (which skips the lists) refused as coming from another site
  // while no origin list is configured; never when unset.
  std::function<bool(const http::Request&)> bypassRefused;
};

// writeErr as a whole response.
http::Response ErrorAnswer(int status, std::string_view text);

// The layers around next. path is the request's decoded path, servingPattern the pattern the
// multiplexer picked for it.
using Next = std::function<http::Response(http::Request&)>;
http::Response withJSONLogging(http::Request& req, const Next& next);
http::Response rateLimitMiddleware(const LayerHooks& hooks, http::Request& req, std::string_view path,
                                   std::string_view servingPattern, const Next& next);
http::Response authMiddleware(const LayerHooks& hooks, http::Request& req, std::string_view path,
                              const Next& next);

}  // namespace kwo::product::web
