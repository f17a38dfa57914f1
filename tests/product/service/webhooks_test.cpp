// Events and signed webhook delivery through the real service, store file and HTTP client, to a
// receiver on the real HTTP server at 127.0.0.1.
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <string>
#include <vector>

#include "base/hex.h"
#include "product/service/service.h"
#include "product/service/webhooks.h"
#include "product/support/webhook_receiver.h"
#include "support/tempdir.h"

namespace kwo::product::service {
namespace {

using std::chrono::seconds;
using product::testing::ReceiverReply;
using product::testing::WebhookReceiver;

// The filter is a comma-separated list whose entries are trimmed. An empty filter or a "*"
// standing alone admits every type. An entry ending in ".*" matches by prefix at any depth, so
// "wallet.*" takes "wallet.optimization.started"; other entries must equal the whole type.
TEST(EventFilter, Admits) {
  struct Case {
    const char* filter;
    const char* type;
    bool want;
  };
  const Case cases[] = {
      {"", "transfer.created", true},
      {"  *  ", "wallet.deleted", true},
      {"wallet.*", "wallet.status_changed", true},
      {"wallet.*", "wallet.optimization.started", true},
      {"wallet.*", "payment_intent.created", false},
      {"transfer.created , payment_intent.*", "transfer.created", true},
      {"transfer.created , payment_intent.*", "payment_intent.created", true},
      {"transfer.created , payment_intent.*", "payment_intent.confirmed", true},
      {"transfer.created , payment_intent.*", "transfer.failed", false},
      {"*, transfer.created", "wallet.created", false},  // a lone "*" inside a list admits nothing
      {".*", "x", false},
      {"transfer.created", "transfer.created.extra", false},
  };
  for (const Case& c : cases) EXPECT_EQ(eventAllowed(c.filter, c.type), c.want) << c.filter << " / " << c.type;
}

// Computes the expected signature with OpenSSL directly, so the tests do not check signWebhookV2
// against itself.
std::string hmacHex(const std::string& key, const std::string& msg) {
  std::array<uint8_t, EVP_MAX_MD_SIZE> mac{};
  unsigned int n = 0;
  // HMAC stores the digest length in n. SHA-256 fills 32 bytes of the larger buffer, so only those
  // are encoded, giving 64 hex digits.
  HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()), reinterpret_cast<const uint8_t*>(msg.data()),
       msg.size(), mac.data(), &n);
  return HexEncode(ByteSpan(mac.data(), n));
}

TEST(WebhookSignature, CoversTimestampDotBody) {
  // RFC 4231 test case 2 ("Jefe" over "what do ya want for nothing?"), with the message split
  // into timestamp "what do ya want for nothing" and body "?" around a dot that is not in it: the
  // signed text has that dot, so the published digest must not come out.
  EXPECT_NE(signWebhookV2("Jefe", "what do ya want for nothing", "?"),
            "t=what do ya want for nothing,v1=5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843");
  EXPECT_EQ(signWebhookV2("Jefe", "what do ya want for nothing", "?"),
            "t=what do ya want for nothing,v1=" + hmacHex("Jefe", "what do ya want for nothing.?"));
  // The signed text is timestamp "." body: moving the dot changes the signature.
  EXPECT_NE(signWebhookV2("k", "1700000000", "{}"), signWebhookV2("k", "1700000000.", "{}"));
  EXPECT_EQ(signWebhookV2("k", "1700000000", "{}"), "t=1700000000,v1=" + hmacHex("k", "1700000000.{}"));
}

