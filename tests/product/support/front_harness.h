// The merchant front served on 127.0.0.1:0 over a real service: a store file in a temporary
// directory, a data encryption key from a key file (unless a test asks for none) and the scriptable
// node as the service's JSON-RPC peer. Requests go over real HTTP.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "http/server.h"
#include "product/service/service.h"
#include "product/web/front.h"
#include "product/support/fake_node.h"
#include "product/support/http_call.h"
#include "support/tempdir.h"

namespace kwo::product::testing {

struct FrontHarnessOptions {
  bool dataKey = true;
  // Changes to the service's settings before it is built.
  std::function<void(service::Config&)> configure;
  // The handler served; the front's own when empty.
  std::function<http::Handler(service::Service&)> handler;
  http::Options server;
};

class FrontHarness {
 public:
  explicit FrontHarness(FrontHarnessOptions opts = {});
  ~FrontHarness();
  FrontHarness(const FrontHarness&) = delete;
  FrontHarness& operator=(const FrontHarness&) = delete;

  // False when the service could not be built (the test has failed then).
  bool ok() const { return server_ != nullptr; }
  std::string URL(const std::string& pathAndQuery) const;
  HttpReply Do(const std::string& method, const std::string& pathAndQuery, const Headers& headers = {},
               const std::string& body = "") const;

  service::Service& svc() { return *svc_; }
  web::Front& front() { return *front_; }
  store::Store& store() { return svc_->Store(); }
  FakeNode& node() { return node_; }
  const kwo::testing::TempDir& dir() const { return dir_; }
  std::string dbPath() const { return dir_ / "merchantd.sqlite"; }

 private:
  kwo::testing::TempDir dir_;
  FakeNode node_;
  std::unique_ptr<service::Service> svc_;
  std::unique_ptr<web::Front> front_;
  std::unique_ptr<http::Server> server_;
};

// A valid mainnet ring address, one per seed.
std::string TestRingAddress(uint8_t seed);

// A file holding a data encryption key, written under dir.
std::string WriteTestDataKeyFile(const kwo::testing::TempDir& dir);

}  // namespace kwo::product::testing
