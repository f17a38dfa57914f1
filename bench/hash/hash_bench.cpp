// Header hashing speed for the mining loop against OpenSSL's bulk SHA-256 rate on the same core,
// and transaction decoding speed.
//
// Hash256d of an 80-byte header costs three SHA-256 compressions; with the first 64 bytes
// precompressed it costs two. The bulk rate divided by 128 bytes is therefore the ceiling for
// BM_HeaderNonceHasher.
//
// BM_NonceScan runs the range kernel (argument: 0 portable, 1 SHA extensions, 2 AVX-512) on one or
// more threads, each scanning its own nonces; x_one_stream is its rate per thread over OpenSSL's
// 8 KiB bulk SHA-256 rate divided by 128 bytes, measured once in the same process.
#define OPENSSL_SUPPRESS_DEPRECATED 1

#include <benchmark/benchmark.h>
#include <openssl/evp.h>
#include <openssl/sha.h>

#include <algorithm>
#include <chrono>
#include <thread>

#include "cmd/kwo/genesis_flow.h"
#include "hash/hash.h"
#include "params/params.h"
#include "pow/header.h"
#include "pow/nonce_scan.h"
#include "wire/tx.h"

namespace kwo {
namespace {

pow::HeaderV1 SampleHeader() {
  pow::HeaderV1 h;
  h.Version = 1;
  h.PrevHash.fill(0x5a);
  h.MerkleRoot.fill(0xc3);
  h.Time = 1736640000;
  h.Bits = 0x1e0fffff;
  return h;
}

void BM_Hash256dHeader(benchmark::State& state) {
  auto bytes = SampleHeader().Serialize();
  for (auto _ : state) {
    bytes[76]++;
    benchmark::DoNotOptimize(hash::Hash256d(bytes));
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_Hash256dHeader);

void BM_HeaderNonceHasher(benchmark::State& state) {
  pow::HeaderNonceHasher hasher(SampleHeader());
  uint32_t nonce = 0;
  for (auto _ : state) benchmark::DoNotOptimize(hasher.HashLE(nonce++));
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_HeaderNonceHasher);

// The nonce search of `init` on the mainnet genesis header with a changed time: every iteration
// searches a new time from nonce 0; items are the nonces tried.
void BM_InitNonceSearch(benchmark::State& state) {
  static const params::ChainParams p = params::Active("mainnet");
  auto b = cmd::buildGenesisBlock(p, p.GenesisTime, p.GenesisBits, p.GenesisNonce, p.GenesisCoinbaseTxHex);
  if (!b) {
    state.SkipWithError("genesis block");
    return;
  }
  pow::HeaderV1 h = b->Header;
  int64_t tried = 0;
  for (auto _ : state) {
    ++h.Time;
    auto n = cmd::searchGenesisNonce(h, p);
    if (!n) {
      state.SkipWithError("no nonce");
      return;
    }
    tried += int64_t(*n) + 1;
  }
  state.SetItemsProcessed(tried);
}
BENCHMARK(BM_InitNonceSearch)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_OpenSSLSha256Bulk(benchmark::State& state) {
  Bytes buf(16384, 0xab);
  EVP_MD* md = EVP_MD_fetch(nullptr, "SHA256", nullptr);
  unsigned char out[32];
  for (auto _ : state) {
    unsigned int len = 0;
    EVP_Digest(buf.data(), buf.size(), out, &len, md, nullptr);
    benchmark::DoNotOptimize(out);
  }
  EVP_MD_free(md);
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(buf.size()));
  // Header hashes per second at two compressions each, if hashing cost nothing else.
  state.counters["ceiling_hashes_per_s"] = benchmark::Counter(
      double(state.iterations()) * double(buf.size()) / 128.0, benchmark::Counter::kIsRate);
}
BENCHMARK(BM_OpenSSLSha256Bulk);

// One compression function call: the mining loop needs two per header.
void BM_OpenSSLSha256Transform(benchmark::State& state) {
  SHA256_CTX c;
  SHA256_Init(&c);
  unsigned char block[64] = {1, 2, 3};
  for (auto _ : state) {
    SHA256_Transform(&c, block);
    block[0]++;
    benchmark::DoNotOptimize(c.h[0]);
  }
  state.SetItemsProcessed(state.iterations());
  state.counters["ceiling_hashes_per_s"] =
      benchmark::Counter(double(state.iterations()) / 2.0, benchmark::Counter::kIsRate);
}
BENCHMARK(BM_OpenSSLSha256Transform);

// OpenSSL's bulk SHA-256 rate on 8 KiB buffers, in header hashes (128 bytes) per second: best of
// five runs of 0.1 s each.
double OneStreamNoncesPerSecond() {
  static const double rate = [] {
    Bytes buf(8192, 0xab);
    EVP_MD* md = EVP_MD_fetch(nullptr, "SHA256", nullptr);
    unsigned char out[32];
    double best = 0;
    for (int rep = 0; rep < 5; ++rep) {
      uint64_t n = 0;
      const auto t0 = std::chrono::steady_clock::now();
      auto t1 = t0;
      while (t1 - t0 < std::chrono::milliseconds(100)) {
        for (int k = 0; k < 64; ++k) {
          unsigned int len = 0;
          EVP_Digest(buf.data(), buf.size(), out, &len, md, nullptr);
          benchmark::DoNotOptimize(out);
        }
        n += 64;
        t1 = std::chrono::steady_clock::now();
      }
      best = std::max(best, double(n) * double(buf.size()) / 128.0 / std::chrono::duration<double>(t1 - t0).count());
    }
    EVP_MD_free(md);
    return best;
  }();
  return rate;
}

void BM_NonceScan(benchmark::State& state) {
  const auto path = static_cast<pow::ScanPath>(state.range(0));
  if (!pow::ScanPathAvailable(path)) {
    state.SkipWithError("path not available on this CPU");
    return;
  }
  if (state.thread_index() == 0) {
    pow::SetScanPath(path);
    OneStreamNoncesPerSecond();
  }
  // A target no hash meets, so every call hashes its whole range.
  pow::HeaderV1 h = SampleHeader();
  h.Time += uint32_t(state.thread_index());
  const pow::NonceScanner scanner(h, pow::Target(1));
  constexpr uint32_t kChunk = 1 << 14;
  uint32_t next = 0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(scanner.FindFirst(next, kChunk));
    next += kChunk;
  }
  state.SetItemsProcessed(int64_t(state.iterations()) * kChunk);
  const double perThread = double(state.iterations()) * kChunk;
  state.counters["x_one_stream"] =
      benchmark::Counter(perThread / OneStreamNoncesPerSecond(), benchmark::Counter::kIsRate | benchmark::Counter::kAvgThreads);
  state.SetLabel(pow::ScanPathName(path));
}
BENCHMARK(BM_NonceScan)->Arg(0)->Arg(1)->Arg(2)->UseRealTime();
BENCHMARK(BM_NonceScan)
    ->Arg(1)
    ->Arg(2)
    ->Threads(2)
    ->Threads(4)
    ->Threads(int(std::max(1u, std::thread::hardware_concurrency())))
    ->UseRealTime();

wire::TxV1 SampleTx(int inputs) {
  wire::TxV1 tx;
  tx.Version = 1;
  for (int i = 0; i < inputs; ++i) {
    wire::TxIn in;
    in.PreviousOutPoint.Hash.fill(uint8_t(i));
    in.ScriptSig = Bytes(107, 0x30);
    in.Sequence = 0xffffffff;
    in.Witness = {Bytes(72, 1), Bytes(33, 2)};
    in.WitnessExt = Bytes(3740, 3);  // about one post-quantum key and signature
    tx.TxIn.push_back(in);
  }
  for (int i = 0; i < 2; ++i) tx.TxOut.push_back(wire::TxOut{1000 + i, Bytes(25, 0x76)});
  return tx;
}

void BM_ParseTxV1(benchmark::State& state) {
  Bytes enc = SampleTx(int(state.range(0))).Serialize(true);
  for (auto _ : state) {
    auto r = wire::ParseTxV1(enc);
    benchmark::DoNotOptimize(r);
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(enc.size()));
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_ParseTxV1)->Arg(1)->Arg(8);

}  // namespace
}  // namespace kwo
