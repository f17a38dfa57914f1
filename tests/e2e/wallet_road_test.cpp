// The customer's road through the wallet page to a merchant's payment request, on real nodes in
// two namespaces: A mines on a copy of the shared chain (wallet A holds its mints); B follows A and
// serves `kwo merchantd`, a `kwo client-scannerd` on 127.0.0.1:28999 and headless Chromium. Merchant
// M has a receiving wallet R in its address pool and asks for X. Customer P signs up in the console,
// makes wallet W in the wallet page's vault and restores W's words in the console; wallet A pays W.
// The page shows W's balance from merchantd's public feed, previews and sends X to the request's
// address with the step-up answered; the companion builds in its child process, merchantd submits
// to B's node and A mines it. The page sees it confirmed, the trusted scanner's report confirms the
// request, R's wallet holds X once and W's balance drops by X and the fee. No body sent to
// merchantd holds a secret, the browser talks only to merchantd and the companion, and no socket
// that a process of ours holds in namespace B reaches anything but loopback and node A.
#include <arpa/inet.h>
#include <fcntl.h>
#include <sched.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <fstream>
#include <iostream>
#include <iterator>
#include <map>
#include <sstream>
#include <filesystem>
#include <regex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/hex.h"
#include "e2e/merchant_side.h"
#include "e2e/scenario.h"
#include "product/support/page_driver.h"
#include "product/support/wallet_road.h"

namespace kwo::e2e {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::json;
using namespace product::testing;

constexpr uint64_t kPrice = 100000000;     // X: 1 coin, typed in the page as "1"
constexpr uint64_t kFunding = 500000000;   // what wallet A pays W: 5 coins
constexpr int kStepUpSeconds = 3;          // P's step-up window, short so the send meets the prompt
const std::string kConsoleEmail = "p@customer.test";
const std::string kConsolePassword = "console pass 123";
const std::string kVaultEmail = "p@vault.test";
const std::string kVaultPassword = "vault pass 12345";

// Wall time of the road's steps, for the report a run prints.
class Steps {
 public:
  void Mark(const std::string& name) {
    const auto now = std::chrono::steady_clock::now();
    marks_.emplace_back(name, std::chrono::duration<double>(now - last_).count());
    last_ = now;
  }
  std::string Report() const {
    double total = 0;
    for (const auto& [n, s] : marks_) total += s;
    std::string out = "road wall time " + std::to_string(total) + " s\n";
    for (const auto& [n, s] : marks_)
      out += "  " + n + ": " + std::to_string(s) + " s (" + std::to_string(int(100 * s / total + 0.5)) + "%)\n";
    return out;
  }

 private:
  std::chrono::steady_clock::time_point last_ = std::chrono::steady_clock::now();
  std::vector<std::pair<std::string, double>> marks_;
};

// The far ends that processes of this test reach from namespace B, sampled every 50 ms from a
// thread inside B while the road runs (/proc/thread-self/net shows the TCP and UDP sockets of the
// thread's namespace). Only loopback and node A's address may appear; the rest is what left B.
//
// A far end counts when a process of this test's session holds the socket: the nodes, merchantd,
// the companion and what it starts, the wallet commands and this program. The browser is checked
// by its requests instead: page_driver.py starts it in a session of its own, and its network
// service connects a UDP socket to a public resolver's IPv6 address, sending nothing, to learn
// whether IPv6 is reachable. B has no route there, so the connect fails, but the table shows the
// address while the kernel looks for one, and now and then a sample falls in that instant. A
// socket closed before its holder is found is not counted: it was open for less than the time
// between two samples, and a socket that stays open is always found.
class FarEnds {
 public:
  explicit FarEnds(const std::string& netnsName) {
    thread_ = std::thread([this, path = "/run/netns/" + netnsName] {
      const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
      entered_ = fd >= 0 && ::setns(fd, CLONE_NEWNET) == 0;
      if (fd >= 0) ::close(fd);
      if (!entered_) return;
      for (bool last = false; !last;) {
        last = stop_.load();
        for (const char* table : {"tcp", "udp"}) sample(std::string("/proc/thread-self/net/") + table, false);
        for (const char* table : {"tcp6", "udp6"}) sample(std::string("/proc/thread-self/net/") + table, true);
        if (!last) std::this_thread::sleep_for(50ms);
      }
    });
  }
  ~FarEnds() { Stop(); }
  // Ends the sampling (after one more sample) and gives the far addresses that count.
  std::set<std::string> Stop() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
    return seen_;
  }
  bool Entered() const { return entered_; }
  // The far ends not counted, each as "address holder": valid once stopped.
  const std::set<std::string>& Others() const { return others_; }

