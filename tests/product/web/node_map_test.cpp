// The public node map and the miner heartbeats: the registry sources and their order, heartbeat
// decoding, the RSA key XML, the signed-heartbeat checks with keys made here by OpenSSL, and the
// routes over real HTTP with a manual clock (expiry, token mode, replays, capacity).
#include <gtest/gtest.h>
#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/rsa.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <fstream>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "base/base64.h"
#include "base/timefmt.h"
#include "product/support/front_harness.h"
#include "product/web/miner_keys.h"
#include "product/web/node_map.h"
#include "support/scoped_env.h"
#include "support/tempdir.h"

namespace kwo::product::web {
namespace {

using Json = nlohmann::json;
using product::testing::FrontHarness;
using product::testing::FrontHarnessOptions;

// Base time for the signed timestamps and the start of the routes' manual clock. Because it is
// fixed, window edges such as 900 and 901 seconds can be tested exactly.
constexpr int64_t kNow = 1'800'000'000;
constexpr std::string_view kNodes = "/api/v1/gyl-chain/nodes";
constexpr std::string_view kHeartbeat = "/api/v1/gyl-chain/miner-heartbeat";

// With `bn` null on entry, OpenSSL allocates the number and the caller has to free it. The bytes
// come out big-endian without leading zeros, so a 2048-bit modulus gives 256 bytes and the
// exponent 65537 gives {1, 0, 1}.
std::vector<uint8_t> bnBytes(const EVP_PKEY* k, const char* name) {
  BIGNUM* bn = nullptr;
  EXPECT_EQ(EVP_PKEY_get_bn_param(k, name, &bn), 1);
  // BN_bn2bin writes exactly BN_num_bytes bytes and checks no bound, so the vector must have its
  // full size first.
  std::vector<uint8_t> out(static_cast<size_t>(BN_num_bytes(bn)));
  BN_bn2bin(bn, out.data());
  BN_free(bn);
  return out;
}

std::string b64(const std::vector<uint8_t>& b) { return Base64Encode(ByteSpan(b.data(), b.size())); }

// Takes raw bytes and checks nothing, so tests can build keys the parser must refuse: a 127-byte
// modulus, or an empty `exp`, which leaves an empty Exponent element.
std::string keyXML(const std::vector<uint8_t>& mod, const std::vector<uint8_t>& exp) {
  return "<RSAKeyValue><Modulus>" + b64(mod) + "</Modulus><Exponent>" + b64(exp) + "</Exponent></RSAKeyValue>";
}

// An RSA key made by OpenSSL for the test, with its XML form and a signer.
class MinerKey {
 public:
  explicit MinerKey(unsigned bits = 2048) : key_(EVP_RSA_gen(bits), EVP_PKEY_free) {}
  std::vector<uint8_t> modulus() const { return bnBytes(key_.get(), OSSL_PKEY_PARAM_RSA_N); }
  std::vector<uint8_t> exponent() const { return bnBytes(key_.get(), OSSL_PKEY_PARAM_RSA_E); }
  std::string xml() const { return keyXML(modulus(), exponent()); }
  // Signs with RSA over SHA-256, using OpenSSL's default PKCS #1 v1.5 padding, and returns the
  // signature as base64, the form a heartbeat carries.
  std::string sign(std::string_view msg) const {
    std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> md(EVP_MD_CTX_new(), EVP_MD_CTX_free);
    EXPECT_EQ(EVP_DigestSignInit(md.get(), nullptr, EVP_sha256(), nullptr, key_.get()), 1);
    size_t n = 0;
    // A null output buffer makes this call report the largest signature size in `n` without
    // signing; the second call then fills a buffer of that size.
    EXPECT_EQ(EVP_DigestSign(md.get(), nullptr, &n, reinterpret_cast<const uint8_t*>(msg.data()), msg.size()), 1);
    std::vector<uint8_t> sig(n);
    EXPECT_EQ(EVP_DigestSign(md.get(), sig.data(), &n, reinterpret_cast<const uint8_t*>(msg.data()), msg.size()), 1);
    // The second call sets `n` to the length really written, so the buffer is cut to it before
    // encoding; spare bytes would otherwise become part of the signature.
    sig.resize(n);
    return b64(sig);
  }

