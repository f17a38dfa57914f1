#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "chain/chain.h"
#include "chain/engine_calls.h"
#include "dbkeys/dbkeys.h"
#include "support/chain_fixture.h"
#include "hash/hash.h"
#include "pow/pow.h"

namespace kwo::chain {
namespace {

using testing::ChainFixture;
using testing::H;
using testing::MakeBlock;

TEST(BlockIndexCodec, LayoutAndRoundTrip) {
  BlockIndex bi;
  bi.Hash = H(0xaa);
  bi.Prev = H(0x11);
  bi.Height = 0x0102030405060708;
  bi.Bits = 0x1e0fffff;
  bi.Time = 0x6780a000;
  bi.CumWork = H(0);
  bi.CumWork[31] = 0x42;
  bi.CumWork[0] = 0x01;
  const Bytes v = EncodeBI(bi);
  ASSERT_EQ(v.size(), 80u);
  EXPECT_EQ(v[0], 0x11);
  EXPECT_EQ(v[32], 0x08);  // height little-endian
  EXPECT_EQ(v[39], 0x01);
  EXPECT_EQ(v[40], 0xff);  // bits little-endian
  EXPECT_EQ(v[43], 0x1e);
  EXPECT_EQ(v[44], 0x00);  // time little-endian
  EXPECT_EQ(v[47], 0x67);
  EXPECT_EQ(v[48], 0x01);  // cumulative work big-endian
  EXPECT_EQ(v[79], 0x42);
  auto back = DecodeBI(bi.Hash, v);
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, bi);

  bi.Height = -1;  // two's complement survives
  EXPECT_EQ(DecodeBI(bi.Hash, EncodeBI(bi))->Height, -1);

  for (size_t n : {79u, 81u, 0u}) {
    auto bad = DecodeBI(bi.Hash, Bytes(n, 0));
    ASSERT_FALSE(bad) << n;
    EXPECT_TRUE(Is(bad.error(), ErrBadBILength));
    EXPECT_EQ(bad.error().message(), "bad bi length");
  }
}

TEST(BlockIndexCodec, CumWorkComparesAsNumber) {
  BlockIndex hi, lo;
  hi.CumWork[0] = 1;
  lo.CumWork.fill(0xff);
  lo.CumWork[0] = 0;
  EXPECT_GT(hi.Work(), lo.Work());
}

TEST_F(ChainFixture, CumWorkFromPrev) {
  const uint32_t bits = params_.GenesisBits;
  auto w0 = CumWorkFromPrev(*db_, Hash32{}, bits);
  ASSERT_TRUE(w0);
  EXPECT_EQ(WorkFromBytes(*w0), pow::WorkFromBits(bits));

  auto missing = CumWorkFromPrev(*db_, H(7), bits);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(), "missing prev bi");

  const auto hs = Extend(Hash32{}, 0, 2);
  auto w2 = CumWorkFromPrev(*db_, hs[1], 0x1d00ffff);
  ASSERT_TRUE(w2);
  hash::U256 want = pow::WorkFromBits(bits);
  want.AddOverflow(pow::WorkFromBits(bits));
  want.AddOverflow(pow::WorkFromBits(0x1d00ffff));
  EXPECT_EQ(WorkFromBytes(*w2), want);

  // A parent whose record does not decode passes the decoding error on.
  ASSERT_TRUE(db_->Put(dbkeys::BlockIndex(H(9)), Bytes(81, 0)));
  auto bad = CumWorkFromPrev(*db_, H(9), bits);
  ASSERT_FALSE(bad);
  EXPECT_TRUE(Is(bad.error(), ErrBadBILength));
}

