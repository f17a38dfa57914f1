// The chain view page of a running `kwo merchantd` in headless Chromium, the service reading the
// shared test chain from a FakeNode: the block grid of a 48-block window newest first, the 8-second
// refresh on virtual time and its pause, replay through the filtered blocks and over an empty
// filtered list, the language choice with its stored setting and the translation of text added
// later, the download menu with the Windows package's one-click buttons (disabled without a known
// package digest), the candidates' effects and the chain pulse, and node selection on the globe and
// the world map. Where a case needs answers the shared chain cannot give (candidate progress, busy
// blocks, a manifest without a digest), DevTools answers the page's own route instead. Every run
// checks that the page only talks to its own origin.
// Runs in a network namespace of its own, so the browser reaches nothing but loopback.
#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <ctime>
#include <fstream>
#include <memory>
#include <string>

#include <nlohmann/json.hpp>

#include <openssl/sha.h>

#include "base/strings.h"
#include "product/support/chain_capture.h"
#include "product/support/fake_node.h"
#include "product/support/heartbeat_key.h"
#include "product/support/http_call.h"
#include "product/support/merchantd_process.h"
#include "product/support/page_driver.h"
#include "support/tempdir.h"

namespace kwo::product::testing {
namespace {

using Json = nlohmann::json;

const std::string kGridDrawn = "document.querySelectorAll('#chain .gyl').length === 48";

class GylPage : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "the browser runs only inside the test's own network namespace (root)";
    if (ChromiumBinary().empty()) GTEST_SKIP() << "chromium is not installed (scripts/install-deps.sh)";
    chain_ = &CaptureSharedChain();
    ASSERT_GE(chain_->tipHeight(), 48);
    node_.ServeChain(*chain_);
  }
  void start(std::vector<std::pair<std::string, std::string>> env = {}, std::string rpc = "",
             std::vector<std::string> args = {}) {
    env.emplace_back("KWO_OBRIN_MINER_DOWNLOAD_DIR", dir_ / "empty");
    if (rpc.empty()) rpc = node_.URL();
    args.insert(args.end(), {"-rpc", rpc, "-db", dir_ / "m.sqlite"});
    merchantd_ = std::make_unique<MerchantdProcess>(Launch(args, env));
    ASSERT_TRUE(merchantd_->WaitListening()) << merchantd_->Output();
    site_ = merchantd_->URL("");
  }
  // Every request stayed on the page's origin; returns how many asked for the summary.
  size_t checkRequests(const PageRun& run) {
    size_t summaries = 0;
    for (const Json& q : run.requests) {
      const std::string url = q.value("url", "");
      EXPECT_TRUE(url.starts_with(site_ + "/")) << q;
      summaries += url.starts_with(site_ + "/api/v1/gyl-chain/summary?window=");
    }
    return summaries;
  }

  kwo::testing::TempDir dir_;
  FakeNode node_;
  const SharedChain* chain_ = nullptr;
  std::unique_ptr<MerchantdProcess> merchantd_;
  std::string site_;
};

TEST_F(GylPage, GridNewestFirstAndReplayOnAnEmptyFilter) {
  start();
  const PageRun run = RunPage(Json::array({
      {{"goto", site_ + "/chain"}},
      Wait(kGridDrawn),
      Eval("Array.from(document.querySelectorAll('#chain .gyl')).map((b) => Number(b.dataset.height))"),
      Eval("document.getElementById('chain-summary').textContent"),
      // The shared chain's blocks hold one transaction each: "busy" shows none, and replay on that
      // empty list leaves the selection alone.
      Eval("(() => { const f = document.getElementById('filter-select'); f.value = 'busy';"
           " f.dispatchEvent(new Event('change')); document.getElementById('replay-next').click();"
           " document.getElementById('replay').click(); return document.querySelectorAll('#chain .gyl').length; })()"),
      {{"advance", 4000}},
      Eval("[document.getElementById('chain-summary').textContent, document.querySelectorAll('#detail dl').length]"),
  }));
  ASSERT_TRUE(run.ok) << run.error;
  const Json heights = run.results[2];
  ASSERT_EQ(heights.size(), 48u);
  for (size_t i = 0; i < heights.size(); ++i) EXPECT_EQ(heights[i].get<int64_t>(), chain_->tipHeight() - int64_t(i));
  EXPECT_EQ(run.results[3], "48 visible blocks • replay off");
  EXPECT_EQ(run.results[4], 0);
  EXPECT_EQ(run.results[6][0], "0 visible blocks • replay on");
  EXPECT_EQ(run.results[6][1], 0);
  EXPECT_TRUE(run.dialogs.empty()) << run.dialogs;
  checkRequests(run);
}

