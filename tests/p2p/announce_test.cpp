// Announcements, sidecars, replay requests and rebroadcasts, over connections registered in the
// peer table that record every frame written to them (or refuse every write).
#include <gtest/gtest.h>

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "base/hex.h"
#include "net/conn.h"
#include "p2p/codec.h"
#include "p2p/frame.h"
#include "p2p/node.h"
#include "p2p/capture_conn.h"
#include "p2p/rig.h"

namespace kwo::p2p {
namespace {

using testing::CaptureConn;
using testing::TestNode;

// Consecutive values from first: Filled(1) holds 1 to 32 and Filled(100) holds 100 to 131, so the
// two ids share no byte.
Hash32 Filled(uint8_t first) {
  Hash32 h{};
  for (size_t i = 0; i < h.size(); ++i) h[i] = uint8_t(first + i);  // asymmetric: a reversal shows
  return h;
}

class AnnounceTest : public ::testing::Test {
 protected:
  // The node and the test share the connection, so its frames can be read after the calls under
  // test. A refused registration is recorded as a failure, but the connection is still returned.
  std::shared_ptr<CaptureConn> Add(const std::string& name, bool failing = false) {
    auto c = std::make_shared<CaptureConn>(failing, t.node.get());
    EXPECT_TRUE(t.node->registerPeer(name, c, true, "", nullptr));
    return c;
  }
  TestNode t;
};

TEST_F(AnnounceTest, InvBroadcastsSkipTheExceptedPeerAndKeepIdBytes) {
  auto a = Add("127.0.0.2:1000");
  auto b = Add("127.0.0.3:1000");
  const Hash32 block = Filled(1), tx = Filled(100);
  // The exception is matched by the name the peer was registered under, port included. The empty
  // name in the next call excepts nobody.
  t.node->broadcastInvBlock(block, "127.0.0.2:1000");
  t.node->broadcastInvTx(tx, "");
  const Bytes blockInv = EncodeInv({InvVector{kInvBlock, block}});
  const Bytes txInv = EncodeInv({InvVector{kInvTx, tx}});
  auto fa = a->Frames(), fb = b->Frames();
  ASSERT_EQ(fa.size(), 1u) << "the excepted peer gets only the transaction";
  EXPECT_EQ(fa[0], (std::pair<std::string, Bytes>{"inv", txInv}));
  ASSERT_EQ(fb.size(), 2u);
  EXPECT_EQ(fb[0], (std::pair<std::string, Bytes>{"inv", blockInv}));
  EXPECT_EQ(fb[1], (std::pair<std::string, Bytes>{"inv", txInv}));
}

TEST_F(AnnounceTest, SidecarWithNoTransactionsSendsNothing) {
  auto a = Add("127.0.0.2:1000");
  t.node->BroadcastXolunNativeBlockSidecar(Filled(1), {});
  EXPECT_TRUE(a->Frames().empty());
}

TEST_F(AnnounceTest, ReplayRequestAsksForTheBlockAndNothingWithoutAConnection) {
  auto a = Add("127.0.0.2:1000");
  // The peer is registered under this name, yet a null connection sends nothing: the request goes
  // to the connection passed in and is not looked up by name.
  t.node->requestBlockWithXolunNativeSidecar("127.0.0.2:1000", nullptr, Filled(1), "test");
  EXPECT_TRUE(a->Frames().empty());
  t.node->requestBlockWithXolunNativeSidecar("127.0.0.2:1000", a.get(), Filled(1), "test");
  auto f = a->Frames();
  ASSERT_EQ(f.size(), 1u);
  EXPECT_EQ(f[0], (std::pair<std::string, Bytes>{"getdata", EncodeInv({InvVector{kInvBlock, Filled(1)}})}));
}

TEST_F(AnnounceTest, SubmitAndRebroadcastWithoutPools) {
  auto a = Add("127.0.0.2:1000");
  // Without either pool, each entry point must return its own error before anything reaches the
  // peer. SubmitTx depends on MP, the other three on MP21.
  t.node->MP.reset();
  t.node->MP21.reset();
  auto st = t.node->SubmitTx(wire::TxV1{});
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "mempool disabled");
  auto st21 = t.node->SubmitXolunNativeTx(wire::XolunNativeTxV1{});
  ASSERT_FALSE(st21);
  EXPECT_EQ(st21.error().message(), "xolunnative mempool disabled");
  auto r = t.node->RebroadcastXolunNativeTx(Filled(1));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "xolunnative mempool disabled");
  auto rm = t.node->RebroadcastXolunNativeMempool();
  ASSERT_FALSE(rm);
  EXPECT_EQ(rm.error().message(), "xolunnative mempool disabled");
  EXPECT_TRUE(a->Frames().empty());
}

TEST_F(AnnounceTest, SubmitTxRefusesATransparentTransactionAndSendsNothing) {
  auto a = Add("127.0.0.2:1000");
  // The pool must be there, or the refusal below could be just the "mempool disabled" error.
  ASSERT_TRUE(t.node->MP);
  wire::TxV1 tx;
  tx.Version = 1;
  tx.TxIn.resize(1);
  tx.TxOut.resize(1);
  auto st = t.node->SubmitTx(tx);
  ASSERT_FALSE(st);
  // Only some message is required, so the test does not depend on which check turns the
  // transaction down.
  EXPECT_FALSE(st.error().message().empty());
  EXPECT_TRUE(a->Frames().empty());
}

TEST_F(AnnounceTest, RebroadcastOfAnUnknownIdAndOfAnEmptyPool) {
  ASSERT_TRUE(t.node->MP21);
  Add("127.0.0.2:1000");
  // An unknown id is not an error: the call succeeds and reports "not_found" as the location.
  auto r = t.node->RebroadcastXolunNativeTx(Filled(1));
  ASSERT_TRUE(r);
  // Keys appear in alphabetical order, so the whole text can be compared. The txid is the hex of
  // the bytes as held, not reversed.
  EXPECT_EQ(json::Marshal(*r), "{\"location\":\"not_found\",\"marker\":\"KWO_MEMPOOL_REBROADCAST_RPC_R1C=1\","
                               "\"txid\":\"" + HexEncode(Filled(1)) + "\"}");
  auto m = t.node->RebroadcastXolunNativeMempool();
  // An empty pool is also a success, with an empty result list and a count of 0.
  ASSERT_TRUE(m);
  EXPECT_EQ(json::Marshal(*m),
            "{\"large_relay_marker\":\"KWO_P2P_LARGE_XOLUN_RELAY_R1C=1\",\"marker\":"
            "\"KWO_MEMPOOL_REBROADCAST_RPC_R1C=1\",\"results\":[],\"txs\":0}");
}

}  // namespace
}  // namespace kwo::p2p