TEST(WebhookTargets, AddressRule) {
  auto nets = net::ParseCIDRList("127.0.0.0/8");
  ASSERT_TRUE(nets);
  struct Case {
    const char* ip;
    bool plain;    // allowed with no extra networks
    bool withLo;   // allowed with 127.0.0.0/8
  };
  const Case cases[] = {
      {"93.184.216.34", true, true}, {"127.0.0.1", false, true},    {"::ffff:127.0.0.2", false, true},
      {"::1", false, false},         {"10.1.2.3", false, false},    {"172.16.0.1", false, false},
      {"192.168.1.1", false, false}, {"169.254.169.254", false, false}, {"fd00::1", false, false},
      {"fe80::1", false, false},     {"0.0.0.0", false, false},     {"224.0.0.1", false, false},
      {"::ffff:10.0.0.1", false, false}, {"2001:db8::1", true, true},
  };
  for (const Case& c : cases) {
    auto ip = net::ParseIP(c.ip);
    ASSERT_TRUE(ip) << c.ip;
    EXPECT_EQ(bool(webhookTargetAllowed(*ip, {})), c.plain) << c.ip;
    EXPECT_EQ(bool(webhookTargetAllowed(*ip, *nets)), c.withLo) << c.ip;
  }
}

// Each test gets its own directory, store and hand-driven clock. Nothing is sent until a test
// calls pass(), and time moves only through clock_.Advance, so retry times can be checked without
// waiting.
class Webhooks : public ::testing::Test {
 protected:
  static constexpr int64_t kStart = 1767323045;

  void SetUp() override { open("127.0.0.0/8"); }

  // Starts the service, or restarts it with another allowed list. The database path and the clock
  // stay the same, so endpoints, queued rows and elapsed time carry over to the new service.
  void open(const std::string& allowedNets) {
    // The old service must be gone before a new one opens the same database file.
    svc_.reset();
    Config cfg;
    cfg.DBPath = dir_ / "merchantd.sqlite";
    cfg.WalletsRoot = dir_ / "wallets";
    // Short enough that the 1500 ms reply in the hanging receiver test overruns it.
    cfg.WebhookHTTPTimeout = std::chrono::milliseconds(200);
    cfg.WebhookAllowedNets = allowedNets;
    cfg.clock = &clock_;
    auto s = NewService(cfg);
    ASSERT_TRUE(s) << s.error().message();
    svc_ = std::move(*s);
  }

  // The secret is fixed so that tests can recompute signatures. With the default empty filter the
  // endpoint admits every event type. A refused URL fails the test but still returns an empty
  // record, as EXPECT does not stop the caller.
  store::WebhookEndpoint addEndpoint(const std::string& url, const std::string& filter = "") {
    auto w = svc_->CreateWebhook("mrc_1", {url, "shared-secret", filter});
    EXPECT_TRUE(w) << (w ? "" : w.error().message());
    return w ? *w : store::WebhookEndpoint{};
  }

  store::Event emit(const std::string& type = "transfer.created") {
    json::Value payload = {{"id", "tr_1"}, {"amount", 5}};
    auto ev = svc_->EmitEvent("mrc_1", type, "transfer", "tr_1", store::PublicValue::FromJSON(payload));
    EXPECT_TRUE(ev);
    return ev ? *ev : store::Event{};
  }

  // Runs one delivery pass on the calling thread, so requests and row states can be checked as
  // soon as it returns.
  void pass() { svc_->processWebhookOutbox(Context::Background()); }

  struct Row {
    std::string state;
    int64_t attempts;
    std::string lastError;
  };
  // Reads the outbox table directly, oldest row first, so rows()[0] is the first delivery queued.
  // A failed step ends the loop just as the last row does, so check the size before indexing.
  std::vector<Row> rows() {
    auto c = svc_->Store().conn();
    auto st = c->Prepare("SELECT state, attempt_count, last_error FROM webhook_outbox ORDER BY sequence_no");
    EXPECT_TRUE(st);
    std::vector<Row> out;
    for (;;) {
      auto r = st->Step();
      if (!r || !*r) break;
      out.push_back({st->ColumnText(0), st->ColumnInt(1), st->ColumnText(2)});
    }
    return out;
  }

  // Members are destroyed in reverse order: the service goes first, then the clock it points to,
  // then the directory holding its database. Keep this order.
  kwo::testing::TempDir dir_;
  ManualClock clock_{std::chrono::system_clock::time_point(seconds(kStart))};
  std::unique_ptr<Service> svc_;
};

