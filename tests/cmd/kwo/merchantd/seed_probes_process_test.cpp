// The public seed registry and the two probes of a running `kwo merchantd`: the registry over the
// operator's seed options and extra-seed variable (and the metrics page counting the same rows),
// readiness against a real node that runs and then stops, and against a node that stalls.
#include <gtest/gtest.h>

#include <regex>
#include <string>
#include <vector>

#include "product/support/fake_node.h"
#include "product/support/http_call.h"
#include "product/support/merchantd_process.h"

namespace kwo::product::testing {
namespace {

// Compares the seed list, the liveness and readiness answers and the metrics page of freshly
// started services with fixed expectations. The helpers check release members, time stamps, single
// metric values and whole rows; the tests share these helpers but no running process. The registry
// tests vary the launch options and one environment variable. The probe tests put a real or a
// scripted node behind the service, and that node must be up before the service is asked.
constexpr const char* kReleaseLine = "KWO_SINGLE_CURRENT_RELEASE_BUILDID=kwoR1-solvane-halvern-xolun";

// Members are read with an empty default, so a missing one shows up as a failed comparison instead
// of an exception. The last loop allows a single member name containing "marker"; a name such as
// old_marker would fail. The where text tells the answers apart in the failure output.
void ExpectReleaseMembers(const nlohmann::json& j, const std::string& where) {
  EXPECT_EQ(j.value("current_release", ""), kRelease) << where;
  EXPECT_EQ(j.value("kwo_current_release", ""), kRelease) << where;
  EXPECT_EQ(j.value("single_current_release_marker", ""), kReleaseLine) << where;
  for (const auto& [k, v] : j.items())
    EXPECT_TRUE(k == "single_current_release_marker" || k.find("marker") == std::string::npos) << where << ": " << k;
}

// Whole seconds in UTC.
bool WholeSecondsUTC(const std::string& t) {
  // The whole string has to match, so 2024-01-02T03:04:05Z passes while a fraction of a second or
  // an offset such as +00:00 fails.
  return std::regex_match(t, std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ)"));
}

// The value of one metric line, or -1 when the page has none.
double Metric(const std::string& page, const std::string& name) {
  // The line break before the name and the space after it keep longer names and comment lines from
  // matching. For "\nkwo_rpc_ready 0" the match is at 0 and the name has 13 characters, so the
  // value starts at 0 + 13 + 2 = 15.
  const size_t at = page.find("\n" + name + " ");
  if (at == std::string::npos) return -1;
  // Parsing stops at the first character that cannot belong to the number, so the rest of the page
  // does no harm.
  return std::stod(page.substr(at + name.size() + 2));
}

// Holds what differs between expected rows. The seed_id member is derived from the sequence and
// public_p2p is true for each row, so ExpectRow fills in both.
struct Row {
  int64_t sequence;
  std::string code, role, region, address, dnsName, status;
  bool canonical, canMine;
  std::string notes;
};

void ExpectRow(const nlohmann::json& got, const Row& want) {
  // Sequence 4 gives seed-0004. The buffer fits the five characters of the prefix, ten digits and
  // the terminator, which is enough for any positive int.
  char id[16];
  std::snprintf(id, sizeof id, "seed-%04d", static_cast<int>(want.sequence));
  nlohmann::json w = {{"sequence", want.sequence}, {"seed_id", id},         {"code", want.code},
                      {"role", want.role},         {"region", want.region}, {"address", want.address},
                      {"dns_name", want.dnsName},  {"status", want.status}, {"canonical", want.canonical},
                      {"public_p2p", true},        {"can_mine", want.canMine}, {"notes", want.notes}};
  // Whole objects are compared, so a member the service adds fails the test just as a missing one
  // does.
  EXPECT_EQ(got, w);
}

// Each case is one service started with its options and variable: the rows it lists, in order,
// and the metrics page counting the same rows after a GET of it.
TEST(SeedRegistry, RowsFollowTheOptionsAndTheExtraSeeds) {
  const std::string added = "added from KWO_R1C18_EXTRA_SEEDS";
  const Row na1{1, "NA-1", "canonical-relay", "North America", "na-1.seed.invalid:33444", "seed-0001.seed.invalid",
                "active", true, false, "US public ingress / relay"};
  const Row ap1{2, "AP-1", "canonical-relay", "Asia / Singapore", "ap-1.seed.invalid:33444", "seed-0002.seed.invalid",
                "active", true, false, "SIN relay"};
  // Shares its address with AP-1: the built-in rows keep their own sequence even when the address
  // repeats, unlike the extra seeds below.
  const Row sin1{3, "SIN-1", "canonical-kwo-miner-relay", "Singapore", "ap-1.seed.invalid:33444",
                 "seed-0003.seed.invalid", "active", true, true, "SIN KWO miner + merchant backend"};
  struct Case {
    std::string name;
    std::vector<std::string> args;
    std::string extra;
    std::vector<Row> rows;
  };
  // In the second case the four items shrink to two: blanks are trimmed, the empty item and the
  // repeat are dropped, and the survivors get 4 and 5 without gaps. In the last case two hosts
  // serve three rows, the second host filling rows 2 and 3, each with port 33444 added. The extras
  // there name the same two addresses in reverse order and add no row.
  const std::vector<Case> cases = {
      {"no extra seeds", {}, "", {na1, ap1, sin1}},
      {"blanks, an empty item and a repeat",
       {},
       " 198.18.0.9:33444 , ,198.18.0.9:33444,198.18.0.10:33444",
       {na1, ap1, sin1,
        {4, "EXT-4", "candidate-relay", "external", "198.18.0.9:33444", "seed-0004.seed.invalid", "candidate", false,
         false, added},
        {5, "EXT-5", "candidate-relay", "external", "198.18.0.10:33444", "seed-0005.seed.invalid", "candidate", false,
         false, added}}},
      {"an extra equal to row 2's address", {}, "ap-1.seed.invalid:33444", {na1, ap1, sin1}},
      {"the operator's hosts and domain",
       {"-seed-hosts", " 198.18.0.1 , 198.18.0.2 ", "-seed-domain", "seeds.test"},
       "198.18.0.2:33444,198.18.0.1:33444",
       {{1, "NA-1", "canonical-relay", "North America", "198.18.0.1:33444", "seed-0001.seeds.test", "active", true,
         false, "US public ingress / relay"},
        {2, "AP-1", "canonical-relay", "Asia / Singapore", "198.18.0.2:33444", "seed-0002.seeds.test", "active", true,
         false, "SIN relay"},
        {3, "SIN-1", "canonical-kwo-miner-relay", "Singapore", "198.18.0.2:33444", "seed-0003.seeds.test", "active",
         true, true, "SIN KWO miner + merchant backend"}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Options and environment are fixed at launch, so each case needs a process of its own.
    MerchantdProcess p(Launch(c.args, {{"KWO_R1C18_EXTRA_SEEDS", c.extra}}));
    ASSERT_TRUE(p.WaitListening()) << p.Output();
    const HttpReply r = HttpCall("GET", p.URL("/api/v1/seed-registry"));
    ASSERT_EQ(r.status, 200) << r.body;
    const nlohmann::json j = r.JSON();
    // Fatal, because the loop below indexes the entries by the expected count.
    ASSERT_EQ(j["entries"].size(), c.rows.size()) << r.body;
    for (size_t i = 0; i < c.rows.size(); ++i) ExpectRow(j["entries"][i], c.rows[i]);
    EXPECT_EQ(j["seed_count"], c.rows.size());

    const HttpReply metrics = HttpCall("GET", p.URL("/metrics"));
    // The added line break lets Metric find the name even on the first line of the page.
    EXPECT_EQ(Metric("\n" + metrics.body, "kwo_seed_registry_entries"), static_cast<double>(c.rows.size()))
        << metrics.body;
    EXPECT_EQ(p.Terminate(), 0);
  }
}

TEST(SeedRegistry, DocumentMembersAndMethods) {
  MerchantdProcess p(Launch({}, {{"KWO_R1C18_EXTRA_SEEDS", ""}}));
  ASSERT_TRUE(p.WaitListening()) << p.Output();
  const HttpReply r = HttpCall("GET", p.URL("/api/v1/seed-registry"));
  ASSERT_EQ(r.status, 200) << r.body;
  const nlohmann::json j = r.JSON();
  EXPECT_EQ(j["ok"], true);
  EXPECT_EQ(j["network"], "mainnet");
  EXPECT_TRUE(WholeSecondsUTC(j.value("generated_at", ""))) << j["generated_at"];
  EXPECT_EQ(j["sequence_policy"],
            "seed-0001, seed-0002, ...; append-only archive for candidates that pass reachability and genesis checks");
  EXPECT_EQ(j["candidate_input"], "seed_candidates.json");
  EXPECT_EQ(j["manifest_config_output"], "seed-manifest-config.generated.json");
  EXPECT_EQ(j["registry_output"], "seed-registry.generated.json");
  EXPECT_EQ(j["auto_archive_script"], kRelease);
  EXPECT_EQ(j["version"], kRelease);
  ExpectReleaseMembers(j, "document");
  const nlohmann::json onboarding = j["onboarding"];
  EXPECT_EQ(onboarding, (nlohmann::json{{"p2p_port", 33444},
                                        {"rpc_must_be_loopback_only", true},
                                        {"must_match_mainnet_genesis", true},
                                        {"must_expose_p2p", true},
                                        {"must_not_expose_rpc", true},
                                        {"recommended_seed_manifest_url", "/seed-manifest.json"},
                                        {"current_release", kRelease},
                                        {"kwo_current_release", kRelease},
                                        {"single_current_release_marker", kReleaseLine}}));
  // The fifteen include entries and seed_count, whose contents the test above checks. A new
  // top-level member has to be counted here.
  EXPECT_EQ(j.size(), 15u) << r.body;

  for (const char* path : {"/api/v1/seed-registry", "/livez", "/readyz"}) {
    const HttpReply post = HttpCall("POST", p.URL(path), {{"Content-Type", "application/json"}}, "{}");
    EXPECT_EQ(post.status, 405) << path;
    EXPECT_EQ(post.JSON(), (nlohmann::json{{"error", "method not allowed"}})) << path;
  }
  EXPECT_EQ(p.Terminate(), 0);
}

// Expects the same answer whatever state the node is in, which is why the probe tests call it with
// the node running, stopped and stalled. The six members are ok, service, time and the three
// release members.
void ExpectLive(const MerchantdProcess& p) {
  const HttpReply r = HttpCall("GET", p.URL("/livez"));
  EXPECT_EQ(r.status, 200);
  const nlohmann::json j = r.JSON();
  EXPECT_EQ(j["ok"], true) << r.body;
  EXPECT_EQ(j["service"], "kwo-dashboard");
  EXPECT_TRUE(WholeSecondsUTC(j.value("time", ""))) << r.body;
  ExpectReleaseMembers(j, "/livez");
  EXPECT_EQ(j.size(), 6u) << r.body;
}

// Readiness follows a real node: ready while it runs, 200 with the client's error once it stopped;
// liveness holds either way.
TEST(Probes, ReadinessFollowsARealNode) {
  // Chosen once and kept, because the same address goes into the output line that marks the node
  // as ready, the node's own -rpc option and the service's URL.
  const std::string rpc = "127.0.0.1:" + std::to_string(FreeLoopbackPort());
  KwoProcess node("node", "rpc started addr=" + rpc);
  node.Start({"-datadir", node.dir() / "data", "-nat-map=false", "-dnsseeds=,", "-seeds=127.0.0.1", "-listen",
              "127.0.0.1:" + std::to_string(FreeLoopbackPort()), "-rpc", rpc});
  ASSERT_TRUE(node.WaitReady()) << node.Output();
  MerchantdProcess p(Launch({"-rpc", "http://" + rpc}));
  ASSERT_TRUE(p.WaitListening()) << p.Output();

  HttpReply r = HttpCall("GET", p.URL("/readyz"));
  EXPECT_EQ(r.status, 200);
  nlohmann::json j = r.JSON();
  EXPECT_EQ(j["ok"], true) << r.body;
  EXPECT_EQ(j["rpc"], true);
  EXPECT_EQ(j["block_count"], 0);  // a fresh node holds the genesis block only
  EXPECT_EQ(j["target_spacing_seconds"], 480);
  ExpectReleaseMembers(j, "/readyz up");
  // Four members of its own plus the three release members.
  EXPECT_EQ(j.size(), 7u) << r.body;
  ExpectLive(p);

  // The exit code is in hand here, so the node is gone before the next request. The service keeps
  // running, and its earlier good answer must not be repeated.
  EXPECT_EQ(node.Terminate(), 0);
  r = HttpCall("GET", p.URL("/readyz"));
  // The status stays 200 without a node; only the ok and rpc members tell a client that the
  // service is not ready.
  EXPECT_EQ(r.status, 200);
  j = r.JSON();
  EXPECT_EQ(j["ok"], false) << r.body;
  EXPECT_EQ(j["rpc"], false);
  EXPECT_FALSE(j.value("error", "").empty()) << r.body;
  // The height is left out altogether, so a client cannot mistake an old or zero value for a
  // current one.
  EXPECT_FALSE(j.contains("block_count"));
  ExpectReleaseMembers(j, "/readyz stopped");
  ExpectLive(p);
  EXPECT_EQ(p.Terminate(), 0);
}

// A node that holds the call for a minute, with merchants' calls allowed five: readiness and the
// metrics page answer from the public limit with the node not ready (a ready answer would mean
// they waited for the late reply).
TEST(Probes, StalledNodeAnswersFromThePublicLimit) {
  FakeNode node;
  node.Script("getblockcount", {FakeNodeReply::Stall(std::chrono::seconds(60), 7)});
  // The five minutes must stay longer than the stall of sixty seconds. With a shorter value the
  // call would fail under either limit, and the test could no longer tell which one the probes
  // use.
  MerchantdProcess p(Launch({"-rpc", node.URL(), "-rpc-timeout", "5m"}));
  ASSERT_TRUE(p.WaitListening()) << p.Output();
  const HttpReply r = HttpCall("GET", p.URL("/readyz"));
  EXPECT_EQ(r.status, 200);
  const nlohmann::json j = r.JSON();
  EXPECT_EQ(j["ok"], false) << r.body;
  EXPECT_EQ(j["rpc"], false);
  EXPECT_FALSE(j.value("error", "").empty()) << r.body;
  ExpectLive(p);

  const HttpReply metrics = HttpCall("GET", p.URL("/metrics"));
  EXPECT_EQ(metrics.status, 200);
  EXPECT_EQ(Metric("\n" + metrics.body, "kwo_rpc_ready"), 0) << metrics.body;
  // Here -1 is Metric's result for a missing line: the page reports readiness as 0 but leaves the
  // height out.
  EXPECT_EQ(Metric("\n" + metrics.body, "kwo_block_height"), -1) << metrics.body;
  EXPECT_EQ(p.Terminate(), 0);
}

}  // namespace
}  // namespace kwo::product::testing
