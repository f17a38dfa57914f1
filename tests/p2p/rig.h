// The peer test rigs every network test reuses:
//  - TestNode: a node over a real easy-difficulty chain (RocksDB in a temporary directory) with
//    seeds, DNS seeds, relay gateways and port mapping off;
//  - LineLog: the console lines of every node of the process, safe to read while nodes write;
//  - ScriptedPeer: a test-driven peer speaking frames over real TCP to a node's listener on
//    127.0.0.1, bound to a source 127.0.0.<host> so that each plays a host of its own;
//  - NodePair: two nodes joined over a socket pair, each end named by a non-loopback address;
//  - InfoLog: the info log lines of the process (log::Infof), like LineLog;
//  - ServingChain: a fixture chain from the easy-parameter miner, some blocks committing to a ring
//    payload, that a ScriptedPeer serves (ScriptedPeer::StartServing): getheaders -> headers (at
//    most 2,000), getblocks -> inv pages of 500, getdata of type 2 or 3 -> "block" frames back to
//    back, each optionally followed by its "blockxolunna"; every getdata entry is recorded.
#pragma once

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <condition_variable>
#include <memory>
#include <mutex>
#include <atomic>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "base/console.h"
#include "chain/payload.h"
#include "log/log.h"
#include "base/timefmt.h"
#include "chain/engine_lock.h"
#include "hash/hash.h"
#include "net/addr.h"
#include "net/tcp.h"
#include "node_support.h"
#include "p2p/codec.h"
#include "p2p/frame.h"
#include "p2p/node.h"
#include "p2p/version.h"
#include "pow/pow.h"
#include "support/node_fixture.h"
#include "support/time_scale.h"

namespace kwo::p2p::testing {

// A bounded wait for something another thread does; never a time assertion. Stretched by
// KWO_TEST_TIME_SCALE, since a loaded machine connects and syncs nodes slowly.
inline const auto kRigWait = kwo::testing::Scaled(std::chrono::seconds(20));

// Console lines of the process while alive.
class LineLog {
 public:
  LineLog() {
    console::SetSinkForTest([this](const std::string& l) {
      std::lock_guard<std::mutex> lock(mu_);
      lines_.push_back(l);
      cv_.notify_all();
    });
  }
  ~LineLog() { console::SetSinkForTest(nullptr); }
  LineLog(const LineLog&) = delete;
  LineLog& operator=(const LineLog&) = delete;

  // Waits until some line contains every part; the first such line, or empty.
  std::string WaitFor(const std::vector<std::string>& parts) {
    std::unique_lock<std::mutex> lock(mu_);
    std::string found;
    cv_.wait_for(lock, kRigWait, [&] { return !(found = FindLocked(parts)).empty(); });
    return found;
  }
  std::string WaitFor(const std::string& part) { return WaitFor(std::vector<std::string>{part}); }
  size_t Count(const std::vector<std::string>& parts) {
    std::lock_guard<std::mutex> lock(mu_);
    size_t n = 0;
    for (const auto& l : lines_) n += Matches(l, parts);
    return n;
  }
  std::vector<std::string> Lines() {
    std::lock_guard<std::mutex> lock(mu_);
    return lines_;
  }

 private:
  static bool Matches(const std::string& l, const std::vector<std::string>& parts) {
    for (const auto& p : parts) {
      if (l.find(p) == std::string::npos) return false;
    }
    return true;
  }
  std::string FindLocked(const std::vector<std::string>& parts) {
    for (const auto& l : lines_) {
      if (Matches(l, parts)) return l;
    }
    return "";
  }
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::string> lines_;
};

// Info log lines of the process while alive.
class InfoLog {
 public:
  InfoLog() {
    log::SetSinkForTest([this](const std::string& l) {
      std::lock_guard<std::mutex> lock(mu_);
      lines_.push_back(l);
    });
  }
  ~InfoLog() { log::SetSinkForTest(nullptr); }
  InfoLog(const InfoLog&) = delete;
  InfoLog& operator=(const InfoLog&) = delete;
  size_t Count(const std::string& part) {
    std::lock_guard<std::mutex> lock(mu_);
    size_t n = 0;
    for (const auto& l : lines_) n += l.find(part) != std::string::npos;
    return n;
  }

