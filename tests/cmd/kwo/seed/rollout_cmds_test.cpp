/*
 * Exercises the checks an operator runs on seeds: probing addresses, verifying signed manifests
 * against trusted keys, and joining both in a rollout report. Manifests are signed here with fixed
 * keys, then handed straight to the checking functions or served by local static servers to the
 * built program. In-process calls take a fixed clock while the program reads the real one, so the
 * readable expiry dates in served manifests lie years in the past or decades ahead. Network
 * targets are loopback listeners held open for the length of a test, or ports that were bound and
 * then released.
 */
#include "support/build_paths.h"
#include "cmd/kwo/rollout_cmds.h"

#include <gtest/gtest.h>

#include <functional>
#include <regex>

#include "../../../p2p/netns_rig.h"
#include "../run_kwo.h"
#include "base/hex.h"
#include "base/json.h"
#include "cmd/kwo/seed_manifest_cmds.h"
#include "net/addr.h"
#include "net/tcp.h"
#include "seed_support.h"
#include "support/tempdir.h"

namespace kwo::cmd {
namespace {

using cmdtest::ReadAll;
using cmdtest::RunKwo;
using kwo::testing::TempDir;
using testing::FixedKey;
using testing::StaticServer;
using testing::WriteText;

const auto kNow = std::chrono::system_clock::from_time_t(1'800'000'000);  // 2027-01-15T08:00:00Z

// An unreadable golden file comes back as an empty string, so it shows up as a failed comparison
// in the test and not as an error here.
std::string Golden(const std::string& name) {
  return ReadAll(::kwo::testing::SourceDir() + "/tests/cmd/kwo/seed/testdata/" + name);
}

// Pairs are applied in order, so a later pair also sees text put in by an earlier one. Within one
// pair the search resumes after the inserted text, which keeps a replacement that contains its own
// placeholder from being expanded again. Each from must be non-empty, because an empty one matches
// everywhere and the loop would not end.
std::string Substitute(std::string text, const std::vector<std::pair<std::string, std::string>>& subs) {
  for (const auto& [from, to] : subs) {
    for (size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size())) {
      text.replace(at, from.size(), to);
    }
  }
  return text;
}

// A loopback port nothing listens on.
std::string ClosedAddr() {
  // Port 0 lets the kernel choose a free port. Closing the listener gives the port back, so a
  // later dial to the address is refused.
  auto ln = net::Listen("127.0.0.1:0");
  const std::string addr = (*ln)->Addr();
  (*ln)->Close();
  return addr;
}

// edit runs last and can override the defaults. Whatever it changes is in place before signing, so
// the signature covers it; a test that wants a broken signature has to alter the manifest after
// signManifest.
p2p::SignedSeedManifest Fields(std::vector<std::string> seeds, const std::function<void(p2p::SignedSeedManifest&)>& edit = nullptr) {
  p2p::SignedSeedManifest m;
  m.Network = "kwo-mainnet";
  m.Version = 1;
  m.GeneratedAt = "2027-01-01T00:00:00Z";
  m.Seeds = std::move(seeds);
  if (edit) edit(m);
  return m;
}

// The signing result is dereferenced unchecked, so the key must be one that signManifest accepts.
std::string SignedFile(const Bytes& priv, const p2p::SignedSeedManifest& fields) {
  return encodeSignedManifestFile(*signManifest(priv, fields));
}

TEST(SeedHostIsPrivate, Classes) {
  const std::pair<const char*, bool> cases[] = {
      {"10.1.2.3", true},      {"172.16.0.1", true},   {"172.32.0.1", false},  {"192.168.1.1", true},
      {"[fd00::1]", true},     {"fc00::5", true},      {"169.254.1.1", true},  {"[fe80::1]", true},
      {"224.0.0.1", true},     {"239.1.1.1", true},    {"ff02::1", true},      {"ff0e::1", true},
      {"0.0.0.0", true},       {"[::]", true},         {"127.0.0.1", true},    {"::1", true},
      {"8.8.8.8", false},      {"[2001:db8::1]", false}, {"seed.example.org", false}, {"localhost", false},
      {"::ffff:10.0.0.1", true},
  };
  for (const auto& [host, priv] : cases) EXPECT_EQ(seedHostIsPrivate(host), priv) << host;
}

TEST(ProbeSeedCandidate, ScoresAndTiers) {
  // No test code accepts on these listeners. The kernel completes the handshake for a listening
  // socket by itself, which is enough for a TCP dial to succeed.
  auto p2pListen = net::Listen("127.0.0.1:0");
  auto rpcListen = net::Listen("127.0.0.1:0");
  ASSERT_TRUE(p2pListen && rpcListen);
  const std::string p2pPort = net::SplitHostPort((*p2pListen)->Addr())->port;
  const std::string rpcPort = net::SplitHostPort((*rpcListen)->Addr())->port;
  const std::string closedPort = net::SplitHostPort(ClosedAddr())->port;
  const auto t = std::chrono::seconds(3);

  // localhost reaches the loopback listener yet passes as a public host, so the one deduction left
  // is 5 points for the unusual port: 100 - 5 = 95, above the minimum of 85.
  auto ok = probeSeedCandidate("localhost:" + p2pPort, t, closedPort, 85);
  EXPECT_EQ(ok.Score, 95);
  EXPECT_EQ(ok.Tier, "verified");
  EXPECT_TRUE(ok.OK && ok.Reachable && ok.PublicAddress && !ok.RPCExposed);
  EXPECT_EQ(ok.Warnings, std::vector<std::string>{"non-default p2p port"});

  // The same probe with a minimum of 100 falls short at 95. A seed without errors that misses the
  // minimum is a candidate, not a rejected one, but it still does not count as OK.
  auto strict = probeSeedCandidate("localhost:" + p2pPort, t, closedPort, 100);
  EXPECT_EQ(strict.Tier, "candidate");
  EXPECT_FALSE(strict.OK);
  EXPECT_TRUE(strict.Errors.empty());

  // An answering RPC port takes the score from 95 to 45 and adds an error, which makes the seed
  // rejected.
  auto exposed = probeSeedCandidate("localhost:" + p2pPort, t, rpcPort, 85);
  EXPECT_EQ(exposed.Score, 45);
  EXPECT_EQ(exposed.Tier, "rejected");
  EXPECT_TRUE(exposed.RPCExposed);
  EXPECT_EQ(exposed.Errors, std::vector<std::string>{"rpc port appears exposed: localhost:" + rpcPort});

  // A blank RPC port scores the same 95 as a closed one.
  auto noRPCTest = probeSeedCandidate("localhost:" + p2pPort, t, " ", 85);
  EXPECT_EQ(noRPCTest.Score, 95);

  // A non-public host is never asked for its RPC port.
  auto loop = probeSeedCandidate("127.0.0.1:" + p2pPort, t, rpcPort, 85);
  // Against the 95 for localhost on the same port, the non-public address costs 60 points.
  // RPCExposed stays false although rpcPort is listening, which shows that the port was not tried.
  EXPECT_EQ(loop.Score, 35);
  EXPECT_FALSE(loop.RPCExposed);
  EXPECT_EQ(loop.Errors, std::vector<std::string>{"non-public host"});

  auto bad = probeSeedCandidate("no-port", t, rpcPort, 85);
  EXPECT_EQ(bad.Score, 0);
  EXPECT_EQ(bad.Tier, "rejected");
  EXPECT_EQ(bad.Errors, std::vector<std::string>{"invalid host:port"});
  // Compares the exact text, so it also fixes the member order and shows that a report without
  // warnings has no warnings member.
  EXPECT_EQ(bad.ToJSON().dump(), R"({"address":"no-port","ok":false,"score":0,"tier":"rejected","reachable":false,"public_address":false,"rpc_exposed":false,"errors":["invalid host:port"]})");
}

TEST(SeedOperatorCheck, VerdictLinesFilesAndExitStatus) {
  auto p2pListen = net::Listen("127.0.0.1:0");
  ASSERT_TRUE(p2pListen);
  auto defaultPort = net::Listen("127.0.0.1:33444");
  if (!defaultPort) GTEST_SKIP() << "port 33444 is taken here: " << defaultPort.error().message();
  const std::string port = net::SplitHostPort((*p2pListen)->Addr())->port;
  const std::string closedPort = net::SplitHostPort(ClosedAddr())->port;
  TempDir tmp;
  // The operator named off carries no enabled member and is left out, so two addresses are probed,
  // not three.
  WriteText(tmp / "cfg.json", R"({"network":"n","seeds":["localhost:)" + port +
                                  R"(","127.0.0.1:33444"],"operators":[{"name":"off","address":"off.example:1"}]})");
  auto r = RunKwo({"seed-operator-check", "-in", tmp / "cfg.json", "-rpc-port", closedPort, "-out", tmp / "ok.json",
                   "-report-out", tmp / "report.json"});
  EXPECT_EQ(r.status, 0) << r.err;
  // The rejected address is printed first although the configuration lists it second, and the
  // report array below has the same order. One verified seed out of two is enough for exit status
  // 0.
  EXPECT_EQ(r.out, "REJECTED score=40 127.0.0.1:33444 (non-public host)\nVERIFIED score=95 localhost:" + port +
                       "\nverified_seeds=1/2 min_score=85\n");
  EXPECT_EQ(ReadAll(tmp / "ok.json"), "[\n  \"localhost:" + port + "\"\n]\n");
  auto report = nlohmann::json::parse(ReadAll(tmp / "report.json"));
  EXPECT_EQ(report["total"], 2);
  EXPECT_EQ(report["verified"], 1);
  EXPECT_EQ(report["rejected"], 1);
  EXPECT_EQ(report["reports"][0]["errors"], nlohmann::json::array({"non-public host"}));

  // No usable seed at all fails the run, after the files are written.
  const std::string closed = ClosedAddr();
  WriteText(tmp / "none.json", R"({"network":"n","seeds":["127.0.0.1:33444",")" + closed + R"("]})");
  auto none = RunKwo({"seed-operator-check", "-in", tmp / "none.json", "-out", tmp / "none-ok.json"});
  EXPECT_EQ(none.status, 1);
  // Matches just the start of the dial error, since the rest is worded by the system.
  EXPECT_NE(none.out.find("REJECTED score=0 " + closed + " (non-public host; p2p tcp unreachable: dial tcp " + closed),
            std::string::npos)
      << none.out;
  EXPECT_NE(none.out.find("verified_seeds=0/2 min_score=85\n"), std::string::npos);
  EXPECT_EQ(ReadAll(tmp / "none-ok.json"), "[]\n");

  auto missing = RunKwo({"seed-operator-check"});
  EXPECT_EQ(missing.status, 1);
  EXPECT_EQ(missing.err, "-in is required\n");
}

