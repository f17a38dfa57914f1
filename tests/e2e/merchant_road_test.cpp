// The merchant service as a merchant and a customer use it, on real nodes in two namespaces: A
// mines on a copy of the shared wallet chain (wallet A holds its mints); B follows A and serves
// `kwo merchantd`, a webhook sink on B's loopback and the engine's own sender program on the same
// database. A payment comes in through a pooled address and a trusted scanner's report, a payout
// goes out and confirms, and sends cut off by SIGKILL at each step of their way end exactly once
// when the same request is made again. Then merchantd itself is killed amid concurrent
// registrations and intent creations, and its restart must have lost nothing it answered.
#include <openssl/hmac.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "addr/addr.h"
#include "base/context.h"
#include "base/hex.h"
#include "e2e/merchant_side.h"
#include "e2e/scenario.h"
#include "httpclient/client.h"
#include "params/params.h"
#include "product/service/ring_wallet.h"
#include "product/support/front_harness.h"
#include "product/support/http_call.h"
#include "product/support/merchantd_process.h"
#include "product/support/schema_list.h"
#include "product/support/webhook_receiver.h"
#include "stealth/stealth.h"
#include "support/time_scale.h"

namespace kwo::e2e {
namespace {

namespace fs = std::filesystem;
using product::testing::Headers;
using product::testing::HttpCall;
using product::testing::HttpReply;
using product::testing::QueryInt;
using product::testing::QueryText;
using product::testing::WebhookReceiver;


// HMAC-SHA256 of the endpoint secret over "<timestamp>.<body>", in lower-case hex.
std::string ExpectedSignature(const std::string& secret, const std::string& ts, const std::string& body) {
  const std::string msg = ts + "." + body;
  unsigned char mac[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  HMAC(EVP_sha256(), secret.data(), int(secret.size()), reinterpret_cast<const unsigned char*>(msg.data()),
       msg.size(), mac, &n);
  return HexEncode(ByteSpan(mac, n));
}

class MerchantRoad : public ::testing::Test {
 protected:
  void SetUp() override {
    if (const std::string why = ScenarioUnavailable(); !why.empty()) GTEST_SKIP() << why;
  }
};

// The deliveries the sink holds of one event type (for one object when given): a delivery's body
// is the event's payload, its event id header names the event, whose type the store keeps.
std::vector<product::testing::ReceivedWebhook> Deliveries(const MerchantSide& m, const std::string& type,
                                                          const std::string& objectID = "") {
  std::set<std::string> wanted;
  const std::string events =
      QueryText(m.DB(), "SELECT group_concat(id || ' ' || type || ' ' || object_id, ' ') FROM events").value_or("");
  std::istringstream in(events);
  for (std::string id, t, object; in >> id >> t >> object;) {
    if (t == type && (objectID.empty() || object == objectID)) wanted.insert(id);
  }
  std::vector<product::testing::ReceivedWebhook> out;
  for (auto& r : m.sink->Requests()) {
    const auto id = r.headers.find("X-Kwo-Event-Id");
    if (id != r.headers.end() && wanted.contains(id->second)) out.push_back(std::move(r));
  }
  return out;
}

TEST_F(MerchantRoad, PaymentPayoutAndSendsCutOffAtEachStep) {
  if (FakeClockLibrary().empty()) GTEST_SKIP() << "libfaketime is not installed";
  Scenario s(2, "merchant-road-token");
  ASSERT_EQ(s.Error(), "");
  // 1. A mines on the copied chain; B follows A.
  const ChainPair pair = StartChainPair(s);
  ASSERT_EQ(pair.error, "");
  RigProcess& a = *pair.a;
  RigProcess& b = *pair.b;
  const std::string& addressB = pair.addressB;
  const CommandResult initR = s.Kwo(kB, {"ringwallet-init", "-walletdir", s.Path("R")});
  ASSERT_EQ(initR.status, 0) << initR.out;
  const std::string addressR = InitAddress(initR.out);
  ASSERT_FALSE(addressR.empty()) << initR.out;

  MerchantSide m(s);
  RigProcess& merchantd = m.Start();
  ASSERT_TRUE(merchantd.WaitForLine("merchantd listening on http://127.0.0.1:8390"));
  ASSERT_TRUE(s.Rig().RunIn(kB, [&] { m.sink = std::make_unique<WebhookReceiver>(); }));

  // 2. Registration shows the key once; the wallet record follows R's address, R's files go to
  // the record's directory and R's address into the pool, as the operator does.
  const MerchantSide::Merchant mm = m.Register("Road Shop");
  ASSERT_FALSE(mm.id.empty());
  const std::string merchant = mm.id;
  const std::string key = mm.key;
  const Headers api = {{"X-API-Key", key}};
  const HttpReply me = m.Call("GET", "/api/v1/me", api);
  ASSERT_EQ(me.status, 200) << me.body;
  EXPECT_EQ(me.body.find(key), std::string::npos);
  const auto [walletID, walletDir] = m.ReceivingWallet(mm, s.Path("R"), addressR);
  ASSERT_FALSE(walletID.empty());

  // 3. The sink's endpoint, made through the engine by the sender program.
  const nlohmann::json hook = m.Sender("webhook", {"-merchant", merchant, "-url", m.sink->URL()});
  ASSERT_TRUE(hook.is_object() && hook.value("secret", "") != "") << hook;
  const std::string secret = hook["secret"];

  // 4. An intent at R's pooled address; wallet A pays it and A mines the payment.
  constexpr uint64_t kPrice = 2000000000;
  const HttpReply pi = m.Call("POST", "/api/v1/payment-intents", api,
                              R"({"amount":)" + std::to_string(kPrice) + R"(,"order_ref":"order-1"})");
  ASSERT_EQ(pi.status, 201) << pi.body;
  const std::string intent = pi.JSON()["id"].get<std::string>();
  EXPECT_EQ(pi.JSON()["address"], addressR);
  EXPECT_EQ(pi.JSON()["state"], "awaiting_payment");
  ASSERT_EQ(s.Kwo(kA, {"ringwallet-sync", "-walletdir", s.Path("walletA"), "-progress=false"}).status, 0);
  const CommandResult pay = s.Kwo(kA, {"ringwallet-send", "-walletdir", s.Path("walletA"), "-to", addressR,
                                       "-amount", std::to_string(kPrice)});
  ASSERT_EQ(pay.status, 0) << pay.out;
  std::smatch tm;
  ASSERT_TRUE(std::regex_search(pay.out, tm, std::regex("txid: ([0-9a-f]{64})\n"))) << pay.out;
  const std::string payTx = tm[1].str();
  auto inBlock = [&](int node, const std::string& txid) {
    const nlohmann::json st = s.Rpc(node, "gettxstatus", {txid});
    const std::string loc = st.is_object() ? st.value("location", "") : "";
    return loc == "chain" || loc == "chain_xolunnative";
  };
  ASSERT_TRUE(Scenario::Eventually([&] { return inBlock(kB, payTx); }, 180s));

  // 5. The trusted scanner syncs a copy of R's wallet file and reports the new output.
  const std::vector<wallet::store::OwnedOutput> found =
      SyncedOutputs(s, s.Path("R") + "/ringwallet.json", s.Path("scan"));
  ASSERT_EQ(found.size(), 1u);
  ASSERT_EQ(found[0].Amount, kPrice);
  ASSERT_EQ(HexEncode(found[0].TxID), payTx);
  const nlohmann::json report = {{"receive_address", addressR}, {"subaddress_index", 0}, {"txid", payTx},
                                 {"gidx", found[0].GIDX},         {"amount", found[0].Amount}};
  const HttpReply credited = m.Call("POST", "/api/v1/payment-intents/" + intent + "/scanner-output",
                                    {{"Authorization", "Bearer road-scanner-token"}}, report.dump());
  ASSERT_EQ(credited.status, 200) << credited.body;
  EXPECT_EQ(credited.JSON()["payment_intent"]["state"], "confirmed") << credited.body;
  EXPECT_EQ(m.Call("GET", "/api/v1/payment-intents/" + intent, api).JSON()["state"], "confirmed");

  // 6. The sink holds the intent's creation, signed with the endpoint's secret.
  ASSERT_TRUE(Scenario::Eventually([&] { return !Deliveries(m, "payment_intent.created", intent).empty(); },
                                   60s))
      << m.Outbox() << "\nsink: " << m.sink->Requests().size() << " requests";
  for (const auto& d : Deliveries(m, "payment_intent.created", intent)) {
    const std::string sig = d.headers.count("X-Kwo-Signature") ? d.headers.at("X-Kwo-Signature") : "";
    std::smatch sm;
    ASSERT_TRUE(std::regex_match(sig, sm, std::regex("t=([0-9]+),v1=([0-9a-f]{64})"))) << sig;
    EXPECT_EQ(sm[2].str(), ExpectedSignature(secret, sm[1].str(), d.body));
    EXPECT_EQ(d.headers.count("X-Kwo-Timestamp") ? d.headers.at("X-Kwo-Timestamp") : "", sm[1].str());
  }

  // 7. The payout to wallet B: sent by the engine, followed to "confirmed" by merchantd's runtime
  // pass, announced to the sink.
  constexpr uint64_t kPayout = 100000000;
  const nlohmann::json payout = m.Sender("transfer", {"-merchant", merchant, "-wallet", walletID, "-to", addressB,
                                                      "-amount", std::to_string(kPayout), "-key", "payout-1"});
  ASSERT_TRUE(payout.is_object() && payout["error"].is_null()) << payout;
  const std::string payoutID = payout["transfer"]["id"];
  EXPECT_EQ(payout["reuse"], false);
  ASSERT_TRUE(Scenario::Eventually(
      [&] { return !Deliveries(m, "transfer.confirmed", payoutID).empty(); }, 180s));
  EXPECT_EQ(Deliveries(m, "transfer.created", payoutID).size(), 1u);

  // Sends cut off by SIGKILL at each step, then made again at once with the same key by a new
  // program: the dead sender was a process of this host, so its wallet lease is taken over without
  // waiting for it to run out. A send cut off before its build is answered failed, never sent.
  struct Cut {
    const char* step;
    uint64_t amount;
    bool sent;  // whether the transfer ends on the chain
  };
  const Cut cuts[] = {{"claimed", 1100000, false}, {"built", 1200000, true}, {"broadcast", 1300000, true}};
  std::multiset<uint64_t> wantB{kPayout};
  for (const Cut& c : cuts) {
    SCOPED_TRACE(c.step);
    const std::string key = std::string("cut-") + c.step;
    const std::vector<std::string> req{"-merchant", merchant, "-wallet", walletID, "-to", addressB,
                                       "-amount", std::to_string(c.amount), "-key", key};
    int status = 0;
    std::vector<std::string> cut = req;
    cut.insert(cut.end(), {"-crash-at", c.step});
    const nlohmann::json killed = m.Sender("transfer", cut, &status);
    EXPECT_TRUE(killed.is_null()) << killed;
    ASSERT_EQ(status, 128 + SIGKILL);

    const nlohmann::json second = m.Sender("transfer", req);
    ASSERT_TRUE(second.is_object() && second["error"].is_null()) << second;
    EXPECT_EQ(second["reuse"], true) << second;
    const nlohmann::json t = second["transfer"];
    const std::string id = t["id"];
    if (!c.sent) {
      EXPECT_EQ(t["state"], "failed") << t;
      EXPECT_EQ(t["last_error"], "interrupted before build") << t;
      EXPECT_EQ(t["txid"], "") << t;
    } else {
      const std::string txid = t["txid"];
      ASSERT_EQ(txid.size(), 64u) << t;
      nlohmann::json last;
      ASSERT_TRUE(Scenario::Eventually(
          [&] {
            last = m.Sender("refresh", {"-merchant", merchant, "-transfer", id});
            return last.is_object() && last["transfer"].is_object() && last["transfer"]["state"] == "confirmed";
          },
          180s))
          << last;
      EXPECT_EQ(last["transfer"]["txid"], txid);
      wantB.insert(c.amount);
    }
    // Final: nothing of it stays reserved in the store, and once merchantd's runtime pass has
    // rescanned R (every two seconds) nothing stays frozen there.
    int64_t frozen = -1;
    EXPECT_TRUE(Scenario::Eventually(
        [&] {
          auto st = product::service::NewRingWalletAdapter()->RingWalletStatus(walletDir);
          frozen = st ? st->value("frozen_outputs", int64_t(-1)) : -1;
          return frozen == 0;
        },
        60s))
        << frozen;
    EXPECT_EQ(QueryInt(m.DB(), "SELECT COUNT(*) FROM input_reservations WHERE state = 'reserved'").value_or(-1), 0);
  }

  // Wallet B received each amount that went out once, and nothing else.
  EXPECT_EQ(ReceivedAmounts(s, s.Path("walletB") + "/ringwallet.json", s.Path("walletB-copy")), wantB);

  EXPECT_EQ(Scenario::Stop(merchantd), 0);
  EXPECT_EQ(Scenario::Stop(b), 0);
  EXPECT_EQ(Scenario::Stop(a), 0);
}

// A distinct ring address for each i (a pool larger than one byte of seed can tell apart).
std::string PoolAddress(int i) {
  static const params::ChainParams p = params::Active("mainnet");
  Bytes seed(64, 0x5c);
  seed[0] = uint8_t(i & 0xff);
  seed[1] = uint8_t(i >> 8);
  const Bytes key = stealth::MLKEM768KeypairFromSeed(seed).value().public_key;
  return addr::EncodeRingAddress(&p, addr::RingAddress{key}).value();
}

// One HTTP exchange that may fail (the server is about to be killed): status 0 then.
HttpReply TryCall(const std::string& method, const std::string& url, const Headers& h, const std::string& body) {
  httpclient::Options opts;
  opts.noProxy = true;
  opts.timeout = kwo::testing::Scaled(std::chrono::seconds(30));
  httpclient::Client client(opts);
  httpclient::Request req;
  req.method = method;
  req.url = url;
  req.headers = h;
  req.body = body;
  auto r = client.Do(Context::Background(), req);
  if (!r) return {};
  return HttpReply{r->status, std::move(r->body), std::move(r->headers)};
}

TEST_F(MerchantRoad, KilledAmidRegistrationsAndIntentsLosesNothingAnswered) {
  kwo::testing::TempDir dir;
  const std::string data = dir / "merchantd";
  const std::string keyFile = product::testing::WriteTestDataKeyFile(dir);
  const std::vector<std::string> opts{"-data-dir", data, "-data-encryption-key-file", keyFile, "-admin-token",
                                      "crash-admin"};
  auto first = std::make_unique<product::testing::MerchantdProcess>(product::testing::Launch(opts));
  ASSERT_TRUE(first->WaitListening()) << first->Output();
  const Headers admin = {{"Authorization", "Bearer crash-admin"}};
  const HttpReply reg = HttpCall("POST", first->URL("/api/v1/admin/register"), admin, R"({"name":"Pool Shop"})");
  ASSERT_EQ(reg.status, 201) << reg.body;
  const std::string merchant = reg.JSON()["merchant"]["id"];
  const std::string key = reg.JSON()["api_key"]["plaintext"];
  const HttpReply wallet =
      HttpCall("POST", first->URL("/api/v1/wallets"), {{"X-API-Key", key}},
               R"({"mode":"client_address","address":")" + product::testing::TestRingAddress(1) + R"("})");
  ASSERT_EQ(wallet.status, 201) << wallet.body;
  std::string pool;
  constexpr int kPool = 250;
  for (int i = 0; i < kPool; ++i)
    pool += merchant + " " + wallet.JSON()["wallet"]["id"].get<std::string>() + " " +
            PoolAddress(i) + " " + std::to_string(i) + "\n";
  WriteFile(dir / "pool.txt", pool);
  {
    std::vector<std::string> argv{cmdtest::KwoBinary(), "merchantd", "-address-pool-import", dir / "pool.txt"};
    argv.insert(argv.end(), opts.begin(), opts.end());
    RigProcess import("", argv, dir / "import.log");
    ASSERT_EQ(import.Wait(60s), 0) << import.Log();
  }

  // 50 clients at once, each from its own forwarded address so the limiter lets them through,
  // each asking again as soon as it has an answer: even ones register, odd ones create an intent.
  // merchantd is killed once 60 answers are in, so requests are in flight at every stage.
  constexpr int kClients = 50;
  struct Answer {
    bool registration;
    nlohmann::json body;
  };
  std::vector<std::vector<Answer>> answers(kClients);
  std::atomic<int> answered{0};
  std::vector<std::thread> clients;
  for (int i = 0; i < kClients; ++i) {
    clients.emplace_back([&, i] {
      const bool registration = i % 2 == 0;
      Headers h = registration ? admin : Headers{{"X-API-Key", key}};
      h.emplace_back("X-Forwarded-For", "198.51.100." + std::to_string(i + 1));
      for (int n = 0;; ++n) {
        const HttpReply r =
            registration ? TryCall("POST", first->URL("/api/v1/admin/register"), h,
                                   R"({"name":"Shop )" + std::to_string(i) + "-" + std::to_string(n) + R"("})")
                         : TryCall("POST", first->URL("/api/v1/payment-intents"), h, R"({"amount":1000})");
        if (r.status == 0) return;  // the service is gone
        ++answered;
        if (r.status == 201) answers[size_t(i)].push_back({registration, r.JSON()});
      }
    });
  }
  ASSERT_TRUE(Scenario::Eventually([&] { return answered.load() >= 60; }, 120s));
  ASSERT_EQ(::kill(first->pid(), SIGKILL), 0);
  for (auto& t : clients) t.join();
  EXPECT_EQ(first->Wait(), -1);

  product::testing::MerchantdProcess again(product::testing::Launch(opts));
  ASSERT_TRUE(again.WaitListening()) << again.Output();
  EXPECT_EQ(QueryText(data + "/merchantd.sqlite", "PRAGMA integrity_check").value_or("?"), "ok");
  int registrations = 0, intents = 0;
  // Each check from a client address of its own, so the limiter's budget is no part of the result.
  int checks = 0;
  auto from = [&checks](Headers h) {
    ++checks;
    h.emplace_back("X-Forwarded-For", "10.9." + std::to_string(checks / 250) + "." + std::to_string(checks % 250 + 1));
    return h;
  };
  for (const std::vector<Answer>& list : answers) {
    for (const Answer& a : list) {
      if (a.registration) {
        ++registrations;
        const HttpReply who = HttpCall("GET", again.URL("/api/v1/me"),
                                       from({{"X-API-Key", a.body["api_key"]["plaintext"].get<std::string>()}}));
        EXPECT_EQ(who.status, 200) << who.body;
        EXPECT_EQ(who.JSON()["id"], a.body["merchant"]["id"]);
      } else {
        ++intents;
        const HttpReply got = HttpCall("GET", again.URL("/api/v1/payment-intents/" + a.body["id"].get<std::string>()),
                                       from({{"X-API-Key", key}}));
        EXPECT_EQ(got.status, 200) << got.body;
        EXPECT_EQ(got.JSON()["address"], a.body["address"]);
      }
    }
  }
  EXPECT_GT(registrations + intents, 0);
  const std::string db = data + "/merchantd.sqlite";
  EXPECT_EQ(QueryInt(db, "SELECT COUNT(*) FROM (SELECT address FROM payment_address_assignments "
                         "WHERE state = 'active' GROUP BY address HAVING COUNT(*) > 1)")
                .value_or(-1),
            0);
  EXPECT_EQ(QueryInt(db, "SELECT COUNT(*) FROM (SELECT address FROM payment_intents WHERE address != '' "
                         "GROUP BY address HAVING COUNT(*) > 1)")
                .value_or(-1),
            0);
  EXPECT_EQ(again.Terminate(), 0);
}

}  // namespace
}  // namespace kwo::e2e
