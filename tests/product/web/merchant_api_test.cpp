// The merchant API over real HTTP on loopback through the whole front (layers, multiplexer, guards)
// on a real store, with the scriptable node: registration, identity, the address check, wallets,
// payment intents and the trusted scanner's route.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "product/store/ids.h"
#include "product/support/front_harness.h"
#include "product/web/request.h"
#include "web_test_values.h"

namespace kwo::product::web {
namespace {

using kwo::product::testing::FakeNodeReply;
using kwo::product::testing::FrontHarness;
using kwo::product::testing::FrontHarnessOptions;
using kwo::product::testing::Headers;
using kwo::product::testing::TestRingAddress;
using web::testing::Req;
using web::testing::WithRequest;

// Builds the exact bytes of an error answer: an object indented by two spaces and a closing line
// break. Tests compare whole bodies with it, so a change in the JSON layout fails them just as a
// changed message does. The text goes in unescaped, so it must hold no quote or backslash.
std::string ErrBody(std::string_view text) { return "{\n  \"error\": \"" + std::string(text) + "\"\n}\n"; }

// Options with both tokens set. The tests that need the answer for tokens that are not configured
// build a FrontHarness without it.
FrontHarnessOptions Tokens(bool publicRegistration = false) {
  FrontHarnessOptions o;
  // The flag is captured by value because the harness calls configure after this function has
  // returned.
  o.configure = [publicRegistration](service::Config& c) {
    c.AdminToken = "admin-token";
    c.ScannerToken = "scanner-token";
    c.PublicRegistration = publicRegistration;
  };
  return o;
}

// The scheme is written in lower case on purpose: the scanner tests expect 200 with it while the
// merchant test sends "Bearer", so together they show that its letter case does not matter.
const Headers kScanner = {{"Authorization", "bearer scanner-token"}};

// GoogleTest builds a new fixture object for each test, so each starts with its own harness and
// store and no merchant registered. The helpers return values and therefore use EXPECT; an ASSERT
// would not compile in a function that is not void.
class MerchantAPI : public ::testing::Test {
 protected:
  struct Workspace {
    std::string merchantID;
    std::string key;
  };

  // Registers a merchant over HTTP and keeps its id and the plaintext of its first key, which the
  // other helpers send as X-API-Key. The name is pasted into the JSON as it is, so it must need no
  // escaping.
  Workspace Register(const std::string& name) {
    auto r = front_.Do("POST", "/api/v1/admin/register", kAdmin, R"({"name":")" + name + R"("})");
    EXPECT_EQ(r.status, 201) << r.body;
    const auto j = r.JSON();
    return {j["merchant"]["id"].get<std::string>(), j["api_key"]["plaintext"].get<std::string>()};
  }

  // A second key of the merchant whose policy grants only scopes.
  std::string KeyWithScopes(const std::string& merchantID, const std::string& scopes) {
    // The key is written straight into the store. Its plaintext is made here, which is how the
    // test can send it later.
    store::APIKey k;
    k.ID = store::newID("key");
    k.MerchantID = merchantID;
    k.Label = "limited";
    k.Plaintext = store::newAPIKey();
    // The prefix is cut from the plaintext, so it has to be set after it.
    k.Prefix = k.Plaintext.substr(0, 12);
    EXPECT_TRUE(front_.store().CreateAPIKey(k));
    // The policy is a record of its own, tied to the key by its id; without it the key would not
    // be limited to the given scopes.
    EXPECT_TRUE(front_.store().UpsertAPIKeyPolicy({k.ID, scopes, "", {}}));
    return k.Plaintext;
  }

  // A console user of the merchant with role and the cookie of a session of it.
  std::string Session(const std::string& merchantID, const std::string& role) {
    store::User u;
    u.ID = store::newID("usr");
    u.MerchantID = merchantID;
    // The address depends on the role alone, so a second session of the same role in one test
    // would repeat it.
    u.Email = role + "@shop.test";
    u.Role = role;
    u.State = "active";
    EXPECT_TRUE(front_.front().createUniqueUser(u, "h", "s"));
    std::string token;
    // A session is created in the context of a request, so a default one is made just for this
    // call and the token is carried out through the captured string.
    WithRequest(Req{}, [&](http::Request& r) { token = front_.front().createUserSession(u, r).value().token; });
    return "kwo_dashboard_session=" + token;
  }

