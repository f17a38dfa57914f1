// Test fixture: a RocksDB node database in a temporary directory behind a backend that counts
// writes, walks and reads, so tests can tell "wrote nothing" from "wrote the same values".
#pragma once

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <string>

#include "support/tempdir.h"
#include "store/rocksdb_kv.h"
#include "store/store.h"

namespace kwo::chainstate::testing {

class CountingBackend : public store::KvBackend {
 public:
  explicit CountingBackend(std::unique_ptr<store::KvBackend> inner) : inner_(std::move(inner)) {}
  Status Close() override { return inner_->Close(); }
  Status Del(std::string_view key) override {
    ++writes;
    return inner_->Del(key);
  }
  Result<std::optional<Bytes>> Get(std::string_view key) override {
    ++reads;
    return inner_->Get(key);
  }
  Status IterPrefix(std::string_view prefix, const store::IterFn& fn) override {
    ++walks;
    return inner_->IterPrefix(prefix, fn);
  }
  Status Put(std::string_view key, ByteSpan value) override {
    ++writes;
    return inner_->Put(key, value);
  }
  Status WriteBatch(const store::Batch& batch) override {
    ++writes;
    return inner_->WriteBatch(batch);
  }

  int writes = 0;
  int walks = 0;
  int reads = 0;

 private:
  std::unique_ptr<store::KvBackend> inner_;
};

using Dump = std::map<std::string, Bytes>;

inline Dump DumpAll(const store::DB& db) {
  Dump all;
  EXPECT_TRUE(db.IterPrefix("", [&](const std::string& k, const Bytes& v) {
    all.emplace(k, v);
    return true;
  }));
  return all;
}

class DBTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto inner = store::OpenRocksDB(dir_.path(), {.SyncMode = "normal"}, false);
    ASSERT_TRUE(inner) << inner.error().message();
    auto counting = std::make_unique<CountingBackend>(std::move(*inner));
    counter_ = counting.get();
    db_ = store::DB(std::move(counting));
  }
  // A dump that does not count as a walk of the code under test.
  Dump Snapshot() {
    Dump d = DumpAll(db_);
    --counter_->walks;
    return d;
  }

  kwo::testing::TempDir dir_;
  store::DB db_;
  CountingBackend* counter_ = nullptr;
};

}  // namespace kwo::chainstate::testing