 private:
  std::mutex mu_;
  std::vector<std::string> lines_;
};

// Waits until cond holds, within the rig's bound.
template <class F>
bool WaitUntil(F cond) {
  const auto end = std::chrono::steady_clock::now() + kRigWait;
  while (!cond()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return true;
}

// A distinct made-up hash for each n.
inline Hash32 NumHash(uint32_t n) {
  Hash32 h{};
  for (int i = 0; i < 4; ++i) h[size_t(i)] = uint8_t(n >> (8 * i));
  h[31] = 0xb6;
  return h;
}

// Parameters of a test network: easy chain, nothing to dial or map.
inline params::ChainParams QuietParams() {
  params::ChainParams p = chain::testing::EasyParams();
  p.Seeds.clear();
  p.DNSSeeds.clear();
  p.RelayGateways.clear();
  return p;
}

// A node over its own chain. Start() listens on listen (a loopback port by default).
struct TestNode {
  explicit TestNode(const Clock& clock = SystemClock::Instance(), params::ChainParams p = QuietParams())
      : chain(std::move(p)) {
    node = NewNode(&chain.params, chain.db.get(), chain.chain.get(), "", "", {}, 0);
    node->clock = &clock;
    node->SetAutoNATMapping(false);
    node->Seeds.clear();
    node->DNSSeeds.clear();
    node->RelayURLs.clear();
  }
  ~TestNode() { node->Stop(); }
  // The parallel download on (it runs only beside the watchdog); before Start.
  void ParallelDownload() {
    node->WatchdogEnable = true;
    node->ParallelSyncEnable = true;
  }
  void Start(const std::string& listen = "127.0.0.1:0") {
    node->ListenAddr = listen;
    ASSERT_TRUE(node->Start());
  }
  // Seeds named here are trusted hosts of the node; it dials none of them (they are loopback).
  void TrustSeed(const std::string& hostPort) {
    trustedSeeds.push_back(hostPort);
    node->Seeds = trustedSeeds;
  }
  std::vector<Hash32> Extend(int64_t n) {
    chain::WriterLock lock(chain->engineMu);
    return chain.Extend(n, 7);
  }
  Bytes Version(uint32_t proto = kProtoVersion) const {
    return EncodeVersionV3(proto, chain.params.DefaultPort, ChainIDTag(chain.params.ChainID),
                           *hash::ParseHex32LE(chain.params.GenesisHashHex));
  }
  uint32_t Magic() const { return chain.params.Magic; }
  // The connection registered under addr, or null.
  std::shared_ptr<net::Conn> ConnOf(const std::string& addr) {
    NodeLock lock(node->peersMu);
    auto it = node->peers.find(addr);
    return it == node->peers.end() ? nullptr : it->second;
  }
  int64_t BanScore(const std::string& addr) {
    auto p = node->policyOf(addr);
    if (!p) return -1;
    NodeLock lock(p->mu);
    return p->banScore;
  }

  chain::testing::Node chain;
  std::unique_ptr<Node> node;
  std::vector<std::string> trustedSeeds;
};

// What a serving ScriptedPeer adds to its answers.
struct ServeOptions {
  bool sidecars = false;  // follow each committed block with its "blockxolunna"
  // Answer each block asked with its header over a body changed in one byte: a block that hashes
  // as asked and is not the one asked.
  bool wrongBodies = false;
  // Serve one block per pace of clock (the node's), the first a pace after serving starts: a peer
  // that crawls through what it is asked. Zero: at once.
  const Clock* clock = nullptr;
  std::chrono::nanoseconds pace{};
};

// A peer driven by the test over real TCP.
class ScriptedPeer {
 public:
  // Connects from 127.0.0.<host> to target ("127.0.0.1:port"); null (with a test failure) when the
  // connection cannot be made. A host above 255 fills the lower three octets (127.1.0.1 is
  // (1 << 16) | 1), for peers of other network groups. rcvBuf > 0 sets the socket's receive
  // buffer (a peer that does not read then holds little of what the node sends it).
  static std::unique_ptr<ScriptedPeer> Dial(const std::string& target, int host, uint32_t magic, int rcvBuf = 0) {
    const uint32_t a = (127u << 24) | uint32_t(host);
    const std::string source = std::to_string(a >> 24) + "." + std::to_string((a >> 16) & 255) + "." +
                               std::to_string((a >> 8) & 255) + "." + std::to_string(a & 255);
    return DialFrom(source, target, magic, rcvBuf);
  }
  // The same from any local IPv4 or IPv6 address (source) to target ("host:port", "[v6]:port").
  static std::unique_ptr<ScriptedPeer> DialFrom(const std::string& source, const std::string& target, uint32_t magic,
                                                int rcvBuf = 0) {
    auto hp = net::SplitHostPort(target);
    if (!hp) return nullptr;
    sockaddr_storage src{}, dst{};
    const socklen_t len = SockAddr(source, 0, &src);
    if (len == 0 || SockAddr(hp->host, uint16_t(std::stoi(hp->port)), &dst) != len) {
      ADD_FAILURE() << "bad address " << source << " or " << target;
      return nullptr;
    }
    const int family = src.ss_family;
    int fd = ::socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return nullptr;
    if (rcvBuf > 0) (void)::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &rcvBuf, sizeof rcvBuf);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&src), len) != 0 ||
        ::connect(fd, reinterpret_cast<sockaddr*>(&dst), len) != 0) {
      ::close(fd);
      ADD_FAILURE() << "scripted peer cannot connect from " << source << " to " << target;
      return nullptr;
    }
    // Frames go out as two writes (header, payload); without this, back-to-back answers wait for
    // delayed acknowledgements.
    const int one = 1;
    (void)::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    sockaddr_storage self{};
    socklen_t selfLen = sizeof self;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&self), &selfLen);
    char ip[NI_MAXHOST] = {}, port[NI_MAXSERV] = {};
    ::getnameinfo(reinterpret_cast<sockaddr*>(&self), selfLen, ip, sizeof ip, port, sizeof port,
                  NI_NUMERICHOST | NI_NUMERICSERV);
    const std::string local = net::JoinHostPort(ip, port);
    return std::unique_ptr<ScriptedPeer>(
        new ScriptedPeer(std::make_unique<net::SocketConn>(fd, "tcp", local, target), magic));
  }

  // Fills *out with ip (IPv4 or IPv6 text) and port; the length of the address, 0 when ip is none.
  static socklen_t SockAddr(const std::string& ip, uint16_t port, sockaddr_storage* out) {
    *out = {};
    if (ip.find(':') != std::string::npos) {
      auto* a = reinterpret_cast<sockaddr_in6*>(out);
      a->sin6_family = AF_INET6;
      a->sin6_port = htons(port);
      return ::inet_pton(AF_INET6, ip.c_str(), &a->sin6_addr) == 1 ? sizeof(sockaddr_in6) : 0;
    }
    auto* a = reinterpret_cast<sockaddr_in*>(out);
    a->sin_family = AF_INET;
    a->sin_port = htons(port);
    return ::inet_pton(AF_INET, ip.c_str(), &a->sin_addr) == 1 ? sizeof(sockaddr_in) : 0;
  }

  // The name the node knows this peer by.
  std::string Name() const { return conn_->LocalAddr(); }
  net::Conn& Conn() { return *conn_; }

  Status Send(std::string_view cmd, ByteSpan payload = {}) { return WriteFrame(*conn_, magic_, cmd, payload); }
  Status SendWithMagic(uint32_t magic, std::string_view cmd, ByteSpan payload = {}) {
    return WriteFrame(*conn_, magic, cmd, payload);
  }
  // The next frame, within the rig's bound.
  Result<Frame> Recv() {
    conn_->SetReadDeadline(net::DeadlineIn(kRigWait));
    return ReadFrameCapped(*conn_, kMaxFramePayload, nullptr);
  }
  // The command of the next frame ("" on a read error).
  std::string NextCmd(Bytes* payload = nullptr) {
    auto f = Recv();
    if (!f) return "";
    if (payload != nullptr) *payload = std::move(f->Payload);
    return std::string(CommandName(f->Cmd));
  }
  // Version, then the node's version and verack, then verack and the node's getheaders. The node
  // announces to every connection in its table, handshake or not, so an announcement ("inv") that
  // crosses the handshake is passed over.
  void Handshake(const Bytes& version) {
    ASSERT_TRUE(Send("version", version));
    ASSERT_EQ(NextCmdPast("inv"), "version");
    ASSERT_EQ(NextCmdPast("inv"), "verack");
    ASSERT_TRUE(Send("verack"));
    ASSERT_EQ(NextCmdPast("inv"), "getheaders");
  }
  // The command of the next frame that is not skip.
  std::string NextCmdPast(std::string_view skip) {
    std::string c;
    while ((c = NextCmd()) == skip) {
    }
    return c;
  }
  // Every frame sent before this one has been handled once this returns: the node answers a
  // version with (version and) verack, in order.
  void Sync(const Bytes& version) {
    ASSERT_TRUE(Send("version", version));
    std::string c;
    while (!(c = NextCmd()).empty() && c != "verack") {
    }
    ASSERT_EQ(c, "verack");
  }
  // A peer over a connection end the test made (the node adopts the other end).
  static std::unique_ptr<ScriptedPeer> Adopt(std::unique_ptr<net::Conn> c, uint32_t magic) {
    return std::unique_ptr<ScriptedPeer>(new ScriptedPeer(std::move(c), magic));
  }
  // Outbound from node's side: the node adopts one end of a socket pair as a connection it dialled
  // (named name, so it is no loopback peer) and this peer holds the other end.
  static std::unique_ptr<ScriptedPeer> Outbound(Node& node, const std::string& name, uint32_t magic) {
    auto p = net::Pipe("198.18.1.1:18444", name);
    if (!p) return nullptr;
    std::unique_ptr<ScriptedPeer> peer(new ScriptedPeer(std::move(p->second), magic));
    node.adoptConnection(std::move(p->first), false);
    return peer;
  }
  // The answering side of an outbound handshake: the node's version, then version and verack both
  // ways; the node then asks getheaders and getblocks. Announcements crossing it are passed over.
  void AnswerHandshake(const Bytes& version) {
    ASSERT_EQ(NextCmdPast("inv"), "version");
    ASSERT_TRUE(Send("version", version));
    ASSERT_EQ(NextCmdPast("inv"), "verack");
    ASSERT_TRUE(Send("verack"));
  }

  // Serving mode: a thread answers the node's requests from fx (see the file comment) until the
  // link ends or StopServing. Received getheaders/getblocks/getdata are answered; block entries of
  // an "inv" are counted; other frames are dropped.
  void StartServing(chain::testing::Node& fx, ServeOptions opt = ServeOptions()) {
    server_ = std::thread([this, &fx, opt] { ServeLoop(fx, opt); });
  }
  void StopServing() {
    stopping_ = true;
    conn_->Close();
    if (server_.joinable()) server_.join();
  }
  // The getdata entries received while serving, in order.
  std::vector<InvVector> GetDataSeen() {
    std::lock_guard<std::mutex> lock(seenMu_);
    return getdata_;
  }
  size_t BlocksServed() const { return blocksServed_; }
  size_t BlockInvsSeen() const { return blockInvsSeen_; }
  ~ScriptedPeer() { StopServing(); }

  // True once the node has closed the connection (reads end without a time-out).
  bool WaitClosed() {
    while (true) {
      auto f = Recv();
      if (!f) return !f.error().Is(net::ErrTimeout);
    }
  }

 private:
  ScriptedPeer(std::unique_ptr<net::Conn> c, uint32_t magic) : conn_(std::move(c)), magic_(magic) {}

  void ServeLoop(chain::testing::Node& fx, ServeOptions opt) {
    const bool paced = opt.clock != nullptr && opt.pace > std::chrono::nanoseconds::zero();
    auto next = paced ? opt.clock->Now() + opt.pace : std::chrono::system_clock::time_point{};
    while (true) {
      conn_->SetReadDeadline(net::NoDeadline());
      auto f = ReadFrameCapped(*conn_, kMaxFramePayload, nullptr);
      if (!f) return;
      const std::string cmd(CommandName(f->Cmd));
      if (cmd == "getheaders" || cmd == "getblocks") {
        auto m = DecodeGetHeaders(f->Payload);
        if (!m) continue;
        std::vector<Bytes> hs;
        {
          chain::ReaderLock lock(fx->engineMu);
          auto fork = fx->FindFork(m->Locator);
          if (!fork) continue;
          auto after = fx->HeadersAfter(fork->value_or(Hash32{}), cmd == "getheaders" ? 2'000 : 500);
          if (!after) continue;
          hs = std::move(*after);
        }
        if (cmd == "getheaders") {
          if (!Send("headers", EncodeHeaders(hs))) return;
          continue;
        }
        std::vector<InvVector> invs;
        for (const Bytes& raw : hs) invs.push_back({kInvBlock, chain::ParseHeader80(raw)->HashLE()});
        if (!Send("inv", EncodeInv(invs))) return;
      } else if (cmd == "inv") {
        if (auto invs = DecodeInv(f->Payload)) {
          for (const InvVector& v : *invs) blockInvsSeen_ += v.Type == kInvBlock;
        }
      } else if (cmd == "getdata") {
        auto invs = DecodeInv(f->Payload);
        if (!invs) continue;
        {
          std::lock_guard<std::mutex> lock(seenMu_);
          getdata_.insert(getdata_.end(), invs->begin(), invs->end());
        }
        for (const InvVector& v : *invs) {
          if (v.Type != kInvBlock && v.Type != kInvCmpctBlock) continue;
          std::optional<Bytes> raw;
          std::vector<wire::XolunNativeTxV1> payload;
          bool committed = false;
          {
            chain::ReaderLock lock(fx->engineMu);
            auto r = fx->RawBlockBytes(v.Hash);
            if (!r || !*r) continue;
            raw = **r;
            // The last byte is the last transaction's lock time: any value parses, and the body no
            // longer matches the header's merkle root.
            if (opt.wrongBodies) raw->back() ^= 0x01;
            committed = chain::ExtractRingPayloadCommitmentHexFromBlock(*wire::ParseBlockV1(*raw)).has_value();
            if (auto p = chain::LoadXolunNativeBlockPayload(fx.db.get(), v.Hash); p && *p) payload = **p;
          }
          if (paced) {
            while (opt.clock->Now() < next) {
              if (stopping_) return;
              std::this_thread::sleep_for(std::chrono::milliseconds(1));
            }
            next = opt.clock->Now() + opt.pace;
          }
          if (!Send("block", *raw)) return;
          ++blocksServed_;
          if (opt.sidecars && committed && !Send("blockxolunna", EncodeXolunNativeBlockSidecar(v.Hash, payload))) return;
        }
      }
    }
  }

  std::unique_ptr<net::Conn> conn_;
  uint32_t magic_;
  std::thread server_;
  std::mutex seenMu_;
  std::vector<InvVector> getdata_;
  std::atomic<size_t> blocksServed_{0};
  std::atomic<size_t> blockInvsSeen_{0};
  std::atomic<bool> stopping_{false};
};