 private:
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key_;
};

// Keys shared by the tests of this file: generating them is the slow part.
const MinerKey& trustedKey() {
  // Built on first use and kept for the whole process, so each test sees the same key and the cost
  // is paid once.
  static const MinerKey k;
  return k;
}
// A second valid key that the tests leave out of the trusted set unless they add it on purpose. It
// separates "not trusted" from "badly signed".
const MinerKey& otherKey() {
  static const MinerKey k;
  return k;
}

// Builds a complete heartbeat that differs between calls just in key, id, nonce and time. A test
// that changes a signed field afterwards must sign again, or the signature no longer matches.
GylMinerHeartbeatRequest heartbeat(const MinerKey& key, std::string id, std::string nonce, int64_t signedAt) {
  GylMinerHeartbeatRequest r;
  r.id = std::move(id);
  r.code = "M-1";
  r.name = "Miner One";
  r.region = "Europe";
  r.lat = 39.8;
  r.lon = -98.6;
  r.blockHeight = 42;
  r.version = "1.0";
  r.listenMode = "outbound";
  r.publicKeyXML = key.xml();
  r.signedAtUnix = signedAt;
  r.nonce = std::move(nonce);
  // Signing comes last because the payload is made from the fields set above; a signed field
  // assigned after this line would not be covered.
  r.signature = key.sign(gylMinerHeartbeatSigningPayload(r));
  return r;
}

// Writes the request under its wire names. The signature covers the separate payload text and not
// this JSON, so member order and spacing here have no effect on whether it verifies.
std::string bodyOf(const GylMinerHeartbeatRequest& r) {
  return Json{{"id", r.id},
              {"code", r.code},
              {"name", r.name},
              {"region", r.region},
              {"lat", r.lat},
              {"lon", r.lon},
              {"block_height", r.blockHeight},
              {"version", r.version},
              {"listen_mode", r.listenMode},
              {"public_key_xml", r.publicKeyXML},
              {"signed_at_unix", r.signedAtUnix},
              {"nonce", r.nonce},
              {"signature", r.signature}}
      .dump();
}

// Reduces a node list to its ids in list order, so one comparison checks both which nodes are
// present and how they are sorted.
std::vector<std::string> ids(const std::vector<GylNodeLocation>& nodes) {
  std::vector<std::string> out;
  for (const auto& n : nodes) out.push_back(n.id);
  return out;
}

// ---- Registry sources and order ----

TEST(NodeRegistry, CompactTextSkipsBadRecordsButCountsTheirPlace) {
  // Records are split at ";" and fields at "|". A record's sort is ten times its place: "a-1" is
  // first and gets 10, "single" has too few fields, "c-1" is third and gets 30, "d-1" fails on the
  // latitude "north", and "e-1" is fifth and gets 50. Spaces around fields are trimmed, kind and
  // accent are optional ninth and tenth fields, and anything after them is ignored.
  const auto nodes = parseGylNodeRegistry(
      " a-1 | A | Alpha | Europe | Europe | Relay | 48.1 | 2.3 ;single;"
      "c-1|C|Gamma|Asia|Asia|Core|1.5|103.8|core node|gold|extra;"
      "d-1|D|Delta|Africa|Africa|Relay|north|10;"
      "e-1|E|Echo|Oceania|Oceania|Relay|-33.9|151.2");
  ASSERT_EQ(nodes.size(), 3u);
  EXPECT_EQ(nodes[0].sort, 10);
  EXPECT_EQ(nodes[1].sort, 30);
  EXPECT_EQ(nodes[1].kind, "core node");
  EXPECT_EQ(nodes[1].accent, "gold");
  EXPECT_EQ(nodes[2].sort, 50) << "the record with a bad latitude still takes its place";
  // The parser fills in the default accent but leaves the label empty; the label is composed
  // later, during normalisation.
  EXPECT_EQ(nodes[0].accent, "mint");
  EXPECT_TRUE(nodes[0].label.empty());

  // Normalisation derives what the record left out: the kind is the role in lower case, the label
  // is "name (code)", and the approximate location is the region followed by "region".
  const auto norm = service::normalizeGylNodes(nodes, {});
  EXPECT_EQ(norm[0].kind, "relay");
  EXPECT_EQ(norm[0].label, "Alpha (A)");
  EXPECT_EQ(norm[0].approxLocation, "Europe region");
  EXPECT_DOUBLE_EQ(norm[2].lat, -33.9);
}

TEST(NodeRegistry, CoordinatesThatCannotBeWrittenAsJSONAreRefused) {
  // NaN and the infinities have no JSON form, and "1e400" overflows a double. "+-1" guards against
  // a parser that drops one plus sign and then accepts the rest. The longitude is a valid 1 in
  // each record, so the latitude alone causes the refusal.
  for (const char* lat : {"nan", "inf", "-Infinity", "1e400", "", "+-1", "0x10"})
    EXPECT_TRUE(parseGylNodeRegistry(std::string("a|A|n|r|c|role|") + lat + "|1").empty()) << lat;
  EXPECT_EQ(parseGylNodeRegistry("a|A|n|r|c|role|+1.5|1").size(), 1u);
}

// Order among equal sorts is part of the expected result. With sorts 20, 20, 10, exchanging the
// first and third entries gives third, second, first; a stable sort would give third, first,
// second and change the published order.
TEST(NodeRegistry, ExchangeSortSwapsEqualSortsPastEachOther) {
  std::vector<GylNodeLocation> in(3);
  in[0].id = "first";
  in[0].sort = 20;
  in[1].id = "second";
  in[1].sort = 20;
  in[2].id = "third";
  in[2].sort = 10;
  EXPECT_EQ(ids(service::normalizeGylNodes(in, {})), (std::vector<std::string>{"third", "second", "first"}));
}

// The first node is left entirely at its defaults, so each value expected for it is a fallback:
// the id comes from its place, the code is the id in upper case, the name is the code, and the
// label joins the two. The second node checks trimming and lower-casing of supplied values.
TEST(NodeRegistry, NormalisationDefaults) {
  std::vector<GylNodeLocation> in(2);
  in[1].id = "  MiXed ";
  in[1].accent = " GOLD ";
  in[1].status = "Busy";
  in[1].role = "Core Node";
  const auto out = service::normalizeGylNodes(in, {});
  EXPECT_EQ(out[0].id, "node-1");
  EXPECT_EQ(out[0].code, "NODE-1");
  EXPECT_EQ(out[0].name, "NODE-1");
  EXPECT_EQ(out[0].label, "NODE-1 (NODE-1)");
  EXPECT_EQ(out[0].region, "Region undisclosed");
  EXPECT_EQ(out[0].continent, "Region undisclosed");
  EXPECT_EQ(out[0].role, "Relay Node");
  EXPECT_EQ(out[0].kind, "relay node");
  EXPECT_EQ(out[0].status, "online");
  EXPECT_EQ(out[0].approxLocation, "Region undisclosed region");
  EXPECT_TRUE(out[0].ipRedacted);
  EXPECT_EQ(out[1].id, "mixed");
  EXPECT_EQ(out[1].code, "MIXED");
  EXPECT_EQ(out[1].accent, "gold");
  EXPECT_EQ(out[1].status, "busy");
  EXPECT_EQ(out[1].kind, "core node");
  // No sort was given, so the second place yields 2 * 10.
  EXPECT_EQ(out[1].sort, 20);
}

// The JSON variable is tried first, then the compact one, then the three built-in nodes. A source
// that yields no usable node counts as absent, whether it is unset, empty or malformed, so a bad
// setting still leaves a map to show.
TEST(NodeRegistry, SourcesFallThroughInOrder) {
  struct Case {
    const char* name;
    const char* json;  // nullptr: unset
    const char* compact;
    std::vector<std::string> want;
  };
  // In the "JSON wins" row both variables hold valid nodes, yet "x" does not appear. "j-2"
  // precedes "j-1" because its sort is 1 against 5, which also shows that "Sort" and "SORT" were
  // both recognised.
  const std::vector<Case> cases = {
      {"nothing set", nullptr, nullptr, {"na-1", "ap-1", "sin-1"}},
      {"empty array falls to compact", "[]", "x|X|n|r|c|role|1|2", {"x"}},
      {"broken JSON falls to built-in", "[{", nullptr, {"na-1", "ap-1", "sin-1"}},
      {"wrong member type", R"([{"id":"j","lat":"north"}])", nullptr, {"na-1", "ap-1", "sin-1"}},
      {"trailing text refused", R"([{"id":"j"}] x)", nullptr, {"na-1", "ap-1", "sin-1"}},
      {"JSON wins, names in any case", R"([{"ID":"j-1","Sort":5},{"id":"j-2","SORT":1}])", "x|X|n|r|c|role|1|2",
       {"j-2", "j-1"}},
      {"no valid compact record", nullptr, "x|X|n|r|c|role|bad|2", {"na-1", "ap-1", "sin-1"}},
  };
  for (const Case& c : cases) {
    kwo::testing::ScopedEnv env;
    // Both variables are cleared before each case, so a value set on the machine running the tests
    // cannot decide the outcome.
    env.Unset(std::string(kGylRegistryJSONEnv));
    env.Unset(std::string(kGylRegistryEnv));
    if (c.json != nullptr) env.Set(std::string(kGylRegistryJSONEnv), c.json);
    if (c.compact != nullptr) env.Set(std::string(kGylRegistryEnv), c.compact);
    EXPECT_EQ(ids(gylRegistryNodes()), c.want) << c.name;
  }
}

// The JSON registry is one whole document within the map's nesting limit of 64. The parser takes a
// NUL byte for the end of its input, so a NUL must not pass for the end of the registry.
TEST(NodeRegistry, JSONRegistryIsOneWholeBoundedDocument) {
  using namespace std::string_literals;
  // For a depth of 64 this writes 62 nested arrays inside the node object inside the list, 62 + 2
  // = 64. `depth` must be at least 2, since the subtraction is unsigned.
  const auto withDepth = [](size_t depth) {  // the list and the node take two levels
    return R"([{"id":"j","x":)" + std::string(depth - 2, '[') + std::string(depth - 2, ']') + "}]";
  };
  // The texts with a NUL use the `s` suffix so that the string keeps the bytes after it; built
  // from a plain literal they would end at the NUL and look like valid documents.
  const struct {
    std::string text;
    bool ok;
  } cases[] = {
      {R"([{"id":"j"}])", true},
      {"[{\"id\":\"j\"}]\0"s, false},
      {"[{\"id\":\"j\"}]\0[{\"id\":\"k\"}]"s, false},
      {"[{\"id\":\"j\"}] \0 trailing"s, false},
      {"[{\"id\":\"j\",\0}]"s, false},
      {"[{\"id\":\"j\0\"}]"s, false},
      {withDepth(64), true},
      {withDepth(65), false},
      {std::string(100000, '['), false},
  };
  for (const auto& c : cases) {
    const auto nodes = decodeGylNodeRegistryJSON(c.text);
    EXPECT_EQ(nodes.has_value(), c.ok) << ::testing::PrintToString(c.text.substr(0, 80));
    if (nodes) {
      // An accepted text must also give exactly the node "j", so unknown members such as the
      // nested "x" neither add nor spoil a node.
      EXPECT_EQ(ids(*nodes), std::vector<std::string>{"j"});
    }
  }
}

// ---- Heartbeat bodies ----

TEST(HeartbeatBody, Decoding) {
  using namespace std::string_literals;
  struct Case {
    std::string body;
    bool ok;
  };
  // Unlike the registry, a body is read as one leading JSON value and what follows is ignored,
  // even a NUL; a NUL inside the value is still an error. The nesting limit is again 64: the
  // object plus 63 arrays passes, plus 64 fails. 9223372036854775808 is one more than an int64_t
  // can hold. The last body is well-formed JSON whose id alone has kGylMaxHeartbeatBody
  // characters, so its size is what refuses it.
  const std::vector<Case> cases = {
      {R"({"ID":"a","Lat":1,"LAT":2.5,"signed_at_unix":7})", true},
      {R"(null)", true},
      {R"({"id":"a"} trailing bytes are not read)", true},
      {"{\"id\":\"a\"}\0 a NUL among them"s, true},
      {"{\"id\":\0\"a\"}"s, false},
      {"{\"id\":\"a\",\0"s, false},
      {R"({"x":)" + std::string(63, '[') + std::string(63, ']') + "}", true},
      {R"({"x":)" + std::string(64, '[') + std::string(64, ']') + "}", false},
      {R"({"id":5})", false},
      {R"({"signed_at_unix":1.5})", false},
      {R"({"block_height":9223372036854775808})", false},
      {R"({"lat":"north"})", false},
      {R"([])", false},
      {R"("text")", false},
      {R"({"id":)", false},
      {std::string(70, '[') + std::string(70, ']'), false},
      {"{\"id\":\"" + std::string(kGylMaxHeartbeatBody, 'a') + "\"}", false},
  };
  for (const Case& c : cases) EXPECT_EQ(decodeGylMinerHeartbeat(c.body).has_value(), c.ok) << c.body.substr(0, 80);
  // Member names match in any letter case, so "Lat" and "LAT" set the same field, and a null
  // member is accepted instead of failing the whole body.
  auto r = decodeGylMinerHeartbeat(R"({"ID":"a","Lat":1,"LAT":2.5,"signed_at_unix":7,"nonce":null})");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->id, "a");
  EXPECT_DOUBLE_EQ(r->lat, 2.5) << "the member sent last wins";
  EXPECT_EQ(r->signedAtUnix, 7);
  // Four spellings of one name arrive as a, b, c and null. Each string replaces the one before,
  // and the null leaves "c" in place. Sorting the members by name while parsing would lose this
  // order.
  auto repeated = decodeGylMinerHeartbeat(R"({"id":"a","ID":"b","id":"c","Id":null})");
  ASSERT_TRUE(repeated);
  EXPECT_EQ(repeated->id, "c") << "the last non-null value in document order";
}

// The payload is the exact text a miner signs, so a change in separators, trimming or number
// format would invalidate existing signatures. Id and nonce are trimmed but the id keeps its
// letter case, and coordinates have exactly four decimals.
TEST(HeartbeatBody, SigningPayload) {
  GylMinerHeartbeatRequest r;
  r.id = " Node-A ";
  r.code = "A";
  r.region = "Europe";
  r.lat = 39.8;
  r.lon = -98.6;
  r.signedAtUnix = 1700000000;
  r.nonce = " n1 ";
  EXPECT_EQ(gylMinerHeartbeatSigningPayload(r), "Node-A|A||Europe|39.8000|-98.6000|0|||1700000000|n1");
  // Empty fields keep their separators: an all-default request still has ten bars, so a value
  // cannot slide into a neighbouring field.
  EXPECT_EQ(gylMinerHeartbeatSigningPayload({}), "||||0.0000|0.0000|0|||0|");
}

// ---- RSA key XML ----

TEST(RSAKeyXML, ParsingRules) {
  // The two moduli sit on either side of the size limit: 128 bytes is 1024 bits and passes, 127
  // bytes is 1016 bits and fails. The bytes {1, 0, 1} are 65537, written AQAB in base64.
  const std::vector<uint8_t> mod128(128, 0xC5), mod127(127, 0xC5), e65537 = {1, 0, 1};
  const std::string ok = keyXML(mod128, e65537);
  struct Case {
    std::string xml;
    const char* want;  // nullptr: parses
  };
  // The root's name and the order of the two members do not matter, but a repeated member, a
  // second root, a DOCTYPE or an undefined entity refuses the document. Exponents of zero or nine
  // bytes are "bad", while 1, 2 and the eight-byte value with its top bit set are "weak"; that
  // last one is odd, so its size and not its parity refuses it. 3 is the smallest exponent
  // accepted here.
  const std::vector<Case> cases = {
      {ok, nullptr},
      {"  <Key><Exponent>AQAB</Exponent><Modulus>" + b64(mod128) + "</Modulus></Key>  ", nullptr},
      {keyXML(mod127, e65537), "bad rsa modulus"},
      {"<K><Modulus>!!</Modulus><Exponent>AQAB</Exponent></K>", "bad rsa modulus"},
      {"<K><Exponent>AQAB</Exponent></K>", "bad rsa modulus"},
      {keyXML(mod128, {1}), "weak rsa exponent"},
      {keyXML(mod128, {2}), "weak rsa exponent"},
      {keyXML(mod128, {0x80, 0, 0, 0, 0, 0, 0, 3}), "weak rsa exponent"},
      {keyXML(mod128, {3}), nullptr},
      {keyXML(mod128, {}), "bad rsa exponent"},
      {keyXML(mod128, std::vector<uint8_t>(9, 1)), "bad rsa exponent"},
      {"not xml", "bad rsa public key xml"},
      {ok + ok, "bad rsa public key xml"},
      {"<K><Modulus>" + b64(mod128) + "</Modulus><Modulus>" + b64(mod128) + "</Modulus><Exponent>AQAB</Exponent></K>",
       "bad rsa public key xml"},
      {"<!DOCTYPE K [<!ENTITY m \"" + b64(mod128) + "\">]><K><Modulus>&m;</Modulus><Exponent>AQAB</Exponent></K>",
       "bad rsa public key xml"},
      {"<K><Modulus>&undefined;</Modulus></K>", "bad rsa public key xml"},
      {std::string(20 * 3, ' ') + [] {
         // Twenty nested elements form well-formed XML without a modulus. The expected text is the
         // XML error and not "bad rsa modulus", so the depth itself is refused.
         std::string s;
         for (int i = 0; i < 20; ++i) s += "<a>";
         for (int i = 0; i < 20; ++i) s += "</a>";
         return s;
       }(),
       "bad rsa public key xml"},
  };
  for (const Case& c : cases) {
    auto k = parseRSAXMLPublicKey(c.xml);
    if (c.want == nullptr) {
      EXPECT_TRUE(k) << c.xml.substr(0, 80) << ": " << k.error().message();
    } else {
      ASSERT_FALSE(k) << c.xml.substr(0, 80);
      EXPECT_EQ(k.error().message(), c.want) << c.xml.substr(0, 80);
    }
  }
}

// A trusted-keys file may hold several root elements in a row with a declaration and comments
// between them, which the single-key parser refuses. One unusable key is skipped without losing
// those after it.
TEST(RSAKeyXML, TrustedKeysFile) {
  const MinerKey& k = trustedKey();
  const std::vector<uint8_t> mod127(127, 7);
  const std::string file = "<?xml version=\"1.0\"?>\n" + k.xml() + "\n<!-- retired -->\n" +
                           keyXML(mod127, {1, 0, 1}) + "\n" + otherKey().xml();
  const auto keys = parseTrustedMinerKeys(file);
  ASSERT_EQ(keys.size(), 2u) << "the short key is left out";
  EXPECT_EQ(keys[0], *parseRSAXMLPublicKey(k.xml()));
  // A DOCTYPE or broken markup yields no keys at all, even when a good key follows, so a damaged
  // file trusts nobody.
  EXPECT_TRUE(parseTrustedMinerKeys("<!DOCTYPE x []>" + k.xml()).empty());
  EXPECT_TRUE(parseTrustedMinerKeys("</broken>").empty());
}

// ---- Signed heartbeat checks ----

TEST(HeartbeatSignature, ChecksInOrder) {
  const std::vector<RSAPublicKey> trusted = {*parseRSAXMLPublicKey(trustedKey().xml())};
  // `change` edits a valid heartbeat and `resign` says whether to sign the result again. Signing
  // again lets a case reach the check it names; leaving the old signature shows that the named
  // check comes before verification, or that verification catches the edit.
  struct Case {
    const char* name;
    std::function<void(GylMinerHeartbeatRequest&)> change;
    bool resign;
    const char* want;  // nullptr: passes
  };
  // The window includes both ends, 900 s back and 300 s ahead. INT64_MAX is a time to which no
  // window length can be added without overflow, and it must be refused by the ordinary window
  // error. A latitude of 39.80001 still prints as 39.8000, so the old signature holds, while
  // 39.8001 changes the signed text and fails.
  const std::vector<Case> cases = {
      {"valid", [](auto&) {}, false, nullptr},
      {"no id", [](auto& r) { r.id = " "; }, false, "missing node id"},
      {"no key", [](auto& r) { r.publicKeyXML = ""; }, false, "missing public key"},
      {"no signature", [](auto& r) { r.signature = ""; }, false, "missing signature"},
      {"no nonce", [](auto& r) { r.nonce = ""; }, false, "missing nonce"},
      {"no time", [](auto& r) { r.signedAtUnix = 0; }, false, "missing timestamp"},
      {"900 s old", [](auto& r) { r.signedAtUnix = kNow - 900; }, true, nullptr},
      {"901 s old", [](auto& r) { r.signedAtUnix = kNow - 901; }, true, "timestamp outside allowed window"},
      {"300 s ahead", [](auto& r) { r.signedAtUnix = kNow + 300; }, true, nullptr},
      {"301 s ahead", [](auto& r) { r.signedAtUnix = kNow + 301; }, true, "timestamp outside allowed window"},
      {"far future", [](auto& r) { r.signedAtUnix = INT64_MAX; }, false, "timestamp outside allowed window"},
      {"bad key", [](auto& r) { r.publicKeyXML = keyXML(std::vector<uint8_t>(127, 9), {1, 0, 1}); }, false,
       "bad rsa modulus"},
      {"untrusted key", [](auto& r) { r.publicKeyXML = otherKey().xml(); }, true, "untrusted miner key"},
      {"signature not base64", [](auto& r) { r.signature = "***"; }, false, "bad signature base64"},
      {"payload changed", [](auto& r) { r.lat = 39.8001; }, false, "signature verification failed"},
      {"same text at four decimals", [](auto& r) { r.lat = 39.80001; }, false, nullptr},
      {"signed under another key", [](auto& r) { r.signature = otherKey().sign(gylMinerHeartbeatSigningPayload(r)); },
       false, "signature verification failed"},
  };
  for (const Case& c : cases) {
    GylMinerHeartbeatRequest r = heartbeat(trustedKey(), "m-1", "n-1", kNow);
    c.change(r);
    if (c.resign) {
      // The signer follows the key in the request, so the "untrusted key" case carries a correct
      // signature and can fail on trust alone.
      const MinerKey& signer = r.publicKeyXML == otherKey().xml() ? otherKey() : trustedKey();
      r.signature = signer.sign(gylMinerHeartbeatSigningPayload(r));
    }
    Status s = verifyGylMinerHeartbeatSignature(r, kNow, trusted);
    if (c.want == nullptr) {
      EXPECT_TRUE(s) << c.name << ": " << s.error().message();
    } else {
      ASSERT_FALSE(s) << c.name;
      EXPECT_EQ(s.error().message(), c.want) << c.name;
    }
  }
  // A valid signature under a key nobody trusts is refused even when it verifies.
  GylMinerHeartbeatRequest r = heartbeat(otherKey(), "m-1", "n-1", kNow);
  EXPECT_FALSE(verifyGylMinerHeartbeatSignature(r, kNow, trusted));
  // An empty trusted list refuses even a correctly signed heartbeat; it does not mean that any key
  // will do.
  EXPECT_FALSE(verifyGylMinerHeartbeatSignature(heartbeat(trustedKey(), "m-1", "n-1", kNow), kNow, {}));
}

// ---- Routes over HTTP ----

class NodeMapRoutes : public ::testing::Test {
 protected:
  // Clears the variables that steer the registry and token mode, then writes a key file trusting
  // one key, all before the service starts. Tests may change these variables later, since the
  // routes pick up new values while running.
  void SetUp() override {
    env_.Unset(std::string(kGylRegistryJSONEnv));
    env_.Unset(std::string(kGylRegistryEnv));
    env_.Unset(std::string(kGylHeartbeatTokenEnv));
    keysFile_ = dir_ / "trusted-miner-keys.xml";
    // The temporary stream closes at the end of the statement, so the key is on disk before the
    // service can read the file.
    std::ofstream(keysFile_) << trustedKey().xml() << "\n";
    env_.Set(std::string(kTrustedMinerKeysEnv), keysFile_);
    FrontHarnessOptions o;
    o.configure = [this](service::Config& c) { c.clock = &clock_; };
    h_ = std::make_unique<FrontHarness>(std::move(o));
    ASSERT_TRUE(h_->ok());
  }

