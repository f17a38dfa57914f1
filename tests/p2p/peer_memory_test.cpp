// Memory hostile peers can make a node hold: frames that declare a long payload and send little of
// it, compact blocks left waiting for their transactions, and a short id repeated so that one
// transaction would fill a block many times over. Scripted peers speak the real wire format over
// TCP to a real node; the node's budgets and the process's resident memory (with generous bounds)
// show what it holds, and an honest peer is still served during and after each attack.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <set>
#include <string>
#include <thread>

#include "p2p/cmpct.h"
#include "rig.h"
#include "support/ring_world.h"

namespace kwo::p2p::testing {
namespace {

using chain::testing::Mine;
using chain::testing::Spec;

constexpr uint64_t kMiB = uint64_t{1} << 20;
// ThreadSanitizer keeps shadow memory for every byte the program touches (about twice as much
// again), and the resident size counts it too: bounds on that size grow with it in such a build.
#if defined(__SANITIZE_THREAD__)
constexpr uint64_t kResidentPerByteTouched = 3;
#else
constexpr uint64_t kResidentPerByteTouched = 1;
#endif

// A field of /proc/self/status ("VmRSS", "VmHWM") in bytes.
uint64_t StatusBytes(const std::string& field) {
  std::ifstream f("/proc/self/status");
  std::string line;
  while (std::getline(f, line)) {
    if (line.rfind(field + ":", 0) == 0) return std::stoull(line.substr(field.size() + 1)) * 1024;
  }
  return 0;
}

// The next frame among cmds (others are skipped); "" on a read error.
std::string NextOf(ScriptedPeer& p, const std::set<std::string>& cmds, Bytes* payload = nullptr) {
  while (true) {
    Bytes b;
    const std::string c = p.NextCmd(&b);
    if (c.empty() || cmds.contains(c)) {
      if (payload != nullptr) *payload = std::move(b);
      return c;
    }
  }
}

class PeerMemoryTest : public ::testing::Test {
 protected:
  // Peers from hosts of their own, eight to a host (the node's per-host bound).
  std::unique_ptr<ScriptedPeer> Peer(TestNode& t, int i) {
    auto p = ScriptedPeer::Dial(t.node->BoundAddr(), 10 + i / 8, t.Magic());
    if (p) p->Handshake(t.Version());
    return p;
  }
  wire::BlockV1 OnTip(TestNode& t, uint64_t tag) {
    chain::ReaderLock lock(t.chain->engineMu);
    return Mine(t.chain.params, t.chain.TipBI(), Spec(tag));
  }
  Hash32 Tip(TestNode& t) {
    chain::ReaderLock lock(t.chain->engineMu);
    return t.chain->Head().value_or(Hash32{});
  }
  // An honest compact block: the node asks for the coinbase, which no pool holds, and stores the
  // block from the answer.
  void RelayHonestCompactBlock(TestNode& t, ScriptedPeer& p, uint64_t tag) {
    const wire::BlockV1 b = OnTip(t, tag);
    const Header80 h = b.Header.Serialize();
    ASSERT_TRUE(p.Send("cmpctblock", EncodeCmpctBlock(h, {b.Txns[0].TxID()})));
    Bytes ask;
    ASSERT_EQ(NextOf(p, {"getblocktxn", "getdata"}, &ask), "getblocktxn");
    ASSERT_TRUE(p.Send("blocktxn", EncodeBlockTxn(b.Header.HashLE(), {b.Txns[0].Serialize(true)})));
    EXPECT_TRUE(WaitUntil([&] { return Tip(t) == b.Header.HashLE(); }));
  }

