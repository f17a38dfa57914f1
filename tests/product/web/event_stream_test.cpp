// The merchant event stream over a real socket on loopback through the whole front, on a real
// store with a hand-driven clock for event times: what it starts with, the 50-event batches
// between pings, events stored late within a second already delivered, redacted payloads, and the
// handler's end when the client goes away. Each flush of the server arrives as one chunk.
#include <gtest/gtest.h>

#include <dirent.h>

#include <chrono>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "product/store/ids.h"
#include "product/support/front_harness.h"
#include "product/support/stream_client.h"
#include "web_test_values.h"

namespace kwo::product::web {
namespace {

using kwo::product::testing::FrontHarness;
using kwo::product::testing::FrontHarnessOptions;
using kwo::product::testing::StreamClient;
using Json = nlohmann::json;
using namespace std::chrono_literals;

// The events of one flushed chunk: each "id:", "event:" and "data:" triple, in order.
struct Sent {
  std::string id, type;
  Json data;
};
std::vector<Sent> EventsIn(const std::string& chunk) {
  std::vector<Sent> out;
  size_t at = 0;
  while ((at = chunk.find("id: ", at)) != std::string::npos) {
    const size_t typeAt = chunk.find("\nevent: ", at), dataAt = chunk.find("\ndata: ", at);
    const size_t end = chunk.find("\n\n", dataAt);
    Sent s;
    s.id = chunk.substr(at + 4, typeAt - at - 4);
    s.type = chunk.substr(typeAt + 8, dataAt - typeAt - 8);
    s.data = Json::parse(chunk.substr(dataAt + 7, end - dataAt - 7), nullptr, false);
    out.push_back(std::move(s));
    at = end;
  }
  return out;
}

size_t ThreadCount() {
  size_t n = 0;
  if (DIR* d = ::opendir("/proc/self/task")) {
    while (const dirent* e = ::readdir(d)) n += e->d_name[0] != '.';
    ::closedir(d);
  }
  return n;
}

class EventStream : public ::testing::Test {
 protected:
  static FrontHarnessOptions Options(ManualClock* clock) {
    FrontHarnessOptions o;
    o.configure = [clock](service::Config& c) {
      c.AdminToken = "admin-token";
      c.clock = clock;
    };
    return o;
  }

  void SetUp() override {
    ASSERT_TRUE(h_.ok());
    auto r = h_.Do("POST", "/api/v1/admin/register", {{"Authorization", "Bearer admin-token"}}, R"({"name":"Shop"})");
    ASSERT_EQ(r.status, 201);
    merchant_ = r.JSON()["merchant"]["id"];
    key_ = r.JSON()["api_key"]["plaintext"];
    clock_.Advance(60s);  // the registration's own event is history to every stream below
  }

  void Event(const std::string& id, std::chrono::seconds age, const std::string& payload = "{}") {
    store::Event e;
    e.ID = id;
    e.MerchantID = merchant_;
    e.Type = "transfer.updated";
    e.ObjectType = "transfer";
    e.ObjectID = "tr_1";
    e.PayloadJSON = payload;
    e.State = "created";
    e.CreatedAt = e.UpdatedAt = clock_.Now() - age;
    ASSERT_TRUE(h_.store().CreateEvent(e));
  }

  std::unique_ptr<StreamClient> Open() {
    auto c = std::make_unique<StreamClient>(h_.URL("").substr(7), "/api/v1/stream",
                                            std::vector<std::pair<std::string, std::string>>{{"X-API-Key", key_}});
    EXPECT_TRUE(c->Head().starts_with("HTTP/1.1 200")) << c->Head();
    return c;
  }