  // Creates a wallet over HTTP from an address the caller supplies. The seed selects the test
  // address: callers take different seeds (3 and 7 here, 4 for the creation that must be refused)
  // so that addresses do not coincide.
  std::string Wallet(const Workspace& ws, uint8_t seed) {
    auto r = front_.Do("POST", "/api/v1/wallets", {{"X-API-Key", ws.key}},
                       R"({"label":"shop","address":")" + TestRingAddress(seed) + R"(","mode":"client_address"})");
    EXPECT_EQ(r.status, 201) << r.body;
    return r.JSON()["wallet"]["id"].get<std::string>();
  }

  // A payment intent at a pooled address of a new wallet.
  std::pair<std::string, std::string> Intent(const Workspace& ws, uint64_t amount) {
    // The wallet's own address comes from seed 7 and the pooled one from seed 8. As they differ, a
    // test that finds the pooled address on the intent knows it was taken from the pool and not
    // from the wallet.
    const std::string wallet = Wallet(ws, 7);
    const std::string pooled = TestRingAddress(8);
    const store::PoolAddress row{pooled, 1};
    // The pool row must be in the store before the intent is requested, since the intent is to
    // receive that address. An error of the store becomes 0 through value_or and fails the
    // comparison with 1.
    EXPECT_EQ(front_.store().AddAddressPoolRows(ws.merchantID, wallet, std::span(&row, 1)).value_or(0), 1);
    // The request names no wallet; the service finds the pooled address by itself.
    auto r = front_.Do("POST", "/api/v1/payment-intents", {{"X-API-Key", ws.key}},
                       R"({"amount":)" + std::to_string(amount) + "}");
    EXPECT_EQ(r.status, 201) << r.body;
    return {r.JSON()["id"].get<std::string>(), pooled};
  }

