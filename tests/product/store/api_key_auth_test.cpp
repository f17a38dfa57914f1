// API-key request authentication on a real merchant database: the order of the tests, rotation
// grace, the background expiry and the per-minute usage counters.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "product/store/ids.h"
#include "product/store/store.h"
#include "product/support/store_fixture.h"
#include "sqlite/sqlite.h"

namespace kwo::product::store {
namespace {

using std::chrono::seconds;

// Authenticates requests with API keys through the fixture's store and checks the verdicts, the
// rotations and the usage counts they leave behind. addKey creates a key and hands back its
// plaintext, which the tests present as a caller would. A request ends in one of three ways:
// accepted with its records, refused with an error, or successful but empty when the key is
// unknown or no longer valid. Time moves only through clock_, so minute windows and grace limits
// are hit exactly.
class APIKeyAuth : public product::testing::StoreFixture {
 protected:
  // The base set-up runs first because store() and clock_ come from it. The merchant must exist
  // since an accepted request returns its record.
  void SetUp() override {
    StoreFixture::SetUp();
    ASSERT_TRUE(store().CreateMerchant({"mrc_1", "Shop", "active", clock_.Now(), clock_.Now()}));
  }

  // With policy false the key has no policy row at all, which authentication refuses; a row with
  // empty lists is a different case. Checks use EXPECT because gtest's ASSERT macros cannot be
  // used in a function that returns a value.
  std::string addKey(const std::string& id, const std::string& scopes, const std::string& ips, bool policy = true) {
    std::string key = newAPIKey();
    APIKey k;
    k.ID = id;
    k.MerchantID = "mrc_1";
    k.Prefix = key.substr(0, 12);
    k.CreatedAt = k.UpdatedAt = clock_.Now();
    k.Plaintext = key;
    EXPECT_TRUE(store().CreateAPIKey(k));
    if (policy) {
      EXPECT_TRUE(store().UpsertAPIKeyPolicy({id, scopes, ips, clock_.Now()}));
    }
    return key;
  }

  // The usage rows of a key as (window_start, count).
  std::vector<std::pair<int64_t, int64_t>> usage(const std::string& keyID) {
    // Goes through the store's own connection because accepted requests may still have counts
    // waiting there. Taking it makes them visible and commits them, which the test of repeated
    // requests relies on.
    Store::ConnRef c = store().conn();
    auto st = c->Prepare("SELECT window_start, count FROM api_key_usage_counters WHERE api_key_id = ?1 "
                         "ORDER BY window_start");
    EXPECT_TRUE(st);
    st->Bind(1, keyID);
    std::vector<std::pair<int64_t, int64_t>> out;
    while (*st->Step()) out.emplace_back(st->ColumnInt(0), st->ColumnInt(1));
    return out;
  }

