// The engine's wallet road on a real node: a `kwo node` serves a copy of the shared chain (64
// blocks paying wallet A), wallet A's files lie in a wallet record's directory, and the service
// scans them through the node's RPC like the runtime pass does.
#include <gtest/gtest.h>

#include <ctime>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>

#include "support/build_paths.h"
#include "consensus/consensus.h"
#include "p2p/netns_rig.h"
#include "params/params.h"
#include "product/service/service.h"
#include "product/service_node/wallet_chain_node.h"
#include "product/support/fake_ring_wallet.h"
#include "product/support/schema_list.h"
#include "base/hex.h"
#include "addr/addr.h"
#include "stealth/stealth.h"
#include "wallet/send.h"
#include "wallet/txbuilder/txbuilder.h"
#include "support/fake_clock.h"
#include "support/tempdir.h"

namespace kwo::product::service {
namespace {

namespace fs = std::filesystem;

TEST(MerchantRoad, SyncWalletOnARealNode) {
  // The node listens on its default ports, which only a namespace of the test's own makes safe.
  if (const std::string why = p2p::testing::NetnsRig::Unavailable(); !why.empty()) GTEST_SKIP() << why;
  // The node up, and a server-held wallet: wallet A's files copied into the record's directory.
  product::testing::NodeWithWalletA rig;
  ASSERT_NO_FATAL_FAILURE(rig.Start());

  auto status = rig.svc->SyncWallet(rig.merchant, rig.held.id);
  ASSERT_TRUE(status) << status.error().message();
  const params::ChainParams p = params::Active("mainnet");
  uint64_t subsidies = 0;
  for (int64_t h = 1; h <= 64; ++h) subsidies += static_cast<uint64_t>(consensus::Subsidy(p, h));
  EXPECT_EQ((*status)["balance"], subsidies);
  EXPECT_EQ((*status)["spendable_outputs"], 64);
  EXPECT_EQ((*status)["checkpoint_height"], 64);

  auto events = rig.svc->Store().ListEvents(rig.merchant, 0).value();
  int synced = 0;
  for (const store::Event& e : events) {
    if (e.Type != "wallet.synced") continue;
    ++synced;
    EXPECT_NE(e.PayloadJSON.find(R"("discovered_outputs":64)"), std::string::npos) << e.PayloadJSON;
  }
  EXPECT_EQ(synced, 1);

  // A second scan finds nothing new and the status is unchanged, so no new announcement.
  ASSERT_TRUE(rig.svc->SyncWallet(rig.merchant, rig.held.id));
  int changed = 0;
  events = rig.svc->Store().ListEvents(rig.merchant, 0).value();
  for (const store::Event& e : events) changed += e.Type == "wallet.status_changed";
  EXPECT_EQ(changed, 1);

  rig.node->Signal(SIGTERM);
  EXPECT_EQ(rig.node->Wait(), 0);
}

// Quotes, builds and releases from wallet A through the node, by the real adapter and by the
// scripted stand-in holding the same outputs: both must answer alike.
TEST(MerchantRoad, SendContractOnARealNode) {
  if (const std::string why = p2p::testing::NetnsRig::Unavailable(); !why.empty()) GTEST_SKIP() << why;
  kwo::testing::TempDir dir;
  const fs::path tpl = ::kwo::testing::BuildDir() + "/fixtures/wallet-chain";
  fs::copy(tpl / "data", fs::path(dir / "data"), fs::copy_options::recursive);
  fs::copy(tpl / "A", fs::path(dir / "A"), fs::copy_options::recursive);
  p2p::testing::RigProcess node("", product::testing::WalletChainNodeArgs(dir.path()), dir / "node.log");
  ASSERT_TRUE(node.Started());
  ASSERT_TRUE(node.WaitForLine("rpc started addr=127.0.0.1:33555"));
  std::shared_ptr<rpcclient::Client> client = rpcclient::Client::New("http://127.0.0.1:33555", "", std::chrono::seconds(30));
  const std::string realDir = dir / "A";
  const std::string to = wallet::LoadRingWallet(wallet::RingWalletPath((tpl / "B").string())).value().Address;

  std::unique_ptr<RingWalletOps> real = NewRingWalletAdapter();
  ASSERT_TRUE(real->SyncRingWalletFromSource(client.get(), realDir, 0, 0).ok());
  const std::vector<wallet::store::OwnedOutput> outputs = real->ListRecentOutputs(realDir, 0).value();
  ASSERT_EQ(outputs.size(), 64u);
  uint64_t largest = 0;
  for (const auto& o : outputs) largest = std::max(largest, o.Amount);

  product::testing::FakeRingWallet fake;
  const std::string fakeDir = dir / "fake";
  fake.AddWallet(fakeDir);
  fake.AddOutputs(fakeDir, outputs);
  {
    // The stand-in's fee diagnosis is the node's own for a real build.
    wallet::BuiltSend probe = real->BuildXolunNativeFromWalletRPCWithMemo(client.get(), realDir, to, 1000, 0, "");
    ASSERT_TRUE(probe.ok()) << probe.Err->message();
    fake.ScriptDiagnosis(real->EstimateAutoFeeForTxDetailed(client.get(), &*probe.Tx, 1.1).value());
    ASSERT_TRUE(real->ClearRingWalletFrozenForTx(realDir, probe.TxID));
  }

  constexpr uint64_t kAmount = 1000, kFee = 50000;
  struct Side {
    const char* name;
    RingWalletOps* ops;
    std::string dir;
  } sides[] = {{"real", real.get(), realDir}, {"fake", &fake, fakeDir}};
  for (const Side& side : sides) {
    SCOPED_TRACE(side.name);
    RingWalletOps& ops = *side.ops;
    auto frozen = [&] { return ops.RingWalletStatus(side.dir).value().at("frozen_outputs").get<int64_t>(); };

    const wallet::RingSendQuote q =
        ops.QuoteXolunNativeFromWalletRPC(client.get(), side.dir, to, kAmount, kFee, 1.1, 0, "order 7").value();
    EXPECT_EQ(q.EstimatedFee, kFee);
    EXPECT_EQ(q.EstimatedTotal, kAmount + kFee);
    EXPECT_EQ(q.MemoBytes, 7);
    EXPECT_EQ(q.MemoMaxBytes, 240);
    EXPECT_GT(q.VWeight, 0u);
    EXPECT_EQ(frozen(), 0);

    wallet::BuiltSend b = ops.BuildXolunNativeFromWalletRPCWithMemo(client.get(), side.dir, to, kAmount, kFee, "");
    ASSERT_TRUE(b.ok()) << b.Err->message();
    EXPECT_EQ(b.Tx->TxID(), b.TxID);
    EXPECT_EQ(frozen(), 1);
    const auto inputs = ops.ListRingWalletSentInputsForTx(side.dir, b.TxID).value();
    ASSERT_EQ(inputs.size(), 1u);
    EXPECT_GE(inputs[0].Amount, kAmount + kFee);
    ASSERT_TRUE(ops.ClearRingWalletFrozenForTx(side.dir, b.TxID));
    EXPECT_EQ(frozen(), 0);

    // No single output covers it: the shortage names the amounts, and nothing stays frozen.
    wallet::BuiltSend short_ =
        ops.BuildXolunNativeFromWalletRPCWithMemo(client.get(), side.dir, to, largest, kFee, "");
    ASSERT_FALSE(short_.ok());
    EXPECT_TRUE(Is(*short_.Err, wallet::txbuilder::ErrInsufficientFunds));
    // The shortage says what the wallet has and that no single output reaches the need.
    EXPECT_NE(short_.Err->message().find("need=" + std::to_string(largest + kFee) + " have="), std::string::npos)
        << short_.Err->message();
    EXPECT_NE(short_.Err->message().find("(largest spendable output " + std::to_string(largest) + ";"),
              std::string::npos)
        << short_.Err->message();
    EXPECT_EQ(frozen(), 0);

    auto capped = ops.QuoteXolunNativeFromWalletRPC(client.get(), side.dir, to, kAmount, 0, 1.1, 1, "");
    ASSERT_FALSE(capped);
    EXPECT_TRUE(Is(capped.error(), wallet::ErrAutoFeeExceedsMax));
    EXPECT_EQ(capped.error().message().rfind("auto fee ", 0), 0u);
    EXPECT_TRUE(capped.error().message().ends_with(" exceeds max-auto-fee 1")) << capped.error().message();
    EXPECT_EQ(frozen(), 0);

    // The builder takes one input, so no consolidation of several outputs builds, and none stays frozen.
    auto plan = ops.PlanAutoPreparationRPC(client.get(), side.dir, largest * 3, 1.1, 0, 4, 0, nullptr);
    ASSERT_FALSE(plan);
    EXPECT_TRUE(Is(plan.error(), wallet::ErrPreparationNoBatch)) << plan.error().message();
    auto dry = ops.CanPrepareWalletRPC(client.get(), side.dir, largest * 3, 1.1, 0, 4, nullptr);
    ASSERT_FALSE(dry);
    EXPECT_EQ(dry.error().message(), "no preparation batch fits current policy");
    EXPECT_EQ(frozen(), 0);

    EXPECT_EQ(ops.BuildXolunNativeFromWalletRPCWithMemo(nullptr, side.dir, to, 1, 0, "").Err->message(),
              "nil rpc client");
    EXPECT_EQ(ops.QuoteXolunNativeFromWalletRPC(nullptr, side.dir, to, 1, 0, 1.1, 0, "").error().message(),
              "nil rpc client");
  }
  node.Signal(SIGTERM);
  EXPECT_EQ(node.Wait(), 0);
}

// The shared chain's blocks lie 600 s apart from a day after genesis.
constexpr int64_t kLastBlockTime = 1736640000 + 86400 + 64 * 600;

// A third party's address, so that mined blocks change neither wallet's balance.
std::string minerAddress() {
  const params::ChainParams p = params::Active("mainnet");
  const Bytes key = stealth::MLKEM768KeypairFromSeed(Bytes(64, 0x42)).value().public_key;
  return addr::EncodeRingAddress(&p, addr::RingAddress{key}).value();
}

// A node on the chain copied to dir/data; with mine, mining solo on a fake clock that starts one
// spacing after the chain's last block and runs 200 times fast, so its blocks stay at the easy limit.
std::unique_ptr<p2p::testing::RigProcess> startNode(const fs::path& dir, bool mine, const std::string& log) {
  std::vector<std::string> argv = product::testing::WalletChainNodeArgs(dir);
  std::vector<std::string> env{"KWO_RPC_TOKEN=road-token"};
  if (mine) {
    argv.insert(argv.end(), {"-mine", "-mine-address", minerAddress(), "-require-peers-for-mining=false",
                             "-mine-every", "3s", "-mine-startup-jitter", "0", "-mine-tick-jitter", "0"});
    for (auto& e : kwo::testing::FakeClockEnv(kLastBlockTime + 600, 200)) env.push_back(std::move(e));
  }
  auto n = std::make_unique<p2p::testing::RigProcess>("", argv, dir / log, env);
  EXPECT_TRUE(n->Started());
  EXPECT_TRUE(n->WaitForLine("rpc started addr=127.0.0.1:33555"));
  return n;
}

// One coin from wallet A, held in a wallet record's directory, to wallet B: built and proved by
// the real wallet, reserved, broadcast and recorded; mined by the next block and found by B.
TEST(MerchantRoad, CreateTransferOnARealNode) {
  if (const std::string why = p2p::testing::NetnsRig::Unavailable(); !why.empty()) GTEST_SKIP() << why;
  kwo::testing::TempDir dir;
  const fs::path tpl = ::kwo::testing::BuildDir() + "/fixtures/wallet-chain";
  fs::copy(tpl / "data", fs::path(dir / "data"), fs::copy_options::recursive);
  fs::copy(tpl / "B", fs::path(dir / "B"), fs::copy_options::recursive);
  const std::string to = wallet::LoadRingWallet(wallet::RingWalletPath((tpl / "B").string())).value().Address;

  Config cfg = product::testing::WalletChainEngineConfig(dir.path());
  cfg.RPCToken = "road-token";
  std::unique_ptr<Service> svc = NewService(cfg).value();
  const std::string m = svc->RegisterMerchant({"Shop", ""}).value().Merchant.ID;
  product::testing::HeldWallet held;
  ASSERT_NO_FATAL_FAILURE(product::testing::AddWalletA(*svc, cfg, m, &held));

  std::string raw, txid;
  {
    auto node = startNode(dir.path(), false, "node0.log");
    ASSERT_TRUE(svc->SyncWallet(m, held.id));
    CreateTransferRequest req;
    req.WalletID = held.id;
    req.ToAddress = to;
    req.Amount = 100000000;
    req.IdempotencyKey = "order-1";
    store::WorkflowOutcome out = svc->CreateTransfer(m, req);
    ASSERT_FALSE(out.error) << out.error->message();
    ASSERT_TRUE(out.transfer && out.answer);
    const store::Transfer t = *svc->Store().GetTransfer(out.transfer->ID).value();
    EXPECT_EQ(t.State, "pending");
    EXPECT_EQ(t.LastStatus, "mempool_v21");
    EXPECT_GT(t.Fee, 0u);
    txid = t.TxID;
    raw = t.RawTxHex;
    ASSERT_EQ(txid.size(), 64u);
    EXPECT_EQ(out.answer->map.at("location").json, "mempool_v21");

    const auto sent = svc->ringWallet().FindSentXolunNativeByIdempotencyKey(held.dir.string(), "order-1").value();
    ASSERT_TRUE(sent);
    EXPECT_EQ(HexEncode(sent->TxID), txid);
    EXPECT_EQ(sent->State, "pending");
    EXPECT_EQ(product::testing::QueryText(cfg.DBPath, "SELECT group_concat(state, ' ') FROM input_reservations")
                  .value_or("<none>"),
              "broadcasted");
    bool created = false;
    const std::vector<store::Event> events = svc->Store().ListEvents(m, 0).value();
    for (const store::Event& e : events) created |= e.Type == "transfer.created" && e.ObjectID == t.ID;
    EXPECT_TRUE(created);
    node->Signal(SIGTERM);
    EXPECT_EQ(node->Wait(), 0);
  }

  // The node keeps no pool across a restart: the stored raw transaction goes out again, and the
  // miner's next block takes it.
  auto miner = startNode(dir.path(), true, "node1.log");
  auto again = svc->sendAndCheck(raw);
  ASSERT_TRUE(again) << again.error().message();
  rpcclient::TxStatus st;
  auto mined = [&] { return st.Location == "chain" || st.Location == "chain_xolunnative"; };
  for (int i = 0; i < 120 && !mined(); ++i) {
    if (i > 0) std::this_thread::sleep_for(std::chrono::milliseconds(500));
    (void)svc->rpc().GetTxStatus(Context::Background(), HexDecode32(txid).value(), st);
  }
  ASSERT_TRUE(mined()) << st.Location;

  std::unique_ptr<RingWalletOps> real = NewRingWalletAdapter();
  ASSERT_TRUE(real->SyncRingWalletFromSource(&svc->rpc(), dir / "B", 0, 0).ok());
  EXPECT_EQ(real->RingWalletStatus(dir / "B").value().at("balance"), 100000000u);
  miner->Signal(SIGTERM);
  (void)miner->Wait();
}

}  // namespace
}  // namespace kwo::product::service