  // Public registration stays off here, which the registration test relies on for its last
  // refusal.
  FrontHarness front_{Tokens()};
};

TEST_F(MerchantAPI, RegistrationGuardsAndMethodOrder) {
  ASSERT_TRUE(front_.ok());
  // The method test comes before any token test.
  EXPECT_EQ(front_.Do("GET", "/api/v1/admin/register").status, 405);
  EXPECT_EQ(front_.Do("GET", "/api/v1/admin/register").body, ErrBody("method not allowed"));
  // The body has no name either, yet the answer is 401: the token is judged before the content, so
  // a caller without it learns nothing about the body.
  auto wrong = front_.Do("POST", "/api/v1/admin/register", {{"X-API-Key", "nope"}}, "{}");
  EXPECT_EQ(wrong.status, 401);
  EXPECT_EQ(wrong.body, ErrBody("unauthorized"));
  // A name of one space counts as missing.
  EXPECT_EQ(front_.Do("POST", "/api/v1/admin/register", kAdmin, R"({"name":" "})").body,
            ErrBody("merchant name required"));
  // A body one byte past the reader's window does not decode.
  const std::string big = R"({"name":")" + std::string(1048577 - 11, 'a') + R"("})";
  // The frame around the name takes 11 bytes, 9 before it and 2 after, so 1048566 letters make
  // 1048577 bytes, one more than 1 MiB. The check guards this sum against a change of the literal.
  ASSERT_EQ(big.size(), 1048577u);
  auto r = front_.Do("POST", "/api/v1/admin/register", kAdmin, big);
  EXPECT_EQ(r.status, 400);
  // The answer is the decoder's 400 and not the 413 of the server's body ceiling: the limit met
  // here is the one of the handler's own reader.
  EXPECT_EQ(r.body, ErrBody("bad json"));
  EXPECT_EQ(front_.Do("POST", "/public/register", {}, R"({"name":"x"})").body,
            ErrBody("public registration disabled"));

  // The key is sent as a Bearer token here and as X-API-Key in the other tests; both forms
  // identify the merchant.
  const Workspace ws = Register("Shop");
  auto me = front_.Do("GET", "/api/v1/me", {{"Authorization", "Bearer " + ws.key}});
  EXPECT_EQ(me.status, 200);
  EXPECT_EQ(me.JSON()["id"], ws.merchantID);
  EXPECT_EQ(front_.Do("GET", "/api/v1/me").body, ErrBody("unauthorized"));
}

// When no token is configured the answer is 403 with its own message, not the 401 of a wrong
// token, so an operator can tell a missing setting from a bad credential. What the request carries
// makes no difference.
TEST(MerchantAPIConfig, AdminTokenNotConfiguredWhateverIsSent) {
  FrontHarness f;
  ASSERT_TRUE(f.ok());
  for (const Headers& h : {Headers{}, kAdmin, Headers{{"X-API-Key", ""}}}) {
    auto r = f.Do("POST", "/api/v1/admin/register", h, R"({"name":"Shop"})");
    EXPECT_EQ(r.status, 403);
    EXPECT_EQ(r.body, ErrBody("admin token not configured"));
  }
  // No intent pi_1 exists, but the answer is 403 and not 404: the token setting is tested before
  // the intent is looked up.
  auto s = f.Do("POST", "/api/v1/payment-intents/pi_1/scanner-output", kScanner, "{}");
  EXPECT_EQ(s.status, 403);
  EXPECT_EQ(s.body, ErrBody("scanner token not configured"));
}

// With public registration off the body is never read: a chunked body over the server's ceiling
// (which the server finds out only by reading it) would otherwise turn the answer into 413.
TEST(MerchantAPIConfig, PublicRegistrationOffRefusesBeforeTheBody) {
  FrontHarnessOptions small;
  small.server.maxBody = 64;
  FrontHarness off(small);
  ASSERT_TRUE(off.ok());
  const Headers chunked = {{"Transfer-Encoding", "chunked"}};
  auto r = off.Do("POST", "/public/register", chunked, std::string(1000, ' '));
  EXPECT_EQ(r.status, 403);
  EXPECT_EQ(r.body, ErrBody("public registration disabled"));

  // The counterpart of the refusal above: the same 1000 bytes against the same ceiling of 64, but
  // with registration on, give 413. Without this half the 403 would not show that the body was
  // left unread.
  FrontHarnessOptions on = Tokens(true);
  on.server.maxBody = 64;
  FrontHarness open(on);
  EXPECT_EQ(open.Do("POST", "/public/register", chunked, std::string(1000, ' ')).status, 413);
  // This body is 15 bytes long and so stays under the ceiling of 64.
  auto made = open.Do("POST", "/public/register", {}, R"({"name":"Shop"})");
  EXPECT_EQ(made.status, 201);
  EXPECT_FALSE(made.JSON()["api_key"]["plaintext"].get<std::string>().empty());
}

// The address may come in the query, in the JSON body or in both. The test fixes which one counts
// and what a damaged body does.
TEST_F(MerchantAPI, AddressByQueryOrBody) {
  ASSERT_TRUE(front_.ok());
  const Workspace ws = Register("Shop");
  const Headers key = {{"X-API-Key", ws.key}};
  const std::string good = TestRingAddress(1);
  const std::string q = "/api/v1/address/validate?address=" + good;
  auto get = front_.Do("GET", q, key);
  EXPECT_EQ(get.status, 200);
  EXPECT_EQ(get.JSON()["ok"], true);
  EXPECT_EQ(front_.Do("POST", q, key, "").body, get.body);  // an empty body is no body
  struct Case {
    std::string query, body;
    int status;
  };
  // The first row has a bad query and a good address padded with spaces in the body, and expects
  // 200: the body's value replaces the query's and is trimmed. In the last two rows a good query
  // does not rescue a body that has the wrong type or is no JSON.
  const Case cases[] = {
      {"not-an-address", R"({"address":" )" + good + R"( "})", 200},  // the body's address wins
      {good, R"({"address":"not-an-address"})", 400},
      {good, R"({"address":"  "})", 200},                              // a blank one does not
      {good, R"({"address":1})", 400},
      {good, "[", 400},
  };
  for (const auto& c : cases) {
    auto r = front_.Do("POST", "/api/v1/address/validate?address=" + c.query, key, c.body);
    EXPECT_EQ(r.status, c.status) << c.body;
  }
  // An invalid address answers the whole diagnosis, not only an error.
  auto bad = front_.Do("GET", "/api/v1/address/validate?address=not-an-address", key);
  EXPECT_EQ(bad.status, 400);
  const auto j = bad.JSON();
  EXPECT_EQ(j["ok"], false);
  EXPECT_TRUE(j.contains("error") && j.contains("address") && j.contains("usable_for_receive")) << bad.body;
  // With no address in the query the broken body still answers "bad json", not the diagnosis of an
  // invalid address.
  EXPECT_EQ(front_.Do("POST", "/api/v1/address/validate", key, "[").body, ErrBody("bad json"));
  // The method test comes before the guard.
  EXPECT_EQ(front_.Do("PUT", "/api/v1/address/validate").status, 405);
}

// Who may do what with wallets: a console viewer has no "wallet.write"; a key with only
// "wallet.read" lacks that scope.
TEST_F(MerchantAPI, WalletPermissionAndScopeMatrix) {
  ASSERT_TRUE(front_.ok());
  const Workspace ws = Register("Shop");
  const std::string wallet = Wallet(ws, 3);
  // The two callers fail differently: a console session without the permission gets 403, a key
  // without the scope gets 401 with the name of the missing scope.
  const Headers viewer = {{"Cookie", Session(ws.merchantID, "viewer")}};
  const Headers reader = {{"X-API-Key", KeyWithScopes(ws.merchantID, "wallet.read")}};
  // A complete, valid request, so that a refused creation can only be due to the caller's rights.
  const std::string create = R"({"label":"x","address":")" + TestRingAddress(4) + R"(","mode":"client_address"})";
  // who is a reference, so viewer and reader must outlive the table; both are declared before it.
  struct Case {
    const char* what;
    const Headers& who;
    std::string method, path, body;
    int status;  // 0: anything but 401 and 403
    std::string error;
  };
  // Syncing passes for both callers although it is a POST: it needs no more than the right to
  // read. The reader's last three rows show that a wrong method, an unknown action and a missing
  // id are told apart from a missing scope.
  const Case cases[] = {
      {"viewer lists", viewer, "GET", "/api/v1/wallets", "", 200, ""},
      {"viewer creates", viewer, "POST", "/api/v1/wallets", create, 403, "insufficient permission"},
      {"viewer reads", viewer, "GET", "/api/v1/wallets/" + wallet, "", 0, ""},
      {"viewer syncs", viewer, "POST", "/api/v1/wallets/" + wallet + "/sync", "", 0, ""},
      {"viewer deletes", viewer, "DELETE", "/api/v1/wallets/" + wallet, "", 403, "insufficient permission"},
      {"reader lists", reader, "GET", "/api/v1/wallets", "", 200, ""},
      {"reader creates", reader, "POST", "/api/v1/wallets", create, 401, "api key missing required scope: wallet.write"},
      {"reader reads", reader, "GET", "/api/v1/wallets/" + wallet, "", 0, ""},
      {"reader syncs", reader, "POST", "/api/v1/wallets/" + wallet + "/sync", "", 0, ""},
      {"reader deletes", reader, "DELETE", "/api/v1/wallets/" + wallet, "", 401,
       "api key missing required scope: wallet.write"},
      {"reader other method", reader, "PUT", "/api/v1/wallets", "", 405, "method not allowed"},
      {"reader unknown action", reader, "POST", "/api/v1/wallets/" + wallet + "/melt", "", 404, "not found"},
      {"reader no id", reader, "GET", "/api/v1/wallets/", "", 404, "not found"},
  };
  // The rows share one wallet and run in order. The refused deletions must leave it in place,
  // because the owner's deletion after the loop expects 200.
  for (const auto& c : cases) {
    auto r = front_.Do(c.method, c.path, c.who, c.body);
    // How a read or sync ends may depend on the wallet itself, so these rows rule out just the two
    // refusals of the guard.
    if (c.status == 0) {
      EXPECT_NE(r.status, 401) << c.what << ": " << r.body;
      EXPECT_NE(r.status, 403) << c.what << ": " << r.body;
    } else {
      EXPECT_EQ(r.status, c.status) << c.what << ": " << r.body;
      const auto j = r.JSON();
      // The wallet list is an array, and value() throws on anything but an object. The test for an
      // object gives such answers an empty error, which is what their rows expect.
      EXPECT_EQ(j.is_object() ? j.value("error", "") : "", c.error) << c.what;
    }
  }
  // The key's owner may delete; a console owner's deletion is audited.
  const Headers owner = {{"Cookie", Session(ws.merchantID, "owner")}};
  EXPECT_EQ(front_.Do("DELETE", "/api/v1/wallets/" + wallet, owner).status, 200);
  auto audit = front_.store().ListAuditLogs(ws.merchantID, 10);
  ASSERT_TRUE(audit);
  ASSERT_FALSE(audit->empty());
  // The refused deletions of viewer and reader target the same wallet, so the action is compared
  // together with the target.
  EXPECT_EQ(audit->front().Action, "delete");
  EXPECT_EQ(audit->front().TargetID, wallet);
}

TEST_F(MerchantAPI, IntentsOfAnotherMerchantAreNotFound) {
  ASSERT_TRUE(front_.ok());
  const Workspace a = Register("A"), b = Register("B");
  const auto [intent, address] = Intent(a, 500);
  auto own = front_.Do("GET", "/api/v1/payment-intents/" + intent, {{"X-API-Key", a.key}});
  EXPECT_EQ(own.status, 200);
  EXPECT_EQ(own.JSON()["address"], address);
  // Merchant b asks for an intent that exists but belongs to a and for one that does not exist.
  // Both answers are the same to the byte, so b cannot find out which ids are in use.
  for (const std::string& id : {intent, std::string("pi_missing")}) {
    auto other = front_.Do("GET", "/api/v1/payment-intents/" + id, {{"X-API-Key", b.key}});
    EXPECT_EQ(other.status, 404);
    EXPECT_EQ(other.body, ErrBody("payment intent not found"));
  }
  EXPECT_EQ(front_.Do("GET", "/api/v1/payment-intents", {{"X-API-Key", b.key}}).JSON().size(), 0u);
  // Even for its owner an intent has no DELETE, and the route answers "not found" here, not
  // "method not allowed" as the wallet and registration routes do.
  EXPECT_EQ(front_.Do("DELETE", "/api/v1/payment-intents/" + intent, {{"X-API-Key", a.key}}).body,
            ErrBody("not found"));
  // No identifier: not found before any guard.
  EXPECT_EQ(front_.Do("GET", "/api/v1/payment-intents/").body, ErrBody("not found"));
}

// The node's answer for the output with gidx 42, the number the scanner reports below also use. It
// has no field with a plain amount, so a credited amount has to come from the scanner's report.
nlohmann::json NodeOutput(const std::string& txid) {
  return {{"gidx", 42},          {"height", 9},
          {"txid", txid},        {"vout", 0},
          {"one_time_pub", std::string(64, '1')}, {"commitment", std::string(64, '2')},
          {"ecdh_info", "00"}};
}

TEST_F(MerchantAPI, ScannerCreditsAndConfirmsOnce) {
  ASSERT_TRUE(front_.ok());
  const Workspace ws = Register("Shop");
  const auto [intent, address] = Intent(ws, 500);
  // The node is given the lower-case form; the first report sends the same letters in upper case.
  const std::string txid(64, 'a');
  front_.node().Script("getoutputbygidx", {FakeNodeReply::Result(NodeOutput(txid))});
  const std::string path = "/api/v1/payment-intents/" + intent + "/scanner-output";
  // Posts a scanner report for the one intent. Headers, txid and amount vary between calls; the
  // address and gidx stay those of the intent and of the node's output.
  auto report = [&](const Headers& h, const std::string& tx, uint64_t amount) {
    return front_.Do("POST", path, h,
                     R"({"receive_address":")" + address + R"(","subaddress_index":0,"txid":")" + tx +
                         R"(","gidx":42,"amount":)" + std::to_string(amount) + "}");
  };
  // A merchant key is no scanner token.
  auto asMerchant = report({{"X-API-Key", ws.key}}, txid, 500);
  // The key belongs to the intent's own merchant and the report is otherwise correct, so a
  // merchant cannot credit its own intents.
  EXPECT_EQ(asMerchant.status, 401);
  EXPECT_EQ(asMerchant.body, ErrBody("unauthorized scanner"));