TEST_F(ChainFixture, NewChainOnEmptyStore) {
  Chain& c = Open();
  WriterLock lock(c.engineMu);
  auto ver = db_->Get(dbkeys::MetaDBVer());
  ASSERT_TRUE(ver && *ver);
  EXPECT_EQ(**ver, (Bytes{0x02, 0x00, 0x00, 0x00}));
  EXPECT_EQ(*c.Head(), Hash32{});
  EXPECT_FALSE(*db_->Get(dbkeys::MetaHead()));
  const auto snap = c.RollingStatsSnapshot();
  EXPECT_EQ(snap.WindowSize, 2016);
  EXPECT_EQ(snap.BlocksCounted, 0);
  EXPECT_EQ(snap.EndHeight, -1);
  EXPECT_EQ(c.RingVerifyTelemetrySnapshot().Samples, 0u);

  // Both chain states are built over the store; the commitment index is marked built; the
  // transparent state reports ring verifications to the chain's telemetry.
  ASSERT_TRUE(c.CS && c.RingState);
  EXPECT_EQ(c.CS->DB, db_.get());
  EXPECT_EQ(c.CS->Params, &params_);
  EXPECT_EQ(c.RingState->DB, db_.get());
  EXPECT_TRUE(*db_->Get(dbkeys::OutCommitmentIndexBuilt()));
  ASSERT_NE(c.CS->ShadowRecorder, nullptr);
  c.CS->ShadowRecorder->RecordRingVerify(16, 1000, true);
  EXPECT_EQ(c.RingVerifyTelemetrySnapshot().Samples, 1u);

  // An existing version is left alone (a second chain over the store, c staying locked).
  ASSERT_TRUE(db_->Put(dbkeys::MetaDBVer(), Bytes{7, 0, 0, 0}));
  NewChain(db_.get(), &params_);
  EXPECT_EQ(**db_->Get(dbkeys::MetaDBVer()), (Bytes{7, 0, 0, 0}));
}

TEST_F(ChainFixture, WindowSizedByLongestDeploymentPeriod) {
  struct Case {
    std::vector<int64_t> periods;
    int64_t want;
  } cases[] = {
      {{}, 2016},
      {{4032}, 4032},
      {{10, 2015}, 2016},
      {{10, 5000, 3000}, 5000},
  };
  for (const auto& tc : cases) {
    params_.SoftforkDeployments.clear();
    for (int64_t p : tc.periods) params_.SoftforkDeployments.push_back({"d" + std::to_string(p), 1, -1, 0, p, 1});
    EXPECT_EQ(Open().RollingStatsSnapshot().WindowSize, tc.want);
  }
}

TEST_F(ChainFixture, HeadReadsAndMetaRepair) {
  Open();
  // Odd head values read as "no head".
  for (const Bytes& v : {Bytes(31, 1), Bytes(32, 0), Bytes(33, 1)}) {
    ASSERT_TRUE(db_->Put(dbkeys::MetaHead(), v));
    ReaderLock lock(chain_->engineMu);
    EXPECT_EQ(*chain_->Head(), Hash32{});
  }

  // A head without index record is cleared to 32 zero bytes.
  ASSERT_TRUE(db_->Put(dbkeys::MetaHead(), H(5)));
  Open();
  auto head = db_->Get(dbkeys::MetaHead());
  ASSERT_TRUE(head && *head);
  EXPECT_EQ(**head, Bytes(32, 0));

  // A canonical key at the head's height naming another block is rewritten; missing or short
  // ones are written.
  const auto hs = Extend(Hash32{}, 0, 3);
  const Hash32 other = H(9);
  for (const Bytes& bad : {Bytes(other.begin(), other.end()), Bytes(5, 1), Bytes{}}) {
    if (bad.empty()) {
      ASSERT_TRUE(db_->Del(dbkeys::CanonHeight(2)));
    } else {
      ASSERT_TRUE(db_->Put(dbkeys::CanonHeight(2), bad));
    }
    Open();
    EXPECT_EQ(**db_->Get(dbkeys::CanonHeight(2)), Bytes(hs[2].begin(), hs[2].end()));
    ReaderLock lock(chain_->engineMu);
    EXPECT_EQ(*chain_->Head(), hs[2]);
  }
}

