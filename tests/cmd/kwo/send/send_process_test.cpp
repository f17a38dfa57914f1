// ringwallet-send as kwo processes against `kwo node` processes on a copy of the shared wallet
// chain (64 blocks minted to wallet A). Each program runs under `unshare -n`, so the node's default
// ports on 127.0.0.1 are the test's own. The mining node runs on a fake clock that starts one
// spacing after the chain's last block and runs fast, so the blocks it mines stay at the easy limit.
#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "cmd/kwo/send/send_fixture.h"
#include "wallet/ringwallet.h"

namespace kwo::cmdtest {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// The main road: a send is broadcast and tracked, blocks the next send while pending, is reused by
// its key, confirms once mined, pays B and returns A's change.
TEST_F(RingWalletSend, SendConfirmsAndReturnsTheChange) {
  const std::string A = dir / "A", B = dir / "B", to = AddressOf("B");
  uint64_t before = 0;
  std::string txid, raw;
  {
    auto node = StartNode(false);
    ASSERT_EQ(Sync(A).status, 0);
    before = Status(A)["balance"].get<uint64_t>();

    const RunResult sent = Kwo({"ringwallet-send", "-walletdir", A, "-to", to, "-amount", "100000000",
                                "-idempotency-key", "k", "-rpc", kRPC});
    ASSERT_EQ(sent.status, 0) << sent.out;
    txid = LineValue(sent.out, "txid");
    ASSERT_EQ(txid.size(), 64u) << sent.out;
    EXPECT_FALSE(LineValue(sent.out, "fee").empty());
    EXPECT_FALSE(LineValue(sent.out, "vweight").empty());
    const nlohmann::json rep = JSONAfter(sent.out, "vweight: ");
    EXPECT_EQ(rep["accepted"], true) << sent.out;
    EXPECT_EQ(rep["location"], "mempool_v21") << sent.out;

    // The pending send holds the gate, for a quote too.
    for (bool quote : {false, true}) {
      std::vector<std::string> args{"ringwallet-send", "-walletdir", A, "-to", to, "-amount", "5", "-rpc", kRPC};
      if (quote) args.push_back("-quote-only");
      const RunResult again = Kwo(args);
      EXPECT_EQ(again.status, 1) << again.out;
      EXPECT_EQ(again.out,
                "ringwallet send error: wallet has pending outgoing tx; wait for confirmation and run ringwallet-sync "
                "before sending again\n");
    }
    // The key returns the first send, whatever the other options say, and builds nothing.
    const RunResult reuse = Kwo({"ringwallet-send", "-walletdir", A, "-to", to, "-amount", "7", "-idempotency-key",
                                 "k", "-rpc", kRPC});
    ASSERT_EQ(reuse.status, 0) << reuse.out;
    EXPECT_EQ(LineValue(reuse.out, "txid"), txid);
    const nlohmann::json again = JSONAfter(reuse.out);
    EXPECT_EQ(again["idempotent_reuse"], true);
    EXPECT_EQ(again["txid"], txid);
    EXPECT_EQ(Status(A)["recent_sent"].size(), 1u);

    // The node keeps no pool across a restart; the wallet keeps the raw transaction.
    auto opened = wallet::OpenRingSQLite(A);
    ASSERT_TRUE(opened);
    raw = opened->Store->ListSentTransactions(1).value().at(0).RawTxHex;
    opened->Store->Close();
    node->Signal(SIGTERM);
    ASSERT_EQ(node->Wait(), 0);
  }

  auto miner = StartNode(true);
  const std::string rawFile = dir / "main.hex";
  std::ofstream(rawFile) << raw << "\n";
  const RunResult rebroadcast = Kwo({"ringwallet-send", "-broadcast-only", rawFile, "-rpc", kRPC});
  ASSERT_EQ(rebroadcast.status, 0) << rebroadcast.out;
  EXPECT_EQ(JSONAfter(rebroadcast.out)["accepted"], true);

  // Each look refreshes the record from the node; the mined block settles it.
  nlohmann::json status;
  for (int i = 0; i < 120; ++i) {
    status = Status(A, true);
    if (status["recent_sent"][0]["state"] == "confirmed") break;
    std::this_thread::sleep_for(500ms);
  }
  ASSERT_EQ(status["recent_sent"][0]["state"], "confirmed") << status.dump(2);
  EXPECT_EQ(status["pending_outgoing"], 0);
  EXPECT_EQ(status["frozen_outputs"], 0);

  ASSERT_EQ(Sync(B).status, 0);
  EXPECT_EQ(Status(B)["balance"], 100000000u);
  ASSERT_EQ(Sync(A).status, 0);
  const uint64_t fee = status["recent_sent"][0]["fee"].get<uint64_t>();
  EXPECT_EQ(Status(A)["balance"].get<uint64_t>(), before - 100000000 - fee);

  // A build-only send: recorded, released, broadcast later from its file.
  const RunResult built = Kwo({"ringwallet-send", "-walletdir", A, "-to", to, "-amount", "50000000",
                               "-build-only", "-rpc", kRPC});
  ASSERT_EQ(built.status, 0) << built.out;
  const std::string hex = LineValue(built.out, "raw_xolunnative_tx");
  EXPECT_EQ(built.out.rfind("txid: ", 0), 0u) << built.out;
  EXPECT_EQ(std::count(built.out.begin(), built.out.end(), '\n'), 4) << built.out;
  const nlohmann::json rec = LastSent(A, LineValue(built.out, "txid"));
  EXPECT_EQ(rec["state"], "built");
  EXPECT_EQ(rec["last_status"], "local-build");
  EXPECT_EQ(Status(A)["frozen_outputs"], 0);

  const std::string longer = dir / "longer.hex";
  std::ofstream(longer) << hex << "00";
  const RunResult trailing = Kwo({"ringwallet-send", "-broadcast-only", longer, "-rpc", kRPC});
  EXPECT_EQ(trailing.status, 1);
  EXPECT_EQ(trailing.out, "ringwallet send error: unexpected trailing data in raw xolunnative tx\n");
  const std::string file = dir / "b.hex";
  std::ofstream(file) << "  " << hex << "\n";
  const RunResult bcast = Kwo({"ringwallet-send", "-broadcast-only", file, "-rpc", kRPC});
  ASSERT_EQ(bcast.status, 0) << bcast.out;
  EXPECT_EQ(JSONAfter(bcast.out)["accepted"], true);
  EXPECT_EQ(JSONAfter(bcast.out)["txid"], LineValue(built.out, "txid"));
}

// Sends that end without a transaction on its way: what each prints, what it records, and that no
// output stays frozen. Each runs on its own copy of wallet A.
TEST_F(RingWalletSend, EveryEndReleasesItsInputs) {
  auto node = StartNode(false);
  const std::string to = AddressOf("B");
  FrontNode refusing(nlohmann::json{{"accepted", false}, {"state", "rejected"}});
  FrontNode spentOnChain(nullptr, -26, "rejected: key_image_chain_conflict: duplicate key image");
  const std::string refused = "node did not accept the transaction: state=rejected";
  struct Case {
    const char* name;
    std::vector<std::string> args;
    std::string rpc;   // empty: the node
    int status;
    std::string line;  // a line the output holds
    std::string state, lastStatus, lastError;  // the newest record; state empty: none
    int spentBySend;  // outputs the send left spent
  } cases[] = {
      {"no recipient", {"-amount", "5"}, "", 1, "usage: -to <ring address> -amount <atomic units> [-memo text]", "", "",
       "", 0},
      {"fee cap", {"-to", to, "-amount", "100000000", "-max-auto-fee", "1"}, "", 1,
       "exceeds max-auto-fee 1", "", "", "", 0},
      {"node not ready in time", {"-to", to, "-amount", "100000000", "-wait-ready", "0"}, "", 1,
       "ringwallet send error: context deadline exceeded", "rejected", "broadcast-failed", "context deadline exceeded",
       0},
      {"local build", {"-to", to, "-amount", "100000000", "-mode", "datadir", "-fee", "0", "-datadir", dir / "data"},
       "", 0, "raw_xolunnative_tx: ", "built", "local-build", "", 0},
      {"refused without an error object", {"-to", to, "-amount", "100000000"}, refusing.URL(), 1,
       "ringwallet send error: " + refused, "rejected", "broadcast-failed", refused, 0},
      {"refused, then built locally", {"-to", to, "-amount", "100000000", "-mode", "auto", "-datadir", dir / "data"},
       refusing.URL(), 0, "rpc send fallback: " + refused, "built", "local-build", "", 0},
      {"input already spent on chain", {"-to", to, "-amount", "100000000"}, spentOnChain.URL(), 1,
       "ringwallet send error: node rejected the transaction because an output it spends is already spent on chain; "
       "that output is now marked spent in the wallet, send again",
       "rejected", "broadcast-failed", "key_image_chain_conflict", 1},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string A = CopyA("A" + std::to_string(n++));
    const std::string rpc = c.rpc.empty() ? kRPC : c.rpc;
    ASSERT_EQ(Sync(A).status, 0);
    const int64_t spendable = Status(A)["spendable_outputs"].get<int64_t>();
    std::vector<std::string> args{"ringwallet-send", "-walletdir", A, "-rpc", rpc};
    args.insert(args.end(), c.args.begin(), c.args.end());
    const RunResult r = Kwo(args);
    EXPECT_EQ(r.status, c.status) << r.out;
    EXPECT_NE(r.out.find(c.line), std::string::npos) << r.out;
    const nlohmann::json s = Status(A);
    EXPECT_EQ(s["frozen_outputs"], 0) << r.out;
    EXPECT_EQ(s["spendable_outputs"].get<int64_t>(), spendable - c.spentBySend);
    const nlohmann::json rec = LastSent(A, LineValue(r.out, "txid"));
    if (c.state.empty()) {
      EXPECT_TRUE(rec.is_null()) << rec.dump();
      continue;
    }
    ASSERT_FALSE(rec.is_null());
    EXPECT_EQ(rec["state"], c.state);
    EXPECT_EQ(rec["last_status"], c.lastStatus);
    EXPECT_NE(rec["last_error"].get<std::string>().find(c.lastError), std::string::npos) << rec.dump();
    if (c.lastStatus == "local-build" && std::string(c.name) == "local build") {
      EXPECT_EQ(rec["fee"], 10000);
      EXPECT_EQ(LineValue(r.out, "txid"), rec["txid"]);
    }
  }

  // A quote reports the memo's bytes and leaves nothing frozen.
  const std::string A = CopyA("Q");
  ASSERT_EQ(Sync(A).status, 0);
  const RunResult q = Kwo({"ringwallet-send", "-walletdir", A, "-rpc", kRPC, "-to", to, "-amount", "100000000",
                           "-quote-only", "-memo", "\xC3\xA9\xC3\xA9\xC3\xA9"});
  ASSERT_EQ(q.status, 0) << q.out;
  const nlohmann::json quote = JSONAfter(q.out)["quote"];
  EXPECT_EQ(quote["memo_max_bytes"], 240) << q.out;
  EXPECT_EQ(quote["memo_bytes"], 6);
  EXPECT_GT(quote["estimated_fee"].get<uint64_t>(), 0u);
  EXPECT_EQ(Status(A)["frozen_outputs"], 0);
  EXPECT_EQ(Status(A)["pending_outgoing"], 0);
}

// Consecutive automatic-fee sends on a mining node, each confirmed in a block that carries it (so
// the node's fee-rate samples come from real transfers): every quote is the fee the send then
// pays, and no automatic fee grows from one block to the next.
TEST_F(RingWalletSend, AutomaticFeesHoldFromBlockToBlock) {
  auto miner = StartNode(true);
  const std::string A = dir / "A", to = AddressOf("B");
  std::vector<uint64_t> fees;
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE("send " + std::to_string(round));
    ASSERT_EQ(Sync(A).status, 0);
    const RunResult quote =
        Kwo({"ringwallet-send", "-walletdir", A, "-to", to, "-amount", "1000", "-quote-only", "-rpc", kRPC});
    ASSERT_EQ(quote.status, 0) << quote.out;
    const nlohmann::json q = JSONAfter(quote.out)["quote"];
    ASSERT_TRUE(q.is_object()) << quote.out;
    const RunResult sent = Kwo({"ringwallet-send", "-walletdir", A, "-to", to, "-amount", "1000", "-rpc", kRPC});
    ASSERT_EQ(sent.status, 0) << sent.out;
    const uint64_t fee = std::stoull(LineValue(sent.out, "fee"));
    EXPECT_EQ(fee, q["estimated_fee"].get<uint64_t>()) << "the quoted fee is the fee paid";
    EXPECT_EQ(JSONAfter(sent.out, "vweight: ")["accepted"], true) << sent.out;
    if (!fees.empty()) {
      EXPECT_LE(fee, 2 * fees.back()) << "grew more than twofold in one block";
      EXPECT_LE(fee, 2 * fees.front()) << "grew more than twofold over the run";
    }
    fees.push_back(fee);

    const std::string txid = LineValue(sent.out, "txid");
    nlohmann::json rec;
    for (int i = 0; i < 240; ++i) {
      const nlohmann::json status = Status(A, true);
      for (const auto& r : status["recent_sent"]) {
        if (r["txid"] == txid) rec = r;
      }
      if (rec.is_object() && rec["state"] == "confirmed") break;
      std::this_thread::sleep_for(250ms);
    }
    ASSERT_EQ(rec["state"], "confirmed") << rec.dump(2);
    EXPECT_EQ(rec["fee"].get<uint64_t>(), fee);
  }
}

