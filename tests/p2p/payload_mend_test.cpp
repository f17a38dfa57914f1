// A node that holds blocks whose ring payloads never came (synced without their sidecars) asks
// its peers for them. Peers that answer those asks with a sidecar the block does not commit to,
// with bytes that do not decode, with the block alone or not at all must not keep the one peer
// that has the payloads from being asked: the ring state completes soon after it connects.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "chain/payload.h"
#include "rig.h"
#include "support/ring_world.h"

namespace kwo::p2p::testing {
namespace {

using chain::testing::PayloadBlock;

uint64_t OutCount(TestNode& n) {
  chain::ReaderLock lock(n.chain->engineMu);
  return n.chain->RingState->OutSet->GetOutCount().value_or(~uint64_t(0));
}

// How a bad peer answers a getdata for a block: the block itself, then (per kind) a sidecar.
enum class BadAnswer { wrongPayload, allPayloads, garbage, bigGarbage, blockOnly, silent };

// A scripted peer that answers every block request of the node its own bad way until its link ends.
class BadServer {
 public:
  BadServer(std::unique_ptr<ScriptedPeer> p, BadAnswer kind, const std::vector<PayloadBlock>& blocks)
      : peer_(std::move(p)), kind_(kind), blocks_(blocks) {
    thread_ = std::thread([this] { Serve(); });
  }
  ~BadServer() {
    peer_->Conn().Close();
    thread_.join();
  }
  std::string Name() const { return peer_->Name(); }

 private:
  void Serve() {
    while (true) {
      peer_->Conn().SetReadDeadline(net::NoDeadline());
      auto f = ReadFrameCapped(peer_->Conn(), kMaxFramePayload, nullptr);
      if (!f) return;
      if (CommandName(f->Cmd) != "getdata" || kind_ == BadAnswer::silent) continue;
      auto invs = DecodeInv(f->Payload);
      if (!invs) continue;
      for (const InvVector& v : *invs) {
        const auto it =
            std::find_if(blocks_.begin(), blocks_.end(), [&](const PayloadBlock& b) { return b.Hash() == v.Hash; });
        if (it == blocks_.end()) continue;
        if (!peer_->Send("block", it->block.Serialize())) return;
        if (kind_ != BadAnswer::blockOnly && !peer_->Send("blockxolunna", Sidecar(*it))) return;
      }
    }
  }
  Bytes Sidecar(const PayloadBlock& b) const {
    switch (kind_) {
      case BadAnswer::wrongPayload: {
        const PayloadBlock& other = blocks_[size_t(&b - blocks_.data() + 1) % blocks_.size()];
        return EncodeXolunNativeBlockSidecar(b.Hash(), other.payload);
      }
      case BadAnswer::allPayloads: {
        chain::RingPayload all;
        for (const PayloadBlock& x : blocks_) all.insert(all.end(), x.payload.begin(), x.payload.end());
        return EncodeXolunNativeBlockSidecar(b.Hash(), all);
      }
      default: {
        const Hash32 hash = b.Hash();
        Bytes junk(hash.begin(), hash.end());
        junk.resize(kind_ == BadAnswer::bigGarbage ? (2u << 20) : 600, 0xee);
        return junk;
      }
    }
  }

  std::unique_ptr<ScriptedPeer> peer_;
  const BadAnswer kind_;
  const std::vector<PayloadBlock>& blocks_;
  std::thread thread_;
};

// Eight peers answer every ask for the missing payloads badly, two of each kind of wrong sidecar
// (another block's payload, every payload at once; bytes that do not decode, small and 2 MB) and
// four without a sidecar (the block alone, nothing). Only after each of them has been asked does
// the one peer with the payloads connect: every missing payload comes, and the peers that sent a
// sidecar the block does not commit to are charged for it and not asked again.
TEST(PayloadMend, OnePeerWithThePayloadsAmongBadAnswerersCompletesTheRingState) {
  BudgetScope budgets;
  LineLog log;
  InfoLog info;
  TestNode a, b;
  chain::testing::RingWorld w;
  std::vector<PayloadBlock> minted;
  {
    chain::WriterLock lock(a.chain->engineMu);
    minted = w.MintBlocks(a.chain, 20);
  }
  {
    chain::WriterLock lock(b.chain->engineMu);
    for (const PayloadBlock& pb : minted) chain::testing::Feed(b.chain, pb, true);
  }
  ASSERT_EQ(OutCount(b), 0u);
  b.Start();
  ASSERT_TRUE(WaitUntil([&] { return b.node->SyncSnapshot().MissingPayloadHeight == 1; }));

  const BadAnswer kinds[] = {BadAnswer::wrongPayload, BadAnswer::allPayloads, BadAnswer::garbage,
                             BadAnswer::bigGarbage,   BadAnswer::blockOnly,   BadAnswer::blockOnly,
                             BadAnswer::silent,       BadAnswer::silent};
  std::vector<std::unique_ptr<BadServer>> bad;
  // From 127.0.0.10 on: their names sort before the honest peer's ("127.0.0.1:"), so a round of
  // asks in name order reaches it last.
  int host = 10;
  for (BadAnswer k : kinds) {
    auto p = ScriptedPeer::Dial(b.node->BoundAddr(), host++, b.Magic());
    ASSERT_TRUE(p);
    p->Handshake(b.Version());
    bad.push_back(std::make_unique<BadServer>(std::move(p), k, minted));
  }
  for (const auto& s : bad) {
    ASSERT_TRUE(WaitUntil([&] { return info.Count("requesting block replay peer=" + s->Name()) > 0; }))
        << s->Name() << " was never asked";
  }

  a.Start();
  ASSERT_TRUE(a.node->dialAndHandle(b.node->BoundAddr()));
  const auto end = std::chrono::steady_clock::now() + kwo::testing::Scaled(std::chrono::seconds(60));
  while (OutCount(b) != OutCount(a) && std::chrono::steady_clock::now() < end) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  ASSERT_EQ(OutCount(b), OutCount(a)) << "pending height " << b.node->SyncSnapshot().MissingPayloadHeight;
  EXPECT_EQ(OutCount(b), minted.size());
  EXPECT_TRUE(WaitUntil([&] { return b.node->SyncSnapshot().MissingPayloadHeight == -1; }));
  // Refused for good, charged for what only the sender can have got wrong.
  for (size_t i = 0; i < 4; ++i) {
    EXPECT_GT(log.Count({"peer sidecar refused remote=" + bad[i]->Name()}), 0u) << bad[i]->Name();
    EXPECT_GE(b.BanScore(bad[i]->Name()), i < 2 ? kWrongSidecarPoints : 1) << bad[i]->Name();
  }
  EXPECT_EQ(log.Count({"peer sidecar refused remote=127.0.0.1:"}), 0u);
}

}  // namespace
}  // namespace kwo::p2p::testing
