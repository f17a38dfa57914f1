/*
 * Exercises how a block is applied to and removed from the set of unspent outputs, using a RocksDB
 * store in a temporary directory. Tests put outputs straight into the store, build a connect batch
 * for a made-up block, and either check the refusal or write the batch themselves. Disconnect
 * tests then build the reverse batch from the stored undo record and compare snapshots of the
 * store. The codec tests at the end need no store: they round-trip entries and undo logs and feed
 * the decoders damaged bytes.
 */
#include <gtest/gtest.h>

#include <map>
#include <string>

#include "support/tempdir.h"
#include "consensus/consensus.h"
#include "dbkeys/dbkeys.h"
#include "script/script.h"
#include "store/store.h"
#include "utxo/utxo.h"
#include "wire/varint.h"

namespace kwo::utxo {
namespace {

// Spend leaves ScriptSig empty, so this script is used wherever the spend check has to pass.
const Bytes kAnyoneCanSpend{0x51};
// A key-hash output: its spend check always fails, which shows whether the checks ran at all.
const Bytes kKeyHash = [] {
  Bytes s{0x76, 0xa9, 0x14};
  s.insert(s.end(), 20, 0x42);
  s.push_back(0x88);
  s.push_back(0xac);
  return s;
}();

Hash32 H(uint8_t b) {
  Hash32 h{};
  h.fill(b);
  return h;
}

wire::TxV1 Coinbase(int64_t tag, std::vector<int64_t> values) {
  wire::TxV1 tx;
  tx.Version = 1;
  wire::TxIn in;
  // A zero hash with index 0xffffffff is the conventional null outpoint that marks a coinbase
  // input.
  in.PreviousOutPoint = {Hash32{}, 0xffffffff};
  PutU64LE(in.ScriptSig, uint64_t(tag));  // keeps coinbase ids apart
  tx.TxIn.push_back(in);
  for (int64_t v : values) tx.TxOut.push_back({v, kAnyoneCanSpend});
  return tx;
}

// The fee is implied: it is the sum of the spent outputs minus the sum of values, so callers set
// it by choosing values.
wire::TxV1 Spend(std::vector<wire::OutPoint> prevs, std::vector<int64_t> values) {
  wire::TxV1 tx;
  tx.Version = 1;
  for (const auto& p : prevs) tx.TxIn.push_back(wire::TxIn{p, {}, 0xffffffff, {}, {}});
  for (int64_t v : values) tx.TxOut.push_back({v, kAnyoneCanSpend});
  return tx;
}

// An ordered copy of the store. Comparing two of them catches leftovers, such as an undo record
// that a disconnect failed to delete, as well as missing entries.
std::map<std::string, Bytes> Dump(const store::DB& db) {
  std::map<std::string, Bytes> all;
  EXPECT_TRUE(db.IterPrefix("", [&](const std::string& k, const Bytes& v) {
    all.emplace(k, v);
    return true;
  }));
  return all;
}

class UtxoTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto db = store::OpenWithBackend(dir_.path(), {.Backend = "rocksdb", .SyncMode = "normal"});
    ASSERT_TRUE(db) << db.error().message();
    db_ = std::move(*db);
    params_ = params::Active("mainnet");
    // The chain state holds pointers, so a test that changes params_ affects the next Build
    // without further wiring.
    cs_.DB = &db_;
    cs_.Params = &params_;
  }

  // Puts an unspent output straight into the set.
  wire::OutPoint Fund(uint8_t id, int64_t value, int64_t height, bool coinbase, Bytes script = kAnyoneCanSpend) {
    // The index is fixed at 0, so two outputs in one test need different ids or the second would
    // replace the first.
    wire::OutPoint op{H(id), 0};
    EXPECT_TRUE(db_.Put(dbkeys::UTXO(op.Hash, op.Index), EncodeEntry({{value, script}, height, coinbase})));
    return op;
  }