 private:
  // Who holds a socket: one of this test's session, or a name for the report.
  struct Holder {
    bool ours = false;
    std::string name;
  };

  // Rows "sl local rem st tx:rx tr:when retrnsmt uid timeout inode ...": rem is the address in the
  // kernel's byte order as hex, then ":port"; inode 0 is a socket no process holds (TIME_WAIT).
  void sample(const std::string& file, bool v6) {
    std::ifstream in(file);
    std::string line;
    std::getline(in, line);
    while (std::getline(in, line)) {
      std::istringstream row(line);
      std::string sl, local, rem, skip, inode;
      row >> sl >> local >> rem >> skip >> skip >> skip >> skip >> skip >> skip >> inode;
      const std::string hex = rem.substr(0, rem.find(':'));
      uint8_t raw[16] = {};
      const size_t n = hex.size() / 2;
      if (n != 4 && n != 16) continue;
      for (size_t i = 0; i < n; ++i) raw[i] = uint8_t(std::stoul(hex.substr(2 * i, 2), nullptr, 16));
      // Each 32-bit word is printed in host (little-endian) order.
      for (size_t w = 0; w < n; w += 4) std::swap(raw[w], raw[w + 3]), std::swap(raw[w + 1], raw[w + 2]);
      char text[INET6_ADDRSTRLEN] = {};
      ::inet_ntop(v6 ? AF_INET6 : AF_INET, raw, text, sizeof text);
      std::string addr = text;
      if (addr.starts_with("::ffff:")) addr = addr.substr(7);
      if (addr == "0.0.0.0" || addr == "::" || addr == "::1" || addr.starts_with("127.")) continue;
      if (seen_.contains(addr)) continue;
      auto [at, added] = holders_.try_emplace(inode);
      if (added) at->second = HolderOf(inode);
      if (at->second.ours) {
        seen_.insert(addr);
      } else {
        others_.insert(addr + " " + at->second.name);
      }
    }
  }

  // The holder of socket inode, found among every process's descriptors.
  static Holder HolderOf(const std::string& inode) {
    if (inode == "0") return {false, "(closed)"};
    const fs::path link = "socket:[" + inode + "]";
    std::error_code ec;
    for (auto proc = fs::directory_iterator("/proc", ec); !ec && proc != fs::directory_iterator(); proc.increment(ec)) {
      const std::string pid = proc->path().filename();
      if (pid.find_first_not_of("0123456789") != std::string::npos) continue;
      std::error_code gone;  // the process may end while it is read
      for (auto fd = fs::directory_iterator(proc->path() / "fd", gone); !gone && fd != fs::directory_iterator();
           fd.increment(gone)) {
        if (fs::read_symlink(fd->path(), gone) != link) continue;
        // "pid (comm) state ppid pgrp session ...": comm may hold spaces and parentheses.
        std::ifstream statFile(proc->path() / "stat");
        const std::string stat((std::istreambuf_iterator<char>(statFile)), std::istreambuf_iterator<char>());
        const size_t open = stat.find('('), close = stat.rfind(')');
        if (open == std::string::npos || close == std::string::npos) break;
        std::istringstream rest(stat.substr(close + 1));
        char state = 0;
        pid_t ppid = 0, pgrp = 0, session = -1;
        rest >> state >> ppid >> pgrp >> session;
        return {session == ::getsid(0), stat.substr(open + 1, close - open - 1) + "[" + pid + "]"};
      }
    }
    return {false, "(closed before its holder was found)"};
  }

  std::thread thread_;
  std::atomic<bool> stop_{false};
  bool entered_ = false;
  std::set<std::string> seen_;
  std::set<std::string> others_;
  std::map<std::string, Holder> holders_;  // by socket inode
};

