/*
 * Tests signed seed manifests from their bytes up to a node's refresh. The first tests pin the
 * canonical payload, the digest, the JSON forms, the order of checks and the parsing of keys and
 * addresses. The fixture tests then build a manifest, sign it, serve its indented JSON from a
 * loopback server and let a node fetch, verify, cache and rank it. A manifest must be complete
 * before it is signed, since the signature covers its fields. Nodes share the fixture's manual
 * clock, so cache age and expiry move only when a test advances it.
 */
#include "p2p/seed_manifest.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <thread>

#include "base/base64.h"
#include "base/hex.h"
#include "base/timefmt.h"
#include "crypto/signature.h"
#include "http/server.h"
#include "p2p/node.h"
#include "p2p/node_support.h"
#include "support/tempdir.h"

namespace kwo::p2p {
namespace {

using namespace std::chrono_literals;
using testing::BareNode;
using testing::T0;

// The same fill gives the same key pair, so a test can rebuild a key instead of passing it around.
// It aborts on failure because a gtest ASSERT cannot be used in a function that returns a value.
crypto::Dilithium2KeyPair KeyFrom(uint8_t fill) {
  Bytes seed(32, fill);
  auto kp = crypto::Dilithium2KeyGenDeterministic(seed);
  if (!kp) std::abort();
  return *kp;
}

// The canonical payload leaves the Signature field out, so a manifest can be signed again after an
// edit. If an ASSERT fails here, only this function returns: the caller goes on with the old
// signature and the test is marked failed.
void Sign(SignedSeedManifest& m, const Bytes& priv) {
  auto payload = canonicalSeedManifestPayload(m);
  ASSERT_TRUE(payload);
  auto sig = crypto::Dilithium2Sign(priv, seedManifestDigest(*payload));
  ASSERT_TRUE(sig);
  m.Signature = Base64Encode(*sig);
}

// Returns an unsigned manifest. The default generation time is Unix second 1'800'000'000, the
// moment the expiry cases are built around. A sequence of 0 counts as unset and is left out of the
// encoded forms.
SignedSeedManifest Manifest(std::vector<std::string> seeds, uint64_t seq = 1,
                            std::string generated = "2027-01-15T08:00:00Z") {
  SignedSeedManifest m;
  m.Network = "mainnet";
  m.Version = 1;
  m.Sequence = seq;
  m.GeneratedAt = std::move(generated);
  m.Seeds = std::move(seeds);
  m.SignatureScheme = "dilithium2";
  return m;
}

TEST(SeedManifestPayload, GoldenBytesAndDigest) {
  SignedSeedManifest m;
  m.Network = "n\"\\<>&";
  m.Version = 1;
  m.GeneratedAt = "2026-01-01T00:00:00Z";
  m.Seeds = {"z.example:1", std::string("\b\f\n\r\t\x01\x1f", 7), "a\xe2\x80\xa8\xe2\x80\xa9", "bad\xff",
             "\xc3\xa9"};
  // The payload carries the scheme in lower case, whatever case the manifest uses.
  m.SignatureScheme = "Dilithium2";
  m.Signature = "ignored";
  auto p = canonicalSeedManifestPayload(m);
  ASSERT_TRUE(p);
  EXPECT_EQ(*p,
            R"({"network":"n\"\\\u003c\u003e\u0026","version":1,"generated_at":"2026-01-01T00:00:00Z",)"
            R"("seeds":["\b\f\n\r\t\u0001\u001f","a\u2028\u2029","bad\ufffd","z.example:1",)"
            "\"\xc3\xa9\"],\"signature_scheme\":\"dilithium2\"}");

  // The digest covers the label, the length and the payload; reordered seeds sign the same bytes.
  SignedSeedManifest other = m;
  std::reverse(other.Seeds.begin(), other.Seeds.end());
  auto q = canonicalSeedManifestPayload(other);
  ASSERT_TRUE(q);
  EXPECT_EQ(seedManifestDigest(*p), seedManifestDigest(*q));
  Bytes buf(kSeedManifestDomain.begin(), kSeedManifestDomain.end());
  // The length goes in as eight bytes, lowest first: a payload of 300 bytes (0x12c) would add
  // 0x2c, 0x01 and six zeros.
  for (int i = 0; i < 8; ++i) buf.push_back(uint8_t(uint64_t(p->size()) >> (8 * i)));
  buf.insert(buf.end(), p->begin(), p->end());
  EXPECT_EQ(seedManifestDigest(*p), hash::Sha256(buf));