  // Keeps the transactions in txs_ because tests need them afterwards for ids and for the
  // disconnect. Each call replaces the previous block, and nothing reaches the store until the
  // test writes the returned batch.
  Result<ConnectBatch> Build(int64_t height, std::vector<wire::TxV1> txs) {
    txs_ = std::move(txs);
    return cs_.BuildConnectBatch(height, H(0xB0), txs_);
  }

  int64_t Subsidy(int64_t height) const { return consensus::Subsidy(params_, height); }

  // Members are destroyed in reverse order, so declaring the directory before db_ means the store
  // object goes away first.
  kwo::testing::TempDir dir_;
  store::DB db_;
  params::ChainParams params_;
  ChainState cs_;
  std::vector<wire::TxV1> txs_;
};

TEST_F(UtxoTest, CoinbaseOnlyConnectAndDisconnect) {
  const Hash32 block = H(0xB0);
  auto before = Dump(db_);
  auto r = Build(5, {Coinbase(5, {Subsidy(5) - 1, 1})});
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->Fees, 0);
  EXPECT_EQ(Dump(db_), before) << "building writes nothing";
  // A block that spends nothing still gets an undo record, which is just the item count of zero.
  EXPECT_EQ(r->Batch.puts().at(dbkeys::UndoByHeight(5, block)), Bytes{0x00});
  ASSERT_TRUE(db_.WriteBatch(r->Batch));

  const Hash32 txid = txs_[0].TxID();
  auto e = cs_.Get(txid, 1);
  // The outer result reports whether the read worked and the inner one whether the output exists,
  // hence the double dereference below.
  ASSERT_TRUE(e && *e);
  EXPECT_EQ(**e, (Entry{{1, kAnyoneCanSpend}, 5, true}));

  auto d = cs_.BuildDisconnectBatch(5, block, txs_);
  ASSERT_TRUE(d) << d.error().message();
  ASSERT_TRUE(db_.WriteBatch(*d));
  EXPECT_EQ(Dump(db_), before);
}

TEST_F(UtxoTest, SpendRestoresOnDisconnect) {
  auto a = Fund(1, 1000, 3, false);
  auto b = Fund(2, 500, 4, true);
  auto before = Dump(db_);
  // Fees are (1000 - 950) + (500 - 450) = 100, and the coinbase claims them all. The coinbase
  // output b is 196 blocks deep here, past the maturity of 100.
  auto r = Build(200, {Coinbase(200, {Subsidy(200) + 100}), Spend({a}, {950}), Spend({b}, {450})});
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->Fees, 100);
  ASSERT_TRUE(db_.WriteBatch(r->Batch));
  EXPECT_FALSE(*cs_.Get(a.Hash, 0));
  ASSERT_TRUE(*cs_.Get(txs_[2].TxID(), 0));

  auto undo = DecodeUndo(**db_.Get(dbkeys::UndoByHeight(200, H(0xB0))));
  ASSERT_TRUE(undo);
  ASSERT_EQ(undo->Items.size(), 2u);
  // Items follow the order of spending in the block and carry the whole entry, including height
  // and coinbase flag, because disconnecting has to restore the same bytes.
  EXPECT_EQ(undo->Items[0], (UndoItem{a.Hash, 0, {{1000, kAnyoneCanSpend}, 3, false}}));
  EXPECT_EQ(undo->Items[1], (UndoItem{b.Hash, 0, {{500, kAnyoneCanSpend}, 4, true}}));

  auto d = cs_.BuildDisconnectBatch(200, H(0xB0), txs_);
  ASSERT_TRUE(d);
  ASSERT_TRUE(db_.WriteBatch(*d));
  EXPECT_EQ(Dump(db_), before);
}

