// The node's side of block download:
//  - BM_HeadersMessage2000: handling one "headers" message of 2,000 headers that extend the node's
//    chain of 100 blocks, from an outbound peer: decode, look-ups under shared holds, queueing all
//    2,000 in the peer's window and the first getdata of 64 (written to a connection that drops it).
//    The window is emptied between messages, so every message queues the same 2,000. Time per message.
//  - BM_Download600OverVeth: a fresh node dials a serving peer across a veth pair and downloads its
//    600 blocks (every seventh committing to a ring payload) through the window; the argument says
//    whether each committed block is followed by its sidecar (1) or its payload is asked for
//    afterwards (0). Wall time from the dial until the node's tip is the served tip; blocks per second.
#include <benchmark/benchmark.h>
#include <signal.h>
#include <sys/mount.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "netns_rig.h"
#include "net/tcp.h"
#include "rig.h"

namespace {

using namespace kwo;
using namespace kwo::p2p::testing;

// A connection that drops what is written, so the getdata costs its encoding and write path only.
class DiscardConn final : public net::Conn {
 public:
  Result<size_t> Read(std::span<uint8_t>) override { return Fail(net::ErrClosed); }
  Status Write(ByteSpan) override { return Ok(); }
  void Close() override {}
  void SetReadDeadline(net::Deadline) override {}
  void SetWriteDeadline(net::Deadline) override {}
  std::string RemoteAddr() const override { return "198.18.0.2:18444"; }
  std::string LocalAddr() const override { return "198.18.0.1:40000"; }
};

void BM_HeadersMessage2000(benchmark::State& state) {
  TestNode t;
  const auto own = t.Extend(100);
  Bytes msg;
  {
    // The peer's chain: the node's 100 blocks, then 2,000 more.
    chain::testing::Node peer(QuietParams());
    chain::WriterLock lock(peer->engineMu);
    for (const Hash32& h : own) {
      std::optional<Bytes> raw;
      {
        chain::ReaderLock nodeLock(t.chain->engineMu);
        if (auto r = t.chain->RawBlockBytes(h); r && *r) raw = **r;
      }
      if (!raw) return state.SkipWithError("node block missing");
      auto b = wire::ParseBlockV1(*raw);
      if (!b) return state.SkipWithError("node block unreadable");
      peer.Store(*b);
    }
    peer.Extend(2'000, 9);
    auto hs = peer->HeadersAfter(own.back(), 2'000);
    if (!hs || hs->size() != 2'000) return state.SkipWithError("short branch");
    msg = p2p::EncodeHeaders(*hs);
  }
  p2p::peerConn pc;
  pc.remote = "198.18.0.2:18444";
  pc.ip = "198.18.0.2";
  pc.ip24 = p2p::ip24Of(pc.remote);
  pc.inbound = false;
  pc.conn = std::make_shared<DiscardConn>();
  pc.policy = p2p::newPeerPolicy(&t.chain.params);
  const auto handler = t.node->msgHandlers.at("headers");
  for (auto _ : state) {
    state.PauseTiming();
    {
      p2p::NodeLock lock(pc.policy->mu);
      pc.policy->ibdQueue.clear();
      pc.policy->ibdInFlight.clear();
      pc.policy->ibdActive = false;
    }
    state.ResumeTiming();
    if (!handler(pc, msg)) state.SkipWithError("connection closed");
  }
  p2p::NodeLock lock(pc.policy->mu);
  if (pc.policy->ibdQueue.size() + pc.policy->ibdInFlight.size() != 2'000) state.SkipWithError("not all queued");
  state.SetItemsProcessed(int64_t(state.iterations()) * 2'000);
}
BENCHMARK(BM_HeadersMessage2000)->Unit(benchmark::kMillisecond);

// The namespaces of the running rig, deleted by a signal that ends the program (the rig's own
// destructor covers every other way out; a later run removes those of a crashed one). Unmounting
// and unlinking the bind mounts is what "ip netns del" does, and both are safe in a handler.
std::array<std::array<char, 128>, 2> gNetnsPaths{};

extern "C" void RemoveNamespacesAndDie(int sig) {
  for (auto& p : gNetnsPaths) {
    if (p[0] == 0) continue;
    (void)::umount2(p.data(), MNT_DETACH);
    (void)::unlink(p.data());
  }
  ::signal(sig, SIG_DFL);
  ::raise(sig);
}

class GuardedRig {
 public:
  GuardedRig() : rig_(2) {
    for (int i = 0; i < 2 && rig_.Error().empty(); ++i) {
      const std::string path = "/run/netns/" + rig_.Name(i);
      std::strncpy(gNetnsPaths[size_t(i)].data(), path.c_str(), gNetnsPaths[0].size() - 1);
    }
    for (int sig : {SIGINT, SIGTERM, SIGHUP}) ::signal(sig, RemoveNamespacesAndDie);
  }
  ~GuardedRig() {
    for (int sig : {SIGINT, SIGTERM, SIGHUP}) ::signal(sig, SIG_DFL);
    for (auto& p : gNetnsPaths) p.fill(0);
  }
  NetnsRig& operator*() { return rig_; }
  NetnsRig* operator->() { return &rig_; }

 private:
  NetnsRig rig_;
};

chain::testing::Node& Served() {
  static chain::testing::Node fx(QuietParams());
  static const std::vector<Hash32> hashes = ServingChain(fx, 600, 7);
  (void)hashes;
  return fx;
}

Hash32 TipOf(chain::Chain& c) {
  chain::ReaderLock lock(c.engineMu);
  return c.Head().value_or(Hash32{});
}

void BM_Download600OverVeth(benchmark::State& state) {
  if (std::string why = NetnsRig::Unavailable(); !why.empty()) return state.SkipWithError(why.c_str());
  auto& fx = Served();
  const Hash32 target = TipOf(*fx.chain);
  const ServeOptions opt{.sidecars = state.range(0) != 0};
  GuardedRig rig;  // namespace 0 serves, namespace 1 downloads
  if (!rig->Error().empty()) return state.SkipWithError(rig->Error().c_str());
  const std::string listen = NetnsRig::Addr(0, 1) + ":18444";
  std::unique_ptr<net::Listener> ln;
  rig->RunIn(0, [&] {
    if (auto l = net::Listen(listen)) ln = std::move(*l);
  });
  if (!ln) return state.SkipWithError("cannot listen in the serving namespace");

  for (auto _ : state) {
    TestNode t;  // declared before the peer: the peer's link goes first, then the node stops
    std::unique_ptr<ScriptedPeer> peer;
    const auto start = std::chrono::steady_clock::now();
    bool dialed = false;
    rig->RunIn(1, [&] {
      t.node->ListenAddr = "";
      dialed = t.node->Start() && t.node->dialAndHandle(listen);
    });
    auto c = dialed ? ln->Accept() : Result<std::unique_ptr<net::Conn>>(Fail(net::ErrClosed));
    if (!c) return state.SkipWithError("dial across the veth pair failed");
    peer = ScriptedPeer::Adopt(std::move(*c), t.Magic());
    peer->AnswerHandshake(t.Version());
    peer->StartServing(fx, opt);
    const auto limit = start + std::chrono::seconds(120);
    while (TipOf(*t.chain.chain) != target) {
      if (std::chrono::steady_clock::now() > limit) return state.SkipWithError("download stalled");
      std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
    state.SetIterationTime(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
    peer->StopServing();
  }
  ln->Close();
  state.SetItemsProcessed(int64_t(state.iterations()) * 600);
}
BENCHMARK(BM_Download600OverVeth)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->UseManualTime();

}  // namespace
