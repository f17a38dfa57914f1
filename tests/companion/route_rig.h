// A companion served in process over real HTTP on loopback, with a hand-set clock and a private
// vault directory, for route tests that need to move time.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>

#include <nlohmann/json.hpp>

#include "companion/server.h"
#include "companion/vault_env.h"
#include "http/server.h"
#include "product/support/http_call.h"

namespace kwo::companion::testing {

class RouteRig : public ::testing::Test {
 protected:
  using json = nlohmann::json;
  void SetUp() override {
    auto l = http::ListenTCP("127.0.0.1:0");
    ASSERT_TRUE(l.has_value());
    const std::string addr = (*l)->Addr();
    port_ = addr.substr(addr.rfind(':') + 1);
    WrapperConfig cfg{.webOrigins = {}, .listenFlag = "127.0.0.1:" + port_, .port = port_};
    server_ = std::make_unique<http::Server>(
        wrapRequests(cfg, [this](http::Request& req) { return companion_.route(req); }), http::Options{});
    server_->Start(std::move(*l));
  }

  product::testing::HttpReply post(const std::string& path, const json& body) { return post(path, body.dump()); }
  product::testing::HttpReply post(const std::string& path, const char* body) { return post(path, std::string(body)); }
  product::testing::HttpReply post(const std::string& path, const std::string& body) {
    return product::testing::HttpCall("POST", "http://127.0.0.1:" + port_ + path,
                                      {{"Content-Type", "application/json"}}, body);
  }
  product::testing::HttpReply call(const std::string& method, const std::string& path) {
    return product::testing::HttpCall(method, "http://127.0.0.1:" + port_ + path);
  }

  VaultEnv env_;
  // 2027-01-15T08:00:00Z, a whole number of 30-second steps.
  ManualClock clock_{std::chrono::system_clock::time_point(std::chrono::seconds(1800000000))};
  clientScannerServer companion_{"mainnet", clock_};
  std::string port_;
  std::unique_ptr<http::Server> server_;
};

}  // namespace kwo::companion::testing