  auto r = report(kScanner, std::string(64, 'A'), 500);  // letter case of the txid does not matter
  ASSERT_EQ(r.status, 200) << r.body;
  const auto j = r.JSON();
  // The exact number of members is fixed: a field added to the answer, or a marker that slips
  // through, fails here first.
  EXPECT_EQ(j.size(), 9u) << r.body;
  EXPECT_EQ(j["credited_amount"], 500);
  EXPECT_EQ(j["payment_intent"]["state"], "confirmed");
  // The output was compared with the node's answer, but the amount is the scanner's word. The
  // three fields tell a client this difference: source is the scanner, output verified, amount not
  // verified.
  EXPECT_EQ(j["amount_source"], "trusted_local_scanner");
  EXPECT_EQ(j["chain_output_verified"], true);
  EXPECT_EQ(j["chain_amount_verified"], false);
  EXPECT_FALSE(j.contains("scanner_amount_source_tag_marker"));

  // The same output again, its txid in the other letter case, credits nothing more and confirms
  // nothing again.
  auto again = report(kScanner, txid, 500);
  EXPECT_EQ(again.status, 200);
  // Adding the same output a second time would give 1000 here.
  EXPECT_EQ(again.JSON()["credited_amount"], 500);
  auto events = front_.store().ListEvents(ws.merchantID, 100).value();
  int confirmed = 0;
  // The comparison adds 1 for a matching event and 0 otherwise. Counting in the event list catches
  // a second confirmation that the intent's state alone would not show.
  for (const auto& e : events) confirmed += e.Type == "payment_intent.confirmed" && e.ObjectID == intent;
  EXPECT_EQ(confirmed, 1);
}

