#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "cmd/kwo/open_chain.h"
#include "fixture.h"

extern char** environ;

namespace kwo::cmd {
namespace {

using chain::testing::TempDir;

std::string ChildBinary() { return std::string(KWO_BIN_DIR) + "/chain_open_child"; }

// A child with pipes on stdin and stdout.
class Child {
 public:
  explicit Child(std::vector<std::string> args) {
    const std::string bin = ChildBinary();
    args.insert(args.begin(), bin);
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    int in[2], out[2];
    if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0) return;
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, in[0], 0);
    posix_spawn_file_actions_adddup2(&fa, out[1], 1);
    if (posix_spawn(&pid_, bin.c_str(), &fa, nullptr, argv.data(), environ) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&fa);
    close(in[0]);
    close(out[1]);
    stdin_ = in[1];
    stdout_ = out[0];
  }
  ~Child() {
    if (pid_ > 0) {
      kill(pid_, SIGKILL);
      Wait();
    }
    if (stdin_ >= 0) close(stdin_);
    if (stdout_ >= 0) close(stdout_);
  }
  void CloseStdin() {
    if (stdin_ >= 0) close(stdin_);
    stdin_ = -1;
  }
  std::string ReadAll() {
    std::string s;
    char buf[512];
    ssize_t n;
    while ((n = read(stdout_, buf, sizeof buf)) > 0) s.append(buf, size_t(n));
    return s;
  }
  // Exit status, or -1 when it did not exit normally.
  int Wait() {
    int st = 0;
    if (pid_ > 0) waitpid(pid_, &st, 0);
    pid_ = -1;
    return WIFEXITED(st) ? WEXITSTATUS(st) : -1;
  }
  bool WaitReady() {
    char c = 0;
    return read(stdout_, &c, 1) == 1 && c == '+';
  }

 private:
  pid_t pid_ = -1;
  int stdin_ = -1;
  int stdout_ = -1;
};

TEST(OpenChain, SecondProcessGetsTheLockReport) {
  TempDir dir;
  Child holder({"hold", dir.path()});
  ASSERT_TRUE(holder.WaitReady());

  Child second({"open", dir.path()});
  second.CloseStdin();
  const std::string out = second.ReadAll();
  EXPECT_EQ(second.Wait(), 3);
  EXPECT_EQ(out, "datadir is locked: " + dir.path() +
                     "\n"
                     "error: datadir is locked (another process may be running)\n"
                     "HINT: another kwo process is using the same -datadir.\n"
                     "- Close the other window or stop the other process.\n"
                     "- Find the PID by checking the ports you use, e.g. `netstat -ano | findstr :33444`, then "
                     "`taskkill /PID <PID> /F`.\n"
                     "- Or run with a different -datadir.\n");

  // A read-only open needs no lock and sees the chain the holder made.
  auto ro = openChainReadOnly("mainnet", dir.path(), "rocksdb", 0, "", "");
  ASSERT_TRUE(ro.ok()) << ro.err->message();
  auto ver = ro.DB->Get(dbkeys::MetaDBVer());
  ASSERT_TRUE(ver && *ver);
  EXPECT_EQ(**ver, (Bytes{2, 0, 0, 0}));
  ro.Chain.reset();
  EXPECT_TRUE(ro.DB->Close());

  // Once the holder has closed, the next opener succeeds.
  holder.CloseStdin();
  EXPECT_EQ(holder.Wait(), 0);
  Child third({"open", dir.path()});
  third.CloseStdin();
  EXPECT_EQ(third.ReadAll(), "");
  EXPECT_EQ(third.Wait(), 0);
}

TEST(OpenChain, PathsAndReports) {
  const auto p = params::Active(std::string(params::Mainnet));
  EXPECT_EQ(chainDBPath(p, "./data", ""), "data/mainnet/db");
  EXPECT_EQ(chainDBPath(p, "/srv/kwo/", " \t"), "/srv/kwo/mainnet/db");
  EXPECT_EQ(chainDBPath(p, "/srv/kwo", " /tmp/x "), " /tmp/x ");  // used with its blanks

  TempDir dir;
  auto oc = openChain("mainnet", dir.path(), "nosuch", 0, "safe", "");
  ASSERT_FALSE(oc.ok());
  EXPECT_EQ(oc.Path, dir.path() + "/mainnet/db");
  EXPECT_FALSE(oc.DB);
  EXPECT_FALSE(oc.Chain);
  EXPECT_FALSE(isDatadirLockError(*oc.err));
  EXPECT_EQ(openChainFailureReport(dir.path(), *oc.err, oc.Path),
            "openChain error: unsupported db backend: \"nosuch\" (db=" + dir.path() + "/mainnet/db)\n");
  EXPECT_TRUE(isDatadirLockError(Error("resource temporarily unavailable: LOCK held")));

  // A successful open builds the chain over the override path.
  const std::string over = dir.path() + "/elsewhere";
  auto ok = openChain("mainnet", dir.path(), "", 0, "fast", over);
  ASSERT_TRUE(ok.ok()) << ok.err->message();
  EXPECT_EQ(ok.Path, over);
  EXPECT_EQ(*ok.Chain->TipHeight(), 0);
  EXPECT_EQ(ok.Chain->Params, ok.Params.get());
  ok.Chain.reset();
  EXPECT_TRUE(ok.DB->Close());
}

}  // namespace
}  // namespace kwo::cmd
