#include "store/store.h"

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <map>
#include <thread>
#include <vector>

#include "base/bytes.h"
#include "base/gofmt.h"
#include "dbkeys/dbkeys.h"
#include "support/tempdir.h"

namespace kwo::store {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;

Bytes B(std::string_view s) { return ToBytes(s); }

Hash32 H(uint8_t b) {
  Hash32 h{};
  h.fill(b);
  return h;
}

std::vector<std::string> Keys(const DB& db, std::string_view prefix) {
  std::vector<std::string> out;
  auto st = db.IterPrefix(prefix, [&](const std::string& k, const Bytes&) {
    out.push_back(k);
    return true;
  });
  EXPECT_TRUE(st.has_value()) << st.error().message();
  return out;
}

// The lock file a writer of this backend holds.
std::string LockPath(const std::string& root, std::string_view backend) {
  if (backend == "rocksdb") return (fs::path(root) / "rocksdb" / "KWO_WRITER_LOCK").string();
  return (fs::path(root) / "LOCK").string();
}

class StoreTest : public ::testing::TestWithParam<std::string> {
 protected:
  DB OpenW() {
    auto db = OpenWithBackend(dir_.path(), {.Backend = GetParam(), .SyncMode = "normal"});
    EXPECT_TRUE(db.has_value()) << db.error().message();
    return std::move(*db);
  }
  bool Ordered() const { return GetParam() == "rocksdb"; }
  TempDir dir_;
};

TEST_P(StoreTest, AbsentIsNotEmpty) {
  DB db = OpenW();
  ASSERT_TRUE(db.Put("b2:x:empty", Bytes{}));
  auto empty = db.Get("b2:x:empty");
  ASSERT_TRUE(empty.has_value());
  ASSERT_TRUE(empty->has_value());
  EXPECT_TRUE((*empty)->empty());
  auto absent = db.Get("b2:x:absent");
  ASSERT_TRUE(absent.has_value());
  EXPECT_FALSE(absent->has_value());
  EXPECT_TRUE(db.Del("b2:x:absent"));
  ASSERT_TRUE(db.Del("b2:x:empty"));
  EXPECT_FALSE(db.Get("b2:x:empty")->has_value());
}

// Families that share leading letters stay apart, and the walk is in unsigned byte order:
// 0x7f < 0x80 < 0xff, so global indexes come out in numeric order.
TEST_P(StoreTest, PrefixIsolationAndOrder) {
  DB db = OpenW();
  const uint64_t gidx[] = {0x80, 0, 0xff, 58, 0x7f, 0x3a3a, uint64_t(1) << 63, 256, 1};
  Batch b;
  for (uint64_t g : gidx) {
    b.Put(dbkeys::Out(g), B("o"));
    b.Put(dbkeys::OutMeta(g), B("m"));
  }
  b.Put(dbkeys::OutCommitment(H(7)), B("c"));
  b.Put(dbkeys::OutCommitmentIndexBuilt(), Bytes{1});
  b.Put(dbkeys::OutCount(), Bytes(8, 0));
  b.Put(dbkeys::Undo(H(1)), B("u"));
  b.Put(dbkeys::UndoV21(H(1)), B("u21"));
  b.Put(dbkeys::MetaHead(), Bytes(32, 0));
  b.Put(dbkeys::MetaDBVer(), Bytes{2, 0, 0, 0});
  ASSERT_TRUE(db.WriteBatch(b));

  std::vector<uint64_t> sorted(std::begin(gidx), std::end(gidx));
  std::sort(sorted.begin(), sorted.end());
  std::vector<std::string> want;
  for (uint64_t g : sorted) want.push_back(dbkeys::Out(g));
  EXPECT_EQ(Keys(db, dbkeys::OutPrefix()), want);
  EXPECT_EQ(Keys(db, "b2:outmeta:").size(), std::size(gidx));
  EXPECT_EQ(Keys(db, "b2:outc:"), (std::vector<std::string>{dbkeys::OutCommitment(H(7)), dbkeys::OutCommitmentIndexBuilt()}));
  EXPECT_EQ(Keys(db, "b2:undo:"), (std::vector<std::string>{dbkeys::Undo(H(1))}));
  EXPECT_EQ(Keys(db, "b2:meta:"), (std::vector<std::string>{dbkeys::MetaDBVer(), dbkeys::MetaHead()}));
  EXPECT_TRUE(Keys(db, "b2:nothing:").empty());

  // Values come with their keys, and returning false stops the walk.
  std::vector<std::pair<std::string, Bytes>> seen;
  ASSERT_TRUE(db.IterPrefix("b2:outmeta:", [&](const std::string& k, const Bytes& v) {
    seen.emplace_back(k, v);
    return seen.size() < 2;
  }));
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0].first, dbkeys::OutMeta(0));
  EXPECT_EQ(seen[1].first, dbkeys::OutMeta(1));
  EXPECT_EQ(seen[1].second, B("m"));

  // A prefix ending in 0xff bytes still has a correct upper bound.
  ASSERT_TRUE(db.Put(std::string("b2:z\xff\xff", 6), B("1")));
  ASSERT_TRUE(db.Put(std::string("b2:z\xff\xff\x01", 7), B("2")));
  ASSERT_TRUE(db.Put(std::string("b2:{", 4), B("3")));
  EXPECT_EQ(Keys(db, std::string("b2:z\xff", 5)).size(), 2u);
  EXPECT_EQ(Keys(db, "").size(), Keys(db, "b2:").size());
}