  product::testing::HttpReply post(const std::string& body, const product::testing::Headers& headers = {},
                          const std::string& query = "") {
    return h_->Do("POST", std::string(kHeartbeat) + query, headers, body);
  }
  // Each call makes a new GET, so the result reflects the clock and environment at that moment and
  // not an earlier list.
  Json nodes() {
    auto r = h_->Do("GET", std::string(kNodes));
    EXPECT_EQ(r.status, 200) << r.body;
    return r.JSON()["nodes"];
  }
  std::vector<std::string> listedIDs() {
    std::vector<std::string> out;
    for (const auto& n : nodes()) out.push_back(n["id"]);
    return out;
  }
  // Moves just the manual clock, so expiry after hundreds of seconds is tested without waiting.
  void advance(int64_t seconds) { clock_.Advance(std::chrono::seconds(seconds)); }
  int64_t now() const { return clock_.UnixSeconds(); }

  kwo::testing::ScopedEnv env_;
  kwo::testing::TempDir dir_;
  std::string keysFile_;
  ManualClock clock_{std::chrono::system_clock::time_point(std::chrono::seconds(kNow))};
  // Declared last and therefore destroyed first: the service holds a pointer to `clock_` and reads
  // files in `dir_`, so both must outlive it.
  std::unique_ptr<FrontHarness> h_;
};

TEST_F(NodeMapRoutes, BuiltInNodesThenLiveHeartbeats) {
  const Json list = nodes();
  ASSERT_EQ(list.size(), 3u);
  EXPECT_EQ(list[0]["sort"], 10);
  EXPECT_EQ(list[1]["sort"], 20);
  EXPECT_EQ(list[2]["sort"], 30);
  EXPECT_EQ(list[0]["lat"], 39.8);
  EXPECT_EQ(list[0]["label"], "Atlas (NA-1)");
  EXPECT_FALSE(list[0].contains("last_seen_unix"));
  EXPECT_EQ(h_->Do("POST", std::string(kNodes)).status, 405);

  // The id is signed and sent as "Miner-7" but stored and listed as "miner-7". Verification has to
  // use the id as sent; lower-casing it first would break the signature.
  auto r = post(bodyOf(heartbeat(trustedKey(), "Miner-7", "n-1", now())));
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.JSON()["node_id"], "miner-7");
  EXPECT_EQ(r.JSON()["signature_mode"], "rsa-sha256-self-sync");
  const Json after = nodes();
  ASSERT_EQ(after.size(), 4u);
  EXPECT_EQ(after[3]["id"], "miner-7");
  EXPECT_EQ(after[3]["sort"], 110);
  EXPECT_EQ(after[3]["source"], "obrin-heartbeat");
  EXPECT_EQ(after[3]["last_seen_unix"], now());
  // The heartbeat body has no role or kind member, so these two values are supplied by the
  // service.
  EXPECT_EQ(after[3]["role"], "Miner");
  EXPECT_EQ(after[3]["kind"], "windows obrin node/miner");
  // No answer carries the sender's address.
  EXPECT_EQ(r.body.find("127.0.0.1"), std::string::npos);
  EXPECT_EQ(after.dump().find("127.0.0.1"), std::string::npos);
}

