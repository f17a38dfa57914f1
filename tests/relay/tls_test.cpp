/*
 * Runs dialWebSocket over wss against a loopback server to check which certificates the client
 * accepts and that a message survives the round trip. Each test issues its own CA and leaf through
 * TestPKI, hands them to WssServer, and dials the port that server was given. The server works on
 * one thread and takes a single connection: TLS handshake, upgrade, one echo, then it ends. A test
 * that needs a second dial therefore needs a second WssServer.
 */
#include "relay/tls.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <cstdio>
#include <thread>

#include "net/tcp.h"
#include "relay/ws.h"
#include "support/tempdir.h"
#include "test_pki.h"

namespace kwo::relay {
namespace {

using namespace std::chrono_literals;

// A wss server on loopback: TLS, then the upgrade answered with the right accept value, then one
// binary message echoed.
class WssServer {
 public:
  explicit WssServer(const TestPKI& pki) {
    auto ctx = TLSServerContext::FromPEM(pki.certFile, pki.keyFile);
    EXPECT_TRUE(ctx) << (ctx ? "" : ctx.error().message());
    ctx_ = *ctx;
    auto l = net::Listen("127.0.0.1:0");
    EXPECT_TRUE(l);
    listener_ = std::move(*l);
    thread_ = std::thread([this] { serve(); });
  }
  ~WssServer() {
    // The listener closes before the join so that a serve() still waiting in Accept can return;
    // joining first would wait for a client that may never come.
    listener_->Close();
    thread_.join();
  }
  std::string Port() const { return listener_->Addr().substr(listener_->Addr().rfind(':') + 1); }

 private:
  void serve() {
    auto c = listener_->Accept();
    if (!c) return;
    std::shared_ptr<net::Conn> raw(std::move(*c));
    // Bounds the handshake, the request head and the echo together, so a client that gives up
    // halfway cannot keep this thread, and the destructor's join, waiting.
    raw->SetDeadline(net::DeadlineIn(5s));
    auto t = ctx_->Accept(raw);
    if (!t) return;
    std::shared_ptr<net::Conn> conn(std::move(*t));
    // The client sends nothing after its request head until the answer, so byte reads suffice.
    std::string head;
    uint8_t b[1];
    while (head.find("\r\n\r\n") == std::string::npos) {
      auto n = conn->Read(b);
      if (!n) return;
      head += char(b[0]);
    }
    size_t at = head.find("Sec-WebSocket-Key: ");
    // The value starts 19 characters on, the length of the searched text, and is 24 characters
    // long: 16 bytes in base64.
    std::string key = at == std::string::npos ? "" : head.substr(at + 19, 24);
    WSConn ws(conn, {}, false);
    std::string resp = "HTTP/1.1 101 Switching Protocols\r\nSec-WebSocket-Accept: " + computeAccept(key) + "\r\n\r\n";
    if (!conn->Write(AsBytes(resp))) return;
    auto msg = ws.ReadBinary(kMaxWSPayload);
    if (msg) (void)ws.WriteBinary(*msg);
  }
  std::shared_ptr<TLSServerContext> ctx_;
  std::unique_ptr<net::Listener> listener_;
  std::thread thread_;
};

TEST(Wss, VerificationByNameAndIP) {
  struct Case {
    const char* name;
    std::string san;
    std::string host;  // dialled host
    bool skipVerify;
    std::string serverName;
    bool ok;
  } cases[] = {
      {"IP entry matches the IP literal", "IP:127.0.0.1", "127.0.0.1", false, "", true},
      {"leaf for another name", "DNS:other.test", "127.0.0.1", false, "", false},
      {"leaf for another IP", "IP:127.0.0.2", "127.0.0.1", false, "", false},
      {"skip verification", "DNS:other.test", "127.0.0.1", true, "", true},
      {"server name overrides the host", "DNS:gateway.test", "127.0.0.1", false, "gateway.test", true},
      {"server name checked too", "DNS:gateway.test", "127.0.0.1", false, "wrong.test", false},
  };
  for (auto& c : cases) {
    TestPKI pki(c.san);
    WssServer srv(pki);
    TLSConfig cfg;
    cfg.InsecureSkipVerify = c.skipVerify;
    cfg.TLSServerName = c.serverName;
    cfg.RootCAFile = pki.caFile;
    auto ws = dialWebSocket("wss://" + c.host + ":" + srv.Port() + "/relay", 5s, &cfg);
    if (!c.ok) {
      EXPECT_FALSE(ws) << c.name;
      continue;
    }
    ASSERT_TRUE(ws) << c.name << ": " << ws.error().message();
    // 100,000 bytes is past the 16-bit length form and larger than one TLS record, so the message
    // must be put together from several reads.
    Bytes big(100'000, 0x42);
    ASSERT_TRUE((*ws)->WriteBinary(big)) << c.name;
    auto back = (*ws)->ReadBinary(kMaxWSPayload);
    ASSERT_TRUE(back) << c.name << ": " << back.error().message();
    EXPECT_EQ(*back, big) << c.name;
    (*ws)->Close();
  }
}

TEST(Wss, ConfigDefaults) {
  EXPECT_EQ(tlsConfOrDefault(nullptr).MinVersion, TLS1_2_VERSION);
  TLSConfig c;
  c.MinVersion = TLS1_3_VERSION;
  EXPECT_EQ(tlsConfOrDefault(&c).MinVersion, TLS1_3_VERSION);
  // The system's roots do not know a CA made here.
  TestPKI pki("IP:127.0.0.1");
  WssServer srv(pki);
  auto ws = dialWebSocket("wss://127.0.0.1:" + srv.Port() + "/", 5s);
  EXPECT_FALSE(ws);
}

}  // namespace
}  // namespace kwo::relay