// Mines n blocks on fx's tip with the easy-parameter miner; every commitEvery-th block (none for
// 0) commits its coinbase to a ring payload that is not stored. Returns the hashes.
inline std::vector<Hash32> ServingChain(chain::testing::Node& fx, int64_t n, int64_t commitEvery, uint64_t tag = 7) {
  std::vector<Hash32> out;
  chain::WriterLock lock(fx->engineMu);
  for (int64_t i = 1; i <= n; ++i) {
    auto spec = chain::testing::Spec(tag);
    if (commitEvery > 0 && i % commitEvery == 0) spec.Commit(Sprintf("%064x", i));
    out.push_back(fx.Store(chain::testing::Mine(fx.params, fx.TipBI(), spec)));
  }
  return out;
}

// n linked headers on parent mined with the easy-parameter miner: the first `proven` meet their
// bits, every later one is made to fail its proof of work.
inline std::vector<Bytes> HeaderChain(const params::ChainParams& p, chain::BlockIndex parent, int n, uint64_t tag,
                                      int proven) {
  std::vector<Bytes> out;
  for (int i = 0; i < n; ++i) {
    auto b = chain::testing::Mine(p, parent, chain::testing::Spec(tag));
    while (i >= proven && pow::ValidateHeaderPoW(b.Header, p)) ++b.Header.Nonce;
    const auto h = b.Header.Serialize();
    out.emplace_back(h.begin(), h.end());
    chain::BlockIndex next;
    next.Hash = b.Header.HashLE();
    next.Prev = parent.Hash;
    next.Height = parent.Height + 1;
    next.Bits = b.Header.Bits;
    next.Time = b.Header.Time;
    parent = next;
  }
  return out;
}

