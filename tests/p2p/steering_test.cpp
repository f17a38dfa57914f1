// What a peer cannot make a node do: answer one getdata without end, dial whatever addresses it
// announces, ask a connection that never finished its handshake for addresses, keep two
// connections to one peer, or take itself for a peer under another name.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <iostream>

#include "base/strings.h"
#include "p2p/addrman.h"
#include "rig.h"

namespace kwo::p2p::testing {
namespace {

using namespace std::chrono_literals;

class SteeringTest : public ::testing::Test {
 protected:
  BudgetScope budgets;
  LineLog log;
};

// The "block" frames the node sends before it answers a fresh version of p (so every frame sent
// before has been handled).
size_t BlocksUntilSync(ScriptedPeer& p, const Bytes& version) {
  EXPECT_TRUE(p.Send("version", version));
  size_t blocks = 0;
  for (std::string c; !(c = p.NextCmd()).empty();) {
    if (c == "verack") return blocks;
    blocks += c == "block";
  }
  ADD_FAILURE() << "the node did not answer the version";
  return blocks;
}

TEST_F(SteeringTest, GetdataAnswersEachEntryOnceUpToItsByteCap) {
  ManualClock clock(T0());  // the policy's buckets never refill
  TestNode t(clock);
  const std::vector<Hash32> hashes = t.Extend(3);
  t.node->GetdataServeCap = 1;  // every answer passes it: one entry is answered per getdata
  t.Start();
  auto p = ScriptedPeer::Dial(t.node->BoundAddr(), 2, t.Magic());
  ASSERT_TRUE(p);
  p->Handshake(t.Version());
  auto policy = t.node->policyOf(p->Name());
  ASSERT_TRUE(policy);
  auto getdataCount = [&] {
    NodeLock lock(policy->mu);
    return policy->getdataCount;
  };
  std::vector<InvVector> three;
  for (const Hash32& h : hashes) three.push_back({kInvBlock, h});
  struct Case {
    std::string what;
    std::vector<InvVector> invs;
    int64_t tokensLeft;    // the getdata bucket before the message (-1: as it is)
    int64_t wantAdmitted;  // getdata admissions the message costs
    int64_t wantBan;
  } cases[] = {
      // The same hash 50,000 times over is one entry: answered once, and nothing is left over.
      {"one hash repeated", std::vector<InvVector>(50'000, InvVector{kInvBlock, hashes[0]}), -1, 1, 0},
      // Past the cap the rest counts as a getdata of its own ...
      {"three blocks", three, -1, 2, 0},
      // ... which the policy may refuse, at the price of any refused message.
      {"three blocks, bucket nearly empty", three, 1, 1, kRefusedMessagePoints},
  };
  for (const auto& c : cases) {
    if (c.tokensLeft >= 0) {
      NodeLock lock(policy->mu);
      policy->cmdTokens["getdata"] = c.tokensLeft;
    }
    const int64_t before = getdataCount();
    ASSERT_TRUE(p->Send("getdata", EncodeInv(c.invs)));
    EXPECT_EQ(BlocksUntilSync(*p, t.Version()), 1u) << c.what;
    EXPECT_EQ(getdataCount() - before, c.wantAdmitted) << c.what;
    EXPECT_EQ(t.BanScore(p->Name()), c.wantBan) << c.what;
  }
  EXPECT_EQ(log.Count({"peer getdata capped remote=" + p->Name(), " unanswered=2"}), 2u);
}

TEST_F(SteeringTest, AnnouncedAddressesAreCappedPerSenderGroupAndDialledSlowly) {
  ManualClock clock(T0());
  TestNode t(clock);
  t.node->MinPeers = 8;
  t.Start();
  auto p = ScriptedPeer::Dial(t.node->BoundAddr(), 2, t.Magic());
  ASSERT_TRUE(p);
  p->Handshake(t.Version());
  // 2,000 addresses of 198.18.0.0/15, which has no route from the test's namespace: a dial fails
  // at once.
  std::vector<NetAddr> many;
  for (int i = 0; i < 2'000; i++) {
    many.push_back({Bytes{198, uint8_t(18 + i / 1'000), uint8_t(i % 1'000 / 4), uint8_t(1 + i % 4)}, 9});
  }
  ASSERT_TRUE(p->Send("addr", EncodeAddr(many)));
  p->Sync(t.Version());
  // The group's share holds its latest announcements: each beyond it took the oldest one's place.
  EXPECT_EQ(t.node->addrMan->Size(), kMaxLearntPerSourceGroup);
  EXPECT_EQ(t.node->addrAddrStored.load(), 2'000u);
  EXPECT_EQ(t.node->addrAddrDropped.load(), 0u);
  EXPECT_TRUE(t.node->addrMan->GetPeer("198.19.243.4:9").second);
  EXPECT_FALSE(t.node->addrMan->GetPeer("198.18.0.1:9").second);
  // However many maintenance passes run (the node's own task runs too), the sender's addresses
  // are dialled one per 10 s of the node's clock.
  Context stop = Context::WithCancel(Context::Background());
  auto dials = [&] { return log.Count({"dial tcp start addr=198.1"}); };
  for (int i = 0; i < 3; i++) (void)t.node->peerMaintenancePass(stop);
  ASSERT_TRUE(WaitUntil([&] { return dials() >= 1; }));
  EXPECT_EQ(dials(), 1u);
  // Dialled without a handshake: the address leaves the share and the book.
  EXPECT_TRUE(WaitUntil([&] { return t.node->addrMan->Size() == kMaxLearntPerSourceGroup - 1; }));
  clock.Advance(9s);
  (void)t.node->peerMaintenancePass(stop);
  EXPECT_EQ(dials(), 1u);
  clock.Advance(1s);
  (void)t.node->peerMaintenancePass(stop);
  ASSERT_TRUE(WaitUntil([&] { return dials() >= 2; }));
  EXPECT_EQ(dials(), 2u);
  stop.Cancel();
}

// Inside the test's own network namespace (loopback its only device), sends 100.64.0.0/10 where
// every packet is dropped, so that a dial there hangs until its time-out. Empty when done,
// else why it cannot be.
std::string RouteIntoTheVoid() {
  std::ifstream dev("/proc/net/dev");  // the devices of this process's namespace
  std::vector<std::string> devices;
  for (std::string line; std::getline(dev, line);) {
    if (auto colon = line.find(':'); colon != std::string::npos) devices.emplace_back(TrimSpace(line.substr(0, colon)));
  }
  if (devices != std::vector<std::string>{"lo"}) return "not in a network namespace of the test's own";
  if (::geteuid() != 0) return "needs root";
  // The far end of a veth pair takes the packets for a neighbour that does not exist, and drops them.
  if (std::system("ip link add kwovoid0 type veth peer name kwovoid1 && ip link set kwovoid0 up && "
                  "ip link set kwovoid1 up && ip addr add 192.0.2.1/30 dev kwovoid0 && "
                  "ip neigh add 192.0.2.2 lladdr 02:00:00:00:00:02 dev kwovoid0 nud permanent && "
                  "ip route add 100.64.0.0/10 via 192.0.2.2 dev kwovoid0") != 0) {
    return "cannot add the dropping route";
  }
  return "";
}

// Sixty-four sender groups announced addresses whose dials hang; an address announced from a
// sixty-fifth group is dialled within a minute all the same (a round of the groups' turns), not
// after every dial of the flood.
TEST_F(SteeringTest, HangingDialsOfAFloodHoldBackNoOtherGroup) {
  if (auto why = RouteIntoTheVoid(); !why.empty()) GTEST_SKIP() << why;
  TestNode t;
  t.node->MinPeers = 8;
  for (int g = 0; g < 64; g++) {
    for (int i = 0; i < 16; i++) {
      const std::string a = Sprintf("100.%d.%d.1:9", 64 + g, i);
      ASSERT_TRUE(t.node->noteLearntAddr(a, Sprintf("v4:10.%d.0.0/16", g)));
      t.node->addrMan->AddAddress(a);
    }
  }
  t.Start();
  ASSERT_FALSE(log.WaitFor("dial tcp start addr=100.").empty());
  // The flood's dials are under way; now an honest address (198.18.0.0/15 has no route here: its
  // dial fails at once) is announced by another group.
  const std::string honest = "198.18.5.5:9";
  const auto announced = std::chrono::steady_clock::now();
  ASSERT_TRUE(t.node->noteLearntAddr(honest, "v4:10.200.0.0/16"));
  t.node->addrMan->AddAddress(honest);
  const auto deadline = announced + kwo::testing::Scaled(60s);
  while (log.Count({"dial tcp start addr=" + honest}) == 0 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(20ms);
  }
  const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - announced);
  EXPECT_EQ(log.Count({"dial tcp start addr=" + honest}), 1u) << "not dialled within a minute";
  RecordProperty("honest_dialled_after_ms", int(took.count()));
  std::cout << "honest address dialled " << took.count() << " ms after its announcement; flood dials started: "
            << log.Count({"dial tcp start addr=100."}) << "\n";
}

TEST_F(SteeringTest, AddressesAreAskedOnlyOfPeersPastTheHandshake) {
  TestNode t;
  t.Start();
  auto silent = ScriptedPeer::Dial(t.node->BoundAddr(), 3, t.Magic());
  ASSERT_TRUE(silent);
  ASSERT_TRUE(WaitUntil([&] { return t.node->PeerCount() == 1; }));
  t.node->maybeRequestAddrs();
  EXPECT_EQ(t.node->addrGetAddrSent.load(), 0u) << "asked a connection that never sent its version";
  auto ready = ScriptedPeer::Dial(t.node->BoundAddr(), 4, t.Magic());
  ASSERT_TRUE(ready);
  ready->Handshake(t.Version());
  // Established once the node has handled the verack (or its own maintenance task asked already).
  EXPECT_TRUE(WaitUntil([&] {
    t.node->maybeRequestAddrs();
    return t.node->addrGetAddrSent.load() >= 1;
  }));
  std::string c;
  while (!(c = ready->NextCmd()).empty() && c != "getaddr") {
  }
  EXPECT_EQ(c, "getaddr");
}

TEST_F(SteeringTest, TwoNodesThatDialEachOtherKeepOneConnection) {
  // Both ends keep the connection the node with the lower nonce dialled, whichever came first;
  // only that node closes anything, and only a connection it took in.
  for (bool aLower : {true, false}) {
    SCOPED_TRACE(aLower ? "a has the lower nonce" : "b has the lower nonce");
    LineLog lines;
    TestNode a, b;
    a.node->VersionNonce = aLower ? 1 : 2;
    b.node->VersionNonce = aLower ? 2 : 1;
    a.Start();
    b.Start();
    const std::string addrA = a.node->BoundAddr(), addrB = b.node->BoundAddr();
    // Two nodes on one loopback with two ports are peers.
    ASSERT_TRUE(a.node->dialAndHandle(addrB));
    ASSERT_TRUE(WaitUntil([&] { return lines.Count({"peer handshake ok remote="}) >= 2; }));
    ASSERT_TRUE(b.node->dialAndHandle(addrA));
    TestNode& lower = aLower ? a : b;
    TestNode& higher = aLower ? b : a;
    const std::string lowerAddr = aLower ? addrA : addrB, higherAddr = aLower ? addrB : addrA;
    EXPECT_FALSE(lines.WaitFor(std::vector<std::string>{"peer handshake reject remote=", "inbound=true reason=duplicate_peer"}).empty());
    ASSERT_TRUE(WaitUntil([&] { return a.node->PeerCount() == 1 && b.node->PeerCount() == 1; }));
    EXPECT_EQ(lower.node->PeerAddrs(), std::vector<std::string>{higherAddr});
    // The higher node may dial again; the lower one closes that too, and the dial backs off.
    if (higher.node->canDialNow(lowerAddr).first) {
      ASSERT_TRUE(higher.node->dialAndHandle(lowerAddr));
      ASSERT_TRUE(WaitUntil([&] { return !higher.node->canDialNow(lowerAddr).first; }));
    }
    EXPECT_TRUE(higher.node->dialAndHandle(lowerAddr));
    EXPECT_FALSE(lines.WaitFor("dial skipped backoff addr=" + lowerAddr).empty());
    EXPECT_EQ(lower.node->PeerAddrs(), std::vector<std::string>{higherAddr});
    EXPECT_EQ(lines.Count({"inbound=false reason=duplicate_peer"}), 0u) << "no node closes what it dialled";
  }
}

TEST_F(SteeringTest, ANodeThatReachesItselfKnowsTheAddressFromThenOn) {
  TestNode t;
  t.Start("");
  // One connection whose two ends are the same node: dialled at 198.18.0.9:18444, taken in from
  // 198.18.0.8:5000.
  const std::string dialled = "198.18.0.9:18444";
  auto pipe = net::Pipe("198.18.0.8:5000", dialled);
  ASSERT_TRUE(pipe);
  EXPECT_FALSE(t.node->isSelfAddr(dialled));
  t.node->adoptConnection(std::move(pipe->first), false);
  t.node->adoptConnection(std::move(pipe->second), true);
  EXPECT_FALSE(log.WaitFor("peer closed remote=" + dialled + " inbound=false reason=self_connection").empty());
  EXPECT_FALSE(log.WaitFor("peer closed remote=198.18.0.8:5000 inbound=true reason=self_connection").empty());
  EXPECT_TRUE(t.node->isSelfAddr(dialled));
  EXPECT_FALSE(t.node->isSelfAddr("198.18.0.9:18445"));
  EXPECT_TRUE(t.node->dialAndHandle(dialled));
  EXPECT_FALSE(log.WaitFor("dial skipped self addr=" + dialled).empty());
}

}  // namespace
}  // namespace kwo::p2p::testing
