// The engine of the service tests: a service on a fresh store file, with the scriptable loopback
// node, the scripted ring wallet and a manual clock standing in for the world around it.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "product/service/service.h"
#include "product/support/fake_node.h"
#include "product/support/fake_ring_wallet.h"
#include "product/support/schema_list.h"
#include "support/tempdir.h"
#include "wallet/send.h"

namespace kwo::product::service {

using product::testing::FakeNode;
using product::testing::FakeNodeReply;
using product::testing::FakeRingWallet;
using product::testing::QueryText;
using store::Transfer;
using wallet::AutoFeeDiagnostics;

inline constexpr uint64_t kCoin = 100000000;
inline constexpr const char* kSend = "sendrawxolunnativetransaction";

struct EngineRig {
  static constexpr int64_t kStart = 1767323045;

  // Opens the service, or opens it again on the same store file; a test's own settings go through
  // adjust. Call under ASSERT_NO_FATAL_FAILURE where the outcome matters.
  void open(const std::function<void(Config&)>& adjust = nullptr) {
    svc_.reset();
    Config cfg;
    cfg.DBPath = dbPath();
    cfg.WalletsRoot = dir_ / "wallets";
    cfg.RPCURL = node_.URL();
    cfg.clock = &clock_;
    cfg.ringWallet = &wallet_;
    if (adjust) adjust(cfg);
    auto s = NewService(cfg);
    ASSERT_TRUE(s) << s.error().message();
    svc_ = std::move(*s);
  }
  std::string dbPath() const { return dir_ / "merchantd.sqlite"; }
  store::Store& db() { return svc_->Store(); }

  kwo::testing::TempDir dir_;
  ManualClock clock_{std::chrono::system_clock::time_point(std::chrono::seconds(kStart))};
  FakeNode node_;
  FakeRingWallet wallet_;
  std::unique_ptr<Service> svc_;
};

}  // namespace kwo::product::service
