// Peers that do not play along must not cost the node its other work: a peer that asks for much
// and never reads leaves the miner and the announcements running, and connections that only hold
// inbound slots give them up to a newcomer, while the peers that deliver stay.
#include <gtest/gtest.h>

#include <linux/sockios.h>
#include <sys/ioctl.h>
#include <sys/socket.h>

#include <array>
#include <atomic>
#include <thread>

#include "addr/addr.h"
#include "cmd/kwo/mine.h"
#include "p2p/addrman.h"
#include "p2p/evict.h"
#include "p2p/sendq.h"
#include "p2p/discouraged.h"
#include "netns_rig.h"
#include "rig.h"
#include "stealth/stealth.h"

using namespace kwo;
using namespace kwo::p2p;
using namespace kwo::p2p::testing;
using namespace std::chrono_literals;

namespace {

int64_t MinedHeight(chain::Chain& c) {
  chain::ReaderLock lock(c.engineMu);
  auto h = c.TipHeight();
  return h ? *h : -1;
}

// One getdata naming every block of chain.
Bytes GetdataForAll(const std::vector<Hash32>& chain) {
  std::vector<InvVector> all;
  for (const Hash32& h : chain) all.push_back({kInvBlock, h});
  return EncodeInv(all);
}

// The node's miner on its own chain, until the object goes.
class StalledRunMiner {
 public:
  explicit StalledRunMiner(TestNode& t) : node_(*t.node) {
    const params::ChainParams mainnet = params::Active(std::string(params::Mainnet));
    const Bytes key = stealth::MLKEM768KeypairFromSeed(Bytes(64, 3)).value().public_key;
    cfg_.StartupJitter = 0ns;
    cfg_.TickJitter = 0ns;
    cfg_.RequirePeers = true;
    cfg_.SyncSafe = false;
    cfg_.MinTipAge = 0ns;
    cfg_.Chain = t.chain.chain.get();
    cfg_.Params = &t.chain.params;
    cfg_.Target = {Bytes{0x51}, addr::EncodeRingAddress(&mainnet, addr::RingAddress{key}).value()};
    cfg_.Interval = 20ms;
    cfg_.Threads = 1;
    Node* n = t.node.get();
    thread_ = std::thread([this, n] { cmd::runMiner(cfg_, [n] { return n; }, stop_); });
  }
  // The node stops first: a miner caught in a send to a stalled peer is let go by the close.
  ~StalledRunMiner() {
    stop_.Cancel();
    node_.Stop();
    thread_.join();
  }

