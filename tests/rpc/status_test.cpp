// Node status, peers, keys, mining view and the fee quote, over loopback and through the quote
// function itself.
#include <gtest/gtest.h>

#include "base/mutex.h"
#include "chain/deployments.h"
#include "chain/engine_lock.h"
#include "dbkeys/dbkeys.h"
#include "http/raw_client.h"
#include "mempool/mempool_v21.h"
#include "mempool/transparent.h"
#include "p2p/node.h"
#include "p2p/policy.h"
#include "rpc/methods.h"
#include "rpc/server.h"
#include "rpc/status.h"
#include "support/node_fixture.h"

namespace kwo::rpc {
namespace {

using chain::testing::Node;

// Writes v as eight bytes, least significant first, the form in which FeeQuote stores its fee-rate
// samples. For 300 the bytes are 2c 01 and then six zeros.
Bytes LE8(uint64_t v) {
  Bytes b(8);
  for (int i = 0; i < 8; ++i) b[size_t(i)] = uint8_t(v >> (8 * i));
  return b;
}

// Fixture for calls to a server on loopback. A test sets up its Node, passes it to Start, then
// uses Call where the exact text of the reply matters and Result where values are enough. The
// server borrows the chain, store and pool through raw pointers, so the test keeps owning them.
class StatusTest : public ::testing::Test {
 protected:
  void TearDown() override {
    // Tests that call computeFeeQuote, nodeResourceConfig or nothing on the server leave srv_
    // null.
    if (srv_) srv_->Stop();
  }
  void Start(Node& n, mempool::MempoolV21* mp21 = nullptr) {
    // Port 0 lets the system pick a free port; Call reads the real address back through
    // ListenAddr.
    srv_ = New("127.0.0.1:0", n.chain.get(), nullptr, mp21, n.db.get(), "");
    ASSERT_TRUE(srv_->Start());
  }
  // params is pasted into the request as it stands, so it must already be JSON text. A failed read
  // records a test failure and gives an empty string.
  std::string Call(const std::string& method, const std::string& params = "[]") {
    http::testing::RawClient c(srv_->ListenAddr());
    const std::string body = R"({"jsonrpc":"2.0","id":1,"method":")" + method + R"(","params":)" + params + "}";
    EXPECT_TRUE(c.Send(http::testing::Post("/", body, "")));
    auto r = c.Read();
    EXPECT_TRUE(r);
    std::string out = r ? r->body : "";
    // Drops one line end, so expected bodies can be written without it.
    if (!out.empty() && out.back() == '\n') out.pop_back();
    return out;
  }
  // nlohmann::json sorts object keys, so member order is lost here; checks on order need the raw
  // text or ordered_json. A reply without a result records a failure and yields null.
  nlohmann::json Result(const std::string& method, const std::string& params = "[]") {
    auto v = nlohmann::json::parse(Call(method, params));
    EXPECT_TRUE(v.contains("result")) << v.dump();
    return v.value("result", nlohmann::json());
  }
  std::unique_ptr<Server> srv_;
};

// A chain without even a genesis block must still answer these methods: height -1, a hash of 64
// zeros, and empty or null collections instead of errors.
TEST_F(StatusTest, HeadlessChain) {
  Node n(chain::testing::EasyParams(), /*withGenesis=*/false);
  n.params.MinRelayFeeRate = 250;
  // A zero refill that is not marked as overridden is reported as "derived", while the flag on the
  // maximum makes its source "cli".
  n.params.VerifyBudgetRefillPerS = 0;
  n.params.VerifyBudgetMaxOverridden = true;
  Start(n);
  const std::string body = Call("getstatus");
  // The whole reply, byte for byte; the peer budgets are the process's settings.
  EXPECT_EQ(body,
            R"({"jsonrpc":"2.0","id":1,"result":{"adoption":{"window_size":2016,"blocks_counted":0,"start_height":0,)"
            R"("end_height":-1,"tx_total":0,"tx_hybrid":0,"tx_hybrid_rate":0,"inputs_total":0,"inputs_hybrid":0,)"
            R"("inputs_hybrid_rate":0,"verify_cost_total":0,"kwo_cost_total":0,"kwo_cost_share":0,"ring_tx_total":0,)"
            R"("ring_tx_rate":0,"ring_inputs_total":0,"ring_inputs_rate":0,"ring_cost_total":0,"ring_cost_share":0,)"
            R"("verify_cost_per_block":0,"verify_budget_max":5000000,"verify_budget_usage":0},)"
            R"("bestblockhash":"0000000000000000000000000000000000000000000000000000000000000000",)"
            R"("deployments":null,"fee_per_kb":1024,"fee_quote":{"min_relay_per_kb":1024,"target_p75_per_kb":0,)"
            R"("mempool_bytes":0,"congestion_mult":1,"final_per_kb":1024},"height":-1,"net":"mainnet",)"
            R"("node_resource_config":{"verify_budget_max":)" + std::to_string(p2p::VerifyBudgetMax.load()) +
                R"(,"verify_budget_refill_per_s":)" + std::to_string(p2p::VerifyBudgetRefillPerS.load()) +
                R"(,"max_source":"cli","refill_source":"derived","ring_quota_pct":)" +
                std::to_string(p2p::RingQuotaPct.load()) + R"(,"ring_budget_max":)" +
                std::to_string(p2p::RingBudgetMax.load()) + R"(,"ring_budget_refill_per_s":)" +
                std::to_string(p2p::RingBudgetRefillPerS.load()) +
                R"(,"ring_quota_source":"default","ring_cost_base":200000,"ring_cost_unit":2500,)"
                R"("ring_cost_base_source":"default","ring_cost_unit_source":"default"},)"
                R"("node_rpc_body_limit_bytes":0,"node_rpc_body_limit_removed":true,)"
                R"("node_rpc_body_limit_removed_marker":"KWO_R1C22H_NODE_RPC_BODY_LIMIT_REMOVED=1",)"
                R"("node_rpc_large_rawtx_json_marker":"KWO_NODE_RPC_LARGE_RAWTX_JSON_CA=1","peer_verify_budget":null,)"
                R"("shadow_ring_verify":{"samples":0,"ok":0,"fail":0,"avg_ms":0,"buckets":[]},"status":"online",)"
                R"("xolun_v3_native_rawtx_weight_cap_bytes":4000000,)"
                R"("xolun_v3_native_rawtx_weight_cap_marker":"KWO_XOLUN_V3_NATIVE_TX_WEIGHT_CAP_4M_CB=1",)"
                R"("xolun_v3_native_rawtx_weight_policy_marker":"KWO_MEMPOOL_XOLUN_V3_RAWTX_WEIGHT_POLICY_CB=1"}})");
  // The single-field checks repeat parts of the whole-body comparison so that a failure points at
  // one member, not at two long strings.
  const auto st = nlohmann::json::parse(body)["result"];
  EXPECT_EQ(st["height"], -1);
  EXPECT_EQ(st["bestblockhash"], std::string(64, '0'));
  EXPECT_TRUE(st["deployments"].is_null());
  EXPECT_TRUE(st["peer_verify_budget"].is_null());
  EXPECT_EQ(st["status"], "online");
  EXPECT_EQ(st["net"], "mainnet");
  EXPECT_NE(body.find(R"("fee_per_kb":1024,"fee_quote":{"min_relay_per_kb":1024,"target_p75_per_kb":0,)"
                      R"("mempool_bytes":0,"congestion_mult":1,"final_per_kb":1024})"),
            std::string::npos)
      << body;
  EXPECT_NE(body.find(R"("node_rpc_body_limit_bytes":0,"node_rpc_body_limit_removed":true,)"
                      R"("node_rpc_body_limit_removed_marker":"KWO_R1C22H_NODE_RPC_BODY_LIMIT_REMOVED=1")"),
            std::string::npos);
  // Parsed keeping the written order: the record is not sorted.
  const auto rc = nlohmann::ordered_json::parse(body)["result"]["node_resource_config"];
  // ordered_json iterates in written order. With the sorting type max_source would come first,
  // whatever the server wrote.
  std::vector<std::string> keys;
  for (auto it = rc.begin(); it != rc.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"verify_budget_max", "verify_budget_refill_per_s", "max_source",
                                            "refill_source", "ring_quota_pct", "ring_budget_max",
                                            "ring_budget_refill_per_s", "ring_quota_source", "ring_cost_base",
                                            "ring_cost_unit", "ring_cost_base_source", "ring_cost_unit_source"}));
  EXPECT_EQ(rc["max_source"], "cli");
  EXPECT_EQ(rc["refill_source"], "derived");
  EXPECT_EQ(rc["ring_quota_source"], "default");
  EXPECT_TRUE(st["adoption"].is_object());
  EXPECT_TRUE(st["shadow_ring_verify"].is_object());