TEST_F(GylPage, RefreshEveryEightSecondsUnlessPaused) {
  start();
  const struct {
    bool pause;
    size_t summaries;  // the first load and the timed ones
  } cases[] = {{true, 1}, {false, 4}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.pause ? "auto refresh off" : "auto refresh on");
    Json steps = Json::array({{{"goto", site_ + "/gyl"}}, Wait(kGridDrawn)});
    if (c.pause)
      steps.push_back(Eval("document.getElementById('auto-refresh').click(), document.getElementById('auto-refresh').textContent"));
    steps.push_back({{"advance", c.pause ? 60000 : 24500}, {"network", true}});
    const PageRun run = RunPage(steps);
    ASSERT_TRUE(run.ok) << run.error;
    if (c.pause) {
      EXPECT_EQ(run.results[2], "Auto refresh: off");
    }
    EXPECT_EQ(checkRequests(run), c.summaries);
  }
}

TEST_F(GylPage, LanguageChoiceStoredAndAppliedToLaterText) {
  start();
  const PageRun run = RunPage(Json::array({
      {{"goto", site_ + "/cube?lang=zh-SG"}},
      Wait(kGridDrawn),
      Eval("[document.documentElement.lang, document.title, document.querySelector('h1').textContent,"
           " localStorage.getItem('kwo_chain_lang_r1c2v'),"
           " document.getElementById('search-input').getAttribute('placeholder')]"),
      Eval("(() => { const p = document.createElement('p'); p.id = 'late'; p.textContent = ' Refresh ';"
           " document.body.append(p); return true; })()"),
      Wait("document.getElementById('late').textContent === ' 刷新 '"),
      {{"goto", site_ + "/chain"}},
      Wait(kGridDrawn),
      Eval("[document.documentElement.lang, document.getElementById('lang-select').value]"),
      {{"goto", site_ + "/chain?lang=fr"}},
      Wait(kGridDrawn),
      Eval("[document.documentElement.lang, document.querySelector('h1').textContent]"),
  }));
  ASSERT_TRUE(run.ok) << run.error;
  EXPECT_EQ(run.results[2], Json::array({"zh-CN", "KWO Gyl 链", "KWO Gyl 链", "zh-SG", "区块高度、哈希或交易 ID 前缀"}));
  EXPECT_EQ(run.results[7], Json::array({"zh-CN", "zh-CN"}));
  EXPECT_EQ(run.results[10], Json::array({"en", "KWO Gyl Chain"}));
  checkRequests(run);
}

TEST_F(GylPage, DownloadMenuWithOnlyTheWindowsPackage) {
  const std::string zip = dir_ / "kwo_obrin_node_miner_windows_amd64_latest.zip";
  const std::string content = "PK\x03\x04 a stand-in miner package";
  std::ofstream(zip, std::ios::binary) << content;
  unsigned char sum[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(content.data()), content.size(), sum);
  std::string digest;
  for (unsigned char b : sum) {
    static constexpr char kHex[] = "0123456789abcdef";
    digest += kHex[b >> 4];
    digest += kHex[b & 15];
  }
  start({{"KWO_OBRIN_MINER_WINDOWS_AMD64_ZIP", zip}});
  const PageRun run = RunPage(Json::array({
      {{"goto", site_ + "/gyl"}},
      Wait(kGridDrawn),
      Eval("document.getElementById('dl-button').click(), true"),
      Wait("document.querySelectorAll('#dl-rows .copy:not([disabled])').length === 3"),
      Eval("[document.querySelectorAll('#dl-rows .copy').length, document.querySelectorAll('#dl-rows a[href]').length,"
           " document.querySelector('#dl-rows [data-platform=\"windows-amd64\"] code').textContent]"),
      {{"grant", Json::array({"clipboardReadWrite", "clipboardSanitizedWrite"})}},
      Eval("document.querySelector('#dl-rows .copy[data-mode=\"relay\"]').click(), true"),
      // The menu's rows may be drawn again by the load the opening started: wait for the clipboard.
      Wait("navigator.clipboard.readText().then((t) => t.includes('PublicP2P'))"),
      Eval("navigator.clipboard.readText()"),
  }));
  ASSERT_TRUE(run.ok) << run.error;
  EXPECT_EQ(run.results[4], Json::array({3, 1, "SHA256 " + digest.substr(0, 18)}));
  const std::string copied = run.results[8].get<std::string>();
  EXPECT_NE(copied.find("$expected = '" + digest + "'"), std::string::npos) << copied;
  EXPECT_NE(copied.find("-GylHeartbeatURL '" + site_ + "/api/v1/gyl-chain/miner-heartbeat'"), std::string::npos);
  EXPECT_NE(copied.find("-ListenMode 'PublicP2P'"), std::string::npos);
  EXPECT_TRUE(run.dialogs.empty()) << run.dialogs;
  checkRequests(run);
}