TEST_F(Webhooks, CreateChecksTheURLAndMintsASecret) {
  auto w = svc_->CreateWebhook("mrc_1", {"https://example.test/hook", "", "  "});
  ASSERT_TRUE(w);
  // An empty secret in the request makes the service mint one: 48 lowercase hex digits, which is
  // 24 bytes.
  EXPECT_EQ(w->Secret.size(), 48u);
  EXPECT_EQ(w->Secret.find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_EQ(w->EventFilter, "*");
  EXPECT_EQ(w->State, "active");
  EXPECT_EQ(store::WebhookEndpointJSON(*w)["secret"], w->Secret);

  struct Case {
    const char* url;
    const char* err;
  };
  // A URL of blanks counts as missing. The last two have a good scheme but no host, so they fail
  // like a relative path.
  const Case refused[] = {
      {"   ", "url required"},
      {"ftp://x", "webhook url must be an absolute http or https url"},
      {"/relative", "webhook url must be an absolute http or https url"},
      {"http://", "webhook url must be an absolute http or https url"},
      {"https:///path", "webhook url must be an absolute http or https url"},
  };
  for (const Case& c : refused) {
    auto r = svc_->CreateWebhook("mrc_1", {c.url, "", ""});
    ASSERT_FALSE(r) << c.url;
    EXPECT_EQ(r.error().message(), c.err) << c.url;
  }
  EXPECT_TRUE(svc_->CreateWebhook("mrc_1", {"HTTP://[::1]:8080/x", "", ""}));
}

TEST_F(Webhooks, EmitQueuesPerAdmittingEndpointAndSendsNothing) {
  WebhookReceiver rx;
  addEndpoint(rx.URL("/a"), "transfer.*");
  addEndpoint(rx.URL("/b"), "transfer.created");
  addEndpoint(rx.URL("/c"), "wallet.*");
  store::Event ev = emit();
  EXPECT_EQ(ev.State, "pending");
  // Three endpoints but two rows: "wallet.*" does not admit transfer.created, so nothing is queued
  // for /c.
  EXPECT_EQ(rows().size(), 2u);
  EXPECT_TRUE(rx.Requests().empty());

  pass();
  auto got = rx.Requests();
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].headers["X-Kwo-Event-Id"], ev.ID);
  EXPECT_EQ(got[1].headers["X-Kwo-Event-Id"], ev.ID);
  EXPECT_EQ(got[0].body, got[1].body);
  EXPECT_EQ(got[0].body, ev.PayloadJSON);
  // The event id and body belong to the event and are shared by both deliveries; the sequence
  // number and delivery id belong to the single outbox row.
  EXPECT_NE(got[0].headers["X-Kwo-Sequence"], got[1].headers["X-Kwo-Sequence"]);
  EXPECT_NE(got[0].headers["X-Kwo-Delivery-Id"], got[1].headers["X-Kwo-Delivery-Id"]);
  for (const Row& r : rows()) EXPECT_EQ(r.state, "delivered");
}

