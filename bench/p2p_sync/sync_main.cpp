// Block download between two nodes: node A holds -blocks N blocks (coinbase only) and listens in a
// namespace of its own; a fresh node B in a second namespace, joined to the first by a veth pair,
// dials it and syncs. Prints "synced N blocks in <s>s (<rate> blocks/s)". Needs root and the "ip"
// program; the namespaces go with the program, whatever happens.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>

#include "chain/engine_lock.h"
#include "p2p/netns_rig.h"
#include "p2p/node.h"
#include "support/node_fixture.h"

using namespace kwo;

namespace {

params::ChainParams QuietParams() {
  params::ChainParams p = chain::testing::EasyParams();
  p.Seeds.clear();
  p.DNSSeeds.clear();
  p.RelayGateways.clear();
  return p;
}

std::unique_ptr<p2p::Node> QuietNode(chain::testing::Node& c) {
  auto n = p2p::NewNode(&c.params, c.db.get(), c.chain.get(), "", "", {}, 0);
  n->SetAutoNATMapping(false);
  n->Seeds.clear();
  n->DNSSeeds.clear();
  n->RelayURLs.clear();
  return n;
}

Hash32 Tip(chain::testing::Node& c) {
  chain::ReaderLock lock(c->engineMu);
  return c->Head().value_or(Hash32{});
}

}  // namespace

int main(int argc, char** argv) {
  int64_t blocks = 2'000;
  for (int i = 1; i < argc; ++i) {
    if ((std::strcmp(argv[i], "-blocks") == 0 || std::strcmp(argv[i], "--blocks") == 0) && i + 1 < argc) {
      blocks = std::atoll(argv[++i]);
    }
  }
  if (blocks < 1) {
    std::fprintf(stderr, "bench_p2p_sync: -blocks must be at least 1\n");
    return 2;
  }
  if (std::string why = p2p::testing::NetnsRig::Unavailable(); !why.empty()) {
    std::fprintf(stderr, "bench_p2p_sync: %s\n", why.c_str());
    return 1;
  }
  p2p::testing::NetnsRig rig(2);  // before the nodes: they stop before their namespaces go
  if (!rig.Error().empty()) {
    std::fprintf(stderr, "bench_p2p_sync: %s\n", rig.Error().c_str());
    return 1;
  }
  chain::testing::Node ca(QuietParams()), cb(QuietParams());
  {
    chain::WriterLock lock(ca->engineMu);
    (void)ca.Extend(blocks, 11);
  }
  const Hash32 want = Tip(ca);
  auto a = QuietNode(ca);
  auto b = QuietNode(cb);
  const std::string listenA = p2p::testing::NetnsRig::Addr(0, 1) + ":18444";
  bool started = false;
  (void)rig.RunIn(0, [&] {
    a->ListenAddr = listenA;
    started = bool(a->Start());
  });
  if (!started) {
    std::fprintf(stderr, "bench_p2p_sync: node A did not start\n");
    return 1;
  }
  const auto t0 = std::chrono::steady_clock::now();
  (void)rig.RunIn(1, [&] {
    started = bool(b->Start()) && bool(b->dialAndHandle(listenA));
  });
  if (!started) {
    std::fprintf(stderr, "bench_p2p_sync: node B did not connect\n");
    return 1;
  }
  const auto limit = t0 + std::chrono::minutes(10);
  while (Tip(cb) != want) {
    if (std::chrono::steady_clock::now() > limit) {
      std::fprintf(stderr, "bench_p2p_sync: not synced within 10 minutes\n");
      return 1;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  const double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  std::printf("synced %lld blocks in %.2fs (%.0f blocks/s)\n", static_cast<long long>(blocks), secs,
              double(blocks) / secs);
  b->Stop();
  a->Stop();
  return 0;
}