  // The events of the next poll after a ping.
  static std::vector<Sent> AfterPing(StreamClient& c) {
    EXPECT_EQ(c.NextChunk().value_or("(none)"), ": ping\n\n");
    return EventsIn(c.NextChunk().value_or(""));
  }
  // The events of the next poll that has any, passing over pings.
  static std::vector<Sent> NextEvents(StreamClient& c) {
    for (int i = 0; i < 10; ++i) {
      const std::optional<std::string> chunk = c.NextChunk();
      if (!chunk) break;
      if (*chunk != ": ping\n\n") return EventsIn(*chunk);
    }
    return {};
  }

  ManualClock clock_{std::chrono::system_clock::time_point(std::chrono::seconds(1767323045))};
  FrontHarness h_{Options(&clock_)};
  std::string merchant_, key_;
};

TEST_F(EventStream, HeadersAndBatchesOfFiftyBetweenPings) {
  Event("evt_old", 40s);
  for (int i = 0; i < 120; ++i) Event(store::newID("evt"), 10s);
  auto c = Open();
  for (const char* h : {"Content-Type: text/event-stream", "Cache-Control: no-cache", "Connection: keep-alive",
                        "X-Accel-Buffering: no"})
    EXPECT_NE(c->Head().find(h), std::string::npos) << h << "\n" << c->Head();
  std::vector<size_t> sizes;
  const std::vector<Sent> first = EventsIn(c->NextChunk().value_or(""));
  sizes.push_back(first.size());
  sizes.push_back(AfterPing(*c).size());
  sizes.push_back(AfterPing(*c).size());
  EXPECT_EQ(sizes, (std::vector<size_t>{50, 50, 20}));
  // Then pings only: an empty poll flushes nothing.
  EXPECT_EQ(c->NextChunk().value_or(""), ": ping\n\n");
  EXPECT_EQ(c->NextChunk().value_or(""), ": ping\n\n");
  ASSERT_FALSE(first.empty());
  EXPECT_NE(first[0].id, "evt_old");
  EXPECT_EQ(first[0].type, "transfer.updated");
  EXPECT_EQ(first[0].data["merchant_id"], merchant_);
  for (const char* m : {"id", "merchant_id", "type", "object_type", "object_id", "payload_json", "state", "created_at",
                        "updated_at"})
    EXPECT_TRUE(first[0].data.contains(m)) << m;
}

// The cursor follows the order events were stored in, so one stored later within a second
// already delivered comes too, whatever its id; payloads are redacted as everywhere else.
TEST_F(EventStream, LateEventsOfADeliveredSecondAndRedaction) {
  Event("evt_m_recent", 20s);
  auto c = Open();
  std::vector<Sent> got = EventsIn(c->NextChunk().value_or(""));
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].id, "evt_m_recent");

  Event("evt_z", 0s);
  got = NextEvents(*c);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].id, "evt_z");
  // The same second, an id that sorts before the one just delivered.
  Event("evt_a", 0s, R"({"raw_tx_hex":"0011deadbeef","amount":5})");
  got = NextEvents(*c);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].id, "evt_a");
  const std::string payload = got[0].data["payload_json"];
  EXPECT_EQ(payload.find("deadbeef"), std::string::npos) << payload;
  EXPECT_NE(payload.find("amount"), std::string::npos) << payload;
}

TEST_F(EventStream, ClientLeavingEndsTheHandler) {
  const size_t before = ThreadCount();
  auto c = Open();  // the head has come: the handler runs
  // A stream keeps its thread out of the server's loop, which soon starts another in its place.
  for (int i = 0; i < 200 && ThreadCount() <= before; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_GT(ThreadCount(), before);
  c->Close();
  // The stream's thread ends with its handler; wait for it, bounded.
  for (int i = 0; i < 400 && ThreadCount() > before; ++i) std::this_thread::sleep_for(50ms);
  EXPECT_LE(ThreadCount(), before);
}

TEST_F(EventStream, GuardFirst) {
  auto c = StreamClient(h_.URL("").substr(7), "/api/v1/stream", {});
  EXPECT_TRUE(c.Head().starts_with("HTTP/1.1 401")) << c.Head();
}

}  // namespace
}  // namespace kwo::product::web
