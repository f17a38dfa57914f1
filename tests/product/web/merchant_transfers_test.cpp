// The merchant transfer, webhook and event routes over real HTTP on loopback through the whole
// front, on a real store with a hand-driven clock, the scriptable node and the scripted ring
// wallet: who may send, cancel and re-queue (console roles and step-up age against API keys), the
// quote's review, idempotent sends, routes of other merchants' records, webhook secrets, and the
// event list.
#include <gtest/gtest.h>

#include <chrono>
#include <set>
#include <span>
#include <string>
#include <vector>

#include "params/params.h"
#include "product/store/ids.h"
#include "product/support/fake_ring_wallet.h"
#include "product/support/front_harness.h"
#include "product/support/schema_list.h"
#include "product/web/request.h"
#include "wallet/ringwallet.h"
#include "web_test_values.h"

namespace kwo::product::web {
namespace {

using kwo::product::testing::FakeNodeReply;
using kwo::product::testing::FakeRingWallet;
using kwo::product::testing::FrontHarness;
using kwo::product::testing::FrontHarnessOptions;
using kwo::product::testing::Headers;
using kwo::product::testing::HttpReply;
using kwo::product::testing::QueryInt;
using kwo::product::testing::QueryText;
using kwo::product::testing::TestRingAddress;
using Json = nlohmann::json;
using web::testing::Req;
using web::testing::WithRequest;
using namespace std::chrono_literals;

// Amounts in the API are whole base units; one coin is 100,000,000 of them.
constexpr uint64_t kCoin = 100000000;

// The node's answer to a broadcast. The txid is fixed, so a test must tell transfers apart by
// their ids and not by txid.
FakeNodeReply accepted() {
  return FakeNodeReply::Result({{"accepted", true}, {"state", "accepted"}, {"txid", std::string(64, 'c')}, {"wtxid", "wt"}});
}
// The node's answer when asked for a transaction's state. With 0 confirmations it describes one
// that is still pending, and the fee of 2000 is the manual fee SendBody asks for.
FakeNodeReply nodeStatus(const std::string& state, const std::string& location) {
  return FakeNodeReply::Result({{"state", state}, {"location", location}, {"txid", std::string(64, 'd')}, {"fee", 2000},
                                {"weight", 700}, {"vweight", 5000}, {"confirmations", 0}});
}

// Each test starts with two merchants, a_ with a funded wallet and b_ as the stranger whose key
// must not reach the records of a_.
class MerchantRoutes : public ::testing::Test {
 protected:
  struct Workspace {
    std::string merchantID;
    std::string key;
  };

  // Static because it runs while h_ is being initialised, when the fixture is not complete yet;
  // what it needs comes in as arguments. The lambda copies the two pointers, so clock and wallet
  // must live as long as the harness.
  static FrontHarnessOptions Options(ManualClock* clock, FakeRingWallet* wallet, uint64_t maxBody) {
    FrontHarnessOptions o;
    o.configure = [clock, wallet](service::Config& c) {
      c.AdminToken = "admin-token";
      c.clock = clock;
      c.ringWallet = wallet;
    };
    // A maxBody of 0 means the server keeps its default ceiling.
    if (maxBody > 0) o.server.maxBody = maxBody;
    return o;
  }

  void SetUp() override {
    ASSERT_TRUE(h_.ok());
    // The node's answers are scripted before any test body runs, so a send is accepted and a
    // refresh finds it in the mempool unless a test scripts something else.
    h_.node().Script("sendrawxolunnativetransaction", {accepted()});
    h_.node().Script("gettxstatus", {nodeStatus("accepted", "mempool_v21")});
    // The wallet's fee diagnosis is scripted as well: a quote without a manual fee has no real
    // chain to estimate from.
    wallet::AutoFeeDiagnostics d;
    d.SuggestedFee = 1000;
    d.VWeight = 5000;
    d.InputCount = 1;
    d.SelectionHint = "smallest";
    wallet_.ScriptDiagnosis(d);
    a_ = Register("Shop");
    b_ = Register("Other");
    // The wallet record carries the merchant's id, so this can only follow the registration.
    till_ = Till(a_.merchantID, "till");
    const params::ChainParams p = params::Active("mainnet");
    // A newly generated mainnet address, different in each run and in no merchant's beneficiary
    // list. The quote review depends on that until it adds one itself.
    to_ = wallet::GenerateRingWalletConfig(&p).value().Address;
  }

  Workspace Register(const std::string& name) {
    auto r = h_.Do("POST", "/api/v1/admin/register", kAdmin, Json{{"name", name}}.dump());
    EXPECT_EQ(r.status, 201) << r.body;
    const Json j = r.JSON();
    return {j["merchant"]["id"], j["api_key"]["plaintext"]};
  }

