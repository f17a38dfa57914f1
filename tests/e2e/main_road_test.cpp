// The whole job as a new user does it, on three real nodes in a line (A - B - C): A mines on a
// copy of the shared wallet chain, B and C start from genesis and sync it over the peer network,
// wallet A sees its mints and sends to wallet B with an automatic fee, B is killed and restarted
// on its data directory and catches up, and wallet A's file synced through B agrees with it synced
// through A. Every node stops in order on SIGTERM.
#include <filesystem>
#include <regex>
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "consensus/consensus.h"
#include "e2e/scenario.h"
#include "params/params.h"

namespace kwo::e2e {
namespace {

namespace fs = std::filesystem;


// The wallet's address as ringwallet-init printed it when the fixture made the wallet.
std::string TemplateAddress(const std::string& wallet) {
  const std::string init = cmdtest::ReadAll(WalletChainTemplate() + "/" + wallet + ".init");
  const size_t at = init.find("address: ");
  if (at == std::string::npos) return "";
  const size_t from = at + 9;
  return init.substr(from, init.find('\n', from) - from);
}

uint64_t SubsidiesUpTo(int64_t height) {
  const params::ChainParams p = params::FromString("mainnet").value();
  uint64_t sum = 0;
  for (int64_t h = 1; h <= height; ++h) sum += uint64_t(consensus::Subsidy(p, h));
  return sum;
}

// The members of a status report that say what a wallet owns and how far it has synced.
nlohmann::json Holdings(const nlohmann::json& report) {
  nlohmann::json out = nlohmann::json::object();
  for (const char* m : {"address", "balance", "total_decrypted_balance", "spendable_outputs", "decrypted_outputs",
                        "checkpoint_gidx", "checkpoint_height", "frozen_outputs"}) {
    out[m] = report.is_object() && report.contains(m) ? report.at(m) : nlohmann::json();
  }
  return out;
}

TEST(MainRoad, ThreeNodesSyncMineRestartAndAgree) {
  if (const std::string why = ScenarioUnavailable(); !why.empty()) GTEST_SKIP() << why;
  if (FakeClockLibrary().empty()) GTEST_SKIP() << "libfaketime is not installed";
  constexpr int kA = 0, kB = 1, kC = 2;
  Scenario s(3, "e2e-road-token");
  ASSERT_EQ(s.Error(), "");
  const std::string tpl = WalletChainTemplate();
  fs::copy(tpl + "/data", s.Path("a"), fs::copy_options::recursive);
  fs::copy(tpl + "/A", s.Path("walletA"), fs::copy_options::recursive);
  fs::copy(tpl + "/B", s.Path("walletB"), fs::copy_options::recursive);
  const std::string addressA = TemplateAddress("A");
  ASSERT_FALSE(addressA.empty());

  // 1. A mines on the copied chain; its wall clock starts days before the real now and runs fast,
  // so every block lies more than one target spacing after its parent (the difficulty stays at
  // the easy limit) and still in the past for B and C.
  const int64_t now = std::chrono::duration_cast<std::chrono::seconds>(
                          std::chrono::system_clock::now().time_since_epoch()).count();
  const FakeClock clock{now - 3 * 86400, 400};
  const std::vector<std::string> mining{"-mine", "-mine-address", addressA, "-mine-every", "2s",
                                        "-mine-startup-jitter", "0", "-mine-tick-jitter", "0"};
  std::vector<std::string> aArgs{"-listen", s.ListenAddr(kA, 3)};
  aArgs.insert(aArgs.end(), mining.begin(), mining.end());
  RigProcess* a = &s.StartNode(kA, s.Path("a"), aArgs, &clock);
  ASSERT_TRUE(a->WaitForLine("rpc started addr=127.0.0.1:33555 mode=auth-required"));
  const std::vector<std::string> bArgs{"-listen", s.ListenAddr(kB, 3), "-connect", s.ListenAddr(kA, 3)};
  RigProcess* b = &s.StartNode(kB, s.Path("b"), bArgs);
  RigProcess& c = s.StartNode(kC, s.Path("c"), {"-listen", s.ListenAddr(kC, 3), "-connect", s.ListenAddr(kB, 3)});

  // B and C reach the copied chain and then A's first own block, on A's branch.
  ASSERT_TRUE(a->WaitForLine("[Mine] mined height=" + std::to_string(kTemplateBlocks + 1) + " ", 120s));
  for (int n : {kB, kC}) {
    EXPECT_TRUE(Scenario::Eventually([&] { return s.BlockCount(n) > kTemplateBlocks; }, 180s)) << "node " << n;
    const nlohmann::json mine = s.Rpc(kA, "getblockbyheight", {kTemplateBlocks + 1});
    const nlohmann::json theirs = s.Rpc(n, "getblockbyheight", {kTemplateBlocks + 1});
    ASSERT_TRUE(mine.is_object()) << mine;
    EXPECT_EQ(theirs.value("hash", ""), mine.value("hash", "")) << "node " << n;
  }

  // 2. Wallet A, synced through A, holds one mint per block it has seen; wallet B holds nothing.
  CommandResult syncA = s.Kwo(kA, {"ringwallet-sync", "-walletdir", s.Path("walletA"), "-progress=false"});
  ASSERT_EQ(syncA.status, 0) << syncA.out;
  CommandResult balA = s.Kwo(kA, {"ringwallet-balance", "-walletdir", s.Path("walletA")});
  ASSERT_EQ(balA.status, 0) << balA.out;
  const nlohmann::json repA = LastReport(balA.out);
  ASSERT_TRUE(repA.is_object()) << balA.out;
  const int64_t seen = repA.value("checkpoint_height", int64_t(0));
  EXPECT_GT(seen, kTemplateBlocks);
  EXPECT_EQ(repA["total_decrypted_balance"], SubsidiesUpTo(seen)) << repA;
  EXPECT_EQ(repA["decrypted_outputs"], seen) << repA;
  CommandResult syncB = s.Kwo(kB, {"ringwallet-sync", "-walletdir", s.Path("walletB"), "-progress=false"});
  ASSERT_EQ(syncB.status, 0) << syncB.out;
  EXPECT_EQ(LastReport(syncB.out).value("total_decrypted_balance", uint64_t(1)), 0u) << syncB.out;

  // 3. A sends to B with an automatic fee; A's miner puts the transfer in a block, wallet A sees
  // it confirmed, wallet B receives the amount, and B and C place it in the same block as A.
  const std::string addressB = TemplateAddress("B");
  ASSERT_FALSE(addressB.empty());
  constexpr uint64_t kAmount = 1234567;
  CommandResult send = s.Kwo(kA, {"ringwallet-send", "-walletdir", s.Path("walletA"), "-to", addressB, "-amount",
                                  std::to_string(kAmount)});
  ASSERT_EQ(send.status, 0) << send.out;
  std::smatch m;
  ASSERT_TRUE(std::regex_search(send.out, m, std::regex("txid: ([0-9a-f]{64})\n"))) << send.out;
  const std::string txid = m[1].str();
  auto inBlock = [](const nlohmann::json& st) {
    const std::string loc = st.is_object() ? st.value("location", "") : "";
    return loc == "chain" || loc == "chain_xolunnative";
  };
  nlohmann::json onA;
  ASSERT_TRUE(Scenario::Eventually([&] { return inBlock(onA = s.Rpc(kA, "gettxstatus", {txid})); }, 180s)) << onA;
  const uint64_t txHeight = onA.value("height", uint64_t(0));
  EXPECT_GT(txHeight, uint64_t(kTemplateBlocks));
  for (int n : {kB, kC}) {
    nlohmann::json there;
    EXPECT_TRUE(Scenario::Eventually([&] { return inBlock(there = s.Rpc(n, "gettxstatus", {txid})); }, 180s))
        << "node " << n << ": " << there;
    EXPECT_EQ(there.value("height", uint64_t(0)), txHeight) << "node " << n;
  }
  CommandResult afterSend = s.Kwo(kA, {"ringwallet-balance", "-walletdir", s.Path("walletA"), "-rpc", kRPCURL});
  ASSERT_EQ(afterSend.status, 0) << afterSend.out;
  bool confirmed = false;
  for (const auto& rec : LastReport(afterSend.out).value("recent_sent", nlohmann::json::array())) {
    if (rec.value("txid", "") == txid) confirmed = rec.value("state", "") == "confirmed";
  }
  EXPECT_TRUE(confirmed) << afterSend.out;
  CommandResult received = s.Kwo(kB, {"ringwallet-sync", "-walletdir", s.Path("walletB"), "-progress=false"});
  ASSERT_EQ(received.status, 0) << received.out;
  EXPECT_EQ(LastReport(received.out).value("total_decrypted_balance", uint64_t(0)), kAmount) << received.out;

  // 4. B is killed right after A mined a block, so it may well miss that one, and restarts on the
  // same data directory (taking over the lock its killed self left). A's miner keeps running; it
  // waits while its only peer is gone and goes on once B is back.
  const int64_t before = s.BlockCount(kA);
  ASSERT_TRUE(a->WaitForLine("[Mine] mined height=" + std::to_string(before + 1) + " ", 120s));
  ASSERT_EQ(Scenario::Stop(*b, SIGKILL), 128 + SIGKILL);
  s.Drop(*b);
  b = &s.StartNode(kB, s.Path("b"), bArgs);
  ASSERT_TRUE(b->WaitForLine("node started"));
  ASSERT_TRUE(a->WaitForLine("[Mine] mined height=" + std::to_string(before + 2) + " ", 120s));

  // 5. A restarts without -mine (and on the real clock), so the tips can settle; B and C follow it.
  ASSERT_EQ(Scenario::Stop(*a), 0);
  s.Drop(*a);
  a = &s.StartNode(kA, s.Path("a"), {"-listen", s.ListenAddr(kA, 3)});
  ASSERT_TRUE(a->WaitForLine("node started"));
  const int64_t tip = s.BlockCount(kA);
  const std::string best = s.BestHash(kA);
  ASSERT_GT(tip, before);
  for (int n : {kB, kC}) {
    EXPECT_TRUE(Scenario::Eventually([&] { return s.BlockCount(n) == tip && s.BestHash(n) == best; }, 180s))
        << "node " << n << " at " << s.BlockCount(n) << " " << s.BestHash(n) << ", A at " << tip << " " << best;
  }

  // Wallet A, synced through A, holds every mint of the chain (its own block took the fee back)
  // less the amount sent: nothing lost, nothing counted twice.
  CommandResult viaA = s.Kwo(kA, {"ringwallet-sync", "-walletdir", s.Path("walletA"), "-progress=false"});
  ASSERT_EQ(viaA.status, 0) << viaA.out;
  const nlohmann::json hA = Holdings(LastReport(viaA.out));
  EXPECT_EQ(hA["checkpoint_height"], tip);
  EXPECT_EQ(hA["total_decrypted_balance"], SubsidiesUpTo(tip) - kAmount) << viaA.out;
  // Copies of wallet A's file, each with a fresh database beside it, synced through A and through
  // the restarted B, agree member for member, and with wallet A on the checkpoint and the balance:
  // a fresh database learns of the send from the chain (its input's key image), so the copies do
  // not count the spent input again.
  nlohmann::json fresh[2];
  for (int n : {kA, kB}) {
    const std::string copy = s.Path("walletA-copy" + std::to_string(n));
    fs::create_directories(copy);
    fs::copy_file(s.Path("walletA") + "/ringwallet.json", copy + "/ringwallet.json");
    CommandResult r = s.Kwo(n, {"ringwallet-sync", "-walletdir", copy, "-progress=false"});
    ASSERT_EQ(r.status, 0) << r.out;
    fresh[n == kA ? 0 : 1] = Holdings(LastReport(r.out));
  }
  EXPECT_EQ(fresh[1], fresh[0]);
  EXPECT_EQ(fresh[1]["checkpoint_height"], hA["checkpoint_height"]);
  EXPECT_EQ(fresh[1]["checkpoint_gidx"], hA["checkpoint_gidx"]);
  EXPECT_EQ(fresh[1]["total_decrypted_balance"], hA["total_decrypted_balance"]);

  // Every node stops in order on SIGTERM.
  EXPECT_EQ(Scenario::Stop(c), 0);
  EXPECT_EQ(Scenario::Stop(*b), 0);
  EXPECT_EQ(Scenario::Stop(*a), 0);
}

}  // namespace
}  // namespace kwo::e2e