  BudgetScope budgets;
  LineLog log;
};

Header80 HeaderWithNonce(wire::BlockV1 b, uint32_t nonce) {
  b.Header.Nonce = nonce;  // a header need not meet its bits to be held
  return b.Header.Serialize();
}

Hash32 HashOf(const Header80& h) { return chain::ParseHeader80(h)->HashLE(); }

// The start of a frame declaring length payload bytes (checksum left zero: it never completes).
Bytes FrameStart(uint32_t magic, const char* cmd, uint32_t length) {
  Bytes hdr;
  PutU32LE(hdr, magic);
  Command c{};
  std::memcpy(c.data(), cmd, std::min<size_t>(std::strlen(cmd), kCommandLen));
  hdr.insert(hdr.end(), c.begin(), c.end());
  PutU32LE(hdr, length);
  PutU32LE(hdr, 0);
  return hdr;
}

Hash32 Numbered(uint64_t n) {
  Hash32 h{};
  std::memcpy(h.data(), &n, sizeof n);
  h[31] = 0xa7;
  return h;
}

// Announces hash as a block and waits for the node's getdata naming it.
void AnnounceAndAwaitAsk(ScriptedPeer& p, const Hash32& hash) {
  ASSERT_TRUE(p.Send("inv", EncodeInv({{kInvBlock, hash}})));
  Bytes got;
  ASSERT_EQ(NextOf(p, {"getdata"}, &got), "getdata");
  ASSERT_EQ(*DecodeInv(got), (std::vector<InvVector>{{kInvBlock, hash}}));
}

TEST_F(PeerMemoryTest, DeclaredFrameLengthsHoldOnlyTheBytesThatArrived) {
  TestNode t;
  t.node->frameBudget = std::make_shared<ByteBudget>(8 * kMiB);
  t.node->FrameBudgetWait = std::chrono::milliseconds(300);
  t.Start();
  constexpr int kPeers = 16;
  std::vector<std::unique_ptr<ScriptedPeer>> peers;
  for (int i = 0; i < kPeers; ++i) {
    peers.push_back(Peer(t, i));
    ASSERT_TRUE(peers.back());
  }
  const uint64_t before = StatusBytes("VmRSS");
  // Each announces the largest sidecar and sends nothing of it.
  for (auto& p : peers) {
    Bytes hdr;
    PutU32LE(hdr, t.Magic());
    Command cmd{};
    std::memcpy(cmd.data(), "blockxolunna", 12);
    hdr.insert(hdr.end(), cmd.begin(), cmd.end());
    PutU32LE(hdr, 16'000'000);
    PutU32LE(hdr, 0);
    ASSERT_TRUE(p->Conn().Write(hdr));
  }
  // 16 x 16 MB would be held at once if the declared length were allocated.
  std::this_thread::sleep_for(kwo::testing::Scaled(std::chrono::milliseconds(500)));
  EXPECT_LT(StatusBytes("VmRSS") - before, 64 * kMiB * kResidentPerByteTouched);

  // Then each sends 2 MiB of it: together more than the budget, so some wait and give up.
  std::vector<std::thread> senders;
  for (auto& p : peers) {
    senders.emplace_back([&p] { (void)p->Conn().Write(Bytes(2 * kMiB, 0x5a)); });
  }
  EXPECT_FALSE(log.WaitFor("reason=read_err:frame memory budget exhausted").empty());
  EXPECT_LE(t.node->frameBudget->InUse(), t.node->frameBudget->Cap());
  EXPECT_LT(StatusBytes("VmRSS") - before, 96 * kMiB * kResidentPerByteTouched);
  // An honest peer is served meanwhile.
  auto honest = Peer(t, 40);
  ASSERT_TRUE(honest);
  RelayHonestCompactBlock(t, *honest, 3);
  for (auto& p : peers) p->Conn().Close();
  for (auto& s : senders) s.join();
  EXPECT_TRUE(WaitUntil([&] { return t.node->frameBudget->InUse() == 0; }));
}

// An announcement earns the budget's exemption for the one frame that names the announced hash,
// and that frame must still arrive at a pace: a frame naming another hash meets the budget (and a
// connection's share of it), and a frame that stops half-way is dropped.
TEST_F(PeerMemoryTest, AnAnnouncementExemptsOnlyTheFrameNamingItsHashAndThatFrameMustKeepComing) {
  TestNode t;
  t.node->frameBudget = std::make_shared<ByteBudget>(8 * kMiB);  // a connection's share: 2 MiB
  t.node->FrameStall = std::chrono::milliseconds(1'500);
  t.Start();
  struct Case {
    const char* what;
    bool namesAskedHash;
    const char* reason;
  };
  const Case cases[] = {
      {"frame naming the asked hash, then silence", true, "reason=read_err:frame too slow"},
      {"frame naming another hash", false, "reason=read_err:frame memory budget exhausted"},
  };
  int host = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto p = Peer(t, 8 * host);
    ASSERT_TRUE(p);
    const Hash32 asked = Numbered(uint64_t(100 + host)), other = Numbered(uint64_t(200 + host));
    ++host;
    AnnounceAndAwaitAsk(*p, asked);
    Bytes frame = FrameStart(t.Magic(), "blockxolunna", 16'000'000);
    const Hash32& named = c.namesAskedHash ? asked : other;
    frame.insert(frame.end(), named.begin(), named.end());
    frame.resize(frame.size() + 3 * kMiB, 0x5a);
    std::thread sender([&] { (void)p->Conn().Write(frame); });
    EXPECT_FALSE(log.WaitFor({"peer closed remote=" + p->Name(), c.reason}).empty());
    p->Conn().Close();
    sender.join();
  }
  EXPECT_TRUE(WaitUntil([&] { return t.node->frameBudget->InUse() == 0; }));
}

// A peer that announces its own blocks on a parent nobody has, and answers each ask four times:
// unconnectable blocks past a few and copies sent again unasked cost ban points, so it is closed.
TEST_F(PeerMemoryTest, AnnouncerOfUnconnectableBlocksSentManyTimesIsClosed) {
  TestNode t;
  t.Start();
  auto p = Peer(t, 0);
  ASSERT_TRUE(p);
  chain::BlockIndex parent;
  {
    chain::ReaderLock lock(t.chain->engineMu);
    parent = t.chain.TipBI();
  }
  parent.Hash = Numbered(77);  // a parent the node never saw
  parent.Height += 5;
  int asks = 0;
  for (uint64_t i = 0; i < 40; ++i) {
    const wire::BlockV1 b = Mine(t.chain.params, parent, Spec(900 + i));
    if (!p->Send("inv", EncodeInv({{kInvBlock, b.Header.HashLE()}}))) break;
    Bytes got;
    if (NextOf(*p, {"getdata"}, &got) != "getdata") break;
    ++asks;
    const Bytes raw = b.Serialize();
    for (int copy = 0; copy < 4; ++copy) (void)p->Send("block", raw);
  }
  ASSERT_FALSE(log.WaitFor({"peer closed remote=" + p->Name()}).empty());
  EXPECT_LT(asks, 40);
  EXPECT_TRUE(p->WaitClosed());
}

// Connections holding unfinished frames fill the budget (each up to its share); an honest peer's
// unsolicited frames past
// the free share (an inv of 3,000 transactions, a sidecar of about 1 MB) then take the room of the
// connection holding the most of it the longest, and are answered; the honest peer stays.
TEST_F(PeerMemoryTest, PinnedBudgetGivesWayToAnHonestPeersFrames) {
  TestNode t;
  t.node->frameBudget = std::make_shared<ByteBudget>(8 * kMiB);  // a connection's share: 2 MiB
  t.Start();
  std::vector<std::unique_ptr<ScriptedPeer>> pinning;
  std::vector<std::thread> senders;
  for (int i = 0; i < 4; ++i) {
    pinning.push_back(Peer(t, i));
    ASSERT_TRUE(pinning.back());
  }
  for (auto& p : pinning) {
    // As large as a connection may hold, all but its last byte.
    Bytes frame = FrameStart(t.Magic(), "blockxolunna", uint32_t(kFrameFreeBytes + 2 * kMiB));
    frame.resize(frame.size() + kFrameFreeBytes + 2 * kMiB - 1, 0x5a);
    senders.emplace_back([&p, frame] { (void)p->Conn().Write(frame); });
  }
  // Threads end with the links, whatever the outcome.
  struct closer {
    std::vector<std::unique_ptr<ScriptedPeer>>& peers;
    std::vector<std::thread>& threads;
    ~closer() {
      for (auto& p : peers) p->Conn().Close();
      for (auto& s : threads) s.join();
    }
  } ends{pinning, senders};
  ASSERT_TRUE(WaitUntil([&] { return t.node->frameBudget->InUse() == t.node->frameBudget->Cap(); }))
      << t.node->frameBudget->InUse();

  auto honest = Peer(t, 40);
  ASSERT_TRUE(honest);
  std::vector<InvVector> txs;
  for (uint64_t i = 0; i < 3'000; ++i) txs.push_back({kInvTx, Numbered(5'000 + i)});
  const Bytes inv = EncodeInv(txs);
  ASSERT_GT(inv.size(), kFrameFreeBytes);
  ASSERT_TRUE(honest->Send("inv", inv));
  Bytes got;
  ASSERT_EQ(NextOf(*honest, {"getdata"}, &got), "getdata");
  EXPECT_EQ(DecodeInv(got)->size(), txs.size());

