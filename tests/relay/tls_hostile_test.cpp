// The TLS port against clients that cut their bytes as no honest client does: requests in any
// records are answered exactly as over plain HTTP, a head in tens of thousands of records costs
// the loop no stack per record, what a TLS client makes the server hold counts in its address's
// share, key updates past a client's need end the connection, a fresh address is served under a
// flood of handshakes from few addresses or many, room the budget lacks is taken back by age, a
// record begun counts, and addresses of one IPv6 /64 are one address.
#include <gtest/gtest.h>

#include <poll.h>
#include <pthread.h>
#include <sched.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "net/layer.h"
#include "net/tcp.h"
#include "support/time_scale.h"
#include "tls_clients.h"
#include "tls_records.h"
#include "tls_rig.h"

namespace kwo::relay {
namespace {

using namespace std::chrono_literals;
using kwo::testing::Scaled;
using testing::RecordClient;
using testing::allHeard;
using testing::heardFrom;
using testing::readyHellos;
using testing::scaledMs;
using testing::sentHellos;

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
  o.readHeaderTimeout = Scaled(10s);
  o.roomWaitTimeout = Scaled(10s);
  TLSRig rig(o);
  auto flood = sentHellos(rig, 100, [](int) { return "127.0.0.2"; });
  ASSERT_EQ(flood.size(), 100u);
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

// A flood of ClientHellos, every connection open first and every hello then sent at once, from a
// few addresses or from many that have each had a handshake already: a fresh address's handshake
// and request are answered while the flood is being worked through. One loop thread.
TEST(TLSFlood, AFreshAddressIsServedUnderAHandshakeFlood) {
  struct Case {
    const char* name;
    int addrs;
    int each;
    bool begunBefore;  // every address had a handshake begun (and never finished) first
  };
  for (const Case& tc : {Case{"four addresses", 4, 150, false}, Case{"many addresses, each with one begun", 250, 2, true}}) {
    SCOPED_TRACE(tc.name);
    http::Options o;
    o.ioThreads = 1;
    o.readHeaderTimeout = Scaled(30s);
    TLSRig rig(o);
    const auto addr = [&](int i) { return "127.0.1." + std::to_string(i % tc.addrs + 1); };
    std::vector<std::unique_ptr<RecordClient>> begun;
    if (tc.begunBefore) {
      begun = sentHellos(rig, tc.addrs, addr);
      ASSERT_TRUE(allHeard(begun));
    }
    // Every connection open first, then every hello at once: the server finds them all waiting.
    auto flood = readyHellos(rig, tc.addrs * tc.each, addr);
    for (auto& c : flood) ASSERT_TRUE(c->Send());
    EXPECT_EQ(rig.Get("127.0.0.9").first, 200) << "the fresh address was not served";
  }
}

// A kept-alive TLS connection whose GET was answered, then quiet.
std::unique_ptr<RecordClient> keptAlive(const TLSRig& rig, const std::string& fromIP) {
  auto c = shaken(rig, fromIP);
  if (!c) return nullptr;
  c->Seal("GET / HTTP/1.1\r\nHost: t\r\n\r\n", 16384);
  if (!c->Send()) return nullptr;
  std::string heard;
  const auto until = std::chrono::steady_clock::now() + Scaled(5s);
  while (heard.find("tls ok") == std::string::npos && std::chrono::steady_clock::now() < until) {
    const auto more = c->ReadAll(20ms);
    heard += more.plain;
    if (more.ended) return nullptr;
  }
  if (statuses(heard) != std::vector<int>{200}) return nullptr;
  return c;
}

// Whether the server has ended the connection, after whatever it sent before.
bool cut(RecordClient& c) { return c.ReadAll(scaledMs(50ms)).ended; }

// With the whole budget held by other addresses, a fresh address is served at once: room comes
// back by age, the connection idle the longest first, else the handshake stalled the longest past
// its grace, however many connections each address holds. Nobody waits for a room that never
// comes back.
TEST(TLSRoom, AFreshAddressIsServedWhenOthersFillTheBudget) {
  struct Case {
    const char* name;
    bool idle;  // kept-alive connections fill it, or handshakes begun and stalled
    int addrs;
    int each;  // at most, per address
  };
  for (const Case& tc : {Case{"idle kept-alive connections", true, 4, 30}, Case{"stalled handshakes", false, 4, 12},
                         Case{"one stalled handshake from each of many addresses", false, 40, 1}}) {
    SCOPED_TRACE(tc.name);
    http::Options o;
    o.memoryBudget = 1u << 20;
    o.memoryPerAddr = 512u << 10;
    o.readHeaderTimeout = Scaled(5s);
    o.roomWaitTimeout = Scaled(500ms);
    o.unfinishedRequestGrace = Scaled(300ms);
    TLSRig rig(o);
    // Addresses of 20 KiB idle connections (or 52 KiB handshakes), each up to its share or until
    // the whole budget holds no more: an asker that finds no room waits, then is refused.
    std::vector<std::unique_ptr<RecordClient>> held;
    for (int a = 1; a <= tc.addrs; ++a) {
      const std::string ip = "127.0.3." + std::to_string(a);
      if (!tc.idle) {
        for (auto& c : sentHellos(rig, tc.each, [&](int) { return ip; })) held.push_back(std::move(c));
        continue;
      }
      for (int i = 0; i < tc.each; ++i) {
        auto c = keptAlive(rig, ip);
        if (!c) break;
        held.push_back(std::move(c));
      }
    }
    // Past the grace of the handshakes held: they may give way.
    std::this_thread::sleep_for(Scaled(500ms));
    const auto t0 = std::chrono::steady_clock::now();
    EXPECT_EQ(rig.Get("127.0.0.9").first, 200);
    EXPECT_LT(std::chrono::steady_clock::now() - t0, Scaled(2s)) << "the fresh address waited for room";
    if (tc.idle) {
      // What gave way were the idle connections idle the longest, a few.
      size_t gone = 0;
      for (auto& c : held) gone += cut(*c) ? 1 : 0;
      EXPECT_GE(gone, 1u);
      EXPECT_LT(gone, held.size() / 2);
    }
  }
}

// Every address holds about one handshake's state, one of them a little more (a handshake of its
// own under way and a few bytes of another connection): a newcomer short of room takes it from the
// handshake stalled the longest, never from that address's younger handshake.
TEST(TLSRoom, AnAddressWithOneHandshakeIsNotCutForAnother) {
  http::Options o;
  o.memoryBudget = 1u << 20;
  o.memoryPerAddr = 512u << 10;
  o.readHeaderTimeout = Scaled(10s);
  o.unfinishedRequestGrace = Scaled(300ms);
  TLSRig rig(o);
  // 18 addresses with a stalled handshake each, the oldest; then the busy address's own.
  auto stalled = sentHellos(rig, 18, [](int i) { return "127.0.5." + std::to_string(i + 1); });
  ASSERT_TRUE(allHeard(stalled));
  auto busy = sentHellos(rig, 1, [](int) { return "127.0.0.9"; });
  ASSERT_TRUE(allHeard(busy));
  const int partial = rig.RawFd("127.0.0.9");
  ASSERT_GE(partial, 0);
  ASSERT_EQ(::send(partial, "\x16\x03\x01\x00", 4, 0), 4);
  std::this_thread::sleep_for(Scaled(500ms));
  // A newcomer finds no room for its state: it is served at once all the same.
  auto newcomer = sentHellos(rig, 1, [](int) { return "127.0.6.1"; });
  ASSERT_TRUE(allHeard(newcomer)) << "the newcomer waited for room";
  // The busy address's handshake goes on and its request is answered.
  ASSERT_TRUE(busy[0]->Handshake(scaledMs(10s))) << "the busy address's handshake was cut";
  busy[0]->Seal("GET / HTTP/1.1\r\nHost: t\r\nConnection: close\r\n\r\n", 16384);
  ASSERT_TRUE(busy[0]->Send());
  EXPECT_EQ(statuses(busy[0]->ReadAll(scaledMs(10s)).plain), std::vector<int>{200});
  // Room came from a handshake stalled longer.
  size_t gone = 0;
  for (auto& c : stalled) gone += cut(*c) ? 1 : 0;
  EXPECT_GE(gone, 1u);
  ::close(partial);
}

// A handshake has one deadline, from its accept: a connection that waited for room for its state,
// then had its step and went silent, is closed at that deadline like any other.
TEST(TLSRoom, AStalledHandshakeEndsAtItsDeadlineAfterAWaitForRoom) {
  http::Options o;
  o.memoryBudget = 1u << 20;
  o.memoryPerAddr = 1u << 20;
  o.handshakeTimeout = Scaled(2s);
  o.roomWaitTimeout = Scaled(2s);
  TLSRig rig(o);
  // One address fills the budget with handshakes; more of its own wait for room.
  auto flood = sentHellos(rig, 30, [](int) { return "127.0.0.2"; });
  ASSERT_EQ(flood.size(), 30u);
  std::this_thread::sleep_for(Scaled(300ms));
  const size_t first = heardFrom(flood);
  ASSERT_LT(first, 30u);
  // Room comes back: the waiters take their steps, answer, and say nothing more.
  const auto sent = std::chrono::steady_clock::now();
  for (size_t i = 0; i < 10; ++i) flood[i].reset();
  std::this_thread::sleep_for(Scaled(300ms));
  EXPECT_GT(heardFrom(flood), first - 10) << "no waiter had its step";
  // Past their deadline (2 s from their accept) every one of them has been closed.
  std::this_thread::sleep_until(sent + Scaled(3s));
  for (size_t i = 10; i < flood.size(); ++i) EXPECT_TRUE(cut(*flood[i])) << "connection " << i;
}

// A TLS record begun and not finished counts in what the connection holds, until it ends: the
// layer keeps it in a buffer of its own and hands OpenSSL only whole records.
TEST(TLSLayer, ABegunRecordCountsUntilItEnds) {
  TestPKI pki("IP:127.0.0.1");
  auto ctx = TLSServerContext::FromPEM(pki.certFile, pki.keyFile);
  ASSERT_TRUE(ctx) << ctx.error().message();
  int sp[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, sp), 0);
  auto wrapped = (*ctx)->Wrap(std::make_shared<net::SocketConn>(sp[0], "tcp", "server", "client"));
  ASSERT_TRUE(wrapped);
  std::unique_ptr<net::Conn> conn = std::move(*wrapped);
  auto* layer = dynamic_cast<net::MemoryLayer*>(conn.get());
  ASSERT_NE(layer, nullptr);
  // The server's side driven from memory, as the loop drives it.
  auto pump = [&](bool handshake) {
    pollfd p{.fd = sp[0], .events = POLLIN, .revents = 0};
    if (::poll(&p, 1, 50) > 0) {
      uint8_t buf[16384];
      const ssize_t n = ::recv(sp[0], buf, sizeof buf, 0);
      if (n > 0) layer->Feed(ByteSpan(buf, size_t(n)));
    }
    bool done = false;
    if (handshake && layer->CanStep()) done = layer->StepHandshake().value_or(false);
    for (ByteSpan out = layer->Outgoing(); !out.empty(); out = layer->Outgoing()) {
      const ssize_t n = ::send(sp[0], out.data(), out.size(), MSG_NOSIGNAL);
      ASSERT_GT(n, 0);
      layer->Consume(size_t(n));
    }
    (void)done;
  };
  RecordClient client(sp[1]);
  bool shook = false;
  std::thread c([&] { shook = client.Handshake(scaledMs(10s)); });
  const auto until = std::chrono::steady_clock::now() + Scaled(10s);
  while (!layer->StepHandshake().value_or(false) && std::chrono::steady_clock::now() < until) pump(true);
  for (int i = 0; i < 10; ++i) pump(false);
  c.join();
  ASSERT_TRUE(shook);
  for (int i = 0; i < 5; ++i) pump(false);
  ASSERT_EQ(layer->Ready().value_or(1), 0u);
  const size_t quiet = layer->Held();