// What the commands say when they are given something they cannot use: each names what is wrong
// and the form it expects (a node address that is only a port, a token the node refuses, a
// recipient that is no address, a zero amount), and shell takes -rpc in both forms.
TEST_F(RingWalletSend, CommandsSayWhatIsWrong) {
  auto node = StartNode(false);
  const std::string right = dir / "rpc.token", wrong = dir / "wrong.token";
  std::ofstream(right) << kToken << "\n";
  std::ofstream(wrong) << "not-the-token\n";
  const std::string shellInput = dir / "shell.in";
  std::ofstream(shellInput) << "status\nexit\n";
  const std::string A = dir / "A";
  const std::string bareport =
      "-rpc \"33555\": give the node's address as host:port (127.0.0.1:33555) or as its URL (http://127.0.0.1:33555/)";
  const std::string refused = "unauthorized: the node refused the RPC token (check that it is the node's token)";
  struct Case {
    const char* name;
    std::vector<std::string> args;
    bool shell;
    int status;
    std::string line;  // a line the output (standard output and error) holds
  } cases[] = {
      {"shell -rpc host:port", {"shell", "-rpc", "127.0.0.1:33555", "-rpc-token-file", right}, true, 0, "(Fee Market)"},
      {"shell -rpc URL", {"shell", "-rpc", kRPC, "-rpc-token-file", right}, true, 0, "(Fee Market)"},
      {"shell, a bare port", {"shell", "-rpc", "33555"}, true, 1, "ERR: " + bareport},
      {"peers, a bare port", {"peers", "-rpc", "33555"}, false, 1, bareport},
      {"sync, a bare port", {"ringwallet-sync", "-walletdir", A, "-rpc", "33555", "-progress=false"}, false, 1,
       "ringwallet sync error: " + bareport},
      {"shell, token refused", {"shell", "-rpc-token-file", wrong}, true, 0, "ERR: " + refused},
      {"peers, token refused", {"peers", "-rpc-token-file", wrong}, false, 1, refused},
      {"sync, token refused", {"ringwallet-sync", "-walletdir", A, "-rpc-token-file", wrong, "-progress=false"}, false,
       1, refused},
      {"send to no address", {"ringwallet-send", "-walletdir", A, "-to", "kwo1no!address", "-amount", "5", "-rpc", kRPC},
       false, 1,
       "ringwallet send error: -to is not a valid ring address: invalid charset (a ring address is the whole "
       "\"address:\" line that ringwallet-init prints)"},
      {"send of nothing", {"ringwallet-send", "-walletdir", A, "-to", AddressOf("B"), "-amount", "0", "-rpc", kRPC},
       false, 1,
       "ringwallet send error: the amount must be positive: -amount takes base units, 100000000 to a coin\n"
       "usage: -to <ring address> -amount <atomic units> [-memo text]"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const RunResult r = RunKwo(c.args, {std::string("KWO_RPC_TOKEN=") + kToken}, c.shell ? shellInput : "/dev/null");
    const std::string all = r.out + r.err;
    EXPECT_EQ(r.status, c.status) << all;
    EXPECT_NE(all.find(c.line), std::string::npos) << all;
    EXPECT_EQ(all.find("pass -rpc-token-file"), std::string::npos) << all;
    EXPECT_EQ(all.find("decod"), std::string::npos) << all;
  }
}

// Against a node that requires its token, every command that talks to it says so when the token
// is missing, and works with -rpc-token-file.
TEST_F(RingWalletSend, CommandsWithoutTheTokenSayUnauthorized) {
  auto node = StartNode(false);
  const std::string tokenFile = dir / "rpc.token";
  std::ofstream(tokenFile) << kToken << "\n";
  const std::string shellInput = dir / "shell.in";
  std::ofstream(shellInput) << "status\nexit\n";
  const std::string A = dir / "A";
  const std::string unauthorized = "unauthorized (pass -rpc-token-file)";
  struct Case {
    const char* name;
    std::vector<std::string> args;
    bool shell;
    int status;       // without the token
    std::string with; // a line the output holds with -rpc-token-file
  } cases[] = {
      {"peers", {"peers"}, false, 1, "(no peers)"},
      {"mempool", {"mempool"}, false, 1, "txs=0 bytes=0"},
      {"ringwallet-sync", {"ringwallet-sync", "-walletdir", A, "-progress=false"}, false, 1, "discovered_outputs:"},
      {"ringwallet-balance", {"ringwallet-balance", "-walletdir", A, "-rpc", kRPC}, false, 1, "\"balance\""},
      {"ringwallet-rescan", {"ringwallet-rescan", "-walletdir", A, "-progress=false"}, false, 1, "rescanned_outputs:"},
      {"ringwallet-autosync", {"ringwallet-autosync", "-walletdir", A, "-oneshot", "-wait-ready", "1s"}, false, 1,
       "autosync wallet balance="},
      // A quote that fails still ends normally: its error is in the document.
      {"ringwallet-send", {"ringwallet-send", "-walletdir", A, "-to", AddressOf("B"), "-amount", "1000",
                           "-quote-only"}, false, 0, "\"estimated_fee\""},
      {"shell status", {"shell"}, true, 0, "(Fee Market)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string in = c.shell ? shellInput : "/dev/null";
    const RunResult without = RunKwo(c.args, {}, in);
    EXPECT_NE((without.out + without.err).find(unauthorized), std::string::npos) << without.out << without.err;
    EXPECT_EQ((without.out + without.err).find("decoding failed"), std::string::npos) << without.out << without.err;
    EXPECT_EQ(without.status, c.status) << without.out << without.err;

    std::vector<std::string> args = c.args;
    args.insert(args.begin() + 1, {"-rpc-token-file", tokenFile});
    const RunResult with = RunKwo(args, {}, in);
    EXPECT_EQ(with.status, 0) << with.out << with.err;
    EXPECT_NE(with.out.find(c.with), std::string::npos) << with.out << with.err;
    EXPECT_EQ((with.out + with.err).find(unauthorized), std::string::npos) << with.out << with.err;
  }
}

}  // namespace
}  // namespace kwo::cmdtest