  // A wallet record of the merchant whose scripted wallet file holds 1, 2 and 3 coins.
  std::string Till(const std::string& merchantID, const std::string& label) {
    // The record goes straight into the store. The wallet directory is named after the label, so
    // two tills in one harness need different labels.
    store::WalletRecord w{store::newID("wal"), merchantID, label, h_.dir() / ("wallets-" + label), "", "payment_intent",
                          "waiting_for_unlock", clock_.Now(), clock_.Now()};
    // The scripted wallet decides the address, so it must be set before the record is stored.
    w.Address = wallet_.AddWallet(w.WalletDir);
    // The three outputs hold 6 coins together, and even the smallest covers the default send of
    // half a coin plus a fee of 2000.
    wallet_.AddOutputs(w.WalletDir, {FakeRingWallet::NoteOutput(10, 5, kCoin), FakeRingWallet::NoteOutput(11, 5, 2 * kCoin),
                                     FakeRingWallet::NoteOutput(12, 5, 3 * kCoin)});
    EXPECT_TRUE(h_.store().CreateWallet(w));
    return w.ID;
  }

  // A key of the merchant whose policy grants only scopes.
  std::string KeyWithScopes(const std::string& merchantID, const std::string& scopes) {
    store::APIKey k;
    k.ID = store::newID("key");
    k.MerchantID = merchantID;
    k.Label = "limited";
    k.Plaintext = store::newAPIKey();
    k.Prefix = k.Plaintext.substr(0, 12);
    EXPECT_TRUE(h_.store().CreateAPIKey(k));
    EXPECT_TRUE(h_.store().UpsertAPIKeyPolicy({k.ID, scopes, "", {}}));
    return k.Plaintext;
  }

  // The cookie header of a new console session of a user with role, stepped up age ago.
  Headers Session(const std::string& merchantID, const std::string& role, std::chrono::seconds age) {
    store::User u;
    u.ID = store::newID("usr");
    u.MerchantID = merchantID;
    // The address is built from the new id, so a test may open several sessions with the same
    // role.
    u.Email = u.ID + "@shop.test";
    u.Role = role;
    u.State = "active";
    EXPECT_TRUE(h_.front().createUniqueUser(u, "h", "s"));
    NewSession s;
    WithRequest(Req{}, [&](http::Request& r) { s = h_.front().createUserSession(u, r).value(); });
    // Sets the step-up time back by age and leaves the expiry as it was. Moving the clock forward
    // would also bring the session closer to its end and mix two reasons for a refusal.
    EXPECT_TRUE(h_.store().TouchSession(s.session.ID, s.session.ExpiresAt, clock_.Now() - age));
    return {{"Cookie", "kwo_dashboard_session=" + s.token}};
  }

  // The default is a send of half a coin, 50000000 units, with a manual fee of 2000 from till_ to
  // to_. It reads both members, so it can be used once SetUp has filled them.
  std::string SendBody(const std::string& key = "", uint64_t amount = kCoin / 2) {
    return Json{{"wallet_id", till_}, {"to_address", to_}, {"amount", amount}, {"fee_mode", "manual"},
                {"manual_fee", 2000}, {"idempotency_key", key}}
        .dump();
  }

  int64_t AuditRows() { return QueryInt(h_.dbPath(), "SELECT COUNT(*) FROM audit_logs").value_or(-1); }

