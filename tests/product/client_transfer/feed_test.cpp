// The public output feed over real HTTP through the whole front, the scriptable node serving the
// captured chain as the real node served it: window alignment, the answer as a client receives it,
// the node's failures, and the short-lived sharing of finished windows.
#include <gtest/gtest.h>
#include <zlib.h>

#include <thread>
#include <vector>

#include "base/json.h"
#include "rig.h"

namespace kwo::product::testing {
namespace {

using namespace std::chrono_literals;
using Json = nlohmann::json;

const std::string kRange = "getoutputsrange";

struct Feed : ::testing::Test {
  void SetUp() override {
    ASSERT_TRUE(rig.front.ok());
    rig.front.node().ServeChain(CaptureSharedChain());
  }
  HttpReply Get(const std::string& query) { return rig.front.Do("GET", "/api/v1/client-scan/outputs" + query); }
  // Moves past the sharing interval, so the next request asks the node again.
  void Expire() { rig.clock.Advance(web::kOutputFeedReuse); }
  ClientTransferRig rig;
};

TEST_F(Feed, StartIsReadLenientlyAndAligned) {
  struct Case {
    std::string query;
    uint64_t requested, aligned;
  };
  const std::vector<Case> cases = {
      {"?start=5000", 5000, 4096}, {"?start=2047", 2047, 0},  {"?start=2048", 2048, 2048},
      {"?start=%202049%20", 2049, 2048}, {"", 0, 0},         {"?start=abc", 0, 0},
      {"?start=-1", 0, 0},         {"?start=18446744073709551616", 0, 0},
      {"?start=4294967296", 4294967296u, 4294967296u},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.query);
    Expire();
    const size_t calls = rig.front.node().Calls(kRange);
    auto r = Get(c.query);
    ASSERT_EQ(r.status, 200) << r.body;
    const Json j = r.JSON();
    EXPECT_EQ(j["requested_start"].get<uint64_t>(), c.requested);
    EXPECT_EQ(j["aligned_start"].get<uint64_t>(), c.aligned);
    EXPECT_EQ(j["start"].get<uint64_t>(), c.aligned);
    ASSERT_EQ(rig.front.node().Calls(kRange), calls + 1);
    EXPECT_EQ(rig.front.node().Requests().back().params, Json::array({c.aligned, 2048}));
  }
}

TEST_F(Feed, AnswerAsReceived) {
  const SharedChain& chain = CaptureSharedChain();
  auto r = Get("?start=7");
  ASSERT_EQ(r.status, 200) << r.body;
  const kwo::json::Value j = kwo::json::Value::parse(r.body);
  std::vector<std::string> keys;
  for (auto it = j.begin(); it != j.end(); ++it) keys.push_back(it.key());
  // Members sorted by name, the marker gone and the release members in its place.
  EXPECT_EQ(keys, (std::vector<std::string>{
                      "address_bound", "aligned_start", "authorization_scope", "best_blockhash", "current_release",
                      "fixed_window_size", "kwo_current_release", "limit", "mode", "outputs", "requested_start",
                      "server_secret_storage", "single_current_release_marker", "start", "tip_height", "total_outs",
                      "wallet_bound", "wallet_scanning_privacy_model"}));
  EXPECT_EQ(j["mode"], "public_fixed_window_encrypted_output_feed");
  EXPECT_EQ(j["fixed_window_size"], 2048);
  EXPECT_EQ(j["best_blockhash"], chain.bestHash());
  EXPECT_EQ(j["total_outs"], 64);
  EXPECT_EQ(j["tip_height"], 64);
  EXPECT_EQ(j["wallet_bound"], false);
  // Every record with the node's members in the node's order and texts.
  ASSERT_EQ(j["outputs"].size(), chain.records.size());
  for (size_t i = 0; i < chain.records.size(); ++i) {
    const kwo::json::Value& got = j["outputs"][i];
    std::vector<std::string> order;
    for (auto it = got.begin(); it != got.end(); ++it) order.push_back(it.key());
    EXPECT_EQ(order, (std::vector<std::string>{"gidx", "height", "txid", "vout", "one_time_pub", "commitment",
                                               "ecdh_info"}));
    EXPECT_EQ(Json::parse(got.dump()), chain.records[i]) << i;
  }
  // Byte for byte what the answer writer makes of that document (members, indentation, escapes).
  EXPECT_EQ(r.body, kwo::json::MarshalIndent(j, "", "  ") + "\n");
  // Two clients at the same chain state get the same document apart from what they asked for.
  auto again = Get("?start=7");
  EXPECT_EQ(again.body, r.body);

  auto head = rig.front.Do("HEAD", "/api/v1/client-scan/outputs");
  EXPECT_EQ(head.status, 405);
  EXPECT_EQ(rig.front.Do("POST", "/api/v1/client-scan/outputs").JSON().value("error", ""), "method not allowed");
}

// A gzip member inflated whole; empty when it does not inflate to its end.
std::string Gunzip(const std::string& gz) {
  z_stream z{};
  if (inflateInit2(&z, 16 + MAX_WBITS) != Z_OK) return "";
  std::string out;
  char buf[1 << 16];
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(gz.data()));
  z.avail_in = uInt(gz.size());
  int rc = Z_OK;
  while (rc == Z_OK) {
    z.next_out = reinterpret_cast<Bytef*>(buf);
    z.avail_out = sizeof buf;
    rc = inflate(&z, Z_NO_FLUSH);
    out.append(buf, sizeof buf - z.avail_out);
  }
  const bool whole = rc == Z_STREAM_END && z.avail_in == 0;
  inflateEnd(&z);
  return whole ? out : "";
}