TEST_F(MerchantAPI, ScannerRefusals) {
  ASSERT_TRUE(front_.ok());
  const Workspace ws = Register("Shop");
  const auto [intent, address] = Intent(ws, 500);
  // At gidx 42 the node knows the txid of 64 letters b. This is what makes the row with the
  // letters c a mismatch, though its txid is well formed.
  front_.node().Script("getoutputbygidx", {FakeNodeReply::Result(NodeOutput(std::string(64, 'b')))});
  const std::string path = "/api/v1/payment-intents/" + intent + "/scanner-output";
  const std::string tx(64, 'b');
  // Unlike the report of the test above, this one leaves out subaddress_index; the rows still get
  // as far as the comparison with the chain, so the field is optional.
  auto body = [&](const std::string& txid, const std::string& addr, uint64_t amount) {
    return R"({"receive_address":")" + addr + R"(","txid":")" + txid + R"(","gidx":42,"amount":)" +
           std::to_string(amount) + "}";
  };
  struct Case {
    std::string path, body, error;
    int status;
  };
  // The rows go from the outside in: broken JSON, a wrong type, missing fields, then the chain. An
  // amount given as text is not converted, a txid of blanks counts as absent and so does an amount
  // of 0. The last row has a good body but an unknown intent, which alone gives 404.
  const Case cases[] = {
      {path, "{", "bad json", 400},
      {path, R"({"amount":"5"})", "bad json", 400},
      {path, body(" ", address, 5), "receive_address, txid and amount are required", 400},
      {path, body(tx, "", 5), "receive_address, txid and amount are required", 400},
      {path, body(tx, address, 0), "receive_address, txid and amount are required", 400},
      {path, body(std::string(64, 'c'), address, 5), "scanner output txid/gidx mismatch", 400},
      {"/api/v1/payment-intents/pi_missing/scanner-output", body(tx, address, 5), "payment intent not found", 404},
  };
  for (const auto& c : cases) {
    auto r = front_.Do("POST", c.path, kScanner, c.body);
    EXPECT_EQ(r.status, c.status) << c.body;
    EXPECT_EQ(r.body, ErrBody(c.error)) << c.body;
  }
  // The node now answers with an error, while the request is the one that matches its earlier
  // answer, so the refusal comes from the node alone.
  front_.node().Script("getoutputbygidx", {FakeNodeReply::Error(-32602, "unknown gidx")});
  auto r = front_.Do("POST", path, kScanner, body(tx, address, 5));
  EXPECT_EQ(r.status, 400);
  // Just the start is compared because the node's own error text follows it.
  EXPECT_TRUE(r.JSON()["error"].get<std::string>().starts_with("scanner output is not confirmed on chain: ")) << r.body;
}

}  // namespace
}  // namespace kwo::product::web

