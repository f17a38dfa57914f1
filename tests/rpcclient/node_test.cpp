// The client against the node's own RPC server over loopback: a chain without a head, a chain
// whose blocks mint privacy outputs, and real transfers submitted to the pool.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <thread>

#include "base/hex.h"
#include "chain/engine_lock.h"
#include "chain/payload.h"
#include "p2p/node.h"
#include "rpc/server.h"
#include "rpcclient/client.h"
#include "support/node_fixture.h"
#include "support/ring_world.h"

namespace kwo::rpcclient {
namespace {

using namespace std::chrono_literals;
using chain::WriterLock;
using chain::testing::Node;
using chain::testing::RingWorld;

// Base for the tests below: it owns the RPC server and the client, while the chain they talk to
// belongs to the test or to a derived fixture.
class NodeClient : public ::testing::Test {
 protected:
  // The RPC server stops first because it was given raw pointers to the p2p node and its pools.
  // The null checks cover tests without a p2p node and a set-up that ended early.
  void TearDown() override {
    if (srv) srv->Stop();
    if (p2pNode) p2pNode->Stop();
  }
  // p2pNode has to be set before this call, since the pools are handed over when the server is
  // built; without it both are null. Port 0 lets the system pick a free port, so the client's URL
  // can be formed only after the server has started.
  void Start(Node& n, const std::string& token = "") {
    srv = rpc::New("127.0.0.1:0", n.chain.get(), p2pNode ? p2pNode->MP.get() : nullptr,
                   p2pNode ? p2pNode->MP21.get() : nullptr, n.db.get(), token);
    if (p2pNode) srv->SetP2P(p2pNode.get());
    ASSERT_TRUE(srv->Start());
    client = Client::New("http://" + srv->ListenAddr() + "/", token, 10s);
  }
  // Declared before srv, so it is destroyed after the server that points to it.
  std::unique_ptr<p2p::Node> p2pNode;
  std::unique_ptr<rpc::Server> srv;
  std::shared_ptr<Client> client;
};

TEST_F(NodeClient, HeadlessChainThenFirstBlock) {
  Node n(chain::testing::EasyParams(), /*withGenesis=*/false);
  Start(n);
  const auto bg = Context::Background();
  auto c = client->GetBlockCount(bg);
  ASSERT_FALSE(c);
  EXPECT_TRUE(Is(c.error(), ErrNodeNotReady)) << c.error().message();
  EXPECT_EQ(c.error().message(), "node not ready");

  // Here the missing head shows up as a decoding error that names tip_height, not as
  // ErrNodeNotReady, so a caller cannot rely on one error for both calls.
  auto r = client->GetOutputsRange(bg, 0, 1);
  ASSERT_FALSE(r);
  EXPECT_TRUE(Is(r.error(), ErrDecode)) << r.error().message();
  EXPECT_NE(r.error().message().find("tip_height"), std::string::npos) << r.error().message();

  // When the time runs out, the wait reports the context's error and not the last "node not ready"
  // it got from polling.
  auto short_ = Context::WithTimeout(bg, 150ms);
  auto st = client->WaitReady(short_, 20ms);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "context deadline exceeded");

