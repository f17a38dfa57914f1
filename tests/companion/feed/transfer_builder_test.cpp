// The local transfer builder over the shared chain's feed (wallet A's 64 outputs): a real build
// that a real node accepts, every refusal before a proof, and the fee iteration with a scripted
// relay fee around real builds.
#include "companion/transfer_builder.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/gofmt.h"
#include "base/hex.h"
#include "companion/feed/feed_support.h"
#include "companion/feed_scan.h"
#include "wallet/recipient.h"
#include "wire/xolun/native_tx.h"

namespace kwo::companion {
namespace {

using product::testing::CaptureSharedChain;
using product::testing::NodeProcess;
using product::testing::SharedChain;
using testing::ChainRecords;

// Drives buildClientTransfer with transfers from wallet A to wallet B. Each test starts from the
// valid request of requestAToB and edits it, and Watch hooks into the builder to note how many
// outputs the store lists before each trial build; an empty note therefore means that no build was
// started. Successful transfers are parsed back from their raw hex, and one is sent to a real
// node. The fee test also replaces the relay fee answer through a second hook. Expected messages
// and fees are computed from the quoted fee, so it must equal what the builder quotes for this
// shape of transfer.
constexpr uint64_t kQuotedFee = 1536533;  // one input, two outputs, no memo, at rate 250
// With the quoted fee on top the need is 1236104423, the figure reported for a wallet that owns
// nothing in the feed.
constexpr uint64_t kAmount = 1'234'567'890;

// Gives a request that builds as it stands. The total and the tip describe the same feed as the
// records, so a test that adds records must update both. The fee cap, the selected output and the
// exclusions keep their defaults.
clientTransferRequest requestAToB(const SharedChain& c) {
  clientTransferRequest r;
  r.mnemonic = c.walletA.Mnemonic;
  r.from_address = c.walletA.Address;
  r.outputs = ChainRecords(c);
  r.total_outs = r.outputs.size();
  r.tip_height = uint64_t(c.tipHeight());
  r.to_address = c.walletB.Address;
  r.amount = kAmount;
  return r;
}

// Counts the trial builds and what each could spend.
struct Watch {
  std::vector<size_t> listed;
  // The hook keeps a pointer to this Watch, so the Watch must stay alive and in place until the
  // build returns.
  clientBuildSeams seams() {
    clientBuildSeams s;
    s.beforeBuild = [this](clientEphemeralWalletStore& store) {
      auto l = store.ListSpendable();
      // A failed listing is noted as 0, which the expected sizes of the successful builds then
      // expose.
      listed.push_back(l ? l->size() : 0);
    };
    return s;
  }
};

TEST(TransferBuilder, BuildsWhatTheNodeAccepts) {
  const SharedChain& c = CaptureSharedChain();
  ASSERT_EQ(c.records.size(), 64u);
  clientTransferRequest r = requestAToB(c);
  r.memo = std::string(240, 'Q');  // the longest memo: accepted, and carried nowhere
  r.address = "  ";                // blank: "from_address" stands in
  // The same index twice removes one output, not two, so each trial lists 63 of the 64.
  r.excluded_gidxs = {3, 3};
  // A copy to show below that the build leaves the caller's request as it was, the blank address
  // included.
  const clientTransferRequest before = r;
  Watch w;
  auto b = buildClientTransfer(r, w.seams());
  ASSERT_TRUE(b) << b.error().message();
  // The quote only estimates the weight, so the relay fee may take a second build.
  ASSERT_FALSE(w.listed.empty());
  // Five is the most trial builds the fee iteration makes; the always rising case below reaches
  // that limit.
  EXPECT_LE(w.listed.size(), 5u);
  EXPECT_EQ(w.listed, std::vector<size_t>(w.listed.size(), 63));
  EXPECT_EQ(r.mnemonic, before.mnemonic);
  EXPECT_EQ(r.address, before.address);
  EXPECT_EQ(r.outputs.size(), before.outputs.size());

  // The ids are compared as text with HexEncode and with the node's answer, so letter case
  // matters.
  for (const std::string* h : {&b->RawTxHex, &b->TxID, &b->WTxID})
    EXPECT_TRUE(std::none_of(h->begin(), h->end(), [](char ch) { return ch >= 'A' && ch <= 'F'; }));
  const Bytes raw = HexDecode(b->RawTxHex).value();
  auto parsed = wire::ParseXolunNativeTxV1(raw);
  ASSERT_TRUE(parsed) << parsed.error().message();
  // The parser must use up every byte: nothing may trail the transaction.
  EXPECT_EQ(parsed->Consumed, raw.size());
  const wire::XolunNativeTxV1& tx = parsed->Tx;
  EXPECT_EQ(HexEncode(tx.TxID()), b->TxID);
  EXPECT_EQ(HexEncode(tx.WTxID()), b->WTxID);
  EXPECT_EQ(tx.Fee, b->Fee);
  ASSERT_EQ(tx.Vin.size(), 1u);
  EXPECT_EQ(tx.Vin[0].RingRefsGIDX.size(), 64u);
  const clientRelayFeeResult relay = clientRequiredRelayFeeForTx(&tx);
  ASSERT_TRUE(relay.status) << relay.status.error().message();
  // The fee may be above the relay minimum for the finished transaction but not below it.
  EXPECT_LE(relay.value.Fee, b->Fee);
  // The weight is the length in bytes of the serialized transaction plus 200 for each unit of
  // cost.
  EXPECT_EQ(relay.value.VWeight, 200 * relay.value.Cost.Total + raw.size());
  const std::string memo(240, 'Q');
  // The memo is one repeated letter, so its first 16 characters would match any longer piece of it
  // in clear text. A search that finds nothing returns the end.
  EXPECT_EQ(std::search(raw.begin(), raw.end(), memo.begin(), memo.begin() + 16), raw.end());

  NodeProcess node;
  ASSERT_TRUE(node.WaitReady());
  rpcclient::SendRawResult sent;
  // The returned status tells only that the call went through; the node's verdict on the
  // transaction is in Accepted.
  auto st = node.Client()->SendRawXolunNativeTransaction(Context::Background(), b->RawTxHex, sent);
  ASSERT_TRUE(st) << st.error().message();
  EXPECT_TRUE(sent.Accepted) << sent.State;
  EXPECT_EQ(sent.TxID, b->TxID);
}

// The change of a transfer the companion built is what the same companion spends next: once the
// transfer is in a block, a second transfer with every earlier output excluded spends the change.
TEST(TransferBuilder, ItsChangeIsSpendableNext) {
  const SharedChain& c = CaptureSharedChain();
  ASSERT_EQ(c.records.size(), 64u);
  auto first = buildClientTransfer(requestAToB(c));
  ASSERT_TRUE(first) << first.error().message();
  const Bytes raw = HexDecode(first->RawTxHex).value();
  auto parsed = wire::ParseXolunNativeTxV1(raw);
  ASSERT_TRUE(parsed) << parsed.error().message();
  const uint64_t height = uint64_t(c.tipHeight() + 1);
  // The chain holds 64 outputs, so the new ones continue from global index 64, in the block after
  // the tip.
  const std::vector<clientOutputRecord> added = testing::TxRecords(parsed->Tx, 64, height);

  clientScanRequest scan;
  scan.mnemonic = c.walletA.Mnemonic;
  scan.address = c.walletA.Address;
  // Only the new outputs are scanned. One of them pays wallet B, so the single output owned by A
  // is the change.
  scan.outputs = added;
  auto change = scanClientOutputs(scan);
  ASSERT_TRUE(change) << change.error().message();
  ASSERT_EQ(change->owned.size(), 1u);
  const clientBalanceSplit split = clientSplitBalance(change->owned);
  ASSERT_EQ(split.spendable.size(), 1u);
  EXPECT_EQ(split.transferable, change->owned[0].Amount);

  clientTransferRequest next = requestAToB(c);
  next.outputs.insert(next.outputs.end(), added.begin(), added.end());
  next.total_outs = next.outputs.size();
  next.tip_height = height;
  // Excluded outputs cannot be spent, but they stay in the feed and still serve as ring members;
  // the few new outputs alone would fall short of the eight a ring needs.
  for (const clientOutputRecord& r : ChainRecords(c)) next.excluded_gidxs.push_back(r.gidx);
  // Half of the change leaves room for the fee.
  next.amount = change->owned[0].Amount / 2;
  Watch w;
  auto second = buildClientTransfer(next, w.seams());
  ASSERT_TRUE(second) << second.error().message();
  // The change is the one output each trial can spend.
  EXPECT_EQ(w.listed, std::vector<size_t>(w.listed.size(), 1));
}

TEST(TransferBuilder, RefusesBeforeAnyProof) {
  const SharedChain& c = CaptureSharedChain();
  ASSERT_EQ(c.records.size(), 64u);
  const auto recs = ChainRecords(c);
  const uint64_t someGidx = recs[9].gidx;
  // The expected text comes from the wallet function itself, so the case checks that the builder
  // passes that error on unchanged.
  auto badRecipient = wallet::BuildRecipientForRingAddressWithMemo("kwo1nonsense", kAmount, 0, "");
  ASSERT_FALSE(badRecipient);
  // Eight records but only seven different commitments: enough for the count of canonical records,
  // too few once the decoys are reduced to one per commitment. This reaches the later of the two
  // checks.
  std::vector<clientOutputRecord> sevenAndATwin(recs.begin(), recs.begin() + 7);
  sevenAndATwin.push_back(recs[2]);
  sevenAndATwin.back().gidx = 5000;  // a canonical record, but its wire commitment is a decoy already

  struct Case {
    const char* name;
    std::function<void(clientTransferRequest&)> edit;
    std::string want;
  };
  // Each edit is applied to a fresh valid request. Messages are compared in full, so where a
  // request breaks two rules the text also fixes which check comes first.
  const Case cases[] = {
      {"amount 0", [](auto& r) { r.amount = 0; }, "amount required"},
      {"memo of 241 bytes", [](auto& r) { r.memo.assign(241, 'm'); }, "memo exceeds 240 bytes"},
      {"address of another wallet", [&](auto& r) { r.address = c.walletB.Address; },
       std::string(ErrAddressMismatch.text)},
      {"selected output excluded", [&](auto& r) { r.selected_gidx = someGidx; r.excluded_gidxs = {1, someGidx}; },
       Sprintf("kwoR1Ccc selected_gidx %d was excluded after key-image conflict", someGidx)},
      {"selected output not proof-spendable", [](auto& r) { r.selected_gidx = 999'999; },
       "kwoR1Cby no proof-spendable Xolun outputs: decrypted_outputs=64; all candidate outputs failed witness "
       "commitment opening"},
      {"every output excluded",
       [&](auto& r) {
         // Exclusion comes after decryption: the message still counts 64 decrypted outputs, and it
         // is the same one as for a selected index that does not exist.
         for (const auto& rec : recs) r.excluded_gidxs.push_back(rec.gidx);
       },
       "kwoR1Cby no proof-spendable Xolun outputs: decrypted_outputs=64; all candidate outputs failed witness "
       "commitment opening"},
      {"nothing in the feed for the wallet",
       [&](auto& r) {
         // The words and the address change together, since words that do not match the address
         // are refused earlier with another error.
         r.mnemonic = c.walletB.Mnemonic;
         r.from_address = c.walletB.Address;
       },
       Sprintf("insufficient local balance: need=%d have=0", kAmount + kQuotedFee)},
      {"seven public outputs", [](auto& r) { r.total_outs = 7; },
       "not enough public ring outputs yet for R1C21C privacy-ring64: need at least 8, have 7"},
      {"seven public outputs and a fee cap: the first check answers",
       [](auto& r) {
         // A cap of 1 would be refused too, but the number of public outputs is checked before the
         // fee.
         r.total_outs = 7;
         r.max_auto_fee = 1;
       },
       "not enough public ring outputs yet for R1C21C privacy-ring64: need at least 8, have 7"},
      {"seven canonical records", [&](auto& r) { r.outputs.assign(recs.begin(), recs.begin() + 7); },
       "kwoR1Cby not enough canonical q28 ring decoys: need at least 8, have 7"},
      {"quote above max_auto_fee", [](auto& r) { r.max_auto_fee = 1'000'000; },
       "dynamic fee 1536533 exceeds max_auto_fee 1000000"},
      {"balance below need", [&](auto& r) { r.selected_gidx = someGidx; r.amount = 5'000'000'000; },
       ""},  // filled below from the output's amount
      {"decoy pool smaller than the canonical count", [&](auto& r) { r.outputs = sevenAndATwin; },
       "kwoR1Cby canonical q28 decoy pool too small after filtering: need=8 have=7"},
      {"recipient address", [](auto& r) { r.to_address = "kwo1nonsense"; }, badRecipient.error().message()},
  };
  for (const Case& cs : cases) {
    clientTransferRequest r = requestAToB(c);
    cs.edit(r);
    std::string want = cs.want;
    if (want.empty()) {
      uint64_t have = 0;
      auto scan = scanClientOutputs(r);
      ASSERT_TRUE(scan);
      // With an output selected, the balance in the message is that output's amount alone, not the
      // wallet's total.
      for (const auto& o : scan->owned)
        if (o.GIDX == someGidx) have = o.Amount;
      ASSERT_GT(have, 0u);
      // Makes sure that the case really asks for more than the output holds.
      ASSERT_LT(have, r.amount + kQuotedFee);
      want = Sprintf("insufficient local balance: need=%d have=%d", r.amount + kQuotedFee, have);
    }
    Watch w;
    auto b = buildClientTransfer(r, w.seams());
    ASSERT_FALSE(b) << cs.name;
    EXPECT_EQ(b.error().message(), want) << cs.name;
    EXPECT_TRUE(w.listed.empty()) << cs.name << ": a proof ran";
  }
}

// The relay fee of each trial build comes from a script; the builds themselves are real.
TEST(TransferBuilder, FeeIteration) {
  const SharedChain& c = CaptureSharedChain();
  ASSERT_EQ(c.records.size(), 64u);
  const auto recs = ChainRecords(c);
  const uint64_t chosen = recs[20].gidx;
  uint64_t chosenAmount = 0;
  {
    auto scan = scanClientOutputs(requestAToB(c));
    ASSERT_TRUE(scan);
    for (const auto& o : scan->owned)
      if (o.GIDX == chosen) chosenAmount = o.Amount;
  }
  // The amounts are unsigned, so this also keeps the subtraction in the table below from wrapping
  // around.
  ASSERT_GT(chosenAmount, kQuotedFee + 100);

  struct Case {
    const char* name;
    bool selectOne;          // spend only the chosen output
    uint64_t amount;
    uint64_t maxAuto;
    // The relay fee the script answers for a build at fee f (call n from 0).
    std::function<uint64_t(uint64_t f, int n)> relay;
    int builds;
    std::string want;  // empty: success; "VW" stands for the real weight
    uint64_t fee = 0;  // of a success
  };
  // With quote Q and chosen amount A, the second case sends A - Q - 10. The quote brings the need
  // to A - 10, which fits, but the relay fee of Q + 100 makes it A + 90, so the refusal comes
  // after one build. In the third case the cap of Q + 50 lets the quote through and stops Q + 100.
  // In the last each build is asked for one more than it paid, so none settles.
  const Case cases[] = {
      {"converges at the second build", false, kAmount, 0,
       [](uint64_t f, int n) { return n == 0 ? f + 1000 : f; }, 2, "", kQuotedFee + 1000},
      {"balance covers the quote, not the relay fee", true, chosenAmount - kQuotedFee - 10, 0,
       [](uint64_t f, int) { return f + 100; }, 1,
       Sprintf("insufficient local balance: need=%d have=%d", chosenAmount + 90, chosenAmount)},
      {"relay fee above max_auto_fee", false, kAmount, kQuotedFee + 50, [](uint64_t f, int) { return f + 100; }, 1,
       Sprintf("relay-feerate-aligned fee %d exceeds max_auto_fee %d (actual_vweight=VW min_relay=250)",
               kQuotedFee + 100, kQuotedFee + 50)},
      {"always rising", false, kAmount, 0, [](uint64_t f, int) { return f + 1; }, 5,
       "client-side fee convergence failed after relay-feerate iterations"},
  };
  for (const Case& cs : cases) {
    clientTransferRequest r = requestAToB(c);
    r.amount = cs.amount;
    r.max_auto_fee = cs.maxAuto;
    if (cs.selectOne) r.selected_gidx = chosen;
    Watch w;
    clientBuildSeams seams = w.seams();
    int calls = 0;
    uint64_t lastWeight = 0;
    // The real calculation still runs, and its weight is kept for the message; only the fee is
    // replaced. The script gets the fee the build paid and the number of earlier calls, so the
    // first build sees n = 0.
    seams.relayFee = [&](const wire::XolunNativeTxV1* tx) {
      clientRelayFeeResult real = clientRequiredRelayFeeForTx(tx);
      lastWeight = real.value.VWeight;
      real.value.Fee = cs.relay(tx->Fee, calls++);
      return real;
    };
    auto b = buildClientTransfer(r, seams);
    // The relay fee is asked once per trial, so the calls count the builds.
    EXPECT_EQ(calls, cs.builds) << cs.name;
    // Every trial could spend the same outputs: a refused trial's input was released.
    EXPECT_EQ(w.listed, std::vector<size_t>(cs.builds, cs.selectOne ? 1 : 64)) << cs.name;
    if (cs.want.empty()) {
      ASSERT_TRUE(b) << cs.name << ": " << b.error().message();
      EXPECT_EQ(b->Fee, cs.fee) << cs.name;
      auto parsed = wire::ParseXolunNativeTxV1(HexDecode(b->RawTxHex).value());
      ASSERT_TRUE(parsed);
      // The fee must be in the transaction itself, not only in the result.
      EXPECT_EQ(parsed->Tx.Fee, cs.fee) << cs.name;
      continue;
    }
    ASSERT_FALSE(b) << cs.name;
    std::string want = cs.want;
    // The weight is known only after the build, so the real one is put into the expected text
    // here. Texts without the marker stay as they are.
    if (auto at = want.find("VW"); at != std::string::npos) want.replace(at, 2, std::to_string(lastWeight));
    EXPECT_EQ(b.error().message(), want) << cs.name;
  }
}

}  // namespace
}  // namespace kwo::companion
