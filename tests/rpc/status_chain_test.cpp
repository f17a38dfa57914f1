// Status, keys, the mining view and the peer list of nodes that hold something: a chain with
// spends and with soft-fork deployments, a privacy pool with entries and a peer node with
// connected peers. Every call goes over loopback HTTP.
#include <gtest/gtest.h>

#include <algorithm>
#include <set>

#include "base/hex.h"
#include "base/json.h"
#include "chain/engine_lock.h"
#include "dbkeys/dbkeys.h"
#include "mempool/mempool_v21.h"
#include "p2p/rig.h"
#include "rpc/server.h"
#include "rpc_support.h"
#include "support/pool_fixture.h"

namespace kwo::rpc {
namespace {

using chain::testing::MakeBlock;

// The reply body of one call to srv, without its line end.
std::string CallOn(const Server& srv, const std::string& method, const std::string& params = "[]") {
  http::testing::RawClient c(srv.ListenAddr());
  const std::string body = R"({"jsonrpc":"2.0","id":1,"method":")" + method + R"(","params":)" + params + "}";
  EXPECT_TRUE(c.Send(http::testing::Post("/", body, "")));
  auto r = c.Read();
  EXPECT_TRUE(r);
  std::string out = r ? r->body : "";
  if (!out.empty() && out.back() == '\n') out.pop_back();
  return out;
}

nlohmann::json ResultOn(const Server& srv, const std::string& method, const std::string& params = "[]") {
  auto v = nlohmann::json::parse(CallOn(srv, method, params));
  EXPECT_TRUE(v.contains("result")) << v.dump();
  return v.value("result", nlohmann::json());
}

class StatusChainTest : public testing::RpcFixture {
 protected:
  // Appends a canonical block with header version `version`, holding txs after its coinbase.
  Hash32 Add(std::vector<wire::TxV1> txs = {}, int32_t version = 1) {
    const int64_t h = int64_t(hs_.size());
    auto b = MakeBlock(hs_.empty() ? Hash32{} : hs_.back(), uint32_t(params_.GenesisTime + 120 * h),
                       params_.GenesisBits, version, uint64_t(h));
    for (auto& tx : txs) b.Txns.push_back(std::move(tx));
    hs_.push_back(Store(b, h));
    return hs_.back();
  }
  std::vector<Hash32> hs_;
};

// A compressed-looking public key, distinct for every n.
Bytes Key(uint32_t n) {
  Bytes k(33, 0x5a);
  k[0] = 0x02;
  for (int i = 0; i < 4; ++i) k[size_t(1 + i)] = uint8_t(n >> (8 * i));
  return k;
}

// A spend whose inputs show the keys first..first+count-1 in their witnesses.
wire::TxV1 SpendShowing(uint32_t first, uint32_t count) {
  wire::TxV1 tx;
  tx.Version = 1;
  const Bytes sig(70, 0x30);
  for (uint32_t i = 0; i < count; ++i) {
    wire::TxIn in;
    in.PreviousOutPoint.Hash.fill(0xab);
    in.PreviousOutPoint.Index = first + i;
    in.Witness = {sig, Key(first + i)};
    tx.TxIn.push_back(std::move(in));
  }
  tx.TxOut.push_back(wire::TxOut{1, Bytes{0x51}});
  return tx;
}

// More keys on the chain than the method hands out: a huge count is cut to 4,096 before the
// engine sees it, and every key handed out is one of the chain's, once.
TEST_F(StatusChainTest, RandomKeysCountIsCappedOnAChainHoldingMoreKeys) {
  constexpr uint32_t kKeys = 4'500;
  Add();
  for (uint32_t first = 0; first < kKeys; first += 900) Add({SpendShowing(first, 900)});
  StartServer("");
  std::set<std::string> all;
  for (uint32_t i = 0; i < kKeys; ++i) all.insert(HexEncode(Key(i)));

  struct Case {
    std::string params;
    size_t want;
  } cases[] = {{"[100000]", 4096}, {"[4096]", 4096}, {"[7]", 7}, {"[]", 3}, {"[0]", 3}, {"[-4]", 3}};
  for (const auto& tc : cases) {
    const auto keys = ResultOn(*srv_, "getrandomkeys", tc.params);
    ASSERT_TRUE(keys.is_array()) << tc.params;
    EXPECT_EQ(keys.size(), tc.want) << tc.params;
    std::set<std::string> seen;
    for (const auto& k : keys) {
      ASSERT_TRUE(k.is_string());
      EXPECT_TRUE(all.contains(k.get<std::string>())) << tc.params;
      seen.insert(k.get<std::string>());
    }
    EXPECT_EQ(seen.size(), keys.size()) << "a key handed out twice for " << tc.params;
  }
}

// Rows for every configured deployment in the configured order, from the chain's counts at the
// head: an active one mid-window, a started one, one without a threshold (empty progress), and a
// deployment whose count cannot be read is left out while the others still answer.
TEST_F(StatusChainTest, DeploymentRowsFromTheChain) {
  // Bit 1 signalled in heights 0..7 (locked in after the first period of 10) and 20..22; bit 5
  // signalled from height 21 on.
  for (int64_t h = 0; h <= 25; ++h) {
    int32_t v = 1;
    if (h < 8 || (h >= 20 && h <= 22)) v |= 1 << 1;
    if (h >= 21) v |= 1 << 5;
    Add({}, v);
  }
  params_.SoftforkDeployments = {
      {.Name = "alpha", .Bit = 1, .StartHeight = 0, .Timeout = 0, .Period = 10, .Threshold = 8},
      {.Name = "beta", .Bit = 5, .StartHeight = 10, .Timeout = 0, .Period = 10, .Threshold = 9},
      {.Name = "unset", .Bit = 2, .StartHeight = 0, .Timeout = 0, .Period = 10, .Threshold = 0},
  };
  StartServer("");
  const std::string body = CallOn(*srv_, "getstatus");
  EXPECT_NE(body.find(R"("deployments":[)"
                      R"({"name":"alpha","bit":1,"state":"ACTIVE","progress":"3/8","count":3,"threshold":8,)"
                      R"("window_start":20,"window_end":29,"remaining":4},)"
                      R"({"name":"beta","bit":5,"state":"STARTED","progress":"5/9","count":5,"threshold":9,)"
                      R"("window_start":20,"window_end":29,"remaining":4},)"
                      R"({"name":"unset","bit":2,"state":"DEFINED","progress":"","count":0,"threshold":0,)"
                      R"("window_start":0,"window_end":0,"remaining":0}],)"),
            std::string::npos)
      << body;
  const auto st = nlohmann::json::parse(body)["result"];
  EXPECT_EQ(st["height"], 25);
  EXPECT_EQ(st["bestblockhash"], HexEncode(hs_.back()));

  // A deployment added now needs the counts of heights the store no longer names; the rows
  // already computed for this head still answer.
  ASSERT_TRUE(db_->Del(dbkeys::CanonHeight(3)));
  params_.SoftforkDeployments.push_back({.Name = "late", .Bit = 7, .StartHeight = 0, .Period = 10, .Threshold = 5});
  const auto rows = ResultOn(*srv_, "getstatus")["deployments"];
  ASSERT_TRUE(rows.is_array()) << rows.dump();
  std::vector<std::string> names;
  for (const auto& r : rows) names.push_back(r["name"]);
  EXPECT_EQ(names, (std::vector<std::string>{"alpha", "beta", "unset"}));
}

// A trial selection over a pool with entries: the diagnostics name every entry with its budget
// figures, and the pool is exactly as it was afterwards, also across repeated calls.
TEST(MiningInfo, TrialOverAPoolWithEntriesLeavesItUnchanged) {
  chain::testing::Node n;
  n.params.VerifyBudgetMax = 1'000;  // below the floor: the trial uses the floor
  mempool::testpool::Pool pool;
  pool.rules->fakePrecheck = true;
  std::vector<std::string> txids;
  for (uint8_t ki : {1, 2, 3}) {
    const auto tx = mempool::testpool::SyntheticV3(1'000, 100'000 * ki, {mempool::testpool::H(ki)}, ki);
    ASSERT_TRUE(pool->AddTx(tx, 5));
    txids.push_back(HexEncode(tx.TxID()));
  }
  // Spent on chain since admission: considered, never included.
  pool.chain->spent.insert(mempool::testpool::H(2));
  const std::string infoBefore = json::Marshal(pool->Info().ToJSON());
  const auto idsBefore = pool->TxIDs();

  auto srv = New("127.0.0.1:0", n.chain.get(), nullptr, pool.mp.get(), n.db.get(), "");
  ASSERT_TRUE(srv->Start());
  const std::string first = CallOn(*srv, "getmininginfo");
  const auto mi = nlohmann::json::parse(first)["result"];
  EXPECT_EQ(mi["height"], 0);
  EXPECT_EQ(mi["mempool_v21_seen"], true);
  EXPECT_EQ(mi["miner_considered_count"], 3);
  EXPECT_EQ(mi["mempool_v21"], nlohmann::json::parse(infoBefore));
  ASSERT_EQ(mi["miner_inclusion_diagnostics"].size(), 3u);
  std::map<std::string, nlohmann::json> byTx;
  for (const auto& d : mi["miner_inclusion_diagnostics"]) {
    byTx[d["txid"]] = d;
    EXPECT_EQ(d["max_weight"], n.params.MaxBlockWeight);
    EXPECT_EQ(d["max_cost"], 5'000'000);
  }
  EXPECT_EQ(byTx[txids[0]]["included_in_candidate_block"], true);
  EXPECT_EQ(byTx[txids[2]]["included_in_candidate_block"], true);
  EXPECT_EQ(byTx[txids[1]]["included_in_candidate_block"], false);
  EXPECT_EQ(byTx[txids[1]]["miner_skipped_reason"], "key_image_spent_on_chain");
  // Highest fee rate first.
  EXPECT_EQ(mi["miner_inclusion_diagnostics"][0]["txid"], txids[2]);

  EXPECT_EQ(CallOn(*srv, "getmininginfo"), first);
  srv->Stop();
  EXPECT_EQ(pool->TxIDs(), idsBefore);
  EXPECT_EQ(json::Marshal(pool->Info().ToJSON()), infoBefore);
  EXPECT_TRUE(pool->Check());
  for (uint8_t ki : {1, 2, 3}) {
    EXPECT_TRUE(pool->GetTx(mempool::testpool::SyntheticV3(1'000, 100'000 * ki, {mempool::testpool::H(ki)}, ki).TxID()));
  }
}

// Connected peers, inbound and outbound, listed in byte order of their names with their policy
// records; a closed peer leaves the list.
TEST(Peers, ConnectedPeersInNameOrder) {
  p2p::testing::BudgetScope budgets;
  p2p::testing::TestNode t;
  t.Start();
  // An outbound peer over a socket pair, named outside loopback.
  p2p::testing::TestNode other;
  other.Start("");
  auto pipe = net::Pipe("198.18.0.1:18444", "198.18.0.2:18444");
  ASSERT_TRUE(pipe);
  t.node->adoptConnection(std::move(pipe->first), false);
  other.node->adoptConnection(std::move(pipe->second), true);
  // Inbound peers from 127.0.0.9, .2 and .10: byte order puts ".10" before ".2" before ".9".
  std::vector<std::unique_ptr<p2p::testing::ScriptedPeer>> in;
  for (int host : {9, 2, 10}) {
    in.push_back(p2p::testing::ScriptedPeer::Dial(t.node->BoundAddr(), host, t.Magic()));
    ASSERT_TRUE(in.back());
    in.back()->Handshake(t.Version());
  }
  ASSERT_TRUE(p2p::testing::WaitUntil([&] { return t.node->PeersSnapshot().size() == 4; }));

  auto srv = New("127.0.0.1:0", t.chain.chain.get(), nullptr, nullptr, t.chain.db.get(), "");
  srv->SetP2P(t.node.get());
  ASSERT_TRUE(srv->Start());
  const std::string body = CallOn(*srv, "getpeers");
  const auto peers = nlohmann::ordered_json::parse(body)["result"];
  ASSERT_EQ(peers.size(), 4u) << body;
  const std::vector<std::string> wantAddr{in[2]->Name(), in[1]->Name(), in[0]->Name(), "198.18.0.2:18444"};
  for (size_t i = 0; i < peers.size(); ++i) {
    const auto& p = peers[i];
    EXPECT_EQ(p["addr"], wantAddr[i]) << body;
    EXPECT_EQ(p["inbound"], i < 3) << body;
    EXPECT_EQ(p["ban_score"], 0);
    EXPECT_EQ(p["tx_rate_limited"], false);
    std::vector<std::string> keys;
    for (auto it = p.begin(); it != p.end(); ++it) keys.push_back(it.key());
    EXPECT_EQ(keys, (std::vector<std::string>{"addr", "inbound", "ban_score", "last_cmd", "last_ban_trigger",
                                              "tx_rate_limited"}));
  }
  // The handshake's last message is what the scripted peers last sent.
  EXPECT_EQ(peers[0]["last_cmd"], "verack") << body;

  // One inbound peer gone: the list follows.
  const std::string gone = in[1]->Name();
  in[1].reset();
  ASSERT_TRUE(p2p::testing::WaitUntil([&] { return t.node->PeersSnapshot().size() == 3; }));
  const auto after = ResultOn(*srv, "getpeers");
  ASSERT_EQ(after.size(), 3u);
  for (const auto& p : after) EXPECT_NE(p["addr"], gone);
  srv->Stop();
}

}  // namespace
}  // namespace kwo::rpc