  // Sequence and expiry appear once set.
  m.Sequence = 9;
  // The place of each member is fixed as well: sequence follows version, and expires_at stands
  // between generated_at and seeds. Any other order would change the signed bytes.
  m.ExpiresAt = "2030-01-01T00:00:00Z";
  p = canonicalSeedManifestPayload(m);
  ASSERT_TRUE(p);
  EXPECT_NE(p->find(R"("version":1,"sequence":9,"generated_at":"2026-01-01T00:00:00Z","expires_at":"2030-01-01T00:00:00Z","seeds")"),
            std::string::npos)
      << *p;
}

TEST(SeedManifestCodec, ReadingRules) {
  struct Case {
    const char* name;
    std::string body;
    bool ok;
    SignedSeedManifest want;
  };
  SignedSeedManifest upper;
  upper.Network = "mainnet";
  upper.Version = 3;
  upper.Seeds = {"b:1"};
  // Only the version is set: the body first gives "m" for the network, and the later null has to
  // clear it again.
  SignedSeedManifest nulls;
  nulls.Version = 2;
  // The largest accepted sequence is bounded by uint64_t: 18446744073709551616 is 2^64, one too
  // many, and must be refused rather than wrap to 0. A wrong type in a known member refuses the
  // whole body, while unknown members may hold anything.
  const std::vector<Case> cases = {
      {"keys ignore case, other keys ignored, later repeat wins",
       R"({"NETWORK":"x","Version":3,"seeds":["a:1"],"extra":{"k":[1]},"Seeds":["b:1"],"network":"mainnet"})", true,
       upper},
      {"a repeat in another case counts in document order",
       R"({"network":"a","NETWORK":"b","network":"mainnet","version":3,"seeds":["b:1"]})", true, upper},
      {"null leaves a member empty",
       R"({"network":"m","network":null,"version":2,"seeds":null,"signature":null,"sequence":null})", true, nulls},
      {"string member as number", R"({"network":5})", false, {}},
      {"version as fraction", R"({"version":1.5})", false, {}},
      {"negative sequence", R"({"sequence":-1})", false, {}},
      {"sequence past 64 bits", R"({"sequence":18446744073709551616})", false, {}},
      {"seed that is not a string", R"({"seeds":["a:1",2]})", false, {}},
      {"seeds as a string", R"({"seeds":"a:1"})", false, {}},
      {"array body", R"([{"network":"mainnet"}])", false, {}},
      {"two objects", R"({"network":"a"}{"network":"b"})", false, {}},
      {"not JSON", "<html>404</html>", false, {}},
      {"empty", "", false, {}},
  };
  for (const auto& c : cases) {
    auto m = DecodeSeedManifest(c.body);
    EXPECT_EQ(bool(m), c.ok) << c.name;
    // A refused body has no manifest to compare, and reading one from a failed result must be
    // avoided.
    if (m && c.ok) {
      EXPECT_EQ(*m, c.want) << c.name;
    }
  }
}

// Pins the exact text, two-space indent and no final newline, with sequence 0 and the empty expiry
// left out. The second half sets both and checks that decoding gives back an equal manifest.
TEST(SeedManifestCodec, IndentedFileForm) {
  SignedSeedManifest m = Manifest({"a:1", "b:2"}, 0);
  m.Signature = "c2ln";
  EXPECT_EQ(EncodeSeedManifestIndent(m),
            "{\n  \"network\": \"mainnet\",\n  \"version\": 1,\n  \"generated_at\": \"2027-01-15T08:00:00Z\",\n"
            "  \"seeds\": [\n    \"a:1\",\n    \"b:2\"\n  ],\n  \"signature_scheme\": \"dilithium2\",\n"
            "  \"signature\": \"c2ln\"\n}");
  m.Sequence = 4;
  m.ExpiresAt = "2028-01-01T00:00:00Z";
  auto back = DecodeSeedManifest(EncodeSeedManifestIndent(m));
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, m);
}

