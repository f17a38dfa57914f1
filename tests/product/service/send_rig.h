// The scripted rig of the engine's send tests: a service on a fresh store file with its loopback
// node and ring wallet, one merchant and its wallet "till" holding 1, 2 and 3 coins, and readers of
// the rows a send leaves behind.
#pragma once

#include <gtest/gtest.h>

#include <signal.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <limits>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "base/hex.h"
#include "consensus/consensus.h"
#include "params/params.h"
#include "product/service/engine_rig.h"
#include "product/service/service.h"
#include "product/store/ids.h"
#include "product/support/schema_list.h"
#include "support/child_process.h"
#include "wallet/ringwallet.h"

namespace kwo::product::service {
namespace {

namespace fs = std::filesystem;

FakeNodeReply accepted() {
  return FakeNodeReply::Result({{"accepted", true}, {"state", "accepted"}, {"txid", " sub "}, {"wtxid", "wt"}});
}
FakeNodeReply status(const std::string& state, const std::string& location, const std::string& reason = "") {
  return FakeNodeReply::Result(
      {{"state", state}, {"location", location}, {"txid", " node-txid "}, {"reason", reason}, {"fee", 2000},
       {"weight", 700}, {"vweight", 5000}, {"confirmations", location == "chain" ? 1 : 0}});
}
AutoFeeDiagnostics diagnosis(uint64_t suggested, uint64_t vweight = 5000, uint64_t policyMax = 0) {
  AutoFeeDiagnostics d;
  d.SuggestedFee = suggested;
  d.VWeight = vweight;
  d.PolicyMaxVWeight = policyMax;
  d.InputCount = 1;
  d.SelectionHint = "smallest";
  return d;
}

// One service on a fresh store file with its scripted node and wallet: a merchant and its wallet
// "till" holding 1, 2 and 3 coins.
CreateTransferRequest sendRequest(std::string walletID, std::string to, uint64_t amount, std::string key,
                                  std::string feeMode = "", uint64_t manualFee = 0) {
  CreateTransferRequest r;
  r.WalletID = std::move(walletID);
  r.ToAddress = std::move(to);
  r.Amount = amount;
  r.FeeMode = std::move(feeMode);
  r.ManualFee = manualFee;
  r.IdempotencyKey = std::move(key);
  return r;
}

class SendRig : public EngineRig {
 public:
  SendRig() {
    node_.Script(kSend, {accepted()});
    node_.Script("gettxstatus", {status("accepted", "mempool_v21")});
    wallet_.ScriptDiagnosis(diagnosis(1000));
    open();
    m_ = svc_->RegisterMerchant({"Shop", ""}).value().Merchant.ID;
    w_ = serverWallet("till");
    const params::ChainParams p = params::Active("mainnet");
    to_ = wallet::GenerateRingWalletConfig(&p).value().Address;
  }
  virtual ~SendRig() = default;

  // A wallet record with a scripted wallet file holding 1, 2 and 3 coins at GIDX 10, 11, 12.
  store::WalletRecord serverWallet(const std::string& label) {
    store::WalletRecord w{store::newID("wal"), m_, label, (fs::path(dir_ / "wallets") / label).string(), "", "payment_intent",
                          "waiting_for_unlock", clock_.Now(), clock_.Now()};
    w.Address = wallet_.AddWallet(w.WalletDir);
    wallet_.AddOutputs(w.WalletDir, {FakeRingWallet::NoteOutput(10, 5, kCoin), FakeRingWallet::NoteOutput(11, 5, 2 * kCoin),
                                     FakeRingWallet::NoteOutput(12, 5, 3 * kCoin)});
    EXPECT_TRUE(db().CreateWallet(w));
    return w;
  }
  CreateTransferRequest request(uint64_t amount, std::string key = "") {
    return sendRequest(w_.ID, to_, amount, std::move(key), "manual", 2000);
  }
  Transfer stored(const std::string& id) {
    auto t = db().GetTransfer(id);
    EXPECT_TRUE(t && *t) << id;
    return t && *t ? **t : Transfer{};
  }
  size_t submissions() {
    size_t n = 0;
    for (const auto& r : node_.Requests()) n += r.method == kSend;
    return n;
  }
  size_t calls(const std::string& op) {
    size_t n = 0;
    for (const std::string& c : wallet_.Calls()) n += c == op;
    return n;
  }
  size_t builds() { return calls("BuildXolunNativeFromWalletRPCWithMemo"); }
  // Calls of op since the last wallet quote: the send's own, without the quote's trial builds.
  size_t sinceQuote(const std::string& op) {
    const std::vector<std::string> all = wallet_.Calls();
    size_t n = 0;
    for (const std::string& c : all) n = c == "QuoteXolunNativeFromWalletRPC" ? 0 : n + (c == op);
    return n;
  }
  // The send's own builds: those since the wallet quote, less the quote's trials (one at a manual
  // fee; two when it converges on an unchanging suggestion).
  size_t sendBuilds(bool manualQuote) {
    return sinceQuote("BuildXolunNativeFromWalletRPCWithMemo") - (manualQuote ? 1 : 2);
  }
  int64_t frozen(const store::WalletRecord& w) {
    return wallet_.RingWalletStatus(w.WalletDir).value().at("frozen_outputs").get<int64_t>();
  }
  int64_t frozen() { return frozen(w_); }
  std::vector<std::string> eventTypes() {
    std::vector<std::string> out;
    const std::vector<store::Event> all = db().ListEvents(m_, 0).value();
    for (const store::Event& e : all)
      if (e.Type.starts_with("transfer.")) out.push_back(e.Type);
    std::sort(out.begin(), out.end());
    return out;
  }
  std::string text(sqlite::Sql sql) {
    auto t = QueryText(dbPath(), sql);
    return t ? *t : "<none>";
  }
  std::string attempts() { return text("SELECT group_concat(state || '|' || error, ' ') FROM transfer_attempts"); }
  std::string reservations() {
    return text("SELECT group_concat(gidx || ':' || state, ' ') FROM "
                "(SELECT gidx, state FROM input_reservations ORDER BY gidx, rowid)");
  }
  std::string transferRows() { return text("SELECT count(*) || '' FROM transfers"); }
  // A built transaction's raw hex, released again.
  std::string rawHex() {
    wallet::BuiltSend b = wallet_.BuildXolunNativeFromWalletRPCWithMemo(&svc_->rpc(), w_.WalletDir, to_, 1000, 10, "");
    EXPECT_TRUE(b.ok());
    EXPECT_TRUE(wallet_.ClearRingWalletFrozenForTx(w_.WalletDir, b.TxID));
    return HexEncode(b.Tx->SerializeFull());
  }

  std::string m_, to_;
  store::WalletRecord w_;
};

}  // namespace
}  // namespace kwo::product::service
