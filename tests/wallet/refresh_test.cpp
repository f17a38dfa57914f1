/*
 * Runs the wallet's status refresh against a scripted node and a wallet in a temporary directory,
 * then reads back what was stored. The refresh tests seed sent transactions with one frozen input
 * each, script the node's answers by transaction id, and check the records, the inputs and how
 * often the node was asked. The helpers open the store for their own work and close it again, so
 * seeding, refresh and checks meet only through the wallet directory. The last test covers refused
 * arguments and the operations that take a directory.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>

#include "base/timefmt.h"
#include "rpcclient/client.h"
#include "script_node.h"
#include "wallet/ringwallet.h"
#include "wallet/sent.h"
#include "wallet_fixture.h"

namespace kwo::wallet {
namespace {
using namespace std::chrono_literals;

Hash32 TxID(uint8_t b) {
  Hash32 h;
  h.fill(b);
  return h;
}

class Refresh : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(CreateRingWalletFromEntropy(dir_, &MainParams(), TestEntropy(20)));
    client_ = rpcclient::Client::New(node_.URL(), "token", 2s);
  }

  // A sent transaction with one tracked input (GIDX gidx), frozen by its build.
  void addSent(const Hash32& txid, const std::string& state, const std::string& lastStatus, uint64_t gidx,
               int64_t updatedAt = 0) {
    auto w = OpenRingSQLite(dir_);
    ASSERT_TRUE(w) << w.error().message();
    store::OwnedOutput o;
    o.GIDX = gidx;
    o.Amount = 1000;
    // The key image repeats the low byte of gidx 32 times, so outputs in one wallet get different
    // images only while their indexes differ modulo 256.
    o.KeyImage = Bytes(32, uint8_t(gidx));
    // The output is stored first because MarkFrozen is given nothing but its index.
    // RecordSentInputs then ties it to the transaction, the link that
    // ListRingWalletSentInputsForTx reads back in the last test.
    ASSERT_TRUE(w->Store->PutDiscovered({o}));
    ASSERT_TRUE(w->Store->MarkFrozen(gidx));
    ASSERT_TRUE(w->Store->RecordSentInputs(txid, {o}));
    store::SentTransaction rec;
    rec.TxID = txid;
    rec.State = state;
    rec.LastStatus = lastStatus;
    rec.UpdatedAt = updatedAt;
    ASSERT_TRUE(w->Store->PutSentTransaction(rec));
    w->Store->Close();
  }

  // Reads the record through a newly opened store. ASSERT macros work only in functions that
  // return void, so a missing record is reported with ADD_FAILURE and an empty one is returned for
  // the caller's comparisons.
  store::SentTransaction sent(const Hash32& txid) {
    auto w = OpenRingSQLite(dir_);
    auto all = w->Store->ListSentTransactions(0);
    w->Store->Close();
    for (const auto& r : *all) {
      if (r.TxID == txid) return r;
    }
    ADD_FAILURE() << "no record";
    return {};
  }

  store::OwnedOutput output(uint64_t gidx) {
    auto w = OpenRingSQLite(dir_);
    auto o = w->Store->GetByGIDX(gidx);
    w->Store->Close();
    EXPECT_TRUE(o);
    return o ? *o : store::OwnedOutput{};
  }

  // The outer result says whether the read worked and the inner optional whether the key exists,
  // so nullopt stands for an absent key.
  std::optional<Bytes> metadata(std::string_view key) {
    auto w = OpenRingSQLite(dir_);
    auto v = w->Store->GetMetadata(key);
    w->Store->Close();
    return *v;
  }

  // Returns the count the refresh reports, or -1 after noting the failure, which no expected count
  // equals.
  int64_t refresh(const Clock& clock = SystemClock::Instance()) {
    auto n = RefreshRingWalletTxStatuses(client_.get(), dir_, 50, clock);
    EXPECT_TRUE(n) << n.error().message();
    return n ? *n : -1;
  }

  // The order of these members matters: dir_ is computed from tmp_, and destruction runs
  // backwards, so the client goes before the node and the directory goes last.
  testing::TempDir tmp_;
  std::string dir_ = tmp_ / "wallet";
  ScriptNode node_;
  std::shared_ptr<rpcclient::Client> client_;
};

// What one refresh does to each stored state for each answer of the node.
TEST_F(Refresh, StateTable) {
  // What becomes of the input, which addSent leaves frozen: still held, released for spending, or
  // marked spent.
  enum Input { Frozen, Spendable, Spent };
  struct Case {
    const char* name;
    std::string state, lastStatus;
    const char* location;  // nullptr: the node answers with an error object
    std::string reason;
    uint64_t height;
    std::string wantState, wantStatus, wantError;
    Input input;
    uint64_t spentAt;
    // False for records stored as rejected or confirmed, which are settled without a question to
    // the node.
    bool asked;
  };
  // In "pending mined" the location chain_xolunnative at height 42 makes the record confirmed, and
  // its input is thawed and marked spent at 42. A refusal releases the input, except for
  // key_image_chain_conflict: there the input is already used on the chain, so it ends up spent,
  // with height 0.
  const Case cases[] = {
      {"built seen in pool", "built", "", "mempool_v21", "", 0, "pending", "mempool_v21", "", Frozen, 0, true},
      {"pending mined", "pending", "mempool_v21", "chain_xolunnative", "", 42, "confirmed", "chain_xolunnative", "",
       Spent, 42, true},
      {"failed mined", "failed", "", "chain", "", 7, "confirmed", "chain", "", Spent, 7, true},
      {"pending refused", "pending", "mempool_v21", "rejected", "fee_too_low", 0, "rejected", "rejected",
       "fee_too_low", Spendable, 0, true},
      {"inputs already on chain", "pending", "", "rejected", "key_image_chain_conflict", 0, "rejected", "rejected",
       "key_image_chain_conflict", Spent, 0, true},
      {"pending unknown", "pending", "mempool_v21", "not_found", "", 0, "pending", "not_found", "", Frozen, 0, true},
      {"canceled seen in pool", "canceled", "user-canceled", "mempool_v21", "", 0, "pending", "mempool_v21", "",
       Frozen, 0, true},
      {"sending refused", "sending", "", "rejected", "bad", 0, "rejected", "rejected", "bad", Spendable, 0, true},
      {"node error object", "pending", "mempool_v21", nullptr, "", 0, "pending", "mempool_v21", "", Frozen, 0, true},
      {"stored rejected", "rejected", "rejected", "mempool_v21", "", 0, "rejected", "rejected", "", Spendable, 0,
       false},
      {"stored confirmed", "confirmed", "chain", "rejected", "", 0, "confirmed", "chain", "", Spent, 0, false},
  };
  const int64_t newest = store::UnixNow() + 1000;  // the error object comes first: later records are still asked
  for (size_t i = 0; i < std::size(cases); ++i) {
    const Case& c = cases[i];
    const Hash32 id = TxID(uint8_t(i + 1));
    // Case i gets the id byte i + 1 and the output index 100 + i, which is how the second loop
    // finds its record and input again.
    addSent(id, c.state, c.lastStatus, 100 + i, c.location ? 0 : newest);
    if (c.location) {
      node_.SetStatus(id, c.location, c.reason, c.height);
    } else {
      node_.SetError(id, -5, "no such transaction");
    }
  }
  refresh();
  for (size_t i = 0; i < std::size(cases); ++i) {
    const Case& c = cases[i];
    const Hash32 id = TxID(uint8_t(i + 1));
    const store::SentTransaction r = sent(id);
    EXPECT_EQ(r.State, c.wantState) << c.name;
    EXPECT_EQ(r.LastStatus, c.wantStatus) << c.name;
    EXPECT_EQ(r.LastError, c.wantError) << c.name;
    EXPECT_EQ(node_.AskedAbout(id), c.asked ? 1 : 0) << c.name;
    const store::OwnedOutput o = output(100 + i);
    EXPECT_EQ(o.IsFrozen, c.input == Frozen) << c.name;
    EXPECT_EQ(o.IsSpent, c.input == Spent) << c.name;
    EXPECT_EQ(o.SpentAtHeight, c.spentAt) << c.name;
    // In a conflict something other than this transaction used the input, so this id must not be
    // stored as the spender. The check after it skips "stored confirmed", whose scripted height is
    // 0.
    if (c.input == Spent && c.reason == "key_image_chain_conflict") {
      EXPECT_EQ(o.SpentByTxID, Hash32{}) << c.name;
    }
    if (c.input == Spent && c.height != 0) {
      EXPECT_EQ(o.SpentByTxID, id) << c.name;
    }
  }
  EXPECT_EQ(node_.Asked("getblockcount"), 1);  // for the one not found
}

TEST_F(Refresh, RepeatedAnswerWritesNothingAndConfirmedKeepsItsHeight) {
  const Hash32 pooled = TxID(1), mined = TxID(2);
  addSent(pooled, "built", "", 10);
  addSent(mined, "pending", "mempool_v21", 11);
  node_.SetStatus(pooled, "mempool_v21");
  node_.SetStatus(mined, "chain", "", 90);
  EXPECT_EQ(refresh(), 3);  // two state writes and one reconciliation

  // Backdate the pooled record: a repeated identical answer must not move its update time.
  {
    auto w = OpenRingSQLite(dir_);
    store::SentTransaction r = sent(pooled);
    r.UpdatedAt = 1000;
    ASSERT_TRUE(w->Store->PutSentTransaction(r));
    w->Store->Close();
  }
  node_.SetStatus(mined, "rejected", "whatever");  // never asked again
  // The pooled record gets the same answer as before and adds nothing to the count, so the 1 comes
  // from the mined record alone.
  EXPECT_EQ(refresh(), 1);                         // the confirmed record is reconciled again
  EXPECT_EQ(sent(pooled).UpdatedAt, 1000);
  EXPECT_EQ(sent(pooled).State, "pending");
  EXPECT_EQ(node_.AskedAbout(mined), 1);
  // Height 90 and the spender date from the first refresh; reconciling again without an answer
  // from the node must keep both.
  EXPECT_EQ(output(11).SpentAtHeight, 90u);
  EXPECT_EQ(output(11).SpentByTxID, mined);
}

TEST_F(Refresh, NotFoundIsDroppedOnlyAfterTwoHoursAndThirtyBlocks) {
  const Hash32 lost = TxID(7), back = TxID(8);
  addSent(lost, "pending", "mempool_v21", 20);
  addSent(back, "pending", "mempool_v21", 21);
  // Each transaction has its own mark: the key is the prefix plus the id in hex, the value the
  // block count at the first miss as eight big-endian bytes, so 100 is seven zero bytes and 0x64.
  const std::string lostKey = std::string(kNotFoundHeightKey) + HexEncode(lost);
  const std::string backKey = std::string(kNotFoundHeightKey) + HexEncode(back);
  // The refresh reads the time from this clock, so two hours pass with a call to Set and no
  // waiting.
  ManualClock clock(std::chrono::system_clock::now());
  const auto start = clock.Now();

  node_.SetBlockCount(100);
  refresh(clock);  // first seen not found at block count 100
  EXPECT_EQ(sent(lost).LastStatus, "not_found");
  Bytes at100;
  PutU64BE(at100, 100);
  EXPECT_EQ(metadata(lostKey), at100);
  EXPECT_EQ(metadata(backKey), at100);

  // The other record shows up again: its mark goes.
  node_.SetStatus(back, "mempool_v21");
  refresh(clock);
  EXPECT_EQ(metadata(backKey), std::nullopt);
  EXPECT_EQ(sent(back).State, "pending");

  struct Step {
    std::chrono::seconds after;
    uint64_t blocks;
    const char* state;
  };
  // Each step is set from the first miss, at time start and block count 100, and not from the step
  // before. 129 is 29 blocks on and 130 is 30, so each of the first two rows meets one limit and
  // misses the other; the third meets both.
  const Step steps[] = {
      {2h + 10s, 129, "pending"},  // long enough, too few blocks
      {2h - 60s, 130, "pending"},  // enough blocks, too soon
      {2h + 10s, 130, "dropped"},
  };
  for (const Step& s : steps) {
    clock.Set(start + s.after);
    node_.SetBlockCount(s.blocks);
    refresh(clock);
    EXPECT_EQ(sent(lost).State, s.state) << s.after.count() << "s " << s.blocks;
  }
  const store::SentTransaction r = sent(lost);
  EXPECT_EQ(r.LastStatus, "not_found");
  EXPECT_EQ(r.LastError, "dropped: not found by the node");
  // Dropping gives the input back unspent and removes the mark.
  EXPECT_FALSE(output(20).IsFrozen);
  EXPECT_FALSE(output(20).IsSpent);
  EXPECT_EQ(metadata(lostKey), std::nullopt);

  // A dropped record is still asked about and moves on when the node finds it.
  node_.SetStatus(lost, "chain", "", 131);
  refresh(clock);
  EXPECT_EQ(sent(lost).State, "confirmed");
  // The drop had already released this input, and the late confirmation still has to turn it into
  // a spent one.
  EXPECT_TRUE(output(20).IsSpent);
}

TEST_F(Refresh, UnreachableNodeCostsOneTimeOut) {
  // The short limit keeps the test quick. Five pending records asked one by one would take 5 x 300
  // ms = 1.5 s; the single gettxstatus call expected below shows that the questions stop after the
  // first one times out.
  client_ = rpcclient::Client::New(node_.URL(), "token", 300ms);
  for (uint8_t i = 1; i <= 5; ++i) addSent(TxID(i), "pending", "mempool_v21", i);
  addSent(TxID(30), "rejected", "rejected", 30);
  addSent(TxID(31), "confirmed", "chain", 31);
  node_.Hold();
  EXPECT_EQ(refresh(), 1);  // the confirmed record needs no node
  EXPECT_EQ(node_.Asked("gettxstatus"), 1);
  EXPECT_EQ(node_.Asked("getblockcount"), 0);
  node_.Release();
  for (uint8_t i = 1; i <= 5; ++i) {
    EXPECT_EQ(sent(TxID(i)).State, "pending");
    EXPECT_EQ(sent(TxID(i)).LastStatus, "mempool_v21");
    EXPECT_TRUE(output(i).IsFrozen);
  }
  // Settled records don't wait for the node: while it hangs, the rejected one's input is released
  // and the confirmed one's is marked spent.
  EXPECT_FALSE(output(30).IsFrozen);
  EXPECT_TRUE(output(31).IsSpent);
}

TEST_F(Refresh, RefusalsAndDirectoryOperations) {
  EXPECT_EQ(RefreshRingWalletTxStatuses(nullptr, dir_, 50).error().message(), "nil rpc client");
  EXPECT_FALSE(RefreshRingWalletTxStatuses(client_.get(), tmp_ / "missing", 50));
  EXPECT_EQ(reconcileSentTransactionSpent(nullptr, {}, 0).error().message(), "nil wallet store");

  store::SentTransaction rec;
  rec.TxID = TxID(40);
  rec.IdempotencyKey = "k-1";
  ASSERT_TRUE(RecordSentXolunNative(dir_, rec));
  // Spaces around the key are ignored, so " k-1 " finds "k-1". A key of blanks alone succeeds and
  // yields no record.
  auto found = FindSentXolunNativeByIdempotencyKey(dir_, " k-1 ");
  ASSERT_TRUE(found && *found);
  // The test never sets State on rec, yet the stored record reads back as built.
  EXPECT_EQ((*found)->State, "built");
  EXPECT_FALSE(*FindSentXolunNativeByIdempotencyKey(dir_, "  "));
  ASSERT_TRUE(UpdateSentXolunNativeState(dir_, rec.TxID, "rejected", "broadcast-failed", "boom"));
  EXPECT_EQ(sent(rec.TxID).LastStatus, "broadcast-failed");

  addSent(TxID(41), "built", "", 60);
  auto inputs = ListRingWalletSentInputsForTx(dir_, TxID(41));
  ASSERT_TRUE(inputs);
  ASSERT_EQ(inputs->size(), 1u);
  EXPECT_EQ((*inputs)[0].GIDX, 60u);
  ASSERT_TRUE(ClearRingWalletFrozenForTx(dir_, TxID(41)));
  EXPECT_FALSE(output(60).IsFrozen);
  // An id without tracked inputs is a success with nothing to release, while a directory without a
  // wallet is an error.
  EXPECT_TRUE(ClearRingWalletFrozenForTx(dir_, TxID(99)));
  EXPECT_FALSE(ClearRingWalletFrozenForTx(tmp_ / "missing", TxID(41)));
}

}  // namespace
}  // namespace kwo::wallet
