// Peer wire throughput: reading whole frames (header, cap check, payload, double SHA-256 checksum) from
// an in-memory connection, and decoding the largest lists a peer may send.
#include <benchmark/benchmark.h>

#include "net/conn.h"
#include "p2p/codec.h"
#include "p2p/frame.h"
#include "support/wire_xolun_fixture.h"
#include "wire/varint.h"

using namespace kwo;

namespace {

// Byte i holds the low 8 bits of seed * 31 + i, so H(1) runs 31, 32, 33 and so on. Seeds 256 apart
// give the same hash: this is filler, not a source of unique ids.
Hash32 H(uint32_t seed) {
  Hash32 h;
  for (size_t i = 0; i < 32; ++i) h[i] = uint8_t(seed * 31 + i);
  return h;
}

Bytes FrameBytes(std::string_view cmd, ByteSpan payload) {
  net::BufferConn out(Bytes{});
  if (!p2p::WriteFrame(out, 0xd9b4bef9, cmd, payload)) std::abort();  // a BufferConn write cannot fail
  return out.Written();
}

// The frame is built once, outside the timed loop, and the same bytes are read on each pass.
void BM_ReadFrameCapped(benchmark::State& state) {
  Bytes payload(size_t(state.range(0)));
  for (size_t i = 0; i < payload.size(); ++i) payload[i] = uint8_t(i * 7);
  net::BufferConn in(FrameBytes("blockxolunna", payload));
  const p2p::CapFunc caps = p2p::CapsFor(nullptr);
  for (auto _ : state) {
    // A read consumes the buffer, so it must be rewound or the next pass would find no frame left.
    in.Rewind();
    auto f = p2p::ReadFrameCapped(in, 16'000'000, caps);
    if (!f) state.SkipWithError(f.error().what());
    benchmark::DoNotOptimize(f);
  }
  // Only payload bytes are counted; the frame header is left out of the rate.
  state.SetBytesProcessed(int64_t(state.iterations()) * state.range(0));
}
// The largest size equals the limit passed to ReadFrameCapped, so that frame sits exactly on it.
BENCHMARK(BM_ReadFrameCapped)->Arg(1024)->Arg(1 << 20)->Arg(16'000'000)->Unit(benchmark::kMicrosecond);

void BM_DecodeInv50000(benchmark::State& state) {
  std::vector<p2p::InvVector> v;
  for (uint32_t i = 0; i < 50'000; ++i) v.push_back({p2p::kInvTx, H(i)});
  Bytes payload = p2p::EncodeInv(v);
  for (auto _ : state) {
    auto r = p2p::DecodeInv(payload);
    if (!r) state.SkipWithError(r.error().what());
    benchmark::DoNotOptimize(r);
  }
  // Items are list entries, not messages: one pass counts as 50,000.
  state.SetItemsProcessed(int64_t(state.iterations()) * 50'000);
  state.SetBytesProcessed(int64_t(state.iterations() * payload.size()));
}
BENCHMARK(BM_DecodeInv50000)->Unit(benchmark::kMicrosecond);

void BM_DecodeHeaders2000(benchmark::State& state) {
  std::vector<Bytes> hs;
  // Each header is 80 copies of the low byte of i, so header 256 repeats header 0.
  for (uint32_t i = 0; i < 2'000; ++i) hs.push_back(Bytes(80, uint8_t(i)));
  Bytes payload = p2p::EncodeHeaders(hs);
  for (auto _ : state) {
    auto r = p2p::DecodeHeaders(payload);
    if (!r) state.SkipWithError(r.error().what());
    benchmark::DoNotOptimize(r);
  }
  state.SetItemsProcessed(int64_t(state.iterations()) * 2'000);
  state.SetBytesProcessed(int64_t(state.iterations() * payload.size()));
}
BENCHMARK(BM_DecodeHeaders2000)->Unit(benchmark::kMicrosecond);

void BM_DecodeAddr2000(benchmark::State& state) {
  std::vector<p2p::NetAddr> v;
  for (uint32_t i = 0; i < 2'000; ++i) {
    if (i % 2) {
      v.push_back({Bytes{10, uint8_t(i >> 8), uint8_t(i), 1}, 8333});
    } else {
      Bytes ip(16, uint8_t(i));
      // A first byte of 0x20 puts the address in the IPv6 global unicast range; without it entry 0
      // would be all zeros.
      ip[0] = 0x20;
      v.push_back({ip, 8333});
    }
  }
  Bytes payload = p2p::EncodeAddr(v);
  for (auto _ : state) {
    auto r = p2p::DecodeAddr(payload);
    if (!r) state.SkipWithError(r.error().what());
    benchmark::DoNotOptimize(r);
  }
  state.SetItemsProcessed(int64_t(state.iterations()) * 2'000);
  state.SetBytesProcessed(int64_t(state.iterations() * payload.size()));
}
BENCHMARK(BM_DecodeAddr2000)->Unit(benchmark::kMicrosecond);

// A ring payload sidecar near its 16,000,000-byte frame cap, made of one-input transfers.
void BM_DecodeSidecar16MB(benchmark::State& state) {
  wire::XolunNativeTxV1 tx;
  tx.Version = wire::kXolunTxVersionV3;
  tx.Fee = 1500;
  tx.RangeProof = wire::testfx::Transfer(1, 2, 1500).Build();
  // The size of one transaction together with its length prefix, which is what each copy adds to
  // the payload.
  size_t each = wire::WriteVarBytes(tx.SerializeFull()).size();
  // The 40 bytes held back leave room for the 32-byte hash and the other fields around the list.
  // The division rounds down, so if each were 3,000 bytes, 5,333 copies would fit.
  std::vector<wire::XolunNativeTxV1> txs((16'000'000 - 40) / each, tx);
  Bytes payload = p2p::EncodeXolunNativeBlockSidecar(H(1), txs);
  for (auto _ : state) {
    auto r = p2p::DecodeXolunNativeBlockSidecar(payload);
    if (!r) state.SkipWithError(r.error().what());
    benchmark::DoNotOptimize(r);
  }
  state.counters["txs"] = double(txs.size());
  state.SetItemsProcessed(int64_t(state.iterations() * txs.size()));
  state.SetBytesProcessed(int64_t(state.iterations() * payload.size()));
}
BENCHMARK(BM_DecodeSidecar16MB)->Unit(benchmark::kMillisecond);

}  // namespace
