// The wallet page's transfer road in headless Chromium over real parts only: a `kwo node` over a
// copy of the shared chain mining on its own (to wallet B, on a fast fake clock so the difficulty
// stays easy), `kwo merchantd` in front of it, and a real `kwo client-scannerd` on 127.0.0.1:28999.
// A console user restores wallet A's words in the console page, registers a vault in the wallet
// page and imports the same words there; the page shows A's 64 outputs, previews and sends to B
// with the step-up prompts answered, the node takes the transaction into a block, the page sees it
// confirmed and keeps the spent output out of its later scans. No body sent to the service holds a
// secret.
#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/base64.h"
#include "base/context.h"
#include "base/hex.h"
#include "product/support/chain_capture.h"
#include "product/support/fake_node.h"
#include "product/support/http_call.h"
#include "product/support/merchantd_process.h"
#include "product/support/page_driver.h"
#include "product/support/wallet_road.h"
#include "rpcclient/client.h"
#include "support/child_process.h"
#include "support/fake_clock.h"
#include "support/tempdir.h"

namespace kwo::companion {
namespace {

using Json = nlohmann::json;
using namespace product::testing;

const std::string kConsoleEmail = "payer@shop.test";
const std::string kConsolePassword = "console pass 123";
const std::string kVaultEmail = "payer@vault.test";
const std::string kVaultPassword = "vault pass 12345";
// The merchant's step-up window for transfers, short so the road meets the prompt.
constexpr int kStepUpSeconds = 3;

// The fake-clock environment as name and value pairs.
EnvList ClockEnv(int64_t start, int speed) {
  EnvList out;
  for (const std::string& e : kwo::testing::FakeClockEnv(start, speed)) out.emplace_back(e.substr(0, e.find('=')), e.substr(e.find('=') + 1));
  return out;
}

std::string Location(const NodeProcess& node, const std::string& txid) {
  auto id = HexDecode(txid);
  if (!id || id->size() != 32) return "";
  Hash32 h{};
  std::copy(id->begin(), id->end(), h.begin());
  rpcclient::TxStatus st;
  if (!node.Client()->GetTxStatus(Context::Background(), h, st)) return "";
  return st.Location;
}

TEST(WalletPageRoad, ConsoleRestoreVaultImportSendConfirmed) {
  if (::geteuid() != 0) GTEST_SKIP() << "the browser runs only inside the test's own network namespace (root)";
  if (ChromiumBinary().empty()) GTEST_SKIP() << "chromium is not installed (scripts/install-deps.sh)";
  if (kwo::testing::FakeClockLibrary().empty()) GTEST_SKIP() << "libfaketime is not installed";
  const SharedChain& chain = CaptureSharedChain();
  ASSERT_EQ(chain.records.size(), 64u);

  // Every block more than one spacing after its parent: a clock days in the past running fast.
  const int64_t now = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
  NodeProcess node({"-mine", "-mine-address", chain.walletB.Address, "-mine-every", "2s", "-mine-startup-jitter", "0",
                    "-mine-tick-jitter", "0", "-require-peers-for-mining=false"},
                   ClockEnv(now - 3 * 86400, 400));
  ASSERT_TRUE(node.WaitReady()) << node.Output();
  kwo::testing::TempDir dir;
  MerchantdProcess merchantd(Launch({"-public-register", "-rpc", node.RPCURL(), "-rpc-token", kNodeToken, "-db",
                                     dir / "m.sqlite", "-wallets-root", dir / "wallets"}));
  ASSERT_TRUE(merchantd.WaitListening()) << merchantd.Output();
  PageCompanion companion(dir / "vault");
  ASSERT_TRUE(companion.WaitReady()) << companion.Output();
  const std::string site = merchantd.URL("");
  const std::string& words = chain.walletA.Mnemonic;

  Json steps = ConsoleSignUp(site, kConsoleEmail, kConsolePassword);
  Append(steps, StepUpAfter(kStepUpSeconds));
  const size_t policy = steps.size() - 1;
  // A vault record an earlier console kept under a name of its own: the console moves it to the name
  // the wallet page reads when it next opens.
  steps.push_back({{"eval", "localStorage.setItem('kwo.vault.wal_earlier', JSON.stringify({version: 1, wallet_id: 'wal_earlier',"
                            " address: 'kwo1earlier', ciphertext: 'c', nonce: 'n', salt: 's'})); true"}});
  Append(steps, ConsoleRestore(site, JSText(words), kVaultPassword, "A"));
  const size_t restored = steps.size() - 1;
  const size_t moved = steps.size();
  steps.push_back({{"eval", "[localStorage.getItem('kwo.vault.wal_earlier'),"
                            " JSON.parse(localStorage.getItem('kwo_wallet_vault_v1_wal_earlier') || '{}').address]"}});
  Append(steps, OpenWalletPage(site));
  Append(steps, VaultRegister(kVaultEmail, kVaultPassword));
  Append(steps, VaultImport(words, kVaultPassword, "A"));
  const size_t imported = steps.size() - 1;
  Append(steps, WaitBalance(64));
  const size_t balance = steps.size() - 1;
  Append(steps, WaitStepUpDue(kStepUpSeconds));
  Append(steps, PreviewAndSend(chain.walletB.Address, "1", kConsolePassword));
  const size_t sent = steps.size() - 1;
  Append(steps, WaitConfirmed(180));
  const size_t confirmed = steps.size() - 1;
  Append(steps, WaitActivityOfConfirmed(60));
  const size_t activity = steps.size() - 1;
  // A refresh after the confirmation: its scan still leaves the spent output out.
  steps.push_back({{"eval", "(() => { const r = document.getElementById('balance-result'); r.textContent = ''; r.className = '';"
                            " document.getElementById('balance-refresh').click(); return true; })()"}});
  steps.push_back({{"wait", "/\\b(ok|warn|error)\\b/.test(document.getElementById('balance-result').className)"}, {"within", 120}});
  const size_t spent = steps.size();
  steps.push_back({{"eval", "Object.keys(localStorage).filter(k => k.startsWith('kwo_client_confirmed_spent_gidxs_'))"
                            ".flatMap(k => JSON.parse(localStorage.getItem(k))).map(e => e.selected_gidx)"}});
  const PageRun run = RunPage(steps);
  ASSERT_TRUE(run.ok) << Report(run) << "\n" << merchantd.Output().substr(0, 4000);
  const Json& r = run.results;

  EXPECT_EQ(r[policy][0], 200) << r[policy];
  EXPECT_EQ(r[moved], Json::array({nullptr, "kwo1earlier"}));
  const Json restore = Json::parse(r[restored].get<std::string>(), nullptr, false);
  EXPECT_EQ(restore.value("wallet", Json::object()).value("address", ""), chain.walletA.Address) << r[restored];
  EXPECT_EQ(r[imported][0].get<std::string>().find("ok") != std::string::npos, true) << r[imported];
  EXPECT_EQ(r[balance].value("owned_outputs", 0), 64) << r[balance];

  // The submit carried the transaction as base64 only, the node took it, and it sits in a block.
  const Json result = Json::parse(r[sent].get<std::string>(), nullptr, false);
  ASSERT_EQ(result.value("accepted", false), true) << r[sent];
  const std::string txid = r[confirmed].get<std::string>();
  EXPECT_EQ(result.value("accepted_txid", result.value("txid", "")), txid);
  const std::vector<Json> submits = PostedBodies(run, site + "/api/v1/client-transfer/submit");
  // A step-up window that lapsed on a slow machine makes the page ask again and post the same
  // transaction once more: never another one.
  ASSERT_GE(submits.size(), 1u);
  for (const Json& again : submits) {
    EXPECT_EQ(again.value("raw_tx_b64", ""), submits[0].value("raw_tx_b64", ""));
    EXPECT_EQ(again.value("built_txid", ""), submits[0].value("built_txid", ""));
  }
  EXPECT_FALSE(submits[0].value("raw_tx_b64", "").empty());
  EXPECT_EQ(submits[0].value("built_txid", ""), txid);
  const std::string where = Location(node, txid);
  EXPECT_TRUE(where == "chain" || where == "chain_xolunnative") << where;

  // The activity list over the chain summary as the service gives it: the spend once as a local row
  // (and, once the service lists the transfer, as a private row without addresses), the blocks'
  // rewards from their transaction lists, and the height from the summary's statistics.
  const std::vector<std::string> types = r[activity]["types"].get<std::vector<std::string>>();
  EXPECT_EQ(std::count(types.begin(), types.end(), "local"), 1) << r[activity];
  for (const std::string& t : types) EXPECT_TRUE(t == "local" || t == "private") << r[activity];
  const std::string line = r[activity]["summary"];
  EXPECT_EQ(line.find("\u734e\u52f5 0 "), std::string::npos) << line;
  EXPECT_EQ(line.find("\u9ad8\u5ea6 0"), std::string::npos) << line;

  // The step-up was asked and answered: the console password went to the re-verification.
  const std::vector<Json> reverified = PostedBodies(run, site + "/api/v1/auth/reverify");
  ASSERT_FALSE(reverified.empty()) << run.dialogs;
  for (const Json& b : reverified) EXPECT_EQ(b.value("password", ""), kConsolePassword);

  // The spent output is one of A's, and the scans after the confirmation still exclude it.
  ASSERT_EQ(r[spent].size(), 1u) << r[spent];
  const uint64_t gidx = r[spent][0].get<uint64_t>();
  const std::vector<uint64_t> owned = OwnedBy(chain, chain.walletA);
  EXPECT_NE(std::find(owned.begin(), owned.end(), gidx), owned.end()) << gidx;
  const std::vector<Json> scans = PostedBodies(run, std::string(kPageCompanion) + "/v1/wallet/scan-balance");
  ASSERT_FALSE(scans.empty());
  EXPECT_EQ(scans.back().value("excluded_gidxs", Json()), Json::array({gidx})) << scans.back().dump().substr(0, 400);

  std::vector<std::string> secrets = WordPairs(words);
  for (const char* t : {"mnemonic", "raw_tx_hex"}) secrets.push_back(t);
  secrets.push_back(kVaultPassword);
  EXPECT_EQ(ServiceBodiesHolding(run, site, secrets), Json::array());
}

// The page's signal to the test that its first refresh is over: a feed window far past the chain,
// which the service asks the node for (the page's content policy lets it call only its own service
// and the companion).
constexpr uint64_t kSignalStart = uint64_t(1) << 40;
bool Signalled(const FakeNode& node) {
  for (const FakeNodeRequest& r : node.Requests())
    if (r.method == "getoutputsrange" && r.params.is_array() && !r.params.empty() && r.params[0] == kSignalStart) return true;
  return false;
}

// The page's fetch wrapped to count what it posts to the companion's scans, and a refresh pressed;
// done when the result line leaves the text it showed at the press.
constexpr const char* kCountedRefresh = R"JS((() => {
  const log = { done: false, posts: [] };
  window.__refresh = log;
  if (!window.__fetch0) window.__fetch0 = window.fetch;
  const fetch0 = window.__fetch0;
  window.fetch = function (url, init) {
    if (init && init.method === "POST" && /scan-balance|scan-outputs/.test(String(url)))
      log.posts.push({ url: String(url), bytes: typeof init.body === "string" ? init.body.length : 0,
                       records: typeof init.body === "string" ? JSON.parse(init.body).outputs.length : 0 });
    return fetch0.apply(this, arguments);
  };
  const line = document.getElementById("balance-result");
  line.textContent = "";
  document.getElementById("balance-refresh").click();
  new MutationObserver((_, obs) => {
    if (!/\b(ok|warn|error)\b/.test(line.className) || !line.textContent) return;
    log.line = line.textContent;
    log.cls = line.className;
    log.balance = document.getElementById("balance-value").textContent;
    log.done = true;
    obs.disconnect();
  }).observe(line, { childList: true, characterData: true, subtree: true, attributes: true });
  return true;
})())JS";

