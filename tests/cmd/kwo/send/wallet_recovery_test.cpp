// What a wallet knows after a restore from its words, after a send killed at any step, and with two
// sends at once: real `kwo node` processes on a copy of the shared wallet chain, real wallet
// directories, kwo commands as child processes. The crash steps are named by the send's test-only
// stopping points (wallet/send_testhook.h).
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <chrono>
#include <csignal>
#include <fstream>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/hex.h"
#include "cmd/kwo/send/send_fixture.h"
#include "wallet/ringwallet.h"

namespace kwo::cmdtest {
namespace {

using namespace std::chrono_literals;

class WalletRecovery : public RingWalletSend {
 protected:
  // The status once no sent transaction is pending any more (each look refreshes from the node).
  nlohmann::json Settled(const std::string& wallet) {
    nlohmann::json s;
    for (int i = 0; i < 240; ++i) {
      s = Status(wallet, true);
      if (s["pending_outgoing"] == 0) return s;
      std::this_thread::sleep_for(250ms);
    }
    ADD_FAILURE() << "still pending: " << s.dump(2);
    return s;
  }
  // Every stored output: gidx to spent.
  std::map<uint64_t, bool> Outputs(const std::string& wallet) {
    auto w = wallet::OpenRingSQLite(wallet);
    EXPECT_TRUE(w);
    std::map<uint64_t, bool> out;
    const auto all = w->Store->ListRecentOutputs(0).value();
    for (const auto& o : all) out[o.GIDX] = o.IsSpent;
    w->Store->Close();
    return out;
  }
  // A send with a manual fee well above the relay minimum: these tests are about what the wallet
  // records, not about pricing.
  RunResult Send(const std::string& wallet, std::vector<std::string> env = {}, std::vector<std::string> more = {}) {
    std::vector<std::string> args{"ringwallet-send", "-walletdir", wallet, "-to", AddressOf("B"), "-amount",
                                  "100000000", "-fee", "20000000", "-rpc", kRPC};
    args.insert(args.end(), more.begin(), more.end());
    return Kwo(args, std::move(env));
  }
};

// A wallet that sent three transfers, restored from its 24 words the way the README says: one sync
// gives the same balance, spent outputs and spendable outputs, and the restored wallet can send.
TEST_F(WalletRecovery, RestoredWalletKnowsWhatItSpent) {
  const std::string A = CopyA("A1");
  auto miner = StartNode(true, 1);
  ASSERT_EQ(Sync(A).status, 0);
  for (int i = 0; i < 3; ++i) {
    const RunResult r = Send(A);
    ASSERT_EQ(r.status, 0) << r.out;
    Settled(A);
  }
  miner->Signal(SIGTERM);
  ASSERT_EQ(miner->Wait(), 0);
  auto node = StartNode(false);

  const std::string R = dir / "restored";
  const std::string init = ReadAll(Template() + "/A.init");
  const std::string words = LineValue(init, "mnemonic");
  ASSERT_EQ(std::count(words.begin(), words.end(), ' '), 23) << init;
  fs::create_directories(R);
  std::ofstream(R + "/ringwallet.json") << nlohmann::json{{"mnemonic", words}}.dump() << "\n";
  ::chmod((R + "/ringwallet.json").c_str(), 0600);
  const RunResult restored = Kwo({"ringwallet-init", "-walletdir", R});
  ASSERT_EQ(restored.status, 0) << restored.out;
  EXPECT_EQ(LineValue(restored.out, "address"), AddressOf("A"));

  ASSERT_EQ(Sync(A).status, 0);
  const RunResult once = Sync(R);
  ASSERT_EQ(once.status, 0) << once.out;
  const nlohmann::json a = Status(A), r = Status(R);
  EXPECT_EQ(r["checkpoint_height"], a["checkpoint_height"]);
  EXPECT_EQ(r["balance"], a["balance"]);
  EXPECT_EQ(r["spendable_outputs"], a["spendable_outputs"]);
  const std::map<uint64_t, bool> original = Outputs(A);
  EXPECT_EQ(Outputs(R), original);
  EXPECT_EQ(std::count_if(original.begin(), original.end(), [](const auto& o) { return o.second; }), 3);

  const RunResult sent = Send(R);
  EXPECT_EQ(sent.status, 0) << sent.out;
}

// The crash table: a send killed at each of its steps from start to broadcast. After each, one
// sync leaves nothing frozen and nothing pending that the node does not hold, a new send goes
// through, and in the end the balance is exactly what the confirmed transfers left: no output is
// lost and none is spent twice.
TEST_F(WalletRecovery, SendKilledAtAnyStepIsSettledByOneSync) {
  const std::string A = CopyA("A2");
  auto miner = StartNode(true, 1);
  ASSERT_EQ(Sync(A).status, 0);
  const uint64_t start = Status(A)["balance"].get<uint64_t>();
  const char* steps[] = {"start", "locked", "gated", "frozen", "tracked", "built", "recorded", "ready", "broadcast",
                         "updated"};
  for (const char* step : steps) {
    SCOPED_TRACE(step);
    const RunResult killed = Send(A, {std::string("KWO_TEST_SEND_KILL_AT=") + step});
    ASSERT_EQ(killed.status, -1) << killed.out;
    const RunResult sync = Sync(A);
    ASSERT_EQ(sync.status, 0) << sync.out;
    const nlohmann::json s = Settled(A);
    EXPECT_EQ(s["frozen_outputs"], 0) << s.dump(2);
    const RunResult next = Send(A);
    ASSERT_EQ(next.status, 0) << next.out;
    EXPECT_EQ(JSONAfter(next.out, "vweight: ")["accepted"], true) << next.out;
    Settled(A);
  }
  miner->Signal(SIGTERM);
  ASSERT_EQ(miner->Wait(), 0);
  auto node = StartNode(false);
  ASSERT_EQ(Sync(A).status, 0);
  const nlohmann::json s = Settled(A);
  EXPECT_EQ(s["frozen_outputs"], 0);

  auto w = wallet::OpenRingSQLite(A);
  ASSERT_TRUE(w);
  const auto sent = w->Store->ListSentTransactions(0).value();
  w->Store->Close();
  uint64_t paid = 0;
  int confirmed = 0;
  for (const auto& t : sent) {
    if (t.State != "confirmed") continue;
    paid += t.SentAmount + t.Fee;
    ++confirmed;
  }
  // Ten new sends, and the two killed after their broadcast, which the node went on to confirm.
  EXPECT_EQ(confirmed, 12);
  EXPECT_EQ(s["balance"].get<uint64_t>(), start - paid);
}

// A send killed after it recorded its transaction and before the node had it, run again with its
// key: the recorded transaction goes out then, whether or not a sync released its input meanwhile
// or a first retry found no node, and the payee is paid once per key. A recorded transaction
// whose input the wallet spent elsewhere meanwhile is reported as not sent, with a failing status.
TEST_F(WalletRecovery, SendKilledBeforeItsBroadcastIsSentOnceByItsKey) {
  const std::string A = CopyA("A4"), B = dir / "B";
  auto miner = StartNode(true, 1);
  ASSERT_EQ(Sync(A).status, 0);
  const std::vector<std::string> kill{"KWO_TEST_SEND_KILL_AT=recorded"};
  struct Case {
    const char* key;
    bool syncBetween;
    bool nodeAwayFirst;
  };
  const auto killedAndRepeated = [&](const Case& c) {
    SCOPED_TRACE(c.key);
    const std::vector<std::string> key{"-idempotency-key", c.key};
    const RunResult killed = Send(A, kill, key);
    ASSERT_EQ(killed.status, -1) << killed.out;
    if (c.syncBetween) {
      ASSERT_EQ(Sync(A).status, 0);
    }
    if (c.nodeAwayFirst) {
      std::vector<std::string> away = key;
      away.insert(away.end(), {"-rpc", "http://127.0.0.1:9/"});
      const RunResult unanswered = Send(A, {}, away);
      EXPECT_EQ(unanswered.status, 1) << unanswered.out;
      EXPECT_NE(unanswered.out.find("was not sent: the node did not say whether it has it"), std::string::npos)
          << unanswered.out;
    }
    const RunResult again = Send(A, {}, key);
    ASSERT_EQ(again.status, 0) << again.out;
    const nlohmann::json rep = JSONAfter(again.out);
    EXPECT_TRUE(rep.value("rebroadcast", false)) << again.out;
    EXPECT_TRUE(rep.value("accepted", false)) << again.out;
    EXPECT_EQ(rep.value("txid", ""), LineValue(again.out, "txid")) << again.out;
    Settled(A);
    // Once the node has it, the key only reports it.
    const RunResult reported = Send(A, {}, key);
    ASSERT_EQ(reported.status, 0) << reported.out;
    EXPECT_FALSE(JSONAfter(reported.out).contains("rebroadcast")) << reported.out;
    EXPECT_EQ(JSONAfter(reported.out).value("state", ""), "confirmed") << reported.out;
  };
  ASSERT_NO_FATAL_FAILURE(killedAndRepeated({"order-1", false, false}));

  // B now holds one output. A send of it is killed after its record and released by a sync; the
  // output then goes to another send. The key finds nothing it may send.
  ASSERT_EQ(Sync(B).status, 0);
  ASSERT_EQ(Status(B)["spendable_outputs"], 1);
  const auto fromB = [&](std::vector<std::string> env, std::vector<std::string> more) {
    std::vector<std::string> args{"ringwallet-send", "-walletdir", B, "-to", AddressOf("A"), "-amount", "1000",
                                  "-fee", "20000000", "-rpc", kRPC};
    args.insert(args.end(), more.begin(), more.end());
    return Kwo(args, std::move(env));
  };
  const RunResult killedB = fromB(kill, {"-idempotency-key", "refund-1"});
  ASSERT_EQ(killedB.status, -1) << killedB.out;
  ASSERT_EQ(Sync(B).status, 0);
  const RunResult other = fromB({}, {});
  ASSERT_EQ(other.status, 0) << other.out;
  Settled(B);
  const RunResult spent = fromB({}, {"-idempotency-key", "refund-1"});
  EXPECT_EQ(spent.status, 1) << spent.out;
  EXPECT_NE(spent.out.find("was not sent: the node does not have it and its inputs are spent"), std::string::npos)
      << spent.out;

  ASSERT_NO_FATAL_FAILURE(killedAndRepeated({"order-2", true, false}));
  ASSERT_NO_FATAL_FAILURE(killedAndRepeated({"order-3", false, true}));
  // Three payments to B, each once, less what B sent.
  ASSERT_EQ(Sync(B).status, 0);
  EXPECT_EQ(Status(B)["balance"], 3 * 100000000u - 1000 - 20000000);
}

// Two sends of one wallet at once: the second is refused while the first holds its input, a sync
// meanwhile releases nothing of the first, and the first goes through tracking exactly its input.
TEST_F(WalletRecovery, ConcurrentSendsOfOneWallet) {
  const std::string A = CopyA("A3");
  auto node = StartNode(false);
  ASSERT_EQ(Sync(A).status, 0);
  const std::vector<std::string> args{KwoBinary(), "ringwallet-send", "-walletdir", A, "-to", AddressOf("B"),
                                      "-amount", "100000000", "-fee", "20000000", "-rpc", kRPC};
  RigProcess first("", args, dir / "first.log",
                   {std::string("KWO_RPC_TOKEN=") + kToken, "KWO_TEST_SEND_PAUSE_AT=built"});
  ASSERT_TRUE(first.WaitForLine("send paused at built")) << first.Log();

  const RunResult second = Send(A);
  EXPECT_EQ(second.status, 1);
  EXPECT_EQ(second.out,
            "ringwallet send error: another ringwallet-send is running on this wallet; wait for it to finish and send "
            "again\n");
  ASSERT_EQ(Sync(A).status, 0);
  EXPECT_EQ(Status(A)["frozen_outputs"], 1);

  first.Signal(SIGCONT);
  ASSERT_EQ(first.Wait(), 0) << first.Log();
  const std::string txid = LineValue(first.Log(), "txid");
  Hash32 id{};
  ASSERT_TRUE(HexDecode32(txid)) << first.Log();
  id = *HexDecode32(txid);
  auto w = wallet::OpenRingSQLite(A);
  ASSERT_TRUE(w);
  const auto tracked = w->Store->ListTrackedInputs(id).value();
  const auto raw = w->Store->ListSentTransactions(0).value();
  w->Store->Close();
  ASSERT_EQ(raw.size(), 1u);
  ASSERT_EQ(tracked.size(), 1u);
  EXPECT_EQ(tracked[0].KeyImage.size(), 32u);
  EXPECT_EQ(Status(A)["pending_outgoing"], 1);
}

}  // namespace
}  // namespace kwo::cmdtest
