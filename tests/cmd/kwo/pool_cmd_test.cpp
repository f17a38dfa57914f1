// The pool commands, run as real kwo processes on temporary folders.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cctype>
#include <fstream>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <thread>

#include "cmd/kwo/pool_cmd.h"
#include "kwopool/pool_address.h"
#include "run_kwo.h"
#include "support/tempdir.h"

namespace kwo::cmd {
namespace {

using cmdtest::ReadAll;
using cmdtest::RunKwo;
using kwopool::testing::RingAddr;
using Json = nlohmann::json;

// Checks the pool commands by starting kwo, then comparing exit status, standard output, standard
// error and the JSON pool file left on disk. The fixture gives its tests a temporary data
// directory, and state passes from one command to the next through the pool file. So Init must
// come before Register, and Register supplies the id and token that pool-share needs. Status 1
// marks a refused operation, while a share that is answered with ok set to false still exits with
// 0.
struct PoolCmd : ::testing::Test {
  // Must stay the first member: datadir and file are initialised from it, and members are
  // initialised in order of declaration.
  kwo::testing::TempDir dir;
  std::string datadir = dir / "data";
  std::string file = dir / "data/pool/pool-config.json";

  // Puts the command and the data directory in front of args, so Run("pool-status") becomes
  // pool-status -datadir <datadir>, and each test passes just the flags it is about.
  cmdtest::RunResult Run(const std::string& cmd, std::vector<std::string> args = {}) {
    args.insert(args.begin(), {cmd, "-datadir", datadir});
    return RunKwo(args);
  }
  void Init() {
    auto r = Run("pool-init", {"-base-address", RingAddr(1)});
    // A failed ASSERT leaves Init but not the test that called it, which then goes on without a
    // pool file.
    ASSERT_EQ(r.status, 0) << r.err;
  }
  Json Register(const std::string& address) {
    auto r = Run("pool-register", {"-worker-name", "rig", "-worker-address", address});
    // EXPECT rather than ASSERT, because gtest's fatal assertions work only in functions that
    // return void.
    EXPECT_EQ(r.status, 0) << r.err;
    return Json::parse(r.out)["worker"];
  }
};

TEST(PoolPath, FromFlags) {
  // A blank override counts as unset and the leading "./" is normalised away; in the last case the
  // override is trimmed and replaces the data directory altogether.
  EXPECT_EQ(poolPathFromFlags("./data", "  "), "data/pool/pool-config.json");
  EXPECT_EQ(poolPathFromFlags("", ""), "pool/pool-config.json");
  EXPECT_EQ(poolPathFromFlags("/x/y/", ""), "/x/y/pool/pool-config.json");
  EXPECT_EQ(poolPathFromFlags("./data", " /tmp/p.json "), "/tmp/p.json");
}

TEST(PoolInitDefaultPath, AnswerMembersInOrder) {
  kwo::testing::TempDir dir;
  // The child inherits this process's working directory, which is how the relative default path
  // lands in the temporary folder. The old one is restored before the first ASSERT, so an early
  // return cannot leave later tests in a deleted folder.
  const auto old = std::filesystem::current_path();
  std::filesystem::current_path(dir.path());
  auto r = RunKwo({"pool-init", "-base-address", RingAddr(1)});
  std::filesystem::current_path(old);
  ASSERT_EQ(r.status, 0) << r.err;
  const size_t w = r.out.find("\"admin_token_warning\""), b = r.out.find("\"base_recipient\""),
               m = r.out.find("\"marker\": \"KWO_POOL_PPLNS_WEIGHTED_ACCOUNTING_R1C4=1\""),
               o = r.out.find("\"ok\": true"), p = r.out.find("\"path\": \"data/pool/pool-config.json\"");
  // npos is the largest size_t, so once p is known to be found, the chain of < below also proves
  // that the other four were found.
  ASSERT_NE(p, std::string::npos) << r.out;
  EXPECT_TRUE(w < b && b < m && m < o && o < p) << r.out;
  // The closing quote matters: "admin_token_warning" contains token_ but not token followed by a
  // quote, so that member does not trip the search.
  EXPECT_EQ(r.out.find("token\""), std::string::npos);  // neither the admin nor the base token
  const Json out = Json::parse(r.out);
  EXPECT_EQ(out["base_recipient"].size(), 8u);

  const std::string file = dir / "data/pool/pool-config.json";
  struct stat st {};
  ASSERT_EQ(::stat(file.c_str(), &st), 0);
  // The mask drops the file type bits that st_mode also carries.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(::stat((dir / "data/pool").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  EXPECT_EQ(Json::parse(ReadAll(file))["version"], "KWO-MINING-POOL-PPLNS-V1");
}

TEST_F(PoolCmd, InitNeverReplacesAnExistingFile) {
  Init();
  // The extra worker makes the file differ from a freshly initialised one, so a silent rewrite
  // would show in the comparison.
  Register(RingAddr(2));
  const std::string before = ReadAll(file);
  auto r = Run("pool-init", {"-base-address", RingAddr(3)});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "pool-init refuses to overwrite existing pool file: " + file + "\n");
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(ReadAll(file), before);
}

TEST_F(PoolCmd, InitRefusals) {
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string err;
  } cases[] = {
      {{}, 2, "pool-init requires -base-address kwo1...\n"},
      {{"-base-address", "  "}, 2, "pool-init requires -base-address kwo1...\n"},
      {{"-base-address", RingAddr(1), "-accounting", "fast"}, 1,
       "pool save error: unsupported accounting mode \"fast\"\n"},
      {{"-base-address", "kwo1nope"}, 1, "pool base recipient error: "},
  };
  for (const Case& c : cases) {
    auto r = Run("pool-init", c.args);
    EXPECT_EQ(r.status, c.status) << r.err;
    // A prefix match, because the last case leaves the address error after the colon open; the
    // others spell out the whole message.
    EXPECT_TRUE(r.err.starts_with(c.err)) << r.err;
    EXPECT_FALSE(std::filesystem::exists(file));
    EXPECT_FALSE(std::filesystem::exists(datadir));  // nothing created before the checks
  }
  // The mode is accepted in any letter case here but stored in lower case, so PPLNS is read back
  // as pplns.
  auto upper = Run("pool-init", {"-base-address", RingAddr(1), "-accounting", "PPLNS"});
  ASSERT_EQ(upper.status, 0) << upper.err;
  EXPECT_EQ(Json::parse(ReadAll(file))["accounting_mode"], "pplns");
}