// Without a node the first summary fails into the detail card, the globe falls back to its own
// nodes, and the failing timed refreshes change nothing and open no dialog.
TEST_F(GylPage, FailedSummaryShownOnceThenSilent) {
  start({}, "http://127.0.0.1:1");
  const std::string detail = "document.getElementById('detail').textContent";
  const PageRun run = RunPage(Json::array({
      {{"goto", site_ + "/chain"}},
      Wait(detail + ".startsWith('Failed to load gyl chain: ')"),
      Eval(detail),
      {{"advance", 17000}, {"network", true}},
      Eval("[" + detail + ", document.querySelectorAll('#node-list .node-row').length,"
           " document.getElementById('node-summary').textContent]"),
  }));
  ASSERT_TRUE(run.ok) << run.error;
  // The timed refreshes failed as well: the view is the one of the first failure.
  EXPECT_EQ(run.results[4], Json::array({run.results[2], 3, "3 nodes • registry-driven • waiting for chain summary"}));
  EXPECT_TRUE(run.dialogs.empty()) << run.dialogs;
  EXPECT_EQ(checkRequests(run), 3u);
}

// The shortest start of a block's hash that holds a letter, so that the page takes it for a hash
// prefix and never for a height, and that begins no other hash of `blocks` (a summary's list); ""
// when there is none.
std::string LetterPrefix(const Json& blocks, const std::string& hash) {
  bool letter = false;
  for (size_t n = 1; n <= hash.size(); ++n) {
    letter = letter || !std::isdigit(static_cast<unsigned char>(hash[n - 1]));
    const std::string p = hash.substr(0, n);
    const auto begins = [&](const Json& b) { return b["hash"].get<std::string>().starts_with(p); };
    if (letter && std::count_if(blocks.begin(), blocks.end(), begins) == 1) return p;
  }
  return "";
}

