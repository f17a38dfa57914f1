// NewService on real files, with the environment changed only inside forked children so that one
// case's KWO_ENV or key variable never leaks into another.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "base/console.h"
#include "cli/flagset.h"
#include "product/service/secret_flags.h"
#include "product/service/service.h"
#include "product/support/schema_list.h"
#include "support/tempdir.h"

namespace kwo::product::service {
namespace {

namespace fs = std::filesystem;
using Env = std::vector<std::pair<std::string, std::string>>;

// The child unsets these before applying its own env, so values from the shell running the tests
// cannot decide a case. A variable outside this list, such as SMTP_PASS, is inherited unless the
// case sets it.
const char* const kRuntimeVars[] = {"KWO_ENV", "KWO_MODE", "APP_ENV", "DEPLOY_ENV", "DEV_RETURN_EMAIL_TOKENS",
                                    "KWO_DATA_ENCRYPTION_KEY"};
// 64 hex digits, the text form of 32 bytes. The same string serves as a config field, a variable
// and a key file's content.
const std::string kHexKey(64, 'a');

// What one NewService call in a child showed: its error text (empty on success), the console lines
// and, on success, whatever probe read from the service.
struct Outcome {
  std::string error;
  std::string lines;
  std::string probe;
};

// Runs NewService(cfg) in a forked child with exactly env among the runtime variables.
Outcome NewServiceInChild(const Env& env, const Config& cfg,
                          std::function<std::string(Service&)> probe = nullptr) {
  // The pipe is the only way back from the child, which is why probes return a string rather than
  // an object.
  int fds[2];
  if (::pipe(fds) != 0) ADD_FAILURE() << "pipe";
  pid_t pid = ::fork();
  // Everything in this branch, including the environment and the console sink, dies with the
  // child. It leaves through _exit, so neither the service's destructor nor the exit handlers
  // copied from the parent's test run are executed.
  if (pid == 0) {
    ::close(fds[0]);
    // Clearing comes before setting; the other way round would wipe the values the case asked for.
    for (const char* v : kRuntimeVars) ::unsetenv(v);
    for (const auto& [k, v] : env) ::setenv(k.c_str(), v.c_str(), 1);
    std::string lines;
    // The sink has to be in place before NewService runs, because the start-up warnings are
    // printed during that call.
    console::SetSinkForTest([&](const std::string& l) { lines += l; });
    auto svc = NewService(cfg);
    std::string err = svc ? "" : svc.error().message();
    std::string pr = (svc && probe) ? probe(**svc) : "";
    // The layout is error, NUL, lines, NUL, probe. The separators are chars, since appending the
    // literal "\0" would add nothing.
    std::string out = err + '\0' + lines + '\0' + pr;
    size_t off = 0;
    // A write to a pipe may take fewer bytes than offered, so the loop advances by what was
    // accepted and stops on an error.
    while (off < out.size()) {
      ssize_t n = ::write(fds[1], out.data() + off, out.size() - off);
      if (n <= 0) break;
      off += static_cast<size_t>(n);
    }
    ::_exit(0);
  }
  ::close(fds[1]);
  std::string all;
  char buf[4096];
  // Reading ends when the last write end closes, which is why the parent has just closed its own
  // copy; otherwise read would wait forever. Draining before waitpid matters too: a child with
  // more output than the pipe holds would block in write while the parent waited for its exit.
  for (ssize_t n; (n = ::read(fds[0], buf, sizeof buf)) > 0;) all.append(buf, static_cast<size_t>(n));
  ::close(fds[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  // A child that crashed or was killed by a signal fails the test here, even if its output looks
  // complete.
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  Outcome o;
  // Only the first two NULs split the output, so a probe may contain NULs itself. When the first
  // is missing, the second search starts from 0 and finds nothing either.
  size_t a = all.find('\0'), b = all.find('\0', a == std::string::npos ? 0 : a + 1);
  // Output without both separators gives an Outcome with all three strings empty.
  if (a == std::string::npos || b == std::string::npos) return o;
  o.error = all.substr(0, a);
  o.lines = all.substr(a + 1, b - a - 1);
  o.probe = all.substr(b + 1);
  return o;
}

// Replaces any previous content. The stream closes at the end of the function, so the text is on
// file before NewService reads it.
void WriteFile(const std::string& path, const std::string& text) {
  std::ofstream f(path);
  f << text;
}

// GoogleTest builds a new fixture object for each test, so each one starts with its own temporary
// directory.
class NewServiceTest : public ::testing::Test {
 protected:
  // A config that starts without a key warning. Neither parent directory exists yet, so NewService
  // has to create both chains itself.
  Config Base() const {
    Config c;
    c.DBPath = dir_ / "data/merchant/merchantd.sqlite";
    c.WalletsRoot = dir_ / "wallets/root";
    c.DataEncryptionKey = kHexKey;
    return c;
  }
  kwo::testing::TempDir dir_;
};

TEST_F(NewServiceTest, RefusalsComeInOrder) {
  // Both paths are blank, yet only the database path is reported, which shows that it is checked
  // first.
  Config blank;
  blank.DBPath = "  ";
  blank.WalletsRoot = " ";
  EXPECT_EQ(NewServiceInChild({}, blank).error, "db path required");

  Config noRoot = Base();
  noRoot.WalletsRoot = "\t";
  EXPECT_EQ(NewServiceInChild({}, noRoot).error, "wallets root required");

  // The switch is refused in production before anything touches the disk.
  Outcome dev = NewServiceInChild({{"KWO_ENV", "production"}, {"DEV_RETURN_EMAIL_TOKENS", " YES "}}, Base());
  // The value " YES " still switches it on: surrounding spaces and letter case do not matter.
  EXPECT_EQ(dev.error, "DEV_RETURN_EMAIL_TOKENS is forbidden when KWO_ENV/KWO_MODE/APP_ENV is production");
  EXPECT_FALSE(fs::exists(dir_ / "data"));
  EXPECT_FALSE(fs::exists(dir_ / "wallets"));

  // Values that do not switch it on leave production start-up alone.
  for (const char* off : {"on", "2"}) {
    Outcome o = NewServiceInChild({{"KWO_ENV", "production"}, {"DEV_RETURN_EMAIL_TOKENS", off}}, Base());
    EXPECT_EQ(o.error, "") << off;
    EXPECT_EQ(o.lines.find("DEV_RETURN_EMAIL_TOKENS"), std::string::npos) << off;
  }
}

TEST_F(NewServiceTest, DataEncryptionKeySources) {
  Config noKey = Base();
  noKey.DataEncryptionKey.clear();
  // APP_ENV alone is enough to make this a production start; KWO_ENV is not set.
  Outcome prod = NewServiceInChild({{"APP_ENV", "production"}}, noKey);
  EXPECT_EQ(prod.error,
            "production merchantd requires a data encryption key; set -data-encryption-key-file or "
            "KWO_DATA_ENCRYPTION_KEY");
  // Refused before anything is created: no store, no directory.
  EXPECT_FALSE(fs::exists(noKey.DBPath)) << "a start refused for its key creates no store";
  EXPECT_FALSE(fs::exists(fs::path(noKey.DBPath).parent_path())) << "nor the store's directory";

  auto hasKey = [](Service& s) { return std::string(s.Store().hasDataEncryptionKey() ? "key" : "none"); };
  // The config names no variable here, and KWO_DATA_ENCRYPTION_KEY is consulted all the same.
  Outcome fromDefaultVar = NewServiceInChild({{"KWO_ENV", "production"}, {"KWO_DATA_ENCRYPTION_KEY", kHexKey}},
                                             noKey, hasKey);
  EXPECT_EQ(fromDefaultVar.error, "");
  EXPECT_EQ(fromDefaultVar.probe, "key");

  Config namedVar = noKey;
  // Naming a variable replaces the default one: the key comes from MERCHANT_KEY although
  // KWO_DATA_ENCRYPTION_KEY is set as well.
  namedVar.DataEncryptionKeyEnv = "MERCHANT_KEY";
  Outcome named = NewServiceInChild({{"MERCHANT_KEY", kHexKey}, {"KWO_DATA_ENCRYPTION_KEY", "ignored"}}, namedVar,
                                    hasKey);
  EXPECT_EQ(named.error, "");
  EXPECT_EQ(named.probe, "key");

  Config blankFile = noKey;
  blankFile.DataEncryptionKeyFile = dir_ / "key.txt";
  // A configured file is binding. Once trimmed this one is empty, and the start fails instead of
  // falling back to the good key in the variable.
  WriteFile(blankFile.DataEncryptionKeyFile, "  \n\t \n");
  EXPECT_EQ(NewServiceInChild({{"KWO_DATA_ENCRYPTION_KEY", kHexKey}}, blankFile).error,
            "secret file " + blankFile.DataEncryptionKeyFile + " is empty");

  Config missingFile = noKey;
  missingFile.DataEncryptionKeyFile = dir_ / "absent.key";
  // rfind with position 0 is a starts-with test; the reason that follows the file name is left
  // open.
  EXPECT_EQ(NewServiceInChild({}, missingFile).error.rfind("read secret file " + missingFile.DataEncryptionKeyFile, 0),
            0u);

  // Outside production a missing key starts the service, and says what that costs.
  Outcome dev = NewServiceInChild({}, noKey, hasKey);
  EXPECT_EQ(dev.error, "");
  EXPECT_EQ(dev.probe, "none");
  // The whole console output is compared, so one more warning in a plain development start would
  // fail here.
  EXPECT_EQ(dev.lines,
            "[WARN] no data encryption key: 2FA enrolment is refused and webhook secrets are stored unsealed\n");
}

TEST_F(NewServiceTest, SecretsResolveWithoutBeingShown) {
  Config c = Base();
  c.DataEncryptionKey.clear();
  c.DataEncryptionKeyFile = dir_ / "data.key";
  // The line breaks around the key, like the spaces around the admin token below, must be gone
  // from the resolved values.
  WriteFile(c.DataEncryptionKeyFile, "\n" + kHexKey + "\n");
  c.AdminTokenFile = dir_ / "admin.token";
  WriteFile(c.AdminTokenFile, " admin-secret-1 \n");
  c.ScannerTokenEnv = "SCANNER_TOKEN";
  c.RPCTokenEnv = "NODE_TOKEN";
  c.SMTPPassFile = dir_ / "smtp.pass";
  WriteFile(c.SMTPPassFile, "smtp-secret-3\n");
  c.ListenAddr = "0.0.0.0:8390";
  Outcome o = NewServiceInChild(
      {{"SCANNER_TOKEN", "scanner-secret-2"}, {"NODE_TOKEN", "node-secret-4"}, {"DEV_RETURN_EMAIL_TOKENS", "1"}}, c,
      [](Service& s) {
        // The fifth field, config().RPCToken, is expected to be empty, hence the two adjacent bars
        // in the expected text; the sixth is the token held by the RPC client.
        const Config& k = s.config();
        return k.AdminToken + "|" + k.ScannerToken + "|" + k.SMTPPass + "|" + k.DataEncryptionKey + "|" +
               k.RPCToken + "|" + s.rpc().Token;
      });
  ASSERT_EQ(o.error, "");
  // The node token reaches the client only.
  EXPECT_EQ(o.probe, "admin-secret-1|scanner-secret-2|smtp-secret-3|" + kHexKey + "||node-secret-4");
  for (const char* secret : {"admin-secret", "scanner-secret", "smtp-secret", "node-secret"})
    EXPECT_EQ(o.lines.find(secret), std::string::npos) << secret;
  EXPECT_EQ(o.lines.find(kHexKey), std::string::npos);

  // An empty variable that is named is an error, not an absent secret.
  Config emptyVar = Base();
  emptyVar.SMTPPassEnv = "SMTP_PASS";
  EXPECT_EQ(NewServiceInChild({{"SMTP_PASS", " "}}, emptyVar).error,
            "environment variable SMTP_PASS is set but empty");
}

TEST_F(NewServiceTest, EmailTokenEchoOnlyOnLoopbackListener) {
  // The allowed column is the probe's answer; ignoredWarning tells whether a second warning
  // follows the first. ":8390" names no host, which for a listener means all interfaces, so it
  // does not count as loopback.
  struct Case {
    const char* listen;
    const char* allowed;
    bool ignoredWarning;
  } cases[] = {
      {"0.0.0.0:8390", "no", true},
      {":8390", "no", true},
      {"192.0.2.10:8390", "no", true},
      {"127.0.0.1:8390", "yes", false},
      {"[::1]:8390", "yes", false},
  };
  const std::string on =
      "[WARN] DEV_RETURN_EMAIL_TOKENS is on: e-mail tokens appear in API answers (loopback listener only)\n";
  for (const auto& tc : cases) {
    Config c = Base();
    c.ListenAddr = tc.listen;
    Outcome o = NewServiceInChild({{"DEV_RETURN_EMAIL_TOKENS", "true"}}, c,
                                  [](Service& s) { return std::string(s.emailTokenEchoAllowed() ? "yes" : "no"); });
    // A listener that is not loopback disables the echo but does not stop the service from
    // starting.
    ASSERT_EQ(o.error, "") << tc.listen;
    EXPECT_EQ(o.probe, tc.allowed) << tc.listen;
    std::string want = on;
    if (tc.ignoredWarning)
      want += std::string("[WARN] DEV_RETURN_EMAIL_TOKENS ignored: listener ") + tc.listen + " is not loopback\n";
    // Exact comparison also fixes the order: the switch is announced first, then reported as
    // ignored.
    EXPECT_EQ(o.lines, want) << tc.listen;
  }
  // Switch off: never, whatever the listener.
  Config c = Base();
  c.ListenAddr = "127.0.0.1:8390";
  Outcome off = NewServiceInChild({}, c, [](Service& s) { return std::string(s.emailTokenEchoAllowed() ? "yes" : "no"); });
  EXPECT_EQ(off.probe, "no");
  EXPECT_EQ(off.lines, "");
}

TEST_F(NewServiceTest, DefaultsFillOnlyWhatIsUnset) {
  using namespace std::chrono_literals;
  // The service is built in the test process this time, so its config and clients can be examined
  // directly.
  Config c = Base();
  // For durations, zero and negative values both count as unset, down to -5ns.
  c.RPCTimeout = -1s;
  c.WebhookInterval = 0s;
  c.WebhookHTTPTimeout = -5ns;
  c.DashboardSessionTTL = 0s;
  c.BackgroundSyncInterval = -1h;
  c.DefaultFeeSafety = -2;
  c.WebhookMaxAttempts = 0;
  c.SMTPPort = -1;
  c.DefaultCurrency = " ";
  c.BrandName = " \t";
  auto svc = NewService(c);
  ASSERT_TRUE(svc) << svc.error().message();
  const Config& k = (*svc)->config();
  EXPECT_EQ(k.RPCURL, "http://127.0.0.1:33555");
  EXPECT_EQ(k.RPCTimeout, 10s);
  // The clients are built from the config after the defaults are filled in; otherwise they would
  // carry the negative timeouts given above.
  EXPECT_EQ((*svc)->rpc().Timeout, 10s);
  EXPECT_EQ((*svc)->httpClient().options().timeout, 10s);
  EXPECT_EQ(k.WebhookInterval, 5s);
  EXPECT_EQ(k.WebhookHTTPTimeout, 10s);
  EXPECT_EQ(k.DashboardSessionTTL, 12h);
  EXPECT_EQ(k.BackgroundSyncInterval, 10s);
  EXPECT_EQ(k.DefaultFeeSafety, 1.5);
  EXPECT_EQ(k.WebhookMaxAttempts, 10);
  // The rule differs by field. Only a port of exactly 0 and an empty currency are replaced, so -1
  // and " " stay, while the blank brand name gives way to its default. The second config below
  // shows 0 becoming 587 and "" becoming KWO.
  EXPECT_EQ(k.SMTPPort, -1);
  EXPECT_EQ(k.DefaultCurrency, " ");
  EXPECT_EQ(k.BrandName, "KWO Wallet Console");
  EXPECT_EQ(k.BrandTagline, "Commercial control plane for KWO wallets");

  Config given = Base();
  // The first service is still open on the path from Base(), so the second gets a store file of
  // its own.
  given.DBPath = dir_ / "second.sqlite";
  // A positive timeout below one second is kept as given, not rounded up or replaced.
  given.RPCTimeout = 250ms;
  given.DefaultCurrency = "";
  given.SMTPPort = 0;
  given.BrandName = "Shop";
  auto second = NewService(given);
  ASSERT_TRUE(second) << second.error().message();
  EXPECT_EQ((*second)->config().RPCTimeout, 250ms);
  EXPECT_EQ((*second)->config().DefaultCurrency, "KWO");
  EXPECT_EQ((*second)->config().SMTPPort, 587);
  EXPECT_EQ((*second)->config().BrandName, "Shop");
}

TEST_F(NewServiceTest, DirectoriesAndDatabaseFileModes) {
  // A restrictive umask must not leave the operator with unreadable directories.
  mode_t old = ::umask(077);
  // Under umask 077 a plain mkdir with mode 0755 yields 0700, so the 0755 expected below requires
  // the mode to be set regardless of the umask.
  Config c = Base();
  auto svc = NewService(c);
  ::umask(old);
  // The umask belongs to the whole process, so it is restored before this assertion can leave the
  // test early.
  ASSERT_TRUE(svc) << svc.error().message();
  // Keeps the permission bits only. If stat fails, the zeroed struct makes the result 0, which
  // matches no expected mode.
  auto mode = [](const std::string& p) {
    struct stat st {};
    EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
    return st.st_mode & 0777;
  };
  // Intermediate directories are checked too, not just the last one of each path.
  for (const char* d : {"data", "data/merchant", "wallets", "wallets/root"}) EXPECT_EQ(mode(dir_ / d), 0755u) << d;
  EXPECT_EQ(mode(c.DBPath), 0600u);
  // Closed here because the next config uses the same database path.
  EXPECT_TRUE((*svc)->Close());

  // A file where a directory must go is the directory step's error.
  Config blocked = Base();
  // "plain" is a regular file, so "plain/wallets" cannot be created beneath it. The error is
  // matched by kind, not by its text.
  WriteFile(dir_ / "plain", "x");
  blocked.WalletsRoot = dir_ / "plain/wallets";
  auto refused = NewService(blocked);
  ASSERT_FALSE(refused);
  EXPECT_TRUE(Is(refused.error(), ErrCreateDir));
}

TEST_F(NewServiceTest, RuntimeStateBeforeAndAfterAPass) {
  auto svc = NewService(Base());
  ASSERT_TRUE(svc) << svc.error().message();
  RuntimeState rt = (*svc)->snapshotRuntime();
  // Before the first pass the time is the zero value, which the JSON writes as year 1. An empty
  // error is omitted from the JSON, while zero counters are still written.
  EXPECT_EQ(rt.LastPassAt, store::Time{});
  EXPECT_EQ(rt.LastError, "");
  EXPECT_EQ(rt.WalletsSynced + rt.IntentsRefreshed + rt.TransfersRefreshed + rt.EventsEmitted, 0);
  EXPECT_EQ(json::Marshal(RuntimeStateJSON(rt)),
            R"({"last_pass_at":"0001-01-01T00:00:00Z","wallets_synced":0,"payment_intents_refreshed":0,)"
            R"("transfers_refreshed":0,"events_emitted":0})");

  RuntimeState next;
  // 1767323045 is 2026-01-01T00:00:00Z (1767225600) plus 97445 seconds, that is one day, 3 hours,
  // 4 minutes and 5 seconds.
  next.LastPassAt = std::chrono::system_clock::time_point(std::chrono::seconds(1767323045));
  next.LastError = "sync wallet w1: boom";
  next.WalletsSynced = 3;
  next.TransfersRefreshed = 2;
  (*svc)->setRuntime(next);
  // Fields not assigned in next show up as 0, and last_error now appears between the time and the
  // counters.
  EXPECT_EQ(json::Marshal(RuntimeStateJSON((*svc)->snapshotRuntime())),
            R"({"last_pass_at":"2026-01-02T03:04:05Z","last_error":"sync wallet w1: boom","wallets_synced":3,)"
            R"("payment_intents_refreshed":0,"transfers_refreshed":2,"events_emitted":0})");
}

}  // namespace
}  // namespace kwo::product::service

namespace kwo::product::service {
namespace {

// The options hand every secret to NewService as given; only NewService reads files and variables.
TEST_F(NewServiceTest, SecretOptionsPassUnresolved) {
  Config c = Base();
  // Without a direct key, the key file option below is what NewService has to resolve.
  c.DataEncryptionKey.clear();
  // Inside this test, fs is the flag set and hides the filesystem alias.
  cli::FlagSet fs("merchantd");
  BindSecretFlags(fs, c);
  const std::string passFile = dir_ / "smtp.pass";
  WriteFile(passFile, "from-file\n");
  // Both spellings are used, "-name value" and "-name=value". The list holds options only, without
  // the program name.
  const std::vector<std::string> args = {"-smtp-pass-file", passFile, "-smtp-pass-env=MAIL_PASS",
                                         "-data-encryption-key-file=" + (dir_ / "absent.key"), "-admin-token-env",
                                         "ADMIN"};
  ASSERT_TRUE(fs.Parse(args));
  // The password file exists and is readable, yet parsing leaves the value empty and records only
  // the path.
  EXPECT_EQ(c.SMTPPass, "");
  EXPECT_EQ(c.SMTPPassFile, passFile);
  EXPECT_EQ(c.SMTPPassEnv, "MAIL_PASS");
  EXPECT_EQ(c.AdminTokenEnv, "ADMIN");
  // These three options were not given; binding the flags is what puts the default variable names
  // into the config.
  EXPECT_EQ(c.RPCTokenEnv, "KWO_RPC_TOKEN");
  EXPECT_EQ(c.ScannerTokenEnv, "KWO_SCANNER_TOKEN");
  EXPECT_EQ(c.DataEncryptionKeyEnv, "KWO_DATA_ENCRYPTION_KEY");

  // The missing key file surfaces from NewService with its name, not from the option parser.
  EXPECT_EQ(NewServiceInChild({}, c).error.rfind("read secret file " + (dir_ / "absent.key"), 0), 0u);
  // With the file option cleared and no key variable set, this is a development start without a
  // key, which is allowed. ADMIN is named but not set by this case, and that is no error, unlike a
  // variable that is set but blank.
  c.DataEncryptionKeyFile.clear();
  Outcome o = NewServiceInChild({{"MAIL_PASS", "from-env"}}, c, [](Service& s) { return s.config().SMTPPass; });
  EXPECT_EQ(o.error, "");
  // When both sources are given, the file wins over MAIL_PASS, and its trailing newline is
  // removed.
  EXPECT_EQ(o.probe, "from-file");
}

}  // namespace
}  // namespace kwo::product::service

namespace kwo::product::service {
namespace {

// The configured clock is the store's "now" too.
TEST_F(NewServiceTest, GivenClockReachesTheStore) {
  // Declared before the service so that it is destroyed after it: the config holds only a pointer
  // to this clock.
  ManualClock clock{std::chrono::system_clock::time_point(std::chrono::seconds(1767323045))};
  Config c = Base();
  c.clock = &clock;
  auto svc = NewService(c);
  ASSERT_TRUE(svc) << svc.error().message();
  // The addresses are compared, because a copied clock would not follow the Advance below.
  EXPECT_EQ(&(*svc)->clock(), &clock);
  store::Store& st = (*svc)->Store();
  store::Time t0 = clock.Now();
  ASSERT_TRUE(st.CreateMerchant({.ID = "mrc_1", .Name = "Shop", .State = "active", .CreatedAt = t0, .UpdatedAt = t0}));
  // The stored prefix is the first 12 characters, "kwo_live_012".
  const std::string key = "kwo_live_0123456789abcdef";
  ASSERT_TRUE(st.CreateAPIKey(
      {.ID = "key_1", .MerchantID = "mrc_1", .Label = "main", .Prefix = key.substr(0, 12), .CreatedAt = t0,
       .UpdatedAt = t0, .Plaintext = key}));
  // Moving five hours past t0 separates the time of use from the creation time, so a stamp left at
  // t0 cannot pass the last check.
  clock.Advance(std::chrono::hours(5));
  ASSERT_TRUE(st.AuthenticateAPIKey(key));
  // The clock stands still between the two calls, so whichever of them set the stamp, it must
  // equal the current time.
  auto again = st.AuthenticateAPIKey(key);
  ASSERT_TRUE(again && *again);
  EXPECT_EQ((*again)->key.LastUsedAt, clock.Now());
}

// The missing-index override reaches the store: a file whose old rows violate a guard refuses to
// start unless the operator asked for it.
TEST_F(NewServiceTest, MissingIndexOverrideReachesTheStore) {
  Config c = Base();
  // The raw SQL below opens this file before any service exists, so it sits directly in the
  // temporary directory; the nested directories of Base() are not there yet.
  c.DBPath = dir_ / "old.sqlite";
  // Both rows credit the same wallet, txid "aa" and gidx 3, but to different intents, pi_1 and
  // pi_2. The table has to exist before NewService so that the store meets the duplicate as old
  // data.
  ASSERT_TRUE(product::testing::RunRawSQL(
      c.DBPath,
      {"CREATE TABLE payment_credits (id TEXT PRIMARY KEY, merchant_id TEXT NOT NULL, "
       "payment_intent_id TEXT NOT NULL, wallet_id TEXT NOT NULL, txid TEXT NOT NULL DEFAULT '', "
       "gidx INTEGER NOT NULL DEFAULT 0, amount INTEGER NOT NULL, state TEXT NOT NULL, "
       "credited_at INTEGER NOT NULL DEFAULT 0, created_at INTEGER NOT NULL, updated_at INTEGER NOT NULL)",
       "INSERT INTO payment_credits (id, merchant_id, payment_intent_id, wallet_id, txid, gidx, amount, state, "
       "created_at, updated_at) VALUES ('cred_1', 'mrc_1', 'pi_1', 'wal_1', 'aa', 3, 5, 'credited', 1, 1), "
       "('cred_2', 'mrc_1', 'pi_2', 'wal_1', 'aa', 3, 5, 'credited', 1, 1)"}));
  auto refused = NewService(c);
  ASSERT_FALSE(refused);
  EXPECT_TRUE(Is(refused.error(), store::ErrMissingCriticalIndex));
  // Only this flag changes. The file and its duplicate rows are the same as in the refused start.
  c.AllowMissingCriticalIndexes = true;
  auto allowed = NewService(c);
  EXPECT_TRUE(allowed) << allowed.error().message();
}

}  // namespace
}  // namespace kwo::product::service
