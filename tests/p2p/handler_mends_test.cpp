// The connection handler's guards against faults of the plain design: a second connection under
// one name, relayed peers sharing one host, a handshake that never ends, the buckets cutting the
// answers to the node's own requests, and a block held for its sidecar lost with its connection.
#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <thread>

#include "rig.h"

using namespace kwo;
using namespace kwo::p2p;
using namespace kwo::p2p::testing;

namespace {

class HandlerMendsTest : public ::testing::Test {
 protected:
  BudgetScope budgets;
  LineLog log;
};

// A connection known to the node as remote; the test keeps the other end.
std::unique_ptr<net::Conn> Adopt(TestNode& t, const std::string& remote) {
  auto p = net::Pipe(remote, "198.18.0.1:18444");
  EXPECT_TRUE(p);
  t.node->adoptConnection(std::move(p->second), true);
  return std::move(p->first);
}

Result<Frame> Read(net::Conn& c) {
  c.SetReadDeadline(net::DeadlineIn(kRigWait));
  return ReadFrameCapped(c, kMaxFramePayload, nullptr);
}

TEST_F(HandlerMendsTest, OlderDuplicateLeavesTheNewerRegistered) {
  TestNode t;
  t.Start("");
  const std::string name = "198.18.3.4:18444";
  auto older = Adopt(t, name);
  std::shared_ptr<net::Conn> first;
  ASSERT_TRUE(WaitUntil([&] { return (first = t.ConnOf(name)) != nullptr; }));
  auto newer = Adopt(t, name);
  ASSERT_TRUE(WaitUntil([&] {
    auto c = t.ConnOf(name);
    return c && c != first;
  }));
  first.reset();
  older->Close();
  ASSERT_FALSE(log.WaitFor({"peer closed remote=" + name, "reason=read_err"}).empty());
  EXPECT_EQ(t.node->PeerAddrs(), std::vector<std::string>{name});
  auto c = t.ConnOf(name);
  ASSERT_TRUE(c);
  ASSERT_TRUE(t.node->writePeer(name, *c, "ping", Bytes{7}));
  auto f = Read(*newer);
  ASSERT_TRUE(f);
  EXPECT_EQ(CommandName(f->Cmd), "ping");
  EXPECT_TRUE(t.node->policyOf(name));
}

TEST_F(HandlerMendsTest, RelayedPeersAreCountedAndBannedOneByOne) {
  TestNode t;
  t.Start("");
  // Eight relayed peers registered: another relayed peer is still admitted.
  std::vector<std::unique_ptr<net::Conn>> held;
  for (int i = 1; i <= 8; ++i) {
    held.push_back(Adopt(t, Sprintf("relay:%012d", i)));
    ASSERT_TRUE(WaitUntil([&] { return t.node->PeerCount() == i; }));
  }
  const std::string bad = "relay:aaaaaaaaaaaa", good = "relay:bbbbbbbbbbbb";
  auto b = Adopt(t, bad);
  ASSERT_TRUE(WaitUntil([&] { return t.node->PeerCount() == 9; }));
  // The misbehaving one is banned at exit under its own name.
  ASSERT_TRUE(WriteFrame(*b, t.Magic() ^ 1, "version", t.Version()));
  ASSERT_FALSE(log.WaitFor("peer closed remote=" + bad + " inbound=true reason=magic_mismatch banscore=100").empty());
  auto g = Adopt(t, good);
  ASSERT_TRUE(WriteFrame(*g, t.Magic(), "version", t.Version()));
  auto f = Read(*g);
  ASSERT_TRUE(f);
  EXPECT_EQ(CommandName(f->Cmd), "version");
  auto again = Adopt(t, bad);
  EXPECT_FALSE(log.WaitFor("peer hard-ban reject remote=" + bad + " inbound=true ip=" + bad + " ip24=").empty());
  EXPECT_EQ(t.node->HardBanStats().rejects, 1u);
}

// A "tx" the node cannot decode costs a peer 25 points: the first three leave it connected, the
// fourth reaches the threshold, so the node closes it and bans its address hard; a new connection
// from that address is refused at once.
TEST_F(HandlerMendsTest, FourthBadTxHardBansThePeer) {
  TestNode t;
  t.Start();
  ASSERT_TRUE(t.node->MP);
  auto p = ScriptedPeer::Dial(t.node->BoundAddr(), 9, t.Magic());
  ASSERT_TRUE(p);
  p->Handshake(t.Version());
  const std::string name = p->Name();
  ASSERT_TRUE(WaitUntil([&] { return t.BanScore(name) == 0; }));
  for (int i = 1; i <= 3; ++i) {
    ASSERT_TRUE(p->Send("tx", Bytes{0x01}));
    ASSERT_TRUE(WaitUntil([&] { return t.BanScore(name) == 25 * i; })) << i;
  }
  EXPECT_FALSE(t.node->isHardBanned("127.0.0.9", "127.0.0"));
  ASSERT_TRUE(p->Send("tx", Bytes{0x01}));
  EXPECT_TRUE(p->WaitClosed());
  EXPECT_FALSE(log.WaitFor("peer closed remote=" + name + " inbound=true reason=bad_block_parse banscore=100").empty());
  EXPECT_TRUE(t.node->isHardBanned("127.0.0.9", "127.0.0"));
  auto again = ScriptedPeer::Dial(t.node->BoundAddr(), 9, t.Magic());
  ASSERT_TRUE(again);
  EXPECT_TRUE(again->WaitClosed());
  EXPECT_FALSE(log.WaitFor({"peer hard-ban reject remote=" + again->Name() + " inbound=true ip=127.0.0.9 ip24=127.0.0"})
                   .empty());
  EXPECT_EQ(t.node->HardBanStats().rejects, 1u);
}

TEST_F(HandlerMendsTest, SilentConnectionClosedAtTheHandshakeDeadline) {
  TestNode t;
  t.node->HandshakeTimeout = std::chrono::milliseconds(300);
  t.Start();
  auto done = ScriptedPeer::Dial(t.node->BoundAddr(), 2, t.Magic());
  ASSERT_TRUE(done);
  done->Handshake(t.Version());
  auto silent = ScriptedPeer::Dial(t.node->BoundAddr(), 3, t.Magic());
  ASSERT_TRUE(silent);
  // Half a handshake does not count: version without verack.
  auto half = ScriptedPeer::Dial(t.node->BoundAddr(), 4, t.Magic());
  ASSERT_TRUE(half);
  ASSERT_TRUE(half->Send("version", t.Version()));
  EXPECT_TRUE(silent->WaitClosed());
  EXPECT_TRUE(half->WaitClosed());
  EXPECT_FALSE(log.WaitFor("peer closed remote=" + silent->Name() + " inbound=true reason=handshake_timeout banscore=0")
                   .empty());
  EXPECT_FALSE(log.WaitFor("peer closed remote=" + half->Name() + " inbound=true reason=handshake_timeout").empty());
  // The established peer, registered before both, stays.
  EXPECT_EQ(t.node->PeerAddrs(), std::vector<std::string>{done->Name()});
  done->Sync(t.Version());
}

// Writes data to c in pieces of piece bytes, one every gap: a link that carries piece/gap bytes a
// second, steadily.
void Trickle(net::Conn& c, ByteSpan data, size_t piece, std::chrono::milliseconds gap) {
  for (size_t at = 0; at < data.size(); at += piece) {
    if (at > 0) std::this_thread::sleep_for(gap);
    if (!c.Write(data.subspan(at, std::min(piece, data.size() - at)))) return;
  }
}

// A peer on a slow link answers at its link's rate and is read whole, with the node's own frame
// deadlines: 600 headers (48 KB) at 4 KB/s take 12 s, more than a pace of 64 KB/s after a 10 s
// grace allowed (the answer was cut and the peer closed). A frame that stops coming is still
// closed once it has made no progress for the stall time.
TEST_F(HandlerMendsTest, SlowLinkAnswersAreReadWholeAndAStoppedFrameIsClosed) {
  TestNode t;
  t.node->FrameStall = std::chrono::milliseconds(1'500);  // the stopped frame's wait; 12 s gaps never happen here
  t.Start();
  chain::BlockIndex tip;
  {
    chain::ReaderLock lock(t.chain->engineMu);
    tip = t.chain.TipBI();
  }
  const auto hs = HeaderChain(t.chain.params, tip, 600, 41, 600);
  const Bytes frame = [&] {
    net::BufferConn out(Bytes{});
    EXPECT_TRUE(WriteFrame(out, t.Magic(), "headers", EncodeHeaders(hs)));
    return out.Written();
  }();
  auto slow = ScriptedPeer::Dial(t.node->BoundAddr(), 2, t.Magic());
  ASSERT_TRUE(slow);
  slow->Handshake(t.Version());
  Trickle(slow->Conn(), frame, 500, std::chrono::milliseconds(125));
  // Read and handled: the node asks for the blocks of the headers it did not have.
  std::string c;
  while (!(c = slow->NextCmd()).empty() && c != "getdata") {
  }
  EXPECT_EQ(c, "getdata");
  EXPECT_EQ(log.Count({"peer closed remote=" + slow->Name()}), 0u);

  auto stopped = ScriptedPeer::Dial(t.node->BoundAddr(), 3, t.Magic());
  ASSERT_TRUE(stopped);
  stopped->Handshake(t.Version());
  ASSERT_TRUE(stopped->Conn().Write(ByteSpan(frame).first(kFrameHeaderLen + 800)));
  EXPECT_FALSE(log.WaitFor({"peer closed remote=" + stopped->Name(), "reason=read_err:frame too slow"}).empty());
  slow->Sync(t.Version());
}

TEST_F(HandlerMendsTest, RequestedBlocksPassTheBlockBucket) {
  ManualClock clock(T0());  // no refill during the test
  TestNode t(clock);
  std::atomic<int> blocks{0}, sidecars{0};
  t.node->msgHandlers["block"] = [&](peerConn&, ByteSpan) { return ++blocks, true; };
  t.node->msgHandlers["blockxolunna"] = [&](peerConn&, ByteSpan) { return ++sidecars, true; };
  t.Start();
  auto p = ScriptedPeer::Dial(t.node->BoundAddr(), 2, t.Magic());
  ASSERT_TRUE(p);
  p->Handshake(t.Version());
  // 64 distinct headers; the node asks for all of them in one getdata.
  auto header = [](uint32_t n) {
    Bytes h(80, 0);
    h[0] = 1;
    for (int i = 0; i < 4; ++i) h[76 + i] = uint8_t(n >> (8 * i));
    return h;
  };
  std::vector<InvVector> invs;
  for (uint32_t i = 0; i < 64; ++i) invs.push_back({kInvBlock, chain::ParseHeader80(header(i))->HashLE()});
  auto conn = t.ConnOf(p->Name());
  auto policy = t.node->policyOf(p->Name());
  ASSERT_TRUE(conn && policy);
  ASSERT_TRUE(t.node->sendGetData(p->Name(), *conn, *policy, invs));
  Bytes payload;
  ASSERT_EQ(p->NextCmd(&payload), "getdata");
  EXPECT_EQ(*DecodeInv(payload), invs);
  for (uint32_t i = 0; i < 64; ++i) {
    ASSERT_TRUE(p->Send("block", header(i)));
    Bytes sidecar(invs[i].Hash.begin(), invs[i].Hash.end());
    sidecar.push_back(0);
    ASSERT_TRUE(p->Send("blockxolunna", sidecar));
  }
  p->Sync(t.Version());
  EXPECT_EQ(blocks, 64);
  EXPECT_EQ(sidecars, 64);
  // Unsolicited blocks keep the bucket of 8, without penalty; so do repeats of answered ones.
  for (uint32_t i = 0; i < 6; ++i) ASSERT_TRUE(p->Send("block", header(i)));
  for (uint32_t i = 100; i < 106; ++i) ASSERT_TRUE(p->Send("block", header(i)));
  p->Sync(t.Version());
  EXPECT_EQ(blocks, 72);
  EXPECT_EQ(t.BanScore(p->Name()), 0);
}

// Every answer to the node's own requests passes, however far past the byte bucket, and costs
// nothing: blocks, their sidecars and headers. Unsolicited ones still meet the buckets.
TEST_F(HandlerMendsTest, AnswersToOwnRequestsPassEveryBucket) {
  ManualClock clock(T0());  // no refill during the test
  TestNode t(clock);
  std::atomic<int> blocks{0}, sidecars{0}, headers{0};
  t.node->msgHandlers["block"] = [&](peerConn&, ByteSpan) { return ++blocks, true; };
  t.node->msgHandlers["blockxolunna"] = [&](peerConn&, ByteSpan) { return ++sidecars, true; };
  t.node->msgHandlers["headers"] = [&](peerConn&, ByteSpan) { return ++headers, true; };
  t.Start();
  auto p = ScriptedPeer::Dial(t.node->BoundAddr(), 3, t.Magic());
  ASSERT_TRUE(p);
  p->Handshake(t.Version());  // the node's getheaders is outstanding
  auto conn = t.ConnOf(p->Name());
  auto policy = t.node->policyOf(p->Name());
  ASSERT_TRUE(conn && policy);
  // 24 blocks of 1 MB each with a 100 KB sidecar: 26.4 MB, past the 16 MB byte bucket.
  constexpr uint32_t kBlocks = 24;
  std::vector<InvVector> invs;
  std::vector<Bytes> raws;
  for (uint32_t i = 0; i < kBlocks; ++i) {
    Bytes b(1'000'000, 0);
    b[0] = 1;
    for (int k = 0; k < 4; ++k) b[76 + size_t(k)] = uint8_t(i >> (8 * k));
    invs.push_back({kInvBlock, chain::ParseHeader80(ByteSpan(b).first(80))->HashLE()});
    raws.push_back(std::move(b));
  }
  ASSERT_TRUE(t.node->sendGetData(p->Name(), *conn, *policy, invs));
  ASSERT_EQ(p->NextCmd(), "getdata");
  for (uint32_t i = 0; i < kBlocks; ++i) {
    ASSERT_TRUE(p->Send("block", raws[i]));
    Bytes sidecar(invs[i].Hash.begin(), invs[i].Hash.end());
    sidecar.resize(100'000);
    ASSERT_TRUE(p->Send("blockxolunna", sidecar));
  }
  ASSERT_TRUE(p->Send("headers", EncodeHeaders({})));
  p->Sync(t.Version());
  EXPECT_EQ(blocks, int(kBlocks));
  EXPECT_EQ(sidecars, int(kBlocks));
  EXPECT_EQ(headers, 1);
  EXPECT_EQ(t.BanScore(p->Name()), 0);
  // Headers beyond the outstanding getheaders (the poller's, if any) and the headers bucket (20)
  // are refused and charged.
  int64_t asked = 0;
  {
    NodeLock lock(policy->mu);
    asked = policy->headersAsked;
  }
  for (int64_t i = 0; i < 20 + asked + 1; ++i) ASSERT_TRUE(p->Send("headers", EncodeHeaders({})));
  p->Sync(t.Version());
  EXPECT_EQ(headers, 21 + asked);
  EXPECT_EQ(t.BanScore(p->Name()), kRefusedMessagePoints);
}

// A requested block that commits to a ring payload is held for the frame behind it; whatever that
// frame does to the connection, the block is stored (alone: its payload is asked for later).
TEST_F(HandlerMendsTest, HeldBlockIsStoredOnEveryExitOfTheLoop) {
  chain::testing::Node fx(QuietParams());
  const Hash32 hash = ServingChain(fx, 1, 1).front();
  Bytes raw;
  {
    chain::ReaderLock lock(fx->engineMu);
    raw = **fx->RawBlockBytes(hash);
  }
  struct Case {
    const char* name;
    std::function<void(ScriptedPeer&, TestNode&)> next;  // what follows the block
    const char* reason;
  };
  const Case cases[] = {
      {"wrong magic", [](ScriptedPeer& p, TestNode& t) { (void)p.SendWithMagic(t.Magic() ^ 1u, "ping"); },
       "reason=magic_mismatch"},
      {"rate-limit ban",
       [](ScriptedPeer& p, TestNode& t) {
         auto policy = t.node->policyOf(p.Name());
         ASSERT_TRUE(policy);
         {
           NodeLock lock(policy->mu);
           policy->banScore = kBanThreshold - kRefusedMessagePoints;
           policy->msgTokens = 0;  // the next unsolicited message is refused
         }
         (void)p.Send("inv", EncodeInv({}));
       },
       "reason=rate_limit_ban cmd=inv"},
      {"read error", [](ScriptedPeer& p, TestNode&) { p.Conn().Close(); }, "reason=read_err"},
  };
  int host = 10;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ManualClock clock(T0());  // no refill: the ban case's empty bucket stays empty
    TestNode t(clock);
    t.Start();
    auto p = ScriptedPeer::Dial(t.node->BoundAddr(), host++, t.Magic());
    ASSERT_TRUE(p);
    p->Handshake(t.Version());
    auto conn = t.ConnOf(p->Name());
    auto policy = t.node->policyOf(p->Name());
    ASSERT_TRUE(conn && policy);
    ASSERT_TRUE(t.node->sendGetData(p->Name(), *conn, *policy, {{kInvBlock, hash}}));
    std::string cmd;
    while (!(cmd = p->NextCmd()).empty() && cmd != "getdata") {
    }
    ASSERT_EQ(cmd, "getdata");
    ASSERT_TRUE(p->Send("block", raw));
    c.next(*p, t);
    EXPECT_FALSE(log.WaitFor({"peer closed remote=" + p->Name(), c.reason}).empty());
    chain::ReaderLock lock(t.chain->engineMu);
    EXPECT_EQ(t.chain->Head().value_or(Hash32{}), hash);
  }
}

}  // namespace
