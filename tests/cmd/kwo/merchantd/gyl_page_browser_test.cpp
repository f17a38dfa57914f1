// The chain view page of a running `kwo merchantd` in headless Chromium, the service reading the
// shared test chain from a FakeNode: the block grid of a 48-block window newest first, the 8-second
// refresh on virtual time and its pause, replay over an empty filtered list, the language choice
// with its stored setting and the translation of text added later, and the download menu with the
// Windows package's one-click buttons. Every run checks that the page only talks to its own origin.
// Runs in a network namespace of its own, so the browser reaches nothing but loopback.
#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <ctime>
#include <fstream>
#include <memory>
#include <string>

#include <nlohmann/json.hpp>

#include <openssl/sha.h>

#include "product/support/chain_capture.h"
#include "product/support/fake_node.h"
#include "product/support/heartbeat_key.h"
#include "product/support/http_call.h"
#include "product/support/merchantd_process.h"
#include "product/support/page_driver.h"
#include "support/tempdir.h"

namespace kwo::product::testing {
namespace {

using nlohmann::json;

json Wait(const std::string& expr) { return {{"wait", expr}}; }
json Eval(const std::string& expr) { return {{"eval", expr}}; }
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
  void start(std::vector<std::pair<std::string, std::string>> env = {}, std::string rpc = "") {
    env.emplace_back("KWO_OBRIN_MINER_DOWNLOAD_DIR", dir_ / "empty");
    if (rpc.empty()) rpc = node_.URL();
    merchantd_ = std::make_unique<MerchantdProcess>(Launch({"-rpc", rpc, "-db", dir_ / "m.sqlite"}, env));
    ASSERT_TRUE(merchantd_->WaitListening()) << merchantd_->Output();
    site_ = merchantd_->URL("");
  }
  // Every request stayed on the page's origin; returns how many asked for the summary.
  size_t checkRequests(const PageRun& run) {
    size_t summaries = 0;
    for (const json& q : run.requests) {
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
  const PageRun run = RunPage(json::array({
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
  const json heights = run.results[2];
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
    json steps = json::array({{{"goto", site_ + "/gyl"}}, Wait(kGridDrawn)});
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
  const PageRun run = RunPage(json::array({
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
  EXPECT_EQ(run.results[2], json::array({"zh-CN", "KWO Gyl 链", "KWO Gyl 链", "zh-SG", "区块高度、哈希或交易 ID 前缀"}));
  EXPECT_EQ(run.results[7], json::array({"zh-CN", "zh-CN"}));
  EXPECT_EQ(run.results[10], json::array({"en", "KWO Gyl Chain"}));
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
  const PageRun run = RunPage(json::array({
      {{"goto", site_ + "/gyl"}},
      Wait(kGridDrawn),
      Eval("document.getElementById('dl-button').click(), true"),
      Wait("document.querySelectorAll('#dl-rows .copy:not([disabled])').length === 3"),
      Eval("[document.querySelectorAll('#dl-rows .copy').length, document.querySelectorAll('#dl-rows a[href]').length,"
           " document.querySelector('#dl-rows [data-platform=\"windows-amd64\"] code').textContent]"),
      {{"grant", json::array({"clipboardReadWrite", "clipboardSanitizedWrite"})}},
      Eval("document.querySelector('#dl-rows .copy[data-mode=\"relay\"]').click(), true"),
      // The menu's rows may be drawn again by the load the opening started: wait for the clipboard.
      Wait("navigator.clipboard.readText().then((t) => t.includes('PublicP2P'))"),
      Eval("navigator.clipboard.readText()"),
  }));
  ASSERT_TRUE(run.ok) << run.error;
  EXPECT_EQ(run.results[4], json::array({3, 1, "SHA256 " + digest.substr(0, 18)}));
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
  const PageRun run = RunPage(json::array({
      {{"goto", site_ + "/chain"}},
      Wait(detail + ".startsWith('Failed to load gyl chain: ')"),
      Eval(detail),
      {{"advance", 17000}, {"network", true}},
      Eval("[" + detail + ", document.querySelectorAll('#node-list .node-row').length,"
           " document.getElementById('node-summary').textContent]"),
  }));
  ASSERT_TRUE(run.ok) << run.error;
  // The timed refreshes failed as well: the view is the one of the first failure.
  EXPECT_EQ(run.results[4], json::array({run.results[2], 3, "3 nodes • registry-driven • waiting for chain summary"}));
  EXPECT_TRUE(run.dialogs.empty()) << run.dialogs;
  EXPECT_EQ(checkRequests(run), 3u);
}

// Digits always ask the block route, even for a block the page holds; other text searches the view.
TEST_F(GylPage, SearchByHeightAndPrefix) {
  start();
  const int64_t all = chain_->tipHeight() + 1;
  const std::string search = "(q) => { document.getElementById('search-input').value = q;"
                             " document.getElementById('search').click(); return true; }";
  const std::string result = "document.getElementById('search-result').textContent";
  const PageRun run = RunPage(json::array({
      {{"goto", site_ + "/chain"}},
      Wait(kGridDrawn),
      Eval("(() => { const w = document.getElementById('window-select'); w.value = '96';"
           " w.dispatchEvent(new Event('change')); return true; })()"),
      Wait("document.querySelectorAll('#chain .gyl').length === " + std::to_string(all)),
      Eval("(" + search + ")('000')"),
      Wait(result + ".startsWith('Focused block #0 ')"),
      Eval("(" + search + ")('" + chain_->blocks[5].hash.substr(0, 10) + "')"),
      Wait(result + ".startsWith('Focused block #5 ')"),
      Eval("(" + search + ")('zzz')"),
      Wait(result + " === 'No match in the current public window.'"),
      Eval("(" + search + ")('   ')"),
      Wait(result + " === 'Search cleared.'"),
  }));
  ASSERT_TRUE(run.ok) << run.error;
  EXPECT_EQ(run.results[5], true);
  size_t byHeight = 0;
  for (const json& q : run.requests) byHeight += q.value("url", "") == site_ + "/api/v1/gyl-chain/block?height=000";
  EXPECT_EQ(byHeight, 1u);
  checkRequests(run);
}

// A miner's heartbeat carries markup in its texts: the globe's list, detail and map show it as text,
// no element is made from it and no dialog opens.
TEST_F(GylPage, HeartbeatTextsShownAsText) {
  const std::string evil = "<img src=x onerror=alert(1)>";
  const HeartbeatKey key;
  const std::string keys = dir_ / "trusted.xml";
  std::ofstream(keys) << key.xml() << "\n";
  start({{"KWO_GYL_MINER_TRUSTED_KEYS_FILE", keys}});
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
  const PageRun run = RunPage(json::array({
      {{"goto", site_ + "/gyl"}},
      Wait(kGridDrawn),
      Eval("Array.from(document.querySelectorAll('#node-list .node-row strong')).map((e) => e.textContent)"),
      Eval("document.getElementById('globe-box').click(), true"),
      Wait("!document.getElementById('map-modal').hidden"),
      Eval("[document.querySelectorAll('img').length, document.getElementById('map-cards').textContent.includes(" +
           json(evil).dump() + ")]"),
      {{"advance", 2000}},
  }));
  ASSERT_TRUE(run.ok) << run.error;
  EXPECT_NE(std::find(run.results[2].begin(), run.results[2].end(), json(evil + " (RIG)")), run.results[2].end())
      << run.results[2];
  EXPECT_EQ(run.results[5], json::array({0, true}));
  EXPECT_TRUE(run.dialogs.empty()) << run.dialogs;
  checkRequests(run);
}

}  // namespace
}  // namespace kwo::product::testing
