// The shared test harness against the real thing: the captured wallet chain holds what a real
// `kwo node` serves (A owns every output, B none), its transfer is one a node accepts, the scriptable
// node answers the chain methods exactly as the real node does, damages one item on request, and a
// stalled call sees its caller hang up; the companion launcher starts a working companion.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <numeric>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/context.h"
#include "base/hex.h"
#include "companion/support/companion_process.h"
#include "product/support/chain_capture.h"
#include "product/support/fake_node.h"
#include "product/support/http_call.h"
#include "rpcclient/client.h"
#include "wallet/scan/scan.h"
#include "wire/xolun/native_tx.h"

namespace kwo::product::testing {
namespace {

using namespace std::chrono_literals;
using Json = nlohmann::json;

// A node's answer to one call: its result, or {"error": {"code", "message"}}.
Json Answer(rpcclient::Client& c, const std::string& method, const Json& params) {
  Json out;
  auto st = c.Call(Context::Background(), method, params, &out);
  if (st) return out;
  auto e = rpcclient::FindRPCError(st.error());
  if (!e) return {{"transport", st.error().message()}};
  return {{"error", {{"code", e->Code}, {"message", e->Message}}}};
}

TEST(SharedChainCapture, HoldsTheChainAsTheNodeServedIt) {
  const SharedChain& c = CaptureSharedChain();
  ASSERT_EQ(c.records.size(), 64u);
  ASSERT_EQ(c.blocks.size(), 65u);
  EXPECT_EQ(c.tipHeight(), 64);
  EXPECT_EQ(c.syncHint.value("out_count", uint64_t(0)), 64u);
  EXPECT_EQ(c.syncHint.value("best_blockhash", ""), c.bestHash());
  for (size_t i = 0; i < c.blocks.size(); ++i) {
    EXPECT_EQ(c.blocks[i].height, int64_t(i));
    EXPECT_EQ(c.blocks[i].raw.substr(0, 160), c.blocks[i].header80) << i;
  }
  EXPECT_EQ(c.walletA.Mnemonic.empty(), false);
  EXPECT_NE(c.walletA.Mnemonic, c.walletB.Mnemonic);

  std::vector<uint64_t> all(64);
  std::iota(all.begin(), all.end(), 0);
  EXPECT_EQ(OwnedBy(c, c.walletA), all);
  EXPECT_TRUE(OwnedBy(c, c.walletB).empty());
}

TEST(SharedChainCapture, TransferFromAToBParsesWholeAndARealNodeAcceptsIt) {
  const SharedChain& c = CaptureSharedChain();
  ASSERT_EQ(c.records.size(), 64u);
  auto t = BuildTransferAToB(c);
  ASSERT_TRUE(t) << t.error().message();
  EXPECT_EQ(t->tx.Version, wire::kXolunTxVersionCompactRef);
  ASSERT_EQ(t->tx.Vin.size(), 1u);
  EXPECT_EQ(t->tx.Vin[0].RingRefsGIDX.size(), 64u);
  EXPECT_EQ(t->tx.Fee, kTransferFee);

  const Bytes raw = HexDecode(t->rawHex).value();
  auto parsed = wire::ParseXolunNativeTxV1(raw);
  ASSERT_TRUE(parsed) << parsed.error().message();
  EXPECT_EQ(parsed->Consumed, raw.size());
  EXPECT_EQ(parsed->Tx.TxID(), t->tx.TxID());

  // B's key owns the payment output, A's the change.
  wallet::scan::Scanner b;
  b.MLKEMPriv = HexDecode(c.walletB.MLKEMPriv).value();
  auto paid = b.ScanXolunNativeOutputWithContext(t->tx.Vout[0], t->tx.TxID(), 64, 0);
  ASSERT_TRUE(paid);
  ASSERT_EQ(paid->size(), 1u);
  EXPECT_EQ((*paid)[0].Amount, kTransferAmount);

  NodeProcess node;
  ASSERT_TRUE(node.WaitReady());
  rpcclient::SendRawResult sent;
  auto st = node.Client()->SendRawXolunNativeTransaction(Context::Background(), t->rawHex, sent);
  ASSERT_TRUE(st) << st.error().message();
  EXPECT_TRUE(sent.Accepted) << sent.State;
  EXPECT_EQ(sent.TxID, HexEncode(t->tx.TxID()));
  EXPECT_EQ(node.Terminate(), 0);
}

// Every chain method the fake serves, with good and bad parameters, against a real node on the
// same chain: the same results and the same error objects.
TEST(FakeNodeChain, AnswersAsTheRealNodeDoes) {
  const SharedChain& c = CaptureSharedChain();
  ASSERT_EQ(c.blocks.size(), 65u);
  NodeProcess real;
  ASSERT_TRUE(real.WaitReady());
  FakeNode fake;
  fake.ServeChain(c);
  auto realClient = real.Client();
  auto fakeClient = rpcclient::Client::New(fake.URL(), "", 30s);

  const std::string tip = c.bestHash(), b7 = c.blocks[7].hash;
  const std::string unknown(64, 'a');
  const std::vector<std::pair<std::string, Json>> calls = {
      {"getwalletsynchint", Json::array()},
      {"getxolunnativeoutcount", Json::array()},
      {"getbestblockhash", Json::array()},
      {"getblockcount", Json::array()},
      {"getoutputsrange", Json::array({0})},
      {"getoutputsrange", Json::array({0, 0})},
      {"getoutputsrange", Json::array({60, 10})},
      {"getoutputsrange", Json::array({5, 3})},
      {"getoutputsrange", Json::array({64, 10})},
      {"getoutputsrange", Json::array()},
      {"getoutputbygidx", Json::array({63})},
      {"getoutputbygidx", Json::array({64})},
      {"getoutputbygidx", Json::array()},
      {"getblockbyheight", Json::array({0})},
      {"getblockbyheight", Json::array({64})},
      {"getblockbyheight", Json::array({65})},
      {"getblockbyheight", Json::array({-1})},
      {"getblock", Json::array({b7})},
      {"getblock", Json::array({unknown})},
      {"getblock", Json::array({"zz"})},
      {"getblock", Json::array()},
      {"getblockheader", Json::array({tip})},
      {"getblockheader", Json::array({unknown})},
  };
  for (const auto& [method, params] : calls) {
    const Json want = Answer(*realClient, method, params);
    EXPECT_FALSE(want.contains("transport")) << method << params.dump() << ": " << want.dump();
    EXPECT_EQ(Answer(*fakeClient, method, params), want) << method << params.dump();
  }
  // The fee answer was captured from the node at rest; a real node still gives the same.
  EXPECT_EQ(Answer(*fakeClient, "estimatefee", Json::array()), Answer(*realClient, "estimatefee", Json::array()));
  EXPECT_EQ(real.Terminate(), 0);
}

TEST(FakeNodeChain, DamagesOneRecordOrBlockAtATime) {
  const SharedChain& c = CaptureSharedChain();
  ASSERT_EQ(c.records.size(), 64u);
  FakeNode fake;
  fake.ServeChain(c);
  auto client = rpcclient::Client::New(fake.URL(), "", 30s);
  auto records = [&] { return Answer(*client, "getoutputsrange", Json::array({0, 0}))["outputs"]; };
  auto rawAt = [&](int h) { return Answer(*client, "getblockbyheight", Json::array({h}))["raw"].get<std::string>(); };

  fake.CorruptRecord(5);
  Json got = records();
  ASSERT_EQ(got.size(), 64u);
  for (size_t g = 0; g < 64; ++g) {
    if (g != 5) {
      EXPECT_EQ(got[g], c.records[g]) << g;
    }
  }
  const std::string was = c.records[5]["commitment"].get<std::string>();
  const std::string now = got[5]["commitment"].get<std::string>();
  ASSERT_EQ(now.size(), was.size());
  EXPECT_NE(now.back(), was.back());
  EXPECT_EQ(now.substr(0, now.size() - 1), was.substr(0, was.size() - 1));
  EXPECT_EQ(Answer(*client, "getoutputbygidx", Json::array({5}))["commitment"], Json(now));
  // The wallet's decoder reads the damaged record, which no longer opens for A.
  rpcclient::OutputRecord rec;
  from_json(got[5], rec);
  EXPECT_TRUE(rpcclient::decodeOutputRecord(rec));

  fake.CorruptBlock(3);
  EXPECT_EQ(records(), Json(c.records)) << "the damage moved to the block";
  const std::string raw = rawAt(3);
  ASSERT_EQ(raw.size(), c.blocks[3].raw.size());
  size_t differing = 0;
  for (size_t i = 0; i < raw.size(); ++i) differing += raw[i] != c.blocks[3].raw[i];
  EXPECT_EQ(differing, 1u);
  EXPECT_EQ(Answer(*client, "getblock", Json::array({c.blocks[3].hash})), Json(raw));
  EXPECT_EQ(Answer(*client, "getblockbyheight", Json::array({3}))["hash"], Json(c.blocks[3].hash));
  EXPECT_EQ(rawAt(4), c.blocks[4].raw);
}

TEST(FakeNodeScripts, ScriptsWinOverTheChainAndStallsSeeTheCallerLeave) {
  FakeNode fake;
  fake.ServeChain(CaptureSharedChain());
  auto client = rpcclient::Client::New(fake.URL(), "", 30s);

  fake.Script("getblockcount", {FakeNodeReply::Result(70), FakeNodeReply::Error(-28, "Loading block index...")});
  EXPECT_EQ(Answer(*client, "getblockcount", Json::array()), Json(70));
  const Json busy = {{"error", {{"code", -28}, {"message", "Loading block index..."}}}};
  EXPECT_EQ(Answer(*client, "getblockcount", Json::array()), busy);
  EXPECT_EQ(Answer(*client, "getblockcount", Json::array()), busy) << "the last reply repeats";
  fake.Script("getblockcount", {});
  EXPECT_EQ(Answer(*client, "getblockcount", Json::array()), Json(64)) << "the chain answer is back";
  EXPECT_EQ(Answer(*client, "getrawmempool", Json::array()),
            Json({{"error", {{"code", -32601}, {"message", "method not found"}}}}));

  // A stall that runs out is answered.
  fake.Script("estimatefee", {FakeNodeReply::Stall(100ms, {{"feerate", 1}})});
  EXPECT_EQ(Answer(*client, "estimatefee", Json::array()), Json({{"feerate", 1}}));
  EXPECT_FALSE(fake.Requests().back().peerClosed);

  // A caller that gives up on a long stall closes its side; the node sees it and lets go.
  fake.Script("getblockcount", {FakeNodeReply::Stall(60s)});
  auto impatient = rpcclient::Client::New(fake.URL(), "", 1s);
  const Json gaveUp = Answer(*impatient, "getblockcount", Json::array());
  EXPECT_TRUE(gaveUp.contains("transport")) << gaveUp.dump();
  ASSERT_TRUE(fake.WaitPeerClosed("getblockcount", 10s));
  EXPECT_EQ(fake.Calls("getblockcount"), 5u);
}

TEST(CompanionLauncher, StartsWithAVaultAndCacheOfItsOwn) {
  companion::testing::CompanionProcess c;
  ASSERT_TRUE(c.WaitReady());
  EXPECT_EQ(HttpCall("GET", c.URL("/health")).status, 200);
  EXPECT_TRUE(std::filesystem::is_directory(c.vaultDir()));
  EXPECT_TRUE(std::filesystem::is_directory(c.cacheDir()));
}

}  // namespace
}  // namespace kwo::product::testing