TEST_F(Webhooks, SignedAttemptsKeepTheirIdentityAndRetryOnFailure) {
  WebhookReceiver rx;
  rx.Script({{500}, {204}});
  addEndpoint(rx.URL());
  emit();

  pass();
  ASSERT_EQ(rows().size(), 1u);
  EXPECT_EQ(rows()[0].state, "retry");
  EXPECT_EQ(rows()[0].lastError, "500 Internal Server Error");
  EXPECT_EQ(svc_->Store().MetricsSnapshot()["kwo_webhook_retry_events_total"], 1);

  pass();  // not due yet
  EXPECT_EQ(rx.Requests().size(), 1u);
  // The clock has stood still since the failure, so the pass above found nothing due. Thirty
  // seconds later the first retry is.
  clock_.Advance(seconds(30));
  pass();
  EXPECT_EQ(rows()[0].state, "delivered");

  auto got = rx.Requests();
  ASSERT_EQ(got.size(), 2u);
  // Each attempt is signed afresh over its own timestamp, so the signature is recomputed from the
  // header and body as received. A retry thus changes timestamp and signature but keeps event id,
  // sequence, delivery id and body.
  for (const auto& g : got) {
    const std::string ts = g.headers.at("X-Kwo-Timestamp");
    EXPECT_EQ(g.headers.at("X-Kwo-Signature"), "t=" + ts + ",v1=" + hmacHex("shared-secret", ts + "." + g.body));
    EXPECT_EQ(g.headers.at("Content-Type"), "application/json");
  }
  EXPECT_EQ(got[0].headers["X-Kwo-Timestamp"], std::to_string(kStart));
  EXPECT_EQ(got[1].headers["X-Kwo-Timestamp"], std::to_string(kStart + 30));
  for (const char* h : {"X-Kwo-Event-Id", "X-Kwo-Sequence", "X-Kwo-Delivery-Id"})
    EXPECT_EQ(got[0].headers[h], got[1].headers[h]) << h;
  EXPECT_EQ(got[0].body, got[1].body);
  EXPECT_EQ(got[0].headers["X-Kwo-Sequence"], "1");

  // The names go out in canonical capitalisation.
  std::vector<std::string> names;
  for (const std::string& line : rx.RawHeaderLines()) names.push_back(line.substr(0, line.find(':')));
  // Two of each name: one per attempt.
  for (const char* want : {"X-Kwo-Event-Id", "X-Kwo-Sequence", "X-Kwo-Delivery-Id", "X-Kwo-Timestamp",
                           "X-Kwo-Signature", "Content-Type"})
    EXPECT_EQ(std::count(names.begin(), names.end(), want), 2) << want;
}

TEST_F(Webhooks, EighthFailureDeadLetters) {
  WebhookReceiver rx;
  // The last scripted reply repeats, so this single 503 answers all eight attempts.
  rx.Script({{503}});
  addEndpoint(rx.URL());
  emit();
  for (int i = 0; i < 8; ++i) {
    pass();
    // 4000 seconds is longer than any wait between these attempts, so each pass finds the row due
    // again.
    clock_.Advance(seconds(4000));
  }
  EXPECT_EQ(rx.Requests().size(), 8u);
  ASSERT_EQ(rows().size(), 1u);
  EXPECT_EQ(rows()[0].state, "dead_letter");
  EXPECT_EQ(rows()[0].lastError, "503 Service Unavailable");
  EXPECT_EQ(svc_->Store().MetricsSnapshot()["kwo_webhook_dead_letter_events_total"], 1);
  // The clock has already moved on since the eighth failure, so a row still up for retry would be
  // sent here. A dead letter is final.
  pass();
  EXPECT_EQ(rx.Requests().size(), 8u);
}

TEST_F(Webhooks, DeactivatedEndpointDeadLettersAtTheNextPass) {
  WebhookReceiver rx;
  auto ep = addEndpoint(rx.URL());
  emit();
  {
    // The row was queued while the endpoint was active; its state is then changed straight in the
    // store. The block ends the statement and connection before the pass runs.
    auto c = svc_->Store().conn();
    auto st = c->Prepare("UPDATE webhook_endpoints SET state = 'disabled' WHERE id = ?1");
    ASSERT_TRUE(st);
    st->Bind(1, ep.ID);
    ASSERT_TRUE(st->Run());
  }
  pass();
  EXPECT_TRUE(rx.Requests().empty());
  ASSERT_EQ(rows().size(), 1u);
  EXPECT_EQ(rows()[0].state, "dead_letter");
  EXPECT_EQ(rows()[0].lastError, "endpoint missing or inactive");
}