TEST_F(UtxoTest, CoinbaseMayTakeExactlySubsidyPlusFees) {
  auto a = Fund(1, 1000, 3, false);
  auto ok = Build(7, {Coinbase(7, {Subsidy(7), 300}), Spend({a}, {700})});
  ASSERT_TRUE(ok) << ok.error().message();
  EXPECT_EQ(ok->Fees, 300);
  // The first build wrote nothing, so a is still unspent and the same height can be tried again
  // with one unit more.
  auto over = Build(7, {Coinbase(7, {Subsidy(7), 301}), Spend({a}, {700})});
  ASSERT_FALSE(over);
  EXPECT_TRUE(Is(over.error(), ErrCoinbasePaysTooMuch));
  EXPECT_EQ(KindOf(over.error()), RefusalKind::ConsensusInvalid);
}

TEST_F(UtxoTest, CoinbaseMaturity) {
  ASSERT_EQ(params_.CoinbaseMaturity, 100u);
  auto cb = Fund(1, 1000, 10, true);
  // Depth is 109 - 10 = 99, one short; at height 110 it is exactly 100 and the spend passes.
  auto early = Build(109, {Coinbase(109, {1}), Spend({cb}, {1000})});
  ASSERT_FALSE(early);
  EXPECT_TRUE(Is(early.error(), ErrCoinbaseNotMatured));
  EXPECT_EQ(KindOf(early.error()), RefusalKind::ConsensusInvalid);
  auto mature = Build(110, {Coinbase(110, {1}), Spend({cb}, {1000})});
  EXPECT_TRUE(mature) << mature.error().message();
  // Maturity applies to coinbase outputs only.
  auto plain = Fund(2, 1000, 10, false);
  EXPECT_TRUE(Build(11, {Coinbase(11, {1}), Spend({plain}, {1000})}));
}

TEST_F(UtxoTest, RefusedBlocks) {
  auto a = Fund(1, 1000, 3, false);
  auto b = Fund(2, 1000, 3, false);
  const int64_t maxMoney = consensus::MaxMoney(params_);
  // Valid by itself, since it spends a funded output. The case using it fails only because a later
  // transaction in the same block spends its new output.
  wire::TxV1 creator = Spend({b}, {400});
  wire::TxV1 notCoinbase = Spend({a}, {1});
  struct Case {
    const char* name;
    std::vector<wire::TxV1> txs;
    const ErrorId* want;
  };
  const Case cases[] = {
      {"no transactions", {}, &ErrEmptyBlock},
      {"first not coinbase", {notCoinbase}, &ErrFirstTxNotCoinbase},
      {"double spend across transactions", {Coinbase(1, {1}), Spend({a}, {10}), Spend({a}, {10})}, &ErrDoubleSpendInBlock},
      {"double spend within a transaction", {Coinbase(1, {1}), Spend({a, a}, {10})}, &ErrDoubleSpendInBlock},
      {"spend of an output made in the block",
       {Coinbase(1, {1}), creator, Spend({{creator.TxID(), 0}}, {10})},
       &ErrMissingUTXO},
      {"unknown output", {Coinbase(1, {1}), Spend({{H(9), 0}}, {10})}, &ErrMissingUTXO},
      {"negative output", {Coinbase(1, {1}), Spend({a}, {-1})}, &ErrBadOutputValue},
      {"output above max money", {Coinbase(1, {1}), Spend({a}, {maxMoney + 1})}, &ErrBadOutputValue},
      {"coinbase output above max money", {Coinbase(1, {maxMoney + 1})}, &ErrBadOutputValue},
      {"outputs above inputs", {Coinbase(1, {1}), Spend({a}, {600, 401})}, &ErrNegativeFee},
      // Values that would wrap a 64-bit sum still pay more than the inputs.
      {"outputs summing past 64 bits", {Coinbase(1, {1}), Spend({a}, std::vector<int64_t>(4400, maxMoney))},
       &ErrNegativeFee},
      {"coinbase summing past 64 bits", {Coinbase(1, std::vector<int64_t>(4400, maxMoney))}, &ErrCoinbasePaysTooMuch},
  };
  for (const auto& c : cases) {
    // Every case sees a and b unspent, because refused or not, building leaves the store alone.
    auto r = Build(1, c.txs);
    ASSERT_FALSE(r) << c.name;
    EXPECT_TRUE(Is(r.error(), *c.want)) << c.name << ": " << r.error().message();
    EXPECT_EQ(r.error().message(), c.want->text) << c.name;
    EXPECT_EQ(KindOf(r.error()), RefusalKind::ConsensusInvalid) << c.name;
  }
}

