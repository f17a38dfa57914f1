// An RPC server over a real chain on a temporary store, called over loopback HTTP.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "http/raw_client.h"
#include "rpc/server.h"
#include "support/chain_fixture.h"

namespace kwo::rpc::testing {

using http::testing::Post;
using http::testing::RawClient;
using http::testing::Reply;

// The bearer token the test servers are started with.
inline constexpr const char* kToken = "s3cret-token";

class RpcFixture : public chain::testing::ChainFixture {
 protected:
  void TearDown() override {
    if (srv_) srv_->Stop();
    srv_.reset();
    ChainFixture::TearDown();
  }
  // A started server on a free loopback port; token empty means read-only.
  Server& StartServer(const std::string& token, http::Options opts = {}) {
    if (!chain_) Open();
    srv_ = New("127.0.0.1:0", chain_.get(), nullptr, nullptr, db_.get(), token);
    srv_->httpOptions = opts;
    auto st = srv_->Start();
    EXPECT_TRUE(st) << st.error().message();
    return *srv_;
  }
  // One exchange on a fresh connection.
  Reply Send(const std::string& raw) {
    RawClient c(srv_->ListenAddr());
    EXPECT_TRUE(c.Send(raw));
    auto r = c.Read();
    EXPECT_TRUE(r);
    return r ? *r : Reply{};
  }
  Reply Call(const std::string& body, const std::string& headers = "", const std::string& path = "/") {
    return Send(Post(path, body, headers));
  }

  std::unique_ptr<Server> srv_;
};

}  // namespace kwo::rpc::testing