TEST_F(Webhooks, HangingReceiverIsAFailedAttemptAndThePassGoesOn) {
  WebhookReceiver slow, fast;
  slow.Script({{204, std::chrono::milliseconds(1500)}});
  addEndpoint(slow.URL());
  emit();
  addEndpoint(fast.URL());
  emit();
  pass();
  auto r = rows();
  ASSERT_EQ(r.size(), 3u);  // the first event went to one endpoint, the second to both
  int retried = 0, delivered = 0;
  for (const Row& x : r) {
    retried += x.state == "retry";
    delivered += x.state == "delivered";
  }
  // Both rows for the slow receiver time out and wait for a retry, while the one for the fast
  // receiver is still delivered in the same pass.
  EXPECT_EQ(retried, 2);
  EXPECT_EQ(delivered, 1);
}

TEST_F(Webhooks, ThirtyTwoRowsPerPass) {
  WebhookReceiver rx;
  addEndpoint(rx.URL());
  for (int i = 0; i < 40; ++i) emit();
  pass();
  EXPECT_EQ(rx.Requests().size(), 32u);
  // The second pass takes the 8 rows left over from 40.
  pass();
  EXPECT_EQ(rx.Requests().size(), 40u);
}

TEST_F(Webhooks, TargetAddressIsJudgedAtConnection) {
  WebhookReceiver rx;
  // With no extra networks, loopback is refused. The refusal counts as a failed attempt and not as
  // a dead letter, so the row can still go out once the list allows it.
  open("");
  addEndpoint(rx.URL());
  emit();
  pass();
  EXPECT_TRUE(rx.Requests().empty());
  ASSERT_EQ(rows().size(), 1u);
  EXPECT_EQ(rows()[0].state, "retry");
  EXPECT_EQ(rows()[0].lastError, "webhook target address 127.0.0.1 not allowed");

  // A name resolving to loopback is judged by the address it resolves to.
  addEndpoint("http://localhost:" + rx.URL().substr(rx.URL().rfind(':') + 1));
  emit();
  pass();
  EXPECT_TRUE(rx.Requests().empty());

  open("127.0.0.0/8");
  clock_.Advance(seconds(30));
  pass();
  // All three rows are due by now, but only the first is sure to arrive: what localhost resolves
  // to depends on the host.
  EXPECT_GE(rx.Requests().size(), 1u);
  EXPECT_EQ(rows()[0].state, "delivered");
}

TEST_F(Webhooks, BadAllowedNetworkListRefusesStart) {
  svc_.reset();
  Config cfg;
  cfg.DBPath = dir_ / "merchantd.sqlite";
  cfg.WalletsRoot = dir_ / "wallets";
  // The first entry is valid, but an IPv4 prefix cannot exceed 32 bits. One bad entry refuses the
  // whole list, and the error names it.
  cfg.WebhookAllowedNets = "127.0.0.0/8, 10.0.0.0/40";
  auto s = NewService(cfg);
  ASSERT_FALSE(s);
  EXPECT_TRUE(Is(s.error(), ErrWebhookAllowedNets));
  EXPECT_NE(s.error().message().find("10.0.0.0/40"), std::string::npos) << s.error().message();
}

TEST_F(Webhooks, RedirectsAreNotFollowedAndLargeRepliesAreCut) {
  WebhookReceiver rx;
  // First a redirect to another path on the same receiver, then a success with a 1 MiB body.
  rx.Script({{302, {}, 0, rx.URL("/elsewhere")}, {200, {}, size_t{1} << 20}});
  addEndpoint(rx.URL());
  emit();
  pass();
  ASSERT_EQ(rows().size(), 1u);
  EXPECT_EQ(rows()[0].state, "retry");
  EXPECT_EQ(rows()[0].lastError, "302 Found");
  // A followed redirect would show up here as a request for /elsewhere. The 302 is instead a
  // failed attempt, and the retry goes to the endpoint's own URL.
  for (const auto& g : rx.Requests()) EXPECT_EQ(g.target, "/hook");

  clock_.Advance(seconds(30));
  pass();
  // The status decides the outcome: an oversized body does not turn a 200 into a failure.
  EXPECT_EQ(rows()[0].state, "delivered");
  EXPECT_EQ(rx.Requests().size(), 2u);
}

}  // namespace
}  // namespace kwo::product::service
