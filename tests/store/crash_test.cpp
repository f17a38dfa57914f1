// A writer killed with SIGKILL at random points: on reopen every batch it wrote is wholly
// present or wholly absent, and the lock file it left behind is taken over.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <utility>
#include <thread>

#include "base/rand.h"
#include "store/store.h"
#include "support/child_process.h"
#include "support/tempdir.h"

namespace kwo::store {
namespace {

using testing::TempDir;

std::string BE(uint64_t v) {
  Bytes b;
  PutU64BE(b, v);
  return std::string(b.begin(), b.end());
}

// Returns the number of batches present; checks that they are exactly batches 0..n-1, each whole.
int64_t CheckBatches(DB& db) {
  auto last = db.Get("b2:crashmeta:last");
  EXPECT_TRUE(last);
  if (!last || !*last) {
    EXPECT_TRUE(db.IterPrefix("b2:crash", [](auto&, auto&) {
      ADD_FAILURE() << "keys without a last batch";
      return false;
    }));
    return 0;
  }
  const uint64_t n = GetU64BE((*last)->data()) + 1;
  uint64_t seen = 0;
  EXPECT_TRUE(db.IterPrefix("b2:crash:", [&](const std::string& k, const Bytes& v) {
    // Ascending order: batch seen/4, member seen%4.
    EXPECT_EQ(k, "b2:crash:" + BE(seen / 4) + BE(seen % 4));
    EXPECT_EQ(GetU64BE(v.data()), seen / 4);
    ++seen;
    return true;
  }));
  EXPECT_EQ(seen, 4 * n);
  std::vector<std::string> del;
  EXPECT_TRUE(db.IterPrefix("b2:crashdel:", [&](const std::string& k, const Bytes&) {
    del.push_back(k);
    return true;
  }));
  EXPECT_EQ(del, std::vector<std::string>{"b2:crashdel:" + BE(n - 1)});
  return int64_t(n);
}

// The child writes in mode ("write", or "write-grouped": synced commits with grouped syncs).
using BackendMode = std::pair<std::string, std::string>;
class CrashTest : public ::testing::TestWithParam<BackendMode> {};

TEST_P(CrashTest, BatchesSurviveWhole) {
  const auto& [backend, mode] = GetParam();
  TempDir dir;
  int64_t before = 0;
  for (int round = 0; round < 4; ++round) {
    kwo::testing::ChildProcess child("store_crash_child", {mode, backend, dir.path()});
    ASSERT_TRUE(child.started());
    ASSERT_TRUE(child.WaitReady()) << "round " << round;
    std::this_thread::sleep_for(std::chrono::milliseconds(5 + RandomBelow(60)));
    child.Kill();

    auto db = OpenWithBackend(dir.path(), {.Backend = backend, .SyncMode = "safe"});
    ASSERT_TRUE(db) << db.error().message();
    int64_t n = CheckBatches(*db);
    EXPECT_GE(n, before);  // nothing that was on disk went missing
    before = n;
    ASSERT_TRUE(db->Close());
  }
  EXPECT_GT(before, 0);
}

INSTANTIATE_TEST_SUITE_P(Backends, CrashTest,
                         ::testing::Values(BackendMode{"filekv", "write"}, BackendMode{"rocksdb", "write"},
                                           BackendMode{"rocksdb", "write-grouped"}),
                         [](const auto& info) {
                           std::string name = info.param.first + "_" + info.param.second;
                           std::replace(name.begin(), name.end(), '-', '_');
                           return name;
                         });

}  // namespace
}  // namespace kwo::store