namespace kwo::product::web {
namespace {

// The gate with the service's own lists: the configuration's hosts for public paths and API-key
// callers, the merchant policy's own hosts for a console session whose policy sets them.
TEST(FrontGate, ConfiguredHostsAndSessionPolicies) {
  FrontHarnessOptions o = Tokens();
  // This replaces the function set by Tokens and does not add to it, so the admin token has to be
  // set again and no scanner token is configured here.
  o.configure = [](service::Config& c) {
    c.AdminToken = "admin-token";
    c.AllowedHosts = "shop.example";
  };
  FrontHarness f(o);
  ASSERT_TRUE(f.ok());
  // The list of hosts is in force from the first request on, so even the registration has to name
  // the configured host.
  auto reg = f.Do("POST", "/api/v1/admin/register", {{"Authorization", "Bearer admin-token"}, {"Host", "shop.example"}},
                  R"({"name":"Shop"})");
  ASSERT_EQ(reg.status, 201) << reg.body;
  const std::string merchantID = reg.JSON()["merchant"]["id"], key = reg.JSON()["api_key"]["plaintext"];

  store::MerchantPolicy policy;
  // The policy is stored for the merchant and names a host that the configuration does not have,
  // so each of the two lists admits a host the other refuses.
  policy.MerchantID = merchantID;
  policy.AllowedHosts = "console.example";
  ASSERT_TRUE(f.store().UpsertMerchantPolicy(policy));
  store::User u;
  u.ID = store::newID("usr");
  u.MerchantID = merchantID;
  u.Email = "owner@shop.test";
  u.Role = "owner";
  u.State = "active";
  ASSERT_TRUE(f.front().createUniqueUser(u, "h", "s"));
  std::string cookie;
  WithRequest(Req{}, [&](http::Request& r) {
    cookie = "kwo_dashboard_session=" + f.front().createUserSession(u, r).value().token;
  });

  struct Case {
    std::string method, path, host;
    Headers extra;
    bool refused;
  };
  // Three groups of rows. Without a credential, "/" follows the configured list, while /wallet,
  // /gyl and /kwoadmin/login answer for any host. The key follows the configured list, the cookie
  // the policy's. The same host can therefore pass for one caller and be refused for the other, as
  // console.example is.
  const Case cases[] = {
      {"GET", "/", "other.example", {}, true},
      {"GET", "/", "SHOP.example:8390", {}, false},  // port and letter case do not matter
      {"GET", "/api/v1/me", "other.example", {{"X-API-Key", key}}, true},
      {"GET", "/api/v1/me", "shop.example", {{"X-API-Key", key}}, false},
      {"GET", "/wallet", "other.example", {}, false},
      {"GET", "/gyl", "other.example", {}, false},
      {"GET", "/kwoadmin/login", "other.example", {}, false},
      {"GET", "/api/v1/me", "console.example", {{"Cookie", cookie}}, false},  // the policy's list
      {"GET", "/api/v1/me", "shop.example", {{"Cookie", cookie}}, true},      // replaces the configuration's
      {"GET", "/api/v1/me", "console.example", {{"X-API-Key", key}}, true},   // a key never uses the policy
  };
  for (const auto& c : cases) {
    Headers h = c.extra;
    // The Host goes onto a copy of the row's headers, because the table is constant.
    h.emplace_back("Host", c.host);
    auto r = f.Do(c.method, c.path, h);
    const std::string what = c.method + " " + c.path + " " + c.host;
    if (c.refused) {
      EXPECT_EQ(r.status, 403) << what;
      EXPECT_EQ(r.body, ErrBody("origin or host not allowed")) << what;
    } else {
      // Passing the gate does not promise a status, as the page behind it may answer with one of
      // its own; what counts is that it is not 403.
      EXPECT_NE(r.status, 403) << what << ": " << r.body;
    }
  }
  // A pre-flight is answered whatever the lists say.
  auto pre = f.Do("OPTIONS", "/api/v1/me", {{"Host", "other.example"}, {"Origin", "https://x.example"}});
  // The Host sent here is one that is refused for "/" above.
  EXPECT_EQ(pre.status, 204);
  EXPECT_EQ(pre.Header("Access-Control-Allow-Origin"), "https://x.example");
}

}  // namespace
}  // namespace kwo::product::web