TEST_P(StoreTest, BatchDeletesThenPuts) {
  DB db = OpenW();
  ASSERT_TRUE(db.Put("b2:k:same", B("old")));
  ASSERT_TRUE(db.Put("b2:k:gone", B("x")));
  Batch b;
  b.Put("b2:k:same", B("new"));
  b.Del("b2:k:same");
  b.Del("b2:k:gone");
  b.Put("b2:k:fresh", Bytes{});
  ASSERT_TRUE(db.WriteBatch(b));
  EXPECT_EQ(db.Get("b2:k:same")->value(), B("new"));
  EXPECT_FALSE(db.Get("b2:k:gone")->has_value());
  EXPECT_TRUE(db.Get("b2:k:fresh")->has_value());
  EXPECT_TRUE(db.WriteBatch(Batch{}));
}

// Heights 58 (..00 3a) and 314 (..01 3a) hold the byte ':'; the range must still cover every
// block of heights start..end-1 and nothing of any other family.
TEST_P(StoreTest, DeleteRangeOverHeightsWithColonBytes) {
  DB db = OpenW();
  Batch b;
  for (int64_t h = 50; h <= 70; ++h) {
    b.Put(dbkeys::BlockRawByHeight(h, H(uint8_t(h))), B("blk"));
    b.Put(dbkeys::UndoByHeight(h, H(uint8_t(h))), B("undo"));
  }
  for (int64_t h = 310; h <= 320; ++h) b.Put(dbkeys::BlockRawByHeight(h, H(0x3a)), B("blk"));
  b.Put(dbkeys::BlockIndex(H(1)), B("bi"));
  ASSERT_TRUE(db.WriteBatch(b));

  auto heights = [&] {
    std::vector<int64_t> out;
    for (const auto& k : Keys(db, "b2:rb:")) out.push_back(int64_t(GetU64BE(reinterpret_cast<const uint8_t*>(k.data()) + 6)));
    return out;
  };
  ASSERT_TRUE(db.DeleteRange(dbkeys::BlockRawRangeStart(58), dbkeys::BlockRawRangeEnd(61)));
  ASSERT_TRUE(db.DeleteRange(dbkeys::BlockRawRangeStart(65), dbkeys::BlockRawRangeEnd(315)));
  std::vector<int64_t> want;
  for (int64_t h = 50; h <= 57; ++h) want.push_back(h);
  for (int64_t h = 61; h <= 64; ++h) want.push_back(h);
  for (int64_t h = 315; h <= 320; ++h) want.push_back(h);
  EXPECT_EQ(heights(), want);
  EXPECT_EQ(Keys(db, "b2:ud:").size(), 21u);
  EXPECT_TRUE(db.Get(dbkeys::BlockIndex(H(1)))->has_value());

  // An open end: the ordered store refuses it, the fallback runs to the family's last key.
  auto open_end = db.DeleteRange(dbkeys::BlockRawRangeStart(316), "");
  if (Ordered()) {
    ASSERT_FALSE(open_end);
    EXPECT_EQ(open_end.error().message(), "empty range");
    EXPECT_FALSE(db.DeleteRange("", dbkeys::BlockRawRangeEnd(1)));
  } else {
    ASSERT_TRUE(open_end);
    EXPECT_EQ(heights().back(), 315);
    EXPECT_EQ(Keys(db, "b2:ud:").size(), 21u);
  }
}