  EXPECT_EQ(Call("getpeers"), R"({"jsonrpc":"2.0","id":1,"result":[]})");
  // Empty, zero, negative, null and huge counts all end in an empty array when the chain holds no
  // keys.
  for (const std::string p : {"[]", "[0]", "[-4]", "null", "[100000]"}) {
    EXPECT_EQ(Call("getrandomkeys", p), R"({"jsonrpc":"2.0","id":1,"result":[]})") << p;
  }
  // Without a privacy pool ring_policy is an empty object, not null. The configured 250 is passed
  // through as min_relay_feerate, whereas fee_per_kb carries the scaled 1024.
  const auto fee = Result("estimatefee");
  EXPECT_EQ(fee["ring_policy"], nlohmann::json::object());
  EXPECT_EQ(fee["min_relay_feerate"], 250);
  EXPECT_EQ(fee["fee_per_kb"], 1024);

  const auto mi = Result("getmininginfo");
  EXPECT_EQ(mi["height"], -1);
  EXPECT_EQ(mi["miner_inclusion_diagnostics"], nlohmann::json::array());
  EXPECT_EQ(mi["mempool_v21_seen"], false);
  EXPECT_EQ(mi["miner_considered_count"], 0);
  EXPECT_EQ(mi["soft_vweight"], 8'000'000);
  EXPECT_EQ(mi["hard_tx_vweight"], 75'000'000);
  EXPECT_EQ(mi["miner_cost_budget_floor"], 5'000'000);
  EXPECT_EQ(mi["marker"], "KWO_MEMPOOL_AND_MINER_DIAGNOSTICS_R1S=1");
}

