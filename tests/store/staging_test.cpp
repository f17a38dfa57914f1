// Staged writes: while staging, reads see the staged puts and deletes over the backend and nothing
// reaches the backend; a commit hands everything over in one backend write, a drop forgets it.
// Checked against a plain map model with random operations on both backends.
#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/bytes.h"
#include "base/rand.h"
#include "store/rocksdb_kv.h"
#include "store/store.h"
#include "support/tempdir.h"

namespace kwo::store {
namespace {

using Model = std::map<std::string, Bytes>;

// Counts the writes that reach the backend it wraps.
class CountingKV final : public KvBackend {
 public:
  explicit CountingKV(std::unique_ptr<KvBackend> inner) : inner_(std::move(inner)) {}
  Status Close() override { return inner_->Close(); }
  // The counter goes up before the call, so a write that the backend refuses is counted too.
  Status Del(std::string_view key) override { return ++writes, inner_->Del(key); }
  Result<std::optional<Bytes>> Get(std::string_view key) override { return inner_->Get(key); }
  Status IterPrefix(std::string_view prefix, const IterFn& fn) override { return inner_->IterPrefix(prefix, fn); }
  Status Put(std::string_view key, ByteSpan value) override { return ++writes, inner_->Put(key, value); }
  // A batch counts as one write however many keys it holds, which is what lets the commit be
  // checked as a single write.
  Status WriteBatch(const Batch& batch) override { return ++writes, inner_->WriteBatch(batch); }
  Status DeleteRange(std::string_view start, std::string_view end) override {
    ++writes;
    return inner_->DeleteRange(start, end);
  }
  // Passed through so that DB sees the same abilities as it would without the wrapper.
  bool HasRangeDeletion() const override { return inner_->HasRangeDeletion(); }
  int writes = 0;

