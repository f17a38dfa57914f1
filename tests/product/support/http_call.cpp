/*
 * Sends one blocking HTTP request for a test and hands back status, body and headers. A transport
 * error is recorded as a test failure and yields a default reply, so the test goes on.
 */
#include "product/support/http_call.h"

#include <gtest/gtest.h>

#include "base/context.h"
#include "base/strings.h"
#include "support/time_scale.h"

namespace kwo::product::testing {

std::string HttpReply::Header(std::string_view name) const {
  for (const auto& [k, v] : headers)
    if (EqualFoldASCII(k, name)) return v;
  return "";
}

// A body that isn't JSON gives a discarded value instead of throwing; check is_discarded().
nlohmann::json HttpReply::JSON() const { return nlohmann::json::parse(body, nullptr, false); }

HttpReply HttpCall(const std::string& method, const std::string& url, const Headers& headers,
                   const std::string& body) {
  httpclient::Options opts;
  opts.noProxy = true;
  opts.timeout = kwo::testing::Scaled(std::chrono::seconds(60));
  // Shared by all calls and built from opts on the first one.
  static httpclient::Client client(opts);
  httpclient::Request req;
  req.method = method;
  req.url = url;
  req.headers = headers;
  req.body = body;
  auto r = client.Do(Context::Background(), req);
  if (!r) {
    ADD_FAILURE() << method << " " << url << ": " << r.error().message();
    return {};
  }
  return HttpReply{r->status, std::move(r->body), std::move(r->headers)};
}

}  // namespace kwo::product::testing