TEST_P(StoreTest, CompactRange) {
  DB db = OpenW();
  ASSERT_TRUE(db.Put(dbkeys::CanonHeight(1), B("h")));
  EXPECT_TRUE(db.CompactRange(dbkeys::CanonHeight(0), dbkeys::CanonHeight(9)));
  auto empty = db.CompactRange("", dbkeys::CanonHeight(9));
  if (Ordered()) {
    ASSERT_FALSE(empty);
    EXPECT_TRUE(Is(empty.error(), ErrEmptyRange));
  } else {
    EXPECT_TRUE(empty);  // nothing to compact in a single file
  }
  EXPECT_TRUE(db.Get(dbkeys::CanonHeight(1))->has_value());
}

// The backend answers for its own abilities: the single-file map has neither range deletion nor
// compaction and says so by the named error without touching a key, and the ordered store does
// both itself. The facade's fallbacks above rest on that answer.
TEST_P(StoreTest, BackendRangeAbilities) {
  DB db = OpenW();
  ASSERT_TRUE(db.Put(dbkeys::CanonHeight(1), B("h")));
  const std::string from = dbkeys::CanonHeight(0), to = dbkeys::CanonHeight(9);
  Status compacted = db.backend()->CompactRange(from, to);
  Status deleted = db.backend()->DeleteRange(from, to);
  if (Ordered()) {
    EXPECT_TRUE(compacted);
    EXPECT_TRUE(deleted);
    EXPECT_FALSE(db.Get(dbkeys::CanonHeight(1))->has_value());
  } else {
    ASSERT_FALSE(compacted);
    EXPECT_TRUE(Is(compacted.error(), ErrNotSupported));
    ASSERT_FALSE(deleted);
    EXPECT_TRUE(Is(deleted.error(), ErrNotSupported));
    EXPECT_TRUE(db.Get(dbkeys::CanonHeight(1))->has_value());
  }
}

TEST_P(StoreTest, ReopenKeepsDataAndReadOnlyNeedsNoLock) {
  {
    DB db = OpenW();
    Batch b;
    b.Put("b2:p:a", B("1"));
    b.Put("b2:p:b", Bytes{});
    ASSERT_TRUE(db.WriteBatch(b));
    ASSERT_TRUE(db.Del("b2:p:a"));
    ASSERT_TRUE(db.Put("b2:p:c", B("3")));
    ASSERT_TRUE(db.Close());
    EXPECT_FALSE(fs::exists(LockPath(dir_.path(), GetParam())));
  }
  DB db = OpenW();
  EXPECT_FALSE(db.Get("b2:p:a")->has_value());
  EXPECT_TRUE(db.Get("b2:p:b")->has_value());
  EXPECT_EQ(db.Get("b2:p:c")->value(), B("3"));

  // A second writer is refused while the first holds the lock; a reader is not.
  auto second = OpenWithBackend(dir_.path(), {.Backend = GetParam(), .SyncMode = "safe"});
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().message(), "datadir is locked (another process may be running)");
  auto ro = OpenReadOnlyWithBackend(dir_.path(), {.Backend = GetParam(), .CacheMB = 4, .SyncMode = "bogus"});
  ASSERT_TRUE(ro) << ro.error().message();
  EXPECT_EQ(ro->Get("b2:p:c")->value(), B("3"));
  EXPECT_EQ(Keys(*ro, "b2:p:").size(), 2u);
  auto w = ro->Put("b2:p:d", B("4"));
  ASSERT_FALSE(w);
  if (!Ordered()) {
    EXPECT_EQ(w.error().message(), "filekv is read-only");
  }
  EXPECT_TRUE(ro->Close());
  EXPECT_TRUE(fs::exists(LockPath(dir_.path(), GetParam())));
  ASSERT_TRUE(db.Close());
}