TEST_F(Feed, KeptWindowCompressedForClientsThatAcceptGzip) {
  // The same kept window for every start: the compressed answer carries each request's own start.
  struct Case {
    const char* acceptEncoding;  // nullptr: none sent
    bool gzip;
  } cases[] = {
      {nullptr, false},        {"gzip", true},        {"deflate, gzip;q=0.5, br", true}, {"GZIP", true},
      {"gzip;q=0", false},     {"gzip; q=0.000", false}, {"identity", false},           {"x-gzip", true},
  };
  for (const std::string start : {"0", "7", "2047", "123456789"}) {
    const auto plain = Get("?start=" + start);
    ASSERT_EQ(plain.status, 200);
    EXPECT_EQ(plain.Header("Content-Encoding"), "");
    for (const Case& c : cases) {
      SCOPED_TRACE(start + " " + (c.acceptEncoding ? c.acceptEncoding : "-"));
      Headers h;
      if (c.acceptEncoding != nullptr) h.emplace_back("Accept-Encoding", c.acceptEncoding);
      const auto r = rig.front.Do("GET", "/api/v1/client-scan/outputs?start=" + start, h);
      ASSERT_EQ(r.status, 200);
      EXPECT_EQ(r.Header("Vary"), "Accept-Encoding");
      if (!c.gzip) {
        EXPECT_EQ(r.Header("Content-Encoding"), "");
        EXPECT_EQ(r.body, plain.body);
        continue;
      }
      EXPECT_EQ(r.Header("Content-Encoding"), "gzip");
      EXPECT_LT(r.body.size(), plain.body.size());
      EXPECT_EQ(Gunzip(r.body), plain.body);
    }
  }
}

TEST_F(Feed, NodeFailures) {
  const SharedChain& chain = CaptureSharedChain();
  Json shortCommitment = {{"start", 0}, {"limit", 2048}, {"total_outs", 2}, {"tip_height", 64},
                          {"outputs", {chain.records[0], chain.records[1]}}};
  shortCommitment["outputs"][1]["commitment"] = chain.records[1]["commitment"].get<std::string>().substr(0, 62);
  rig.front.node().Script(kRange, {FakeNodeReply::Result(shortCommitment)});
  auto r = Get("");
  EXPECT_EQ(r.status, 502);
  EXPECT_EQ(r.JSON().value("error", ""), "bad commitment in output record");
  // A failed call is not kept: the next request asks again.
  rig.front.node().Script(kRange, {});
  rig.front.node().Script("getwalletsynchint", {FakeNodeReply::Error(-1, "hint unavailable")});
  r = Get("");
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.JSON().value("best_blockhash", "x"), "");
  EXPECT_EQ(r.JSON()["outputs"].size(), 64u);

  // No node at all.
  FrontHarnessOptions o;
  o.configure = [](service::Config& c) { c.RPCURL = "http://127.0.0.1:1/"; };
  FrontHarness down(o);
  ASSERT_TRUE(down.ok());
  r = down.Do("GET", "/api/v1/client-scan/outputs");
  EXPECT_EQ(r.status, 502);
  EXPECT_NE(r.JSON().value("error", "").find("connection refused"), std::string::npos) << r.body;
}