// While the registry defines "m-1", its entry wins and the heartbeat is left out of the list. Once
// the variable is unset the same stored heartbeat appears after the built-in nodes, without being
// sent again.
TEST_F(NodeMapRoutes, HeartbeatForARegistryIDIsStoredButNotListed) {
  env_.Set(std::string(kGylRegistryEnv), "m-1|M|Registry Node|Europe|Europe|Relay|1|2");
  EXPECT_EQ(post(bodyOf(heartbeat(trustedKey(), "m-1", "n-1", now()))).status, 200);
  const Json list = nodes();
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0]["name"], "Registry Node");
  env_.Unset(std::string(kGylRegistryEnv));
  EXPECT_EQ(listedIDs(), (std::vector<std::string>{"na-1", "ap-1", "sin-1", "m-1"}));
}

// An entry is still listed at an age of exactly 600 s and gone at 601. The list is read at 601
// before the clock goes back, so that the service has met the entry as expired.
TEST_F(NodeMapRoutes, HeartbeatListedFor600Seconds) {
  ASSERT_EQ(post(bodyOf(heartbeat(trustedKey(), "m-1", "n-1", now()))).status, 200);
  advance(600);
  EXPECT_EQ(listedIDs().size(), 4u);
  advance(1);
  EXPECT_EQ(listedIDs().size(), 3u);
  // Deleted, not hidden: a clock moved back does not bring it back.
  clock_.Set(std::chrono::system_clock::time_point(std::chrono::seconds(kNow)));
  EXPECT_EQ(listedIDs().size(), 3u);
}