TEST_P(StoreTest, AfterClose) {
  DB db = OpenW();
  ASSERT_TRUE(db.Put("b2:c:a", B("1")));
  ASSERT_TRUE(db.Close());
  if (Ordered()) {
    EXPECT_TRUE(Is(db.Get("b2:c:a").error(), ErrNotOpen));
    EXPECT_TRUE(Is(db.Put("b2:c:b", B("2")).error(), ErrNotOpen));
    EXPECT_TRUE(Is(db.IterPrefix("b2:", [](auto&, auto&) { return true; }).error(), ErrNotOpen));
  } else {
    EXPECT_TRUE(db.Get("b2:c:a")->has_value());  // the map stays readable
    // It no longer holds the lock, so it must not write the file another writer may own.
    EXPECT_TRUE(Is(db.Put("b2:c:b", B("2")).error(), ErrFileKVClosed));
  }
  DB again = OpenW();
  EXPECT_EQ(again.Get("b2:c:a")->value(), B("1"));
  EXPECT_FALSE(again.Get("b2:c:b")->has_value());
}

// The callback runs outside every backend lock: it may write to the store, and the walk keeps
// showing the keys as they were when it began.
TEST_P(StoreTest, CallbackMayWrite) {
  DB db = OpenW();
  for (int i = 0; i < 5; ++i) ASSERT_TRUE(db.Put(dbkeys::Out(uint64_t(i) * 2), B("o")));
  int visited = 0;
  ASSERT_TRUE(db.IterPrefix(dbkeys::OutPrefix(), [&](const std::string& k, const Bytes&) {
    ++visited;
    uint64_t g = GetU64BE(reinterpret_cast<const uint8_t*>(k.data()) + 7);
    EXPECT_TRUE(db.Put(dbkeys::Out(g + 1), B("new")));
    EXPECT_TRUE(db.Del(k));
    EXPECT_TRUE(db.Get(dbkeys::Out(g + 1))->has_value());
    return true;
  }));
  EXPECT_EQ(visited, 5);
  EXPECT_EQ(Keys(db, dbkeys::OutPrefix()).size(), 5u);
  EXPECT_FALSE(db.Get(dbkeys::Out(0))->has_value());
  EXPECT_TRUE(db.Get(dbkeys::Out(9))->has_value());
}

// Writers, readers and walks from several threads at once; every batch lands whole.
TEST_P(StoreTest, ConcurrentUse) {
  DB db = OpenW();
  constexpr int kThreads = 4, kBatches = 20;
  std::vector<std::thread> threads;
  std::atomic<bool> torn{false};
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kBatches; ++i) {
        Batch b;
        for (int j = 0; j < 3; ++j) b.Put(Sprintf("b2:cc:%d:%02d:%d", t, i, j), B("v"));
        EXPECT_TRUE(db.WriteBatch(b));
      }
    });
  }
  threads.emplace_back([&] {
    for (int n = 0; n < 20; ++n) {
      std::map<std::string, int> per_batch;
      EXPECT_TRUE(db.IterPrefix("b2:cc:", [&](const std::string& k, const Bytes&) {
        ++per_batch[k.substr(0, k.size() - 1)];
        return true;
      }));
      for (const auto& [batch, count] : per_batch) {
        if (count != 3) torn = true;
      }
    }
  });
  for (auto& th : threads) th.join();
  EXPECT_FALSE(torn);
  EXPECT_EQ(Keys(db, "b2:cc:").size(), size_t(kThreads * kBatches * 3));
}

INSTANTIATE_TEST_SUITE_P(Backends, StoreTest, ::testing::Values("filekv", "rocksdb"),
                         [](const auto& info) { return info.param; });

