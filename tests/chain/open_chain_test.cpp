
/*
 * Opens data directories through the command-line layer and checks locking, path building and
 * failure reports. The lock test needs real processes, so a helper program holds the directory
 * while a second helper and a read-only open in this process try to use it. The helper's exit
 * status and output carry the result back.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "cmd/kwo/open_chain.h"
#include "support/child_process.h"
#include "support/chain_fixture.h"

namespace kwo::cmd {
namespace {

using chain::testing::TempDir;

// The helper holds or opens the data directory it is given.
kwo::testing::ChildProcess StartChild(std::vector<std::string> args) {
  return kwo::testing::ChildProcess("chain_open_child", std::move(args));
}

TEST(OpenChain, SecondProcessGetsTheLockReport) {
  TempDir dir;
  auto holder = StartChild({"hold", dir.path()});
  // The helper reports ready after its open has succeeded; without this wait the second process
  // could take the lock first.
  ASSERT_TRUE(holder.WaitReady());

  auto second = StartChild({"open", dir.path()});
  second.CloseStdin();
  const std::string out = second.ReadAll();
  // Status 3 is how the helper reports a failed open.
  EXPECT_EQ(second.WaitExitCode(), 3);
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
  // The chain goes before the store it was built on is closed.
  ro.Chain.reset();
  EXPECT_TRUE(ro.DB->Close());

  // Once the holder has closed, the next opener succeeds.
  holder.CloseStdin();
  // End of input lets the holder close its store. Waiting for its exit makes sure the lock is free
  // for the third process.
  EXPECT_EQ(holder.WaitExitCode(), 0);
  auto third = StartChild({"open", dir.path()});
  third.CloseStdin();
  EXPECT_EQ(third.ReadAll(), "");
  EXPECT_EQ(third.WaitExitCode(), 0);
}

TEST(OpenChain, PathsAndReports) {
  const auto p = params::Active(std::string(params::Mainnet));
  // Paths are cleaned: a leading "./" and a trailing slash disappear. An override made of blanks
  // counts as none.
  EXPECT_EQ(chainDBPath(p, "./data", ""), "data/mainnet/db");
  EXPECT_EQ(chainDBPath(p, "/srv/kwo/", " \t"), "/srv/kwo/mainnet/db");
  EXPECT_EQ(chainDBPath(p, "/srv/kwo", " /tmp/x "), " /tmp/x ");  // used with its blanks

  TempDir dir;
  auto oc = openChain("mainnet", dir.path(), "nosuch", 0, "safe", "");
  ASSERT_FALSE(oc.ok());
  // The path is filled in even on failure, so the report can name it.
  EXPECT_EQ(oc.Path, dir.path() + "/mainnet/db");
  EXPECT_FALSE(oc.DB);
  EXPECT_FALSE(oc.Chain);
  EXPECT_FALSE(isDatadirLockError(*oc.err));
  EXPECT_EQ(openChainFailureReport(dir.path(), *oc.err, oc.Path),
            "openChain error: unsupported db backend: \"nosuch\" (db=" + dir.path() + "/mainnet/db)\n");
  // A lock error is recognised by its message text.
  EXPECT_TRUE(isDatadirLockError(Error("resource temporarily unavailable: LOCK held")));

  // A successful open builds the chain over the override path.
  const std::string over = dir.path() + "/elsewhere";
  auto ok = openChain("mainnet", dir.path(), "", 0, "fast", over);
  ASSERT_TRUE(ok.ok()) << ok.err->message();
  EXPECT_EQ(ok.Path, over);
  EXPECT_EQ(*ok.Chain->TipHeight(), 0);
  // The chain points into the open result's parameters, so those must live as long as the chain
  // does.
  EXPECT_EQ(ok.Chain->Params, ok.Params.get());
  ok.Chain.reset();
  EXPECT_TRUE(ok.DB->Close());
}

}  // namespace
}  // namespace kwo::cmd
