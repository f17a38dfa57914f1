/*
 * Exercises connections over real sockets and in memory: byte transfer, deadlines, close and
 * end-of-stream errors, then the address text and error messages of Dial and Listen. The
 * SocketLink cases run once on a loopback TCP link and once on a Pipe pair, so both kinds must
 * behave alike, and SetUp builds a fresh link for each case. The remaining tests stand alone and
 * make their own listener, pair or buffer. Listening tests first bind port 0 and read the chosen
 * port back through Addr(), so they depend on no fixed port.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "net/addr.h"
#include "net/conn.h"
#include "net/tcp.h"

using namespace kwo;
using namespace kwo::net;
using namespace std::chrono_literals;

namespace {

struct Linked {
  std::unique_ptr<Conn> client, server;
};

// Dials before accepting on the same thread, which works because the kernel completes the
// handshake into the listen queue. A failure is recorded with EXPECT and returns an empty Linked
// that the caller must check, since ASSERT cannot be used in a function that returns a value.
Linked TcpPair(const char* host = "127.0.0.1:0") {
  auto l = Listen(host);
  EXPECT_TRUE(l) << (l ? "" : l.error().message());
  if (!l) return {};
  auto c = Dial((*l)->Addr(), 5s);
  EXPECT_TRUE(c) << (c ? "" : c.error().message());
  auto s = (*l)->Accept();
  EXPECT_TRUE(s);
  if (!c || !s) return {};
  return {std::move(*c), std::move(*s)};
}

// Both kinds of socket link: a loopback TCP connection and the in-memory pair tests use.
class SocketLink : public ::testing::TestWithParam<bool> {
 protected:
  void SetUp() override {
    if (GetParam()) {
      link_ = TcpPair();
    } else {
      auto pair = Pipe();
      ASSERT_TRUE(pair) << pair.error().message();
      link_ = {std::move(pair->first), std::move(pair->second)};
    }
    // TcpPair signals failure by null ends. A fatal failure here keeps the test body from running
    // and dereferencing them.
    ASSERT_TRUE(link_.client && link_.server);
  }
  Linked link_;
};

TEST_P(SocketLink, CarriesBytesBothWays) {
  Bytes big(1 << 20);
  // Low byte of i * 31: 0, 31, 62 and so on up to 248, then 23 at i = 9 (279 - 256). As 31 is odd,
  // the pattern repeats only every 256 bytes, so a shorter shift shows.
  for (size_t i = 0; i < big.size(); ++i) big[i] = uint8_t(i * 31);
  // A 1 MiB write may not fit in the socket buffers, so on this thread it could block before the
  // read below ever started.
  std::thread writer([&] { ASSERT_TRUE(link_.client->Write(big)); });
  Bytes got(big.size());
  ASSERT_TRUE(ReadFull(*link_.server, got));
  writer.join();
  EXPECT_EQ(got, big);
  ASSERT_TRUE(link_.server->Write(Bytes{7, 8}));
  uint8_t two[2];
  ASSERT_TRUE(ReadFull(*link_.client, two));
  EXPECT_EQ(two[0], 7);
  EXPECT_EQ(two[1], 8);
  EXPECT_EQ(link_.client->RemoteAddr(), link_.server->LocalAddr());
  EXPECT_EQ(link_.client->LocalAddr(), link_.server->RemoteAddr());
}

TEST_P(SocketLink, ReadDeadlineFires) {
  link_.server->SetReadDeadline(DeadlineIn(20ms));
  uint8_t b[1];
  auto r = link_.server->Read(b);
  ASSERT_FALSE(r);
  EXPECT_TRUE(Is(r.error(), ErrTimeout)) << r.error().message();
  // Moving the deadline away makes the link usable again.
  link_.server->SetReadDeadline(NoDeadline());
  ASSERT_TRUE(link_.client->Write(Bytes{1}));
  EXPECT_TRUE(link_.server->Read(b));
}

TEST_P(SocketLink, WriteDeadlineFiresWhenNobodyReads) {
  link_.client->SetWriteDeadline(DeadlineIn(50ms));
  Bytes chunk(1 << 20);
  Status st = Ok();
  // The deadline is set once, before the loop, and not renewed for each write. The bound of 256
  // MiB in total keeps the loop finite if it never fires.
  for (int i = 0; i < 256 && st; ++i) st = link_.client->Write(chunk);  // fills the kernel buffers
  ASSERT_FALSE(st);
  EXPECT_TRUE(Is(st.error(), ErrTimeout)) << st.error().message();
}

TEST_P(SocketLink, CloseFromAnotherThreadEndsABlockedRead) {
  std::atomic<bool> started{false};
  // Written by the reader and looked at only after join(), so it needs no atomic. It starts as a
  // success, so a result that was never stored fails the check below.
  Result<size_t> r = 0;
  std::thread reader([&] {
    uint8_t b[16];
    started = true;
    r = link_.server->Read(b);
  });
  while (!started) std::this_thread::yield();
  std::this_thread::sleep_for(10ms);  // lets the reader reach poll(); the outcome is the same either way
  link_.server->Close();
  reader.join();
  ASSERT_FALSE(r);
  EXPECT_TRUE(Is(r.error(), ErrClosed)) << r.error().message();
  // The peer sees the end of the stream.
  uint8_t b[1];
  auto peer = link_.client->Read(b);
  ASSERT_FALSE(peer);
  EXPECT_EQ(peer.error().id(), &ErrEOF);
  // Closing again, and using a closed end, are harmless.
  link_.server->Close();
  EXPECT_TRUE(Is(link_.server->Write(Bytes{1}).error(), ErrClosed));
}

TEST_P(SocketLink, ReadFullTellsAnEmptyEndFromACutOne) {
  ASSERT_TRUE(link_.client->Write(Bytes{1, 2, 3}));
  link_.client->Close();
  uint8_t four[4];
  // Three of four bytes arrive before the end, which is a cut. They are consumed by that call, so
  // the next one gets none and reports a plain end.
  auto cut = ReadFull(*link_.server, four);
  ASSERT_FALSE(cut);
  EXPECT_EQ(cut.error().id(), &ErrUnexpectedEOF);
  auto end = ReadFull(*link_.server, four);
  ASSERT_FALSE(end);
  EXPECT_EQ(end.error().id(), &ErrEOF);
  EXPECT_EQ(end.error().message(), "EOF");
}

// The value reaches SetUp through GetParam(): true builds the TCP link, false the Pipe.
INSTANTIATE_TEST_SUITE_P(Net, SocketLink, ::testing::Values(true, false),
                         [](const auto& info) { return info.param ? "Tcp" : "Pipe"; });

TEST(Dial, AddressesAreTheLoopbackEndpoints) {
  auto l = Listen("127.0.0.1:0");
  ASSERT_TRUE(l);
  auto hp = SplitHostPort((*l)->Addr());
  ASSERT_TRUE(hp);
  EXPECT_EQ(hp->host, "127.0.0.1");
  // Addr() must give the port the kernel picked, not the 0 that was asked for, or nobody could
  // dial it.
  EXPECT_NE(hp->port, "0");
  auto c = Dial((*l)->Addr(), 5s);
  ASSERT_TRUE(c);
  EXPECT_EQ((*c)->RemoteAddr(), (*l)->Addr());
  EXPECT_TRUE((*c)->LocalAddr().starts_with("127.0.0.1:"));
}

TEST(Dial, IPv6LoopbackIsBracketed) {
  auto l = Listen("[::1]:0");
  if (!l) GTEST_SKIP() << "no IPv6 loopback here: " << l.error().message();
  EXPECT_TRUE((*l)->Addr().starts_with("[::1]:")) << (*l)->Addr();
  auto c = Dial((*l)->Addr(), 5s);
  ASSERT_TRUE(c) << c.error().message();
  auto s = (*l)->Accept();
  ASSERT_TRUE(s);
  EXPECT_EQ((*s)->LocalAddr(), (*l)->Addr());
  EXPECT_TRUE((*s)->RemoteAddr().starts_with("[::1]:"));
}

TEST(Dial, ClosedPortIsRefused) {
  std::string addr;
  {
    auto l = Listen("127.0.0.1:0");
    ASSERT_TRUE(l);
    addr = (*l)->Addr();
  }  // the port is free again and nothing listens on it
  auto c = Dial(addr, 5s);
  ASSERT_FALSE(c);
  EXPECT_EQ(c.error().message(), "dial tcp " + addr + ": connect: connection refused");
}

TEST(Dial, NoAnswerFailsAtItsTimeout) {
  // A listener that never accepts and has no queue left: the kernel drops further handshakes, so a
  // dial gets no answer at all.
  auto l = Listen("127.0.0.1:0", 0);
  ASSERT_TRUE(l);
  std::vector<std::unique_ptr<Conn>> queued;
  // How many dials the kernel still answers with a backlog of 0 is not assumed: the test dials
  // until one times out and gives up after 64.
  for (int i = 0; i < 64; ++i) {
    auto c = Dial((*l)->Addr(), 200ms);
    if (c) {
      queued.push_back(std::move(*c));
      continue;
    }
    EXPECT_TRUE(Is(c.error(), ErrTimeout)) << c.error().message();
    EXPECT_EQ(c.error().message(), "dial tcp " + (*l)->Addr() + ": i/o timeout");
    return;
  }
  FAIL() << "every dial was answered";
}

TEST(Dial, BadAddressesFailBeforeAnyConnect) {
  // No port, a port above 65535, and an IPv6 bracket that is never closed. The error repeats the
  // address exactly as given.
  for (const char* bad : {"127.0.0.1", "127.0.0.1:99999", "[::1:80"}) {
    auto c = Dial(bad, 1s);
    ASSERT_FALSE(c) << bad;
    EXPECT_TRUE(c.error().message().starts_with(std::string("dial tcp ") + bad + ": ")) << c.error().message();
  }
}

TEST(Listener, CloseEndsAWaitingAccept) {
  auto l = Listen("127.0.0.1:0");
  ASSERT_TRUE(l);
  // The placeholder is an error other than ErrClosed, so if the acceptor never stored its result,
  // the check below fails instead of passing by accident.
  Result<std::unique_ptr<Conn>> r = Fail(Error("not run"));
  std::thread acceptor([&] { r = (*l)->Accept(); });
  std::this_thread::sleep_for(10ms);  // lets Accept start waiting; the outcome is the same either way
  (*l)->Close();
  acceptor.join();
  ASSERT_FALSE(r);
  EXPECT_TRUE(Is(r.error(), ErrClosed)) << r.error().message();
  EXPECT_FALSE((*l)->Accept());  // and every later one
  // The port no longer takes connections, although the descriptor is still open.
  auto c = Dial((*l)->Addr(), 5s);
  ASSERT_FALSE(c);
  EXPECT_EQ(c.error().message(), "dial tcp " + (*l)->Addr() + ": connect: connection refused");
}

TEST(Listener, BusyPortIsRefused) {
  auto a = Listen("127.0.0.1:0");
  ASSERT_TRUE(a);
  auto b = Listen((*a)->Addr());
  ASSERT_FALSE(b);
  EXPECT_TRUE(b.error().message().starts_with("listen tcp " + (*a)->Addr() + ": bind: address already in use"))
      << b.error().message();
}

TEST(RenamedConn, ChangesOnlyTheRemoteName) {
  auto pair = Pipe("left", "right");
  ASSERT_TRUE(pair);
  auto& [a, b] = *pair;
  EXPECT_EQ(a->RemoteAddr(), "right");
  EXPECT_EQ(b->RemoteAddr(), "left");
  // Takes ownership of the "left" end, so a is null from here on and the connection is reached
  // only through named.
  RenamedConn named(std::move(a), "relay:0123456789ab");
  EXPECT_EQ(named.RemoteAddr(), "relay:0123456789ab");
  EXPECT_EQ(named.LocalAddr(), "left");
  ASSERT_TRUE(named.Write(Bytes{9}));
  uint8_t x[1];
  ASSERT_TRUE(ReadFull(*b, x));
  EXPECT_EQ(x[0], 9);
  named.SetReadDeadline(DeadlineIn(10ms));
  EXPECT_TRUE(Is(named.Read(x).error(), ErrTimeout));
  named.Close();
  EXPECT_EQ(b->Read(x).error().id(), &ErrEOF);
}

TEST(BufferConn, ReadsItsInputThenEnds) {
  BufferConn c(Bytes{1, 2, 3});
  uint8_t two[2];
  ASSERT_TRUE(ReadFull(c, two));
  EXPECT_EQ(c.Unread(), 1u);
  // One byte is left of the two asked for, so this is a cut. It uses that byte up, and the next
  // call finds a plain end.
  EXPECT_EQ(ReadFull(c, two).error().id(), &ErrUnexpectedEOF);
  EXPECT_EQ(ReadFull(c, two).error().id(), &ErrEOF);
  ASSERT_TRUE(c.Write(Bytes{4}));
  EXPECT_EQ(c.Written(), Bytes{4});
  c.Rewind();
  // Back to the three input bytes: what was written is kept apart and does not become readable.
  EXPECT_EQ(c.Unread(), 3u);
}

}  // namespace
