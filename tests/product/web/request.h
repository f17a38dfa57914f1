// One request as the HTTP layer parses it, from a peer address the test chooses, handed to a
// function while it is valid: the web front's functions read the same request type they meet in
// the service.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "http/server.h"
#include "net/conn.h"

namespace kwo::product::web::testing {

struct Req {
  std::string method = "GET";
  std::string target = "/";
  std::vector<std::pair<std::string, std::string>> headers = {};
  std::string peer = "127.0.0.1:50000";
};

// Runs fn on the request; the test fails when the layer did not hand it over.
inline void WithRequest(const Req& q, const std::function<void(http::Request&)>& fn) {
  std::string raw = q.method + " " + q.target + " HTTP/1.1\r\nHost: shop.test\r\nConnection: close\r\n";
  for (const auto& [k, v] : q.headers) raw += k + ": " + v + "\r\n";
  raw += "\r\n";
  auto conn = std::make_shared<net::BufferConn>(ByteSpan(reinterpret_cast<const uint8_t*>(raw.data()), raw.size()),
                                                q.peer);
  bool called = false;
  http::ServeConn(conn, [&](http::Request& r) -> http::Response {
    called = true;
    fn(r);
    return {};
  }, http::Options{});
  EXPECT_TRUE(called) << "request not parsed: " << raw;
}

}  // namespace kwo::product::web::testing
