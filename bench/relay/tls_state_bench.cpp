// The server side of a TLS connection as the HTTP server's loop drives it (TLSServerContext::Wrap,
// net::MemoryLayer), against an in-memory client, with a self-signed RSA-2048 certificate as a
// gateway would have:
//   BM_TLSServerHandshake   the server's processor time for one whole handshake (only the server's
//                           calls are timed; the client's work is left out);
//   BM_TLSServerStateMemory the heap a connection's state holds: after the server's first step
//                           (in the handshake) and once the handshake is done and one request and
//                           answer have passed (a kept-alive connection between requests), per
//                           connection over 256 at once (counters, in bytes).
// These sizes are what the server counts for a TLS state in a client's byte budget.
#include <benchmark/benchmark.h>

#include <malloc.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "net/conn.h"
#include "net/layer.h"
#include "relay/tls.h"

namespace {

using namespace kwo;

// A connection under the layer that is never read or written: the bench moves the bytes itself.
class TLSBenchNoConn final : public net::Conn {
 public:
  Result<size_t> Read(std::span<uint8_t>) override { return Fail(net::ErrClosed); }
  Status Write(ByteSpan) override { return Fail(net::ErrClosed); }
  void Close() override {}
  void SetReadDeadline(net::Deadline) override {}
  void SetWriteDeadline(net::Deadline) override {}
  std::string RemoteAddr() const override { return "127.0.0.1:1"; }
  std::string LocalAddr() const override { return "127.0.0.1:2"; }
};

struct TLSBenchCertificate {
  std::string dir, cert, key;
  TLSBenchCertificate() {
    dir = std::filesystem::temp_directory_path() / ("kwo-tls-bench-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir);
    cert = dir + "/cert.pem";
    key = dir + "/key.pem";
    EVP_PKEY* k = EVP_RSA_gen(2048);
    X509* x = X509_new();
    X509_set_version(x, 2);
    ASN1_INTEGER_set(X509_get_serialNumber(x), 1);
    X509_gmtime_adj(X509_getm_notBefore(x), -3600);
    X509_gmtime_adj(X509_getm_notAfter(x), 86400);
    X509_set_pubkey(x, k);
    X509_NAME* name = X509_get_subject_name(x);
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("localhost"), -1, -1, 0);
    X509_set_issuer_name(x, name);
    X509_sign(x, k, EVP_sha256());
    FILE* f = std::fopen(cert.c_str(), "w");
    PEM_write_X509(f, x);
    std::fclose(f);
    f = std::fopen(key.c_str(), "w");
    PEM_write_PrivateKey(f, k, nullptr, nullptr, 0, nullptr, nullptr);
    std::fclose(f);
    X509_free(x);
    EVP_PKEY_free(k);
  }
  ~TLSBenchCertificate() { std::filesystem::remove_all(dir); }
};

const TLSBenchCertificate& tlsBenchCertificate() {
  static const TLSBenchCertificate c;
  return c;
}

std::shared_ptr<relay::TLSServerContext> tlsBenchServer() {
  static const auto ctx = *relay::TLSServerContext::FromPEM(tlsBenchCertificate().cert, tlsBenchCertificate().key);
  return ctx;
}

// One client over memory, and the server's connection beside it.
struct TLSBenchPair {
  SSL_CTX* cctx;
  SSL* c = nullptr;
  BIO* crd = nullptr;
  BIO* cwr = nullptr;
  std::unique_ptr<net::Conn> server;
  net::MemoryLayer* layer = nullptr;

  explicit TLSBenchPair(SSL_CTX* clientCtx) : cctx(clientCtx) {
    c = SSL_new(cctx);
    crd = BIO_new(BIO_s_mem());
    cwr = BIO_new(BIO_s_mem());
    SSL_set_bio(c, crd, cwr);
    SSL_set_connect_state(c);
    server = *tlsBenchServer()->Wrap(std::make_shared<TLSBenchNoConn>());
    layer = dynamic_cast<net::MemoryLayer*>(server.get());
  }
  ~TLSBenchPair() { SSL_free(c); }

  // The client's bytes to the server.
  void toServer() {
    char* p = nullptr;
    const long n = BIO_get_mem_data(cwr, &p);
    if (n > 0) layer->Feed(ByteSpan(reinterpret_cast<uint8_t*>(p), size_t(n)));
    (void)BIO_reset(cwr);
  }
  // The server's bytes to the client.
  void toClient() {
    const ByteSpan out = layer->Outgoing();
    if (!out.empty()) BIO_write(crd, out.data(), int(out.size()));
    layer->Consume(out.size());
  }
};

SSL_CTX* tlsBenchClient() {
  static SSL_CTX* ctx = [] {
    SSL_CTX* c = SSL_CTX_new(TLS_client_method());
    SSL_CTX_set_verify(c, SSL_VERIFY_NONE, nullptr);
    return c;
  }();
  return ctx;
}

void BM_TLSServerHandshake(benchmark::State& state) {
  for (auto _ : state) {
    TLSBenchPair p(tlsBenchClient());
    std::chrono::nanoseconds server{0};
    bool done = false;
    for (int round = 0; round < 8 && !done; ++round) {
      (void)SSL_do_handshake(p.c);
      p.toServer();
      const auto t0 = std::chrono::steady_clock::now();
      auto r = p.layer->StepHandshake();
      p.toClient();
      server += std::chrono::steady_clock::now() - t0;
      if (!r) state.SkipWithError("handshake failed");
      done = r && *r;
    }
    (void)SSL_do_handshake(p.c);
    state.SetIterationTime(std::chrono::duration<double>(server).count());
  }
}
BENCHMARK(BM_TLSServerHandshake)->UseManualTime()->Unit(benchmark::kMicrosecond);

void BM_TLSServerStateMemory(benchmark::State& state) {
  constexpr size_t kConns = 256;
  for (auto _ : state) {
    std::vector<std::unique_ptr<TLSBenchPair>> pairs;
    for (size_t i = 0; i < kConns; ++i) pairs.push_back(std::make_unique<TLSBenchPair>(tlsBenchClient()));
    // Only the server's calls are weighed: the heap's growth across each, summed.
    int64_t server = 0;
    auto weigh = [&server](auto&& call) {
      const int64_t before = int64_t(mallinfo2().uordblks);
      call();
      server += int64_t(mallinfo2().uordblks) - before;
    };
    for (auto& p : pairs) {
      (void)SSL_do_handshake(p->c);
      weigh([&] { p->toServer(); });
      weigh([&] {
        (void)p->layer->StepHandshake();
        p->toClient();
      });
    }
    const int64_t inHandshake = server;
    for (auto& p : pairs) {
      (void)SSL_do_handshake(p->c);
      static constexpr char kReq[] = "GET /api/mesh HTTP/1.1\r\nHost: x\r\n\r\n";
      size_t n = 0;
      (void)SSL_write_ex(p->c, kReq, sizeof kReq - 1, &n);
      weigh([&] {
        p->toServer();
        (void)p->layer->StepHandshake();
        uint8_t buf[256];
        (void)p->layer->Unseal(buf);
        (void)p->layer->Seal(AsBytes(std::string_view("HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\n{}")));
        p->toClient();
      });
      char in[4096];
      (void)SSL_read(p->c, in, sizeof in);
    }
    state.counters["in_handshake_bytes"] = double(inHandshake) / kConns;
    state.counters["idle_bytes"] = double(server) / kConns;
  }
}
BENCHMARK(BM_TLSServerStateMemory)->Iterations(3)->Unit(benchmark::kMillisecond);

}  // namespace
