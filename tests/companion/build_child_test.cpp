// The build child runner and the one-shot answers, against a stand-in child that acts by the
// request's "selected_gidx" (fake_child/fake_build_child.cpp): real processes, real pipes, real
// crash-log files.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include <nlohmann/json.hpp>

#include "companion/build_transfer.h"
#include "companion/child_run.h"
#include "companion/read_json.h"
#include "companion/scan_request.h"
#include "support/build_paths.h"
#include "support/tempdir.h"

namespace kwo::companion {
namespace {

using Json = nlohmann::json;

const std::string kFake = KWO_FAKE_BUILD_CHILD;
// Sent as the mnemonic in each request() text, so finding it in a crash log proves that the
// request leaked there.
constexpr std::string_view kSecretWords = "zebra-secret-word-never-logged";

std::string request(uint64_t gidx) {
  return Json({{"selected_gidx", gidx}, {"mnemonic", std::string(kSecretWords)}}).dump();
}

// A file that cannot be opened reads as empty text, the same as an empty file.
std::string slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Keeps only the permission bits. A failed stat gives 0, which matches neither of the modes
// expected below.
unsigned modeOf(const std::string& p) {
  struct stat st{};
  return ::stat(p.c_str(), &st) == 0 ? unsigned(st.st_mode & 0777) : 0u;
}

// Points the crash logs (and any child's FAKE_CHILD_LOG) into a fresh directory for one test.
class CacheHome {
 public:
  // The environment belongs to the whole process and is inherited by children, so this object must
  // exist before a child is started or a log is written. setenv copies its text, so the temporary
  // paths need to live only through the call.
  CacheHome() {
    ::setenv("XDG_CACHE_HOME", (tmp_ / "cache").c_str(), 1);
    ::setenv("FAKE_CHILD_LOG", (tmp_ / "runs.log").c_str(), 1);
  }
  // Runs before tmp_ is destroyed, so the variables are gone before the directory is. They are
  // unset, not put back to an earlier value.
  ~CacheHome() {
    ::unsetenv("XDG_CACHE_HOME");
    ::unsetenv("FAKE_CHILD_LOG");
  }
  // The path below the cache home where the crash-log writer must put its files; the tests compare
  // it with the parent of the reported path.
  std::string logDir() const { return tmp_ / "cache/KWO/Companion/logs"; }
  std::string runs() const { return slurp(tmp_ / "runs.log"); }

