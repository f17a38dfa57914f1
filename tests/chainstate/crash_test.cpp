// Privacy block connection killed with SIGKILL at random points: on reopen the state is exactly
// that of some prefix of the blocks, as an uninterrupted run leaves it, and a restarted run
// finishes the same state as one that never stopped.
#include <sys/wait.h>

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "base/rand.h"
#include "blocks.h"
#include "chainstate/chainstate.h"
#include "dbkeys/dbkeys.h"
#include "support/child_process.h"
#include "fixture.h"

namespace kwo::chainstate {
namespace {

using namespace testing;

constexpr uint64_t kBlocks = 1000;

// The helper connects kBlocks blocks into the directory it is given.
kwo::testing::ChildProcess StartChild(const std::string& dir) {
  return kwo::testing::ChildProcess("chainstate_crash_child", {dir, std::to_string(kBlocks)});
}

Result<store::DB> Open(const std::string& dir) {
  return store::OpenWithBackend(dir, {.Backend = "rocksdb", .SyncMode = "normal"});
}

// The state an uninterrupted run leaves after the first k blocks.
Dump Reference(uint64_t k) {
  kwo::testing::TempDir dir;
  auto db = Open(dir.path());
  EXPECT_TRUE(db);
  auto cs = NewXolunNativeChainState(&*db);
  EXPECT_TRUE(cs->ensureCommitmentIndex());
  for (uint64_t i = 0; i < k; ++i) EXPECT_TRUE(cs->ConnectBlock(uint32_t(i + 1), CrashBlockHash(i), CrashBlock(i)));
  Dump d = DumpAll(*db);
  EXPECT_TRUE(db->Close());
  return d;
}

uint64_t ConnectedBlocks(const Dump& d) {
  uint64_t n = 0;
  for (const auto& [k, v] : d) n += k.starts_with(dbkeys::kUndoV21Prefix);
  return n;
}

TEST(CrashTest, KilledConnectionLeavesAPrefix) {
  kwo::testing::TempDir dir;
  uint64_t before = 0;
  for (int round = 0; round < 4; ++round) {
    auto child = StartChild(dir.path());
    ASSERT_TRUE(child.WaitReady()) << "round " << round;
    std::this_thread::sleep_for(std::chrono::microseconds(500 + RandomBelow(40'000)));
    child.Kill();

    auto db = Open(dir.path());
    ASSERT_TRUE(db) << db.error().message();
    const Dump got = DumpAll(*db);
    ASSERT_TRUE(db->Close());
    const uint64_t k = ConnectedBlocks(got);
    EXPECT_GE(k, before) << "round " << round;
    const Dump want = Reference(k);
    ASSERT_TRUE(got == want) << "round " << round << ": " << got.size() << " keys after " << k
                             << " blocks, not the prefix state of " << want.size() << " keys";
    before = k;
  }

  auto finish = StartChild(dir.path());
  ASSERT_TRUE(finish.WaitReady());
  const int status = finish.Wait();
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  auto db = Open(dir.path());
  ASSERT_TRUE(db);
  EXPECT_TRUE(DumpAll(*db) == Reference(kBlocks));
}

}  // namespace
}  // namespace kwo::chainstate
