/*
 * Exercises the settings loader from input text to its final targets. Defaults come first, then a
 * JSON file, environment variables and override pairs, each layer replacing what an earlier one
 * set; the merged result is then validated. Many cases go through Load by way of the fixture,
 * while others call decodeFile, applyEnv or parseBool directly to isolate one step. The last two
 * cases check how a Config is carried into node options and chain parameters, above all which
 * values leave the target as it was. The environment belongs to the whole process, so the fixture
 * clears it around each case.
 */
#include "config/config.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "config/apply.h"
#include "params/params.h"
#include "support/tempdir.h"

namespace kwo::config {
namespace {

// ClearEnv unsets just these names. A setting variable that a case uses but that is absent here
// would stay set for later cases in the same process.
const char* const kAllVariables[] = {
    "KWO_CHAIN_NETWORK",        "KWO_CHAIN_DATADIR",          "KWO_STORAGE_BACKEND",
    "KWO_STORAGE_PATH",         "KWO_STORAGE_CACHE_MB",       "KWO_STORAGE_SYNC",
    "KWO_MEMPOOL_MAX_BYTES",    "KWO_METRICS_ENABLE",         "KWO_METRICS_LISTEN",
    "KWO_P2P_RELAY",            "KWO_P2P_RELAY_AUTO",         "KWO_P2P_RELAY_BOOTSTRAP",
    "KWO_P2P_RELAY_PORT_MIN",   "KWO_P2P_RELAY_PORT_MAX",     "KWO_P2P_RELAY_PREFER_443",
    "KWO_P2P_RELAY_INSECURE_SKIP_VERIFY", "KWO_P2P_ADVERTISE", "KWO_P2P_TX_RATE_LIMIT",
    "KWO_P2P_TX_RATE_BURST",    "KWO_P2P_TX_RATE_LIMIT_PER_S",
};

// Every setting variable unset before and after each case, so cases see only what they set.
class ConfigTest : public ::testing::Test {
 protected:
  // Clearing first also removes values inherited from the shell that started the tests.
  void SetUp() override { ClearEnv(); }
  void TearDown() override { ClearEnv(); }
  // Static and callable in mid-case, so a table test can also reset the environment between its
  // rows.
  static void ClearEnv() {
    for (const char* v : kAllVariables) unsetenv(v);
  }
  // The last argument makes setenv replace a value that is already present.
  static void Env(const char* name, const char* value) { setenv(name, value, 1); }
  // Each call writes the same file name and truncates it, so a path returned earlier reads the
  // newest contents. The temporary stream is closed at the end of its statement, so the text is on
  // disk before the path is returned.
  std::string File(std::string_view contents) {
    const std::string path = dir_ / "kwo.json";
    std::ofstream(path, std::ios::binary) << contents;
    return path;
  }
  // Uses EXPECT because ASSERT cannot be used in a function that returns a value. A failed load is
  // recorded and an empty Config returned, so the caller's checks still run without touching a
  // missing result.
  Config MustLoad(std::string_view path, const Overrides& o = {}) {
    auto r = Load(path, o);
    EXPECT_TRUE(r) << r.error().message();
    return r ? r->config : Config{};
  }
  // GoogleTest builds a new fixture object for each test, so each one gets its own directory
  // object.
  testing::TempDir dir_;
};

TEST_F(ConfigTest, DefaultsAndBlankPathReadsNoFile) {
  // A path of only spaces and tabs counts as no path, so Load must succeed here rather than try to
  // open a file of that name.
  for (const char* path : {"", "   \t"}) {
    auto r = Load(path, {});
    ASSERT_TRUE(r) << r.error().message();
    const Config& c = r->config;
    EXPECT_FALSE(r->invalidJSON);
    EXPECT_EQ(c.Chain.Network, "mainnet");
    EXPECT_EQ(c.Chain.DataDir, "./data");
    EXPECT_TRUE(c.P2P.Relay.empty());
    EXPECT_TRUE(c.P2P.RelayAuto);
    EXPECT_TRUE(c.P2P.RelayBootstrap.empty());
    EXPECT_EQ(c.P2P.RelayPortMin, 8440);
    EXPECT_EQ(c.P2P.RelayPortMax, 8450);
    EXPECT_TRUE(c.P2P.RelayPrefer443);
    EXPECT_FALSE(c.P2P.RelayInsecureSkipVerify);
    EXPECT_EQ(c.Storage.Backend, "rocksdb");
    EXPECT_EQ(c.Storage.CacheMB, 512);
    EXPECT_EQ(c.Storage.Sync, "safe");
    EXPECT_FALSE(c.Metrics.Enable);
    EXPECT_EQ(c.Metrics.Listen, "127.0.0.1:19090");
    // Zero stands for "not set": ApplyToChainParameters shows that the chain's own limit then
    // stays.
    EXPECT_EQ(c.Mempool.MaxBytes, 0u);
  }
}

// A named file that cannot be opened makes Load fail, unlike a file with broken JSON, which is
// reported in the result while loading goes on.
TEST_F(ConfigTest, MissingFileIsAReadError) {
  auto r = Load(dir_ / "absent.json", {});
  ASSERT_FALSE(r);
  const std::string msg = r.error().message();
  // Searching backwards from position 0 can match only at the start, so this is a prefix test.
  EXPECT_EQ(msg.rfind("read config file: ", 0), 0u) << msg;
  EXPECT_NE(msg.find("No such file or directory"), std::string::npos) << msg;
}

// One setting climbs through the layers: the default 512 becomes 128 from the file, 256 from the
// environment and 64 from the override. The variable stays set to the end, so the empty override
// falls back to 256 and not to the file's 128.
TEST_F(ConfigTest, CacheSizePrecedence) {
  const std::string path = File(R"({"storage":{"cache_mb":128}})");
  EXPECT_EQ(MustLoad(path).Storage.CacheMB, 128);
  Env("KWO_STORAGE_CACHE_MB", "256");
  EXPECT_EQ(MustLoad(path).Storage.CacheMB, 256);
  EXPECT_EQ(MustLoad(path, {{"storage.cache_mb", "64"}}).Storage.CacheMB, 64);
  // An empty override changes nothing.
  EXPECT_EQ(MustLoad(path, {{"storage.cache_mb", ""}}).Storage.CacheMB, 256);
}

// A value that does not parse is dropped without an error and the default stays, which is why some
// rows expect 512 or 8440.
TEST_F(ConfigTest, ValueRulesFromTheEnvironment) {
  struct Case {
    const char* var;
    const char* value;
    std::function<bool(const Config&)> want;
  };
  // The limits of the number types are covered too: 9223372036854775808 is one more than a signed
  // 64-bit integer holds and is dropped, while 18446744073709551615 is the largest unsigned one
  // and is kept. A leading plus is accepted for the signed cache size but not for the unsigned
  // byte limit.
  const std::vector<Case> cases = {
      // The untrimmed integer rule: a leading blank makes the value fail.
      {"KWO_STORAGE_CACHE_MB", " 64", [](const Config& c) { return c.Storage.CacheMB == 512; }},
      {"KWO_STORAGE_CACHE_MB", "+64", [](const Config& c) { return c.Storage.CacheMB == 64; }},
      {"KWO_STORAGE_CACHE_MB", "9223372036854775808", [](const Config& c) { return c.Storage.CacheMB == 512; }},
      {"KWO_P2P_RELAY_PORT_MIN", "100 ", [](const Config& c) { return c.P2P.RelayPortMin == 8440; }},
      // The trimmed ones accept it.
      {"KWO_P2P_TX_RATE_BURST", " 4", [](const Config& c) { return c.P2P.TxRateBurst == 4; }},
      {"KWO_P2P_TX_RATE_LIMIT", " 7\t", [](const Config& c) { return c.P2P.TxRateLimitPerS == 7; }},
      {"KWO_P2P_TX_RATE_LIMIT_PER_S", "7", [](const Config& c) { return c.P2P.TxRateLimitPerS == 0; }},
      {"KWO_MEMPOOL_MAX_BYTES", " 1000 ", [](const Config& c) { return c.Mempool.MaxBytes == 1000; }},
      {"KWO_MEMPOOL_MAX_BYTES", "+1000", [](const Config& c) { return c.Mempool.MaxBytes == 0; }},
      {"KWO_MEMPOOL_MAX_BYTES", "18446744073709551615",
       [](const Config& c) { return c.Mempool.MaxBytes == 18446744073709551615u; }},
      // The metrics switch knows no "y"; the boolean with fallback does.
      {"KWO_METRICS_ENABLE", "y", [](const Config& c) { return !c.Metrics.Enable; }},
      {"KWO_METRICS_ENABLE", " ON ", [](const Config& c) { return c.Metrics.Enable; }},
      {"KWO_P2P_RELAY_INSECURE_SKIP_VERIFY", "y", [](const Config& c) { return c.P2P.RelayInsecureSkipVerify; }},
      {"KWO_P2P_RELAY_AUTO", "maybe", [](const Config& c) { return c.P2P.RelayAuto; }},
      {"KWO_P2P_RELAY_AUTO", " Off", [](const Config& c) { return !c.P2P.RelayAuto; }},
      {"KWO_P2P_RELAY", " , ,", [](const Config& c) { return c.P2P.Relay.empty(); }},
      {"KWO_P2P_RELAY_BOOTSTRAP", "a:1, b:2,,",
       [](const Config& c) { return c.P2P.RelayBootstrap == std::vector<std::string>{"a:1", "b:2"}; }},
      {"KWO_P2P_ADVERTISE", "  host:1 ", [](const Config& c) { return c.P2P.Advertise == "host:1"; }},
      // Plain text is kept as given (the data directory is never trimmed).
      {"KWO_CHAIN_DATADIR", " /d ", [](const Config& c) { return c.Chain.DataDir == " /d "; }},
      {"KWO_METRICS_LISTEN", "127.0.0.1:1", [](const Config& c) { return c.Metrics.Listen == "127.0.0.1:1"; }},
      {"KWO_STORAGE_BACKEND", " FileKV ", [](const Config& c) { return c.Storage.Backend == "filekv"; }},
  };
  for (const auto& tc : cases) {
    // Without this, a variable from an earlier row would still be in force and could decide the
    // result of this one.
    ClearEnv();
    Env(tc.var, tc.value);
    EXPECT_TRUE(tc.want(MustLoad(""))) << tc.var << "=\"" << tc.value << "\"";
  }
}

TEST_F(ConfigTest, PreferenceSwitchTakesTheShortYes) {
  Config c = Default();
  // The default is already true, so an ignored "y" would go unnoticed. Load starts from the
  // defaults, hence the direct call to applyEnv on a changed Config.
  c.P2P.RelayPrefer443 = false;
  Env("KWO_P2P_RELAY_PREFER_443", "y");
  applyEnv(c);
  EXPECT_TRUE(c.P2P.RelayPrefer443);
}

TEST_F(ConfigTest, OverridesFollowTheEnvironment) {
  Env("KWO_P2P_RELAY", "wss://a");
  Env("KWO_P2P_RELAY_PORT_MAX", "9000");
  // The relay list is given in both layers, and the override replaces the whole list instead of
  // adding to it. The unknown key is skipped without failing the load.
  const Config c = MustLoad("", {{"p2p.relay", "wss://b, wss://c"},
                                 {"p2p.relay_auto", "false"},
                                 {"metrics.enable", "true"},
                                 {"p2p.tx_rate_limit_per_s", " 3"},
                                 {"unknown.key", "1"}});
  EXPECT_EQ(c.P2P.Relay, (std::vector<std::string>{"wss://b", "wss://c"}));
  EXPECT_FALSE(c.P2P.RelayAuto);
  EXPECT_TRUE(c.Metrics.Enable);
  // No override names this setting, so the value from the environment survives.
  EXPECT_EQ(c.P2P.RelayPortMax, 9000);
  EXPECT_EQ(c.P2P.TxRateLimitPerS, 3);
}

TEST_F(ConfigTest, InvalidJSONIsIgnoredWithTheDecoderMessage) {
  Env("KWO_STORAGE_CACHE_MB", "100");
  // The closing braces are missing, so the text is cut off in the middle of an object.
  const std::string path = File(R"({"storage":{"cache_mb":128)");
  auto r = Load(path, {});
  // Broken JSON still gives a successful load; the decoder's message travels in invalidJSON beside
  // the config.
  ASSERT_TRUE(r) << r.error().message();
  ASSERT_TRUE(r->invalidJSON);
  EXPECT_FALSE(r->invalidJSON->empty());
  // The environment layer still runs after the file has been rejected.
  EXPECT_EQ(r->config.Storage.CacheMB, 100);
  EXPECT_EQ(IgnoredFileLine(path, "bad"), "[WARN] config file " + path + " is not valid JSON and is ignored: bad");
}

// A member of the wrong type or range keeps its default while its neighbours are still applied.
// Here the string "x", the fraction 1.5, the 20-digit number and the negative byte limit are each
// dropped alone.
TEST_F(ConfigTest, FileMembersDecodeOneByOne) {
  const Config c = MustLoad(File(R"({
    "storage": {"cache_mb": "x", "SYNC": " FAST ", "path": "/db"},
    "P2P": {"Relay_Port_Min": 1.5, "relay_port_max": 9999, "relay": ["a", "b"], "relay_bootstrap": ["x", 1],
            "relay_auto": "false", "tx_rate_burst": 99999999999999999999, "unknown": true, "SyncForced": true},
    "mempool": {"max_bytes": -1},
    "metrics": {"enable": true},
    "extra": {"anything": 1}
  })"));
  EXPECT_EQ(c.Storage.CacheMB, 512);
  // " FAST " is trimmed and lowercased to "fast", which mainnet, the default network, does not
  // allow; it becomes "normal" and SyncForced records the change.
  EXPECT_EQ(c.Storage.Sync, "normal");
  EXPECT_TRUE(c.Storage.SyncForced);
  EXPECT_EQ(c.Storage.Path, "/db");
  EXPECT_EQ(c.P2P.RelayPortMin, 8440);
  EXPECT_EQ(c.P2P.RelayPortMax, 9999);
  EXPECT_EQ(c.P2P.Relay, (std::vector<std::string>{"a", "b"}));
  // One element that is not a string discards the whole list, not just that element.
  EXPECT_TRUE(c.P2P.RelayBootstrap.empty());
  // A quoted "false" is no boolean in the file, although the same text is accepted from an
  // override.
  EXPECT_TRUE(c.P2P.RelayAuto);
  EXPECT_EQ(c.P2P.TxRateBurst, 0);
  EXPECT_EQ(c.Mempool.MaxBytes, 0u);
  EXPECT_TRUE(c.Metrics.Enable);
}

TEST_F(ConfigTest, MemberNamesMatchExactlyFirstThenInAnyCase) {
  EXPECT_EQ(MustLoad(File(R"({"storage":{"Cache_MB":64}})")).Storage.CacheMB, 64);
  // Each member is matched on its own, so a later spelling in another case overrides an earlier one.
  EXPECT_EQ(MustLoad(File(R"({"storage":{"cache_mb":64,"CACHE_MB":32}})")).Storage.CacheMB, 32);
  Config c = Default();
  // The result is an optional error text, so false means success. Both spellings of the section
  // are decoded into the same Config in file order: first 7, then 8.
  EXPECT_FALSE(decodeFile(c, R"({"Storage":{"CACHE_MB":7},"storage":{"cache_mb":8}})"));
  EXPECT_EQ(c.Storage.CacheMB, 8);
  // A list in the file replaces the whole list.
  c.P2P.Relay = {"old1", "old2"};
  EXPECT_FALSE(decodeFile(c, R"({"p2p":{"relay":[]}})"));
  EXPECT_TRUE(c.P2P.Relay.empty());
  // Valid JSON that is not an object changes nothing and is no decoding failure.
  EXPECT_FALSE(decodeFile(c, "[1,2]"));
  // decodeFile works on the Config it is given, so the 8 from the earlier call is still there.
  EXPECT_EQ(c.Storage.CacheMB, 8);
}

TEST_F(ConfigTest, ValidationMessagesFirstFailureWins) {
  struct Case {
    const char* file;
    const char* want;
  };
  // Messages show the value after trimming and lowercasing, with quotes escaped: " TestNet " is
  // reported as "testnet". Rows with two bad values fix the order of the checks, network before
  // backend and rate limits before the port range. In the last row the upper bound 8450 is the
  // default.
  const Case cases[] = {
      {R"({"chain":{"network":" TestNet "}})", "invalid chain.network: \"testnet\""},
      {R"({"chain":{"network":"x"},"storage":{"backend":"y"}})", "invalid chain.network: \"x\""},
      {R"({"storage":{"backend":"Leveldb"}})", "invalid storage.backend: \"leveldb\""},
      {R"({"storage":{"sync":"lazy\n"}})", "invalid storage.sync: \"lazy\""},
      {R"({"storage":{"sync":"x\"y"}})", "invalid storage.sync: \"x\\\"y\""},
      {R"({"storage":{"cache_mb":-1}})", "invalid storage.cache_mb: -1"},
      {R"({"p2p":{"tx_rate_burst":-1}})", "invalid p2p tx rate limits"},
      {R"({"p2p":{"tx_rate_limit_per_s":-5,"relay_port_min":-1}})", "invalid p2p tx rate limits"},
      {R"({"p2p":{"relay_port_min":9000,"relay_port_max":8000}})", "invalid p2p relay port range: 9000..8000"},
      {R"({"p2p":{"relay_port_min":-1}})", "invalid p2p relay port range: -1..8450"},
  };
  for (const auto& tc : cases) {
    auto r = Load(File(tc.file), {});
    ASSERT_FALSE(r) << tc.file;
    EXPECT_EQ(r.error().message(), tc.want) << tc.file;
  }
  // Accepted edge values.
  EXPECT_TRUE(Load(File(R"({"storage":{"backend":"filekv","sync":"fast","cache_mb":0}})"), {}));
}