TEST_F(UtxoTest, AssumeValidSkipsSpendChecksUpToItsHeight) {
  params_.AssumeValid = true;
  params_.AssumeValidHeight = 100;
  auto a = Fund(1, 1000, 3, false, kKeyHash);
  // The assumed-valid height is inclusive: block 100 passes with a script that cannot, while block
  // 101 is checked.
  EXPECT_TRUE(Build(100, {Coinbase(100, {1}), Spend({a}, {1000})}));
  auto checked = Build(101, {Coinbase(101, {1}), Spend({a}, {1000})});
  ASSERT_FALSE(checked);
  EXPECT_TRUE(Is(checked.error(), script::ErrHashSpendDisabled)) << checked.error().message();
  EXPECT_EQ(KindOf(checked.error()), RefusalKind::ConsensusInvalid);

  params_.AssumeValid = false;
  EXPECT_FALSE(Build(100, {Coinbase(100, {1}), Spend({a}, {1000})}));
  params_.AssumeValid = true;
  params_.AssumeValidHeight = 0;
  // A height of 0 does not cover block 0, even with the flag set, so the block is still refused.
  EXPECT_FALSE(Build(0, {Coinbase(0, {1}), Spend({a}, {1000})}));
}

TEST_F(UtxoTest, SpendChecksRunAfterCheapRules) {
  // A failing signature check is not what refuses a block whose money rules already fail.
  auto a = Fund(1, 1000, 3, false, kKeyHash);
  // Paying 1001 out of 1000 breaks the money rule on top of the failing script, and the error
  // shows which one is reported.
  auto r = Build(101, {Coinbase(101, {1}), Spend({a}, {1001})});
  ASSERT_FALSE(r);
  EXPECT_TRUE(Is(r.error(), ErrNegativeFee));
}

TEST_F(UtxoTest, DisconnectWithOlderUndoKey) {
  auto a = Fund(1, 1000, 3, false);
  auto r = Build(9, {Coinbase(9, {1}), Spend({a}, {1000})});
  ASSERT_TRUE(r);
  auto before = Dump(db_);
  // Keep the undo log only under the older hash key, as databases written before the
  // height-keyed layout hold it.
  store::Batch moved = r->Batch;
  const Bytes undo = moved.puts().at(dbkeys::UndoByHeight(9, H(0xB0)));
  ASSERT_TRUE(db_.WriteBatch(moved));
  ASSERT_TRUE(db_.Del(dbkeys::UndoByHeight(9, H(0xB0))));
  ASSERT_TRUE(db_.Put(dbkeys::Undo(H(0xB0)), undo));

  auto d = cs_.BuildDisconnectBatch(9, H(0xB0), txs_);
  ASSERT_TRUE(d) << d.error().message();
  // With no height-keyed record, the disconnect falls back to the hash key and must delete the
  // record it actually used, or the snapshots below would differ.
  EXPECT_TRUE(d->dels().contains(dbkeys::Undo(H(0xB0))));
  ASSERT_TRUE(db_.WriteBatch(*d));
  EXPECT_EQ(Dump(db_), before);

  // The first disconnect consumed the undo record, so repeating it is an error.
  auto missing = cs_.BuildDisconnectBatch(9, H(0xB0), txs_);
  ASSERT_FALSE(missing);
  EXPECT_TRUE(Is(missing.error(), ErrMissingUndo));
}

