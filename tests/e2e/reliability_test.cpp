// What must survive a bad day, as real processes: a node killed with its lock held, a damaged
// wallet database or wallet file, two syncs of one wallet at once, a node RPC endpoint that never
// answers, and a stop signal in the middle of a nonce search or of the first sync.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sched.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <regex>
#include <string>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "e2e/scenario.h"
#include "wallet/sent.h"

namespace kwo::e2e {
namespace {

namespace fs = std::filesystem;

class Reliability : public ::testing::Test {
 protected:
  void SetUp() override {
    if (const std::string why = ScenarioUnavailable(); !why.empty()) GTEST_SKIP() << why;
  }
  // A copy of a part of the shared chain's template ("A", "B" or "data") under the scenario.
  std::string Copy(Scenario& s, const std::string& part, const std::string& as) {
    fs::copy(WalletChainTemplate() + "/" + part, s.Path(as), fs::copy_options::recursive);
    return s.Path(as);
  }
};

// Every file under dir with the given name.
std::vector<fs::path> FilesNamed(const std::string& dir, const std::string& name) {
  std::vector<fs::path> out;
  for (const auto& e : fs::recursive_directory_iterator(dir)) {
    if (e.path().filename() == name) out.push_back(e.path());
  }
  return out;
}

TEST_F(Reliability, KilledNodesLockIsTakenOverOnEachBackendAndALiveOneIsReported) {
  struct Case {
    const char* backend;
    const char* lockName;
  };
  for (const Case& c : {Case{"rocksdb", "KWO_WRITER_LOCK"}, Case{"filekv", "LOCK"}}) {
    SCOPED_TRACE(c.backend);
    Scenario s(0, "lock-token");
    const std::string data = s.Path("data");
    RigProcess& first = s.StartNode(-1, data, {"-db-backend", c.backend});
    ASSERT_TRUE(first.WaitForLine("node started"));
    RigProcess& second = s.StartNode(-1, data, {"-db-backend", c.backend, "-port-offset", "10"});
    EXPECT_EQ(second.Wait(60s), 1);
    EXPECT_NE(second.Log().find("datadir is locked: " + data + "\n"), std::string::npos) << second.Log();
    EXPECT_EQ(second.Log().find("node started"), std::string::npos);

    ASSERT_EQ(Scenario::Stop(first, SIGKILL), 128 + SIGKILL);
    // The killed node's lock file is still there: the restart must take it over, not find it gone.
    ASSERT_EQ(FilesNamed(data, c.lockName).size(), 1u);
    RigProcess& again = s.StartNode(-1, data, {"-db-backend", c.backend});
    ASSERT_TRUE(again.WaitForLine("node started"));
    EXPECT_EQ(s.BlockCount(-1), 0);
    EXPECT_EQ(Scenario::Stop(again), 0);
    EXPECT_TRUE(FilesNamed(data, c.lockName).empty());
  }
}

TEST_F(Reliability, DamagedWalletFilesAreReportedAndLeftAsTheyWere) {
  Scenario s(0, "wallet-token");
  const std::string data = Copy(s, "data", "data");
  const std::string synced = Copy(s, "A", "synced");
  ASSERT_EQ(s.Kwo(-1, {"ringwallet-sync", "-walletdir", synced, "-mode", "local", "-datadir", data}).status, 0);
  const std::string db = synced + "/ringwallet.sqlite";
  // Fold the write-ahead log into the database file, so the damage below is to the whole store.
  ASSERT_EQ(s.Kwo(-1, {"ringwallet-balance", "-walletdir", synced}).status, 0);
  const std::string good = cmdtest::ReadAll(db);
  ASSERT_GT(good.size(), 8192u);

  struct Case {
    const char* name;
    const char* file;  // the file that is damaged
    std::function<std::string(const std::string&)> damage;
  };
  const Case cases[] = {
      {"database truncated", "ringwallet.sqlite", [](const std::string& b) { return b.substr(0, b.size() / 2 + 100); }},
      {"database garbled", "ringwallet.sqlite",
       [](const std::string& b) {
         std::string g = b;
         for (size_t i = 0; i < g.size(); i += 7) g[i] = char(g[i] ^ 0x5a);
         return g;
       }},
      {"wallet file broken", "ringwallet.json", [](const std::string& b) { return b.substr(0, b.size() / 3); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string w = s.Path(std::string("w-") + std::to_string(&c - cases));
    fs::copy(synced, w, fs::copy_options::recursive);
    for (const char* side : {"/ringwallet.sqlite-wal", "/ringwallet.sqlite-shm"}) fs::remove(w + side);
    const std::string path = w + "/" + c.file;
    const std::string damaged = c.damage(cmdtest::ReadAll(path));
    std::ofstream(path, std::ios::binary | std::ios::trunc) << damaged;
    for (const std::vector<std::string>& cmd :
         {std::vector<std::string>{"ringwallet-balance", "-walletdir", w},
          std::vector<std::string>{"ringwallet-sync", "-walletdir", w, "-mode", "local", "-datadir", data}}) {
      SCOPED_TRACE(cmd.front());
      const CommandResult r = s.Kwo(-1, cmd);
      const std::string label = cmd.front() == "ringwallet-balance" ? "ringwallet balance error: " : "ringwallet sync error: ";
      EXPECT_EQ(r.status, 1) << r.out;
      EXPECT_EQ(r.out.rfind(label, 0), 0u) << r.out;
      EXPECT_TRUE(cmdtest::ReadAll(path) == damaged) << "the damaged file was changed";
    }
  }
}

TEST_F(Reliability, TwoSyncsOfOneWalletAtOnceEndLikeOne) {
  Scenario s(0, "sync-token");
  Copy(s, "data", "data");
  RigProcess& node = s.StartNode(-1, s.Path("data"), {});
  ASSERT_TRUE(node.WaitForLine("rpc started"));
  const std::string shared = Copy(s, "A", "shared"), alone = Copy(s, "A", "alone");
  std::vector<std::unique_ptr<RigProcess>> syncs;
  for (int i = 0; i < 2; ++i) {
    syncs.push_back(std::make_unique<RigProcess>(
        "", std::vector<std::string>{cmdtest::KwoBinary(), "ringwallet-sync", "-walletdir", shared, "-batch", "4"},
        s.Path("sync" + std::to_string(i) + ".log"), std::vector<std::string>{"KWO_RPC_TOKEN=" + s.Token()}));
  }
  for (auto& p : syncs) EXPECT_EQ(p->Wait(120s), 0) << p->Log();
  const CommandResult one = s.Kwo(-1, {"ringwallet-sync", "-walletdir", alone});
  ASSERT_EQ(one.status, 0) << one.out;
  nlohmann::json want = LastReport(one.out);
  const CommandResult both = s.Kwo(-1, {"ringwallet-balance", "-walletdir", shared});
  nlohmann::json got = LastReport(both.out);
  ASSERT_TRUE(want.is_object() && got.is_object()) << one.out << both.out;
  want.erase("db_path");
  got.erase("db_path");
  EXPECT_EQ(got, want);
  EXPECT_EQ(want["decrypted_outputs"], kTemplateBlocks);
  EXPECT_EQ(Scenario::Stop(node), 0);
}

// A TCP endpoint on loopback that accepts connections, counts them and never answers.
class BlackHole {
 public:
  BlackHole() {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd_, 16) != 0 ||
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
      return;
    }
    port_ = ntohs(a.sin_port);
    thread_ = std::thread([this] {
      for (;;) {
        const int c = ::accept(fd_, nullptr, nullptr);
        if (c < 0) return;
        if (stopping_) {
          ::close(c);
          return;
        }
        ++accepted_;
        held_.push_back(c);
      }
    });
  }
  ~BlackHole() {
    stopping_ = true;
    ::shutdown(fd_, SHUT_RDWR);
    if (thread_.joinable()) thread_.join();
    for (int c : held_) ::close(c);
    ::close(fd_);
  }
  std::string URL() const { return "http://127.0.0.1:" + std::to_string(port_) + "/"; }
  int Accepted() const { return accepted_; }

 private:
  int fd_ = -1;
  uint16_t port_ = 0;
  std::thread thread_;
  std::atomic<bool> stopping_{false};
  std::atomic<int> accepted_{0};
  std::vector<int> held_;  // touched by the accept thread only until it is joined
};

TEST_F(Reliability, BalanceAgainstASilentNodeGivesUpAfterOneTimeOutAndChangesNothing) {
  Scenario s(0, "hole-token");
  const std::string w = Copy(s, "A", "w");
  // Pending sends whose status a balance with -rpc asks the node for.
  for (uint8_t i = 1; i <= 3; ++i) {
    wallet::store::SentTransaction rec;
    rec.TxID.fill(i);
    rec.RecipientAddress = "recipient";
    rec.SentAmount = 1000u * i;
    rec.State = "pending";
    rec.LastStatus = "mempool_v21";
    rec.CreatedAt = rec.UpdatedAt = 1700000000;
    ASSERT_TRUE(wallet::RecordSentXolunNative(w, rec));
  }
  const CommandResult before = s.Kwo(-1, {"ringwallet-balance", "-walletdir", w});
  ASSERT_EQ(before.status, 0) << before.out;
  BlackHole hole;
  ASSERT_FALSE(hole.URL().ends_with(":0/"));
  const CommandResult r = s.Kwo(-1, {"ringwallet-balance", "-walletdir", w, "-rpc", hole.URL(), "-rpc-timeout", "1s"});
  EXPECT_EQ(r.status, 0) << r.out;
  // One exchange timed out, and the wallet stopped asking: the other records were not tried.
  EXPECT_EQ(hole.Accepted(), 1);
  const nlohmann::json got = LastReport(r.out), want = LastReport(before.out);
  ASSERT_TRUE(got.is_object()) << r.out;
  EXPECT_EQ(got["recent_sent"], want["recent_sent"]);
  EXPECT_EQ(got["pending_outgoing"], 3);
}

// The last height a node's log reports as mined, 0 when none.
int64_t LastMined(const std::string& log) {
  static const std::regex re(R"(\[Mine\] mined height=(\d+) )");
  int64_t last = 0;
  for (auto it = std::sregex_iterator(log.begin(), log.end(), re); it != std::sregex_iterator(); ++it) {
    last = std::stoll((*it)[1].str());
  }
  return last;
}

// The first CPU this process may run on (the machine's CPU 0 may be outside its set).
int FirstAllowedCPU() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (::sched_getaffinity(0, sizeof set, &set) == 0) {
    for (int i = 0; i < CPU_SETSIZE; ++i) {
      if (CPU_ISSET(i, &set)) return i;
    }
  }
  return 0;
}

TEST_F(Reliability, StopDuringANonceSearchEndsInOrderAndKeepsEveryMinedBlock) {
  Scenario s(0, "mine-token");
  const std::string data = Copy(s, "data", "data");
  const std::string address = [] {
    const std::string init = cmdtest::ReadAll(WalletChainTemplate() + "/A.init");
    std::smatch m;
    return std::regex_search(init, m, std::regex("address: (\\S+)\n")) ? m[1].str() : std::string();
  }();
  // On the real clock every block after the first comes well within one spacing of its parent,
  // so each search is harder than the last. Held to one CPU (so to one search thread), the miner
  // soon spends seconds on each search and storing a block is a blink between them: the signal
  // right after a block's line lands in the next search, which would outlast the bound below if
  // the search did not watch for the stop.
  RigProcess& miner = s.StartNode(-1, data,
                                  {"-mine", "-mine-address", address, "-require-peers-for-mining=false",
                                   "-mine-every", "1ms", "-mine-startup-jitter", "0", "-mine-tick-jitter", "0",
                                   "-mine-min-tip-age", "0s"},
                                  nullptr, {"taskset", "-c", std::to_string(FirstAllowedCPU())});
  ASSERT_TRUE(miner.WaitForLine("[Mine] mined height=" + std::to_string(kTemplateBlocks + 6) + " ", 300s));
  EXPECT_EQ(Scenario::Stop(miner), 0);
  const int64_t mined = LastMined(miner.Log());
  RigProcess& again = s.StartNode(-1, data, {});
  ASSERT_TRUE(again.WaitForLine("rpc started"));
  EXPECT_EQ(s.BlockCount(-1), mined);
  EXPECT_EQ(Scenario::Stop(again), 0);
}

TEST_F(Reliability, StopDuringTheFirstSyncEndsInOrderAndTheRestartCatchesUp) {
  constexpr int kServer = 0, kNew = 1;
  Scenario s(2, "ibd-token");
  ASSERT_EQ(s.Error(), "");
  Copy(s, "data", "served");
  RigProcess& server = s.StartNode(kServer, s.Path("served"), {"-listen", s.ListenAddr(kServer, 2)});
  ASSERT_TRUE(server.WaitForLine("node started"));
  const std::vector<std::string> args{"-listen", s.ListenAddr(kNew, 2), "-connect", s.ListenAddr(kServer, 2)};
  RigProcess& syncing = s.StartNode(kNew, s.Path("new"), args);
  // The signal lands once the first blocks are in and (on a chain this far in the past) while the
  // node still counts itself in its first sync.
  ASSERT_TRUE(Scenario::Eventually([&] { return s.BlockCount(kNew) > 0; }, 120s));
  EXPECT_EQ(Scenario::Stop(syncing), 0);
  RigProcess& again = s.StartNode(kNew, s.Path("new"), args);
  ASSERT_TRUE(again.WaitForLine("node started"));
  const std::string best = s.BestHash(kServer);
  EXPECT_TRUE(Scenario::Eventually(
      [&] { return s.BlockCount(kNew) == kTemplateBlocks && s.BestHash(kNew) == best; }, 120s));
  EXPECT_EQ(Scenario::Stop(again), 0);
  EXPECT_EQ(Scenario::Stop(server), 0);
}

}  // namespace
}  // namespace kwo::e2e