TEST_F(NodeMapRoutes, TokenModeAndTheHeaderDeciding) {
  // The spaces around the configured token are trimmed, as the requests below match with plain
  // "shared-token".
  env_.Set(std::string(kGylHeartbeatTokenEnv), " shared-token ");
  // A wrong header is the presented token even with the right query: the signature decides.
  auto r = post("{}", {{std::string(kGylHeartbeatTokenHeader), "wrong"}}, "?token=shared-token");
  EXPECT_EQ(r.status, 401);
  EXPECT_EQ(r.JSON()["error"], "invalid signed gyl miner heartbeat: missing node id");
  r = post(bodyOf(heartbeat(trustedKey(), "m-9", "n-1", now())), {{std::string(kGylHeartbeatTokenHeader), "wrong"}},
           "?token=shared-token");
  EXPECT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.JSON()["signature_mode"], "rsa-sha256-self-sync");

  // With no header the query token counts. Token mode needs no signature or id: an empty object is
  // stored under a default id and code.
  r = post("{}", {}, "?token=shared-token");
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.JSON()["signature_mode"], "archived-token");
  EXPECT_EQ(r.JSON()["node_id"], "obrin-miner-1");
  EXPECT_EQ(r.JSON()["code"], "OBRIN-1");
  // Without this flag the loop would pass silently if the node were missing from the list, because
  // each other node is skipped.
  bool found = false;
  for (const auto& n : nodes()) {
    if (n["id"] != "obrin-miner-1") continue;
    found = true;
    EXPECT_EQ(n["name"], "NODE-1");
    EXPECT_EQ(n["code"], "OBRIN-1");
  }
  EXPECT_TRUE(found);

  r = post(R"({"id":"t-2","code":"T2","name":"T2"})", {{std::string(kGylHeartbeatTokenHeader), "shared-token"}});
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.JSON()["node_id"], "t-2");
  // The token must match in full; a longer value that starts with the right one falls back to the
  // signature check, which "{}" cannot pass.
  r = post("{}", {{std::string(kGylHeartbeatTokenHeader), "shared-tokenX"}});
  EXPECT_EQ(r.status, 401);
}

