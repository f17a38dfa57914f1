// The routes that report on the service itself (the public health document, the merchant's
// runtime summary, the text metrics page) and the two that steer stray requests (the catch-all
// root and the console's subtree). The health document is built whole, as a table of members, and
// reaches the client only through the public sanitiser, which decides what of it is shown.
#pragma once

#include <map>
#include <string>
#include <utility>
#include <vector>

#include "http/server.h"
#include "product/store/public_value.h"
#include "product/web/front.h"

namespace kwo::product::web {

inline constexpr std::string_view kMetricsContentType = "text/plain; version=0.0.4; charset=utf-8";

// What the health document reports besides its fixed figures.
struct HealthFacts {
  uint64_t blockCount = 0;
  // The store's row counts; none when any count failed.
  std::optional<std::map<std::string, int64_t>> counts;
  service::RuntimeState runtime;
  std::chrono::nanoseconds backgroundSyncInterval{0};
};

// The whole health document before sanitising: every member in the order it is listed.
std::vector<std::pair<std::string, store::PublicValue>> healthDocument(const HealthFacts& facts);

// One line per metric: the names in ascending byte order, each with its value rounded to an
// integer (an exact half to the even neighbour), without the line ends.
std::vector<std::string> sortedMetricLines(const std::map<std::string, double>& metrics);

http::Response handlePublicRootRedirectR1C19A(Front& f, http::Request& r);
http::Response handleKWOAdminSubpathR1C19A(Front& f, http::Request& r);
http::Response handleHealth(Front& f, http::Request& r);
http::Response handleRuntime(Front& f, http::Request& r);
http::Response handleMetrics(Front& f, http::Request& r);

}  // namespace kwo::product::web