TEST(VerifyManifestLocal, Refusals) {
  // Either trusted key may have signed: the first accepted manifest uses k2 and the second k1. The
  // expected network name is trimmed before it is compared, and a manifest with no seeds still
  // verifies.
  const auto k1 = FixedKey(1), k2 = FixedKey(2);
  const std::vector<Bytes> keys{k1.Pub, k2.Pub};
  const auto signedBy = [](const Bytes& priv, const p2p::SignedSeedManifest& f) { return *signManifest(priv, f); };
  const auto base = Fields({"a:1"});

  EXPECT_TRUE(verifyManifestLocal(keys, " kwo-mainnet ", signedBy(k2.Priv, base), kNow));
  EXPECT_TRUE(verifyManifestLocal(keys, "kwo-mainnet", signedBy(k1.Priv, Fields({})), kNow));

  struct Case {
    const char* name;
    p2p::SignedSeedManifest m;
    std::string err;
  };
  // The edit happens before signing, so the signature is good and the network name is the sole
  // reason for refusal. The message quotes the name with its trailing space.
  auto wrongNet = signedBy(k1.Priv, Fields({"a:1"}, [](auto& m) { m.Network = "other "; }));
  auto scheme = signedBy(k1.Priv, base);
  // Changing the scheme after signing would also spoil the signature, yet the scheme error is the
  // one expected, so that check has to come before the signature check.
  scheme.SignatureScheme = "ed25519";
  auto badB64 = signedBy(k1.Priv, base);
  badB64.Signature = "!!";
  auto foreign = signedBy(FixedKey(3).Priv, base);
  auto tampered = signedBy(k1.Priv, base);
  // Replaces the seeds after signing, so the signature no longer matches the contents.
  tampered.Seeds = {"b:1"};
  const Case cases[] = {
      {"network", wrongNet, R"(manifest network mismatch: got="other " want="kwo-mainnet")"},
      {"scheme", scheme, "manifest uses archived or unsupported signature scheme"},
      {"foreign key", foreign, "manifest signature verification failed"},
      {"tampered", tampered, "manifest signature verification failed"},
      {"expired", signedBy(k1.Priv, Fields({"a:1"}, [](auto& m) { m.ExpiresAt = "2027-01-15T07:59:59Z"; })),
       "manifest expired"},
      {"unreadable expiry", signedBy(k1.Priv, Fields({"a:1"}, [](auto& m) { m.ExpiresAt = "soon"; })),
       "manifest expires_at invalid"},
  };
  // The expired case ends at 07:59:59, one second before kNow. Checking the exact message shows
  // that each manifest is refused for its own reason and not by an earlier check.
  for (const auto& c : cases) {
    auto st = verifyManifestLocal(keys, "kwo-mainnet", c.m, kNow);
    ASSERT_FALSE(st) << c.name;
    EXPECT_EQ(st.error().message(), c.err) << c.name;
  }
  EXPECT_FALSE(verifyManifestLocal(keys, "kwo-mainnet", badB64, kNow));
}