TEST_F(NodeMapRoutes, RefusalsAndTheirTexts) {
  struct Case {
    const char* name;
    std::string body;
    long status;
    std::string error;
  };
  // The exponent is replaced after signing, so the signature is stale too. The expected "weak rsa
  // exponent" shows that the key is examined before the signature.
  GylMinerHeartbeatRequest weak = heartbeat(trustedKey(), "m-1", "n-1", now());
  weak.publicKeyXML = keyXML(trustedKey().modulus(), {2});
  GylMinerHeartbeatRequest oldOne = heartbeat(trustedKey(), "m-1", "n-2", now() - 901);
  const std::vector<Case> cases = {
      {"broken json", "{", 400, "bad heartbeat json"},
      {"wrong type", R"({"id":[1]})", 400, "bad heartbeat json"},
      {"oversized", "{\"id\":\"" + std::string(kGylMaxHeartbeatBody, 'x') + "\"}", 400, "bad heartbeat json"},
      {"untrusted key", bodyOf(heartbeat(otherKey(), "m-1", "n-1", now())), 401,
       "invalid signed gyl miner heartbeat: untrusted miner key"},
      {"weak exponent", bodyOf(weak), 401, "invalid signed gyl miner heartbeat: weak rsa exponent"},
      {"too old", bodyOf(oldOne), 401, "invalid signed gyl miner heartbeat: timestamp outside allowed window"},
  };
  for (const Case& c : cases) {
    auto r = post(c.body);
    EXPECT_EQ(r.status, c.status) << c.name << ": " << r.body;
    EXPECT_EQ(r.JSON().value("error", ""), c.error) << c.name;
  }
  EXPECT_EQ(h_->Do("GET", std::string(kHeartbeat)).status, 405);
  EXPECT_EQ(listedIDs().size(), 3u) << "nothing refused was stored";
}

