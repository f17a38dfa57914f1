// Privacy block connection killed with SIGKILL at random points: on reopen the state is exactly
// that of some prefix of the blocks, as an uninterrupted run leaves it, and a restarted run
// finishes the same state as one that never stopped.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "base/rand.h"
#include "blocks.h"
#include "chainstate/chainstate.h"
#include "dbkeys/dbkeys.h"
#include "fixture.h"

extern char** environ;

namespace kwo::chainstate {
namespace {

using namespace testing;

constexpr uint64_t kBlocks = 1000;

class Child {
 public:
  explicit Child(const std::string& dir) {
    const std::string bin = std::string(KWO_BIN_DIR) + "/chainstate_crash_child";
    std::string blocks = std::to_string(kBlocks);
    std::string d = dir;
    char* argv[] = {const_cast<char*>(bin.c_str()), d.data(), blocks.data(), nullptr};
    int out[2];
    if (pipe2(out, O_CLOEXEC) != 0) return;
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, out[1], 1);
    if (posix_spawn(&pid_, bin.c_str(), &fa, nullptr, argv, environ) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&fa);
    close(out[1]);
    stdout_ = out[0];
  }
  ~Child() {
    Kill();
    if (stdout_ >= 0) close(stdout_);
  }
  bool WaitReady() {
    char c = 0;
    return pid_ > 0 && read(stdout_, &c, 1) == 1 && c == '+';
  }
  void Kill() {
    if (pid_ <= 0) return;
    kill(pid_, SIGKILL);
    Wait();
  }
  int Wait() {
    int status = -1;
    if (pid_ > 0) waitpid(pid_, &status, 0);
    pid_ = -1;
    return status;
  }

 private:
  pid_t pid_ = -1;
  int stdout_ = -1;
};

Result<store::DB> Open(const std::string& dir) { return store::OpenWithBackend(dir, "rocksdb", 0, "normal"); }

// The state an uninterrupted run leaves after the first k blocks.
Dump Reference(uint64_t k) {
  store::testing::TempDir dir;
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
  store::testing::TempDir dir;
  uint64_t before = 0;
  for (int round = 0; round < 4; ++round) {
    Child child(dir.path());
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

  Child finish(dir.path());
  ASSERT_TRUE(finish.WaitReady());
  const int status = finish.Wait();
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  auto db = Open(dir.path());
  ASSERT_TRUE(db);
  EXPECT_TRUE(DumpAll(*db) == Reference(kBlocks));
}

}  // namespace
}  // namespace kwo::chainstate