TEST(ParsePubKeyList, Refusals) {
  const std::string good = HexEncode(FixedKey(1).Pub);
  // Blank entries are skipped and the others trimmed. A list with nothing but blanks is an error,
  // not an empty result, so a caller cannot go on without a key.
  EXPECT_EQ(parsePubKeyList({" ", " " + good + " "})->size(), 1u);
  EXPECT_EQ(parsePubKeyList({" ", ""}).error().message(), "no trusted pubkeys configured");
  // abcd is valid hex but decodes to two bytes, so it passes decoding and fails on length.
  EXPECT_EQ(parsePubKeyList({"abcd"}).error().message(), R"(invalid Dilithium2 pubkey length for "abcd")");
  EXPECT_EQ(parsePubKeyList({" zz"}).error().message().substr(0, 20), R"(invalid pubkey "zz":)");
}

// Everything a rollout check can reach: two manifest servers, one open seed port and one closed.
// Members are initialised in the order they are declared, so the keys must stay ahead of the
// servers whose files they sign. closed also stays after open, so that the released port it
// records cannot be handed to the open listener.
struct RolloutWorld {
  RolloutWorld()
      : k1(FixedKey(1)),
        k2(FixedKey(2)),
        a({{"/m.json", SignedFile(k2.Priv, Fields({"s1.example:33444", "s2.example:33444"}, [](auto& m) {
                                    m.Sequence = 4;
                                    // Uses a far date because the program compares it with the
                                    // real clock, not with kNow.
                                    m.ExpiresAt = "2099-01-01T00:00:00Z";
                                  }))},
           {"/expired.json",
            SignedFile(k1.Priv, Fields({"x:1"}, [](auto& m) { m.ExpiresAt = "2020-01-01T00:00:00Z"; }))},
           {"/unreadable.json", SignedFile(k1.Priv, Fields({"x:1"}, [](auto& m) { m.ExpiresAt = "tomorrow"; }))}}),
        b({{"/m.json", SignedFile(k1.Priv, Fields({"s3.example:33444", "s2.example:33444"}, [](auto& m) {
                                    m.GeneratedAt = "2027-01-02T00:00:00Z";
                                  }))}}),
        open(std::move(*net::Listen("127.0.0.1:0"))),
        closed(ClosedAddr()) {}