// A vault wallet whose 64 outputs are the first of 50,000 feed records (the rest strangers'): the
// page scans the feed window by window and shows the balance; after one more output a refresh posts
// only that record; a transfer previews and is sent over the window of A's outputs alone, and the
// node takes the transaction the page submitted.
TEST(WalletPageRoad, BalanceAmongFiftyThousandFeedRecords) {
  if (::geteuid() != 0) GTEST_SKIP() << "the browser runs only inside the test's own network namespace (root)";
  if (ChromiumBinary().empty()) GTEST_SKIP() << "chromium is not installed (scripts/install-deps.sh)";
  const SharedChain& chain = CaptureSharedChain();
  ASSERT_EQ(chain.records.size(), 64u);
  constexpr uint64_t kRecords = 50000;

  FakeNode node;
  node.ServeChain(chain);
  node.AcceptTransactions();
  const std::vector<Json> decoys = DecoyRecords(chain);
  node.GrowFeed(kRecords, decoys);
  kwo::testing::TempDir dir;
  MerchantdProcess merchantd(Launch({"-public-register", "-rpc", node.URL(), "-db", dir / "m.sqlite"}));
  ASSERT_TRUE(merchantd.WaitListening()) << merchantd.Output();
  PageCompanion companion(dir / "vault");
  ASSERT_TRUE(companion.WaitReady()) << companion.Output();
  const auto post = [](const std::string& path, const Json& body) {
    return HttpCall("POST", std::string(kPageCompanion) + path, {{"Content-Type", "application/json"}}, body.dump());
  };
  const Json login = {{"email", kVaultEmail}, {"password", kVaultPassword}};
  Json words = login;
  words["mnemonic"] = chain.walletA.Mnemonic;
  words["label"] = "A";
  ASSERT_EQ(post("/v1/vault/register", login).status, 200);
  ASSERT_EQ(post("/v1/vault/import-mnemonic", words).status, 200);
  ASSERT_EQ(post("/v1/vault/login", login).status, 200);
  // The reference: A's own records alone, scanned with A's words.
  const HttpReply ref = post("/scan-outputs", {{"outputs", chain.records}, {"mnemonic", chain.walletA.Mnemonic}});
  ASSERT_EQ(ref.status, 200) << ref.body;
  const uint64_t want = ref.JSON()["transferable_balance"];
  ASSERT_GT(want, 0u);

  // The page tells the test when its first refresh is over; the node then serves one more output,
  // as a new block would.
  std::atomic<bool> over{false};
  std::thread grower([&node, &decoys, &over] {
    while (!Signalled(node) && !over) std::this_thread::sleep_for(std::chrono::milliseconds(100));
    node.GrowFeed(kRecords + 1, decoys);
  });
  const std::string last = std::to_string(kRecords / 2048 * 2048);
  // A console user signs up and restores A's words as a wallet of the workspace first: the
  // transfer's calls to the service need the session and a wallet of its own.
  Json steps = Json::array({{{"request_log", false}}});
  Append(steps, ConsoleSignUp(merchantd.URL(""), kConsoleEmail, kConsolePassword));
  Append(steps, ConsoleRestore(merchantd.URL(""), JSText(chain.walletA.Mnemonic), kVaultPassword, "A"));
  const size_t restoredAt = steps.size() - 1;
  Append(steps, Json::array({
      // A fresh last-refresh record, so the page's own load-time refresh waits and only the pressed
      // ones run.
      {{"goto", merchantd.URL("/wallet-fresh-origin")}},
      {{"eval", "localStorage.setItem('kwo_wallet_lite_last_refresh_r1cx', JSON.stringify({at: Date.now(), reason: 'manual',"
                " height: 0})); true"}},
      {{"goto", merchantd.URL("/wallet")}},
      {{"wait", "(() => { const d = JSON.parse(document.getElementById('diagnostics').textContent || '{}');"
                " return d.frontend_loaded && d.companion_done && d.check_chain_done; })()"}},
      {{"wait", "document.getElementById('send-source').options.length === 1"}},
      {{"eval", kCountedRefresh}},
      {{"wait", "window.__refresh.done"}, {"within", 600}},
  }));
  const size_t firstAt = steps.size();
  Append(steps, Json::array({
      {{"eval", "window.__refresh"}},
      {{"eval", "fetch('/api/v1/client-scan/outputs?start=" + std::to_string(kSignalStart) + "').then(() => true, () => true)"}},
      {{"wait", "new Promise((r) => setTimeout(r, 500)).then(() => fetch('/api/v1/client-scan/outputs?start=" + last +
                "')).then((r) => r.json()).then((j) => j.total_outs === " + std::to_string(kRecords + 1) + ")"},
       {"within", 120}},
      {{"eval", kCountedRefresh}},
      {{"wait", "window.__refresh.done"}, {"within", 120}},
  }));
  const size_t secondAt = steps.size();
  steps.push_back({{"eval", "window.__refresh"}});
  const size_t progressAt = steps.size();
  steps.push_back({{"eval", "JSON.parse(localStorage.getItem('kwo_wallet_lite_scan_progress_v1') || '{}')"}});
  // A transfer to B: the companion's scan, quote and build over the windows that hold A's outputs,
  // never the whole feed; the service's submit kept for the comparison with what the node took.
  steps.push_back({{"eval", "(() => { const posts = []; window.__sendPosts = posts; window.fetch = function (url, init) {"
                            " if (init && init.method === 'POST' && String(url).startsWith(" + JSText(kPageCompanion) + "))"
                            " posts.push({ url: String(url), records: (JSON.parse(init.body).outputs || []).length });"
                            " if (init && init.method === 'POST' && /\\/api\\/v1\\/client-transfer\\/submit$/.test(String(url)))"
                            " (window.__submits = window.__submits || []).push(JSON.parse(init.body));"
                            " return window.__fetch0.apply(this, arguments); }; return true; })()"}});
  const Json send = PreviewAndSend(chain.walletB.Address, "1", kConsolePassword);
  steps.push_back(send[0]);
  steps.push_back(send[1]);
  const size_t previewAt = steps.size();
  steps.push_back({{"eval", "({ confirm: !document.getElementById('send-confirm').disabled, posts: window.__sendPosts.slice(),"
                            " preview: document.getElementById('send-preview').textContent.slice(0, 2000) })"}});
  // The vault was opened outside this page: its unlock box takes the vault password, which the
  // confirmation uses to log in to the companion and preview once more before it sends.
  steps.push_back({{"eval", "document.getElementById('unlock-password').value = " + JSText(kVaultPassword) + "; true"}});
  for (size_t i = 2; i < send.size(); ++i) steps.push_back(send[i]);
  const size_t sentAt = steps.size() - 1;
  steps.push_back({{"eval", "({ posts: window.__sendPosts, submits: (window.__submits || []).map((b) => ({"
                            " raw_tx_b64: b.raw_tx_b64, built_txid: b.built_txid })) })"}});
  const PageRun run = RunPage(steps);
  over = true;
  grower.join();
  ASSERT_TRUE(run.ok) << Report(run) << "\n" << companion.Output().substr(0, 4000) << "\n" << merchantd.Output().substr(0, 4000);
  const Json& r = run.results;
  const Json first = r[firstAt], second = r[secondAt], progress = r[progressAt];
  const Json restore = Json::parse(r[restoredAt].get<std::string>(), nullptr, false);
  EXPECT_EQ(restore.value("wallet", Json::object()).value("address", ""), chain.walletA.Address) << r[restoredAt];

  // The first refresh: the whole feed, one window's records per post, and A's balance.
  EXPECT_NE(first.value("cls", "").find("ok"), std::string::npos) << first.dump().substr(0, 800);
  uint64_t records = 0;
  for (const Json& p : first["posts"]) {
    EXPECT_NE(p.value("url", "").find("/v1/wallet/scan-balance"), std::string::npos) << p;
    EXPECT_LE(p.value("records", 0), 2048) << p;
    records += p.value("records", 0);
  }
  EXPECT_EQ(records, kRecords);
  EXPECT_EQ(first["posts"].size(), (kRecords + 2047) / 2048);
  // The page writes coins without trailing zeros ("3200", "0.5").
  std::string coins = std::to_string(want / 100000000);
  if (want % 100000000 != 0) {
    std::string frac = std::to_string(100000000 + want % 100000000).substr(1);
    while (frac.back() == '0') frac.pop_back();
    coins += "." + frac;
  }
  EXPECT_EQ(first.value("balance", ""), coins);

  // The refresh after the new output posts that record alone and keeps the balance.
  ASSERT_EQ(second["posts"].size(), 1u) << second.dump().substr(0, 800);
  EXPECT_EQ(second["posts"][0].value("records", 0), 1);
  EXPECT_LT(second["posts"][0].value("bytes", 0), 64 * 1024);
  EXPECT_EQ(second.value("balance", ""), coins);

  // The preview passes over the windows of A's outputs (all in the first window here).
  const Json previewed = r[previewAt];
  EXPECT_EQ(previewed.value("confirm", false), true) << previewed.dump().substr(0, 2500);
  EXPECT_FALSE(previewed["posts"].empty());

  // The send: accepted by the service, whose node took the very transaction the page submitted, and
  // every companion call of the preview and the send over at most the windows of A's outputs.
  const Json result = Json::parse(r[sentAt].get<std::string>(), nullptr, false);
  ASSERT_EQ(result.value("accepted", false), true) << r[sentAt].dump().substr(0, 3000);
  const Json done = r.back();
  bool built = false;
  for (const Json& p : done["posts"]) {
    EXPECT_LE(p.value("records", 0), 3 * 2048) << p;
    built = built || p.value("url", "").ends_with("/build-transfer");
  }
  EXPECT_TRUE(built) << done["posts"];
  ASSERT_GE(done["submits"].size(), 1u) << done.dump().substr(0, 800);
  const Json submitted = done["submits"][0];
  const std::string txid = result.value("accepted_txid", "");
  EXPECT_EQ(submitted.value("built_txid", ""), txid);
  auto raw = Base64Decode(submitted.value("raw_tx_b64", ""));
  ASSERT_TRUE(raw) << submitted.dump().substr(0, 400);
  std::vector<std::string> taken;
  for (const FakeNodeRequest& q : node.Requests())
    if (q.method == "sendrawxolunnativetransaction" && q.params.is_array() && !q.params.empty()) taken.push_back(q.params[0]);
  ASSERT_GE(taken.size(), 1u);
  // A step-up window that lapsed makes the page post the same transaction once more: never another.
  for (const std::string& t : taken) EXPECT_EQ(t, HexEncode(*raw));
  auto tx = rpcclient::ParseRingTx(taken[0]);
  ASSERT_TRUE(tx);
  EXPECT_EQ(HexEncode(tx->TxID()), txid);

  // What the page keeps: the last index scanned and A's 64 outputs.
  ASSERT_EQ(progress.size(), 1u) << progress.dump().substr(0, 400);
  const Json kept = progress.begin().value();
  EXPECT_EQ(kept.value("last_gidx", 0), kRecords);
  EXPECT_EQ(kept["owned"].size(), 64u);
}