  // "accepted" here means only that there was no error. An unknown or revoked key gives it too, so
  // tests for those look at has_value().
  std::string message(const Result<std::optional<AuthenticatedAPIRequest>>& r) {
    return r ? "accepted" : r.error().message();
  }
};

TEST_F(APIKeyAuth, TestsInOrderAndCountsOnlyAccepted) {
  const std::string key = addKey("key_1", "wallet.read", "10.0.0.1, 10.0.0.2");
  const std::string bare = addKey("key_2", "", "", false);

  auto ok = store().AuthenticateAPIKeyRequest(key, "10.0.0.2", "wallet.read");
  ASSERT_TRUE(ok) << ok.error().message();
  ASSERT_TRUE(ok->has_value());
  EXPECT_EQ((*ok)->merchant.ID, "mrc_1");
  EXPECT_EQ((*ok)->key.ID, "key_1");
  EXPECT_EQ((*ok)->policy.ScopesCSV, "wallet.read");

  // The second case breaks both scope and address and must report the scope, which fixes the order
  // of those tests. The last shows that an empty address does not get past a non-empty list.
  struct Case {
    std::string key, ip, scope, message;
  } cases[] = {
      {bare, "10.0.0.1", "wallet.read", "api key policy missing"},
      {key, "10.0.0.9", "wallet.write", "api key missing required scope: wallet.write"},
      {key, "10.0.0.9", "wallet.read", "api key ip not allowed"},
      {key, "", "wallet.read", "api key ip not allowed"},
  };
  for (const auto& c : cases) EXPECT_EQ(message(store().AuthenticateAPIKeyRequest(c.key, c.ip, c.scope)), c.message);
  auto unknown = store().AuthenticateAPIKeyRequest("kwolive_nope", "10.0.0.1", "wallet.read");
  ASSERT_TRUE(unknown);
  EXPECT_FALSE(unknown->has_value());

  clock_.Advance(seconds(20));
  // An empty scope asks for no particular permission, so this passes and becomes the second
  // counted request.
  ASSERT_TRUE(store().AuthenticateAPIKeyRequest(key, "10.0.0.1", ""));
  // kStartUnix is 5 s into its minute: both requests fall in the minute starting 5 s earlier.
  const int64_t window = product::testing::StoreFixture::kStartUnix - 5;
  // Only the two accepted requests are in the count; the refusals and the unknown key in between
  // added nothing.
  EXPECT_EQ(usage("key_1"), (std::vector<std::pair<int64_t, int64_t>>{{window, 2}}));
  EXPECT_TRUE(usage("key_2").empty());

  // The clock is now 85 seconds past the start of the first window, so the next request opens a
  // second row at window + 60.
  clock_.Advance(seconds(60));
  ASSERT_TRUE(store().AuthenticateAPIKeyRequest(key, "10.0.0.1", ""));
  EXPECT_EQ(usage("key_1"), (std::vector<std::pair<int64_t, int64_t>>{{window, 2}, {window + 60, 1}}));

  // Pruning drops the minutes that ended at or before the given time.
  auto pruned = store().PruneAPIKeyUsageCounters(fromUnix(window + 60));
  ASSERT_TRUE(pruned);
  EXPECT_EQ(*pruned, 1);
  EXPECT_EQ(usage("key_1"), (std::vector<std::pair<int64_t, int64_t>>{{window + 60, 1}}));
}

TEST_F(APIKeyAuth, ConcurrentRequestsLoseNoCount) {
  const std::string key = addKey("key_1", "*", "");
  std::vector<std::thread> threads;
  std::atomic<int> failures{0};
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 1000; ++i) {
        // The scope "*" covers transfer.write, and the empty address list admits any caller.
        auto r = store().AuthenticateAPIKeyRequest(key, "127.0.0.1", "transfer.write");
        // Both an error and an empty result count as failures, as neither would have been counted
        // as use.
        if (!r || !r->has_value()) failures++;
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(failures.load(), 0);
  auto rows = usage("key_1");
  ASSERT_EQ(rows.size(), 1u);
  // The clock stands still, so 8 threads times 1000 requests must land in one row as 8000. A lost
  // update would leave fewer.
  EXPECT_EQ(rows[0].second, 8000);
}

// An accepted request whose key was stamped within the minute commits nothing of its own: its
// count is carried by the store's next write and is there for every reader of the store. Another
// connection on the file sees no commit (data_version unchanged) until then.
TEST_F(APIKeyAuth, RepeatedRequestsCommitNothingUntilTheStoreIsRead) {
  const std::string key = addKey("key_1", "wallet.read", "");
  ASSERT_TRUE(store().AuthenticateAPIKeyRequest(key, "", "")->has_value());  // first use: stamped
  (void)usage("key_1");
  // A second connection is needed because SQLite's data_version reports commits made by other
  // connections, not by the one asking.
  auto other = sqlite::Database::Open(path());
  ASSERT_TRUE(other);
  auto dataVersion = [&] {
    sqlite::Conn c = (*other)->Lock();
    auto st = c.Prepare("PRAGMA data_version");
    EXPECT_TRUE(st && *st->Step());
    return st->ColumnInt(0);
  };
  // Taken after the usage() call above, which already committed the first request's count;
  // otherwise that count could still be waiting and blur the comparison.
  const int64_t before = dataVersion();
  for (int i = 0; i < 5; ++i) {
    // Five steps of 5 seconds end 30 seconds into the minute, so all the requests share one window
    // and the key's stamp stays under a minute old.
    clock_.Advance(seconds(5));
    ASSERT_TRUE(store().AuthenticateAPIKeyRequest(key, "", "")->has_value());
  }
  // A refusal counts nothing and writes nothing either.
  EXPECT_EQ(message(store().AuthenticateAPIKeyRequest(key, "", "wallet.write")),
            "api key missing required scope: wallet.write");
  EXPECT_EQ(dataVersion(), before);
  const int64_t window = product::testing::StoreFixture::kStartUnix - 5;
  // The first request plus the five in the loop make 6. This read is also what commits the waiting
  // counts, so data_version changes on the next check.
  EXPECT_EQ(usage("key_1"), (std::vector<std::pair<int64_t, int64_t>>{{window, 6}}));
  EXPECT_NE(dataVersion(), before);
  // Nothing of the key is kept between requests: a revocation refuses the very next one.
  ASSERT_TRUE(store().RevokeAPIKey("key_1"));
  auto revoked = store().AuthenticateAPIKeyRequest(key, "", "");
  ASSERT_TRUE(revoked);
  EXPECT_FALSE(revoked->has_value());
}

TEST_F(APIKeyAuth, RotationGrace) {
  const std::string oldKey = addKey("key_old", "*", "");
  const std::string newKey = addKey("key_new", "*", "");
  const Time graceUntil = clock_.Now() + seconds(3600);
  ASSERT_TRUE(store().RecordAPIKeyRotation("key_old", "key_new", graceUntil));
  auto rot = store().ActiveRotationForAPIKey("key_old");
  ASSERT_TRUE(rot);
  EXPECT_EQ(rot->State, "active");
  EXPECT_EQ(toUnix(rot->GraceUntil), toUnix(graceUntil));

  // The last second of the grace still counts: at exactly graceUntil both keys are accepted.
  clock_.Set(graceUntil);
  ASSERT_TRUE(store().AuthenticateAPIKeyRequest(oldKey, "", "")->has_value());
  ASSERT_TRUE(store().AuthenticateAPIKeyRequest(newKey, "", "")->has_value());

  clock_.Advance(seconds(1));
  // The first request after the grace gets the specific error and also retires the key. The next
  // finds no valid key and returns empty, the rotation is no longer active, and the key leaves the
  // merchant's list.
  EXPECT_EQ(message(store().AuthenticateAPIKeyRequest(oldKey, "", "")), "api key rotation grace period expired");
  auto gone = store().AuthenticateAPIKeyRequest(oldKey, "", "");
  ASSERT_TRUE(gone);
  EXPECT_FALSE(gone->has_value());
  EXPECT_EQ(store().ActiveRotationForAPIKey("key_old")->State, "");
  ASSERT_TRUE(store().AuthenticateAPIKeyRequest(newKey, "", "")->has_value());
  auto keys = store().ListAPIKeys("mrc_1");
  ASSERT_TRUE(keys);
  ASSERT_EQ(keys->size(), 1u);
  EXPECT_EQ((*keys)[0].ID, "key_new");
}

TEST_F(APIKeyAuth, BackgroundExpiry) {
  const std::string zero = addKey("key_zero", "*", "");
  const std::string later = addKey("key_later", "*", "");
  addKey("key_next", "*", "");
  ASSERT_TRUE(store().RecordAPIKeyRotation("key_zero", "key_next", Time{}));
  ASSERT_TRUE(store().RecordAPIKeyRotation("key_later", "key_next", clock_.Now() + seconds(60)));
  // A zero grace never triggers the request-time check, only the background pass.
  ASSERT_TRUE(store().AuthenticateAPIKeyRequest(zero, "", "")->has_value());

  // The pass returns how many rotations it ended: the zero grace is due at once, while key_later
  // still has 60 seconds.
  EXPECT_EQ(store().ExpireAPIKeyRotations(), 1);
  EXPECT_FALSE(store().AuthenticateAPIKeyRequest(zero, "", "")->has_value());
  EXPECT_TRUE(store().AuthenticateAPIKeyRequest(later, "", "")->has_value());
  // A rotation already ended is not counted again.
  EXPECT_EQ(store().ExpireAPIKeyRotations(), 0);
  clock_.Advance(seconds(60));
  // The pass ends a rotation at the exact second its grace runs out, whereas the request-time
  // check still accepts the key in that second.
  EXPECT_EQ(store().ExpireAPIKeyRotations(), 1);
  EXPECT_FALSE(store().AuthenticateAPIKeyRequest(later, "", "")->has_value());
}

TEST_F(APIKeyAuth, PolicyUpsertReplaces) {
  ASSERT_TRUE(store().UpsertAPIKeyPolicy({"key_1", "wallet.read", "10.0.0.1", clock_.Now()}));
  // The second write replaces the whole policy: empty lists clear the earlier ones instead of
  // leaving them, and the unset time reads back as Unix 0.
  ASSERT_TRUE(store().UpsertAPIKeyPolicy({"key_1", "", "", Time{}}));
  auto p = store().GetAPIKeyPolicy("key_1");
  ASSERT_TRUE(p && p->has_value());
  EXPECT_EQ((*p)->ScopesCSV, "");
  EXPECT_EQ((*p)->AllowedIPsCSV, "");
  EXPECT_EQ(toUnix((*p)->LastRotatedAt), 0);
  EXPECT_FALSE(store().GetAPIKeyPolicy("key_2")->has_value());
}

TEST_F(APIKeyAuth, DataEncryptionKeyOnTheStore) {
  EXPECT_FALSE(store().hasDataEncryptionKey());
  auto noKey = store().sealTwoFASecret("JBFHX9CSUMMI2IFV");
  ASSERT_FALSE(noKey);
  EXPECT_EQ(noKey.error().message(), "data encryption key required to store a 2FA secret");
  // 40 characters are accepted as key text, while the 31 tried below are refused.
  ASSERT_TRUE(store().SetDataEncryptionKey(std::string(40, 'k')));
  auto sealed = store().sealTwoFASecret("JBFHX9CSUMMI2IFV");
  ASSERT_TRUE(sealed);
  // A bad text leaves the key as it was.
  EXPECT_FALSE(store().SetDataEncryptionKey(std::string(31, 'x')));
  // Opening the earlier sealed secret shows that the first key is still in use after the refused
  // change.
  EXPECT_EQ(*store().openTwoFASecret(*sealed), "JBFHX9CSUMMI2IFV");
  ASSERT_TRUE(store().SetDataEncryptionKey(""));
  EXPECT_FALSE(store().hasDataEncryptionKey());
}

}  // namespace
}  // namespace kwo::product::store