// The head's index record is kept between reads: every way the store is written must show through
// at once, and a thread staging writes sees its own head while the others see the stored one.
TEST_F(ChainFixture, HeadIndexFollowsEveryWrite) {
  Chain& c = Open();
  const auto hs = Extend(Hash32{}, 0, 3);
  auto height = [&] { return HeadHeightOr(c, -1); };
  EXPECT_EQ(height(), 2);
  ASSERT_TRUE(db_->Put(dbkeys::MetaHead(), hs[1]));
  EXPECT_EQ(height(), 1);
  store::Batch b;
  b.Put(dbkeys::MetaHead(), hs[0]);
  ASSERT_TRUE(db_->WriteBatch(b));
  EXPECT_EQ(height(), 0);
  ASSERT_TRUE(db_->Del(dbkeys::MetaHead()));
  EXPECT_EQ(height(), -1);
  EXPECT_EQ(TryHeadIndex(c), std::optional<std::optional<BlockIndex>>(std::optional<BlockIndex>{}));

  ASSERT_TRUE(db_->BeginStaging());
  ASSERT_TRUE(db_->Put(dbkeys::MetaHead(), hs[2]));
  EXPECT_EQ(height(), 2);
  std::thread([&] { EXPECT_EQ(height(), -1); }).join();
  ASSERT_TRUE(db_->CommitStaging());
  std::thread([&] { EXPECT_EQ(height(), 2); }).join();
}

TEST_F(ChainFixture, GetBIOverBadRecord) {
  Chain& c = Open();
  ReaderLock lock(c.engineMu);
  auto absent = c.GetBI(H(1));
  ASSERT_TRUE(absent);
  EXPECT_FALSE(*absent);
  ASSERT_TRUE(db_->Put(dbkeys::BlockIndex(H(1)), Bytes(79, 0)));
  auto r = c.GetBI(H(1));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "bad bi length");
}

TEST_F(ChainFixture, ExpectedNextBits) {
  Chain& c = Open();
  ReaderLock lock(c.engineMu);
  EXPECT_EQ(*c.ExpectedNextBits(0), params_.GenesisBits);  // genesis child: no head yet

  const auto hs = Extend(Hash32{}, 0, 5);
  const auto tip = **c.Tip();
  for (uint32_t t : {tip.Time + 1, tip.Time + 120, tip.Time + 100'000, tip.Time - 5000}) {
    auto want = pow::ASERT(tip.Bits, tip.Time, tip.Height, t, tip.Height + 1, params_.TargetSpacing,
                           params_.ASERTHalfLife, params_.PowLimitBits);
    ASSERT_TRUE(want);
    EXPECT_EQ(*c.ExpectedNextBits(t), *want) << t;
  }
  // Far slower blocks lower the difficulty; a fixed difficulty ignores time.
  EXPECT_NE(*c.ExpectedNextBits(tip.Time + 100'000), tip.Bits);

  params_.ASERTHalfLife = 0;
  ASSERT_TRUE(db_->Put(dbkeys::BlockIndex(hs[4]), [&] {
    BlockIndex bi = tip;
    bi.Bits = 0x1d00ffff;
    return EncodeBI(bi);
  }()));
  EXPECT_EQ(*c.ExpectedNextBits(tip.Time + 100'000), 0x1d00ffffu);

  ASSERT_TRUE(db_->Del(dbkeys::BlockIndex(hs[4])));
  auto missing = c.ExpectedNextBits(0);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(), "missing head block index");

  const auto paramless = NewChain(db_.get(), nullptr);
  ReaderLock paramlessLock(paramless->engineMu);
  auto nil = paramless->ExpectedNextBits(0);
  ASSERT_FALSE(nil);
  EXPECT_EQ(nil.error().message(), "nil chain");
}

TEST(EngineMutex, WriterPreferredOverNewReaders) {
  EngineMutex mu;
  mu.LockShared();
  std::atomic<bool> writerIn{false};
  std::thread writer([&] {
    WriterLock lk(mu);
    writerIn = true;
  });
  // Wait until the writer queues: a new shared attempt must then be refused.
  bool refused = false;
  for (int i = 0; i < 2000 && !refused; ++i) {
    if (mu.TryLockShared()) {
      mu.UnlockShared();
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    } else {
      refused = true;
    }
  }
  EXPECT_TRUE(refused);
  EXPECT_FALSE(writerIn);
  mu.UnlockShared();
  writer.join();
  EXPECT_TRUE(writerIn);
  EXPECT_TRUE(mu.TryLock());
  EXPECT_FALSE(mu.TryLockShared());
  mu.Unlock();
}

}  // namespace
}  // namespace kwo::chain
