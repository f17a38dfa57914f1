/*
 * Pins down how the chain parameter record is built, how environment variables move its activation
 * heights, and how checkpoints, hashes and deployments are checked. Most tests are tables: each
 * row holds an input and the exact value or error text expected, so changed wording fails as
 * surely as changed logic. The environment belongs to the whole process, so the tests that set
 * variables use a fixture that clears them before and after. Within such a test the variables must
 * be set before the record is built or the override method is called, because that is when they
 * are read.
 */
#include "params/params.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "base/hex.h"
#include "kwosolvane/kwosolvane.h"

namespace kwo::params {
namespace {

// Clear unsets just these names. An override variable missing from the list would keep its value
// from one table row or test to the next.
const char* const kOverrideVars[] = {
    "KWO_CLEAN_LATEST_CANONICAL_ONLY_R1",
    "KWO_NATIVE_OPENING_RELATIONS_V3_ACTIVATION_HEIGHT",
    "KWO_NATIVE_OPENING_RELATIONS_V3_REQUIRE_AFTER_ACTIVATION",
    "KWO_XOLUN_V3_ACTIVATION_HEIGHT",
    "KWO_XOLUNNATIVE_V2_SUNSET_HEIGHT",
};

// Every test starts and ends with the activation variables unset.
class Env : public ::testing::Test {
 protected:
  // Values inherited from the shell that started the run would otherwise change the defaults under
  // test.
  void SetUp() override { Clear(); }
  // TearDown runs even when an ASSERT leaves the test body early, so a failing row does not pass
  // its variables on.
  void TearDown() override { Clear(); }
  // The table tests also call this between rows, since a row sets only its own variables and
  // relies on the rest being absent.
  static void Clear() {
    for (const char* v : kOverrideVars) unsetenv(v);
    unsetenv("KWO_TEST_ENV_VALUE");
  }
};

// 64 hex digits make 32 bytes. All bytes are equal, so this value cannot reveal a reversed byte
// order; h5 below does that.
const std::string kGenesisHex(64, 'a');

TEST_F(Env, ActiveRecordDefaults) {
  const ChainParams p = Active("anything");  // the name is not consulted
  EXPECT_EQ(p.Net, "mainnet");
  EXPECT_EQ(p.ChainID, kwosolvane::Profile.ChainID);
  EXPECT_EQ(p.DefaultPort, kwosolvane::Profile.P2PPort);
  EXPECT_EQ(p.Bech32HRP, "kwo");
  EXPECT_EQ(p.Magic, 0x51c0a9d1u);
  EXPECT_EQ(p.Deploy.KWO, 0);
  EXPECT_EQ(p.Deploy.Ring, 0);
  EXPECT_EQ(p.Deploy.XolunV3, 0);
  // The sunset is the first height at which v2 is refused, so 0 leaves no height from genesis
  // onwards where it is allowed.
  EXPECT_EQ(p.Deploy.XolunNativeSunset, 0);
  EXPECT_TRUE(p.SoftforkDeployments.empty());
  // Seeds, DNS seeds and relay gateways come from the deployment, never from the build.
  EXPECT_TRUE(p.Seeds.empty());
  EXPECT_TRUE(p.DNSSeeds.empty());
  EXPECT_TRUE(p.RelayGateways.empty());
  // Without overrides archived v2 transactions are never allowed and v3 is active from genesis.
  EXPECT_FALSE(p.IsXolunNativeAllowed(0));
  EXPECT_TRUE(p.IsFeatureActive(0, Feature::XolunV3));
}

TEST_F(Env, FromStringTable) {
  // The name is trimmed and compared without regard to case, and one that is blank after trimming
  // counts as mainnet.
  for (std::string_view ok : {"", "mainnet", " MainNet ", "\tMAINNET\n", "  "}) {
    auto p = FromString(ok);
    ASSERT_TRUE(p.has_value()) << ok;
    EXPECT_EQ(p->Net, "mainnet");
    EXPECT_TRUE(p->Checkpoints.has_value());
  }
  // The message quotes the input untrimmed, so " regtest " keeps both blanks. Only outer blanks
  // are dropped, so "main net" does not match.
  struct Case {
    std::string_view in, msg;
  } bad[] = {
      {"testnet", R"(unsupported network "testnet": this build is mainnet-only)"},
      {" regtest ", R"(unsupported network " regtest ": this build is mainnet-only)"},
      {"main net", R"(unsupported network "main net": this build is mainnet-only)"},
  };
  for (const auto& c : bad) {
    auto p = FromString(c.in);
    ASSERT_FALSE(p.has_value()) << c.in;
    EXPECT_EQ(p.error().message(), c.msg);
  }
}

TEST(Checkpoints, BuildCheckpointMapTable) {
  // The single non-zero byte comes last in the text, so storing the bytes in reverse would put 05
  // first and fail the comparison.
  const std::string h5 = std::string(62, '0') + "05";
  // The rows arrive with height 5 first, which shows that the result is ordered by height and not
  // by input position.
  auto sorted = BuildCheckpointMap({{5, h5}, {0, kGenesisHex}});
  ASSERT_TRUE(sorted.has_value()) << sorted.error().message();
  ASSERT_EQ(sorted->size(), 2u);
  EXPECT_EQ(sorted->begin()->first, 0);
  EXPECT_EQ(HexEncode(sorted->at(5)), h5);  // bytes stored in text order

  // An empty table is accepted, while a table that has rows but lacks height 0 is refused in the
  // cases below.
  auto empty = BuildCheckpointMap({});
  ASSERT_TRUE(empty.has_value());
  EXPECT_TRUE(empty->empty());

  // The length is checked before the digits: 62 digits give the length message, but "0x" plus 62
  // digits is 64 characters long, passes that check and fails on the x. The row with height -3
  // also holds genesis, so the missing-genesis rule cannot be what refuses it.
  struct Case {
    std::vector<CheckpointEntry> rows;
    std::string_view msg;
  } bad[] = {
      {{{0, kGenesisHex}, {0, kGenesisHex}}, "duplicate checkpoint height 0"},
      {{{7, kGenesisHex}}, "checkpoint table must include genesis (height 0)"},
      {{{0, kGenesisHex}, {-3, kGenesisHex}}, "checkpoint height must be >= 0 (got -3)"},
      {{{0, std::string(62, 'a')}}, "checkpoint hash must be 32-byte hex (64 chars) at height 0"},
      {{{0, "0x" + std::string(62, 'a')}}, "invalid checkpoint hash hex at height 0: encoding/hex: invalid byte: U+0078 'x'"},
      {{{0, kGenesisHex}, {4, std::string(63, 'a') + "g"}},
       "invalid checkpoint hash hex at height 4: encoding/hex: invalid byte: U+0067 'g'"},
  };
  for (const auto& c : bad) {
    auto m = BuildCheckpointMap(c.rows);
    ASSERT_FALSE(m.has_value()) << c.msg;
    EXPECT_EQ(m.error().message(), c.msg);
  }
}

TEST(Checkpoints, ValidateCheckpointsTable) {
  EXPECT_EQ(ValidateCheckpoints(nullptr).error().message(), "nil ChainParams");
  // One record is mended step by step, so each call gets past the previous failure and meets the
  // next rule.
  ChainParams p;
  EXPECT_EQ(ValidateCheckpoints(p).error().message(), "nil checkpoints map");
  // A present but empty map is a different error from an absent one.
  p.Checkpoints.emplace();
  EXPECT_EQ(ValidateCheckpoints(p).error().message(), "missing genesis checkpoint (height 0)");
  (*p.Checkpoints)[0] = Hash32{};
  EXPECT_TRUE(ValidateCheckpoints(p).has_value());
  (*p.Checkpoints)[-1] = Hash32{};
  // Genesis is still in the map, so the negative key alone causes this error.
  EXPECT_EQ(ValidateCheckpoints(p).error().message(), "checkpoint height must be >=0 (got -1)");
}

TEST(Checkpoints, LatestAndAssumeValidHeight) {
  const ChainParams p = Active("mainnet");
  EXPECT_EQ(LatestCheckpointHeight(p), 0);
  // A negative argument asks for the height of the latest checkpoint, which is genesis here; other
  // values are taken as given.
  EXPECT_EQ(InferAssumeValidHeight(p, -1), 0);
  EXPECT_EQ(InferAssumeValidHeight(p, 7), 7);
  EXPECT_EQ(LatestCheckpointHeight(nullptr), 0);

  // The heights go in with the larger one first, so an answer that followed insertion order would
  // be 300 and not 1200.
  ChainParams q = p;
  (*q.Checkpoints)[1200] = Hash32{};
  (*q.Checkpoints)[300] = Hash32{};
  EXPECT_EQ(LatestCheckpointHeight(q), 1200);
  EXPECT_EQ(InferAssumeValidHeight(q, -5), 1200);
  // Zero is an explicit choice and not a request to infer, so the checkpoint at 1200 is not used.
  EXPECT_EQ(InferAssumeValidHeight(q, 0), 0);
  q.Checkpoints.reset();
  EXPECT_EQ(LatestCheckpointHeight(q), 0);
}

TEST(Checkpoints, SnapshotRegistryStartsEmpty) {
  // This expects an empty registry, so it depends on nothing else in the process having registered
  // a snapshot at this height.
  EXPECT_FALSE(Checkpoint("mainnet", 0).has_value());
  CheckpointInfo info;
  info.BestHash = mustHex32(std::string(64, '1'));
  info.UTXOSetHash = mustHex32(std::string(64, '2'));
  // checkpoints() gives access to the shared registry itself, keyed by network and then height, so
  // this write is visible to the Checkpoint lookups below.
  checkpoints()[std::string(Mainnet)][42] = info;
  auto got = Checkpoint("mainnet", 42);
  ASSERT_TRUE(got.has_value());
  // The two hashes differ, so swapped fields would show up here.
  EXPECT_EQ(HexEncode(got->UTXOSetHash), std::string(64, '2'));
  // The lookup needs the exact height and does not fall back to a neighbouring entry.
  EXPECT_FALSE(Checkpoint("mainnet", 41).has_value());
  EXPECT_FALSE(Checkpoint("testnet", 42).has_value());
  // The registry outlives the test, so the entry has to be removed for later users of it.
  checkpoints().clear();
}

TEST(Hex, DecodeHashLEHex) {
  // The digits read differently backwards, so getting the same text back proves that the decoder
  // keeps text order, whatever its name suggests.
  const std::string digits = "00112233445566778899aabbccddeeff00112233445566778899aabbccddeeff";
  for (const std::string& ok : {digits, "0x" + digits, "0x  " + digits + "\n", " " + digits}) {
    auto h = decodeHashLEHex(ok);
    ASSERT_TRUE(h.has_value()) << ok;
    EXPECT_EQ(HexEncode(*h), digits);
  }
  // Dropping two digits leaves 31 bytes and the next line's extra pair makes 33; both lengths are
  // refused.
  EXPECT_EQ(decodeHashLEHex("0x" + digits.substr(2)).error().message(), "hash hex must be 32 bytes");
  EXPECT_EQ(decodeHashLEHex(digits + "00").error().message(), "hash hex must be 32 bytes");
  // White space is removed only after the prefix, so a blank before "0x" leaves the x.
  EXPECT_EQ(decodeHashLEHex(" 0x" + digits).error().message(), "encoding/hex: invalid byte: U+0078 'x'");
  // Only the lower-case prefix is recognised, so here the X reaches the hex decoder.
  EXPECT_EQ(decodeHashLEHex("0X" + digits).error().message(), "encoding/hex: invalid byte: U+0058 'X'");
}

TEST_F(Env, EnvInt64AndEnvBool) {
  const char* var = "KWO_TEST_ENV_VALUE";
  EXPECT_FALSE(envInt64(var).has_value());
  // The whole trimmed text must be a decimal number: "1e3" is not read as 1. Both ends of the
  // int64 range are accepted, and one step past either end gives no value instead of a clamped
  // one.
  struct IntCase {
    const char* value;
    std::optional<int64_t> want;
  } ints[] = {
      {" 42 ", 42}, {"+7", 7}, {"-1", -1}, {"0", 0}, {"", std::nullopt}, {"  ", std::nullopt},
      {"abc", std::nullopt}, {"1e3", std::nullopt}, {"0x10", std::nullopt}, {"-", std::nullopt},
      {"9223372036854775807", INT64_MAX}, {"-9223372036854775808", INT64_MIN},
      {"9223372036854775808", std::nullopt}, {"-9223372036854775809", std::nullopt},
  };
  for (const auto& c : ints) {
    setenv(var, c.value, 1);
    // Comparing optionals keeps "no value" distinct from a parsed 0.
    EXPECT_EQ(envInt64(var), c.want) << c.value;
  }
  unsetenv(var);
  EXPECT_FALSE(envBool(var));
  for (const char* t : {"1", "y", "on", "yes", "true", " TRUE ", "Yes", "ON"}) {
    setenv(var, t, 1);
    EXPECT_TRUE(envBool(var)) << t;
  }
  // Only whole words count as true, so "t" and "yess" are false, and so is a number other than 1.
  for (const char* f : {"", "0", "no", "false", "t", "2", "yess"}) {
    setenv(var, f, 1);
    EXPECT_FALSE(envBool(var)) << f;
  }
}

TEST_F(Env, ActivationOverrideTable) {
  // With the opening-relations height at 100 the sunset becomes -1, meaning v2 never ends; adding
  // the require flag makes it 100, so v2 stops exactly where v3 starts. A negative v3 height is
  // ignored, whereas the sunset variable accepts -1 because a negative sunset has a meaning.
  struct Case {
    std::vector<std::pair<const char*, const char*>> env;
    int64_t v3, sunset;
  } cases[] = {
      {{}, 0, 0},
      {{{"KWO_XOLUN_V3_ACTIVATION_HEIGHT", "100"}}, 100, 0},
      {{{"KWO_NATIVE_OPENING_RELATIONS_V3_ACTIVATION_HEIGHT", "100"}}, 100, -1},
      {{{"KWO_NATIVE_OPENING_RELATIONS_V3_ACTIVATION_HEIGHT", "100"},
        {"KWO_NATIVE_OPENING_RELATIONS_V3_REQUIRE_AFTER_ACTIVATION", "yes"}},
       100,
       100},
      // The require flag alone does nothing.
      {{{"KWO_NATIVE_OPENING_RELATIONS_V3_REQUIRE_AFTER_ACTIVATION", "yes"}}, 0, 0},
      {{{"KWO_NATIVE_OPENING_RELATIONS_V3_ACTIVATION_HEIGHT", "-5"}}, 0, 0},
      {{{"KWO_XOLUN_V3_ACTIVATION_HEIGHT", "-5"}}, 0, 0},
      {{{"KWO_XOLUN_V3_ACTIVATION_HEIGHT", "junk"}}, 0, 0},
      {{{"KWO_XOLUNNATIVE_V2_SUNSET_HEIGHT", "-1"}}, 0, -1},
      {{{"KWO_XOLUNNATIVE_V2_SUNSET_HEIGHT", " 250 "}}, 0, 250},
      // Later rules win: the plain v3 height replaces the opening-relations height, the sunset
      // variable replaces the sunset the opening relations chose.
      {{{"KWO_NATIVE_OPENING_RELATIONS_V3_ACTIVATION_HEIGHT", "100"},
        {"KWO_XOLUN_V3_ACTIVATION_HEIGHT", "200"},
        {"KWO_XOLUNNATIVE_V2_SUNSET_HEIGHT", "300"}},
       200,
       300},
      // Clean mode with zero values proceeds and pins both heights to 0.
      {{{"KWO_CLEAN_LATEST_CANONICAL_ONLY_R1", "true"},
        {"KWO_XOLUN_V3_ACTIVATION_HEIGHT", "0"},
        {"KWO_NATIVE_OPENING_RELATIONS_V3_ACTIVATION_HEIGHT", " 0 "},
        {"KWO_NATIVE_OPENING_RELATIONS_V3_REQUIRE_AFTER_ACTIVATION", "on"},
        {"KWO_XOLUNNATIVE_V2_SUNSET_HEIGHT", ""}},
       0,
       0},
      // A false clean flag is not clean mode.
      {{{"KWO_CLEAN_LATEST_CANONICAL_ONLY_R1", "false"}, {"KWO_XOLUN_V3_ACTIVATION_HEIGHT", "9"}}, 9, 0},
  };
  for (size_t i = 0; i < std::size(cases); ++i) {
    // Without this, a row would inherit the previous row's variables.
    Clear();
    for (const auto& [k, v] : cases[i].env) setenv(k, v, 1);
    const ChainParams p = Active("mainnet");
    EXPECT_EQ(p.Deploy.XolunV3, cases[i].v3) << "case " << i;
    EXPECT_EQ(p.Deploy.XolunNativeSunset, cases[i].sunset) << "case " << i;
    // These two heights have no override variable, so they must stay at 0 in every row.
    EXPECT_EQ(p.Deploy.KWO, 0);
    EXPECT_EQ(p.Deploy.Ring, 0);
  }
}

using EnvDeathTest = Env;

TEST_F(EnvDeathTest, CleanModeRefusesOverrides) {
  // In this style the child process runs the test binary again up to the statement that exits, so
  // it repeats the Clear and setenv calls itself.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The message shows the trimmed text, so " 5 " appears as 5. The value "00" is refused although
  // it reads as zero, and a require flag of "no" is refused although "on" passes in the table
  // above.
  struct Case {
    std::vector<std::pair<const char*, const char*>> env;
    std::string msg;
  } cases[] = {
      {{{"KWO_CLEAN_LATEST_CANONICAL_ONLY_R1", "true"}, {"KWO_XOLUN_V3_ACTIVATION_HEIGHT", " 5 "}},
       "clean mainnet refuses activation/sunset override KWO_XOLUN_V3_ACTIVATION_HEIGHT=5 "
       "marker=KWO_CLEAN_MAINNET_NO_HEIGHT_OVERRIDE_R1F=1"},
      {{{"KWO_CLEAN_LATEST_CANONICAL_ONLY_R1", "1"}, {"KWO_NATIVE_OPENING_RELATIONS_V3_REQUIRE_AFTER_ACTIVATION", "no"}},
       "clean mainnet refuses activation/sunset override KWO_NATIVE_OPENING_RELATIONS_V3_REQUIRE_AFTER_ACTIVATION=no "
       "marker=KWO_CLEAN_MAINNET_NO_HEIGHT_OVERRIDE_R1F=1"},
      {{{"KWO_CLEAN_LATEST_CANONICAL_ONLY_R1", "yes"}, {"KWO_XOLUNNATIVE_V2_SUNSET_HEIGHT", "-1"}},
       "clean mainnet refuses activation/sunset override KWO_XOLUNNATIVE_V2_SUNSET_HEIGHT=-1 "
       "marker=KWO_CLEAN_MAINNET_NO_HEIGHT_OVERRIDE_R1F=1"},
      // Variables are checked in a fixed order: the opening-relations height comes first.
      {{{"KWO_CLEAN_LATEST_CANONICAL_ONLY_R1", "on"},
        {"KWO_XOLUN_V3_ACTIVATION_HEIGHT", "7"},
        {"KWO_NATIVE_OPENING_RELATIONS_V3_ACTIVATION_HEIGHT", "00"}},
       "clean mainnet refuses activation/sunset override KWO_NATIVE_OPENING_RELATIONS_V3_ACTIVATION_HEIGHT=00 "
       "marker=KWO_CLEAN_MAINNET_NO_HEIGHT_OVERRIDE_R1F=1"},
  };
  for (const auto& c : cases) {
    Clear();
    for (const auto& [k, v] : c.env) setenv(k, v, 1);
    // The text is used as a regular expression, so a new row must escape any special characters.
    // The anchors make it cover everything the child writes to stderr.
    EXPECT_EXIT(Active("mainnet"), ::testing::ExitedWithCode(2), "^" + c.msg + "\n$") << c.msg;
  }
}

TEST_F(EnvDeathTest, CleanChainIDIsCleanModeWithoutTheFlag) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  setenv("KWO_XOLUN_V3_ACTIVATION_HEIGHT", "5", 1);
  ChainParams p;
  // This chain ID alone turns on clean mode; the flag variable stays unset throughout the test.
  p.ChainID = "kwo-v3-pq-clean-mainnet";
  p.Deploy.XolunV3 = 3;
  // The exit happens in a child process, so p is unchanged here and the test can go on using it.
  EXPECT_EXIT(p.applyNativeOpeningRelationsActivationEnv(), ::testing::ExitedWithCode(2),
              "override KWO_XOLUN_V3_ACTIVATION_HEIGHT=5 marker=");
  setenv("KWO_XOLUN_V3_ACTIVATION_HEIGHT", "0", 1);
  // The starting heights 3 and 9 are not zero, so the zeros below prove that clean mode writes
  // both fields and does not merely leave them alone.
  p.Deploy.XolunNativeSunset = 9;
  p.applyNativeOpeningRelationsActivationEnv();
  EXPECT_EQ(p.Deploy.XolunV3, 0);
  EXPECT_EQ(p.Deploy.XolunNativeSunset, 0);
}

TEST(Features, ActivationRules) {
  ChainParams p;
  // One record covers the kinds of height: a later start, never, from genesis, and a v2 end at 50.
  p.Deploy = {.KWO = 10, .Ring = -1, .XolunV3 = 0, .XolunNativeSunset = 50};
  EXPECT_FALSE(p.IsFeatureActive(9, Feature::KWO));
  EXPECT_TRUE(p.IsFeatureActive(10, Feature::KWO));
  EXPECT_FALSE(p.IsFeatureActive(1'000'000, Feature::Ring));  // negative never activates
  EXPECT_TRUE(p.IsFeatureActiveConsensus(0, Feature::XolunV3));
  // The activation height is inclusive but the sunset is exclusive: 49 is the last height that
  // allows v2.
  EXPECT_TRUE(p.IsXolunNativeAllowed(49));
  EXPECT_FALSE(p.IsXolunNativeAllowed(50));
  p.Deploy.XolunNativeSunset = -1;
  EXPECT_TRUE(p.IsXolunNativeAllowed(INT64_MAX));
  // A missing record counts every feature as active and allows v2.
  EXPECT_TRUE(IsFeatureActive(nullptr, -5, Feature::Ring));
  EXPECT_TRUE(IsFeatureActiveConsensus(nullptr, 0, Feature::KWO));
  EXPECT_TRUE(IsXolunNativeAllowed(nullptr, 1'000'000));
  // With a record present the free function follows the same rule as the method: 5 is below 10, so
  // the feature is inactive.
  EXPECT_FALSE(IsFeatureActive(&p, 5, Feature::KWO));
}

TEST(Deployments, EnabledStateNamesAndLookup) {
  // This deployment sits on the edge of several rules: bit 28 is accepted and 29 is not, the start
  // height is 0, and the threshold equals the period. Each variant below starts again from it, so
  // one change at a time explains the refusal.
  const Deployment good{.Name = "csv", .Bit = 28, .StartHeight = 0, .Timeout = 100, .Period = 10, .Threshold = 10};
  EXPECT_TRUE(good.Enabled());
  Deployment d = good;
  d.Bit = 29;
  EXPECT_FALSE(d.Enabled());
  d = good;
  d.Threshold = 11;
  EXPECT_FALSE(d.Enabled());
  d = good;
  d.StartHeight = -1;
  EXPECT_FALSE(d.Enabled());
  d = good;
  d.Period = 0;
  // The threshold drops to 0 as well, so it does not exceed the period and that rule cannot be the
  // reason for the refusal.
  d.Threshold = 0;
  EXPECT_FALSE(d.Enabled());

  EXPECT_EQ(String(DeploymentState::Defined), "DEFINED");
  EXPECT_EQ(String(DeploymentState::Started), "STARTED");
  EXPECT_EQ(String(DeploymentState::LockedIn), "LOCKED_IN");
  EXPECT_EQ(String(DeploymentState::Active), "ACTIVE");
  EXPECT_EQ(String(DeploymentState::Failed), "FAILED");
  // A value outside the named states still gives readable text that includes its number.
  EXPECT_EQ(String(static_cast<DeploymentState>(7)), "UNKNOWN(7)");

  ChainParams p;
  // The two "csv" rows have different bits, so the lookup shows which one it picked.
  p.SoftforkDeployments = {good, {.Name = "csv", .Bit = 3}, {.Name = "other", .Bit = 4}};
  auto got = p.GetDeployment("csv");
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(got->Bit, 28);  // the first row of that name
  EXPECT_EQ(p.GetDeployment("other")->Bit, 4);
  EXPECT_FALSE(p.GetDeployment("missing").has_value());
}

}  // namespace
}  // namespace kwo::params