  // A record of 4,000 plain bytes, fed 10 bytes first, then all but its last byte, then whole.
  client.Seal(std::string(4000, 'r'), 16384);
  std::string record(client.Kept(), '\0');
  ASSERT_TRUE(client.Send());
  size_t got = 0;
  while (got < record.size()) {
    const ssize_t n = ::recv(sp[0], record.data() + got, record.size() - got, 0);
    ASSERT_GT(n, 0);
    got += size_t(n);
  }
  const auto feed = [&](size_t from, size_t to) {
    layer->Feed(ByteSpan(reinterpret_cast<const uint8_t*>(record.data()) + from, to - from));
    return layer->Ready().value_or(99);
  };
  EXPECT_EQ(feed(0, 10), 0u);
  EXPECT_GE(layer->Held(), quiet + 10) << "10 bytes of a record";
  EXPECT_EQ(feed(10, record.size() - 1), 0u);
  EXPECT_GE(layer->Held(), quiet + record.size() - 1) << "a record less its last byte";
  EXPECT_GT(feed(record.size() - 1, record.size()), 0u);
  std::string plain(5000, '\0');
  size_t read = 0;
  for (size_t n; (n = layer->Unseal(std::span<uint8_t>(reinterpret_cast<uint8_t*>(plain.data()) + read, plain.size() - read)).value_or(0)) > 0;)
    read += n;
  EXPECT_EQ(read, 4000u);
  EXPECT_EQ(layer->Held(), quiet) << "once the record is read, nothing of it is held";
}

// Addresses of one IPv6 /64 are one address to every per-address bound: its budget share holds for
// all of them together, while another /64 is served. The test runs in a network namespace of its
// own, with a /64 routed to its loopback.
TEST(TLSBudget, AddressesOfOneSlash64AreOneAddress) {
  if (::geteuid() != 0 || ::unshare(CLONE_NEWNET) != 0) GTEST_SKIP() << "needs a network namespace of its own (root)";
  ASSERT_EQ(std::system("ip link set lo up && ip -6 route add local fd00:6b77:1::/48 dev lo"), 0);
  http::Options o;
  o.memoryPerAddr = 1u << 20;
  o.readHeaderTimeout = Scaled(10s);
  o.roomWaitTimeout = Scaled(10s);
  TLSRig rig(o, "[::]:0");
  auto flood = sentHellos(rig, 100, [](int i) { return "fd00:6b77:1:2::" + std::to_string(100 + i); });
  ASSERT_EQ(flood.size(), 100u);
  auto other = shaken(rig, "fd00:6b77:1:3::9");
  ASSERT_TRUE(other) << "another /64 is served";
  std::this_thread::sleep_for(Scaled(500ms));
  // Nineteen states in their handshake fill the /64's 1 MiB; a few more may be under way.
  EXPECT_LE(heardFrom(flood), 22u);
  EXPECT_GE(heardFrom(flood), 1u);
}

}  // namespace
}  // namespace kwo::relay