TEST_F(PoolCmd, RegisterIsIdempotentAcrossLetterCase) {
  Init();
  const Json first = Register(RingAddr(2));
  std::string upper = RingAddr(2);
  // std::toupper is undefined for negative values other than EOF, which a plain char may hold,
  // hence the cast.
  for (char& c : upper) c = char(std::toupper(static_cast<unsigned char>(c)));
  const Json second = Register(upper);
  EXPECT_EQ(second["id"], first["id"]);
  EXPECT_EQ(second["token"], first["token"]);
  // Two entries are the base recipient, written by pool-init, and one worker; a second entry for
  // the upper-case address would make three.
  EXPECT_EQ(Json::parse(ReadAll(file))["workers"].size(), 2u);

  auto r = Run("pool-register", {"-worker-name", "x"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "pool register error: address is empty\n");
}

TEST_F(PoolCmd, SharesRecordedRejectedAndRefused) {
  Init();
  const Json w = Register(RingAddr(2));
  const std::string id = w["id"], token = w["token"];

  // A wrong token is an answered request: status 0, ok false, and the rejected share is still
  // recorded in the file.
  auto bad = Run("pool-share", {"-worker-id", id, "-worker-token", "00", "-nonce", "n1"});
  ASSERT_EQ(bad.status, 0) << bad.err;
  Json out = Json::parse(bad.out);
  EXPECT_EQ(out["ok"], false);
  EXPECT_EQ(out["share"]["reason"], "bad worker token");
  EXPECT_EQ(Json::parse(ReadAll(file))["shares"].size(), 1u);

  // An empty nonce, by contrast, is refused before anything is recorded, so the file must stay
  // byte for byte the same.
  const std::string before = ReadAll(file);
  auto empty = Run("pool-share", {"-worker-id", id, "-worker-token", token, "-nonce", ""});
  EXPECT_EQ(empty.status, 1);
  EXPECT_EQ(empty.err, "pool share error: share nonce is empty\n");
  EXPECT_EQ(ReadAll(file), before);

  const Json cfg = Json::parse(ReadAll(file));
  // Entry 0 is the base recipient; its own valid token is used so that the refusal comes from its
  // role and not from a bad token.
  const std::string base_id = cfg["workers"][0]["id"], base_token = cfg["workers"][0]["token"];
  auto base = Run("pool-share", {"-worker-id", base_id, "-worker-token", base_token, "-nonce", "b"});
  EXPECT_EQ(Json::parse(base.out)["share"]["reason"], "base payout recipient cannot submit shares");

  auto ok = Run("pool-share", {"-worker-id", id, "-worker-token", token, "-nonce", "n2"});
  EXPECT_EQ(Json::parse(ok.out)["ok"], true);
  // The same nonce as the accepted share just before, from the same worker.
  auto dup = Run("pool-share", {"-worker-id", id, "-worker-token", token, "-nonce", "n2"});
  EXPECT_EQ(Json::parse(dup.out)["share"]["reason"], "duplicate share nonce");
}

TEST_F(PoolCmd, ReportsLeaveTheFileAndPlanAndMark) {
  Init();
  Register(RingAddr(2));
  Register(RingAddr(3));
  const std::string before = ReadAll(file);
  auto status = Run("pool-status");
  ASSERT_EQ(status.status, 0) << status.err;
  EXPECT_EQ(Json::parse(status.out)["status"]["worker_count"], 3);
  auto plan = Run("pool-payout-plan", {"-amount-atomic", "10"});
  ASSERT_EQ(plan.status, 0) << plan.err;
  const Json lines = Json::parse(plan.out)["plan"];
  ASSERT_EQ(lines.size(), 3u);
  // Three workers without shares split 10: 10 / 3 = 3 with 1 left over, and the last line carries
  // the remainder, giving 4.
  EXPECT_EQ(lines[0]["amount_atomic"], 3);
  EXPECT_EQ(lines[2]["amount_atomic"], 4);
  EXPECT_EQ(ReadAll(file), before);

  EXPECT_EQ(Run("pool-payout-plan").err, "pool-payout-plan requires -amount-atomic > 0\n");
  EXPECT_EQ(Run("pool-mark-payout").status, 2);
  auto mark = Run("pool-mark-payout", {"-height", "42"});
  ASSERT_EQ(mark.status, 0) << mark.err;
  EXPECT_EQ(Json::parse(ReadAll(file))["last_payout_height"], 42);
}

TEST_F(PoolCmd, FileThatDoesNotLoadIsNeverRewritten) {
  // Init is not used here, so the pool folder has to be made by hand before the broken file is
  // written.
  std::filesystem::create_directories(dir / "data/pool");
  const std::string broken = R"({"accounting_mode":"fast","workers":[]})";
  { std::ofstream(file) << broken; }
  for (const auto& [cmd, args] : std::vector<std::pair<std::string, std::vector<std::string>>>{
           {"pool-register", {"-worker-address", RingAddr(2)}},
           {"pool-share", {"-worker-id", "x", "-nonce", "n"}},
           {"pool-mark-payout", {"-height", "3"}},
           {"pool-status", {}}}) {
    auto r = Run(cmd, args);
    EXPECT_EQ(r.status, 1) << cmd;
    EXPECT_EQ(r.err, "pool load error: unsupported accounting mode \"fast\"\n") << cmd;
    EXPECT_EQ(ReadAll(file), broken) << cmd;
  }
}

TEST_F(PoolCmd, ParallelSharesLoseNoUpdateAndReadersSeeWholeFiles) {
  Init();
  const Json w = Register(RingAddr(2));
  const std::string id = w["id"], token = w["token"];
  std::atomic<bool> done{false};
  std::atomic<int> reads{0}, broken_reads{0};
  // Polls with whole processes while the writers run. A read counts as broken if the command fails
  // or its output is not valid JSON, as a half-written pool file would cause.
  std::thread reader([&] {
    while (!done) {
      auto r = Run("pool-status");
      ++reads;
      if (r.status != 0 || !Json::accept(r.out)) ++broken_reads;
    }
  });
  std::vector<std::thread> writers;
  for (int i = 0; i < 50; ++i) {
    // i is captured by value because the loop variable changes while the threads run; each thread
    // thus sends its own nonce, p0 to p49, and no share is a duplicate.
    writers.emplace_back([&, i] {
      auto r = Run("pool-share", {"-worker-id", id, "-worker-token", token, "-nonce", "p" + std::to_string(i)});
      EXPECT_EQ(r.status, 0) << r.err;
    });
  }
  for (auto& t : writers) t.join();
  // Set after the writers have joined, so the reader keeps polling through all the writes; it must
  // be joined too before its std::thread is destroyed.
  done = true;
  reader.join();
  EXPECT_EQ(broken_reads.load(), 0);
  // Without at least one read, zero broken reads would prove nothing.
  EXPECT_GT(reads.load(), 0);
  const Json cfg = Json::parse(ReadAll(file));
  // A lost update, where two processes load the same file and the later save drops the earlier
  // share, would leave this below 50.
  EXPECT_EQ(cfg["workers"][1]["accepted_shares"], 50);
  EXPECT_EQ(cfg["shares"].size(), 50u);
}

}  // namespace
}  // namespace kwo::cmd
