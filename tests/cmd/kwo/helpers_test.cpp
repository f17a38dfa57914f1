/*
 * Checks the helpers and tables the kwo command line rests on: list splitting, secret lookup, the
 * release profile gate, the command names and the release marker. Most tests walk a table of
 * inputs or call one function repeatedly, and compare exact results, error texts included, so
 * rewording a checked message breaks a test. Only the secret tests share state: a fixture gives
 * each a fresh directory and a cleared environment variable. The other tests stand alone and can
 * run in any order.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <set>

#include "base/secret_source.h"
#include "cmd/kwo/cmd_helpers.h"
#include "cmd/kwo/commands.h"
#include "cmd/kwo/kwo_r1_profile_gate.h"
#include "cmd/kwo/r1c22b_deploy_marker_embedfix.h"
#include "params/params.h"

namespace kwo::cmd {
namespace {

TEST(SplitCSV, Table) {
  // Pieces are trimmed before the empty ones are dropped: "a, ,b," splits into "a", " ", "b" and
  // "", which leaves "a" and "b". Spaces inside a piece stay, as in "a b".
  struct Case {
    std::string_view in;
    std::vector<std::string> want;
  } cases[] = {
      {"", {}},
      {"  ", {}},
      {",,", {}},
      {"a, ,b,", {"a", "b"}},
      {" x ,y,x", {"x", "y", "x"}},  // order and duplicates stay
      {"one", {"one"}},
      {"a b , c", {"a b", "c"}},
  };
  for (const auto& c : cases) EXPECT_EQ(splitCSV(c.in), c.want) << c.in;
}

// Gives each test its own temporary directory and an unset kVar, so neither an inherited variable
// nor an earlier test can supply the secret.
class SecretFlag : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp overwrites the X characters in place, so this has to be a writable array and not a
    // pointer to a literal.
    char tmpl[] = "/tmp/kwo-secret-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    unsetenv(kVar);
  }
  void TearDown() override {
    unsetenv(kVar);
    std::system(("rm -rf '" + dir_ + "'").c_str());
  }
  std::string Write(const std::string& name, const std::string& content) {
    const std::string path = dir_ + "/" + name;
    // The temporary stream is destroyed at the end of this statement, which flushes and closes the
    // file before a caller reads it.
    std::ofstream(path) << content;
    return path;
  }
  static constexpr const char* kVar = "KWO_TEST_SECRET_VAR";
  std::string dir_;
};

TEST_F(SecretFlag, ResolutionOrderAndErrors) {
  const std::string good = Write("good", "\n  s3cret \n");
  const std::string blank = Write("blank", " \n\t ");
  const std::string missing = dir_ + "/missing";
  setenv(kVar, " from-env ", 1);

  // File and variable are both usable here, so this shows that the direct value wins; the calls
  // below blank one source at a time to reach the next.
  EXPECT_EQ(*resolveSecretFlag("  direct  ", good, kVar), "direct");
  EXPECT_EQ(*resolveSecretFlag("   ", "  " + good + "  ", kVar), "s3cret");  // trimmed path
  EXPECT_EQ(*resolveSecretFlag("", "", kVar), "from-env");
  EXPECT_EQ(*resolveSecretFlag("", "", std::string(" ") + kVar + " "), "from-env");

  auto empty_file = resolveSecretFlag("", blank, kVar);
  ASSERT_FALSE(empty_file.has_value());
  EXPECT_EQ(empty_file.error().message(), "secret file " + blank + " is empty");

  // A failing file never falls back to the environment.
  auto no_file = resolveSecretFlag("", missing, kVar);
  ASSERT_FALSE(no_file.has_value());
  EXPECT_EQ(no_file.error().message(),
            "read secret file " + missing + ": open " + missing + ": no such file or directory");
  ASSERT_NE(no_file.error().cause(), nullptr);  // the read error stays attached

  // A directory can be opened for reading on Linux and fails only at the read, hence "read" where
  // the missing file's message has "open".
  auto dir = resolveSecretFlag("", dir_, "");
  ASSERT_FALSE(dir.has_value());
  EXPECT_EQ(dir.error().message(), "read secret file " + dir_ + ": read " + dir_ + ": is a directory");

  // A variable that is set but blank is an error, while an unset one gives an empty secret.
  setenv(kVar, "  \t", 1);
  auto blank_env = resolveSecretFlag("", "", kVar);
  ASSERT_FALSE(blank_env.has_value());
  EXPECT_EQ(blank_env.error().message(), std::string("environment variable ") + kVar + " is set but empty");

  unsetenv(kVar);
  EXPECT_EQ(*resolveSecretFlag("", "", kVar), "");  // unset: empty secret, no error
  EXPECT_EQ(*resolveSecretFlag("", " ", " "), "");
}

TEST_F(SecretFlag, OversizedFileIsRefused) {
  // 1048577 bytes, one more than 1 MiB. Only the message's prefix is compared below, so the reason
  // after it may change.
  const std::string big = Write("big", std::string((1 << 20) + 1, 'k'));
  auto r = resolveSecretFlag("", big, "");
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(r.error().message().starts_with("read secret file " + big + ": ")) << r.error().message();
}

TEST(ProfileGate, AcceptsTheBuiltRecordAndRefusesChanges) {
  const params::ChainParams base = params::Active("mainnet");
  // The unchanged record has to pass first; otherwise the refusals below could come from something
  // other than the change under test.
  ASSERT_TRUE(CheckReleaseProfile(base).has_value());

  struct Case {
    // Each change must really alter the built value: writing a character that is already there
    // would leave the record valid and fail the case.
    void (*change)(params::ChainParams&);
    std::string msg;
  } cases[] = {
      {[](params::ChainParams& p) { p.ChainID = "kwo-v3-pq-clean-mainnet"; },
       "KWO R1 node profile mismatch: chain=kwo-v3-pq-clean-mainnet port=33444 hrp=kwo"},
      {[](params::ChainParams& p) { p.DefaultPort = 33445; },
       "KWO R1 node profile mismatch: chain=kwo-r1-solvane-halvern-mainnet port=33445 hrp=kwo"},
      {[](params::ChainParams& p) { p.Bech32HRP = "tkwo"; },
       "KWO R1 node profile mismatch: chain=kwo-r1-solvane-halvern-mainnet port=33444 hrp=tkwo"},
      {[](params::ChainParams& p) { p.GenesisCoinbaseTxHex.back() = '1'; }, "KWO R1 genesis constants mismatch"},
      {[](params::ChainParams& p) { p.GenesisMerkleRootHex[0] = 'f'; }, "KWO R1 genesis constants mismatch"},
      {[](params::ChainParams& p) { p.GenesisNonce += 1; }, "KWO R1 genesis constants mismatch"},
      {[](params::ChainParams& p) { p.GenesisHashHex = std::string(64, '0'); }, "KWO R1 genesis constants mismatch"},
  };
  for (const auto& c : cases) {
    // A fresh copy per case keeps changes from adding up, so each message is due to one altered
    // field.
    params::ChainParams p = base;
    c.change(p);
    auto st = CheckReleaseProfile(p);
    ASSERT_FALSE(st.has_value()) << c.msg;
    EXPECT_EQ(st.error().message(), c.msg);
  }
}

TEST(CommandTable, NamesAreUniqueAndWithinLimits) {
  // One set serves all three tables, so a name that is both live and archived, or live and
  // removed, fails as a duplicate.
  std::set<std::string_view> seen;
  const auto add = [&](std::string_view name) {
    EXPECT_GE(name.size(), 3u) << name;
    EXPECT_LE(name.size(), 39u) << name;
    EXPECT_TRUE(seen.insert(name).second) << "duplicate command name " << name;
  };
  for (const auto& c : LiveCommands()) {
    add(c.name);
    EXPECT_NE(c.run, nullptr) << c.name;
  }
  for (const auto& c : ArchivedCommands()) add(c.name);
  for (std::string_view name : RemovedTools()) add(name);
  // Adding or dropping an archived command or removed tool means updating these counts; the number
  // of live commands is not fixed here.
  EXPECT_EQ(ArchivedCommands().size(), 9u);
  EXPECT_EQ(RemovedTools().size(), 4u);
}

TEST(ReleaseMarker, SinkHoldsTheBlockAfterStart) {
  // Pins the block's length in bytes, so an edit that changes its size has to be repeated here.
  EXPECT_EQ(ReleaseMarkerBlock().size(), 351u);
  EmbedReleaseMarker();
  EXPECT_EQ(r1c22bCompanionMarkerEmbedfixSink, ReleaseMarkerBlock());
}

}  // namespace
}  // namespace kwo::cmd