// The check itself, on a socket held open from B to an address on B's link that is not node A's
// (a UDP connect sends nothing): it counts when a process of this test's session holds the socket,
// and not when the holder runs in a session of its own, as page_driver.py starts the browser.
TEST(WalletRoadFarEnds, CountTheSocketsOfThisTestsSessionOnly) {
  if (const std::string why = NetnsRig::Unavailable(); !why.empty()) GTEST_SKIP() << why;
  NetnsRig rig(2);
  ASSERT_EQ(rig.Error(), "");
  kwo::testing::TempDir dir;
  const std::string outside = "198.18.0.77";
  // With "own", a child in a session of its own holds the socket and dies with its parent.
  const std::string holder =
      "import ctypes, os, signal, socket, sys, time\n"
      "if sys.argv[1] == 'own':\n"
      "    if os.fork(): os.wait(); sys.exit()\n"
      "    os.setsid(); ctypes.CDLL(None).prctl(1, signal.SIGKILL)\n"
      "s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)\n"
      "s.connect((sys.argv[2], 9))\n"
      "print('+', flush=True)\n"
      "time.sleep(60)\n";
  for (const std::string session : {"test", "own"}) {
    SCOPED_TRACE(session);
    FarEnds farEnds(rig.Name(kB));
    RigProcess p(rig.Name(kB), {"python3", "-c", holder, session, outside}, dir / (session + ".log"));
    ASSERT_TRUE(p.WaitForLine("+"));
    const std::set<std::string> far = farEnds.Stop();
    ASSERT_TRUE(farEnds.Entered());
    EXPECT_EQ(far.contains(outside), session == "test");
    // The other holder is found and named, not taken for a socket already closed.
    const bool named = std::ranges::any_of(farEnds.Others(), [&](const std::string& o) {
      return o.starts_with(outside + " python3[");
    });
    EXPECT_EQ(named, session == "own");
  }
}

class WalletRoad : public ::testing::Test {
 protected:
  void SetUp() override {
    if (const std::string why = ScenarioUnavailable(); !why.empty()) GTEST_SKIP() << why;
    if (FakeClockLibrary().empty()) GTEST_SKIP() << "libfaketime is not installed";
    if (ChromiumBinary().empty()) GTEST_SKIP() << "chromium is not installed (scripts/install-deps.sh)";
  }
};

