#include "relay/mux.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "net/tcp.h"

namespace kwo::relay {
namespace {

using namespace std::chrono_literals;

// Two ends of a loopback TCP connection, already "upgraded".
std::pair<std::unique_ptr<WSConn>, std::unique_ptr<WSConn>> WSPair() {
  auto l = net::Listen("127.0.0.1:0");
  EXPECT_TRUE(l);
  auto c = net::Dial((*l)->Addr(), 5s);
  EXPECT_TRUE(c);
  auto s = (*l)->Accept();
  EXPECT_TRUE(s);
  return {std::make_unique<WSConn>(std::shared_ptr<net::Conn>(std::move(*c)), Bytes{}, true),
          std::make_unique<WSConn>(std::shared_ptr<net::Conn>(std::move(*s)), Bytes{}, false)};
}

struct Frame {
  uint8_t op;
  uint32_t id;
  Bytes payload;
};

Frame ReadFrame(WSConn& ws) {
  auto m = ws.ReadBinary(kMaxWSPayload);
  EXPECT_TRUE(m);
  if (!m || m->size() < kMuxHeader) return {0, 0, {}};
  Frame f{(*m)[0], uint32_t((*m)[1]) | uint32_t((*m)[2]) << 8 | uint32_t((*m)[3]) << 16 | uint32_t((*m)[4]) << 24, {}};
  f.payload.assign(m->begin() + kMuxHeader, m->end());
  return f;
}

Bytes ReadAll(net::Conn& c) {
  Bytes out;
  uint8_t buf[70000];
  while (true) {
    auto n = c.Read(buf);
    if (!n) {
      EXPECT_TRUE(Is(n.error(), net::ErrEOF)) << n.error().message();
      return out;
    }
    out.insert(out.end(), buf, buf + *n);
  }
}

// A Session on one side and the raw WebSocket on the other, so tests see and forge frames.
struct RawPeer {
  std::shared_ptr<Session> session;
  std::unique_ptr<WSConn> raw;
  explicit RawPeer(bool sessionIsClient, Session::DataHook hook = {}) {
    auto [c, s] = WSPair();
    if (sessionIsClient) {
      session = Session::NewSession(std::move(c), true, std::move(hook));
      raw = std::move(s);
    } else {
      session = Session::NewSession(std::move(s), false, std::move(hook));
      raw = std::move(c);
    }
  }
  void Send(uint8_t op, uint32_t id, ByteSpan payload = {}) { ASSERT_TRUE(raw->WriteBinary(EncodeMuxFrame(op, id, payload))); }
  // A barrier: once a control message sent after earlier frames reaches a waiter, the session's
  // reader has handled those frames. Sent until a waiter is registered to take it.
  void Sync() {
    std::atomic<bool> got{false};
    std::thread waiter([&] {
      EXPECT_TRUE(session->WaitControl(kOpPong, 5s));
      got = true;
    });
    // Sent again only while the waiter has not been seen to take one: a pong left over from a
    // quick resend would answer the test's next ping.
    while (!got.load()) {
      Send(kOpPong, 0, ToBytes("sync"));
      for (int i = 0; i < 50 && !got.load(); ++i) std::this_thread::sleep_for(2ms);
    }
    waiter.join();
  }
};

TEST(Mux, StreamIdsBySide) {
  auto [c, s] = WSPair();
  auto client = Session::NewSession(std::move(c), true);
  auto server = Session::NewSession(std::move(s), false);
  EXPECT_EQ(client->Open()->ID(), 1u);
  EXPECT_EQ(client->Open()->ID(), 3u);
  EXPECT_EQ(server->Open()->ID(), 2u);
  EXPECT_EQ(server->Open()->ID(), 4u);
}

TEST(Mux, LargeWriteIsChunkedAndCloseSentOnce) {
  RawPeer p(true);
  auto st = p.session->Open();
  Bytes data(200'000);
  for (size_t i = 0; i < data.size(); ++i) data[i] = uint8_t(i);
  ASSERT_TRUE(st->Write(data));
  Bytes got;
  for (size_t want : {65536u, 65536u, 65536u, 3392u}) {
    Frame f = ReadFrame(*p.raw);
    EXPECT_EQ(f.op, kOpData);
    EXPECT_EQ(f.id, 1u);
    EXPECT_EQ(f.payload.size(), want);
    Append(got, f.payload);
  }
  EXPECT_EQ(got, data);
  ASSERT_TRUE(st->Write({}));  // sends nothing
  st->Close();
  st->Close();
  auto w = st->Write(ToBytes("late"));
  ASSERT_FALSE(w);
  EXPECT_EQ(w.error().message(), "io: read/write on closed pipe");
  Frame f = ReadFrame(*p.raw);
  EXPECT_EQ(f.op, kOpStreamClose);
  EXPECT_EQ(f.id, 1u);
  EXPECT_TRUE(f.payload.empty());
  // Nothing else was sent: the next frame seen is the one the test provokes.
  ASSERT_TRUE(p.session->send(kOpPing, 0, ToBytes("after")));
  EXPECT_EQ(ReadFrame(*p.raw).op, kOpPing);
}

TEST(Mux, InboundStreamRecordsDataAndRemoteClose) {
  RawPeer p(true);
  Bytes node(32, 0xab);
  p.Send(kOpSource, 2, node);
  p.Send(kOpData, 2, ToBytes("hello"));
  p.Send(kOpData, 2, ToBytes(" world"));
  p.Send(kOpStreamClose, 2);
  auto st = p.session->Accept();
  ASSERT_TRUE(st);
  EXPECT_EQ((*st)->ID(), 2u);
  EXPECT_EQ((*st)->RemoteAddr(), "relay");
  p.Sync();
  Bytes expect{0x22, 32, 0, 0, 0};
  Append(expect, node);
  Append(expect, ToBytes("hello world"));
  EXPECT_EQ(ReadAll(**st), expect);
  // Written to after the other side closed: still allowed.
  EXPECT_TRUE((*st)->Write(ToBytes("x")));
}

TEST(Mux, BurstOfStreamsIsAllOfferedAndTheExtraRefused) {
  RawPeer p(false);
  for (uint32_t i = 0; i < 70; ++i) p.Send(kOpData, 1 + 2 * i, ToBytes("d"));
  p.Sync();
  EXPECT_EQ(p.session->StreamCount(), kMaxWaitingStreams);
  // Past the backlog each new id is refused with a close.
  for (uint32_t i = 64; i < 70; ++i) {
    Frame f = ReadFrame(*p.raw);
    EXPECT_EQ(f.op, kOpStreamClose);
    EXPECT_EQ(f.id, 1 + 2 * i);
  }
  // A waiting stream closed here before it is accepted leaves the backlog and is not offered.
  p.Send(kOpData, 3, Bytes(kMaxUnacceptedBuffer, 1));
  Frame f = ReadFrame(*p.raw);
  EXPECT_EQ(f.op, kOpStreamClose);
  EXPECT_EQ(f.id, 3u);
  // Its place is free for the next new id.
  p.Send(kOpData, 1001, ToBytes("d"));
  p.Sync();
  // Ending the session first shows that every stream of the burst was already offered: Accept
  // hands out what is queued and then reports the end instead of waiting.
  (void)p.session->Close();
  std::vector<uint32_t> got;
  for (;;) {
    auto st = p.session->Accept();
    if (!st) {
      EXPECT_TRUE(Is(st.error(), net::ErrEOF));
      break;
    }
    got.push_back((*st)->ID());
  }
  std::vector<uint32_t> want;
  for (uint32_t i = 0; i < 64; ++i) {
    if (i != 1) want.push_back(1 + 2 * i);
  }
  want.push_back(1001);
  EXPECT_EQ(got, want);
}

TEST(Mux, ControlRequestsAndWaits) {
  RawPeer p(true);
  // A second request for the same reply op fails without sending; the first times out.
  std::thread first([&] {
    auto r = p.session->request(kOpDirRequest, kOpDirReply, {}, 300ms);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "relay: control timeout");
  });
  Frame f = ReadFrame(*p.raw);
  EXPECT_EQ(f.op, kOpDirRequest);
  auto second = p.session->request(kOpDirRequest, kOpDirReply, {}, 1s);
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().message(), "relay: concurrent control request");
  first.join();
  // The late reply is dropped; a new request gets its own reply.
  p.Send(kOpDirReply, 0, ToBytes("late"));
  p.Sync();
  std::thread replier([&] {
    Frame q = ReadFrame(*p.raw);
    EXPECT_EQ(q.op, kOpPing);
    p.Send(kOpPong, 0, q.payload);
  });
  auto r = p.session->request(kOpPing, kOpPong, ToBytes("12345678"), 5s);
  replier.join();
  ASSERT_TRUE(r);
  EXPECT_EQ(AsString(*r), "12345678");
  // Waits: a second one fails; the end of the session ends the first with end-of-stream.
  std::thread waiter([&] {
    auto w = p.session->WaitControl(kOpDirReply, 10s);
    ASSERT_FALSE(w);
    EXPECT_TRUE(Is(w.error(), net::ErrEOF));
  });
  std::this_thread::sleep_for(50ms);
  auto dup = p.session->WaitControl(kOpDirReply, 1s);
  ASSERT_FALSE(dup);
  EXPECT_EQ(dup.error().message(), "relay: concurrent control wait");
  p.raw->Close();  // the session's reader fails and ends the session
  waiter.join();
  p.session->WaitDone();
}

TEST(Mux, ReadDeadlineTimesOut) {
  RawPeer p(true);
  auto st = p.session->Open();
  st->SetReadDeadline(net::DeadlineIn(50ms));
  uint8_t b[8];
  auto r = st->Read(b);
  ASSERT_FALSE(r);
  EXPECT_TRUE(Is(r.error(), net::ErrTimeout));
}

// A routine close never tears the session down, and closed or unknown ids open nothing.
TEST(Mux, LateFramesForClosedOrUnknownIdsAreDropped) {
  RawPeer p(true);
  auto st = p.session->Open();
  ASSERT_TRUE(st->Write(ToBytes("x")));
  EXPECT_EQ(ReadFrame(*p.raw).op, kOpData);
  st->Close();
  EXPECT_EQ(ReadFrame(*p.raw).op, kOpStreamClose);
  p.Send(kOpData, 1, ToBytes("late"));
  p.Send(kOpStreamClose, 1);
  p.Send(kOpStreamClose, 8);  // never seen
  p.Sync();
  EXPECT_FALSE(p.session->Done());
  EXPECT_EQ(p.session->StreamCount(), 0u);
  // The session still carries new streams.
  p.Send(kOpData, 10, ToBytes("new"));
  auto in = p.session->Accept();
  ASSERT_TRUE(in);
  EXPECT_EQ((*in)->ID(), 10u);
}

TEST(Mux, OverflowingStreamIsClosedOthersGoOn) {
  RawPeer p(true);
  auto st = p.session->Open();  // id 1, accepted (our own)
  ASSERT_TRUE(st->Write(ToBytes("open")));
  (void)ReadFrame(*p.raw);
  // An unaccepted inbound stream holds 256 KiB at most.
  Bytes chunk(65536, 7);
  for (int i = 0; i < 5; ++i) p.Send(kOpData, 2, chunk);
  p.Send(kOpData, 1, ToBytes("still here"));
  Frame f = ReadFrame(*p.raw);
  EXPECT_EQ(f.op, kOpStreamClose);
  EXPECT_EQ(f.id, 2u);
  p.Send(kOpStreamClose, 1);
  EXPECT_EQ(AsString(ReadAll(*st)), "still here");
  EXPECT_FALSE(p.session->Done());
}

TEST(Mux, DataHookRefusalClosesTheStream) {
  std::atomic<size_t> charged{0};
  RawPeer p(true, [&](uint32_t id, size_t n) {
    if (id == 4) return false;
    charged += n;
    return true;
  });
  p.Send(kOpData, 2, ToBytes("abc"));
  p.Send(kOpData, 4, ToBytes("refused"));
  Frame f = ReadFrame(*p.raw);
  EXPECT_EQ(f.op, kOpStreamClose);
  EXPECT_EQ(f.id, 4u);
  EXPECT_EQ(charged.load(), 3u);
  EXPECT_FALSE(p.session->Done());
}

TEST(Mux, ParallelWritersDeliverExactBytes) {
  auto [c, s] = WSPair();
  auto client = Session::NewSession(std::move(c), true);
  auto server = Session::NewSession(std::move(s), false);
  constexpr int kWriters = 8;
  constexpr size_t kSize = 1 << 20;
  auto payload = [](int w) {
    Bytes b(kSize);
    for (size_t i = 0; i < kSize; ++i) b[i] = uint8_t(i * 31 + size_t(w) * 17 + i / 251);
    return b;
  };
  std::vector<std::thread> writers;
  for (int w = 0; w < kWriters; ++w) {
    writers.emplace_back([&, w] {
      auto st = client->Open();
      Bytes id{uint8_t(w)};
      ASSERT_TRUE(st->Write(id));
      // The bulk goes out once the other side has accepted the stream (it answers one byte), as an
      // opener waits for its open status: an unaccepted stream holds only a little.
      uint8_t ack[1];
      ASSERT_TRUE(st->Read(ack));
      ASSERT_TRUE(st->Write(payload(w)));
      st->Close();
    });
  }
  std::vector<std::thread> readers;
  for (int i = 0; i < kWriters; ++i) {
    auto st = server->Accept();
    ASSERT_TRUE(st);
    readers.emplace_back([st = *st, &payload] {
      ASSERT_TRUE(st->Write(ToBytes("k")));
      Bytes all = ReadAll(*st);
      ASSERT_EQ(all.size(), kSize + 1);
      EXPECT_EQ(Bytes(all.begin() + 1, all.end()), payload(all[0]));
    });
  }
  for (auto& t : writers) t.join();
  for (auto& t : readers) t.join();
  EXPECT_FALSE(server->Done());
}

}  // namespace
}  // namespace kwo::relay