  // The padded network and region, the blank key and the blank address are there to be trimmed or
  // skipped. Of the operators, alpha has a listening address, beta a closed one and gamma none at
  // all.
  std::string Inventory(const std::vector<std::string>& urls) const {
    nlohmann::json inv = {
        {"network", " kwo-mainnet "},
        {"manifest_urls", urls},
        {"trusted_pubkeys", {HexEncode(k1.Pub), " ", HexEncode(k2.Pub)}},
        {"operators",
         {{{"name", "alpha"}, {"region", " eu-west "}, {"asn", "AS100"}, {"provider", "p1"},
           {"addresses", {open->Addr()}}, {"manifest", true}, {"seed", true}, {"expected_ports", {33444}}},
          {{"name", "beta"}, {"region", "us-east"}, {"asn", "AS200"}, {"addresses", {closed, " "}}, {"relay", true}},
          {{"name", "gamma"}, {"region", "eu-west"}}}},
    };
    return inv.dump();
  }
  std::vector<std::pair<std::string, std::string>> Subs(const std::string& now) const {
    return {{"{{NOW}}", now}, {"{{A}}", a.URL("").substr(7)}, {"{{B}}", b.URL("").substr(7)},
            {"{{OPEN}}", open->Addr()}, {"{{CLOSED}}", closed}};
  }