// Digits always ask the block route by height, even for a block the page holds and even when they
// begin a loaded block's hash; other text searches the view. The chain's hashes differ from build
// to build, so the search is run on the shared chain as served and on the same chain with block
// 5's hash made to begin with ten decimal digits.
TEST_F(GylPage, SearchByHeightAndPrefix) {
  start();
  const int64_t all = chain_->tipHeight() + 1;
  const auto served = HttpCall("GET", merchantd_->URL("/api/v1/gyl-chain/summary?window=96"));
  ASSERT_EQ(served.status, 200) << served.body;
  ASSERT_EQ(served.JSON()["blocks"].size(), size_t(all));
  Json digitFirst = served.JSON();
  for (Json& b : digitFirst["blocks"]) {
    if (b["height"] == 5) b["hash"] = "7844318769" + b["hash"].get<std::string>().substr(10);
  }
  const struct {
    const char* name;
    Json summary;  // null: the service's own answers
  } cases[] = {{"the shared chain", nullptr}, {"block 5's hash begins with ten digits", digitFirst}};
  const std::string search = "(q) => { document.getElementById('search-input').value = q;"
                             " document.getElementById('search').click(); return true; }";
  const std::string result = "document.getElementById('search-result').textContent";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Json summary = c.summary.is_null() ? served.JSON() : c.summary;
    const Json& blocks = summary["blocks"];
    const auto hashOf = [&](int64_t h) {
      for (const Json& b : blocks) {
        if (b["height"] == h) return b["hash"].get<std::string>();
      }
      return std::string();
    };
    const auto focused = [&](int64_t h) { return "Focused block #" + std::to_string(h) + " (" + hashOf(h).substr(0, 18) + ")"; };
    // Block 5 unless its whole hash is digits, then the first later block with a letter.
    int64_t height = 5;
    std::string prefix;
    while (height <= chain_->tipHeight() && (prefix = LetterPrefix(blocks, hashOf(height))).empty()) ++height;
    ASSERT_FALSE(prefix.empty());
    // Block 5's first ten characters: a height when they are all digits, else a hash prefix.
    const std::string ten = hashOf(5).substr(0, 10);
    const bool digits = std::all_of(ten.begin(), ten.end(), [](char ch) { return ch >= '0' && ch <= '9'; });
    const std::string byHeight = "/api/v1/gyl-chain/block?height=";
    std::string tenShows = focused(5);
    if (digits) {
      const Json said = HttpCall("GET", merchantd_->URL(byHeight + ten)).JSON();
      tenShows = said.is_object() && said.value("error", "") != "" ? said.value("error", "") : "Block not found.";
    }
    Json steps = Json::array();
    if (!c.summary.is_null())
      steps.push_back({{"fulfill", "*/api/v1/gyl-chain/summary*"}, {"body", c.summary.dump()},
                       {"headers", {{"Content-Type", "application/json"}}}});
    for (const Json& s : Json::array({
             {{"goto", site_ + "/chain"}},
             Wait("document.querySelectorAll('#chain .gyl').length > 0"),
             Eval("(() => { const w = document.getElementById('window-select'); w.value = '96';"
                  " w.dispatchEvent(new Event('change')); return true; })()"),
             Wait("document.querySelectorAll('#chain .gyl').length === " + std::to_string(all)),
             Eval("(" + search + ")('000')"),
             Wait(result + ".startsWith('Focused block #0 ')"),
             Eval("(" + search + ")(" + JSText(ten) + ")"),
             Wait(result + " === " + JSText(tenShows)),
             Eval("(" + search + ")('   ')"),
             Wait(result + " === 'Search cleared.'"),
             Eval("(" + search + ")(" + JSText(prefix) + ")"),
             Wait(result + " === " + JSText(focused(height))),
             Eval("(" + search + ")('zzz')"),
             Wait(result + " === 'No match in the current public window.'"),
         }))
      steps.push_back(s);
    const PageRun run = RunPage(steps);
    ASSERT_TRUE(run.ok) << run.error;
    const auto asked = [&](const std::string& q) {
      return std::count_if(run.requests.begin(), run.requests.end(),
                           [&](const Json& r) { return r.value("url", "") == site_ + byHeight + q; });
    };
    EXPECT_EQ(asked("000"), 1);
    EXPECT_EQ(asked(ten), digits ? 1 : 0);
    checkRequests(run);
  }
}

// Miners' heartbeats, one signed and one posted with the shared token, carry markup in their texts:
// the globe's list, detail and map show it as text, no element is made from it and no dialog opens.
TEST_F(GylPage, HeartbeatTextsShownAsText) {
  const std::string evil = "<img src=x onerror=alert(1)>";
  const HeartbeatKey key;
  const std::string keys = dir_ / "trusted.xml";
  std::ofstream(keys) << key.xml() << "\n";
  const std::string token = "gyl-shared-token-for-tests";
  start({{"KWO_GYL_MINER_TRUSTED_KEYS_FILE", keys}, {std::string(web::kGylHeartbeatTokenEnv), token}});
  const Json byToken = {{"id", "rig-2"}, {"code", "TOK"}, {"name", evil}, {"region", evil}, {"lat", -33.0}, {"lon", 151.0}};
  const auto tokenPosted = HttpCall("POST", merchantd_->URL("/api/v1/gyl-chain/miner-heartbeat"),
                                    {{std::string(web::kGylHeartbeatTokenHeader), token}}, byToken.dump());
  ASSERT_EQ(tokenPosted.status, 200) << tokenPosted.body;
  EXPECT_EQ(tokenPosted.JSON().value("signature_mode", ""), "archived-token");
  web::GylMinerHeartbeatRequest hb;
  hb.id = "rig-1";
  hb.code = "RIG";
  hb.name = evil;
  hb.region = evil;
  hb.lat = 35.0;
  hb.lon = 139.0;
  hb.signedAtUnix = std::time(nullptr);
  hb.nonce = "xss";
  const auto posted = HttpCall("POST", merchantd_->URL("/api/v1/gyl-chain/miner-heartbeat"), {}, key.SignedBody(hb).dump());
  ASSERT_EQ(posted.status, 200) << posted.body;
  const PageRun run = RunPage(Json::array({
      {{"goto", site_ + "/gyl"}},
      Wait(kGridDrawn),
      Eval("Array.from(document.querySelectorAll('#node-list .node-row strong')).map((e) => e.textContent)"),
      Eval("document.getElementById('globe-box').click(), true"),
      Wait("!document.getElementById('map-modal').hidden"),
      Eval("[document.querySelectorAll('img').length, document.getElementById('map-cards').textContent.includes(" +
           Json(evil).dump() + ")]"),
      {{"advance", 2000}},
  }));
  ASSERT_TRUE(run.ok) << run.error;
  for (const char* code : {" (RIG)", " (TOK)"})
    EXPECT_NE(std::find(run.results[2].begin(), run.results[2].end(), Json(evil + code)), run.results[2].end())
        << run.results[2];
  EXPECT_EQ(run.results[5], Json::array({0, true}));
  EXPECT_TRUE(run.dialogs.empty()) << run.dialogs;
  checkRequests(run);
}