// Blocks mined one on another from parent, one for each spec: a chain no node holds, for a peer to
// prove and serve as the test likes (a spec may make a block the store refuses).
inline std::vector<wire::BlockV1> MineBranch(const params::ChainParams& p, chain::BlockIndex parent,
                                             const std::vector<chain::testing::BlockSpec>& specs) {
  std::vector<wire::BlockV1> out;
  for (const auto& spec : specs) {
    out.push_back(chain::testing::Mine(p, parent, spec));
    const auto& h = out.back().Header;
    chain::BlockIndex next;
    next.Hash = h.HashLE();
    next.Prev = parent.Hash;
    next.Height = parent.Height + 1;
    next.Bits = h.Bits;
    next.Time = h.Time;
    parent = next;
  }
  return out;
}

// The "headers" payload naming blocks.
inline Bytes HeadersFrame(const std::vector<wire::BlockV1>& blocks) {
  std::vector<Bytes> hs;
  for (const wire::BlockV1& b : blocks) {
    const auto h = b.Header.Serialize();
    hs.emplace_back(h.begin(), h.end());
  }
  return EncodeHeaders(hs);
}

// Stores the blocks of fixture from named by hashes in node to, in order: a node that holds them already.
inline void CopyBlocks(chain::testing::Node& from, TestNode& to, const std::vector<Hash32>& hashes) {
  for (const Hash32& h : hashes) {
    Bytes raw;
    {
      chain::ReaderLock lock(from->engineMu);
      raw = **from->RawBlockBytes(h);
    }
    chain::WriterLock lock(to.chain->engineMu);
    to.chain.Store(*wire::ParseBlockV1(raw));
  }
}

// Two nodes over a socket pair: a dials b (a's end is outbound), named 198.18.0.1:port and
// 198.18.0.2:port.
struct NodePair {
  NodePair() {
    auto p = net::Pipe(kNameA, kNameB);
    EXPECT_TRUE(p);
    if (!p) return;
    a.Start("");
    b.Start("");
    // End a is a's side: its remote is b's name.
    a.node->adoptConnection(std::move(p->first), false);
    b.node->adoptConnection(std::move(p->second), true);
  }
  static constexpr const char* kNameA = "198.18.0.1:18444";
  static constexpr const char* kNameB = "198.18.0.2:18444";
  TestNode a, b;
};

}  // namespace kwo::p2p::testing