  // The first block is stored while WaitReady is already polling, so the write takes the engine
  // lock against the server's reads.
  std::thread grow([&] {
    std::this_thread::sleep_for(100ms);
    WriterLock lock(n->engineMu);
    n.Store(chain::testing::GenesisBlock(n.params));
  });
  auto ready = client->WaitReady(Context::WithTimeout(bg, 60s), 20ms);
  // Joined before the assertion: a failing ASSERT returns, and destroying a thread that is still
  // joinable ends the program.
  grow.join();
  ASSERT_TRUE(ready) << ready.error().message();
  auto h = client->GetBlockCount(bg);
  ASSERT_TRUE(h) << h.error().message();
}

class NodeOutputs : public NodeClient {
 protected:
  void SetUp() override {
    WriterLock lock(n->engineMu);
    // Minted under the engine lock and before any server runs; the 14 blocks give the tip height
    // expected below.
    w.MintBlocks(n, 14);
  }
  Node n;
  RingWorld w;
};

TEST_F(NodeOutputs, OutputsResolverAndDecoys) {
  Start(n);
  const auto bg = Context::Background();
  auto count = client->GetXolunNativeOutCount(bg);
  ASSERT_TRUE(count) << count.error().message();
  ASSERT_GE(*count, 14u);

  // Global index 0 is the first output of the first mint, which sits in block 1.
  const auto& m = w.mints[0].tx;
  auto one = client->GetOutputByGIDX(bg, 0);
  ASSERT_TRUE(one) << one.error().message();
  EXPECT_EQ(one->Output, m.Vout.at(0));
  EXPECT_EQ(one->TxID32, m.TxID());
  EXPECT_EQ(one->Height, 1u);

  // Start 0 and limit 5 give indexes 0 to 4, while the total and the tip describe the whole chain
  // and not just this page.
  auto range = client->GetOutputsRange(bg, 0, 5);
  ASSERT_TRUE(range) << range.error().message();
  ASSERT_EQ(range->Outputs.size(), 5u);
  EXPECT_EQ(range->TotalOuts, *count);
  EXPECT_EQ(range->TipHeight, 14u);
  EXPECT_EQ(range->Outputs[0].Output, one->Output);

  auto hint = client->GetWalletSyncHint(bg);
  ASSERT_TRUE(hint) << hint.error().message();
  EXPECT_EQ(hint->OutCount, *count);
  EXPECT_EQ(hint->TipHeight, 14u);
  EXPECT_EQ(hint->BestBlockHash.size(), 64u);
  for (size_t i = 0; i < 5; ++i) EXPECT_EQ(range->Outputs[i].GIDX, i);

  RPCOutputResolver res(client);
  auto found = res.GetOutputByGidx(0);
  ASSERT_TRUE(found && *found);
  EXPECT_EQ(**found, m.Vout.at(0));
  // Indexes start at 0, so the count is one past the last output. The resolver answers with a
  // success that holds nothing, which keeps "no such output" apart from a failed call.
  auto beyond = res.GetOutputByGidx(*count);
  ASSERT_TRUE(beyond) << beyond.error().message();
  EXPECT_FALSE(*beyond);

  EstimateFeeResult fee;
  auto st = client->EstimateFee(bg, fee);
  EXPECT_TRUE(st) << st.error().message();
}

class NodeTransfers : public NodeClient {
 protected:
  void SetUp() override {
    {
      // The inner block releases the engine lock before the p2p node is built on the same chain.
      WriterLock lock(n->engineMu);
      w.MintBlocks(n);
    }
    // Built here because Start reads the pools from it.
    p2pNode = p2p::NewNode(&n.params, n.db.get(), n.chain.get(), "", "", {}, 0);
  }
  Node n{chain::testing::HalvingEveryBlock()};
  RingWorld w;
};

TEST_F(NodeTransfers, SubmitAndStatusWithToken) {
  Start(n, "tok");
  const auto bg = Context::Background();
  // 2'000'000 is the fee, which the pool's status must report again below.
  const wire::XolunNativeTxV1 t = w.Transfer(w.mints[0].note, 2'000'000, false);
  const std::string raw = HexEncode(t.SerializeFull());

  auto parsed = ParseRingTx(" " + raw + "\n");
  ASSERT_TRUE(parsed) << parsed.error().message();
  EXPECT_EQ(parsed->TxID(), t.TxID());
  // One extra byte after a complete transaction is refused, so a raw text cannot carry unread
  // data.
  EXPECT_EQ(ParseRingTx(raw + "00").error().message(), "unexpected trailing data in raw xolunnative tx");

  SendRawResult sent;
  auto st = client->SendRawXolunNativeTransaction(bg, "  " + raw + " ", sent);
  ASSERT_TRUE(st) << st.error().message();
  EXPECT_TRUE(sent.Accepted);
  EXPECT_EQ(sent.TxID, HexEncode(t.TxID()));
  EXPECT_EQ(sent.WTxID, HexEncode(t.WTxID()));

  TxStatus ts;
  // The lookup goes by TxID, not by WTxID, and finds the transfer in the pool because no block has
  // been made since it was sent.
  st = client->GetTxStatus(bg, t.TxID(), ts);
  ASSERT_TRUE(st) << st.error().message();
  EXPECT_EQ(ts.Location, "mempool_v21");
  EXPECT_EQ(ts.TxID, HexEncode(t.TxID()));
  EXPECT_EQ(ts.Fee, 2'000'000u);

  // A wrong token: the server's refusal arrives as an RPCError or as an undecodable reply, never as success.
  auto bad = Client::New(client->URL, "wrong", 5s);
  SendRawResult none;
  EXPECT_FALSE(bad->SendRawXolunNativeTransaction(bg, raw, none));
}

}  // namespace
}  // namespace kwo::rpcclient