TEST_F(ConfigTest, ParseBoolTable) {
  // The fallback is the opposite of the expected answer, so a pass cannot come from the fallback.
  for (const char* t : {"1", "y", "Y", "on", " yes ", "TRUE"}) EXPECT_TRUE(parseBool(t, false)) << t;
  for (const char* f : {"0", "n", "No", "off", "false "}) EXPECT_FALSE(parseBool(f, true)) << f;
  // Unrecognised text returns the fallback, whichever it is. A lone "t" is not recognised,
  // although "y" and "n" are.
  for (const char* k : {"", "maybe", "t", "2"}) {
    EXPECT_TRUE(parseBool(k, true)) << k;
    EXPECT_FALSE(parseBool(k, false)) << k;
  }
}

TEST_F(ConfigTest, ApplyToNodeOptions) {
  // A real stream lets the test read back the warning that ApplyToOptions writes.
  std::FILE* out = std::tmpfile();
  ASSERT_NE(out, nullptr);
  Config c = MustLoad(File(R"({"storage":{"sync":"fast","cache_mb":0,"path":"  "},"p2p":{"relay_port_min":1}})"));
  // The options start with values of their own, to tell a setting that overwrites from one that
  // leaves the option alone.
  NodeOptions o;
  o.DBCacheMB = 64;
  o.DBPath = "keep";
  o.Relay = "wss://old";
  o.RelayBootstrap = "10.0.0.1";
  ApplyToOptions(c, o, out);
  EXPECT_EQ(o.DBSync, "normal");
  EXPECT_EQ(o.DBCacheMB, 64);  // 0 in the file leaves the option in force
  // The path in the file is only blanks, which counts as not set.
  EXPECT_EQ(o.DBPath, "keep");
  EXPECT_EQ(o.Net, "mainnet");
  EXPECT_EQ(o.DBBackend, "rocksdb");
  EXPECT_EQ(o.MetricsListen, "127.0.0.1:19090");
  EXPECT_EQ(o.Relay, "");  // an empty list empties the option
  // Unlike Relay, an empty bootstrap list keeps the option's previous value.
  EXPECT_EQ(o.RelayBootstrap, "10.0.0.1");
  EXPECT_EQ(o.RelayPortMin, 1);
  // C requires repositioning between writing to a stream and reading from it.
  std::rewind(out);
  char line[256] = {};
  ASSERT_NE(std::fgets(line, sizeof line, out), nullptr);
  EXPECT_STREQ(line, "[WARN] Mainnet detected: forcing db-sync to normal (fast is forbidden on mainnet)\n");
  std::fclose(out);

  c.P2P.Relay = {"a", "b"};
  c.P2P.RelayBootstrap = {"c", "d"};
  c.Storage.CacheMB = 256;
  // With the flag cleared there is no forced change to report, and the call is made without a
  // stream.
  c.Storage.SyncForced = false;
  ApplyToOptions(c, o, nullptr);
  EXPECT_EQ(o.Relay, "a,b");
  EXPECT_EQ(o.RelayBootstrap, "c,d");
  EXPECT_EQ(o.DBCacheMB, 256);
}

