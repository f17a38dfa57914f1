// Requests to a server under test, over real HTTP on loopback through the project's HTTP client:
// no proxy, no redirects followed (a 303 is an answer to look at), replies of any status returned.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "httpclient/client.h"

namespace kwo::product::testing {

using Headers = std::vector<std::pair<std::string, std::string>>;

struct HttpReply {
  long status = 0;
  std::string body;
  Headers headers;
  std::string Header(std::string_view name) const;
  // The body decoded; a null value when it is not JSON.
  nlohmann::json JSON() const;
};

// One exchange; a transport failure fails the calling test and gives status 0.
HttpReply HttpCall(const std::string& method, const std::string& url, const Headers& headers = {},
                   const std::string& body = "");

}  // namespace kwo::product::testing