TEST(SeedManifestVerify, ChecksInOrder) {
  const auto k1 = KeyFrom(1), k2 = KeyFrom(2), k3 = KeyFrom(3);
  // The third key is left out on purpose, so that its signatures are well formed but come from a
  // signer the node does not know.
  const std::vector<Bytes> keys = {k1.Pub, k2.Pub};
  const auto now = T0();
  // Edits before signing, so the signature matches the edited manifest and a refusal can only come
  // from the field under test. Cases that need a mismatch change the manifest after this returns.
  auto signedBy = [&](const Bytes& priv, auto edit) {
    SignedSeedManifest m = Manifest({"198.18.0.1:9000"});
    edit(m);
    Sign(m, priv);
    return m;
  };
  auto none = [](SignedSeedManifest&) {};
  struct Case {
    const char* name;
    SignedSeedManifest m;
    std::vector<Bytes> keys;
    std::string want;  // empty: accepted
  };
  SignedSeedManifest badB64 = signedBy(k1.Priv, none);
  // Three characters replace three, so the length stays the same and the decoder stops at the very
  // first byte.
  badB64.Signature = "!!!" + badB64.Signature.substr(3);
  SignedSeedManifest shortSig = signedBy(k1.Priv, none);
  {
    auto raw = Base64Decode(shortSig.Signature);
    // A Dilithium2 signature has 2420 bytes. Dropping one leaves valid base64 of the wrong length,
    // which must end in the ordinary verification failure.
    raw->pop_back();
    shortSig.Signature = Base64Encode(*raw);
  }
  SignedSeedManifest schemeUpper = signedBy(k1.Priv, none);
  // Changing the case after signing leaves the payload as it was, because the payload lowercases
  // the scheme. The refusal therefore comes from the scheme check, which is case-sensitive.
  schemeUpper.SignatureScheme = "Dilithium2";
  SignedSeedManifest schemeBlanks = signedBy(k1.Priv, none);
  // This one is accepted, so surrounding blanks are dropped both by the scheme check and in the
  // signed bytes.
  schemeBlanks.SignatureScheme = " dilithium2 ";
  SignedSeedManifest reordered = signedBy(k1.Priv, [](SignedSeedManifest& m) { m.Seeds = {"b:1", "a:1", "c:1"}; });
  // The order turns from b, a, c into c, a, b. The payload sorts both to a, b, c, so the signature
  // still holds.
  std::swap(reordered.Seeds[0], reordered.Seeds[2]);
  // An empty text means the manifest must pass. The seed check looks at the number of entries, so
  // {"", " "} passes it. Expiry is strict: a manifest expiring at this very second is still good,
  // one that expired at 07:59:59 is not. The last case has two faults and must report the
  // signature, which shows that expiry is checked later.
  const std::vector<Case> cases = {
      {"network", signedBy(k1.Priv, [](SignedSeedManifest& m) { m.Network = "test "; }), keys,
       R"(manifest network mismatch: got="test " want="mainnet")"},
      {"no seeds", signedBy(k1.Priv, [](SignedSeedManifest& m) { m.Seeds.clear(); }), keys, "manifest has no seeds"},
      {"no keys", signedBy(k1.Priv, none), {}, "no manifest pubkeys configured"},
      {"scheme capital", schemeUpper, keys, "manifest uses archived or unsupported signature scheme"},
      {"scheme blanks", schemeBlanks, keys, ""},
      {"bad base64", badB64, keys, "illegal base64 data at input byte 0"},
      {"unknown key", signedBy(k3.Priv, none), keys, "manifest dilithium2 signature verification failed"},
      {"2419-byte signature", shortSig, keys, "manifest dilithium2 signature verification failed"},
      {"second key", signedBy(k2.Priv, none), keys, ""},
      {"network with trailing blank signed untrimmed",
       signedBy(k1.Priv, [](SignedSeedManifest& m) { m.Network = "mainnet "; }), keys, ""},
      {"seeds reordered after signing", reordered, keys, ""},
      {"all seeds blank", signedBy(k1.Priv, [](SignedSeedManifest& m) { m.Seeds = {"", " "}; }), keys, ""},
      {"expired a second ago",
       signedBy(k1.Priv, [&](SignedSeedManifest& m) { m.ExpiresAt = FormatRFC3339(1'800'000'000 - 1); }), keys,
       "manifest expired"},
      {"expires now", signedBy(k1.Priv, [&](SignedSeedManifest& m) { m.ExpiresAt = " 2027-01-15T08:00:00Z "; }),
       keys, ""},
      {"expiry unparsable", signedBy(k1.Priv, [](SignedSeedManifest& m) { m.ExpiresAt = "next tuesday"; }), keys,
       "manifest expires_at invalid"},
      {"expiry checked after the signature",
       signedBy(k3.Priv, [](SignedSeedManifest& m) { m.ExpiresAt = "next tuesday"; }), keys,
       "manifest dilithium2 signature verification failed"},
  };
  // Ties the number in the "expired a second ago" case to the text in the "expires now" case, so
  // that the two really lie one second apart.
  ASSERT_EQ(FormatRFC3339(1'800'000'000), "2027-01-15T08:00:00Z");
  for (const auto& c : cases) {
    Status st = verifySeedManifest(c.keys, "mainnet", c.m, now);
    if (c.want.empty()) {
      EXPECT_TRUE(st) << c.name << ": " << st.error().message();
    } else {
      // An ASSERT, because the next line reads the error and a passing status has none.
      ASSERT_FALSE(st) << c.name;
      EXPECT_EQ(st.error().message(), c.want) << c.name;
    }
  }
  // A signature over the trimmed network name does not cover a manifest that says "mainnet ".
  SignedSeedManifest trimmed = signedBy(k1.Priv, none);
  trimmed.Network = "mainnet ";
  EXPECT_FALSE(verifySeedManifest(keys, "mainnet", trimmed, now));
}

TEST(SeedManifestSeeds, KeysAndNormalisation) {
  const auto k = KeyFrom(1);
  std::string hex = HexEncode(k.Pub);
  // Dropping two digits removes one byte: still valid hex, but too short for a public key.
  std::string shortHex = hex.substr(2);
  // Entries that are short, not hex or empty are skipped without spoiling the rest, and blanks
  // around a key are trimmed.
  auto keys = parseSeedManifestPubKeys({shortHex, "zz", "", "  " + hex + "\n"});
  ASSERT_EQ(keys.size(), 1u);
  EXPECT_EQ(keys[0], k.Pub);

  EXPECT_EQ(uniqueHostPorts({" seed.example.org:9000 ", "198.18.0.2", "2001:db8::1", "[2001:db8::2]:7",
                             "", "  ", "seed.example.org:9000", "198.18.0.2:33444"},
                            33444),
            (std::vector<std::string>{"seed.example.org:9000", "198.18.0.2:33444", "[2001:db8::1]:33444",
                                      "[2001:db8::2]:7"}));
  auto hp = splitHostPortLoose("  ", 1);
  ASSERT_FALSE(hp);
  EXPECT_EQ(hp.error().message(), "empty addr");
}

// A loopback server of manifest bodies by path, counting the requests it answers.
class ManifestServer {
 public:
  ManifestServer()
      : server_(
            [this](http::Request& req) -> http::Response {
              // Counted before the path is looked up, so requests answered with 404 count too.
              ++hits;
              // Sleeps before taking the lock, so a slow answer holds up neither Serve nor other
              // requests.
              if (delay.count() > 0) std::this_thread::sleep_for(delay);
              std::lock_guard<std::mutex> g(mu_);
              auto it = routes_.find(req.Target());
              if (it == routes_.end()) return {404, {}, "not found"};
              return it->second;
            },
            http::Options{}) {
    auto l = http::ListenTCP("127.0.0.1:0");
    if (!l) std::abort();
    server_.Start(std::move(*l));
  }
  ~ManifestServer() { server_.Stop(); }
  // Serving a path again replaces its answer, which lets a test change what a known URL returns.
  // The status does not affect the stored body.
  std::string Serve(const std::string& path, std::string body, int status = 200) {
    std::lock_guard<std::mutex> g(mu_);
    routes_[path] = http::Response{status, {{"Content-Type", "application/json"}}, std::move(body)};
    return "http://" + server_.Addr() + path;
  }
  std::atomic<int> hits{0};
  // Read by the handler without the lock, so set it before any request is under way.
  std::chrono::milliseconds delay{0};

 private:
  std::mutex mu_;
  std::map<std::string, http::Response> routes_;
  // Declared last so that it is destroyed first, while the lock and routes its handler uses still
  // exist.
  http::Server server_;
};

class SeedManifestFetch : public ::testing::Test {
 protected:
  void SetUp() override {
    params.Net = "mainnet";
    params.DefaultPort = 33444;
    node = BareNode(&params, clock);
  }
  // Takes the manifest by value, so the caller's copy stays unsigned.
  std::string Body(SignedSeedManifest m, const Bytes& priv) {
    Sign(m, priv);
    return EncodeSeedManifestIndent(m);
  }
  testing::BudgetScope budgets;
  ManualClock clock{T0()};
  params::ChainParams params;
  // Declared after the clock and the parameters it is built on, and so destroyed before them.
  std::unique_ptr<Node> node;
  ManifestServer srv;
  kwo::testing::TempDir state;
  crypto::Dilithium2KeyPair key = KeyFrom(7);
  std::string keyHex = HexEncode(key.Pub);
};

TEST_F(SeedManifestFetch, BestManifestWins) {
  const std::string s5 = srv.Serve("/s5", Body(Manifest({"198.18.0.5:1"}, 5, "2027-01-15T07:00:00Z"), key.Priv));
  const std::string s7 = srv.Serve("/s7", Body(Manifest({"198.18.0.7:1"}, 7, "2027-01-15T07:30:00Z"), key.Priv));
  const std::string s7late =
      srv.Serve("/s7late", Body(Manifest({"198.18.0.8:1"}, 7, "2027-01-15T07:45:00Z"), key.Priv));
  // Lower sequence but generated at 07:50, later than the 07:30 of /s7, and expected to win: the
  // generation time decides, not the sequence.
  const std::string s4 = srv.Serve("/s4", Body(Manifest({"198.18.0.4:1"}, 4, "2027-01-15T07:50:00Z"), key.Priv));
  // A properly signed body counts even when it comes with status 404.
  const std::string s404 =
      srv.Serve("/gone", Body(Manifest({"198.18.0.44:1"}, 1, "2027-01-15T07:00:00Z"), key.Priv), 404);
  // This and the other refused manifests carry sequence 99 and the latest time, 07:59, so any of
  // them would win if it were let through.
  SignedSeedManifest wrongType = Manifest({"198.18.0.9:1"}, 99, "2027-01-15T07:59:00Z");
  std::string wrongBody = Body(wrongType, key.Priv);
  wrongBody.replace(wrongBody.find("\"version\": 1"), 12, "\"version\": \"1\"");
  const std::string bad = srv.Serve("/wrongtype", wrongBody);
  const std::string garbage = srv.Serve("/garbage", "{not json");
  const std::string foreign =
      srv.Serve("/foreign", Body(Manifest({"198.18.0.10:1"}, 99, "2027-01-15T07:59:00Z"), KeyFrom(8).Priv));
  // The second seed alone is as long as the body limit, so the JSON around it pushes the body
  // over. The signature is right, which leaves size as the reason for refusal.
  const std::string huge = srv.Serve(
      "/huge", Body(Manifest({"198.18.0.11:1", std::string(kSeedManifestMaxBody, 'x')}, 99, "2027-01-15T07:59:00Z"),
                    key.Priv));
  const std::string refused = "http://127.0.0.1:1/none";

  struct Case {
    std::vector<std::string> urls;
    std::vector<std::string> want;
  };
  const std::vector<Case> cases = {
      {{s5, s7}, {"198.18.0.7:1"}},
      {{s7, s5}, {"198.18.0.7:1"}},
      {{s7, s7late}, {"198.18.0.8:1"}},
      {{s7late, s7}, {"198.18.0.8:1"}},
      {{s7, s4}, {"198.18.0.4:1"}},
      {{s404}, {"198.18.0.44:1"}},
      {{refused, garbage, bad, foreign, huge, s5}, {"198.18.0.5:1"}},
  };
  for (const auto& c : cases) {
    // A new node for each case, since a used one would answer from its memory cache.
    auto n = BareNode(&params, clock);
    n->SetSeedManifest(c.urls, {keyHex}, "");
    EXPECT_EQ(n->refreshSeedManifest(), c.want) << c.urls.back();
  }
}

TEST_F(SeedManifestFetch, MemoryCacheThenFileFallback) {
  const std::string url = srv.Serve("/m", Body(Manifest({"198.18.0.5:1", "198.18.0.5"}), key.Priv));
  // The three entries come down to one URL once blanks are trimmed and the empty one is dropped.
  node->SetSeedManifest({" " + url + " ", url, ""}, {keyHex}, state.path());
  const std::vector<std::string> want = {"198.18.0.5:1", "198.18.0.5:33444"};
  EXPECT_EQ(node->refreshSeedManifest(), want);
  EXPECT_EQ(srv.hits.load(), 1);  // the repeated URL was dropped
  // The memory cache lasts 15 minutes: at 14:59 it still answers, and one second later the refresh
  // goes to the server again.
  clock.Advance(15min - 1s);
  EXPECT_EQ(node->refreshSeedManifest(), want);
  EXPECT_EQ(srv.hits.load(), 1);
  clock.Advance(1s);
  EXPECT_EQ(node->refreshSeedManifest(), want);
  EXPECT_EQ(srv.hits.load(), 2);

  const std::string file = state.path() + "/mainnet/seed_manifest_cache.json";
  struct stat st {};
  ASSERT_EQ(stat(file.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0644u);
  std::ifstream in(file);
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_EQ(text.rfind("{\n  \"network\": \"mainnet\",\n", 0), 0u);
  EXPECT_NE(text.find("\"signature\": \""), std::string::npos);

  // Every URL failing: the file is read, and verified again with the node's keys and clock.
  const std::string dead = srv.Serve("/dead", "oops", 500);
  // A new node has nothing in memory and its only URL fails, so whatever it returns must come from
  // the file in dir.
  auto fromFile = [&](std::vector<std::string> keys, const std::string& dir) {
    auto n = BareNode(&params, clock);
    n->SetSeedManifest({dead}, keys, dir);
    return n->refreshSeedManifest();
  };
  EXPECT_EQ(fromFile({keyHex}, state.path()), want);
  EXPECT_EQ(node->loadCachedSeedManifest(), want);
  EXPECT_TRUE(fromFile({HexEncode(KeyFrom(9).Pub)}, state.path()).empty());
  EXPECT_TRUE(fromFile({keyHex}, "").empty());
  const int before = srv.hits.load();
  EXPECT_TRUE(fromFile({keyHex.substr(2)}, state.path()).empty());
  EXPECT_EQ(srv.hits.load(), before);  // without a valid key nothing is fetched

  // An expired manifest in the file gives nothing, and a failed refresh leaves nothing cached.
  SignedSeedManifest expiring = Manifest({"198.18.0.6:1"});
  expiring.ExpiresAt = "2027-01-15T09:00:00Z";
  const std::string url2 = srv.Serve("/expiring", Body(expiring, key.Priv));
  auto n = BareNode(&params, clock);
  n->SetSeedManifest({url2}, {keyHex}, state.path());
  // This refresh also overwrites the cache file of the earlier manifest, as the directory and
  // network are the same.
  EXPECT_EQ(n->refreshSeedManifest(), (std::vector<std::string>{"198.18.0.6:1"}));
  // The clock stood at 08:15 after the earlier steps and now reads 10:15, past the 09:00 expiry
  // and past the life of the memory cache.
  clock.Advance(2h);
  EXPECT_TRUE(fromFile({keyHex}, state.path()).empty());
  srv.Serve("/expiring", "");
  const int hits = srv.hits.load();
  EXPECT_TRUE(n->refreshSeedManifest().empty());
  EXPECT_TRUE(n->refreshSeedManifest().empty());
  // Two refreshes make two requests, so a failure is not remembered as an answer.
  EXPECT_EQ(srv.hits.load(), hits + 2);
}

// A manifest URL answering JSON nested past 128 levels (here 60,000 deep, 120 KB) is refused
// before any signature is looked at, with the text every undecodable body gets; the refresh moves
// on to the next URL and the node keeps running. One level less is read and then verified.
TEST_F(SeedManifestFetch, DeeplyNestedBodyIsRefused) {
  auto nested = [](size_t depth) { return std::string(depth, '[') + std::string(depth, ']'); };
  const std::string good = Body(Manifest({"198.18.0.5:1"}), key.Priv);
  // Puts an unknown member in front of a signed body, whose own opening brace is cut off. Unknown
  // members are ignored, so the signature still holds. The outer object is a level itself: depth
  // 127 makes 128 levels and is read, depth 128 makes 129 and is refused.
  auto withExtra = [&](size_t depth) { return "{\"extra\":" + nested(depth) + "," + good.substr(1); };
  const struct {
    std::string body;
    bool decodes;
  } cases[] = {
      {withExtra(127), true},
      {nested(60000), false},
      {withExtra(60000), false},
      {withExtra(128), false},
      {"{\"network\":" + std::string(60000, '{') , false},
  };
  for (const auto& c : cases) {
    auto m = DecodeSeedManifest(c.body);
    ASSERT_EQ(bool(m), c.decodes) << c.body.substr(0, 40);
    if (!m) {
      EXPECT_EQ(m.error().message(), "seed manifest: body is not one JSON object");
    }
  }
  const std::string deep = srv.Serve("/deep", nested(60000));
  const std::string deepSigned = srv.Serve("/deepsigned", withExtra(60000));
  const std::string shallow = srv.Serve("/shallow", withExtra(127));
  // With no cache directory there is no file to fall back on, so two refused bodies must give an
  // empty list.
  node->SetSeedManifest({deep, deepSigned}, {keyHex}, "");
  EXPECT_TRUE(node->refreshSeedManifest().empty());
  auto n = BareNode(&params, clock);
  n->SetSeedManifest({deep, deepSigned, shallow}, {keyHex}, "");
  EXPECT_EQ(n->refreshSeedManifest(), (std::vector<std::string>{"198.18.0.5:1"}));
}

TEST_F(SeedManifestFetch, ConcurrentCallersShareOneFetch) {
  const std::string url = srv.Serve("/m", Body(Manifest({"198.18.0.5:1"}), key.Priv));
  node->SetSeedManifest({url}, {keyHex}, "");
  // Keeps the first fetch open long enough for the second caller to arrive during it. Should that
  // thread start late, the memory cache answers it, so the count is one either way.
  srv.delay = 200ms;
  std::vector<std::string> a, b;
  std::thread t1([&] { a = node->refreshSeedManifest(); });
  std::thread t2([&] { b = node->refreshSeedManifest(); });
  t1.join();
  t2.join();
  EXPECT_EQ(a, (std::vector<std::string>{"198.18.0.5:1"}));
  EXPECT_EQ(a, b);
  EXPECT_EQ(srv.hits.load(), 1);
}

TEST_F(SeedManifestFetch, DialerKeepsOnlyIPLiterals) {
  const std::string url =
      srv.Serve("/m", Body(Manifest({"seed.example.org:9000", "198.18.0.5:9000", "198.18.0.6"}), key.Priv));
  node->SetSeedManifest({url}, {keyHex}, "");
  // The host name is left out although the manifest is valid, and the address without a port gets
  // the network's default, 33444.
  EXPECT_EQ(node->bootstrapCandidates(8), (std::vector<std::string>{"198.18.0.5:9000", "198.18.0.6:33444"}));
}

}  // namespace
}  // namespace kwo::p2p