  crypto::Dilithium2KeyPair k1, k2;
  StaticServer a, b;
  std::unique_ptr<net::Listener> open;
  std::string closed;
};

TEST(SeedRolloutCheck, WarningsOnlyReportMatchesGoldenFiles) {
  RolloutWorld w;
  TempDir tmp;
  WriteText(tmp / "inv.json", w.Inventory({w.a.URL("/m.json"), "  ", w.b.URL("/m.json")}));
  auto r = RunKwo({"seed-rollout-check", "-inventory", tmp / "inv.json", "-out", tmp / "r.json", "-markdown-out",
                   tmp / "r.md"});
  EXPECT_EQ(r.status, 0) << r.err;
  std::smatch at;
  // The program stamps its report with the real time, so the value is taken from its own output
  // and put into the golden text before comparing. The match refers into r.out, which must not
  // change until at[1] has been read.
  ASSERT_TRUE(std::regex_search(r.out, at, std::regex("\"generated_at\": \"([^\"]+)\"")));
  const auto subs = w.Subs(at[1]);
  EXPECT_EQ(r.out, Substitute(Golden("rollout_warn.json"), subs));
  EXPECT_EQ(ReadAll(tmp / "r.json"), r.out);
  EXPECT_EQ(ReadAll(tmp / "r.md"), Substitute(Golden("rollout_warn.md"), subs));
}

