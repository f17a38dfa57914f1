// The end-to-end channel: whole handshakes (both roles in one process over an in-memory socket
// pair) and record throughput, 32,768-byte records sealed by one end and opened by the other.
#include <benchmark/benchmark.h>

#include <atomic>
#include <thread>

#include "crypto/signature.h"
#include "net/tcp.h"
#include "relay/e2e.h"

namespace kwo::relay {
namespace {

// The seed is 32 copies of b, so the same b gives the same identity in every run and the two ends
// get different ones. If key generation fails, the identity is left empty.
Identity BenchIdentity(uint8_t b) {
  auto kp = crypto::Dilithium2KeyGenDeterministic(Bytes(32, b));
  if (!kp) return {};
  return Identity{nodeIDFromPub(kp->Pub), kp->Pub, kp->Priv};
}

void BM_RelayE2EHandshake(benchmark::State& state) {
  const Identity a = BenchIdentity(1);
  const Identity b = BenchIdentity(2);
  for (auto _ : state) {
    auto pipe = net::Pipe();
    if (!pipe) {
      state.SkipWithError("pipe failed");
      break;
    }
    // A placeholder failure, overwritten by the responder's thread. It is read only after the
    // join, so there is no race on it.
    Result<std::unique_ptr<SecureConn>> resp = Fail(ErrMissingPQIdentity);
    // Each role waits for the other's messages, so the responder needs its own thread. Each side
    // passes its own node id first and its peer's second.
    std::thread r([&] { resp = SecureWrap(std::move(pipe->second), false, &b, b.NodeID, a.NodeID, 1); });
    auto init = SecureWrap(std::move(pipe->first), true, &a, a.NodeID, b.NodeID, 1);
    r.join();
    if (!init || !resp) {
      state.SkipWithError("handshake failed");
      break;
    }
  }
  state.SetItemsProcessed(int64_t(state.iterations()));
}
BENCHMARK(BM_RelayE2EHandshake)->UseRealTime();

void BM_RelayE2EThroughput(benchmark::State& state) {
  auto pipe = net::Pipe();
  if (!pipe) {
    state.SkipWithError("pipe failed");
    return;
  }
  // Both ends are given the same key directly, so no handshake takes place here.
  std::array<uint8_t, 32> key{};
  key[0] = 1;
  SecureConn w(std::move(pipe->first), key, 1);
  SecureConn rd(std::move(pipe->second), key, 0);
  std::atomic<uint64_t> received{0};
  // The reader has no stop flag: it runs until Read fails, which the Close after the loop brings
  // about.
  std::thread reader([&] {
    Bytes buf(kE2EMaxPlainRecord);
    while (true) {
      auto n = rd.Read(buf);
      if (!n) return;
      received += *n;
    }
  });
  Bytes data(kE2EMaxPlainRecord, 0x5a);
  uint64_t sent = 0;
  for (auto _ : state) {
    if (!w.Write(data)) {
      state.SkipWithError("write failed");
      break;
    }
    sent += data.size();
  }
  while (received.load() < sent) std::this_thread::yield();
  w.Close();
  reader.join();
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(data.size()));
}
BENCHMARK(BM_RelayE2EThroughput)->UseRealTime();

}  // namespace
}  // namespace kwo::relay