 private:
  kwo::testing::TempDir tmp_;
};

// With -0, env prints its environment with a zero byte after each entry. It would take a further
// argument as an assignment or a program to run, so a plain listing also shows that only one
// argument was passed.
TEST(BuildChildRunner, ChildGetsOneArgumentAndTheBuildEnvironment) {
  const std::string program = "/usr/bin/env";
  auto run = clientRunCommandWithTimeout({.program = program, .command = "-0", .input = ""}, 0);
  ASSERT_FALSE(run.err) << run.err->message();
  // The closing zero byte is part of the search, so a longer value that merely starts with these
  // digits does not match. It is added as a character because a zero inside the literal would end
  // the text early.
  EXPECT_NE(run.stdoutText.find(std::string("KWO_LATTICE_MIN_THREAD_STACK_BYTES=536870912") + '\0'), std::string::npos);
  EXPECT_NE(run.stdoutText.find(std::string("KWO_WINDOWS_STACK_SAFE=1") + '\0'), std::string::npos);
}

TEST(BuildChildRunner, RunErrorsNameTheEnd) {
  struct Case {
    uint64_t gidx;
    std::string err;  // empty: none
    // Stays 0 when the child exits by itself, even with a failure status; only a death by signal
    // sets it.
    int signal;
  } cases[] = {
      {0, "", 0},
      {3, "exit status 1", 0},
      {4, "signal: segmentation fault", SIGSEGV},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.gidx);
    const std::string in = request(c.gidx);
    auto run = clientRunCommandWithTimeout({.program = kFake, .command = "client-build-transfer-oneshot", .input = in}, 0);
    EXPECT_FALSE(run.timedOut);
    EXPECT_EQ(run.err ? run.err->message() : "", c.err);
    EXPECT_EQ(run.termSignal, c.signal);
  }
  // A program that cannot be started is reported through the same err member as a bad exit, with
  // its path in the message.
  auto missing = clientRunCommandWithTimeout({.program = "/nonexistent/kwo", .command = "x", .input = "{}"}, 0);
  ASSERT_TRUE(missing.err);
  EXPECT_EQ(missing.err->message(), "fork/exec /nonexistent/kwo: No such file or directory");
}

// A child that fills both output pipes before it reads a byte, against a 100 MB request: the runner
// must keep reading while it writes.
TEST(BuildChildRunner, LargeRequestAgainstChildThatWritesFirst) {
  ::setenv("FAKE_CHILD_WRITE_FIRST", "1", 1);
  const std::string in(100'000'000, 'r');
  auto run = clientRunCommandWithTimeout({.program = kFake, .command = "client-build-transfer-oneshot", .input = in}, 0);
  ::unsetenv("FAKE_CHILD_WRITE_FIRST");
  ASSERT_FALSE(run.err) << run.err->message();
  // The child's early text is 128 KiB inside a 13-byte JSON frame, newline included, so 131072 +
  // 13 = 131085 bytes must arrive with none lost.
  EXPECT_EQ(run.stdoutText.size(), 128 * 1024 + std::string("{\"early\":\"\"}\n").size());
  // The child reports how much input it read, which shows that the whole request reached it after
  // its early output.
  EXPECT_NE(run.stderrText.find("read 100000000"), std::string::npos);
}

TEST(BuildChildRunner, PositiveTimeoutKillsAHangingChild) {
  CacheHome home;
  const std::string in = request(5);
  auto run = clientRunCommandWithTimeout({.program = kFake, .command = "client-build-transfer-oneshot", .input = in}, 1);
  EXPECT_TRUE(run.timedOut);
  ASSERT_TRUE(run.err);
  EXPECT_EQ(run.err->message(), "signal: killed");
  // Reaped before the runner returned: the process id names nothing any more.
  ASSERT_GT(run.pid, 0);
  // Signal 0 sends nothing and only asks whether the process exists. A killed child that nobody
  // had waited for would still be found, so ESRCH proves the wait took place. The pid is asserted
  // positive first because kill gives zero and negative values other meanings, such as process
  // groups.
  EXPECT_EQ(::kill(run.pid, 0), -1);
  EXPECT_EQ(errno, ESRCH);

  // The same hang seen one layer up: a timeout becomes 504, apart from the 502 given for a child
  // that fails by itself.
  auto answer = runBuildTransferSubprocess(in, kFake, 1);
  EXPECT_EQ(answer.status, 504);
  EXPECT_EQ(answer.answer["error"],
            "Local build_transfer subprocess timed out before producing raw_tx_hex. timeout_seconds=1");
  EXPECT_EQ(answer.answer["no_broadcast"], true);
}

// The one-shot child's end decides the answer: 200 for status 0 whatever it printed, 502 with the
// composed error, tails and crash log otherwise.
TEST(BuildTransferSubprocess, AnswersByChildEnd) {
  CacheHome home;
  {
    SCOPED_TRACE("error object, status 1");
    auto a = runBuildTransferSubprocess(request(1), kFake);
    EXPECT_EQ(a.status, 502);
    const std::string err = a.answer["error"];
    // The child's own "error" member wins over the exit status here; "exit status 1" appears only
    // in the crash log's run_error line.
    EXPECT_TRUE(err.ends_with(" Last error: x")) << err;
    EXPECT_TRUE(err.starts_with("Local build_transfer subprocess failed before raw_tx_hex was produced."));
    EXPECT_EQ(a.answer["no_broadcast"], true);
    EXPECT_EQ(a.answer["child_gidx"], 1);
    EXPECT_EQ(a.answer["native_stderr_tail"], "prover note: ring of 8\n");
    // An assertion that stops the test, because the next line converts the member to a string.
    ASSERT_TRUE(a.answer.contains("crash_log"));
    const std::string path = a.answer["crash_log"];
    EXPECT_EQ(std::filesystem::path(path).parent_path(), home.logDir());
    EXPECT_TRUE(std::filesystem::path(path).filename().string().starts_with("build-transfer-"));
    // Log and directory are open to their owner only, since the log holds the child's raw output.
    EXPECT_EQ(modeOf(path), 0600u);
    EXPECT_EQ(modeOf(home.logDir()), 0700u);
    const std::string log = slurp(path);
    // The captured stderr already ends in a newline and the writer adds one more, hence the blank
    // line before the stdout section.
    EXPECT_TRUE(log.starts_with("KWO R114by isolated /build-transfer failure\n"
                                "version=kwoR1Cr1j-cn-dashboard-balance-qr-autolock-polish-v1\n"
                                "mainnet_balance_freeze_sync_marker=KWO_MAINNET_BALANCE_FREEZE_SYNC_CK=1\n"
                                "marker=KWO_BUILD_TRANSFER_SUBPROCESS=1\n"
                                "soft_tx_vweight=8000000\n"
                                "max_tx_vweight=75000000\n"
                                "hard_tx_vweight=75000000\n"
                                "max_tx_vweight_marker=KWO_R1C22F_VWEIGHT_SOFT_8M_HARD_75M=1\n"
                                "soft_tx_vweight_marker=KWO_VWEIGHT_SOFT_CAP_8M=1\n"
                                "no_broadcast=true\n"
                                "run_error=exit status 1\n"
                                "\n--- stderr ---\nprover note: ring of 8\n\n"
                                "\n--- stdout ---\n{\"child_gidx\":1,\"error\":\"x\"}\n\n"))
        << log;
    EXPECT_EQ(log.find(kSecretWords), std::string::npos);
  }
  {
    SCOPED_TRACE("SIGSEGV, empty output");
    auto a = runBuildTransferSubprocess(request(4), kFake);
    EXPECT_EQ(a.status, 502);
    const std::string err = a.answer["error"];
    // With no error object on stdout, the text falls back to how the process ended.
    EXPECT_TRUE(err.ends_with(" Last error: signal: segmentation fault")) << err;
    // An empty stderr leaves the member out instead of giving an empty string.
    EXPECT_FALSE(a.answer.contains("native_stderr_tail"));
    EXPECT_TRUE(a.answer.contains("crash_log"));
  }
  {
    SCOPED_TRACE("our fatal handler on stderr");
    auto a = runBuildTransferSubprocess(request(8), kFake);
    EXPECT_EQ(a.status, 502);
    const std::string err = a.answer["error"];
    // The handler's report must be carried into the error text itself, at least as far as the
    // start of its register lines.
    EXPECT_NE(err.find(" Last stderr: fatal error: SIGSEGV\nrip 0x"), std::string::npos) << err;
    EXPECT_TRUE(a.answer.contains("native_stderr_tail"));
  }
  {
    SCOPED_TRACE("not JSON, status 0");
    auto a = runBuildTransferSubprocess(request(2), kFake);
    EXPECT_EQ(a.status, 200);
    // Comparing the whole object shows that unreadable output adds neither an error nor a crash
    // log when the status is 0.
    EXPECT_EQ(a.answer, Json({{"build_transfer_subprocess", true},
                              {"r1c20h_single_clean_transfer_output_marker", "KWO_R1C20H_SINGLE_CLEAN_TRANSFER_OUTPUT=1"}}));
  }
  {
    SCOPED_TRACE("success");
    auto a = runBuildTransferSubprocess(request(100), kFake);
    EXPECT_EQ(a.status, 200);
    EXPECT_EQ(a.answer["raw_tx_hex"], "00ab");
    EXPECT_EQ(a.answer["argv1"], "client-build-transfer-oneshot");
    EXPECT_EQ(a.answer["build_transfer_subprocess"], true);
  }
  // The blocks above share one cache home, so this goes over the logs of all their failing runs.
  for (const auto& e : std::filesystem::directory_iterator(home.logDir()))
    EXPECT_EQ(slurp(e.path()).find(kSecretWords), std::string::npos) << e.path();
}

// The real build children read their request off standard input as they decode it: every refusal
// is the one the whole input, held, gives; a request that decodes reaches the
// build (the candidate command then asks for its selected_gidx); what follows the value is read
// to the end, so the writer never meets a closed pipe.
TEST(BuildChildReader, StreamedInputAnswersAsHeld) {
  const std::string kwo = ::kwo::testing::BinDir() + "/kwo";
  // Longer than a pipe holds and than one piece of the reader (the cut at the limit is the
  // reader's own test: a 128 MiB input costs a child seconds).
  const std::string pad(size_t(1) << 20, ' ');
  // A single text of 1 MiB, so one JSON token has to be put together across many reads, whereas
  // pad only pushes the interesting bytes further back.
  const std::string memo(size_t(1) << 20, 'm');
  struct Case {
    const char* name;
    std::string in;
  } cases[] = {
      {"empty", ""},
      {"blank, long", pad},
      {"cut short", pad + R"({"network":"mainnet","memo":"ab)"},
      {"cut short inside the output list", R"({"outputs":[{"gidx":1},{"gidx":)"},
      {"bad syntax", pad + R"({"a" 1})"},
      {"a member of the wrong kind", R"({"memo":")" + memo + R"(","amount":"ten"})"},
      {"an output of the wrong kind", R"({"outputs":[{"gidx":1},{"gidx":-1}]})"},
      {"nesting past the bound", pad + R"({"quote":)" + std::string(200, '[')},
      {"a long request that decodes", R"({"memo":")" + memo + R"(","outputs":[{"gidx":4}]})" + pad + "trailing {["},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // What the held input decodes to.
    clientTransferRequest held;
    // The expected outcome comes from decoding the same bytes in one piece with the same request
    // fields, so the table needs no error texts of its own.
    JSONFields fields;
    held.bindJSON(fields);
    const Status want = decodeClientJSON(c.in, fields);
    auto run = clientRunCommandWithTimeout(
        {.program = kwo, .command = "client-build-transfer-candidate-oneshot", .input = c.in}, 0);
    ASSERT_TRUE(run.err);
    // Inputs that decode also end with status 1, because none of them carries a selected_gidx.
    EXPECT_EQ(run.err->message(), "exit status 1") << run.stderrText;
    // Parsing with exceptions off turns bad output into a discarded value, which the next
    // assertion reports together with the text.
    const Json a = Json::parse(run.stdoutText, nullptr, false);
    ASSERT_TRUE(a.is_object()) << run.stdoutText;
    // A Status that tests true means success. The answer then comes from the later selected_gidx
    // check and lacks the payload marker that decode refusals carry.
    if (want) {
      EXPECT_EQ(a, Json({{"error", "candidate subprocess requires selected_gidx"},
                         {"marker", "KWO_BUILD_TRANSFER_CANDIDATE_SUBPROCESS=1"}}));
      continue;
    }
    EXPECT_EQ(a, Json({{"error", want.error().message()},
                       {"marker", "KWO_BUILD_TRANSFER_CANDIDATE_SUBPROCESS=1"},
                       {"r1z8_wallet_lite_build_payload_slim_marker",
                        "KWO_CURRENT_RELEASE_WALLET_LITE_BUILD_PAYLOAD_SLIM_JSON_EOF_R1Z8=1"}}));
  }
  // The one-shot child reads the same way and answers with its own marker.
  auto run = clientRunCommandWithTimeout(
      {.program = kwo, .command = "client-build-transfer-oneshot", .input = pad + R"({"memo":"ab)"}, 0);
  EXPECT_EQ(Json::parse(run.stdoutText, nullptr, false),
            Json({{"error", "unexpected EOF"},
                  {"marker", "KWO_BUILD_TRANSFER_SUBPROCESS=1"},
                  {"r1z8_wallet_lite_build_payload_slim_marker",
                   "KWO_CURRENT_RELEASE_WALLET_LITE_BUILD_PAYLOAD_SLIM_JSON_EOF_R1Z8=1"}}));
}

// No directory can be made below a regular file, whatever rights the user running the test has, so
// the failure does not depend on permissions. An empty path is the writer's sign that no log was
// made.
TEST(BuildTransferCrashLog, SkippedWhenTheDirectoryCannotBeMade) {
  kwo::testing::TempDir tmp;
  const std::string blocker = tmp / "file";
  std::ofstream(blocker) << "x";
  ::setenv("XDG_CACHE_HOME", blocker.c_str(), 1);
  EXPECT_EQ(writeBuildTransferCrashLog("e", "o", std::nullopt), "");
  ::unsetenv("XDG_CACHE_HOME");
}

TEST(BuildTransferCrashLog, TailsAreTheLast16000Bytes) {
  CacheHome home;
  // Of these 36000 bytes exactly the final 16000 are "b", so a tail one byte too long would show
  // an "a" and one too short would miss a "b".
  const std::string err = std::string(20000, 'a') + std::string(16000, 'b');
  const std::string path = writeBuildTransferCrashLog(err, "", std::nullopt);
  ASSERT_FALSE(path.empty());
  const std::string log = slurp(path);
  // Without a run error there is no run_error line, and an empty stdout gets no section, so the
  // log ends right after the stderr tail.
  EXPECT_TRUE(log.ends_with("no_broadcast=true\n\n--- stderr ---\n" + std::string(16000, 'b') + "\n"));
}

}  // namespace
}  // namespace kwo::companion