// The menu's Windows row as the manifest gives it: the copy buttons work only with a well-formed
// digest, and the script carries it in lower case, with the heartbeat under the operator's public
// address when one is set.
TEST_F(GylPage, WindowsCopyButtonsNeedThePackageDigest) {
  const std::string upper = "0123456789ABCDEF0123456789ABCDEF0123456789ABCDEF0123456789ABCDEF";
  const struct {
    const char* name;
    Json sha256;  // null: left out
    size_t enabled;
    std::string appURL, heartbeatBase;  // "": the page's own origin
  } cases[] = {{"no digest", nullptr, 0, "", ""},
               {"short digest", upper.substr(1), 0, "", ""},
               {"upper case", upper, 3, "", ""},
               {"public address", upper, 3, "https://pay.shop.test/", "https://pay.shop.test"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    start({}, "", c.appURL.empty() ? std::vector<std::string>{} : std::vector<std::string>{"-app-url", c.appURL});
    const std::string heartbeat =
        (c.heartbeatBase.empty() ? site_ : c.heartbeatBase) + "/api/v1/gyl-chain/miner-heartbeat";
    Json win = {{"platform", "windows-amd64"}, {"label", "Windows"}, {"status", "available"},
                {"download_url", "/downloads/miner/windows-amd64"}, {"size_bytes", 42}};
    if (!c.sha256.is_null()) win["sha256"] = c.sha256;
    const Json manifest = {{"platforms", Json::array({win})}};
    Json steps = Json::array({
        {{"fulfill", "*/api/v1/gyl-chain/miner-downloads*"}, {"body", manifest.dump()},
         {"headers", {{"Content-Type", "application/json"}}}},
        {{"goto", site_ + "/gyl"}},
        Wait(kGridDrawn),
        Eval("document.getElementById('dl-button').click(), true"),
        Wait("document.querySelectorAll('#dl-rows .copy').length === 3"),
        Eval("document.querySelectorAll('#dl-rows .copy:not([disabled])').length"),
        {{"grant", Json::array({"clipboardReadWrite", "clipboardSanitizedWrite"})}},
        Eval("navigator.clipboard.writeText('before').then(() => true)"),
        Eval("document.querySelector('#dl-rows .copy[data-mode=\"local\"]').click(), true"),
        // A working button replaces the text; a disabled one gets half a second to do nothing (the
        // page's clock runs freely in this run).
        c.enabled ? Wait("navigator.clipboard.readText().then((t) => t !== 'before')")
                  : Eval("new Promise((r) => setTimeout(r, 500)).then(() => true)"),
        Eval("navigator.clipboard.readText()"),
    });
    const PageRun run = RunPage(steps);
    ASSERT_TRUE(run.ok) << run.error;
    EXPECT_EQ(run.results[5], c.enabled);
    const std::string copied = run.results[10].get<std::string>();
    if (c.enabled) {
      EXPECT_NE(copied.find("$expected = '" + ToLowerASCII(upper) + "'"), std::string::npos) << copied;
      EXPECT_NE(copied.find("-GylHeartbeatURL '" + heartbeat + "'"), std::string::npos) << copied;
    } else {
      EXPECT_EQ(copied, "before");
    }
    EXPECT_TRUE(run.dialogs.empty()) << run.dialogs;
    checkRequests(run);
  }
}

// The menu's other states: no platforms, only a pending one, a manifest that cannot be loaded; its
// footer names the manifest's hub marker or the default one; a click outside closes it.
TEST_F(GylPage, DownloadMenuStates) {
  start();
  const std::string route = "*/api/v1/gyl-chain/miner-downloads*";
  const Json pending = {{"platform", "linux-amd64"}, {"label", "Linux x64"}, {"status", "unavailable"}};
  const struct {
    const char* name;
    Json answer;  // null: the load fails
    std::string rows, footerHub;
  } cases[] = {
      {"no platforms", {{"platforms", Json::array()}, {"download_hub_marker", "HUB_MARK=1"}},
       "No miner packages are installed on this relay yet.", "HUB_MARK=1"},
      {"pending only", {{"platforms", Json::array({pending})}},
       "Linux x64linux-amd64 • package not installed on this relayPending", "KWO_R1C13_GYL_MINER_DOWNLOAD_HUB=1"},
      {"failed load", nullptr, "Failed to load miner download manifest: ", "KWO_R1C13_GYL_MINER_DOWNLOAD_HUB=1"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Json answer = c.answer.is_null()
                            ? Json{{"fail", Json::array({route})}}
                            : Json{{"fulfill", route}, {"body", c.answer.dump()}, {"headers", {{"Content-Type", "application/json"}}}};
    const PageRun run = RunPage(Json::array({
        answer,
        {{"goto", site_ + "/chain"}},
        Wait(kGridDrawn),
        Eval("document.getElementById('dl-button').click(), true"),
        Wait("!document.getElementById('dl-rows').textContent.includes('Loading')"),
        Eval("[document.getElementById('dl-menu').hidden, document.getElementById('dl-rows').textContent,"
             " document.getElementById('dl-footer').textContent, document.querySelectorAll('#dl-rows .copy, #dl-rows a').length]"),
        Eval("document.querySelector('.toolbar').click(), document.getElementById('dl-menu').hidden"),
    }));
    ASSERT_TRUE(run.ok) << run.error;
    const Json menu = run.results[5];
    EXPECT_EQ(menu[0], false);
    EXPECT_TRUE(menu[1].get<std::string>().starts_with(c.rows)) << menu[1];
    EXPECT_EQ(menu[2], c.footerHub + " • KWO_R1C22R1Z5_GYL_WINDOWS_MINER_ONECLICK_BUTTONS=1");
    EXPECT_EQ(menu[3], 0);
    EXPECT_EQ(run.results[6], true);
    checkRequests(run);
  }
}

// A summary answer of the page's own route, for steering the candidates' progress and the height.
// The blocks are newest first from height down, with the given transaction counts.
Json Summary(const std::string& tag, int64_t height, double active, double queued, double shadow,
             const std::vector<int>& txCounts = {1, 1, 1}) {
  Json blocks = Json::array();
  for (size_t i = 0; i < txCounts.size(); ++i) {
    const int64_t h = height - int64_t(i);
    blocks.push_back({{"height", h}, {"hash", std::string(62, 'a') + std::to_string(10 + h % 90)},
                      {"tx_count", txCounts[i]}, {"time_unix", 1760000000 + h * 120}, {"weight", 900}});
  }
  const auto cand = [&](const char* id, const char* label, double progress, Json radius) {
    Json c = {{"id", id}, {"label", std::string(label) + " " + tag}, {"phase", "mining"}, {"progress", progress},
              {"tx_hint", 3}, {"cue", ""}, {"accent_tone", "gold"}};
    if (!radius.is_null()) c["radius"] = radius;
    return c;
  };
  return {{"window", 48},
          {"blocks", blocks},
          {"candidates", Json::array({cand("gyl-active", "Active", active, 108), cand("gyl-next", "Queued", queued, 86),
                                      cand("gyl-shadow", "Shadow", shadow, nullptr)})},
          {"stats", {{"height", height}, {"best_hash", blocks[0]["hash"]}}},
          {"recent_transfers", Json::array()}};
}

// A progress rise past the threshold starts "absorb" (active 1500 ms, the others 1200 ms); a new
// height gives the active candidate "block-hit" and the chain its pulse for 1800 ms.
TEST_F(GylPage, CandidateEffectsAndChainPulse) {
  start();
  const std::string summaries = "*/api/v1/gyl-chain/summary*";
  const auto answer = [&](const Json& body) {
    return Json{{"fulfill", summaries}, {"body", body.dump()}, {"headers", {{"Content-Type", "application/json"}}}};
  };
  const auto drawn = [](const std::string& tag) {
    return Wait("(document.querySelector('.cand[data-role=\"active\"] strong') || {}).textContent === 'Active " + tag + "'");
  };
  // The running effect of each candidate in turn, and whether the chain pulses.
  const Json effects = Eval(
      "[...['gyl-active', 'gyl-next', 'gyl-shadow'].map((id) => [...document.querySelector('.cand[data-id=\"' + id + '\"]')"
      ".classList].filter((c) => c === 'absorb' || c === 'block-hit').join()),"
      " document.getElementById('chain-wrap').classList.contains('pulse')]");
  const auto refresh = [&](const std::string& tag) {
    return std::vector<Json>{Eval("document.getElementById('refresh').click(), true"), drawn(tag), effects};
  };
  Json steps = Json::array({answer(Summary("A", 10, 0.10, 0.10, 0.10)), {{"goto", site_ + "/chain"}}, drawn("A"),
                            // From here the page's clock runs only when the test lets it.
                            {{"advance", 1}},
                            Eval("[...document.querySelectorAll('.cand')].map((c) => [c.dataset.role,"
                                 " c.querySelector('.sphere').style.width, c.querySelectorAll('.orbit:not(.outer) i').length,"
                                 " c.querySelectorAll('.orbit.outer i').length, c.querySelectorAll('.inflow i').length])"),
                            effects});
  const size_t first = steps.size() - 1;
  // Same height: active rose 0.02 (> 0.015), queued 0.06 (> 0.05), shadow 0.04 (not > 0.05).
  steps.push_back(answer(Summary("B", 10, 0.12, 0.16, 0.14)));
  for (Json& s : refresh("B")) steps.push_back(s);
  const size_t rose = steps.size() - 1;
  steps.push_back({{"advance", 1300}});
  steps.push_back(effects);
  steps.push_back({{"advance", 300}});
  steps.push_back(effects);
  // A new height with no progress change.
  steps.push_back(answer(Summary("C", 11, 0.12, 0.16, 0.14)));
  for (Json& s : refresh("C")) steps.push_back(s);
  const size_t hit = steps.size() - 1;
  steps.push_back({{"advance", 1700}});
  steps.push_back(effects);
  steps.push_back({{"advance", 200}});
  steps.push_back(effects);
  const PageRun run = RunPage(steps);
  ASSERT_TRUE(run.ok) << run.error;
  EXPECT_EQ(run.results[first - 1], Json::parse(R"([["active", "124px", 5, 7, 9], ["queued", "86px", 5, 6, 7],
                                                    ["shadow", "82px", 4, 5, 5]])"));
  const Json none = Json::array({"", "", "", false});
  EXPECT_EQ(run.results[first], none);
  EXPECT_EQ(run.results[rose], Json::array({"absorb", "absorb", "", false}));
  EXPECT_EQ(run.results[rose + 2], Json::array({"absorb", "", "", false}));  // 1300 ms on
  EXPECT_EQ(run.results[rose + 4], none);                                   // 1600 ms on
  EXPECT_EQ(run.results[hit], Json::array({"block-hit", "", "", true}));
  EXPECT_EQ(run.results[hit + 2], Json::array({"block-hit", "", "", true}));  // 1700 ms on
  EXPECT_EQ(run.results[hit + 4], none);                                     // 1900 ms on
  EXPECT_TRUE(run.dialogs.empty()) << run.dialogs;
  checkRequests(run);
}

// Replay under "busy" steps every 1800 ms through the busy blocks only, newest first and round again.
TEST_F(GylPage, ReplayVisitsOnlyTheFilteredBlocks) {
  start();
  const Json summary = Summary("R", 20, 0.5, 0.5, 0.5, {1, 3, 1, 5, 2, 1});  // busy: 19, 17, 16
  const Json selected = Eval("document.querySelector('#chain .gyl.selected').dataset.height");
  Json steps = Json::array({
      {{"fulfill", "*/api/v1/gyl-chain/summary*"}, {"body", summary.dump()}, {"headers", {{"Content-Type", "application/json"}}}},
      {{"goto", site_ + "/chain"}},
      Wait("document.querySelectorAll('#chain .gyl').length === 6"),
      {{"advance", 1}},
      Eval("(() => { const f = document.getElementById('filter-select'); f.value = 'busy';"
           " f.dispatchEvent(new Event('change')); document.getElementById('replay').click();"
           " return [...document.querySelectorAll('#chain .gyl')].map((b) => b.dataset.height); })()"),
  });
  const size_t first = steps.size();
  for (int i = 0; i < 4; ++i) {
    steps.push_back({{"advance", 1800}});
    steps.push_back(selected);
  }
  const PageRun run = RunPage(steps);
  ASSERT_TRUE(run.ok) << run.error;
  EXPECT_EQ(run.results[first - 1], Json::array({"19", "17", "16"}));
  Json visited = Json::array();
  for (int i = 0; i < 4; ++i) visited.push_back(run.results[first + 1 + 2 * i]);
  EXPECT_EQ(visited, Json::array({"19", "17", "16", "19"}));
  checkRequests(run);
}

// Clicking a marker selects its node and turns the globe to it (the map stays shut); clicking the
// globe elsewhere opens the map, whose dots select as well; the map closes on its backdrop or
// "Close", not on a click inside its panel.
TEST_F(GylPage, GlobeAndMapSelectNodes) {
  start();
  // The selected node's marker, the detail card's code, the globe's turn and whether the map is open.
  const std::string view =
      "[document.querySelector('#globe-markers .gm.selected').getAttribute('aria-label'),"
      " document.querySelector('#node-detail strong').textContent,"
      " document.querySelector('#globe-markers .gm.selected').style.left,"
      " document.getElementById('globe').style.transform, !document.getElementById('map-modal').hidden]";
  const std::string click = "(e) => (e.dispatchEvent(new MouseEvent('click', {bubbles: true})), true)";
  const std::string markers = "[...document.querySelectorAll('#globe-markers .gm')]";
  const PageRun run = RunPage(Json::array({
      {{"goto", site_ + "/gyl"}},
      Wait(kGridDrawn),
      Eval(markers + ".map((m) => m.getAttribute('aria-label'))"),
      Eval(view),
      // 4: the first marker (the last node is the one selected at the start).
      Eval("(" + click + ")(" + markers + ".at(0))"),
      Eval(view),
      // 6: the globe itself opens the map.
      Eval("(" + click + ")(document.getElementById('globe-box'))"),
      Eval(view),
      // 8: the last node's dot on the map.
      Eval("(" + click + ")([...document.querySelectorAll('#world g.dot')].at(-1))"),
      Eval(view),
      // 10: inside the panel, then the backdrop.
      Eval("(" + click + ")(document.getElementById('map-cards'))"),
      Eval(view + "[4]"),
      Eval("(" + click + ")(document.getElementById('map-modal'))"),
      Eval(view + "[4]"),
      // 14: open again, then "Close".
      Eval("(" + click + ")(document.getElementById('globe-box'))"),
      Eval("(" + click + ")(document.getElementById('map-close'))"),
      Eval(view + "[4]"),
  }));
  ASSERT_TRUE(run.ok) << run.error;
  const Json labels = run.results[2];
  ASSERT_GE(labels.size(), 2u) << labels;
  const Json atStart = run.results[3], first = run.results[5], opened = run.results[7], last = run.results[9];
  EXPECT_EQ(atStart[0], labels.back());
  EXPECT_EQ(first[0], labels.front());
  EXPECT_NE(first[1], atStart[1]);
  EXPECT_EQ(first[2], "50%");  // the focus sits on the globe's middle line
  EXPECT_NE(first[3], atStart[3]);
  EXPECT_EQ(first[4], false);
  EXPECT_EQ(opened, Json::array({first[0], first[1], first[2], first[3], true}));
  EXPECT_EQ(last[0], labels.back());
  EXPECT_EQ(last[1], atStart[1]);
  EXPECT_EQ(last[2], "50%");
  EXPECT_NE(last[3], first[3]);
  EXPECT_EQ(last[4], true);
  EXPECT_EQ(run.results[11], true);
  EXPECT_EQ(run.results[13], false);
  EXPECT_EQ(run.results[16], false);
  checkRequests(run);
}

}  // namespace
}  // namespace kwo::product::testing
