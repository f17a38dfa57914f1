// BM_InboundCrowd: four honest peers of four /16s connect to a node and stay silent (redialling 2 s
// after they are dropped); then 140 connections from 70 other /16s fill the remaining inbound
// slots, each sending a small frame every second and redialling at once when dropped. For 30 s the
// node's table is sampled every 100 ms. Counters: the share of samples with all four honest peers
// connected, how often one of them was dropped, and the evictions and crowd redials meanwhile.
// One iteration. Run it under scripts/netns-run.sh (a loopback of its own).
#include <benchmark/benchmark.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "base/console.h"
#include "rig.h"

namespace {

using namespace kwo;
using namespace kwo::p2p::testing;
using namespace std::chrono_literals;

struct slot {
  int host = 0;
  std::unique_ptr<ScriptedPeer> peer;
  std::chrono::steady_clock::time_point redialAt{};
};

bool connected(TestNode& t, const slot& s) { return s.peer && t.ConnOf(s.peer->Name()) != nullptr; }

void dial(TestNode& t, const std::string& target, slot& s) {
  s.peer = ScriptedPeer::Dial(target, s.host, t.Magic());
  if (s.peer) s.peer->Handshake(t.Version());
}

void BM_InboundCrowd(benchmark::State& state) {
  std::atomic<uint64_t> evictions{0};
  console::SetSinkForTest([&](const std::string& l) { evictions += l.starts_with("peer inbound evict "); });
  for (auto _ : state) {
    TestNode t;
    t.Start();
    const std::string target = t.node->BoundAddr();
    std::vector<slot> honest(4), crowd(140);
    for (size_t i = 0; i < honest.size(); ++i) {
      honest[i].host = int((10 + i) << 16 | 1);
      dial(t, target, honest[i]);
    }
    for (size_t i = 0; i < crowd.size(); ++i) crowd[i].host = int((20 + i / 2) << 16 | (1 + i % 2));
    std::atomic<bool> stop{false};
    std::atomic<uint64_t> redials{0};
    std::thread crowdTask([&] {
      while (!stop) {
        const auto round = std::chrono::steady_clock::now();
        for (auto& s : crowd) {
          if (stop) break;
          if (!connected(t, s)) {
            dial(t, target, s);
            ++redials;
          } else {
            (void)s.peer->Send("getaddr");
          }
        }
        std::this_thread::sleep_until(round + 1s);
      }
    });
    std::this_thread::sleep_for(5s);  // the crowd fills the slots
    const uint64_t evictionsBefore = evictions.load(), redialsBefore = redials.load();
    size_t samples = 0, allHonest = 0, drops = 0;
    const auto end = std::chrono::steady_clock::now() + 30s;
    while (std::chrono::steady_clock::now() < end) {
      const auto now = std::chrono::steady_clock::now();
      bool all = true;
      for (auto& s : honest) {
        if (connected(t, s)) continue;
        all = false;
        if (s.redialAt == std::chrono::steady_clock::time_point{}) {
          ++drops;
          s.redialAt = now + 2s;
        } else if (now >= s.redialAt) {
          dial(t, target, s);
          s.redialAt = {};
        }
      }
      ++samples;
      allHonest += all;
      std::this_thread::sleep_for(100ms);
    }
    stop = true;
    crowdTask.join();
    state.counters["all_honest_pct"] = 100.0 * double(allHonest) / double(samples);
    state.counters["honest_drops"] = double(drops);
    state.counters["evictions"] = double(evictions.load() - evictionsBefore);
    state.counters["crowd_redials"] = double(redials.load() - redialsBefore);
    t.node->Stop();
  }
  console::SetSinkForTest(nullptr);
}
BENCHMARK(BM_InboundCrowd)->Iterations(1)->Unit(benchmark::kSecond);

}  // namespace