TEST_F(ConfigTest, ApplyToChainParameters) {
  params::ChainParams p;
  p.MaxMempoolBytes = 5;
  p.PeerTxRateLimitPerS = 6;
  p.PeerTxRateBurst = 7;
  Config c = Default();
  // Zeros in the default Config leave all three chain values as they were after both steps.
  ApplyAfterOpen(c, p);
  ApplyAfterCheckpoints(c, p);
  EXPECT_EQ(p.MaxMempoolBytes, 5u);
  EXPECT_EQ(p.PeerTxRateLimitPerS, 6u);
  EXPECT_EQ(p.PeerTxRateBurst, 7u);
  c.Mempool.MaxBytes = 1000;
  c.P2P.TxRateLimitPerS = (int64_t(1) << 32) + 9;  // the low 32 bits
  c.P2P.TxRateBurst = 1;
  ApplyAfterOpen(c, p);
  // The rate settings are not written by the first step; the burst changes from 7 to 1 only in
  // ApplyAfterCheckpoints.
  EXPECT_EQ(p.PeerTxRateBurst, 7u);
  ApplyAfterCheckpoints(c, p);
  EXPECT_EQ(p.MaxMempoolBytes, 1000u);
  EXPECT_EQ(p.PeerTxRateLimitPerS, 9u);
  EXPECT_EQ(p.PeerTxRateBurst, 1u);
}

}  // namespace
}  // namespace kwo::config
