// A fresh node database per test and helpers that store blocks the way block acceptance does:
// raw block under its height, index record with cumulative work, canonical key and head.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>

#include "chain/chain.h"
#include "dbkeys/dbkeys.h"
#include "params/params.h"
#include "store/store.h"
#include "wire/tx.h"
#include "support/chain_peer.h"
#include "support/tempdir.h"

namespace kwo::chain::testing {

// A hash of 32 bytes of b.
inline Hash32 H(uint8_t b) {
  Hash32 h{};
  h.fill(b);
  return h;
}

using kwo::testing::TempDir;

// A coinbase-only block whose coinbase script carries tag, so that blocks differ.
inline wire::BlockV1 MakeBlock(const Hash32& prev, uint32_t time, uint32_t bits, int32_t version, uint64_t tag) {
  wire::TxV1 cb;
  cb.Version = 1;
  wire::TxIn in;
  in.PreviousOutPoint.Index = 0xffffffff;
  PutU64LE(in.ScriptSig, tag);
  in.Sequence = 0xffffffff;
  cb.TxIn.push_back(in);
  cb.TxOut.push_back(wire::TxOut{50, Bytes{0x51}});
  wire::BlockV1 b;
  b.Header.Version = version;
  b.Header.PrevHash = prev;
  b.Header.Time = time;
  b.Header.Bits = bits;
  b.Txns.push_back(cb);
  const Hash32 id = cb.TxID();
  b.Header.MerkleRoot = id;
  return b;
}

class ChainFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    params_ = params::Active(std::string(params::Mainnet));
    auto db = store::OpenWithBackend(dir_.path(), {.Backend = "rocksdb", .SyncMode = "fast"});
    ASSERT_TRUE(db) << db.error().message();
    db_ = std::make_unique<store::DB>(std::move(*db));
  }
  void TearDown() override {
    chain_.reset();
    if (db_) (void)db_->Close();
  }

  Chain& Open() {
    chain_ = NewChain(db_.get(), &params_);
    return *chain_;
  }

  // Stores b at height as index record and raw block; canonical also sets the canonical key and
  // the head. Returns the block hash.
  Hash32 Store(const wire::BlockV1& b, int64_t height, bool canonical = true) {
    const Hash32 h = b.Header.HashLE();
    BlockIndex bi;
    bi.Hash = h;
    bi.Prev = height == 0 ? Hash32{} : b.Header.PrevHash;
    bi.Height = height;
    bi.Bits = b.Header.Bits;
    bi.Time = b.Header.Time;
    auto work = CumWorkFromPrev(*db_, bi.Prev, bi.Bits);
    EXPECT_TRUE(work) << work.error().message();
    if (work) bi.CumWork = *work;
    store::Batch batch;
    batch.Put(dbkeys::BlockIndex(h), EncodeBI(bi));
    batch.Put(dbkeys::BlockRawByHeight(height, h), b.Serialize());
    if (canonical) {
      batch.Put(dbkeys::CanonHeight(height), h);
      batch.Put(dbkeys::MetaHead(), h);
    }
    EXPECT_TRUE(db_->WriteBatch(batch));
    return h;
  }

  // A canonical run of n blocks on top of prev (the zero hash: from genesis), heights from
  // start; versions from versionAt(height). Returns the hashes.
  template <class VersionFn>
  std::vector<Hash32> Extend(Hash32 prev, int64_t start, int64_t n, uint64_t tag, VersionFn versionAt) {
    std::vector<Hash32> out;
    for (int64_t h = start; h < start + n; ++h) {
      auto b = MakeBlock(prev, uint32_t(params_.GenesisTime + 120 * h), params_.GenesisBits, versionAt(h),
                         tag * 1'000'000 + uint64_t(h));
      prev = Store(b, h);
      out.push_back(prev);
    }
    return out;
  }
  std::vector<Hash32> Extend(Hash32 prev, int64_t start, int64_t n, uint64_t tag = 1) {
    return Extend(prev, start, n, tag, [](int64_t) { return 1; });
  }

  TempDir dir_;
  params::ChainParams params_;
  std::unique_ptr<store::DB> db_;
  std::unique_ptr<Chain> chain_;
};

}  // namespace kwo::chain::testing