TEST(SeedRolloutCheck, FailuresAreReportedAndFailTheRun) {
  RolloutWorld w;
  const std::string unreachable = "http://" + w.closed + "/m.json";
  // Four endpoints that fail in different ways: no such file, a past expiry, an expiry that is not
  // a date, and a refused connection.
  const std::vector<std::string> urls{w.a.URL("/missing.json"), w.a.URL("/expired.json"), w.a.URL("/unreadable.json"),
                                      unreachable};
  TempDir tmp;
  WriteText(tmp / "inv.json", w.Inventory(urls));
  auto r = RunKwo({"seed-rollout-check", "-inventory", tmp / "inv.json", "-timeout", "2s", "-out", tmp / "r.json"});
  EXPECT_EQ(r.status, 1) << r.err;
  EXPECT_EQ(ReadAll(tmp / "r.json"), r.out);
  auto rep = nlohmann::json::parse(r.out);
  EXPECT_EQ(rep["status"], "fail");
  // One error per URL in inventory order, then the overall ones. The single healthy seed fits
  // alpha's address, the one inventory address with a listener behind it.
  EXPECT_EQ(rep["errors"], nlohmann::json::array({"manifest decode failed: " + urls[0],
                                                   "manifest verify failed: " + urls[1],
                                                   "manifest verify failed: " + urls[2],
                                                   "manifest unreachable: " + urls[3],
                                                   "no healthy signed manifest endpoint",
                                                   "insufficient healthy seeds: have 1 need 3"}));
  const auto& m = rep["manifests"];
  // A 404 still counts as reachable, since the server answered; the endpoint fails because the
  // body is not a manifest. A refused connection has no HTTP status to report.
  EXPECT_EQ(m[0]["http_status"], 404);
  EXPECT_EQ(m[0]["reachable"], true);
  EXPECT_EQ(m[0]["error"], "seed manifest: body is not one JSON object");
  EXPECT_EQ(m[1]["error"], "manifest expired");
  EXPECT_FALSE(m[1].contains("expires_at"));
  EXPECT_EQ(m[2]["error"], "manifest expires_at invalid");
  EXPECT_EQ(m[3]["reachable"], false);
  EXPECT_FALSE(m[3].contains("http_status"));

  // In-process: the whole report is the same function the command prints.
  auto inv = decodeOperatorInventory(w.Inventory({w.a.URL("/m.json")}));
  ASSERT_TRUE(inv);
  auto keys = parsePubKeyList(inv->TrustedPubKeys);
  ASSERT_TRUE(keys);
  // With one good endpoint the result is warn instead of fail. Passing kNow makes the timestamp
  // predictable, so no substitution is needed.
  const auto rep2 = runRolloutCheck(*inv, *keys, std::chrono::seconds(2), kNow);
  EXPECT_EQ(rep2.Status, "warn");
  EXPECT_EQ(rep2.GeneratedAt, "2027-01-15T08:00:00Z");
  EXPECT_NE(renderRolloutMarkdown(rep2).find("- Status: **WARN**\n"), std::string::npos);
}

TEST(SeedRolloutCheck, CommandRefusals) {
  TempDir tmp;
  const std::string key = HexEncode(FixedKey(1).Pub);
  struct Case {
    std::string inventory;
    std::string err;
  };
  const Case cases[] = {
      {R"({"network":"  ","trusted_pubkeys":[")" + key + R"("]})", "inventory.network is required\n"},
      {R"({"network":"n","trusted_pubkeys":[" "]})", "no trusted pubkeys configured\n"},
      {R"({"network":"n","trusted_pubkeys":["abcd"]})", "invalid Dilithium2 pubkey length for \"abcd\"\n"},
      {R"({"network":"n","min_regions":"2"})", ""},
  };
  for (const auto& c : cases) {
    WriteText(tmp / "inv.json", c.inventory);
    auto r = RunKwo({"seed-rollout-check", "-inventory", tmp / "inv.json"});
    EXPECT_EQ(r.status, 1) << c.inventory;
    // An empty err means that the wording is not checked, as for the wrongly typed min_regions;
    // the exit status and the empty output still are.
    if (!c.err.empty()) {
      EXPECT_EQ(r.err, c.err);
    }
    EXPECT_EQ(r.out, "");
  }
  auto missing = RunKwo({"seed-rollout-check"});
  EXPECT_EQ(missing.status, 1);
  EXPECT_EQ(missing.err, "-inventory is required\n");
}

// Port mapping would talk to the router: only ever run where this program has a network of its own,
// and only the paths that stop before any packet.
TEST(NATProbeCommand, RefusesPortsItCannotMap) {
  using p2p::testing::NetnsRig;
  if (std::string why = NetnsRig::Unavailable(); !why.empty()) GTEST_SKIP() << why;
  // Port 0 names no definite port, 70000 is above 65535 and abc is not a number. The command still
  // prints its JSON result before exiting with status 1.
  for (const char* listen : {"127.0.0.1:0", "127.0.0.1:70000", "127.0.0.1:abc"}) {
    auto r = RunKwo({"nat-probe", "-listen", listen});
    EXPECT_EQ(r.status, 1) << listen;
    auto out = nlohmann::json::parse(r.out);
    EXPECT_EQ(out["success"], false) << listen;
    EXPECT_EQ(out["error"], "invalid listen port") << listen;
  }
}

}  // namespace
}  // namespace kwo::cmd
