/*
 * Follows a seed manifest from key file and configuration to the signed file and on to the HTTP
 * service that hands it out. The signing tests fix the exact payload bytes and check the result
 * with the same verification a node uses, while others cover key loading, configuration decoding
 * and the refusals of each step. The service tests run a real server on a temporary configuration,
 * rewrite that file, and rebuild either directly or through the reload route. A rebuild that fails
 * must leave the previous manifest in service.
 */
#include "cmd/kwo/seed_manifest_cmds.h"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>

#include "../../../p2p/netns_rig.h"
#include "../run_kwo.h"
#include "base/context.h"
#include "base/hex.h"
#include "base/json.h"
#include "cmd/kwo/rollout_cmds.h"
#include "net/tcp.h"
#include "httpclient/client.h"
#include "p2p/seed_manifest.h"
#include "seed_support.h"
#include "support/tempdir.h"

namespace kwo::cmd {
namespace {

using cmdtest::ReadAll;
using cmdtest::RunKwo;
using kwo::testing::TempDir;
using testing::FixedKey;
using testing::WriteText;

// Returns 0 when the file cannot be examined, which matches none of the expected modes, so an
// absent file fails the check. The mask keeps the permission bits and drops the file type.
mode_t ModeOf(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return 0;
  return st.st_mode & 0777;
}

const std::chrono::system_clock::time_point kSignAt = std::chrono::system_clock::from_time_t(1'800'000'000);

TEST(SeedManifestKeygen, WritesPrivateFilesAndRefusesToOverwrite) {
  TempDir tmp;
  // The directory does not exist yet; the command has to create it, with mode 0700.
  const std::string dir = tmp / "k";
  auto first = RunKwo({"seed-manifest-keygen", "-out", dir});
  ASSERT_EQ(first.status, 0) << first.err;
  const std::string priv = dir + "/dilithium2_private.hex", pub = dir + "/dilithium2_public.hex";
  EXPECT_EQ(first.out, "private=" + priv + "\npublic=" + pub +
                           "\nKeep dilithium2_private.hex offline; publish only dilithium2_public.hex.\n");
  EXPECT_EQ(ModeOf(dir), 0700u);
  EXPECT_EQ(ModeOf(priv), 0600u);
  EXPECT_EQ(ModeOf(pub), 0600u);
  const std::string privText = ReadAll(priv), pubText = ReadAll(pub);
  // Two hex digits per key byte plus the final newline.
  ASSERT_EQ(privText.size(), 2 * crypto::kDilithium2PrivKeyBytes + 1);
  ASSERT_EQ(pubText.size(), 2 * crypto::kDilithium2PubKeyBytes + 1);
  EXPECT_EQ(privText.back(), '\n');
  // Deriving the public key from the private file proves that the two files belong together, which
  // their lengths alone would not show. The trailing newline is cut off before decoding.
  EXPECT_EQ(HexEncode(*crypto::Dilithium2PubFromPriv(*HexDecode(privText.substr(0, privText.size() - 1)))),
            pubText.substr(0, pubText.size() - 1));

  auto second = RunKwo({"seed-manifest-keygen", "-out", dir});
  EXPECT_EQ(second.status, 1);
  // The refusal comes before anything is written, so both files keep their contents. Overwriting a
  // private key would lose it for good, hence the separate -force flag.
  EXPECT_EQ(second.err, "refusing to overwrite existing file: " + priv + "\n");
  EXPECT_EQ(ReadAll(priv), privText);
  EXPECT_EQ(ReadAll(pub), pubText);

  auto forced = RunKwo({"seed-manifest-keygen", "-out", dir, "-force"});
  EXPECT_EQ(forced.status, 0) << forced.err;
  EXPECT_NE(ReadAll(priv), privText);
}

TEST(SeedManifestSign, FileVerifiesAtTheNodeUntilASeedChanges) {
  TempDir tmp;
  const auto key = FixedKey(7);
  WriteText(tmp / "priv.hex", HexEncode(key.Priv) + "\n");
  // The expiry is in 2099 because this manifest is verified against the real clock. The seeds
  // include a padded duplicate and an entry without a port, and the operators a named one that is
  // not enabled.
  WriteText(tmp / "cfg.json", R"({"network":" kwo-mainnet ","version":0,"sequence":9,"expires_at":"2099-01-01T00:00:00Z",
    "seeds":["seed-b.example:33444"," seed-a.example:33444 ","seed-a.example:33444","noport"],
    "operators":[{"name":"off","address":"off.example:33444"},{"address":"[2001:db8::1]:33444"},
                 {"name":"on","enabled":true,"address":"on.example:33444"}]})");
  auto r = RunKwo({"seed-manifest-sign", "-config", tmp / "cfg.json", "-privkey-file", tmp / "priv.hex", "-out",
                   tmp / "m.json"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "wrote signed manifest: " + (tmp / "m.json") + "\n");
  const std::string file = ReadAll(tmp / "m.json");
  ASSERT_FALSE(file.empty());
  EXPECT_EQ(file.back(), '\n');

  // Members in the file's fixed order, each on its own line at two spaces.
  std::vector<std::string> keys;
  // The pattern is a newline, two spaces and a quote, so a name starts four characters after the
  // match. Seed entries are indented deeper and do not match.
  for (size_t at = file.find("\n  \""); at != std::string::npos; at = file.find("\n  \"", at + 1)) {
    const size_t start = at + 4;
    keys.push_back(file.substr(start, file.find('"', start) - start));
  }
  EXPECT_EQ(keys, (std::vector<std::string>{"network", "version", "sequence", "generated_at", "expires_at", "seeds",
                                            "signature_scheme", "signature"}));

  auto m = p2p::DecodeSeedManifest(file);
  ASSERT_TRUE(m) << m.error().message();
  EXPECT_EQ(m->Network, "kwo-mainnet");
  EXPECT_EQ(m->Version, 1);
  // Seven addresses go in and four come out: seed-a is merged with its padded copy, noport is
  // dropped, and so is the named operator without enabled. The operator with no name is kept
  // although it has no enabled member either. The order is by byte value, so the bracket comes
  // before the letters.
  EXPECT_EQ(m->Seeds, (std::vector<std::string>{"[2001:db8::1]:33444", "on.example:33444", "seed-a.example:33444",
                                                "seed-b.example:33444"}));
  // A Dilithium2 signature has 2420 bytes, and base64 turns that into 4 * 807 = 3228 characters.
  EXPECT_EQ(m->Signature.size(), 3228u);
  const std::vector<Bytes> trusted{key.Pub};
  const auto now = std::chrono::system_clock::now();
  EXPECT_TRUE(p2p::verifySeedManifest(trusted, "kwo-mainnet", *m, now));
  auto changed = *m;
  // Changes one seed and keeps the old signature, so verification must fail with the signature
  // error.
  changed.Seeds[1] = "evil.example:33444";
  EXPECT_TRUE(Is(p2p::verifySeedManifest(trusted, "kwo-mainnet", changed, now).error(), p2p::ErrManifestSignature));

  // The inline key wins over the file.
  WriteText(tmp / "other.hex", HexEncode(FixedKey(8).Priv));
  // The file holds key 8 and the flag key 7. Since key 7 is the one trusted key, the manifest
  // verifies only if the flag was used.
  auto inlineRun = RunKwo({"seed-manifest-sign", "-config", tmp / "cfg.json", "-privkey-file", tmp / "other.hex",
                           "-privkey-hex", HexEncode(key.Priv), "-out", tmp / "m2.json"});
  ASSERT_EQ(inlineRun.status, 0) << inlineRun.err;
  auto m2 = p2p::DecodeSeedManifest(ReadAll(tmp / "m2.json"));
  ASSERT_TRUE(m2);
  EXPECT_TRUE(p2p::verifySeedManifest(trusted, "kwo-mainnet", *m2, now));

  auto missing = RunKwo({"seed-manifest-sign", "-privkey-file", tmp / "priv.hex"});
  EXPECT_EQ(missing.status, 1);
  EXPECT_EQ(missing.err, "-config is required\n");
}

// A configuration with a network and seeds; edit adjusts the rest.
seedManifestConfig Cfg(std::string network, std::vector<std::string> seeds,
                       const std::function<void(seedManifestConfig&)>& edit = nullptr) {
  seedManifestConfig c;
  c.Network = std::move(network);
  c.Seeds = std::move(seeds);
  if (edit) edit(c);
  return c;
}

// The exact bytes that are signed for a configuration: escaping, order and the left-out members.
TEST(SeedManifestPayload, GoldenPayloads) {
  const auto key = FixedKey(3);
  struct Case {
    const char* name;
    seedManifestConfig cfg;
    std::string payload;
  };
  const Case cases[] = {
      {"normalised and sorted; version 0 is 1; no sequence, no expiry",
       Cfg("kwo-mainnet", {"b.example:33444", "a.example:33444", " b.example:33444", "noport", "", "[::1]:1"},
           [](seedManifestConfig& c) { c.GeneratedAt = " 2027-01-15T08:00:00Z "; }),
       R"({"network":"kwo-mainnet","version":1,"generated_at":"2027-01-15T08:00:00Z","seeds":["[::1]:1","a.example:33444","b.example:33444"],"signature_scheme":"dilithium2"})"},
      {"escaped characters and replaced invalid UTF-8",
       Cfg("n<&>", {"x\xe2\x80\xa8y:1", "\xffz:1", "a<b>&c:1", "\x01q:1", "t\tab:2"},
           [](seedManifestConfig& c) {
             c.Version = 2;
             c.Sequence = 5;
             // Passes through as it is, so generated_at is not required to be a time.
             c.GeneratedAt = "g";
             c.ExpiresAt = "2099-01-01T00:00:00Z";
           }),
       "{\"network\":\"n\\u003c\\u0026\\u003e\",\"version\":2,\"sequence\":5,\"generated_at\":\"g\","
       "\"expires_at\":\"2099-01-01T00:00:00Z\",\"seeds\":[\"\\u0001q:1\",\"a\\u003cb\\u003e\\u0026c:1\","
       "\"t\\tab:2\",\"x\\u2028y:1\",\"\\ufffdz:1\"],\"signature_scheme\":\"dilithium2\"}"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto m = buildManifestFromConfig(key.Priv, c.cfg, kSignAt);
    ASSERT_TRUE(m) << m.error().message();
    // Compares the whole text, since the signature covers bytes and not parsed values.
    EXPECT_EQ(*p2p::canonicalSeedManifestPayload(*m), c.payload);
    // The file lists the seeds in the payload's order.
    auto sorted = m->Seeds;
    // std::string compares bytes as unsigned values, so the seed starting with 0xff belongs at the
    // end, after x.
    std::sort(sorted.begin(), sorted.end());
    EXPECT_EQ(m->Seeds, sorted);
    EXPECT_TRUE(verifyManifestLocal({key.Pub}, m->Network, *m, kSignAt));
  }
}

TEST(SeedManifestBuild, ConfigurationRules) {
  const auto key = FixedKey(4);
  // Fixing the signing time at kSignAt makes the timestamps below exact.
  const auto build = [&](const seedManifestConfig& c) { return buildManifestFromConfig(key.Priv, c, kSignAt); };
  const std::vector<std::string> one{"s.example:33444"};

  auto plain = build(Cfg("n", one));
  ASSERT_TRUE(plain);
  // Without generated_at the signing time is used. An expiry is not invented: with neither
  // expires_at nor ttl it stays empty.
  EXPECT_EQ(plain->GeneratedAt, "2027-01-15T08:00:00Z");
  EXPECT_EQ(plain->ExpiresAt, "");

  auto ttl = build(Cfg("n", one, [](seedManifestConfig& c) { c.TTL = "72h"; }));
  ASSERT_TRUE(ttl);
  // The ttl counts from the signing time: 72 hours after 15 January 08:00 is 18 January 08:00.
  EXPECT_EQ(ttl->ExpiresAt, "2027-01-18T08:00:00Z");
  auto both = build(Cfg("n", one, [](seedManifestConfig& c) {
    c.ExpiresAt = "2030-01-01T00:00:00Z";
    // An explicit expires_at wins and the ttl is not even parsed, otherwise this text would be
    // refused.
    c.TTL = "junk";
  }));
  ASSERT_TRUE(both);
  EXPECT_EQ(both->ExpiresAt, "2030-01-01T00:00:00Z");

  struct Refusal {
    seedManifestConfig cfg;
    std::string err;
  };
  // A list whose entries are all unusable counts as having no seeds, and so does one whose single
  // operator is named but disabled.
  const Refusal refusals[] = {
      {Cfg("  ", one), "network is required"},
      {Cfg("n", {"noport", " "}), "manifest has no seeds"},
      {Cfg("n", {}, [](seedManifestConfig& c) { c.Operators.push_back(seedOperator{"x", "", "", "x.example:1", false}); }),
       "manifest has no seeds"},
      {Cfg("n", one, [](seedManifestConfig& c) { c.ExpiresAt = "next tuesday"; }),
       "invalid expires_at: manifest expires_at invalid"},
      {Cfg("n", one, [](seedManifestConfig& c) { c.TTL = "3 days"; }), "invalid ttl: "},
  };
  for (const auto& r : refusals) {
    auto got = build(r.cfg);
    ASSERT_FALSE(got) << r.err;
    // Compares just as many characters as the expected text has, because the ttl message goes on
    // with the parser's own wording.
    EXPECT_EQ(got.error().message().substr(0, r.err.size()), r.err);
  }
}

TEST(SeedManifestKeyLoad, InlineFileAndLength) {
  TempDir tmp;
  const auto key = FixedKey(5);
  WriteText(tmp / "k.hex", "  " + HexEncode(key.Priv) + "\n\n");
  EXPECT_EQ(*loadDilithium2PrivateKey("", tmp / "k.hex"), key.Priv);
  // The inline key is enough even though the file does not exist, so the file is not needed once
  // an inline key is given.
  EXPECT_EQ(*loadDilithium2PrivateKey(" " + HexEncode(key.Priv), tmp / "missing"), key.Priv);
  // A key that is just spaces counts as not given. With no file path either, that is a separate
  // error from a key of the wrong length.
  EXPECT_EQ(loadDilithium2PrivateKey(" ", "").error().message(), "missing Dilithium2 private key");
  // Four hex digits decode to two bytes, and the message reports the decoded length, not the
  // number of digits.
  EXPECT_EQ(loadDilithium2PrivateKey("abcd", "").error().message(), "invalid Dilithium2 private key length: 2");
  EXPECT_FALSE(loadDilithium2PrivateKey("", tmp / "missing"));
  EXPECT_FALSE(loadDilithium2PrivateKey("zz", ""));
}

TEST(SeedManifestConfigFile, MembersMatchWithoutCaseAndRefuseWrongTypes) {
  // Both spellings of network are present and the exact one gives the value. Unknown members are
  // ignored and a null sequence is accepted like an absent one.
  auto c = decodeSeedManifestConfig(R"({"NETWORK":"n","network":"exact","Seeds":["a:1"],"unknown":1,
      "operators":[{"Name":"o","ENABLED":true,"address":"o:2"}],"cache_control_max_age":30,"sequence":null})");
  ASSERT_TRUE(c) << c.error().message();
  EXPECT_EQ(c->Network, "exact");
  EXPECT_EQ(c->Seeds, std::vector<std::string>{"a:1"});
  ASSERT_EQ(c->Operators.size(), 1u);
  EXPECT_TRUE(c->Operators[0].Enabled);
  EXPECT_EQ(c->CacheControlMaxAge, 30);
  // Values are not converted: a number in quotes, a string in place of a list, an array at the top
  // level and a negative sequence are all refused.
  EXPECT_FALSE(decodeSeedManifestConfig(R"({"version":"1"})"));
  EXPECT_FALSE(decodeSeedManifestConfig(R"({"seeds":"a:1"})"));
  EXPECT_FALSE(decodeSeedManifestConfig(R"([1])"));
  EXPECT_FALSE(decodeSeedManifestConfig(R"({"sequence":-1})"));
}

// ---- the service ----

struct Reply {
  long status = 0;
  std::string body;
};

// A failed exchange gives status -1 with the error text as the body, so a status check fails and
// cannot be mistaken for a server reply. The proxy is turned off so that settings in the
// environment cannot divert local requests. An empty auth sends no Authorization header at all.
Reply Fetch(const std::string& url, const std::string& method = "GET", const std::string& auth = "") {
  httpclient::Client client(httpclient::Options{.timeout = std::chrono::seconds(5), .noProxy = true});
  httpclient::Request req;
  req.method = method;
  req.url = url;
  if (!auth.empty()) req.headers.emplace_back("Authorization", auth);
  auto r = client.Do(Context::Background(), req);
  if (!r) return {-1, r.error().message()};
  return {r->status, r->body};
}

// Owns the service, its configuration file and the server in front of it. server is declared last
// and so destroyed first, while the service its handler calls through this still exists. The
// handler keeps that pointer, so a fixture must stay where it was built.
class ServeFixture {
 public:
  ServeFixture(const std::string& token, const std::string& listen = "127.0.0.1:0") {
    cfgPath = tmp / "cfg.json";
    WriteConfig(R"({"network":"kwo-mainnet","sequence":3,"seeds":["b.example:33444","a.example:33444"]})");
    const auto key = FixedKey(9);
    pubHex = HexEncode(key.Pub);
    svc = std::make_unique<SeedManifestService>(cfgPath, key.Priv, pubHex, token);
    // Built before the server starts, so the first request already finds a manifest. The result is
    // stored because a constructor cannot use the fatal gtest assertions; tests check it
    // themselves.
    built = svc->Build();
    server = std::make_unique<http::Server>([this](http::Request& req) { return svc->Handle(req); }, http::Options{});
    server->Start(std::move(*http::ListenTCP(listen)));
  }
  void WriteConfig(const std::string& text) const { WriteText(cfgPath, text); }
  std::string URL(const std::string& path) const { return "http://" + server->Addr() + path; }

  TempDir tmp;
  std::string cfgPath, pubHex;
  std::unique_ptr<SeedManifestService> svc;
  Status built;
  std::unique_ptr<http::Server> server;
};

TEST(SeedManifestServe, RoutesAndHeaders) {
  ServeFixture f("T");
  ASSERT_TRUE(f.built) << f.built.error().message();
  httpclient::Client client(httpclient::Options{.noProxy = true});
  httpclient::Request req;
  req.url = f.URL("/seed-manifest.json");
  auto r = client.Do(Context::Background(), req);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(r->body, f.svc->Current()->File);
  auto m = p2p::DecodeSeedManifest(r->body);
  ASSERT_TRUE(m);
  EXPECT_TRUE(p2p::verifySeedManifest({*HexDecode(f.pubHex)}, "kwo-mainnet", *m, std::chrono::system_clock::now()));

  const auto pub = Fetch(f.URL("/public-key"));
  EXPECT_EQ(pub.status, 200);
  EXPECT_EQ(pub.body, f.pubHex + "\n");
  // A Dilithium2 public key has 1312 bytes: 2 * 1312 hex digits and a newline make 2625.
  EXPECT_EQ(pub.body.size(), 2625u);

  const auto health = Fetch(f.URL("/healthz"));
  EXPECT_EQ(health.status, 200);
  ASSERT_FALSE(health.body.empty());
  EXPECT_EQ(health.body.find('\n'), health.body.size() - 1);
  const std::string expectTail = "\",\"network\":\"kwo-mainnet\",\"ok\":true,\"public_key\":\"" + f.pubHex +
                                 "\",\"seed_count\":2,\"sequence\":3}\n";
  // The load time varies, so the reply is compared in two parts, the 14 characters before the time
  // and everything after it.
  EXPECT_EQ(health.body.substr(0, 14), "{\"loaded_at\":\"");
  EXPECT_EQ(health.body.substr(health.body.size() - expectTail.size()), expectTail);

  EXPECT_EQ(Fetch(f.URL("/nothing")).status, 404);
  // A GET without a token gets 405 and not 403, so the method is checked before the token.
  const auto wrongMethod = Fetch(f.URL("/-/reload"));
  EXPECT_EQ(wrongMethod.status, 405);
  EXPECT_EQ(wrongMethod.body, "method not allowed\n");
}

TEST(SeedManifestServe, CacheControlFromConfiguration) {
  // An absent or negative age falls back to 60 seconds; a positive one is used as given.
  for (const auto& [cfgAge, header] : std::vector<std::pair<std::string, std::string>>{
           {"", "public, max-age=60"}, {",\"cache_control_max_age\":-4", "public, max-age=60"},
           {",\"cache_control_max_age\":300", "public, max-age=300"}}) {
    ServeFixture f("");
    // Replaces the configuration of the running service. The new age takes effect through Build,
    // without a restart.
    f.WriteConfig(R"({"network":"n","seeds":["a:1"])" + cfgAge + "}");
    ASSERT_TRUE(f.svc->Build());
    // The header is checked on the wire through a raw exchange.
    auto conn = net::Dial(f.server->Addr(), std::chrono::seconds(5));
    ASSERT_TRUE(conn);
    // Connection: close makes the server end the connection after its reply, which is what ends
    // the read loop below; on a kept-alive connection it would go on waiting.
    const std::string ask = "GET /seed-manifest.json HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n";
    ASSERT_TRUE((*conn)->Write(ByteSpan(reinterpret_cast<const uint8_t*>(ask.data()), ask.size())));
    std::string got;
    uint8_t buf[4096];
    for (;;) {
      auto n = (*conn)->Read(std::span<uint8_t>(buf, sizeof buf));
      if (!n || *n == 0) break;
      got.append(reinterpret_cast<const char*>(buf), *n);
    }
    EXPECT_NE(got.find("\r\nCache-Control: " + header + "\r\n"), std::string::npos) << got;
    EXPECT_NE(got.find("\r\nContent-Type: application/json\r\n"), std::string::npos);
  }
}

TEST(SeedManifestServe, ReloadTokenRule) {
  ServeFixture f("T");
  ASSERT_TRUE(f.built);
  struct Case {
    std::string auth;
    long status;
  };
  // The prefix must be exactly Bearer with a space. Without it the whole value is compared with
  // the token, so a bare T passes while bearer T and BearerT do not. Extra spaces around the token
  // are ignored.
  for (const auto& c : {Case{"bearer T", 403}, Case{"", 403}, Case{"Bearer X", 403}, Case{"Bearer  T ", 204},
                        Case{"Bearer T", 204}, Case{"T", 204}, Case{"BearerT", 403}}) {
    SCOPED_TRACE(c.auth);
    const auto r = Fetch(f.URL("/-/reload"), "POST", c.auth);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.body, c.status == 403 ? "forbidden\n" : "");
  }

  // A configuration that lost its seeds is refused and the signed manifest stays in service.
  const std::string served = Fetch(f.URL("/seed-manifest.json")).body;
  f.WriteConfig(R"({"network":"kwo-mainnet","seeds":[]})");
  const auto failed = Fetch(f.URL("/-/reload"), "POST", "Bearer T");
  EXPECT_EQ(failed.status, 500);
  EXPECT_EQ(failed.body, "manifest has no seeds\n");
  // Identical bytes show that the failed build replaced nothing, not even the signature.
  EXPECT_EQ(Fetch(f.URL("/seed-manifest.json")).body, served);

  f.WriteConfig(R"({"network":"kwo-mainnet","seeds":["c.example:1"]})");
  EXPECT_EQ(Fetch(f.URL("/-/reload"), "POST", "T").status, 204);
  auto m = p2p::DecodeSeedManifest(Fetch(f.URL("/seed-manifest.json")).body);
  ASSERT_TRUE(m);
  EXPECT_EQ(m->Seeds, std::vector<std::string>{"c.example:1"});
}

TEST(SeedManifestServe, WithoutTokenOnlyLoopbackMayReload) {
  {
    ServeFixture f("");
    ASSERT_TRUE(f.built);
    EXPECT_EQ(Fetch(f.URL("/-/reload"), "POST").status, 204);
  }
  using p2p::testing::NetnsRig;
  // The loopback half above has already run by now, so skipping here leaves out just the part that
  // needs two network namespaces.
  if (std::string why = NetnsRig::Unavailable(); !why.empty()) GTEST_SKIP() << why;
  NetnsRig rig(2);
  ASSERT_EQ(rig.Error(), "");
  std::unique_ptr<ServeFixture> f;
  // The server is bound in namespace 0 and the requests come from namespace 1, so the caller's
  // address is not a loopback one.
  ASSERT_TRUE(rig.RunIn(0, [&] { f = std::make_unique<ServeFixture>("", NetnsRig::Addr(0, 1) + ":0"); }));
  ASSERT_TRUE(f->built);
  Reply remote;
  ASSERT_TRUE(rig.RunIn(1, [&] { remote = Fetch(f->URL("/-/reload"), "POST"); }));
  EXPECT_EQ(remote.status, 403);
  EXPECT_EQ(remote.body, "forbidden\n");
  Reply reads;
  ASSERT_TRUE(rig.RunIn(1, [&] { reads = Fetch(f->URL("/healthz")); }));
  // Without a token the limit applies to reloading; reading stays open to remote callers.
  EXPECT_EQ(reads.status, 200);
  f.reset();  // the server stops before its namespace goes
}

}  // namespace
}  // namespace kwo::cmd