  // An outbox row of an endpoint of the merchant and a dead letter of another row.
  std::pair<std::string, std::string> OutboxAndDeadLetter(const Workspace& ws) {
    // The endpoint is made through the API, the deliveries directly in the store, so no real event
    // has to occur first.
    auto ep = h_.Do("POST", "/api/v1/webhooks", {{"X-API-Key", ws.key}}, R"({"url":"https://hooks.example/x"})");
    EXPECT_EQ(ep.status, 201) << ep.body;
    const std::string endpoint = ep.JSON()["id"];
    h_.store().RecordWebhookOutbox("evt_1", endpoint, ws.merchantID, "{}");
    h_.store().RecordWebhookOutbox("evt_2", endpoint, ws.merchantID, "{}");
    std::vector<std::string> ids;
    // The store lists pending rows without regard to the merchant, so they are filtered by
    // endpoint; the count of 2 then proves that both rows were found.
    const std::vector<store::WebhookOutboxItem> due = h_.store().ListPendingWebhookOutbox(100).value();
  for (const auto& row : due)
      if (row.EndpointID == endpoint) ids.push_back(row.ID);
    EXPECT_EQ(ids.size(), 2u);
    // Marking the second row as dead also creates its record in webhook_dead_letters, which is
    // read back just below.
    h_.store().MarkWebhookOutbox(ids[1], "dead_letter", "gone", "{}");
    // Takes the newest dead letter. A failed query leaves an empty id, which the caller tests
    // before using it.
    const std::string dead =
        QueryText(h_.dbPath(), "SELECT id FROM webhook_dead_letters ORDER BY created_at DESC LIMIT 1").value_or("");
    // The two ids belong to different tables: the first is an outbox row to resend, the second a
    // dead letter to replay.
    return {ids[0], dead};
  }

  // Order matters here: h_ is given pointers to wallet_ and clock_, so both are declared before
  // it. They are then built first and destroyed last.
  FakeRingWallet wallet_;
  // Session ages and event times are computed from this fixed instant, so results do not depend on
  // when or how fast the test runs.
  ManualClock clock_{std::chrono::system_clock::time_point(std::chrono::seconds(1767323045))};
  FrontHarness h_{Options(&clock_, &wallet_, 0)};
  Workspace a_, b_;
  std::string till_, to_;
};

// Console roles and step-up age on every guarded write, against keys with the route's scope. The
// refusals come before the body is read: the body sent here is over the server's body ceiling, so
// a handler that read it would answer 413.
TEST(MerchantRoutesGate, RolesAndStepUpAgeBeforeTheBodyAndNoneForKeys) {
  FakeRingWallet wallet;
  ManualClock clock{std::chrono::system_clock::time_point(std::chrono::seconds(1767323045))};
  FrontHarnessOptions o;
  // The lambda refers to the local clock and wallet, which are declared before the harness and so
  // outlive it.
  o.configure = [&](service::Config& c) {
    c.AdminToken = "admin-token";
    c.clock = &clock;
    c.ringWallet = &wallet;
  };
  // Low enough for the 1000-byte body to exceed it, yet high enough for the registration, which is
  // 15 bytes, and for the short send at the end, which is 52.
  o.server.maxBody = 64;
  FrontHarness h(o);
  ASSERT_TRUE(h.ok());
  auto reg = h.Do("POST", "/api/v1/admin/register", kAdmin, R"({"name":"Shop"})").JSON();
  const std::string merchantID = reg["merchant"]["id"];

  auto session = [&](const std::string& role, std::chrono::seconds age) {
    store::User u;
    u.ID = store::newID("usr");
    u.MerchantID = merchantID;
    u.Email = u.ID + "@shop.test";
    u.Role = role;
    u.State = "active";
    EXPECT_TRUE(h.front().createUniqueUser(u, "h", "s"));
    NewSession s;
    WithRequest(Req{}, [&](http::Request& r) { s = h.front().createUserSession(u, r).value(); });
    EXPECT_TRUE(h.store().TouchSession(s.session.ID, s.session.ExpiresAt, clock.Now() - age));
    // The chunked encoding states no length in advance, so the server cannot refuse the body
    // before a handler reads it. The header is put last, which the pop_back further down relies
    // on.
    return Headers{{"Cookie", "kwo_dashboard_session=" + s.token}, {"Transfer-Encoding", "chunked"}};
  };
  store::APIKey k;
  k.ID = store::newID("key");
  k.MerchantID = merchantID;
  k.Label = "writer";
  k.Plaintext = store::newAPIKey();
  k.Prefix = k.Plaintext.substr(0, 12);
  ASSERT_TRUE(h.store().CreateAPIKey(k));
  // The two scopes together cover the four paths, so a refusal of the key could not be put down to
  // a missing scope.
  ASSERT_TRUE(h.store().UpsertAPIKeyPolicy({k.ID, "transfer.write,webhook.write", "", {}}));
  const Headers key = {{"X-API-Key", k.Plaintext}, {"Transfer-Encoding", "chunked"}};

  // None of these records exists. That is enough, since the test asks just whether the gate was
  // passed and not what happens behind it.
  const std::vector<std::string> paths = {"/api/v1/transfers", "/api/v1/transfers/tr_x/cancel",
                                          "/api/v1/webhooks/deliveries/wo_x/resend",
                                          "/api/v1/webhooks/dead-letters/wd_x/replay"};
  const std::string body(1000, ' ');
  // Past the gate: the body is read (413) or the record is not found.
  auto passed = [](const HttpReply& r) { return r.status != 401 && r.status != 403; };
  struct Case {
    std::string role;
    std::chrono::seconds age;
    int status;  // 0: passes the gate
  };
  // The limit is 900 seconds and includes its end: an admin at exactly 900 passes, at 16 minutes,
  // which is 960, the answer is 401. A viewer gets 403 at either age, so the role is judged before
  // the step-up and nobody is asked for a password in vain.
  const Case cases[] = {
      {"owner", 0s, 0},   {"owner", 16min, 401}, {"admin", 0s, 0},     {"admin", 16min, 401},
      {"admin", 900s, 0}, {"viewer", 0s, 403},   {"viewer", 16min, 403},
  };
  for (const Case& c : cases) {
    // One session serves the four paths of a row, as a refusal does not use it up.
    const Headers who = session(c.role, c.age);
    for (const std::string& path : paths) {
      auto r = h.Do("POST", path, who, body);
      SCOPED_TRACE(c.role + " " + std::to_string(c.age.count()) + "s " + path);
      if (c.status == 0) {
        EXPECT_TRUE(passed(r)) << r.status << " " << r.body;
        continue;
      }
      EXPECT_EQ(r.status, c.status) << r.body;
      if (c.status == 403) {
        EXPECT_EQ(r.JSON()["error"], "insufficient permission");
      }
      if (c.status == 401) {
        EXPECT_EQ(r.JSON()["error"], "step_up_required");
        // The flag lets a client open the password prompt without having to interpret the error
        // text.
        EXPECT_EQ(r.JSON()["reauth_required"], true);
      }
    }
  }
  // The count is taken after the console requests above, which may have left rows of their own.
  // What follows compares differences, not totals.
  const int64_t auditsBefore = QueryInt(h.dbPath(), "SELECT COUNT(*) FROM audit_logs").value_or(-1);
  for (const std::string& path : paths) {
    // The key has no session and so no step-up time; with the same oversized body it must still
    // get past the gate.
    auto r = h.Do("POST", path, key, body);
    EXPECT_TRUE(passed(r)) << path << ": " << r.status << " " << r.body;
  }
  // A key's send that reaches the engine and fails leaves no audit row; a console user's does.
  const std::string send = R"({"wallet_id":"wal_none","to_address":"x","amount":1})";
  // This body is small and sent without chunking, so it is read and fails later, at the wallet
  // that does not exist.
  EXPECT_EQ(h.Do("POST", "/api/v1/transfers", {{"X-API-Key", k.Plaintext}}, send).status, 400);
  EXPECT_EQ(QueryInt(h.dbPath(), "SELECT COUNT(*) FROM audit_logs").value_or(-1), auditsBefore);
  Headers owner = session("owner", 0s);
  // Drops the Transfer-Encoding header and leaves the cookie, so that the request is sent like the
  // key's one before it.
  owner.pop_back();
  EXPECT_EQ(h.Do("POST", "/api/v1/transfers", owner, send).status, 400);
  EXPECT_EQ(QueryInt(h.dbPath(), "SELECT COUNT(*) FROM audit_logs").value_or(-1), auditsBefore + 1);
  // The row records the failure with the wallet id that was asked for, even though there is no
  // such wallet.
  EXPECT_EQ(QueryText(h.dbPath(), "SELECT action || ' ' || status || ' ' || target_type || ' ' || target_id FROM audit_logs")
                .value_or(""),
            "create error wallet wal_none");
}

TEST_F(MerchantRoutes, QuoteReview) {
  // Stale console user, engine "sendable": marked for step-up; recipient with an active
  // beneficiary so the review does not apply.
  store::Beneficiary ben;
  ben.ID = store::newID("ben");
  ben.MerchantID = a_.merchantID;
  ben.Address = to_;
  ben.Label = "supplier";
  ben.State = "active";
  ben.CreatedAt = ben.UpdatedAt = clock_.Now();
  ASSERT_TRUE(h_.store().CreateBeneficiary(ben));
  // 16 minutes are 960 seconds, past the limit of 900.
  const Headers stale = Session(a_.merchantID, "owner", 16min);
  const Headers key = {{"X-API-Key", a_.key}};
  auto q = h_.Do("POST", "/api/v1/transfers/quote", stale, SendBody());
  ASSERT_EQ(q.status, 200) << q.body;
  Json j = q.JSON();
  // The quote itself succeeds with 200. Just its status changes, so the console can show the
  // figures and ask for the password before the send.
  EXPECT_EQ(j["status_code"], "reauth_required");
  EXPECT_EQ(j["status_title"], "需要 Step-up auth");
  EXPECT_EQ(j["reauth_required"], true);
  EXPECT_EQ(j["reauth_max_age_sec"], 900);
  // The same body with a key: no step-up applies, so the engine's own status stays, and the field
  // is absent rather than false.
  j = h_.Do("POST", "/api/v1/transfers/quote", key, SendBody()).JSON();
  EXPECT_EQ(j["status_code"], "sendable") << j;
  EXPECT_FALSE(j.contains("reauth_required"));

  // A recipient without an active beneficiary: reviewed; not sendable only when the policy
  // requires the allow-list.
  const std::string stranger = TestRingAddress(3);
  // Asks for the same quote at each call, so that a different answer can only come from the policy
  // changed in between.
  auto review = [&] {
    return h_.Do("POST", "/api/v1/transfers/quote", key,
                 Json{{"wallet_id", till_}, {"to_address", stranger}, {"amount", kCoin / 2}, {"fee_mode", "manual"},
                      {"manual_fee", 2000}}
                     .dump())
        .JSON();
  };
  j = review();
  EXPECT_EQ(j["status_code"], "review_required");
  EXPECT_EQ(j["status_title"], "Review recipient");
  EXPECT_EQ(j["blocking_reason"], "recipient not yet allowlisted");
  // Without the allow-list rule the review is a hint and does not block the send.
  EXPECT_EQ(j["can_send"], true);
  // Starts from the merchant's present policy and changes one flag, so the other settings are
  // stored back as they were.
  store::MerchantPolicy pol = h_.front().getOrCreatePolicy(a_.merchantID).value();
  pol.RequireBeneficiaryAllowlist = true;
  ASSERT_TRUE(h_.store().UpsertMerchantPolicy(pol));
  j = review();
  EXPECT_EQ(j["status_code"], "review_required");
  // A missing can_send counts as false here; either form tells the client not to send.
  EXPECT_FALSE(j.value("can_send", false));

  // Both: the review's code and title, the step-up detail kept.
  j = h_.Do("POST", "/api/v1/transfers/quote", stale,
            Json{{"wallet_id", till_}, {"to_address", stranger}, {"amount", kCoin / 2}}.dump())
          .JSON();
  // The review takes over code and title, so without the kept detail the user would not learn that
  // a password is needed as well.
  EXPECT_EQ(j["status_code"], "review_required");
  EXPECT_EQ(j["status_title"], "Review recipient");
  EXPECT_EQ(j["status_detail"],
            "這筆交易在送出前需要重新驗證密碼（與 2FA，如已啟用）。請先完成 Step-up auth，再按 Confirm + Send。");

  // The quote answered for the console user is audited, for the key not.
  EXPECT_EQ(QueryInt(h_.dbPath(), "SELECT COUNT(*) FROM audit_logs WHERE action = 'quote'").value_or(-1), 2);
}

// Wallet status reports leave the service through the map rule like every other map: the marker
// and archived keys the wallet library adds are dropped, a release text is forced to the current
// release and the three release keys are set; on the wallet's own answer, its sync, the quote's
// "wallet_status" and an intent refresh's.
TEST_F(MerchantRoutes, WalletStatusMapsAreRedacted) {
  // One member for each case of the rule: a key with "marker", a key with "archived", a release
  // text under an ordinary key, and a plain label that must come through unchanged.
  wallet_.ScriptStatusMembers(h_.dir() / "wallets-till", {{"ringwallet_sync_marker", "KWO_R1C22_RINGWALLET_SYNC=1"},
                                                          {"archived_release_notes", "r1c22 notes"},
                                                          {"proof_filter", "KWO_R1CE_XOLUN_PROOF_FILTER=1"},
                                                          {"label", "plain"}});
  // The intent needs a free pooled address; without this row there would be none to give it.
  const store::PoolAddress row{TestRingAddress(8), 1};
  ASSERT_EQ(h_.store().AddAddressPoolRows(a_.merchantID, till_, std::span(&row, 1)).value_or(0), 1);
  const Headers key = {{"X-API-Key", a_.key}};
  auto intent = h_.Do("POST", "/api/v1/payment-intents", key, R"({"amount":500})");
  ASSERT_EQ(intent.status, 201) << intent.body;
  const std::string intentID = intent.JSON()["id"];
  struct Case {
    std::string what, method, path, body, member;  // member: where the status sits; empty: the answer
  };
  // Wallet and sync answer the status itself, the quote and the intent refresh carry it one level
  // down. A new route that returns a status belongs in this table.
  const Case cases[] = {
      {"wallet", "GET", "/api/v1/wallets/" + till_, "", ""},
      {"sync", "POST", "/api/v1/wallets/" + till_ + "/sync", "", ""},
      {"quote", "POST", "/api/v1/transfers/quote", SendBody(), "wallet_status"},
      {"intent refresh", "POST", "/api/v1/payment-intents/" + intentID + "/refresh", "", "wallet_status"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const HttpReply r = h_.Do(c.method, c.path, key, c.body);
    ASSERT_EQ(r.status, 200) << r.body;
    const Json all = r.JSON();
    // A missing member gives a null value, so the next check fails with the whole body printed
    // instead of an exception.
    const Json s = c.member.empty() ? all : all.value(c.member, Json());
    ASSERT_TRUE(s.is_object()) << r.body;
    // Shows that the object really is a wallet report and not an empty one that would pass the
    // checks for absent keys.
    EXPECT_TRUE(s.contains("spendable_outputs")) << s;
    EXPECT_EQ(s.value("label", ""), "plain");
    // The key stays and its value is replaced, unlike the keys with "marker" or "archived", which
    // go away altogether.
    EXPECT_EQ(s.value("proof_filter", ""), "kwoR1-solvane-halvern-xolun");
    EXPECT_EQ(s.value("current_release", ""), "kwoR1-solvane-halvern-xolun");
    EXPECT_EQ(s.value("kwo_current_release", ""), "kwoR1-solvane-halvern-xolun");
    EXPECT_EQ(s.value("single_current_release_marker", ""),
              "KWO_SINGLE_CURRENT_RELEASE_BUILDID=kwoR1-solvane-halvern-xolun");
    for (const auto& [k, v] : s.items()) {
      // This key has "marker" in its name but is one of the three the rule itself sets, so it is
      // the one exception.
      if (k == "single_current_release_marker") continue;
      EXPECT_EQ(k.find("marker"), std::string::npos) << k;
      EXPECT_EQ(k.find("archived"), std::string::npos) << k;
    }
  }
}

TEST_F(MerchantRoutes, QuoteFeeWarningAboveFifteenPercent) {
  const Headers key = {{"X-API-Key", a_.key}};
  struct Case {
    uint64_t fee;
    bool warned;
  };
  // With an amount of 100 a fee unit is one percent: 16 is above the limit and warned about, 15 is
  // exactly on it and is not.
  for (const Case& c : {Case{16, true}, Case{15, false}}) {
    auto r = h_.Do("POST", "/api/v1/transfers/quote", key,
                   Json{{"wallet_id", till_}, {"to_address", to_}, {"amount", 100}, {"fee_mode", "manual"},
                        {"manual_fee", c.fee}}
                       .dump());
    ASSERT_EQ(r.status, 200) << r.body;
    const Json j = r.JSON();
    // Checks first that the manual fee was used as given; otherwise the ratio tested below would
    // not be 16 or 15 percent.
    ASSERT_EQ(j["estimated_fee"], c.fee) << j;
    EXPECT_EQ(j.value("fee_warning", "") == "預估手續費 is unusually high relative to the amount.", c.warned) << j;
  }
}

TEST_F(MerchantRoutes, BodiesReadThroughTheOneWindow) {
  const Headers key = {{"X-API-Key", a_.key}};
  // Cuts off the closing brace and adds a memo of 1048576 letters. The memo alone is as large as 1
  // MiB, so the whole is past it although it is valid JSON.
  const std::string big = SendBody().substr(0, SendBody().size() - 1) + R"(,"memo":")" + std::string(1048576, 'm') + R"("})";
  for (const char* path : {"/api/v1/transfers/quote", "/api/v1/transfers", "/api/v1/webhooks"}) {
    auto r = h_.Do("POST", path, key, big);
    EXPECT_EQ(r.status, 400) << path;
    EXPECT_EQ(r.JSON()["error"], "bad json") << path;
  }
  // A wrong type in a field gives the same answer as broken JSON; the number is not turned into a
  // url nor the text into an amount.
  EXPECT_EQ(h_.Do("POST", "/api/v1/webhooks", key, R"({"url":5})").JSON()["error"], "bad json");
  EXPECT_EQ(h_.Do("POST", "/api/v1/transfers/quote", key, R"({"amount":"1"})").JSON()["error"], "bad json");
}

TEST_F(MerchantRoutes, IdempotentSendAndOtherMerchantsRecords) {
  const Headers key = {{"X-API-Key", a_.key}};
  auto first = h_.Do("POST", "/api/v1/transfers", key, SendBody("order-7"));
  ASSERT_EQ(first.status, 201) << first.body;
  // The repeated send answers 201 like the first one, so a client that retries needs no special
  // case; idempotent_reuse is how it can tell.
  auto second = h_.Do("POST", "/api/v1/transfers", key, SendBody("order-7"));
  ASSERT_EQ(second.status, 201) << second.body;
  const std::string id = first.JSON()["transfer"]["id"];
  EXPECT_EQ(second.JSON()["transfer"]["id"], id);
  EXPECT_EQ(second.JSON()["tx_status"]["idempotent_reuse"], true);
  // One row proves that the second request made no transfer. A query that fails yields -1, which
  // is no possible count, so it cannot pass for a result.
  EXPECT_EQ(QueryInt(h_.dbPath(), "SELECT COUNT(*) FROM transfers").value_or(-1), 1);

  // The list refreshes the pending transfer from the node.
  auto list = h_.Do("GET", "/api/v1/transfers", key);
  ASSERT_EQ(list.status, 200);
  ASSERT_EQ(list.JSON().size(), 1u);
  EXPECT_EQ(list.JSON()[0]["id"], id);

  const Headers other = {{"X-API-Key", b_.key}};
  struct Case {
    std::string method, path;
    Headers who;
    int status;
    std::string error;
  };
  // Another merchant gets "transfer not found" when reading, the same as for an id that does not
  // exist, but 400 when it tries to refresh or cancel. A refresh is a POST, so the GET on that
  // path is unknown, while "quote" is a route of its own and not a transfer id, hence its 405.
  const Case cases[] = {
      {"GET", "/api/v1/transfers/" + id, key, 200, ""},
      {"GET", "/api/v1/transfers/" + id, other, 404, "transfer not found"},
      {"GET", "/api/v1/transfers/tr_none", key, 404, "transfer not found"},
      {"GET", "/api/v1/transfers/" + id + "/refresh", key, 404, "not found"},
      {"POST", "/api/v1/transfers/" + id + "/refresh", other, 400, "transfer not owned by merchant"},
      {"POST", "/api/v1/transfers/" + id + "/cancel", other, 400, ""},
      {"POST", "/api/v1/transfers/" + id + "/other", key, 404, "not found"},
      {"GET", "/api/v1/transfers/", key, 404, "not found"},
      {"PUT", "/api/v1/transfers", key, 405, "method not allowed"},
      {"GET", "/api/v1/transfers/quote", key, 405, "method not allowed"},
  };
  for (const Case& c : cases) {
    auto r = h_.Do(c.method, c.path, c.who, c.method == "POST" ? "{}" : "");
    EXPECT_EQ(r.status, c.status) << c.method << " " << c.path << ": " << r.body;
    // The row for the foreign cancel names no error, so its status is checked and its text is not.
    if (!c.error.empty()) {
      EXPECT_EQ(r.JSON()["error"], c.error) << c.method << " " << c.path;
    }
  }
  // Runs after the other merchant's attempts, so it also shows that they left the transfer usable
  // for its owner.
  auto refreshed = h_.Do("POST", "/api/v1/transfers/" + id + "/refresh", key);
  ASSERT_EQ(refreshed.status, 200) << refreshed.body << first.body;
  EXPECT_EQ(refreshed.JSON()["transfer"]["id"], id);
  EXPECT_TRUE(refreshed.JSON().contains("tx_status"));
  // The answer goes through the same rule as the wallet reports: the marker is gone and the
  // current release is set.
  EXPECT_FALSE(refreshed.JSON().contains("r1c22g_durable_pending_rebroadcast_marker"));
  EXPECT_EQ(refreshed.JSON()["current_release"], "kwoR1-solvane-halvern-xolun");
}

TEST_F(MerchantRoutes, WebhookSecretsAndDeliveryOps) {
  const Headers key = {{"X-API-Key", a_.key}};
  auto made = h_.Do("POST", "/api/v1/webhooks", key, R"({"url":"https://hooks.example/a"})");
  ASSERT_EQ(made.status, 201) << made.body;
  // The answer to the creation carries the secret; the list afterwards does not, so a client has
  // to store it now.
  const std::string secret = made.JSON()["secret"];
  EXPECT_EQ(secret.size(), 48u);
  auto list = h_.Do("GET", "/api/v1/webhooks", key);
  ASSERT_EQ(list.status, 200);
  ASSERT_EQ(list.JSON().size(), 1u);
  EXPECT_FALSE(list.JSON()[0].contains("secret"));
  // Searches the whole text as well, in case the secret should appear under another name.
  EXPECT_EQ(list.body.find(secret), std::string::npos);
  EXPECT_EQ(h_.Do("POST", "/api/v1/webhooks", key, R"({"url":" "})").JSON()["error"], "url required");
  EXPECT_EQ(h_.Do("DELETE", "/api/v1/webhooks", key).status, 405);

  // Creates an endpoint of its own next to the one above, which is why the list is counted before
  // this call.
  const auto [outbox, dead] = OutboxAndDeadLetter(a_);
  ASSERT_FALSE(dead.empty());
  // The one row that is not a dead letter: the delivery re-queued below.
  static constexpr char kState[] = "SELECT state || ' ' || attempt_count FROM webhook_outbox WHERE state <> 'dead_letter'";
  // The mark is set before the state is read, so the checks below for an unchanged row and for the
  // re-queued one both start from a delivery that was already tried.
  ASSERT_FALSE(h_.store().MarkWebhookOutboxRetry(outbox, "down", 8));
  const std::string before = QueryText(h_.dbPath(), kState).value_or("");
  const int64_t outboxRows = QueryInt(h_.dbPath(), "SELECT COUNT(*) FROM webhook_outbox").value_or(-1);
  // Another merchant's resend and replay: 404 and nothing changed.
  const Headers other = {{"X-API-Key", b_.key}};
  EXPECT_EQ(h_.Do("POST", "/api/v1/webhooks/deliveries/" + outbox + "/resend", other).status, 404);
  // State and attempt count are compared as one text, so a refused resend that still reset the
  // counter would be noticed.
  EXPECT_EQ(QueryText(h_.dbPath(), kState).value_or(""), before);
  EXPECT_EQ(h_.Do("POST", "/api/v1/webhooks/dead-letters/" + dead + "/replay", other).status, 404);
  EXPECT_EQ(QueryInt(h_.dbPath(), "SELECT COUNT(*) FROM webhook_outbox").value_or(-1), outboxRows);

  auto resent = h_.Do("POST", "/api/v1/webhooks/deliveries/" + outbox + "/resend", key);
  EXPECT_EQ(resent.status, 200) << resent.body;
  // A resend uses the same row again: it goes back to pending and its attempts start at 0. A
  // replay, below, adds a row instead.
  EXPECT_EQ(QueryText(h_.dbPath(), kState).value_or(""), "pending 0");
  // One dead letter replayed twice: two new rows with their own ids.
  std::set<std::string> replayed;
  for (int i = 0; i < 2; ++i) {
    auto r = h_.Do("POST", "/api/v1/webhooks/dead-letters/" + dead + "/replay", key);
    ASSERT_EQ(r.status, 200) << r.body;
    replayed.insert(r.JSON()["outbox_id"].get<std::string>());
  }
  // A set keeps equal ids once, so a size of 2 means that the ids differ.
  EXPECT_EQ(replayed.size(), 2u);
  // The count grows by exactly the two replays, so neither the resend nor the other merchant's
  // attempts added a row.
  EXPECT_EQ(QueryInt(h_.dbPath(), "SELECT COUNT(*) FROM webhook_outbox").value_or(-1), outboxRows + 2);
  // A missing action, an action that belongs to deliveries used on a dead letter, and a segment
  // too many. These paths do not exist, whereas the known path below gives 405 for the wrong
  // method.
  for (const char* path : {"/api/v1/webhooks/deliveries/x", "/api/v1/webhooks/dead-letters/x/resend",
                           "/api/v1/webhooks/deliveries/x/resend/y"})
    EXPECT_EQ(h_.Do("POST", path, key).JSON()["error"], "not found") << path;
  EXPECT_EQ(h_.Do("GET", "/api/v1/webhooks/deliveries/" + outbox + "/resend", key).status, 405);
}

TEST_F(MerchantRoutes, EventsNewestFirstAtMostAHundredRedacted) {
  // 105 events are five more than the list returns, so the limit takes effect even without
  // counting the registration's own event.
  for (int i = 0; i < 105; ++i) {
    store::Event e;
    e.ID = store::newID("evt");
    e.MerchantID = a_.merchantID;
    e.Type = "transfer.created";
    e.ObjectType = "transfer";
    e.ObjectID = "tr_" + std::to_string(i);
    // The raw transaction is put into the newest event because that one is sure to be within the
    // hundred and stands first.
    e.PayloadJSON = i == 104 ? R"({"raw_tx_hex":"00ff"})" : "{}";
    e.State = "created";
    // The clock stands still, so the seconds added here are what puts the events in order; tr_104
    // is the latest.
    e.CreatedAt = e.UpdatedAt = clock_.Now() + std::chrono::seconds(i);
    ASSERT_TRUE(h_.store().CreateEvent(e));
  }
  auto r = h_.Do("GET", "/api/v1/events", {{"X-API-Key", a_.key}});
  ASSERT_EQ(r.status, 200);
  const Json j = r.JSON();
  ASSERT_EQ(j.size(), 100u);
  EXPECT_EQ(j[0]["object_id"], "tr_104");
  // The payload is JSON kept as text inside the answer, so the check looks for the raw bytes in
  // that text and not for a key.
  EXPECT_EQ(j[0]["payload_json"].get<std::string>().find("00ff"), std::string::npos) << j[0];
  // The other merchant sees its own registration only.
  const Json others = h_.Do("GET", "/api/v1/events", {{"X-API-Key", b_.key}}).JSON();
  ASSERT_EQ(others.size(), 1u);
  EXPECT_EQ(others[0]["type"], "merchant.created");
}

}  // namespace
}  // namespace kwo::product::web