// The same body is posted twice: refused while its key is unknown, accepted once the key is
// appended to the file. The refusal therefore must not use up the nonce, or the second post would
// fail as a replay.
TEST_F(NodeMapRoutes, TrustedKeysFileIsReadAgainWhenItChanges) {
  const std::string body = bodyOf(heartbeat(otherKey(), "m-2", "n-1", now()));
  EXPECT_EQ(post(body).status, 401);
  std::ofstream(keysFile_, std::ios::app) << otherKey().xml() << "\n";
  EXPECT_EQ(post(body).status, 200);
  // A missing file leaves no trusted keys, so the key accepted until now is refused as well;
  // earlier contents are not kept.
  env_.Set(std::string(kTrustedMinerKeysEnv), dir_ / "missing.xml");
  EXPECT_EQ(post(bodyOf(heartbeat(trustedKey(), "m-3", "n-1", now()))).JSON()["error"],
            "invalid signed gyl miner heartbeat: untrusted miner key");
}

TEST_F(NodeMapRoutes, ReplayedSignedHeartbeatIsRefusedForTheWholeWindow) {
  const std::string body = bodyOf(heartbeat(trustedKey(), "m-1", "n-1", now()));
  ASSERT_EQ(post(body).status, 200);
  auto again = post(body);
  EXPECT_EQ(again.status, 401);
  EXPECT_EQ(again.JSON()["error"], "invalid signed gyl miner heartbeat: nonce already used");
  EXPECT_EQ(post(bodyOf(heartbeat(trustedKey(), "m-1", "n-2", now()))).status, 200);
  // The same nonce for another node is another pair.
  EXPECT_EQ(post(bodyOf(heartbeat(trustedKey(), "m-2", "n-1", now()))).status, 200);

  // A heartbeat may be signed 300 s ahead and stays valid until 900 s after its time, so one body
  // can be valid for 1200 s and its nonce must be remembered as long. These posts are freshly
  // signed, so age is not what refuses the first. It also does not renew the record, as the nonce
  // is free again one second later.
  advance(1200);
  EXPECT_EQ(post(bodyOf(heartbeat(trustedKey(), "m-1", "n-1", now()))).status, 401);
  advance(1);
  EXPECT_EQ(post(bodyOf(heartbeat(trustedKey(), "m-1", "n-1", now()))).status, 200);
}