// With a pool attached, ring_policy is filled and the trial selection has something to run on. The
// pool is empty, so zero transactions are considered even though the chain now has its genesis at
// height 0.
TEST_F(StatusTest, WithPrivacyPool) {
  Node n;
  auto mp21 = mempool::NewMempoolV21(&n.params, nullptr);
  Start(n, mp21.get());
  const auto fee = Result("estimatefee");
  // Compared with the pool's own Policy, so a changed default there does not break the test.
  EXPECT_EQ(fee["ring_policy"]["cost_to_weight"], mp21->Policy.CostToWeight);
  EXPECT_EQ(fee["ring_policy"]["max_tx_cost"], mp21->Policy.MaxTxCost);
  EXPECT_EQ(fee["ring_policy"]["hard_tx_vweight"], 75'000'000);
  const auto mi = Result("getmininginfo");
  EXPECT_EQ(mi["height"], 0);
  EXPECT_EQ(mi["miner_considered_count"], 0);
  EXPECT_EQ(mp21->Stats().Txs, 0) << "the trial selection leaves the pool as it was";
}

// The peer node is neither started nor given connections: getpeers stays an empty list, but
// peer_verify_budget turns from null into an object with an empty peers array.
TEST_F(StatusTest, WithPeerNode) {
  Node n;
  auto peer = p2p::NewNode(&n.params, n.db.get(), n.chain.get(), "127.0.0.1:0", "", {}, 0);
  Start(n);
  srv_->SetP2P(peer.get());
  EXPECT_EQ(Call("getpeers"), R"({"jsonrpc":"2.0","id":1,"result":[]})");
  const std::string body = Call("getstatus");
  EXPECT_NE(body.find(R"("peer_verify_budget":{"max":)" + std::to_string(p2p::VerifyBudgetMax.load()) +
                      R"(,"peers":[],"refill_per_s":)" + std::to_string(p2p::VerifyBudgetRefillPerS.load()) + "}"),
            std::string::npos)
      << body;
  // The server holds a raw pointer to peer, which dies at the end of this body, before TearDown
  // runs. Stopping here ends its use in time, and the reset leaves TearDown nothing to do.
  srv_->Stop();
  srv_.reset();
}