 private:
  std::unique_ptr<KvBackend> inner_;
};

Model Walk(const DB& db, std::string_view prefix) {
  Model out;
  auto st = db.IterPrefix(prefix, [&](const std::string& k, const Bytes& v) {
    out.emplace(k, v);
    return true;
  });
  // The message is evaluated only when the check fails, so error() is not called on a successful
  // status.
  EXPECT_TRUE(st) << st.error().message();
  return out;
}

Model ModelPrefix(const Model& m, std::string_view prefix) {
  Model out;
  for (const auto& [k, v] : m) {
    if (k.starts_with(prefix)) out.emplace(k, v);
  }
  return out;
}

// Draws from 3 families times 12 endings, 36 keys in all, so random steps often hit the same key.
// The endings run from '0' to ';' and so include ':', the separator itself, and "b2:a:" and
// "b2:ab:" test that similar prefixes stay apart.
std::string RandomKey() {
  static const char* fams[] = {"b2:a:", "b2:ab:", "b2:b:"};
  return std::string(fams[RandomBelow(3)]) + char('0' + RandomBelow(12));
}

struct Opened {
  DB db;
  // Points into the backend that db owns, so it is valid only as long as that backend; null when
  // the backend is not wrapped.
  CountingKV* counter = nullptr;
};

Opened OpenBackend(const std::string& dir, const std::string& backend) {
  // RocksDB is opened below the facade so that the counter can sit between it and DB. The raw
  // pointer is taken before ownership moves away. The other backend is opened the normal way, and
  // the write-count checks are skipped for it.
  if (backend == "rocksdb") {
    auto kv = OpenRocksDB(dir + "/rocksdb", {.Backend = "rocksdb", .SyncMode = "normal"}, false);
    EXPECT_TRUE(kv) << kv.error().message();
    auto counting = std::make_unique<CountingKV>(std::move(*kv));
    CountingKV* c = counting.get();
    return Opened{DB(std::move(counting)), c};
  }
  auto db = OpenWithBackend(dir, {.Backend = backend, .SyncMode = "normal"});
  EXPECT_TRUE(db) << db.error().message();
  return Opened{std::move(*db), nullptr};
}

class StagingTest : public ::testing::TestWithParam<std::string> {};

TEST_P(StagingTest, ReadsSeeStagedWritesAndTheOutcomeIsAllOrNothing) {
  for (const bool commit : {true, false}) {
    kwo::testing::TempDir dir;
    Opened o = OpenBackend(dir.path(), GetParam());
    DB& db = o.db;
    // What the backend holds before staging starts; a dropped stage must bring the store back to
    // exactly this.
    Model stored;
    for (int i = 0; i < 20; ++i) {
      const std::string k = RandomKey();
      const Bytes v{uint8_t(i)};
      ASSERT_TRUE(db.Put(k, v));
      stored[k] = v;
    }
    const int writesBefore = o.counter ? o.counter->writes : 0;

    ASSERT_TRUE(db.BeginStaging());
    EXPECT_TRUE(db.Staging());
    // The refused second call must leave the first stage open, as the steps below go on using it.
    auto again = db.BeginStaging();
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error().message(), "store: staged writes already open");

    Model model = stored;
    for (int step = 0; step < 300; ++step) {
      const std::string k = RandomKey();
      switch (RandomBelow(5)) {
        case 0: {
          // Two bytes keep the values of all 300 steps distinct: step 299 gives 0x2B, 0x01, while
          // step 43 gives 0x2B, 0x00.
          const Bytes v{uint8_t(step), uint8_t(step >> 8)};
          ASSERT_TRUE(db.Put(k, v));
          model[k] = v;
          break;
        }
        case 1:
          ASSERT_TRUE(db.Del(k));
          model.erase(k);
          break;
        case 2: {
          // Deletes first, then puts: a key both deleted and put ends up put.
          Batch b;
          const std::string k2 = RandomKey();
          b.Del(k);
          b.Del(k2);
          b.Put(k2, Bytes{0xEE});
          ASSERT_TRUE(db.WriteBatch(b));
          // Erasing k before setting k2 also gives the right result when both draws return the
          // same key: it ends up put.
          model.erase(k);
          model[k2] = Bytes{0xEE};
          break;
        }
        case 3: {
          // Within one family, where both backends delete the same keys.
          std::string lo = RandomKey(), hi = lo.substr(0, lo.size() - 1) + char('0' + RandomBelow(12));
          if (hi < lo) std::swap(lo, hi);
          ASSERT_TRUE(db.DeleteRange(lo, hi));
          // The range is half open. From "b2:a:3" to "b2:a:5" it removes "b2:a:3w" but keeps
          // "b2:a:5" and "b2:a:5w"; with equal ends it removes nothing.
          std::erase_if(model, [&](const auto& kv) { return kv.first >= lo && kv.first < hi; });
          break;
        }
        default: {
          // A walk that writes as it goes sees the keys as they were when it began, and stops
          // where asked.
          const std::string prefix = RandomKey().substr(0, 5);
          // The expected keys and values are copied before the walk, because the callback changes
          // the model as it goes.
          const Model want = ModelPrefix(model, prefix);
          const size_t stopAt = RandomBelow(want.size() + 1);
          std::vector<std::string> seen;
          ASSERT_TRUE(db.IterPrefix(prefix, [&](const std::string& key, const Bytes& value) {
            EXPECT_EQ(want.at(key), value) << key;
            seen.push_back(key);
            // The new key sorts directly after the current one, as "b2:a:3w" follows "b2:a:3", so
            // a walk over live data would run into it. If that key already existed, the walk must
            // still show its old value.
            EXPECT_TRUE(db.Put(key + "w", Bytes{1}));
            model[key + "w"] = Bytes{1};
            return seen.size() < stopAt;
          }));
          std::vector<std::string> wantKeys;
          for (const auto& [key, v] : want) wantKeys.push_back(key);
          // The callback runs before it can ask to stop, so stopAt 0 and 1 both give one key. With
          // 6 keys and stopAt 4 the walk shows 4; with no keys it shows none.
          wantKeys.resize(std::min(wantKeys.size(), std::max<size_t>(stopAt, 1)));
          ASSERT_EQ(seen, wantKeys) << "step " << step;
        }
      }
      const std::string probe = RandomKey();
      const auto got = db.Get(probe);
      ASSERT_TRUE(got);
      const auto it = model.find(probe);
      ASSERT_EQ(got->has_value(), it != model.end()) << probe;
      if (it != model.end()) {
        ASSERT_EQ(**got, it->second);
      }
    }
    // The probes draw only plain keys, so this full walk is what checks the keys ending in "w"
    // that the callbacks added.
    ASSERT_EQ(Walk(db, "b2:"), ModelPrefix(model, "b2:"));
    if (o.counter) {
      EXPECT_EQ(o.counter->writes, writesBefore) << "nothing reaches the backend while staging";
    }

    if (commit) {
      ASSERT_TRUE(db.CommitStaging());
      if (o.counter) {
        EXPECT_EQ(o.counter->writes, writesBefore + 1) << "one backend write";
      }
    } else {
      db.DropStaging();
      model = stored;
    }
    EXPECT_FALSE(db.Staging());
    // Either outcome ends the stage, so a further commit has nothing to work on and must say so.
    auto none = db.CommitStaging();
    ASSERT_FALSE(none);
    EXPECT_EQ(none.error().message(), "store: no staged writes open");
    ASSERT_TRUE(db.Close());

    // Reading through a fresh open shows what was really stored, not what the first DB object kept
    // in memory. The close before it is needed because an open writer holds the lock.
    Opened reopened = OpenBackend(dir.path(), GetParam());
    EXPECT_EQ(Walk(reopened.db, "b2:"), ModelPrefix(model, "b2:")) << (commit ? "committed" : "dropped");
    ASSERT_TRUE(reopened.db.Close());
  }
}

// The address book and the RPC server use the store from their own threads while the chain engine
// stages: they see and write the backend only, and their writes stay whatever becomes of the
// stage.
TEST_P(StagingTest, OtherThreadsUseTheBackendDirectly) {
  kwo::testing::TempDir dir;
  Opened o = OpenBackend(dir.path(), GetParam());
  DB& db = o.db;
  ASSERT_TRUE(db.Put("b2:a:1", Bytes{1}));
  ASSERT_TRUE(db.BeginStaging());
  ASSERT_TRUE(db.Put("b2:a:1", Bytes{2}));
  ASSERT_TRUE(db.Put("b2:a:2", Bytes{2}));
  // The stage belongs to the thread that began it, yet there is one per DB: this thread sees no
  // stage of its own but still cannot begin another. Joining at once keeps the two threads from
  // touching the store or the plain int counter together.
  std::thread other([&] {
    EXPECT_FALSE(db.Staging());
    EXPECT_EQ(db.Get("b2:a:1")->value(), Bytes{1});
    EXPECT_FALSE(db.Get("b2:a:2")->has_value());
    EXPECT_EQ(Walk(db, "b2:a:").size(), 1u);
    EXPECT_TRUE(db.Put("b2:peer:x", Bytes{9}));
    auto begin = db.BeginStaging();
    ASSERT_FALSE(begin);
    EXPECT_EQ(begin.error().message(), "store: staged writes already open");
    EXPECT_FALSE(db.CommitStaging());
    db.DropStaging();  // not this thread's: nothing happens
  });
  other.join();
  // Still open, so neither the commit nor the drop tried by the other thread ended this thread's
  // stage.
  EXPECT_TRUE(db.Staging());
  EXPECT_EQ(db.Get("b2:a:1")->value(), Bytes{2});
  EXPECT_EQ(db.Get("b2:peer:x")->value(), Bytes{9}) << "the backend shows through the stage";
  db.DropStaging();
  // The drop uncovers the value stored before staging, while the other thread's key stays because
  // it went straight to the backend.
  EXPECT_EQ(db.Get("b2:a:1")->value(), Bytes{1});
  EXPECT_EQ(db.Get("b2:peer:x")->value(), Bytes{9});
  ASSERT_TRUE(db.Close());
}

// A default-constructed DB has no backend: staging must fail with an error, and asking about it
// must simply answer no.
TEST(Staging, NilDB) {
  DB db;
  EXPECT_FALSE(db.BeginStaging());
  EXPECT_FALSE(db.Staging());
}

// The backend name doubles as the test name suffix, so a new entry may hold only letters, digits
// and underscores.
INSTANTIATE_TEST_SUITE_P(Backends, StagingTest, ::testing::Values("filekv", "rocksdb"),
                         [](const auto& info) { return info.param; });

}  // namespace
}  // namespace kwo::store