// The wallet page served from addresses of this machine that are not loopback: one end of a veth
// pair in the test's own network namespace carries two of them, and one merchantd serves the page on
// both. The companion lists one of the two origins with -web-origins: a page from that origin
// connects and registers a vault; a page from the other shows "not connected" and its request to
// change the vault is refused.
TEST(WalletPageRoad, ConfiguredNonLoopbackOriginConnectsAnUnlistedOneIsRefused) {
  if (::geteuid() != 0) GTEST_SKIP() << "the interface and the browser need the test's own network namespace (root)";
  if (ChromiumBinary().empty()) GTEST_SKIP() << "chromium is not installed (scripts/install-deps.sh)";
  // The interface dies with the namespace; outside one of its own the test would change the host.
  if (!OwnNetworkNamespace()) GTEST_SKIP() << "needs a network namespace of its own (scripts/netns-run.sh)";
  for (const std::vector<std::string>& cmd : std::vector<std::vector<std::string>>{
           {"link", "add", "kwoweb0", "type", "veth", "peer", "name", "kwoweb1"},
           {"addr", "add", "10.213.0.1/24", "dev", "kwoweb0"},
           {"addr", "add", "10.213.0.2/24", "dev", "kwoweb0"},
           {"link", "set", "kwoweb1", "up"},
           {"link", "set", "kwoweb0", "up"}}) {
    kwo::testing::ChildProcess ip("/usr/sbin/ip", cmd);
    const std::string out = ip.ReadAll();
    ASSERT_EQ(ip.WaitExitCode(), 0) << "ip " << cmd[0] << " " << cmd[1] << ": " << out;
  }
  const std::string port = std::to_string(FreeLoopbackPort());
  const std::string listed = "http://10.213.0.1:" + port, unlisted = "http://10.213.0.2:" + port;

  FakeNode node;
  kwo::testing::TempDir dir;
  MerchantdProcess merchantd(Launch({"-rpc", node.URL(), "-db", dir / "m.sqlite", "-http", "0.0.0.0:" + port}));
  ASSERT_TRUE(merchantd.WaitListening()) << merchantd.Output();
  PageCompanion companion(dir / "vault", {}, {"-web-origins", listed});
  ASSERT_TRUE(companion.WaitReady()) << companion.Output();

  const std::string status = "(() => { const e = document.getElementById('companion-status');"
                             " return [e.dataset.state || '', e.textContent]; })()";
  // A vault registration from the page itself: the status the page could read, or the error name
  // when the browser kept the answer from it.
  const auto registerFromPage = [](const std::string& email) {
    return Json{{"eval", "fetch(" + JSText(std::string(kPageCompanion) + "/v1/vault/register") +
                             ", { method: 'POST', headers: { 'Content-Type': 'application/json' }, body: JSON.stringify({"
                             " email: " + JSText(email) + ", password: 'origin pass 12345' }) })"
                             ".then((r) => r.status, (e) => e.name)"}};
  };
  const auto opened = [&status](const std::string& site) {
    return Json::array({
        {{"goto", site + "/wallet"}},
        {{"wait", "JSON.parse(document.getElementById('diagnostics').textContent || '{}').companion_done"}},
        {{"eval", status}},
    });
  };
  Json steps = opened(unlisted);
  steps.push_back(registerFromPage("unlisted@vault.test"));
  Append(steps, opened(listed));
  steps.push_back(registerFromPage("listed@vault.test"));
  const PageRun run = RunPage(steps);
  ASSERT_TRUE(run.ok) << Report(run) << "\n" << companion.Output().substr(0, 4000);
  const Json& r = run.results;

  EXPECT_FALSE(r[2][0].get<std::string>().starts_with("connected")) << r[2];
  EXPECT_EQ(r[2][1], "本機 companion 未連線：請安裝或啟動 companion。") << r[2];
  EXPECT_EQ(r[3], "TypeError") << r[3];
  EXPECT_TRUE(r[6][0].get<std::string>().starts_with("connected")) << r[6];
  EXPECT_EQ(r[6][1], "本機 companion 已連線。") << r[6];
  EXPECT_EQ(r[7], 200) << r[7] << "\n" << companion.Output().substr(0, 4000);
  // The refused registration left no vault behind: only the listed page's one logs in.
  const auto login = [](const std::string& email) {
    return HttpCall("POST", std::string(kPageCompanion) + "/v1/vault/login", {{"Content-Type", "application/json"}},
                    Json{{"email", email}, {"password", "origin pass 12345"}}.dump())
        .status;
  };
  EXPECT_NE(login("unlisted@vault.test"), 200);
  EXPECT_EQ(login("listed@vault.test"), 200);
}

}  // namespace
}  // namespace kwo::companion
