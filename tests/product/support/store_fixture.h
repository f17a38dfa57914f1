// A merchant store on a real file in a fresh temporary directory, with a clock the test moves.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>

#include "base/timefmt.h"
#include "product/store/store.h"
#include "support/tempdir.h"

namespace kwo::product::testing {

class StoreFixture : public ::testing::Test {
 protected:
  // 2026-01-02T03:04:05Z: far from the epoch, so an unset time never passes for "now".
  static constexpr int64_t kStartUnix = 1767323045;

  void SetUp() override { OpenStore(); }
  void TearDown() override { store_.reset(); }

  // (Re)opens the store at path() with the fixture's clock; fails the test on an error.
  void OpenStore(store::StoreOptions opts = {});
  void CloseStore() { store_.reset(); }
  store::Store& store() { return *store_; }

  std::string path() const { return dir_ / "merchantd.sqlite"; }

  kwo::testing::TempDir dir_;
  ManualClock clock_{std::chrono::system_clock::time_point(std::chrono::seconds(kStartUnix))};
  std::unique_ptr<store::Store> store_;
};

}  // namespace kwo::product::testing
