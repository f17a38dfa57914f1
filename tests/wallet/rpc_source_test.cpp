// The node source's reads fetched ahead against the node's store read in process: whatever was
// announced and in whatever order the reads come, each answers what the chain holds.
#include <gtest/gtest.h>

#include <chrono>

#include "base/hex.h"
#include "chain/engine_lock.h"
#include "rpc/server.h"
#include "rpcclient/client.h"
#include "support/node_fixture.h"
#include "support/ring_world.h"
#include "wallet/sync.h"

namespace kwo::wallet {
namespace {

using namespace std::chrono_literals;

// Puts one chain behind two readers: RPCOutputSource asks a running server over HTTP, and
// chainOutputSource reads the node directly and supplies the expected answers.
class RPCSourceAhead : public ::testing::Test {
 protected:
  void SetUp() override {
    {
      // Minting changes the chain and so runs under the writer lock; the inner scope releases it
      // before the server starts.
      chain::WriterLock lock(node->engineMu);
      w.MintBlocks(node, kBlocks);
    }
    // Port 0 lets the system pick a free port, so the client's address can be taken from
    // ListenAddr only after Start.
    srv = rpc::New("127.0.0.1:0", node.chain.get(), nullptr, nullptr, node.db.get(), "");
    ASSERT_TRUE(srv->Start());
    client = rpcclient::Client::New("http://" + srv->ListenAddr() + "/", "", 30s);
  }
  void TearDown() override { srv->Stop(); }

  // The key images and transaction ids of a block's answer, or "none" when the chain has no block.
  static std::string spendsText(const Result<std::optional<std::vector<BlockSpend>>>& r) {
    if (!r) return "error: " + r.error().message();
    if (!r->has_value()) return "none";
    std::string out;
    for (const BlockSpend& s : **r) {
      out += HexEncode(s.TxID) + ":";
      for (const Hash32& ki : s.KeyImages) out += HexEncode(ki) + ",";
      out += ";";
    }
    return out;
  }
  static std::string recordsText(const std::vector<OutputRecord>& rs) {
    std::string out;
    for (const OutputRecord& r : rs) {
      out += std::to_string(r.GIDX) + "/" + std::to_string(r.Height) + "/" + HexEncode(r.TxID) + "/" +
             std::to_string(r.Vout) + "/" + HexEncode(r.Output.OneTimePub) + HexEncode(r.Output.Commitment) +
             HexEncode(r.Output.ECDHInfo) + ";";
    }
    return out;
  }

  static constexpr int kBlocks = 12;
  // The server is handed plain pointers into node, so node is declared before srv and is destroyed
  // after it.
  chain::testing::Node node;
  chain::testing::RingWorld w;
  std::unique_ptr<rpc::Server> srv;
  std::shared_ptr<rpcclient::Client> client;
};

TEST_F(RPCSourceAhead, BlocksAnswerAsReadInProcessInAnyOrder) {
  chainOutputSource local(node.chain.get());
  struct Case {
    std::string name;
    uint64_t from, through;       // announced
    std::vector<uint64_t> reads;  // in this order
  };
  const std::vector<Case> cases{
      {"in order", 1, kBlocks, {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12}},
      {"past the tip", 10, kBlocks + 5, {10, 11, 12, 13, 14}},
      {"a read out of turn", 1, kBlocks, {1, 2, 7, 8, 3, 4}},
      {"a new run before the last ended", 1, 6, {1, 2}},
      {"the same height twice", 3, 9, {3, 3, 4}},
      {"nothing announced", 0, 0, {5, 0}},
  };
  // One source serves all the cases in turn, so what an earlier announcement left over is part of
  // the test. "A read out of turn" announces 1 to 12 and stops after reading 4; the next case
  // announces 1 to 6 on top of that and must still get the right blocks.
  RPCOutputSource src(client.get());
  for (const Case& c : cases) {
    if (c.through > 0) src.WillReadBlocks(c.from, c.through);
    for (uint64_t h : c.reads) {
      EXPECT_EQ(spendsText(src.GetBlockSpends(h)), spendsText(local.GetBlockSpends(h))) << c.name << " at " << h;
    }
  }
}

TEST_F(RPCSourceAhead, RangesAnswerAsReadInProcess) {
  chainOutputSource local(node.chain.get());
  struct Case {
    std::string name;
    uint64_t aheadStart, aheadLimit;  // announced (limit 0: nothing)
    uint64_t start, limit;            // read
  };
  // Where the read differs from the announcement, the range asked for counts: with five outputs
  // announced from 4, a read of two from 4 must return two, with the same total as the local read.
  const std::vector<Case> cases{
      {"the announced range", 4, 5, 4, 5},
      {"another start", 4, 5, 0, 3},
      {"another limit", 4, 5, 4, 2},
      {"nothing announced", 0, 0, 6, 4},
      {"past the end", 10, 8, 10, 8},
  };
  RPCOutputSource src(client.get());
  for (const Case& c : cases) {
    if (c.aheadLimit > 0) src.WillReadOutputs(c.aheadStart, c.aheadLimit);
    std::vector<OutputRecord> got, want;
    uint64_t gotTotal = 0, wantTotal = 0;
    ASSERT_TRUE(src.GetOutputsRange(c.start, c.limit, &got, &gotTotal)) << c.name;
    ASSERT_TRUE(local.GetOutputsRange(c.start, c.limit, &want, &wantTotal)) << c.name;
    EXPECT_EQ(gotTotal, wantTotal) << c.name;
    // Two empty lists would also compare equal, so this makes sure that each case compares real
    // records.
    EXPECT_FALSE(got.empty()) << c.name;
    EXPECT_EQ(recordsText(got), recordsText(want)) << c.name;
  }
  // Announced and never read: the source ends without waiting for anyone.
  RPCOutputSource dropped(client.get());
  dropped.WillReadOutputs(0, 4);
  dropped.WillReadBlocks(1, kBlocks);
}

}  // namespace
}  // namespace kwo::wallet
