/*
 * Builds a service over a temporary store and serves its front, or a handler the test supplies, on
 * a loopback port the system picks. The constructor makes service, listener, front and server in
 * that order and returns early after recording a test failure, so server_ is set only when each
 * step worked. URL and Do dereference it, so check ok() first.
 */
#include "product/support/front_harness.h"

#include <gtest/gtest.h>

#include <fstream>

#include "addr/addr.h"
#include "params/params.h"
#include "stealth/stealth.h"


namespace kwo::product::testing {

std::string TestRingAddress(uint8_t seed) {
  static const params::ChainParams p = params::Active(std::string(params::Mainnet));
  const Bytes key = stealth::MLKEM768KeypairFromSeed(Bytes(64, seed)).value().public_key;
  return addr::EncodeRingAddress(&p, addr::RingAddress{key}).value();
}

std::string WriteTestDataKeyFile(const kwo::testing::TempDir& dir) {
  const std::string path = dir / "data.key";
  // The stream is a temporary, so it is flushed and closed at the end of this statement, before
  // anyone opens the path.
  std::ofstream(path) << std::string(64, 'c') << "\n";
  return path;
}

FrontHarness::FrontHarness(FrontHarnessOptions opts) {
  service::Config c;
  c.DBPath = dir_ / "merchantd.sqlite";
  c.WalletsRoot = dir_ / "wallets";
  c.RPCURL = node_.URL();
  c.ListenAddr = "127.0.0.1:0";
  c.RPCTokenEnv = "KWO_TEST_UNSET_RPC_TOKEN";
  c.AdminTokenEnv = "KWO_TEST_UNSET_ADMIN_TOKEN";
  c.ScannerTokenEnv = "KWO_TEST_UNSET_SCANNER_TOKEN";
  c.SMTPPassEnv = "KWO_TEST_UNSET_SMTP_PASS";
  if (opts.dataKey) {
    c.DataEncryptionKeyFile = WriteTestDataKeyFile(dir_);
  } else {
    c.DataEncryptionKeyEnv = "KWO_TEST_UNSET_DATA_KEY";
  }
  // Runs after the defaults above, so a test can override any of them.
  if (opts.configure) opts.configure(c);
  auto s = service::NewService(c);
  if (!s) {
    ADD_FAILURE() << "NewService: " << s.error().message();
    return;
  }
  svc_ = std::move(*s);
  auto l = http::ListenTCP("127.0.0.1:0");
  if (!l) {
    ADD_FAILURE() << "listen: " << l.error().message();
    return;
  }
  // Built even when opts.handler replaces it, so front() stays usable.
  front_ = std::make_unique<web::Front>(*svc_);
  http::Handler h = opts.handler ? opts.handler(*svc_) : front_->Handler();
  server_ = std::make_unique<http::Server>(std::move(h), opts.server);
  server_->Start(std::move(*l));
}

FrontHarness::~FrontHarness() {
  // The server stops before the service closes, because its handler works on *svc_. Each pointer
  // is tested separately: a failed listen leaves svc_ set and server_ null.
  if (server_) server_->Stop();
  server_.reset();
  if (svc_) (void)svc_->Close();  // a test that closed the store itself already saw the result
}

std::string FrontHarness::URL(const std::string& pathAndQuery) const {
  return "http://" + server_->Addr() + pathAndQuery;
}

HttpReply FrontHarness::Do(const std::string& method, const std::string& pathAndQuery, const Headers& headers,
                           const std::string& body) const {
  return HttpCall(method, URL(pathAndQuery), headers, body);
}

}  // namespace kwo::product::testing
