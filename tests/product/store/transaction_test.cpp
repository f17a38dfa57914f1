// The one connection shared by all threads, transactions that nested store calls join, and the
// shared transaction that writes the small writes of many threads in one commit.
#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <string>
#include <thread>
#include <vector>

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

int64_t scalar(Store& s, sqlite::Sql sql, std::string_view bound) {
  Store::ConnRef c = s.conn();
  auto st = c->Prepare(sql);
  if (!st) return -1;
  st->Bind(1, bound);
  auto row = st->Step();
  return row && *row ? st->ColumnInt(0) : -1;
}

// Shared writes from many threads, some failing, while this thread holds the connection so that
// they queue up and are written as one batch: each call gets its own outcome, a failing call's
// row is gone and every other row is there. Repeated until a batch held calls of several threads
// (a call ran on a thread not its own), which the held connection makes happen at once in practice.
TEST_F(StoreTransaction, SharedWritesKeepTheirOwnOutcomes) {
  constexpr int kThreads = 12;
  bool batched = false;
  for (int round = 0; round < 50 && !batched; ++round) {
    std::vector<std::thread> threads;
    std::vector<Status> results(kThreads);
    std::atomic<bool> foreign{false};
    Status held = store().WithTransaction([&]() -> Status {
      for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
          const std::thread::id caller = std::this_thread::get_id();
          const std::string id = "mrc_" + std::to_string(round) + "_" + std::to_string(t);
          results[t] = store().WithSharedTransaction([&]() -> Status {
            if (std::this_thread::get_id() != caller) foreign = true;
            KWO_TRY(insertMerchant(store(), id.c_str()));
            if (t % 3 == 0) return Fail(Error("refused " + id));
            return Ok();
          });
        });
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
      return Ok();
    });
    ASSERT_TRUE(held);
    for (auto& th : threads) th.join();
    for (int t = 0; t < kThreads; ++t) {
      const std::string id = "mrc_" + std::to_string(round) + "_" + std::to_string(t);
      const int64_t rows = scalar(store(), "SELECT COUNT(*) FROM merchants WHERE id = ?1", id);
      if (t % 3 == 0) {
        ASSERT_FALSE(results[t]) << id;
        EXPECT_EQ(results[t].error().message(), "refused " + id);
        EXPECT_EQ(rows, 0) << id;
      } else {
        EXPECT_TRUE(results[t]) << id;
        EXPECT_EQ(rows, 1) << id;
      }
    }
    batched = foreign.load();
  }
  EXPECT_TRUE(batched) << "no batch ever held the calls of more than one thread";
}

// Inside a transaction of its own thread a shared write joins it, and goes with its rollback.
TEST_F(StoreTransaction, SharedWriteNestedJoinsTheOpenTransaction) {
  Status st = store().WithTransaction([&]() -> Status {
    KWO_TRY(store().WithSharedTransaction([&]() { return insertMerchant(store(), "mrc_1"); }));
    EXPECT_EQ(KWO_TRY(store().DebugCounts()).at("merchants"), 1);
    return Fail(Error("undo"));
  });
  ASSERT_FALSE(st);
  EXPECT_EQ(store().DebugCounts().value().at("merchants"), 0);
}

// Token takes of many threads, joined into shared transactions, spend a bucket exactly: no two
// take the same token and none is lost; the other bucket of the same batches only counts down.
TEST_F(StoreTransaction, ConcurrentTokenTakesSpendTheBucketExactly) {
  constexpr int kThreads = 8, kEach = 40, kLimit = 100;
  std::atomic<int> allowedTight{0}, allowedWide{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < kEach; ++i) {
        if (store().TakeRateLimitToken("10.0.0.1:/api/v1/me:GET", kLimit, std::chrono::seconds(60))) allowedTight++;
        if (store().TakeRateLimitToken("10.0.0.2:/api/v1/me:GET", 1000, std::chrono::seconds(60))) allowedWide++;
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(allowedTight.load(), kLimit);
  EXPECT_EQ(allowedWide.load(), kThreads * kEach);
  EXPECT_EQ(scalar(store(), "SELECT CAST(tokens AS INTEGER) FROM rate_limit_buckets WHERE bucket_key = ?1",
                   "10.0.0.1:/api/v1/me:GET"),
            0);
  EXPECT_EQ(scalar(store(), "SELECT CAST(tokens AS INTEGER) FROM rate_limit_buckets WHERE bucket_key = ?1",
                   "10.0.0.2:/api/v1/me:GET"),
            1000 - kThreads * kEach);
  // The next window refills the spent bucket.
  clock_.Advance(std::chrono::seconds(60));
  EXPECT_TRUE(store().TakeRateLimitToken("10.0.0.1:/api/v1/me:GET", kLimit, std::chrono::seconds(60)));
  EXPECT_EQ(scalar(store(), "SELECT CAST(tokens AS INTEGER) FROM rate_limit_buckets WHERE bucket_key = ?1",
                   "10.0.0.1:/api/v1/me:GET"),
            kLimit - 1);
}

}  // namespace
}  // namespace kwo::product::store