  // A sidecar of about 1 MB for a block the node does not have yet: kept, and the link stays.
  chain::testing::RingWorld w;
  wire::XolunNativeTxV1 tx;
  {
    chain::WriterLock lock(t.chain->engineMu);
    tx = w.MintBlocks(t.chain, 1).front().payload.front();
  }
  const Bytes sidecar = EncodeXolunNativeBlockSidecar(Numbered(9), std::vector<wire::XolunNativeTxV1>(120, tx));
  ASSERT_GT(sidecar.size(), 1'000'000u);
  ASSERT_TRUE(honest->Send("blockxolunna", sidecar));
  honest->Sync(t.Version());
  EXPECT_EQ(t.node->sidecarCache.Size(), 1u);
  EXPECT_TRUE(t.ConnOf(honest->Name()));
  EXPECT_EQ(log.Count({"peer closed remote=" + honest->Name()}), 0u);
  EXPECT_GE(log.Count({"reason=read_err:frame memory budget exhausted"}), 1u);
}

TEST_F(PeerMemoryTest, PendingCompactBlocksAreOnePerPeerBoundedAndExpire) {
  ManualClock clock{T0()};
  TestNode t(clock);
  t.node->cmpctBudget = std::make_shared<ByteBudget>(6 * kMiB);
  t.Start();
  const wire::BlockV1 b = OnTip(t, 5);
  std::vector<Hash32> unknown(20'000);
  for (size_t i = 0; i < unknown.size(); ++i) std::memcpy(unknown[i].data(), &i, sizeof i);
  constexpr int kPeers = 8;
  std::vector<std::unique_ptr<ScriptedPeer>> peers;
  std::vector<Hash32> first;
  int waiting = 0;
  for (int i = 0; i < kPeers; ++i) {
    peers.push_back(Peer(t, i));
    ASSERT_TRUE(peers.back());
    ScriptedPeer& p = *peers.back();
    const Header80 a = HeaderWithNonce(b, uint32_t(2 * i)), c = HeaderWithNonce(b, uint32_t(2 * i + 1));
    first.push_back(HashOf(a));
    ASSERT_TRUE(p.Send("cmpctblock", EncodeCmpctBlock(a, unknown)));
    Bytes got;
    const std::string answer = NextOf(p, {"getblocktxn", "getdata"}, &got);
    waiting += answer == "getblocktxn";
    if (answer == "getdata") {
      EXPECT_EQ(*DecodeInv(got), (std::vector<InvVector>{{kInvBlock, HashOf(a)}}));
    }
    // A second block while one waits comes whole.
    ASSERT_TRUE(p.Send("cmpctblock", EncodeCmpctBlock(c, unknown)));
    ASSERT_EQ(NextOf(p, {"getblocktxn", "getdata"}, &got), "getdata") << "peer " << i;
    EXPECT_EQ(*DecodeInv(got), (std::vector<InvVector>{{kInvBlock, HashOf(c)}}));
  }
  // 20,000 ids are 2.5 MB of record: two fit the node's 6 MiB.
  EXPECT_EQ(waiting, 2);
  EXPECT_LE(t.node->cmpctBudget->InUse(), t.node->cmpctBudget->Cap());
  EXPECT_GE(t.node->cmpctBudget->InUse(), 2 * unknown.size() * kCmpctPendingIDBytes);

  // An honest compact block still goes through.
  auto honest = Peer(t, 40);
  ASSERT_TRUE(honest);
  RelayHonestCompactBlock(t, *honest, 6);

  // Silence past the age: the records go without another message from their peers, and the
  // whole blocks are asked for.
  clock.Advance(CmpctPendingMaxAge + std::chrono::seconds(1));
  ASSERT_TRUE(WaitUntil([&] { return t.node->cmpctBudget->InUse() == 0; }));
  for (int i = 0; i < 2; ++i) {
    Bytes got;
    ASSERT_EQ(NextOf(*peers[size_t(i)], {"getdata"}, &got), "getdata");
    EXPECT_EQ(*DecodeInv(got), (std::vector<InvVector>{{kInvBlock, first[size_t(i)]}}));
  }
  for (auto& p : peers) {
    auto policy = t.node->policyOf(p->Name());
    ASSERT_TRUE(policy);
    NodeLock lock(policy->mu);
    EXPECT_TRUE(policy->cmpctPending.empty());
  }
}

TEST_F(PeerMemoryTest, RepeatedShortIdIsACollisionAndTheBlockComesWhole) {
  TestNode t;
  t.Start();
  // About 1 MB: one hundred outputs of the largest script.
  wire::TxV1 big = chain::testing::TransparentSpend(9);
  big.TxOut.assign(100, wire::TxOut{1, Bytes(wire::kMaxScriptBytes, 0x6a)});
  const wire::BlockV1 b = OnTip(t, 7);
  constexpr int kPeers = 4;
  const uint64_t before = StatusBytes("VmHWM");
  for (int i = 0; i < kPeers; ++i) {
    auto p = Peer(t, i);
    ASSERT_TRUE(p);
    const Header80 h = HeaderWithNonce(b, uint32_t(100 + i));
    ASSERT_TRUE(p->Send("cmpctblock", EncodeCmpctBlock(h, std::vector<Hash32>(200, big.TxID()))));
    Bytes got;
    ASSERT_EQ(NextOf(*p, {"getblocktxn", "getdata"}, &got), "getdata") << "peer " << i;
    EXPECT_EQ(*DecodeInv(got), (std::vector<InvVector>{{kInvBlock, HashOf(h)}}));
    // The transaction that would have filled all 200 places: nothing waits for it.
    ASSERT_TRUE(p->Send("blocktxn", EncodeBlockTxn(HashOf(h), {big.Serialize(true)})));
    p->Sync(t.Version());
    auto policy = t.node->policyOf(p->Name());
    ASSERT_TRUE(policy);
    NodeLock lock(policy->mu);
    EXPECT_TRUE(policy->cmpctPending.empty());
  }
  EXPECT_EQ(t.node->cmpctBudget->InUse(), 0u);
  // 200 copies of 1 MB per peer would be 800 MB at the peak.
  EXPECT_LT(StatusBytes("VmHWM") - before, 100 * kMiB);
  auto honest = Peer(t, 40);
  ASSERT_TRUE(honest);
  RelayHonestCompactBlock(t, *honest, 8);
}

}  // namespace
}  // namespace kwo::p2p::testing