TEST(UtxoCodecTest, Entry) {
  const Entry e{{-5, Bytes(300, 0xAB)}, 1234, true};
  Bytes enc = EncodeEntry(e);
  // Value 8, length prefix 3 (a length of 300 does not fit the one-byte form), script 300, height
  // 8, coinbase flag 1. The negative value shows that the codec does no range check.
  ASSERT_EQ(enc.size(), 8u + 3 + 300 + 8 + 1);
  EXPECT_EQ(*DecodeEntry(enc), e);
  Bytes extra = enc;
  extra.push_back(7);
  // Bytes after an entry are ignored, whereas an undo log with trailing bytes is refused.
  EXPECT_EQ(*DecodeEntry(extra), e);
  Bytes flag2 = enc;
  flag2.back() = 2;
  EXPECT_FALSE(DecodeEntry(flag2)->Coinbase);

  Bytes shortScript(8, 0);
  shortScript.push_back(20);
  // The prefix promises 20 script bytes and only 19 follow.
  shortScript.resize(8 + 1 + 19);
  Bytes shortMeta = EncodeEntry({{1, Bytes(4, 1)}, 2, false});
  shortMeta.pop_back();
  Bytes badVarint(8, 0);
  badVarint.push_back(0xfd);
  badVarint.push_back(1);  // 1 in the 3-byte form
  // One byte longer than the 16 refused as too short, so decoding gets as far as the length
  // prefix.
  badVarint.resize(17, 0);
  struct Case {
    const char* name;
    Bytes b;
    const ErrorId* want;
  };
  const Case cases[] = {
      {"16 bytes", Bytes(16, 0), &ErrShortUTXOEntry},
      {"script past end", shortScript, &ErrShortScript},
      {"cut flag", shortMeta, &ErrShortMeta},
      {"non-canonical length", badVarint, &wire::ErrNonCanonical},
  };
  for (const auto& c : cases) {
    auto r = DecodeEntry(c.b);
    ASSERT_FALSE(r) << c.name;
    EXPECT_TRUE(Is(r.error(), *c.want)) << c.name << ": " << r.error().message();
  }
}

TEST(UtxoCodecTest, Undo) {
  UndoLog u{{{H(1), 7, {{10, {0x51}}, 3, false}}, {H(2), 0xffffffff, {{0, {}}, -1, true}}}};
  Bytes enc = EncodeUndo(u);
  EXPECT_EQ(*DecodeUndo(enc), u);
  EXPECT_EQ(*DecodeUndo(Bytes{0}), UndoLog{});

  Bytes trailing = enc;
  trailing.push_back(0);
  // An item head is a 32-byte hash and a 4-byte index; after the count byte, 35 of those 36 bytes
  // remain.
  Bytes cutItem(enc.begin(), enc.begin() + 1 + 35);
  Bytes cutEntry(enc.begin(), enc.end() - 1);
  // A count of 2^40 with no items behind it has to fail at the first item head; reserving memory
  // from the count alone would ask for that many items.
  Bytes hugeCount = wire::WriteVarInt(uint64_t(1) << 40);
  Bytes badEntry = wire::WriteVarInt(1);
  // A complete head and a correctly framed 16-byte entry, so the refusal comes from the entry
  // decoder and passes through unchanged.
  badEntry.insert(badEntry.end(), 36, 0);
  wire::AppendVarBytes(badEntry, Bytes(16, 0));
  struct Case {
    const char* name;
    Bytes b;
    const ErrorId* want;
  };
  const Case cases[] = {
      {"trailing byte", trailing, &ErrTrailingUndoBytes},
      {"item head cut", cutItem, &ErrShortUndoItem},
      {"entry cut", cutEntry, &ErrShortUndoEntry},
      {"count beyond the bytes", hugeCount, &ErrShortUndoItem},
      {"entry too short", badEntry, &ErrShortUTXOEntry},
  };
  for (const auto& c : cases) {
    auto r = DecodeUndo(c.b);
    ASSERT_FALSE(r) << c.name;
    EXPECT_TRUE(Is(r.error(), *c.want)) << c.name << ": " << r.error().message();
  }
  // Empty input lacks even the count, unlike the single zero byte that decodes to an empty log.
  EXPECT_FALSE(DecodeUndo({}));
}

}  // namespace
}  // namespace kwo::utxo
