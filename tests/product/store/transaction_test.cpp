// The one connection shared by all threads, and transactions that nested store calls join.
#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <thread>

#include "product/support/store_fixture.h"

namespace kwo::product::store {
namespace {

using StoreTransaction = product::testing::StoreFixture;

Status insertMerchant(Store& s, const char* id) {
  Store::ConnRef c = s.conn();
  sqlite::Statement st = KWO_TRY(c->Prepare(
      "INSERT INTO merchants (id, name, state, created_at, updated_at) VALUES (?1, 'shop', 'active', 1, 1)"));
  st.Bind(1, id);
  (void)KWO_TRY(st.Run());
  return Ok();
}

TEST_F(StoreTransaction, NestedCallsJoinAndOtherThreadsWait) {
  std::future<int64_t> other;
  std::atomic<bool> otherDone{false};
  Status st = store().WithTransaction([&]() -> Status {
    KWO_TRY(insertMerchant(store(), "mrc_1"));
    // A store call on this thread sees the uncommitted row instead of waiting for itself.
    EXPECT_EQ(KWO_TRY(store().DebugCounts()).at("merchants"), 1);
    KWO_TRY(store().WithTransaction([&]() { return insertMerchant(store(), "mrc_2"); }));
    other = std::async(std::launch::async, [&] {
      const int64_t n = store().DebugCounts().value().at("merchants");
      otherDone = true;
      return n;
    });
    // The other thread cannot run a statement while the transaction holds the connection.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_FALSE(otherDone.load());
    return Ok();
  });
  ASSERT_TRUE(st) << st.error().message();
  EXPECT_EQ(other.get(), 2);  // it ran after the commit
}

TEST_F(StoreTransaction, FailureRollsBackEverything) {
  const Error boom("boom");
  Status st = store().WithTransaction([&]() -> Status {
    KWO_TRY(insertMerchant(store(), "mrc_1"));
    return Fail(boom);
  });
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "boom");
  EXPECT_EQ(store().DebugCounts().value().at("merchants"), 0);
  // The thread is out of the transaction: a plain call takes the connection again and commits.
  ASSERT_TRUE(insertMerchant(store(), "mrc_2"));
  EXPECT_EQ(store().DebugCounts().value().at("merchants"), 1);
}

}  // namespace
}  // namespace kwo::product::store