// Fifty wallets asking for one window at once cost one node call; the window is asked for again
// once the interval has passed, and the least recently used of more than 32 windows is dropped.
TEST_F(Feed, FinishedWindowsAreShared) {
  rig.front.node().Script(kRange, {});
  std::vector<HttpReply> replies(50);
  std::vector<std::thread> threads;
  for (size_t i = 0; i < replies.size(); ++i) {
    threads.emplace_back([&, i] { replies[i] = Get("?start=" + std::to_string(i)); });
  }
  for (auto& t : threads) t.join();
  for (size_t i = 0; i < replies.size(); ++i) {
    ASSERT_EQ(replies[i].status, 200);
    EXPECT_EQ(replies[i].JSON()["requested_start"], i);
    EXPECT_EQ(replies[i].JSON()["outputs"].size(), 64u);
  }
  EXPECT_EQ(rig.front.node().Calls(kRange), 1u);
  rig.clock.Advance(1999ms);
  EXPECT_EQ(Get("").status, 200);
  EXPECT_EQ(rig.front.node().Calls(kRange), 1u);
  rig.clock.Advance(1ms);
  EXPECT_EQ(Get("").status, 200);
  EXPECT_EQ(rig.front.node().Calls(kRange), 2u);

  // 32 more windows push window 0 out; window 32 (the most recent) stays.
  for (uint64_t w = 1; w <= 32; ++w) EXPECT_EQ(Get("?start=" + std::to_string(w * 2048)).status, 200);
  EXPECT_EQ(rig.front.node().Calls(kRange), 34u);
  EXPECT_EQ(Get("?start=65536").status, 200);
  EXPECT_EQ(rig.front.node().Calls(kRange), 34u);
  EXPECT_EQ(Get("?start=0").status, 200);
  EXPECT_EQ(rig.front.node().Calls(kRange), 35u);
}

// A new window's answer goes out while the window is written, so its length is not known at its
// head; the same window kept afterwards has its length. Both, plain and compressed, carry the same
// document.
TEST_F(Feed, NewWindowIsSentAsItIsWritten) {
  for (const bool gzip : {false, true}) {
    SCOPED_TRACE(gzip ? "gzip" : "plain");
    Expire();
    Headers h;
    if (gzip) h.emplace_back("Accept-Encoding", "gzip");
    const auto fresh = rig.front.Do("GET", "/api/v1/client-scan/outputs?start=9", h);
    const auto kept = rig.front.Do("GET", "/api/v1/client-scan/outputs?start=9", h);
    ASSERT_EQ(fresh.status, 200) << fresh.body;
    ASSERT_EQ(kept.status, 200) << kept.body;
    EXPECT_EQ(fresh.Header("Transfer-Encoding"), "chunked");
    EXPECT_EQ(fresh.Header("Content-Length"), "");
    EXPECT_EQ(kept.Header("Content-Length"), std::to_string(kept.body.size()));
    EXPECT_EQ(fresh.body, kept.body);
    const std::string plain = gzip ? Gunzip(fresh.body) : fresh.body;
    EXPECT_EQ(kwo::json::Value::parse(plain)["requested_start"], 9);
    EXPECT_EQ(kwo::json::Value::parse(plain)["outputs"].size(), 64u);
  }
}

