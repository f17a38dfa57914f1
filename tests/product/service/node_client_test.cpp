// The service's node client against the scriptable loopback node: the real client, real HTTP.
#include <gtest/gtest.h>

#include "product/service/service.h"
#include "product/support/fake_node.h"
#include "support/tempdir.h"

namespace kwo::product::service {
namespace {

using namespace std::chrono_literals;
using product::testing::FakeNode;
using product::testing::FakeNodeReply;

// Drives the service's node client over loopback HTTP and checks both ends: what the client
// decodes and what the scripted node received. A test starts a service pointed at the fixture's
// node, scripts replies by method name, calls through rpc() with a context from nodeCallContext,
// then reads the recorded requests. Replies have to be scripted before the call that uses them.
// The service belongs to the test body, so it is destroyed before the node and the temporary
// directory it works with.
class NodeClientTest : public ::testing::Test {
 protected:
  // A failed start records the error and returns null, so each test asserts the pointer before
  // using it.
  std::unique_ptr<Service> Start(std::chrono::nanoseconds timeout = 0s) {
    Config c;
    c.DBPath = dir_ / "m.sqlite";
    c.WalletsRoot = dir_ / "wallets";
    c.DataEncryptionKey = std::string(64, 'c');
    // The blanks around the URL are part of the check: calls reach the node only if the service
    // trims them.
    c.RPCURL = " " + node_.URL() + " ";
    c.RPCToken = "node-token";
    c.RPCTimeout = timeout;
    auto s = NewService(c);
    EXPECT_TRUE(s) << s.error().message();
    return s ? std::move(*s) : nullptr;
  }
  kwo::testing::TempDir dir_;
  FakeNode node_;
};

TEST_F(NodeClientTest, ScriptedAnswersDecode) {
  auto svc = Start();
  ASSERT_TRUE(svc);
  node_.Script("getblockcount", {FakeNodeReply::Result(1234)});
  // min_relay_feerate appears twice with different values, 7 inside the quote and 9 at the top
  // level, so the check for 9 below fails if the wrong one is read.
  node_.Script("estimatefee",
               {FakeNodeReply::Result({{"fee_per_kb", 2000},
                                       {"fee_quote",
                                        {{"min_relay_per_kb", 1000},
                                         {"target_p75_per_kb", 1500},
                                         {"mempool_bytes", 4096},
                                         {"congestion_mult", 1.25},
                                         {"final_per_kb", 1800},
                                         {"min_relay_feerate", 7}}},
                                       {"min_relay_feerate", 9},
                                       {"ring_policy", {{"cost_to_weight", 4}, {"max_tx_vweight", 400000}, {"max_tx_cost", 90}}}})});
  const std::string txid(64, 'e');
  node_.Script("gettxstatus", {FakeNodeReply::Result({{"state", "confirmed"},
                                                      {"location", "chain_xolunnative"},
                                                      {"txid", txid},
                                                      {"height", 77},
                                                      {"confirmations", 3},
                                                      {"fee", 1200},
                                                      {"weight", 900},
                                                      {"vweight", 950}})});
  Context bg = Context::Background();

  auto count = svc->rpc().GetBlockCount(svc->nodeCallContext(bg));
  ASSERT_TRUE(count) << count.error().message();
  EXPECT_EQ(*count, 1234u);

  rpcclient::EstimateFeeResult fee;
  ASSERT_TRUE(svc->rpc().EstimateFee(svc->nodeCallContext(bg), fee));
  EXPECT_EQ(fee.FeePerKB, 2000);
  EXPECT_EQ(fee.Quote.TargetP75PerKB, 1500);
  EXPECT_EQ(fee.Quote.MempoolBytes, 4096);
  EXPECT_EQ(fee.Quote.CongestionMult, 1.25);
  EXPECT_EQ(fee.Quote.FinalPerKB, 1800);
  EXPECT_EQ(fee.MinRelayFeerate, 9u);
  EXPECT_EQ(fee.Ring.CostToWeight, 4u);
  EXPECT_EQ(fee.Ring.MaxTxVWeight, 400000u);

  auto id = rpcclient::ParseHex32(txid);
  ASSERT_TRUE(id);
  rpcclient::TxStatus st;
  ASSERT_TRUE(svc->rpc().GetTxStatus(svc->nodeCallContext(bg), *id, st));
  EXPECT_EQ(st.State, "confirmed");
  EXPECT_EQ(st.Location, "chain_xolunnative");
  EXPECT_EQ(st.Height, 77u);
  EXPECT_EQ(st.Confirmations, 3);
  EXPECT_EQ(st.VWeight, 950u);

  // The log keeps arrival order, so the indexes match the three calls above. A method without
  // arguments must still send an empty array as params.
  auto reqs = node_.Requests();
  ASSERT_EQ(reqs.size(), 3u);
  EXPECT_EQ(reqs[0].method, "getblockcount");
  EXPECT_EQ(reqs[1].params, nlohmann::json::array());
  EXPECT_EQ(reqs[2].params, nlohmann::json::array({txid}));
  for (const auto& r : reqs) EXPECT_EQ(r.authorization, "Bearer node-token");
}

TEST_F(NodeClientTest, NodeErrorsComeBackWithTheirText) {
  auto svc = Start();
  ASSERT_TRUE(svc);
  node_.Script("sendrawxolunnativetransaction", {FakeNodeReply::Error(-26, "tx rejected: ring member unknown")});
  // With an empty message there is no node text to pass on, so the client has to build one from
  // the code.
  node_.Script("getoutputbygidx", {FakeNodeReply::Error(-32602, "")});
  Context bg = Context::Background();

  rpcclient::SendRawResult sent;
  Status s = svc->rpc().SendRawXolunNativeTransaction(svc->nodeCallContext(bg), "  abcd \n", sent);
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().message(), "tx rejected: ring member unknown");
  // The surrounding blanks and the newline are stripped before sending, so the node sees only the
  // hex text.
  EXPECT_EQ(node_.Requests().back().params, nlohmann::json::array({"abcd"}));

  auto out = svc->rpc().GetOutputByGIDX(svc->nodeCallContext(bg), 5);
  ASSERT_FALSE(out);
  EXPECT_EQ(out.error().message(), "rpc error code=-32602");
  EXPECT_EQ(node_.Requests().back().params, nlohmann::json::array({5}));
}

// The reply is held for 1500 ms against a client limit of 100 ms, so the call must end long before
// the answer arrives.
TEST_F(NodeClientTest, ANodeCallEndsAtTheClientTimeout) {
  auto svc = Start(100ms);
  ASSERT_TRUE(svc);
  FakeNodeReply slow = FakeNodeReply::Result(1);
  slow.delay = 1500ms;
  node_.Script("getblockcount", {slow});
  Context ctx = svc->nodeCallContext(Context::Background());
  // The background context has no deadline of its own, so this one must come from nodeCallContext
  // and the configured timeout.
  ASSERT_TRUE(ctx.HasDeadline());
  auto count = svc->rpc().GetBlockCount(ctx);
  ASSERT_FALSE(count);
  // Both the HTTP client and the context watch the time, and either may notice first, so both
  // errors are accepted.
  EXPECT_TRUE(Is(count.error(), httpclient::ErrTimeout) || Is(count.error(), ErrContextDeadlineExceeded))
      << count.error().message();
}

}  // namespace
}  // namespace kwo::product::service