// Calls computeFeeQuote directly on a Server with just the needed fields set. The height is an
// argument, so samples can be stored for height 20 without mining any blocks.
TEST_F(StatusTest, FeeQuote) {
  Node n;
  n.params.MinRelayFeeRate = 250;
  Server s;
  s.Chain = n.chain.get();
  s.DB = n.db.get();
  EXPECT_EQ(computeFeeQuote(s, -1).FinalPerKB, 1024);

  // Samples under both keys, with unreadable ones between them.
  ASSERT_TRUE(n.db->Put(dbkeys::FeeRateHeight(20), LE8(100)));
  // The usable samples are 100, 400, 300 and 200. Sorted, the third of the four is 300, the
  // expected P75. Had the sample at height 10 counted too, the fourth of five would be 400.
  ASSERT_TRUE(n.db->Put(dbkeys::RingFeeRateHeight(20), LE8(400)));
  ASSERT_TRUE(n.db->Put(dbkeys::FeeRateHeight(19), LE8(300)));
  ASSERT_TRUE(n.db->Put(dbkeys::RingFeeRateHeight(18), LE8(200)));
  ASSERT_TRUE(n.db->Put(dbkeys::FeeRateHeight(17), Bytes{1, 2, 3}));
  ASSERT_TRUE(n.db->Put(dbkeys::FeeRateHeight(16), LE8(0)));
  ASSERT_TRUE(n.db->Put(dbkeys::FeeRateHeight(15), LE8(uint64_t(-5))));
  ASSERT_TRUE(n.db->Put(dbkeys::FeeRateHeight(10), LE8(999'999)));  // ten below: out of the window
  FeeQuote q = computeFeeQuote(s, 20);
  EXPECT_EQ(q.TargetP75PerKB, 300);
  EXPECT_EQ(q.FinalPerKB, 1024) << "a P75 below the minimum relay rate gives way to it";
  // Lowering the relay minimum from 250 to 10 drops its quoted rate from 1024 to 40, so the P75 of
  // 300 now decides the result.
  n.params.MinRelayFeeRate = 10;
  q = computeFeeQuote(s, 20);
  EXPECT_EQ(q.MinRelayPerKB, 40);
  EXPECT_EQ(q.FinalPerKB, 300);

  // The transparent pool's weight counts in quarters.
  mempool::Mempool mp(&n.params, nullptr);
  s.MP = &mp;
  struct Case {
    uint64_t bytes;
    double mult;
  };
  // The sizes are 100, 150, 200 and 250 MiB. The expected multipliers lie on a straight line from
  // 1 at 100 MiB to 5 at 200 MiB, flat on both sides: halfway gives 1 + 4 * 0.5 = 3. These values
  // are exact in a double, so they can be compared for equality.
  for (const Case& c : {Case{0, 1}, Case{104'857'600, 1}, Case{157'286'400, 3}, Case{209'715'200, 5},
                        Case{262'144'000, 5}}) {
    {
      // TotalWeight is changed under the pool's lock, and the inner scope releases it before
      // computeFeeQuote looks at the pool.
      WriterLock lock(mp.mu);
      // The largest case, 262,144,000 * 4 = 1,048,576,000, still fits in 32 bits.
      mp.TotalWeight = uint32_t(c.bytes * 4);
    }
    q = computeFeeQuote(s, 20);
    EXPECT_EQ(q.MempoolBytes, int64_t(c.bytes));
    EXPECT_EQ(q.CongestionMult, c.mult) << c.bytes;
    EXPECT_EQ(q.FinalPerKB, int64_t(300 * c.mult));
  }
  // Changing the field does not recompute the quote: final_per_kb stays 300 * 5 = 1500 from the
  // last case. The 1 shows that a whole multiplier is printed without a fraction.
  q.CongestionMult = 1;
  EXPECT_EQ(json::Marshal(q.ToJSON()),
            R"({"min_relay_per_kb":40,"target_p75_per_kb":300,"mempool_bytes":262144000,"congestion_mult":1,)"
            R"("final_per_kb":1500})");
}

// The override flag decides first, even with a refill of zero. Without it a nonzero refill counts
// as the default and zero as derived.
TEST_F(StatusTest, RefillSource) {
  Node n;
  Server s;
  s.Chain = n.chain.get();
  struct Case {
    bool overridden;
    uint64_t refill;
    const char* want;
  };
  for (const Case& c : {Case{true, 7, "cli"}, Case{true, 0, "cli"}, Case{false, 7, "default"},
                        Case{false, 0, "derived"}}) {
    n.params.VerifyBudgetRefillOverridden = c.overridden;
    n.params.VerifyBudgetRefillPerS = c.refill;
    EXPECT_EQ(nodeResourceConfig(s).RefillSource, c.want) << c.overridden << " " << c.refill;
  }
}

// Rows are built from hand-made results, so values can be tried that a real chain would hardly
// produce.
TEST(DeploymentRow, Table) {
  chain::DeploymentResult r;
  r.Stat.Name = "d";
  r.Stat.Bit = 3;
  r.Stat.Count = 4;
  r.Stat.Threshold = 0;
  r.Stat.WindowStart = 100;
  r.Stat.WindowEnd = 199;
  // The count ends past the window: 199 - 250 would be -51, but the row is expected to say 0.
  r.Stat.CountEnd = 250;
  // 9 is meant to match no named state; the row must then say UNKNOWN. The threshold of 0 leaves
  // progress empty, not "4/0".
  r.State = params::DeploymentState(9);
  EXPECT_EQ(json::Marshal(deploymentRow(r).ToJSON()),
            R"({"name":"d","bit":3,"state":"UNKNOWN","progress":"","count":4,"threshold":0,)"
            R"("window_start":100,"window_end":199,"remaining":0})");
  r.Stat.Threshold = 75;
  // Inside the window the remainder is 199 - 150 = 49.
  r.Stat.CountEnd = 150;
  r.State = params::DeploymentState::LockedIn;
  const auto row = deploymentRow(r);
  EXPECT_EQ(row.Progress, "4/75");
  EXPECT_EQ(row.Remaining, 49);
  EXPECT_EQ(row.State, "LOCKED_IN");
}

}  // namespace
}  // namespace kwo::rpc
