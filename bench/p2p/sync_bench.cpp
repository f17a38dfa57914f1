// The block-download paths: one pass of the parallel scheduler at its default bound, and one
// window flush of the per-peer download.
#include <benchmark/benchmark.h>

#include <memory>
#include <string>
#include <vector>

#include "base/timefmt.h"
#include "net/conn.h"
#include "p2p/node.h"
#include "p2p/policy.h"
#include "syncmgr/manager.h"

using namespace kwo;

namespace {

Hash32 H(uint32_t n) {
  Hash32 h{};
  for (int i = 0; i < 4; ++i) h[size_t(i)] = uint8_t(n >> (8 * i));
  h[31] = 0xb6;
  return h;
}

class NullPeer final : public syncmgr::Peer {
 public:
  explicit NullPeer(std::string id) : id_(std::move(id)) {}
  std::string ID() const override { return id_; }
  void PenalizeSlow() override {}
  Status SendGetDataBlock(const Hash32&) override { return Ok(); }
  int64_t ProvenTip() const override { return INT64_MAX; }
  void DropUnserving() override {}

 private:
  std::string id_;
};

// A connection that drops what is written, so frames cost their encoding and write path only.
class DiscardConn final : public net::Conn {
 public:
  Result<size_t> Read(std::span<uint8_t>) override { return Fail(net::ErrClosed); }
  Status Write(ByteSpan) override { return Ok(); }
  void Close() override {}
  void SetReadDeadline(net::Deadline) override {}
  void SetWriteDeadline(net::Deadline) override {}
  std::string RemoteAddr() const override { return "198.18.0.2:1"; }
  std::string LocalAddr() const override { return "198.18.0.1:1"; }
};

// 2,000 queued over 8 peers: each pass (a second apart) puts 128 in flight; their blocks then arrive.
void BM_SyncFill128(benchmark::State& state) {
  ManualClock clock(std::chrono::system_clock::time_point(std::chrono::seconds(1'800'000'000)));
  auto m = syncmgr::New(128, std::chrono::seconds(30), clock);
  std::vector<std::unique_ptr<NullPeer>> owned;
  std::vector<syncmgr::Peer*> peers;
  for (int i = 0; i < 8; ++i) {
    owned.push_back(std::make_unique<NullPeer>("198.18.0." + std::to_string(i + 2) + ":1"));
    peers.push_back(owned.back().get());
  }
  std::vector<syncmgr::Wanted> blocks;
  for (uint32_t i = 0; i < 2000; ++i) blocks.push_back({H(i), int64_t(i) + 1});
  m->AddToQueue(blocks);
  uint32_t next = 0;
  double asked = 0;
  for (auto _ : state) {
    m->Fill(peers);
    asked += double(m->InFlightCount());
    for (uint32_t i = 0; i < 128; ++i) m->OnBlock(H((next + i) % 2000), peers[i % 8]->ID(), true);
    next = (next + 128) % 2000;
    state.PauseTiming();
    m->AddToQueue(blocks);  // refill to 2,000
    clock.Advance(std::chrono::seconds(1));  // a pass a second: each peer's getdata pace allows one
    state.ResumeTiming();
  }
  state.SetItemsProcessed(int64_t(state.iterations()) * 128);
  state.counters["in_flight_after_pass"] = asked / double(state.iterations());
}
BENCHMARK(BM_SyncFill128)->Unit(benchmark::kMicrosecond);

// 64 queued requests into flight in one getdata.
void BM_IBDFlushWindow64(benchmark::State& state) {
  params::ChainParams p;
  auto n = p2p::NewNode(&p, nullptr, nullptr, "", "", {}, 0);
  auto policy = p2p::newPeerPolicy(&p);
  DiscardConn conn;
  std::vector<p2p::InvVector> invs;
  for (uint32_t i = 0; i < 64; ++i) invs.push_back({p2p::kInvBlock, H(i)});
  for (auto _ : state) {
    {
      p2p::NodeLock lock(policy->mu);
      policy->ibdInFlight.clear();
      policy->ibdQueue = invs;
    }
    n->ibdFlushWindow("198.18.0.2:1", conn, *policy);
  }
  state.SetItemsProcessed(int64_t(state.iterations()) * 64);
}
BENCHMARK(BM_IBDFlushWindow64)->Unit(benchmark::kMicrosecond);

}  // namespace