 private:
  Node& node_;
  cmd::MinerConfig cfg_;
  Context stop_ = Context::WithCancel(Context::Background());
  std::thread thread_;
};

// Four peers ask for every block of a long chain, over and over, and never read what the node
// sends: the node's writes to them stall on full socket buffers. The write deadline is long (ten
// minutes), so a miner that waited on any of them would mine nothing within the test's bound; it
// goes on, and a peer that reads still hears of each new block.
TEST(StalledPeers, MinerAndAnnouncementsGoOnWhilePeersAskAndNeverRead) {
  BudgetScope budgets;
  TestNode t;
  t.node->WriteTimeout = 10min;
  const std::vector<Hash32> chain = t.Extend(600);
  t.Start();
  const std::string target = t.node->BoundAddr();

  const Bytes getdata = GetdataForAll(chain);
  std::vector<std::unique_ptr<ScriptedPeer>> stalled;
  for (int i = 0; i < 4; ++i) {
    stalled.push_back(ScriptedPeer::Dial(target, 11 + i, t.Magic(), 4096));
    ASSERT_TRUE(stalled.back());
    stalled.back()->Handshake(t.Version());
    // About 7 MB of blocks each: more than the node's socket buffer and this end's together.
    for (int k = 0; k < 60; ++k) ASSERT_TRUE(stalled.back()->Send("getdata", getdata));
  }
  // The stall has set in once the node's side of each link holds megabytes it cannot send.
  for (const auto& p : stalled) {
    auto c = t.ConnOf(p->Name());
    ASSERT_TRUE(c);
    ASSERT_TRUE(WaitUntil([&] {
      int unsent = 0;
      return ::ioctl(c->PollFd(), SIOCOUTQ, &unsent) == 0 && unsent >= (2 << 20);
    })) << "the node sent " << p->Name() << " too little to stall";
  }
  auto reader = ScriptedPeer::Dial(target, 20, t.Magic());
  ASSERT_TRUE(reader);
  reader->Handshake(t.Version());

  const int64_t start = MinedHeight(*t.chain.chain);
  StalledRunMiner miner(t);
  ASSERT_TRUE(WaitUntil([&] { return MinedHeight(*t.chain.chain) >= start + 10; }))
      << "mined " << MinedHeight(*t.chain.chain) - start << " blocks";
  // The reading peer is told of mined blocks (an inv of one block entry).
  bool heard = false;
  while (!heard) {
    Bytes payload;
    const std::string cmd = reader->NextCmd(&payload);
    ASSERT_NE(cmd, "");
    if (cmd != "inv") continue;
    auto invs = DecodeInv(payload);
    heard = invs && invs->size() == 1 && (*invs)[0].Type == kInvBlock;
  }
  // The stalled peers are still connected: nothing dropped them to let the miner go on.
  for (const auto& p : stalled) EXPECT_TRUE(t.ConnOf(p->Name())) << p->Name();
}

// Four peers ask for megabytes of blocks and never read, next to two that ask as much and read
// everything. The node-wide send budget (lowered here below the window of answers one peer may
// have queued ahead of it, kServeAheadBytes) holds:
// at no time do the queues together hold more, the peers that stopped reading are dropped to make
// room, and the reading peers are never dropped and get every block they asked for.
TEST(StalledPeers, NodeWideSendBudgetDropsThePeersThatStopReading) {
  BudgetScope budgets;
  LineLog log;
  TestNode t;
  constexpr size_t kBudget = kServeAheadBytes * 3 / 4;
  t.node->SendBudgetBytes = kBudget;
  const std::vector<Hash32> chain = t.Extend(600);
  t.Start();
  const std::string target = t.node->BoundAddr();
  const Bytes getdata = GetdataForAll(chain);

  constexpr int kReaderAsks = 10;
  std::vector<std::unique_ptr<ScriptedPeer>> readers;
  std::vector<std::thread> reading;
  std::atomic<int> readersDone{0};
  for (int i = 0; i < 2; ++i) {
    readers.push_back(ScriptedPeer::Dial(target, 30 + i, t.Magic()));
    ASSERT_TRUE(readers.back());
    readers.back()->Handshake(t.Version());
  }
  std::vector<std::unique_ptr<ScriptedPeer>> stalled;
  for (int i = 0; i < 4; ++i) {
    stalled.push_back(ScriptedPeer::Dial(target, 11 + i, t.Magic(), 4096));
    ASSERT_TRUE(stalled.back());
    stalled.back()->Handshake(t.Version());
  }
  for (auto& r : readers) {
    reading.emplace_back([&, p = r.get()] {
      size_t blocks = 0;
      std::string cmd;
      while (blocks < kReaderAsks * chain.size() && !(cmd = p->NextCmd()).empty()) blocks += cmd == "block";
      if (blocks == kReaderAsks * chain.size()) ++readersDone;
    });
  }
  // About 7 MB of answers for each stalled peer, 1.2 MB for each reader.
  for (const auto& p : stalled) {
    for (int k = 0; k < 60; ++k) ASSERT_TRUE(p->Send("getdata", getdata));
  }
  for (const auto& r : readers) {
    for (int k = 0; k < kReaderAsks; ++k) ASSERT_TRUE(r->Send("getdata", getdata));
  }

  // Each stalled peer is dropped once it has held its bytes past the stall grace and another
  // answer needs the room (the last one for its own next answer).
  const auto end = std::chrono::steady_clock::now() + kwo::testing::Scaled(std::chrono::seconds(60));
  auto stalledLeft = [&] {
    int n = 0;
    for (const auto& p : stalled) n += t.ConnOf(p->Name()) != nullptr;
    return n;
  };
  while ((stalledLeft() > 0 || readersDone < 2) && std::chrono::steady_clock::now() < end) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  for (auto& th : reading) th.join();

  // What the budget itself counted as it took each frame: a sum of the queues read one after the
  // other would add bytes one queue held before it sent them to bytes another took after.
  EXPECT_LE(t.node->sendBudget->Peak(), kBudget) << "queued at the peak, in all queues together";
  EXPECT_EQ(readersDone.load(), 2) << "a reading peer did not get every block it asked for";
  EXPECT_EQ(stalledLeft(), 0);
  for (const auto& p : stalled) EXPECT_EQ(log.Count({"peer send budget drop remote=" + p->Name()}), 1u) << p->Name();
  for (const auto& r : readers) {
    EXPECT_TRUE(t.ConnOf(r->Name())) << r->Name();
    EXPECT_EQ(log.Count({"peer send budget drop remote=" + r->Name()}), 0u) << r->Name();
  }
}

// A peer asks for every block a dozen times over and never reads. The node reads each block only
// as the peer's queue drains, so at no time does it hold more than one window of answers for it
// (the old way queued half the queue's bound, megabytes, before it waited). At the write deadline
// the peer is dropped. It came through 127.0.0.1, as every peer behind a local proxy does, so
// nothing is held against the address: the next peers through it join at once.
TEST(StalledPeers, PeerThatNeverReadsHoldsOneWindowAndLeavesItsLoopbackWelcome) {
  BudgetScope budgets;
  LineLog log;
  TestNode t;
  // The write deadline is the behaviour under test: long enough for a handshake on a loaded
  // machine, short enough to see the drop.
  t.node->WriteTimeout = std::chrono::seconds(3);
  const std::vector<Hash32> chain = t.Extend(2'000);
  t.Start();
  const std::string target = t.node->BoundAddr();
  size_t largest = 0;
  {
    chain::ReaderLock lock(t.chain->engineMu);
    for (const Hash32& h : chain) largest = std::max(largest, t.chain->RawBlockBytes(h).value().value().size());
  }

  auto stalled = ScriptedPeer::Dial(target, 1, t.Magic(), 4096);
  ASSERT_TRUE(stalled);
  stalled->Handshake(t.Version());
  const std::string name = stalled->Name();
  std::weak_ptr<peerSendQueue> queue;  // weak: a queue kept here would keep the link open
  {
    auto c = t.ConnOf(name);
    ASSERT_TRUE(c);
    NodeLock lock(t.node->peersMu);
    auto it = t.node->sendQueues.find(c.get());
    ASSERT_NE(it, t.node->sendQueues.end());
    queue = it->second;
  }
  // About 13 MB of answers: more than the socket buffers of both ends and half the queue's bound.
  // The node stops reading while it waits for the peer, so the requests go from a thread of their
  // own, which ends when the node drops the link.
  const Bytes getdata = GetdataForAll(chain);
  stalled->Conn().SetWriteDeadline(net::DeadlineIn(kRigWait));
  std::thread asking([&] {
    for (int k = 0; k < 60 && stalled->Send("getdata", getdata); ++k) {
    }
  });
  size_t most = 0;
  const bool dropped = WaitUntil([&] {
    if (auto q = queue.lock()) most = std::max(most, q->QueuedBytes());
    return t.ConnOf(name) == nullptr;
  });
  asking.join();
  ASSERT_TRUE(dropped) << "the peer that never reads was not dropped";
  EXPECT_LE(most, kServeAheadBytes + 24 + largest + (4u << 10)) << "answers queued ahead of the peer at most";
  const std::string closed = log.WaitFor("peer closed remote=" + name);
  EXPECT_TRUE(closed.find("reason=not_reading") != std::string::npos ||
              closed.find("reason=serve_stalled") != std::string::npos)
      << closed;

  // Through the same proxy address again, twice: both served at once.
  for (int i = 0; i < 2; ++i) {
    auto again = ScriptedPeer::Dial(target, 1, t.Magic());
    ASSERT_TRUE(again);
    again->Handshake(t.Version());
    ASSERT_FALSE(::testing::Test::HasFatalFailure()) << "a later peer through 127.0.0.1 was refused";
    EXPECT_TRUE(t.ConnOf(again->Name()));
  }
  EXPECT_EQ(log.Count({"peer slow-reader"}), 0u);
  EXPECT_EQ(t.node->slowReaderRejects.load(), 0u);
}

// The discouragement table over a scripted run of drops and connections, its clock moved by hand:
// one drop discourages the address, a repeat doubles that, everything is forgotten in time, and
// drops of many addresses of one network group discourage none of the others. An IPv6 /64 is one
// address; an IPv4-mapped address is its IPv4 address.
TEST(SlowReaders, DiscouragementIsByAddressAndGrowsWithRepeats) {
  using namespace std::chrono;
  const auto t0 = system_clock::time_point{} + hours(24 * 365 * 50);
  struct Step {
    minutes at;            // since t0
    const char* drop;      // address dropped now ("" for none)
    const char* ask;       // address whose next connection is asked about now ("" for none)
    bool discouraged = false;  // the answer
  };
  struct Case {
    const char* name;
    std::vector<Step> steps;
  };
  const std::vector<Case> cases = {
      {"one drop, ten minutes",
       {{minutes(0), "10.1.0.1", "10.1.0.1", true},
        {minutes(0), "", "10.1.0.2", false},
        {minutes(9), "", "10.1.0.1", true},
        {minutes(10), "", "10.1.0.1", false}}},
      {"a repeat doubles",
       {{minutes(0), "10.1.0.1", ""},
        {minutes(30), "10.1.0.1", "10.1.0.1", true},
        {minutes(49), "", "10.1.0.1", true},
        {minutes(50), "", "10.1.0.1", false}}},
      {"forgotten after an hour past the discouragement: ten minutes again",
       {{minutes(0), "10.1.0.1", ""},
        {minutes(71), "10.1.0.1", ""},
        {minutes(80), "", "10.1.0.1", true},
        {minutes(81), "", "10.1.0.1", false}}},
      {"four addresses of one /16 discourage no fifth",
       {{minutes(0), "203.0.1.1", ""},
        {minutes(1), "203.0.2.1", ""},
        {minutes(2), "203.0.3.1", ""},
        {minutes(3), "203.0.4.1", "203.0.99.5", false},
        {minutes(3), "", "203.0.4.1", true}}},
      {"one /64 is one address, another /64 of its /32 is not",
       {{minutes(0), "2001:db8:1::1", ""},
        {minutes(0), "2001:db8:1::2", ""},
        {minutes(0), "2001:db8:1::3", ""},
        {minutes(0), "2001:db8:1::4", "2001:db8:1:0:ffff::9", true},
        {minutes(0), "", "2001:db8:ffff:1::7", false},
        {minutes(0), "", "2001:db8:1:1::1", false},
        {minutes(9), "", "2001:db8:ffff:1::7", false}}},
      {"an IPv4-mapped address is its IPv4 address",
       {{minutes(0), "::ffff:10.1.0.1", "10.1.0.1", true}, {minutes(0), "10.1.0.2", "::ffff:10.1.0.2", true}}},
      {"no IP, no mark",
       {{minutes(0), "relay:0123456789ab", "relay:0123456789ab", false}}},
  };
  for (const Case& c : cases) {
    DiscouragedAddrs table;
    for (const Step& s : c.steps) {
      const auto now = t0 + s.at;
      if (*s.drop != '\0') (void)table.NoteDropped(s.drop, now);
      if (*s.ask != '\0') {
        EXPECT_EQ(table.Discouraged(s.ask, now), s.discouraged)
            << c.name << ": " << s.ask << " at " << s.at.count() << " min";
      }
    }
  }

  // A crowd of addresses dropped within one discouragement's length never grows the table past its
  // bound: the oldest records make room, the newest stay discouraged.
  DiscouragedAddrs table;
  const size_t crowd = kMaxDiscouragedAddrs + 500;
  auto ip = [](size_t i) { return Sprintf("10.%d.%d.%d", int((i >> 16) & 255), int((i >> 8) & 255), int(i & 255)); };
  auto at = [&](size_t i) { return t0 + seconds(i / 8); };
  for (size_t i = 0; i < crowd; ++i) (void)table.NoteDropped(ip(i), at(i));
  EXPECT_LE(table.Size(), kMaxDiscouragedAddrs);
  for (size_t i : {crowd - 1, crowd - 100, crowd - 4'000}) EXPECT_TRUE(table.Discouraged(ip(i), at(crowd))) << ip(i);
  EXPECT_FALSE(table.Discouraged(ip(0), at(crowd))) << "the oldest record stayed";
}

// A send queue refuses a caller that may not wait once its bound is reached, at once; a queue that
// stays full past the write deadline shuts its link down, and what was queued is gone.
TEST(SendQueue, FullQueueRefusesAtOnceAndIsDroppedPastTheDeadline) {
  auto pipe = net::Pipe("10.0.0.1:1", "10.0.0.2:2");
  ASSERT_TRUE(pipe);
  std::shared_ptr<net::Conn> ours = std::move(pipe->first);
  const auto deadline = kwo::testing::Scaled(std::chrono::milliseconds(500));
  auto q = std::make_shared<peerSendQueue>(ours, 0x01020304, deadline, 6 << 20);
  std::thread writer([&] { q->RunWriter(); });
  const Bytes block(4 << 20, 0x5a);  // far more than the socket pair buffers
  // The writer takes the first frame and stalls on it (nobody reads the other end); the second
  // fits the bound, the third does not.
  ASSERT_TRUE(q->Push("block", block, false));
  ASSERT_TRUE(q->Push("inv", Bytes(37, 1), false));
  Status full = q->Push("block", block, false);
  ASSERT_FALSE(full);
  EXPECT_TRUE(full.error().Is(ErrSendQueueFull));
  writer.join();  // the stalled write ends at its deadline and the link is shut down
  Status after = q->Push("inv", Bytes(37, 1), false);
  ASSERT_FALSE(after);
  EXPECT_EQ(q->QueuedBytes(), 0u);
  uint8_t b;
  pipe->second->SetReadDeadline(net::DeadlineIn(kRigWait));
  // The other end reads what got through, then the end of the stream.
  while (pipe->second->Read(std::span<uint8_t>(&b, 1))) {
  }
}

// A peer on a slow link reads a large frame for longer than the write deadline and reads all the
// while: the frame leaves whole, and the peer is no non-reader. Before, the frame's one write had
// the write deadline and the peer was dropped part way (the serving side of a 32 kbit/s link
// closed every peer it sent 2,000 headers to).
TEST(SendQueue, AFrameReadSteadilyPastTheWriteDeadlineLeavesWhole) {
  auto pipe = net::Pipe("10.0.0.1:1", "10.0.0.2:2");
  ASSERT_TRUE(pipe);
  std::shared_ptr<net::Conn> ours = std::move(pipe->first);
  for (int fd : {ours->PollFd(), pipe->second->PollFd()}) {
    const int small = 4096;  // the pair's buffers hold little of the frame
    ASSERT_EQ(::setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &small, sizeof small), 0);
    ASSERT_EQ(::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &small, sizeof small), 0);
  }
  const auto deadline = std::chrono::milliseconds(600);
  auto q = std::make_shared<peerSendQueue>(ours, 0x01020304, deadline, 6 << 20);
  std::thread writer([&] { q->RunWriter(); });
  const Bytes payload(96 << 10, 0x5a);  // about 2 s at 48 KB/s: three write deadlines
  ASSERT_TRUE(q->Push("headers", payload, false));
  q->Close();
  Bytes got;
  std::array<uint8_t, 2048> buf;
  pipe->second->SetReadDeadline(net::DeadlineIn(kRigWait));
  while (got.size() < kFrameHeaderLen + payload.size()) {
    auto n = pipe->second->Read(buf);
    if (!n) break;
    got.insert(got.end(), buf.begin(), buf.begin() + std::ptrdiff_t(*n));
    std::this_thread::sleep_for(std::chrono::milliseconds(40));  // at most 2 KB each 40 ms
  }
  writer.join();
  EXPECT_EQ(got.size(), kFrameHeaderLen + payload.size());
  EXPECT_FALSE(q->DroppedForNotReading());
}

// chooseEvictionVictim over small tables: one peer per network group, the lowest round trips, the
// recent transaction and block deliverers and the longest-connected half are protected; of the
// rest the youngest of the largest group goes, however young a peer alone in its group is.
TEST(InboundEviction, VictimChoice) {
  auto peer = [](std::string addr, int64_t connectedAt, int64_t rtt = 0, int64_t block = 0, int64_t tx = 0) {
    return evictionCandidate{addr, netGroupKey(addr), connectedAt, rtt, block, tx};
  };
  // 10.1/16 holds one peer (protected for its group), 10.2/16 ten, connected at 2..11: its
  // oldest is protected for its group, the older half of the rest by age, and of the others the
  // youngest goes unless something else protects it.
  auto crowd = [&](std::vector<evictionCandidate> change) {
    std::vector<evictionCandidate> out{peer("10.1.0.1:1", 1)};
    for (int i = 2; i <= 11; ++i) out.push_back(peer(Sprintf("10.2.0.%d:1", i), i));
    for (auto& c : change) {
      for (auto& o : out) {
        if (o.addr == c.addr) o = c;
      }
    }
    return out;
  };
  // Five groups of one young peer each beside a crowd of six older ones in 10.9/16.
  std::vector<evictionCandidate> lonesAndCrowd;
  for (int g = 1; g <= 5; ++g) lonesAndCrowd.push_back(peer(Sprintf("10.%d.0.1:1", g), 50 + g));
  for (int i = 1; i <= 6; ++i) lonesAndCrowd.push_back(peer(Sprintf("10.9.0.%d:1", i), i));
  struct Case {
    const char* name;
    std::vector<evictionCandidate> peers;
    std::optional<std::string> victim;
  };
  const std::vector<Case> cases = {
      {"nobody", {}, std::nullopt},
      {"one group of one", {peer("10.1.0.1:1", 1)}, std::nullopt},
      {"youngest of the crowd", crowd({}), "10.2.0.11:1"},
      {"lowest round trip stays", crowd({peer("10.2.0.11:1", 11, 5'000'000)}), "10.2.0.10:1"},
      {"block deliverer stays", crowd({peer("10.2.0.11:1", 11, 0, 10)}), "10.2.0.10:1"},
      {"transaction deliverer stays", crowd({peer("10.2.0.11:1", 11, 0, 0, 10)}), "10.2.0.10:1"},
      {"all young ones protected: the youngest unprotected goes",
       crowd({peer("10.2.0.11:1", 11, 7), peer("10.2.0.10:1", 10, 0, 3), peer("10.2.0.9:1", 9, 0, 0, 3)}),
       "10.2.0.8:1"},
      {"lone group member stays",
       {peer("10.1.0.1:1", 1), peer("10.1.0.2:1", 2), peer("10.3.0.1:1", 3)},
       "10.1.0.2:1"},
      {"the crowd pays, not the young lone peers", lonesAndCrowd, "10.9.0.6:1"},
  };
  for (const Case& c : cases) EXPECT_EQ(chooseEvictionVictim(c.peers), c.victim) << c.name;

  // A peer whose address is discouraged goes before anyone, however much would protect it (here the
  // oldest, alone in its group); of two such, the younger.
  auto discouraged = crowd({});
  discouraged[0].discouraged = true;
  EXPECT_EQ(chooseEvictionVictim(discouraged), "10.1.0.1:1");
  discouraged[0].discouraged = false;
  discouraged[1].discouraged = discouraged[2].discouraged = true;
  EXPECT_EQ(chooseEvictionVictim(discouraged), "10.2.0.3:1");

  // Only the kEvictProtectByLatency lowest round trips count: of ten measured young peers the
  // eight fastest stay, and the younger of the two slowest goes.
  auto measured = crowd({});
  for (int i = 2; i <= 11; ++i) measured.push_back(peer(Sprintf("10.2.1.%d:1", i), 100 + i, 1000 - i));
  EXPECT_EQ(chooseEvictionVictim(measured), "10.2.1.3:1");

  // Many groups: at most kEvictProtectGroups are protected for their group; of the rest, the
  // longest-connected half each time, until only protected peers are left.
  std::vector<evictionCandidate> spread;
  for (int g = 0; g < 10; ++g) spread.push_back(peer(Sprintf("10.%d.0.1:1", g + 10), g));
  size_t victims = 0;
  while (auto v = chooseEvictionVictim(spread)) {
    std::erase_if(spread, [&](const evictionCandidate& e) { return e.addr == *v; });
    ++victims;
  }
  EXPECT_EQ(victims, 10 - kEvictProtectGroups);
}

// The round trip that protects a peer is the shortest from a getheaders to its answer, timed from
// the oldest getheaders still unanswered; an answer that nothing asked for times nothing.
TEST(InboundEviction, RoundTripFromAskToAnswer) {
  peerActivity a;
  a.noteHeadersAnswered(50);
  EXPECT_EQ(a.minRoundTrip.load(), 0);
  a.noteHeadersAsked(100);
  a.noteHeadersAsked(120);  // a second ask before the answer: timed from the first
  a.noteHeadersAnswered(150);
  EXPECT_EQ(a.minRoundTrip.load(), 50);
  a.noteHeadersAnswered(151);
  EXPECT_EQ(a.minRoundTrip.load(), 50);
  a.noteHeadersAsked(200);
  a.noteHeadersAnswered(220);
  a.noteHeadersAsked(300);
  a.noteHeadersAnswered(400);
  EXPECT_EQ(a.minRoundTrip.load(), 20);
}

// Six peers of one network group each delivered a new block, then fell silent; a crowd from four
// other groups fills the rest of the inbound slots and keeps sending small frames, and newcomers
// of the crowd keep arriving. The silent deliverers stay: a keep-alive buys no protection, and
// each newcomer takes the slot of the youngest peer of a crowded group.
TEST(InboundEviction, KeepAlivesDoNotPushOutBlockDeliverers) {
  BudgetScope budgets;
  LineLog log;
  TestNode t;
  t.Start();
  const std::string target = t.node->BoundAddr();
  constexpr int kDeliverers = 6;
  chain::testing::Node fx(QuietParams());
  const std::vector<Hash32> blocks = ServingChain(fx, kDeliverers, 0, 9);
  std::vector<Bytes> raws;
  {
    chain::ReaderLock lock(fx->engineMu);
    for (const Hash32& h : blocks) raws.push_back(fx->RawBlockBytes(h).value().value());
  }

  auto join = [&](int host) {
    auto p = ScriptedPeer::Dial(target, host, t.Magic());
    if (p) p->Handshake(t.Version());
    return p;
  };
  std::vector<std::unique_ptr<ScriptedPeer>> deliverers, crowd;
  for (int i = 0; i < kDeliverers; ++i) {
    deliverers.push_back(join((1 << 16) | (i + 1)));  // 127.1.0.x
    ASSERT_TRUE(deliverers.back());
    ASSERT_TRUE(deliverers.back()->Send("block", raws[size_t(i)]));
    ASSERT_TRUE(WaitUntil([&] { return MinedHeight(*t.chain.chain) == i + 1; })) << "block " << i + 1;
  }
  for (int i = 0; t.node->PeerCount() < int(kMaxPeers); ++i) {
    crowd.push_back(join(((2 + i % 4) << 16) | (i + 1)));  // 127.2 .. 127.5
    ASSERT_TRUE(crowd.back());
  }
  // The crowd's keep-alives: each a frame handled (the answer shows it) after every deliverer went silent.
  for (auto& p : crowd) p->Sync(t.Version());
  ASSERT_FALSE(::testing::Test::HasFatalFailure());

  constexpr int kNewcomers = 8;
  std::vector<std::unique_ptr<ScriptedPeer>> newcomers;
  for (int i = 0; i < kNewcomers; ++i) {
    newcomers.push_back(join((2 << 16) | (200 << 8) | (i + 1)));
    ASSERT_TRUE(newcomers.back()) << "newcomer " << i << " refused";
    ASSERT_FALSE(log.WaitFor({"peer inbound evict remote=", "for=" + newcomers.back()->Name()}).empty());
  }
  ASSERT_TRUE(WaitUntil([&] { return t.node->PeerCount() == int(kMaxPeers); }));
  for (const auto& d : deliverers) EXPECT_TRUE(t.ConnOf(d->Name())) << "block deliverer " << d->Name() << " evicted";
}

// Every inbound slot is held by connections that completed the handshake and sent nothing since.
// A newcomer is admitted in the place of one of them; the peer that delivered a block and the one
// alone in its network group stay, though they are as idle as the rest.
TEST(InboundEviction, NewcomerTakesTheSlotOfAnIdlePeer) {
  BudgetScope budgets;
  LineLog log;
  TestNode t;
  t.Start();
  const std::string target = t.node->BoundAddr();
  chain::testing::Node fx(QuietParams());
  const Hash32 fresh = ServingChain(fx, 1, 0, 9)[0];
  Bytes raw;
  {
    chain::ReaderLock lock(fx->engineMu);
    raw = fx->RawBlockBytes(fresh).value().value();
  }

  std::vector<std::unique_ptr<ScriptedPeer>> held;
  auto join = [&](int host) {
    held.push_back(ScriptedPeer::Dial(target, host, t.Magic()));
    if (held.back()) held.back()->Handshake(t.Version());
    return held.back() != nullptr;
  };
  ASSERT_TRUE(join((1 << 16) | 1));  // 127.1.0.1: the only peer of its group
  ASSERT_TRUE(join(2));
  ASSERT_TRUE(held.back()->Send("block", raw));
  ASSERT_TRUE(WaitUntil([&] { return MinedHeight(*t.chain.chain) == 1; }));
  for (int host = 3; held.size() < kMaxPeers; ++host) ASSERT_TRUE(join(host));
  ASSERT_EQ(t.node->PeerCount(), int(kMaxPeers));

  auto newcomer = ScriptedPeer::Dial(target, 250, t.Magic());
  ASSERT_TRUE(newcomer);
  newcomer->Handshake(t.Version());
  ASSERT_FALSE(::testing::Test::HasFatalFailure()) << "the newcomer was refused";
  EXPECT_TRUE(t.ConnOf(newcomer->Name()));
  EXPECT_FALSE(log.WaitFor({"peer inbound evict remote=", "for=" + newcomer->Name()}).empty());
  EXPECT_TRUE(t.ConnOf(held[0]->Name())) << "the lone peer of its group was evicted";
  EXPECT_TRUE(t.ConnOf(held[1]->Name())) << "the block deliverer was evicted";
  ASSERT_TRUE(WaitUntil([&] { return t.node->PeerCount() == int(kMaxPeers); }));
  size_t gone = 0;
  for (size_t i = 2; i < held.size(); ++i) gone += t.ConnOf(held[i]->Name()) == nullptr;
  EXPECT_EQ(gone, 1u);
}

// --- peers discouraged for not reading, between addresses of a namespace of the rig ----------------

// The host part of a peer's name (host:port) for ip, as the node prints it.
std::string HostOf(const std::string& ip) { return ip.find(':') != std::string::npos ? "[" + ip + "]:" : ip + ":"; }

// A node in namespace 0 of a rig, whose loopback also holds 198.18.0.0/16 (every address of it is
// the namespace's own) and the IPv6 addresses v6, so peers of many hosts dial it from inside.
struct RigNode {
  explicit RigNode(std::string listen) : rig(1), listenAt(std::move(listen)) {
    // The write deadline is the behaviour under test: long enough for a handshake on a loaded
    // machine, short enough to see the drop.
    t.node->WriteTimeout = std::chrono::seconds(3);
  }
  // The addresses, then the node listening.
  void Start(const std::vector<std::string>& v6 = {}) {
    ASSERT_TRUE(rig.Error().empty()) << rig.Error();
    ASSERT_TRUE(rig.AddLocal(0, "198.18.0.1/16"));
    for (const auto& a : v6) ASSERT_TRUE(rig.AddLocal(0, a + "/128")) << a;
    ASSERT_TRUE(rig.RunIn(0, [&] { t.Start(net::JoinHostPort(listenAt, "0")); }));
  }
  std::unique_ptr<ScriptedPeer> Dial(const std::string& from, int rcvBuf = 0) {
    std::unique_ptr<ScriptedPeer> p;
    (void)rig.RunIn(0, [&] { p = ScriptedPeer::DialFrom(from, t.node->BoundAddr(), t.Magic(), rcvBuf); });
    return p;
  }
  // A peer from each of sources asks for every block many times over and never reads, until the
  // node drops it at the write deadline.
  void DropAsNonReaders(const std::vector<Hash32>& chain, const std::vector<std::string>& sources) {
    std::vector<std::unique_ptr<ScriptedPeer>> peers;
    for (const auto& from : sources) {
      peers.push_back(Dial(from, 4096));
      ASSERT_TRUE(peers.back()) << from;
      peers.back()->Handshake(t.Version());
      ASSERT_FALSE(::testing::Test::HasFatalFailure()) << from;
      peers.back()->Conn().SetWriteDeadline(net::DeadlineIn(kRigWait));
    }
    // About 7 MB of answers each: more than the socket buffers of both ends and a window of answers.
    const Bytes getdata = GetdataForAll(chain);
    std::vector<std::thread> asking;
    for (auto& p : peers) {
      asking.emplace_back([&getdata, q = p.get()] {
        for (int k = 0; k < 60 && q->Send("getdata", getdata); ++k) {
        }
      });
    }
    const bool dropped = WaitUntil([&] {
      for (const auto& p : peers) {
        if (t.ConnOf(p->Name())) return false;
      }
      return true;
    });
    for (auto& th : asking) th.join();
    ASSERT_TRUE(dropped) << "a peer that never reads was not dropped";
  }

  NetnsRig rig;  // before the node: the node stops before its namespace goes
  std::string listenAt;
  TestNode t;
};

// Peers that ask for much and never read are dropped, and cost their own address only. After four
// addresses of one IPv4 /16 (of one IPv6 /64) are dropped, other addresses of that /16 (a host in
// another /64 of that /32) join at once; another host of the dropped /64 is that address, and is
// held back first. A peer that arrives from the node's own address (a local proxy) and a trusted
// seed cost nothing when they are dropped.
TEST(DiscouragedPeers, NonReadersCostTheirOwnAddressOnly) {
  if (std::string why = NetnsRig::Unavailable(); !why.empty()) GTEST_SKIP() << why;
  struct Case {
    const char* name;
    std::string listen;
    std::vector<std::string> dropped, welcome, heldBack;
    std::string trusted;
  };
  const std::vector<Case> cases = {
      {"four addresses of one /16", "198.18.0.1",
       {"198.18.0.10", "198.18.0.11", "198.18.0.12", "198.18.0.13"},
       {"198.18.0.20", "198.18.7.1"},
       {"198.18.0.10"},
       ""},
      {"four addresses of one /64", "2001:db8::1",
       {"2001:db8:1::1", "2001:db8:1::2", "2001:db8:1::3", "2001:db8:1::4"},
       {"2001:db8:ffff:1::7"},
       {"2001:db8:1::9"},
       ""},
      {"a local proxy and a trusted seed", "198.18.0.1", {"198.18.0.1", "198.18.0.30"}, {"198.18.0.1", "198.18.0.30"},
       {}, "198.18.0.30"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    BudgetScope budgets;
    LineLog log;
    std::vector<std::string> v6;
    for (const auto* list : {&c.dropped, &c.welcome, &c.heldBack}) {
      for (const auto& a : *list) {
        if (a.find(':') != std::string::npos) v6.push_back(a);
      }
    }
    if (c.listen.find(':') != std::string::npos) v6.push_back(c.listen);
    RigNode n(c.listen);
    if (!c.trusted.empty()) n.t.TrustSeed(c.trusted + ":1");
    const std::vector<Hash32> chain = n.t.Extend(600);
    n.Start(v6);
    ASSERT_FALSE(::testing::Test::HasFatalFailure());
    n.DropAsNonReaders(chain, c.dropped);
    ASSERT_FALSE(::testing::Test::HasFatalFailure());

    for (const auto& from : c.welcome) {
      auto p = n.Dial(from);
      ASSERT_TRUE(p) << from;
      p->Handshake(n.t.Version());
      ASSERT_FALSE(::testing::Test::HasFatalFailure()) << from << " was refused";
      EXPECT_TRUE(n.t.ConnOf(p->Name())) << from;
      EXPECT_EQ(log.Count({"peer inbound discouraged remote=" + HostOf(from)}), 0u) << from << " was held back";
    }
    // Held back a while, then admitted: every other place is free.
    for (const auto& from : c.heldBack) {
      auto p = n.Dial(from);
      ASSERT_TRUE(p) << from;
      p->Handshake(n.t.Version());
      ASSERT_FALSE(::testing::Test::HasFatalFailure()) << from << " was refused though places are free";
      EXPECT_EQ(log.Count({"peer inbound discouraged remote=" + HostOf(from)}), 1u) << from;
    }
    EXPECT_EQ(n.t.node->slowReaderRejects.load(), 0u);
  }
}

// A peer that leaves while the node's write to it waits has not shown that it stops reading: the
// wait may be this node's own slow link (a downloader leaving a slow server for a faster one). Only
// a peer that read nothing for the write deadline is dropped as a non-reader and its address
// discouraged; when it comes back it is served a small window only.
TEST(DiscouragedPeers, OnlyAPeerThatReadNothingForTheWriteDeadlineIsANonReader) {
  if (std::string why = NetnsRig::Unavailable(); !why.empty()) GTEST_SKIP() << why;
  struct Case {
    const char* name;
    std::string from;
    std::chrono::nanoseconds writeTimeout;
    bool hangsUp;  // leaves after the stall grace, well before the deadline
    bool discouraged;
  };
  const std::vector<Case> cases = {
      {"hangs up on a write stuck a while", "198.18.0.40", 10min, true, false},
      {"reads nothing for the write deadline", "198.18.0.41", kwo::testing::Scaled(std::chrono::seconds(5)), false, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    BudgetScope budgets;
    LineLog log;
    RigNode n("198.18.0.1");
    n.t.node->WriteTimeout = c.writeTimeout;
    const std::vector<Hash32> chain = n.t.Extend(600);
    n.Start();
    ASSERT_FALSE(::testing::Test::HasFatalFailure());
    const Bytes getdata = GetdataForAll(chain);
    auto ask = [&](ScriptedPeer& p) {
      std::shared_ptr<peerSendQueue> q;
      {
        auto conn = n.t.ConnOf(p.Name());
        if (!conn) return q;
        NodeLock lock(n.t.node->peersMu);
        if (auto it = n.t.node->sendQueues.find(conn.get()); it != n.t.node->sendQueues.end()) q = it->second;
      }
      p.Conn().SetWriteDeadline(net::DeadlineIn(std::chrono::seconds(1)));
      for (int k = 0; k < 60 && p.Send("getdata", getdata); ++k) {
      }
      return q;
    };
    auto first = n.Dial(c.from, 4096);
    ASSERT_TRUE(first);
    first->Handshake(n.t.Version());
    ASSERT_FALSE(::testing::Test::HasFatalFailure());
    const std::string name = first->Name();
    auto q = ask(*first);
    ASSERT_TRUE(q);
    if (c.hangsUp) {
      // Its writer stalls on a full link; past the stall grace the peer hangs up.
      std::this_thread::sleep_for(kSendStallGrace + kwo::testing::Scaled(std::chrono::seconds(1)));
      EXPECT_GT(q->QueuedBytes(), 0u);
      first.reset();
    }
    EXPECT_FALSE(log.WaitFor("peer closed remote=" + name + " ").empty());
    EXPECT_EQ(log.Count({"peer slow-reader discourage addr=" + c.from + " "}), c.discouraged ? 1u : 0u);
    first.reset();

    auto back = n.Dial(c.from, 4096);
    ASSERT_TRUE(back);
    back->Handshake(n.t.Version());
    ASSERT_FALSE(::testing::Test::HasFatalFailure());
    EXPECT_EQ(log.Count({"peer inbound discouraged remote=" + c.from + ":"}), c.discouraged ? 1u : 0u);
    if (!c.discouraged) continue;
    q = ask(*back);
    ASSERT_TRUE(q);
    // The handler places the next answer only below the small window: one answer over it at most.
    size_t most = 0;
    for (int i = 0; i < 100; ++i) {
      most = std::max(most, q->QueuedBytes());
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    size_t largest = 0;
    {
      chain::ReaderLock lock(n.t.chain->engineMu);
      for (const Hash32& h : chain) largest = std::max(largest, n.t.chain->RawBlockBytes(h).value().value().size());
    }
    EXPECT_GT(most, 0u);
    EXPECT_LE(most, kDiscouragedServeAhead + 24 + largest + (4u << 10));
  }
}

// A discouraged address is still admitted while inbound places are free, and its peer is the first
// to go when they run short, though it is the oldest there (age protects the others). Come back
// while every place is taken, it takes nobody's place.
TEST(DiscouragedPeers, AdmittedWhilePlacesAreFreeAndFirstToGoWhenShort) {
  if (std::string why = NetnsRig::Unavailable(); !why.empty()) GTEST_SKIP() << why;
  BudgetScope budgets;
  LineLog log;
  RigNode n("198.18.0.1");
  const std::vector<Hash32> chain = n.t.Extend(600);
  n.Start();
  ASSERT_FALSE(::testing::Test::HasFatalFailure());
  n.DropAsNonReaders(chain, {"198.18.0.10"});
  ASSERT_FALSE(::testing::Test::HasFatalFailure());

  auto back = n.Dial("198.18.0.10");
  ASSERT_TRUE(back);
  back->Handshake(n.t.Version());
  ASSERT_FALSE(::testing::Test::HasFatalFailure()) << "the discouraged address was refused though places are free";
  EXPECT_EQ(log.Count({"peer inbound discouraged remote=198.18.0.10:"}), 1u);

  // Every other place goes to peers of the same /16, one host each.
  std::vector<std::unique_ptr<ScriptedPeer>> held;
  for (int i = 1; n.t.node->PeerCount() < int(kMaxPeers); ++i) {
    held.push_back(n.Dial("198.18.1." + std::to_string(i)));
    ASSERT_TRUE(held.back());
    held.back()->Handshake(n.t.Version());
    ASSERT_FALSE(::testing::Test::HasFatalFailure());
  }
  auto newcomer = n.Dial("198.18.2.1");
  ASSERT_TRUE(newcomer);
  newcomer->Handshake(n.t.Version());
  ASSERT_FALSE(::testing::Test::HasFatalFailure()) << "the newcomer was refused";
  EXPECT_FALSE(log.WaitFor({"peer inbound evict remote=" + back->Name(), "for=" + newcomer->Name()}).empty());
  EXPECT_TRUE(back->WaitClosed());
  ASSERT_TRUE(WaitUntil([&] { return n.t.node->PeerCount() == int(kMaxPeers); }));

  auto again = n.Dial("198.18.0.10");
  ASSERT_TRUE(again);
  (void)again->Send("version", n.t.Version());
  EXPECT_TRUE(again->WaitClosed()) << "the discouraged address took a place while none was free";
  EXPECT_EQ(log.Count({"peer inbound evict remote="}), 1u);
  EXPECT_EQ(n.t.node->PeerCount(), int(kMaxPeers));
  for (const auto& p : held) EXPECT_TRUE(n.t.ConnOf(p->Name())) << p->Name();
  EXPECT_TRUE(n.t.ConnOf(newcomer->Name()));
}

}  // namespace