TEST_F(WalletRoad, CustomerPaysAMerchantFromTheWalletPage) {
  Steps steps;
  Scenario s(2, "wallet-road-token");
  ASSERT_EQ(s.Error(), "");

  // 1. A mines, B follows; in B merchantd on B's node and the companion.
  const ChainPair pair = StartChainPair(s);
  ASSERT_EQ(pair.error, "");
  FarEnds farEnds(s.Rig().Name(kB));
  MerchantSide m(s);
  RigProcess& merchantd = m.Start({"-public-register"});
  ASSERT_TRUE(merchantd.WaitForLine("merchantd listening on http://127.0.0.1:8390"));
  fs::create_directories(s.Path("vault"));
  fs::create_directories(s.Path("cache"));
  RigProcess companion(s.Rig().Name(kB), {cmdtest::KwoBinary(), "client-scannerd", "-listen", "127.0.0.1:28999"},
                       s.Path("companion.log"),
                       {"KWO_COMPANION_VAULT_DIR=" + s.Path("vault"), "XDG_CACHE_HOME=" + s.Path("cache")});
  ASSERT_TRUE(companion.WaitForLine(kPageCompanionReady));
  steps.Mark("nodes, merchantd and companion started");

  // 2. Merchant M, its receiving wallet R in the address pool, and a request for X at R's address.
  const CommandResult initR = s.Kwo(kB, {"ringwallet-init", "-walletdir", s.Path("R")});
  ASSERT_EQ(initR.status, 0) << initR.out;
  const std::string addressR = InitAddress(initR.out);
  ASSERT_FALSE(addressR.empty()) << initR.out;
  const MerchantSide::Merchant merchant = m.Register("Road Shop");
  ASSERT_FALSE(merchant.id.empty());
  const auto [walletR, walletDirR] = m.ReceivingWallet(merchant, s.Path("R"), addressR);
  ASSERT_FALSE(walletR.empty());
  const Headers api = {{"X-API-Key", merchant.key}};
  const HttpReply pi = m.Call("POST", "/api/v1/payment-intents", api,
                              R"({"amount":)" + std::to_string(kPrice) + R"(,"order_ref":"order-w"})");
  ASSERT_EQ(pi.status, 201) << pi.body;
  const std::string intent = pi.JSON()["id"].get<std::string>();
  ASSERT_EQ(pi.JSON()["address"], addressR);
  steps.Mark("merchant, receiving wallet and request");

  // 3-5 in the browser, in B: P signs up, makes W in the vault and restores its words in the
  // console; once A has paid W (below) the page shows the balance, sends X and sees it confirmed.
  const std::string site = kService;
  const std::string paid = s.Path("w-paid");
  Json page = ConsoleSignUp(site, kConsoleEmail, kConsolePassword);
  Append(page, StepUpAfter(kStepUpSeconds));
  Append(page, OpenWalletPage(site));
  Append(page, VaultRegister(kVaultEmail, kVaultPassword));
  Append(page, CreateWallet("W", kVaultPassword));
  const size_t wordsAt = page.size() - 1;
  Append(page, ConsoleRestore(site, kNewWordsJS, kVaultPassword, "W"));
  const size_t restoredAt = page.size() - 1;
  page.push_back({{"file", paid}, {"within", 300}});
  const size_t paidAt = page.size() - 1;
  Append(page, OpenWalletPage(site));
  Append(page, WaitBalance(1));
  const size_t beforeAt = page.size() - 1;
  Append(page, WaitStepUpDue(kStepUpSeconds));
  Append(page, PreviewAndSend(addressR, "1", kConsolePassword));
  const size_t sentAt = page.size() - 1;
  Append(page, WaitConfirmed(180));
  const size_t confirmedAt = page.size() - 1;
  // The balance once the change is in: the one output left, below what the page showed before.
  Append(page, WaitBalanceWhere(std::string("b.owned_outputs === 1 && b.available_raw > 0 && b.available_raw < ") +
                                    kLastBalanceJS + ".available_raw",
                                120));
  const size_t afterAt = page.size() - 1;
  page.push_back({{"eval", "Object.keys(localStorage).filter(k => k.startsWith('kwo_client_confirmed_spent_gidxs_'))"
                           ".flatMap(k => JSON.parse(localStorage.getItem(k))).map(e => e.selected_gidx)"}});
  const size_t spentAt = page.size() - 1;

  PageRun run;
  std::thread browser([&] { s.Rig().RunIn(kB, [&] { run = RunPage(page); }); });
  // The browser always ends (every step is bounded): the file lets it on, also when this fails.
  struct Join {
    std::thread& t;
    std::string file;
    ~Join() {
      WriteFile(file, "");
      if (t.joinable()) t.join();
    }
  } join{browser, paid};

  // W's address, once the console registered it for P; wallet A pays W and A mines it.
  std::string addressW;
  ASSERT_TRUE(Scenario::Eventually(
      [&] {
        addressW = QueryText(m.DB(), "SELECT address FROM wallets WHERE label = 'W'").value_or("");
        return !addressW.empty();
      },
      240s));
  steps.Mark("console sign-up, vault, wallet W made and restored (browser)");
  // Wallet A pays W and A mines it.
  auto inBlock = [&](const std::string& txid) {
    const Json st = s.Rpc(kB, "gettxstatus", {txid});
    const std::string loc = st.is_object() ? st.value("location", "") : "";
    return loc == "chain" || loc == "chain_xolunnative";
  };
  const CommandResult syncA = s.Kwo(kA, {"ringwallet-sync", "-walletdir", s.Path("walletA"), "-progress=false"});
  ASSERT_EQ(syncA.status, 0) << syncA.out;
  const CommandResult payW = s.Kwo(kA, {"ringwallet-send", "-walletdir", s.Path("walletA"), "-to", addressW, "-amount",
                                        std::to_string(kFunding)});
  ASSERT_EQ(payW.status, 0) << payW.out;
  std::smatch payTx;
  ASSERT_TRUE(std::regex_search(payW.out, payTx, std::regex("txid: ([0-9a-f]{64})\n"))) << payW.out;
  const std::string txW = payTx[1].str();
  ASSERT_TRUE(Scenario::Eventually([&] { return inBlock(txW); }, 180s)) << txW;
  steps.Mark("wallet A pays W, A mines it, B follows");
  WriteFile(paid, "");
  browser.join();
  steps.Mark("page: balance, preview, send with step-up, confirmed, balance again (browser)");
  ASSERT_TRUE(run.ok) << Report(run);
  const Json& r = run.results;
  EXPECT_EQ(r[paidAt], true);
  const std::string wordsW = r[wordsAt].get<std::string>();
  ASSERT_EQ(std::count(wordsW.begin(), wordsW.end(), ' '), 23) << wordsW;
  const Json restored = Json::parse(r[restoredAt].get<std::string>(), nullptr, false);
  EXPECT_EQ(restored.value("wallet", Json::object()).value("address", ""), addressW) << r[restoredAt];

  // The transfer: submitted as base64, confirmed, its output kept out of later scans.
  const Json result = Json::parse(r[sentAt].get<std::string>(), nullptr, false);
  ASSERT_EQ(result.value("accepted", false), true) << r[sentAt];
  const std::string txid = r[confirmedAt].get<std::string>();
  ASSERT_TRUE(inBlock(txid)) << txid;
  const std::vector<Json> submits = PostedBodies(run, site + "/api/v1/client-transfer/submit");
  // A step-up window that lapsed on a slow machine makes the page ask again and post the same
  // transaction once more: never another one.
  ASSERT_GE(submits.size(), 1u);
  for (const Json& again : submits) {
    EXPECT_EQ(again.value("raw_tx_b64", ""), submits[0].value("raw_tx_b64", ""));
    EXPECT_EQ(again.value("built_txid", ""), submits[0].value("built_txid", ""));
  }
  EXPECT_FALSE(submits[0].value("raw_tx_b64", "").empty());
  const uint64_t fee = submits[0].value("built_fee", uint64_t(0));
  EXPECT_GT(fee, 0u);
  EXPECT_FALSE(PostedBodies(run, site + "/api/v1/auth/reverify").empty()) << run.dialogs;
  ASSERT_EQ(r[spentAt].size(), 1u) << r[spentAt];
  const std::vector<Json> scans = PostedBodies(run, std::string(kPageCompanion) + "/v1/wallet/scan-balance");
  ASSERT_FALSE(scans.empty());
  EXPECT_EQ(scans.back().value("excluded_gidxs", Json()), Json::array({r[spentAt][0]}));

  // W's balance as the page shows it: what A paid, then less X and the fee (the change).
  const uint64_t before = r[beforeAt].value("available_raw", uint64_t(0));
  EXPECT_EQ(before, kFunding) << r[beforeAt];
  EXPECT_EQ(r[afterAt].value("available_raw", uint64_t(0)), before - kPrice - fee) << r[afterAt];

  // 5. The trusted scanner finds X in a copy of R synced through B and reports it: the request is
  // confirmed, and R's wallet holds X once.
  const std::vector<wallet::store::OwnedOutput> found =
      SyncedOutputs(s, s.Path("R") + "/ringwallet.json", s.Path("scan"));
  ASSERT_EQ(found.size(), 1u);
  ASSERT_EQ(found[0].Amount, kPrice);
  ASSERT_EQ(HexEncode(found[0].TxID), txid);
  const Json report = {{"receive_address", addressR}, {"subaddress_index", 0}, {"txid", txid},
                       {"gidx", found[0].GIDX},         {"amount", found[0].Amount}};
  const HttpReply credited = m.Call("POST", "/api/v1/payment-intents/" + intent + "/scanner-output",
                                    {{"Authorization", "Bearer road-scanner-token"}}, report.dump());
  ASSERT_EQ(credited.status, 200) << credited.body;
  EXPECT_EQ(m.Call("GET", "/api/v1/payment-intents/" + intent, api).JSON()["state"], "confirmed");
  EXPECT_EQ(ReceivedAmounts(s, s.Path("R") + "/ringwallet.json", s.Path("R-copy")), std::multiset<uint64_t>{kPrice});
  steps.Mark("scanner report, request confirmed, R synced");

  // 6. No secret in a body to merchantd; the browser asked only merchantd and the companion.
  std::vector<std::string> secrets = WordPairs(wordsW);
  secrets.insert(secrets.end(), {"mnemonic", kVaultPassword});
  EXPECT_EQ(ServiceBodiesHolding(run, site, secrets), Json::array());
  const std::set<std::string> allowed{site, kPageCompanion, "http://localhost:28999"};
  for (const Json& q : run.requests) {
    const std::string url = q.value("url", "");
    EXPECT_TRUE(allowed.contains(url.substr(0, url.find('/', url.find("//") + 2)))) << url;
  }
  const std::set<std::string> far = farEnds.Stop();
  ASSERT_TRUE(farEnds.Entered());
  EXPECT_EQ(far, std::set<std::string>{NetnsRig::Addr(kA, kB)});
  for (const std::string& other : farEnds.Others()) std::cout << "far end not counted: " << other << "\n";

  EXPECT_EQ(Scenario::Stop(merchantd), 0);
  EXPECT_EQ(Scenario::Stop(*pair.b), 0);
  EXPECT_EQ(Scenario::Stop(*pair.a), 0);
  std::cout << steps.Report();
}

}  // namespace
}  // namespace kwo::e2e