TEST(StoreOpen, NamesAndModes) {
  TempDir dir;
  struct Case {
    std::string backend, sync;
    std::string err;  // empty: opens
  };
  const Case cases[] = {
      {"", "", ""},
      {" FileKV\t", "anything", ""},
      {"ROCKSDB", " FAST ", ""},
      {"\trocksdb\n", "Normal", ""},
      {"rocksdb", "", ""},
      {"rocksdb", "safe", ""},
      {"rocksdb", "turbo", "invalid sync mode (safe|normal|fast)"},
      {"leveldb", "safe", "unsupported db backend: \"leveldb\""},
      {" Level\"DB", "safe", "unsupported db backend: \" Level\\\"DB\""},
  };
  for (const auto& c : cases) {
    auto db = OpenWithBackend(dir.path(), {.Backend = c.backend, .CacheMB = 8, .SyncMode = c.sync});
    if (c.err.empty()) {
      ASSERT_TRUE(db) << c.backend << "/" << c.sync << ": " << db.error().message();
      EXPECT_TRUE(db->Put("b2:t:k", B("v")));
      EXPECT_TRUE(db->Close());
    } else {
      ASSERT_FALSE(db) << c.backend << "/" << c.sync;
      EXPECT_EQ(db.error().message(), c.err);
    }
  }
  // The refused sync mode left no lock behind.
  EXPECT_FALSE(fs::exists(LockPath(dir.path(), "rocksdb")));
  EXPECT_TRUE(fs::is_directory(dir / "rocksdb"));

  // Open, like the default options, is the single-file backend.
  auto db = Open(dir.path());
  ASSERT_TRUE(db);
  EXPECT_EQ(db->Get("b2:t:k")->value(), B("v"));
  ASSERT_TRUE(db->Close());
  const OpenOptions defaults;
  EXPECT_EQ(defaults.Backend, "filekv");
  EXPECT_EQ(defaults.CacheMB, 0);
  EXPECT_EQ(defaults.SyncMode, "safe");
  auto by_default = OpenWithBackend(dir.path(), defaults);
  ASSERT_TRUE(by_default);
  EXPECT_TRUE(fs::exists(LockPath(dir.path(), "filekv")));
  EXPECT_EQ(by_default->Get("b2:t:k")->value(), B("v"));
}

// Close from another thread while a walk is in its callback: Close waits for the walk, which
// keeps reading from a store that is still open, and later calls see the store closed.
TEST(StoreRocksDB, CloseWaitsForWalk) {
  TempDir dir;
  auto db = OpenWithBackend(dir.path(), {.Backend = "rocksdb", .SyncMode = "normal"});
  ASSERT_TRUE(db);
  for (uint64_t g = 0; g < 100; ++g) ASSERT_TRUE(db->Put(dbkeys::Out(g), B("o")));
  std::atomic<bool> in_walk{false};
  std::thread closer;
  Status closed;
  int seen = 0;
  ASSERT_TRUE(db->IterPrefix(dbkeys::OutPrefix(), [&](const std::string&, const Bytes&) {
    if (++seen == 1) {
      closer = std::thread([&] {
        in_walk = true;
        closed = db->Close();
      });
      while (!in_walk) std::this_thread::yield();
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return true;
  }));
  closer.join();
  EXPECT_EQ(seen, 100);
  EXPECT_TRUE(closed);
  EXPECT_TRUE(Is(db->Get(dbkeys::Out(1)).error(), ErrNotOpen));
  EXPECT_FALSE(fs::exists(LockPath(dir.path(), "rocksdb")));
}

TEST(StoreOpen, NilChecks) {
  DB none;
  EXPECT_EQ(none.Get("k").error().message(), "nil db");
  EXPECT_EQ(none.Put("k", Bytes{}).error().message(), "nil db");
  EXPECT_TRUE(Is(none.DeleteRange("a", "b").error(), ErrNilDB));
  EXPECT_TRUE(none.Close());

  TempDir dir;
  auto db = Open(dir.path());
  ASSERT_TRUE(db);
  EXPECT_EQ(db->WriteBatch(nullptr).error().message(), "nil batch");
  EXPECT_EQ(db->IterPrefix("b2:", IterFn{}).error().message(), "nil fn");
}

}  // namespace
}  // namespace kwo::store
