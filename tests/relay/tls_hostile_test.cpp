// The TLS port against clients that cut their bytes as no honest client does: requests in any
// records are answered exactly as over plain HTTP, a head in tens of thousands of records costs
// the loop no stack per record, what a TLS client makes the server hold counts in its address's
// share, key updates past a client's need end the connection, and a flood of handshakes from a few
// addresses does not put a fresh address's handshake behind theirs.
#include <gtest/gtest.h>

#include <pthread.h>
#include <sys/socket.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "support/time_scale.h"
#include "tls_records.h"
#include "tls_rig.h"

namespace kwo::relay {
namespace {

using namespace std::chrono_literals;
using kwo::testing::Scaled;
using testing::RecordClient;

std::chrono::milliseconds scaledMs(std::chrono::milliseconds d) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(Scaled(d));
}

// A request of exactly `size` bytes (at least 64 more than `lines`, header lines of its own).
std::string requestOf(size_t size, const std::string& lines = "") {
  const std::string start = "GET / HTTP/1.1\r\nHost: t\r\n" + lines + "X-Pad: ";
  const std::string end = "\r\n\r\n";
  return start + std::string(size - start.size() - end.size(), 'p') + end;
}

// The status codes of the answers in what a client heard, in order.
std::vector<int> statuses(const std::string& heard) {
  std::vector<int> out;
  for (size_t at = heard.find("HTTP/1.1 "); at != std::string::npos; at = heard.find("HTTP/1.1 ", at + 1))
    out.push_back(std::stoi(heard.substr(at + 9, 3)));
  return out;
}

// A TLS client from fromIP whose handshake is done (null when it failed).
std::unique_ptr<RecordClient> shaken(const TLSRig& rig, const std::string& fromIP) {
  const int fd = rig.RawFd(fromIP);
  if (fd < 0) return nullptr;
  auto c = std::make_unique<RecordClient>(fd);
  if (!c->Handshake(scaledMs(10s))) return nullptr;
  return c;
}

// How many of the sockets have had bytes from the server.
size_t heardFrom(const std::vector<std::unique_ptr<RecordClient>>& clients) {
  size_t n = 0;
  for (const auto& c : clients) {
    char b = 0;
    if (::recv(c->Fd(), &b, 1, MSG_PEEK | MSG_DONTWAIT) > 0) ++n;
  }
  return n;
}

// Each shape of records a request can come in, answered over TLS exactly as the same bytes are
// over plain HTTP: pipelined requests in one record, one request a byte a record, a request
// followed at once by the client's end, and requests of 511, 512 and 513 bytes (512 fills the
// server's first read) followed at once by the end.
TEST(TLSRecords, AnsweredAsOverPlainHTTP) {
  http::Options o;
  TLSRig rig(o);
  http::Server plain([](http::Request&) { return http::Response{.status = 200, .headers = {}, .body = "tls ok"}; }, o);
  auto l = http::ListenTCP("127.0.0.1:0");
  ASSERT_TRUE(l);
  plain.Start(std::move(*l));
  const std::string port = plain.Addr().substr(plain.Addr().rfind(':') + 1);

  struct Shape {
    std::string name;
    std::string bytes;
    size_t record;  // the most plain bytes in one TLS record
    bool end;       // the client's end follows at once
  };
  const std::string close = "Connection: close\r\n";
  const std::string two = requestOf(100) + requestOf(120, close);
  const std::vector<Shape> shapes = {
      {"pipelined in one record", two, two.size(), false},
      {"a byte a record", requestOf(300, close), 1, false},
      {"then the end", requestOf(200), 16384, true},
      {"511 then the end", requestOf(511), 16384, true},
      {"512 then the end", requestOf(512), 16384, true},
      {"513 then the end", requestOf(513), 16384, true},
      {"512 in two records then the end", requestOf(512), 256, true},
      {"1024 then the end", requestOf(1024), 16384, true},
  };
  for (const Shape& s : shapes) {
    SCOPED_TRACE(s.name);
    // Plain: the same bytes, the end a FIN.
    auto p = net::Dial("127.0.0.1:" + port, Scaled(5s));
    ASSERT_TRUE(p);
    ASSERT_TRUE((*p)->Write(AsBytes(std::string_view(s.bytes))));
    if (s.end) ::shutdown((*p)->PollFd(), SHUT_WR);
    std::string plainHeard;
    (*p)->SetReadDeadline(net::DeadlineIn(Scaled(3s)));
    uint8_t buf[4096];
    while (auto n = (*p)->Read(buf)) plainHeard.append(reinterpret_cast<const char*>(buf), *n);
    // TLS: the records as the shape cuts them, the end a close_notify, all in one write.
    auto t = shaken(rig, "127.0.0.2");
    ASSERT_TRUE(t);
    t->Seal(s.bytes, s.record);
    if (s.end) t->CloseNotify();
    ASSERT_TRUE(t->Send());
    const auto tlsHeard = t->ReadAll(scaledMs(3s));
    EXPECT_FALSE(statuses(plainHeard).empty());
    EXPECT_EQ(statuses(tlsHeard.plain), statuses(plainHeard)) << tlsHeard.plain;
    if (s.end) {
      EXPECT_TRUE(tlsHeard.ended);
    }
  }
  plain.Stop();
}

// A head of 65,000 bytes sent as 65,000 records, all in one write: the loop reads it in rounds of
// constant stack (today's loop threads get a stack of 1 MiB here; a frame per record would need
// several) and answers it.
TEST(TLSRecords, AHeadInTensOfThousandsOfRecordsNeedsNoStackPerRecord) {
  http::Options o;
  o.readHeaderTimeout = Scaled(20s);
  o.ioThreads = 1;
  pthread_attr_t small;
  pthread_attr_t before;
  ASSERT_EQ(pthread_getattr_default_np(&before), 0);
  pthread_attr_init(&small);
  pthread_attr_setstacksize(&small, 1u << 20);
  ASSERT_EQ(pthread_setattr_default_np(&small), 0);
  auto rig = std::make_unique<TLSRig>(o);
  ASSERT_EQ(pthread_setattr_default_np(&before), 0);
  pthread_attr_destroy(&small);
  pthread_attr_destroy(&before);

  auto c = shaken(*rig, "127.0.0.2");
  ASSERT_TRUE(c);
  const std::string head = requestOf(65000, "Connection: close\r\n");
  c->Seal(head, 1);
  ASSERT_TRUE(c->Send());
  const auto heard = c->ReadAll(scaledMs(30s));
  EXPECT_EQ(statuses(heard.plain), std::vector<int>{200});
  // And the server is there for the next client.
  EXPECT_EQ(rig->Get("127.0.0.3").first, 200);
}

// Key updates carry no data: a few are a client's right, a pile of them only makes the server
// work, and past the bound the connection ends unanswered. Key updates that ask for one back make
// the server write; they end the same way.
TEST(TLSLimits, KeyUpdatesPastTheBoundEndTheConnection) {
  http::Options o;
  TLSRig rig(o);
  struct Case {
    int updates;
    bool answer;
    bool served;
  };
  for (const Case k : {Case{4, false, true}, Case{4, true, true}, Case{500, false, false}, Case{500, true, false}}) {
    SCOPED_TRACE(std::to_string(k.updates) + (k.answer ? " asking for answers" : ""));
    auto c = shaken(rig, "127.0.0.2");
    ASSERT_TRUE(c);
    for (int i = 0; i < k.updates; ++i) c->KeyUpdate(k.answer);
    c->Seal("GET / HTTP/1.1\r\nHost: t\r\nConnection: close\r\n\r\n", 16384);
    ASSERT_TRUE(c->Send());
    const auto heard = c->ReadAll(scaledMs(5s));
    EXPECT_TRUE(heard.ended);
    EXPECT_EQ(statuses(heard.plain), k.served ? std::vector<int>{200} : std::vector<int>{}) << heard.plain;
  }
}

// A TLS connection's state counts in its address's share from the moment it is made: an address
// whose share holds about twenty states in the handshake has no more handshakes begun than that,
// however many ClientHellos it sends, while another address is served. Connections whose first
// record is not whole cost no state at all.
TEST(TLSBudget, AStateCountsInItsAddressShare) {
  http::Options o;
  o.memoryPerAddr = 1u << 20;
  o.maxHandshakesPerAddr = 1000;
  o.readHeaderTimeout = Scaled(10s);
  o.roomWaitTimeout = Scaled(10s);
  TLSRig rig(o);
  std::vector<std::unique_ptr<RecordClient>> flood;
  for (int i = 0; i < 100; ++i) {
    const int fd = rig.RawFd("127.0.0.2");
    ASSERT_GE(fd, 0);
    flood.push_back(std::make_unique<RecordClient>(fd));
    ASSERT_TRUE(flood.back()->SendHello());
  }
  // Partial first records from a third address: no state, so nothing stops its own full handshake.
  std::vector<int> partial;
  for (int i = 0; i < 100; ++i) {
    partial.push_back(rig.RawFd("127.0.0.4"));
    const uint8_t start[] = {0x16, 0x03, 0x01, 0x02, 0x00, 0x01, 0x00};
    ASSERT_EQ(::send(partial.back(), start, sizeof start, MSG_NOSIGNAL), ssize_t(sizeof start));
  }
  EXPECT_EQ(rig.Get("127.0.0.3").first, 200);
  std::this_thread::sleep_for(Scaled(500ms));
  // Nineteen states in their handshake fill 1 MiB; a few more may be under way while the first are
  // counted.
  EXPECT_LE(heardFrom(flood), 22u);
  EXPECT_GE(heardFrom(flood), 1u);
  EXPECT_EQ(rig.Get("127.0.0.4").first, 200);
  // As the flood's connections end, the others take their states in turn.
  flood.resize(50);
  std::this_thread::sleep_for(Scaled(500ms));
  for (int fd : partial) ::close(fd);
}

// A flood of ClientHellos from four addresses, each connection waiting for its turn: a fresh
// address's handshake takes its turn among the addresses, not behind the whole flood, and its
// request is answered while most of the flood still waits. One loop thread makes the order plain.
TEST(TLSTurns, AFreshAddressIsNotBehindAHandshakeFlood) {
  http::Options o;
  o.ioThreads = 1;
  o.readHeaderTimeout = Scaled(20s);
  o.maxHandshakesPerAddr = 1000;
  TLSRig rig(o);
  // Every ClientHello made and every connection open first, then all sent at once: the server
  // finds them all waiting.
  std::vector<std::unique_ptr<RecordClient>> flood;
  for (int i = 0; i < 150; ++i) {
    for (int a = 2; a <= 5; ++a) {
      const int fd = rig.RawFd("127.0.0." + std::to_string(a));
      ASSERT_GE(fd, 0);
      flood.push_back(std::make_unique<RecordClient>(fd));
      flood.back()->MakeHello();
    }
  }
  for (auto& c : flood) ASSERT_TRUE(c->Send());
  auto honest = shaken(rig, "127.0.0.9");
  ASSERT_TRUE(honest);
  const size_t before = heardFrom(flood);
  honest->Seal("GET / HTTP/1.1\r\nHost: t\r\nConnection: close\r\n\r\n", 16384);
  ASSERT_TRUE(honest->Send());
  EXPECT_EQ(statuses(honest->ReadAll(scaledMs(10s)).plain), std::vector<int>{200});
  // Each of the four addresses took a few turns before the fresh one; in arrival order all 600
  // would have.
  EXPECT_LT(before, 100u) << "flood handshakes answered before the fresh address's";
}

}  // namespace
}  // namespace kwo::relay