// Requests for different windows at once share the node and the processor: only a few windows are
// built at the same time, the others wait for a place, and every request gets its own window.
TEST_F(Feed, BuildsOfDifferentWindowsAreBounded) {
  const SharedChain& chain = CaptureSharedChain();
  const Json window = {{"start", 0}, {"limit", 2048}, {"total_outs", 64}, {"tip_height", 64}, {"outputs", chain.records}};
  // Each node answer is held back, so that builds started together overlap at the node.
  rig.front.node().Script(kRange, {FakeNodeReply::Result(window).After(300ms)});
  std::vector<HttpReply> replies(8);
  std::vector<std::thread> threads;
  for (size_t i = 0; i < replies.size(); ++i) {
    threads.emplace_back([&, i] { replies[i] = Get("?start=" + std::to_string(i * 2048 + 1)); });
  }
  for (auto& t : threads) t.join();
  for (size_t i = 0; i < replies.size(); ++i) {
    ASSERT_EQ(replies[i].status, 200) << replies[i].body;
    EXPECT_EQ(replies[i].JSON()["aligned_start"], i * 2048);
    EXPECT_EQ(replies[i].JSON()["requested_start"], i * 2048 + 1);
  }
  EXPECT_EQ(rig.front.node().Calls(kRange), 8u);
  EXPECT_GE(rig.front.node().MostAtOnce(kRange), 1u);
  EXPECT_LE(rig.front.node().MostAtOnce(kRange), web::OutputFeedLimits{}.builds);
}

// A large window (half the feed's full size, megabytes of notes) is kept only compressed: the cache
// holds about the compressed answer's bytes, not the plain document beside it.
TEST_F(Feed, KeptWindowHoldsOnlyItsCompressedForm) {
  const SharedChain& chain = CaptureSharedChain();
  rig.front.node().GrowFeed(web::kOutputFeedWindow / 2, DecoyRecords(chain));
  const auto gz = rig.front.Do("GET", "/api/v1/client-scan/outputs?start=0", {{"Accept-Encoding", "gzip"}});
  const auto plain = Get("?start=0");
  ASSERT_EQ(gz.status, 200);
  ASSERT_EQ(plain.status, 200);
  EXPECT_EQ(Gunzip(gz.body), plain.body);
  EXPECT_EQ(kwo::json::Value::parse(plain.body)["outputs"].size(), web::kOutputFeedWindow / 2);
  web::OutputFeedCache& cache = rig.front.front().outputFeed();
  EXPECT_EQ(cache.KeptWindows(), 1u);
  EXPECT_GT(cache.HeldBytes(), gz.body.size() / 2);
  // One partly filled piece of slack past the compressed bytes.
  EXPECT_LE(cache.HeldBytes(), gz.body.size() + (size_t{1} << 20));
  EXPECT_LT(gz.body.size(), plain.body.size() * 2 / 3);
}

// The cache's own bounds, with windows of a known size made in the build's first step: the kept
// bytes never pass the byte bound, the least recently used go first, and a window older than the
// sharing interval is dropped at the next request.
TEST(OutputFeedCacheBounds, BytesAndAge) {
  constexpr size_t kWindowBytes = size_t{3} << 20;  // three pieces
  web::OutputFeedCache cache(web::OutputFeedLimits{.bytes = size_t{10} << 20, .windows = 32, .builds = 2});
  size_t builds = 0;
  const web::OutputFeedCache::Builder build = [&]() -> Result<web::OutputFeedCache::Build> {
    ++builds;
    auto w = std::make_shared<web::OutputFeedWindow>();
    w->Append(std::string(kWindowBytes, 'x'));
    w->Finish(0, 0, "}\n");
    return web::OutputFeedCache::Build{w, [] {}};
  };
  const Context ctx = Context::Background();
  auto now = std::chrono::system_clock::now();
  for (uint64_t i = 0; i < 10; ++i) {
    ASSERT_TRUE(cache.Get(i * 2048, now, build, ctx));
    EXPECT_LE(cache.HeldBytes(), size_t{10} << 20) << i;
    EXPECT_EQ(cache.KeptWindows(), std::min<size_t>(i + 1, 3)) << i;
  }
  EXPECT_EQ(builds, 10u);
  // The three most recent are kept; the first is long gone.
  for (uint64_t i : {7u, 8u, 9u}) ASSERT_TRUE(cache.Get(i * 2048, now, build, ctx));
  EXPECT_EQ(builds, 10u);
  ASSERT_TRUE(cache.Get(0, now, build, ctx));
  EXPECT_EQ(builds, 11u);
  // Past the sharing interval nothing kept is of use any more.
  now += web::kOutputFeedReuse;
  ASSERT_TRUE(cache.Get(20 * 2048, now, build, ctx));
  EXPECT_EQ(cache.KeptWindows(), 1u);
  EXPECT_LE(cache.HeldBytes(), kWindowBytes + 64);
}

}  // namespace
}  // namespace kwo::product::testing