TEST_F(NodeMapRoutes, HeartbeatIdsAreCapped) {
  env_.Set(std::string(kGylHeartbeatTokenEnv), "tok");
  const product::testing::Headers token = {{std::string(kGylHeartbeatTokenHeader), "tok"}};
  // Fills the store directly to one below the limit, leaving a single slot for "last". The null
  // nonce argument means no nonce is recorded, so the id limit is the one being tested.
  for (size_t i = 0; i + 1 < service::kGylMaxHeartbeatIds; ++i) {
    GylNodeLocation n;
    n.id = "fill-" + std::to_string(i);
    n.lastSeenUnix = now();
    ASSERT_EQ(h_->svc().storeGylHeartbeat(n, now(), nullptr), service::GylHeartbeatOutcome::Stored);
  }
  EXPECT_EQ(post(R"({"id":"last"})", token).status, 200);
  auto full = post(R"({"id":"one-more"})", token);
  EXPECT_EQ(full.status, 503);
  EXPECT_EQ(full.JSON()["error"], "heartbeat capacity reached");
  EXPECT_EQ(post(R"({"id":"fill-7","name":"Again"})", token).status, 200) << "a stored id is refreshed";
  // One second past the 600 s lifetime the stored entries no longer count against the limit, so
  // the id refused before now fits.
  advance(601);
  EXPECT_EQ(post(R"({"id":"one-more"})", token).status, 200);
  EXPECT_EQ(listedIDs().size(), 3u + 1u);
}

TEST(HeartbeatStore, NonceRecordIsBounded) {
  FrontHarness h;
  ASSERT_TRUE(h.ok());
  const int64_t t = h.svc().clock().UnixSeconds();
  GylNodeLocation n;
  n.id = "m";
  n.lastSeenUnix = t;
  // One node id is used throughout, so the number of ids stays at one and the nonce limit alone
  // can give Full.
  for (size_t i = 0; i < service::kGylMaxNonces; ++i) {
    const auto key = service::gylNonceKey("m", std::to_string(i));
    ASSERT_EQ(h.svc().storeGylHeartbeat(n, t, &key), service::GylHeartbeatOutcome::Stored);
  }
  const auto extra = service::gylNonceKey("m", "extra");
  EXPECT_EQ(h.svc().storeGylHeartbeat(n, t, &extra), service::GylHeartbeatOutcome::Full);
  const auto first = service::gylNonceKey("m", "0");
  // The record is still full here, yet the answer is NonceUsed: a replay is recognised before
  // capacity is considered.
  EXPECT_EQ(h.svc().storeGylHeartbeat(n, t + 1, &first), service::GylHeartbeatOutcome::NonceUsed);
  // Expired entries are swept to make room.
  EXPECT_EQ(h.svc().storeGylHeartbeat(n, t + service::kGylNonceMemorySec + 1, &extra),
            service::GylHeartbeatOutcome::Stored);
  // Joining id and nonce without a boundary would give "abc" for both pairs, and one node's nonce
  // could then block another's.
  EXPECT_NE(service::gylNonceKey("ab", "c"), service::gylNonceKey("a", "bc"));
}

}  // namespace
}  // namespace kwo::product::web
