// Streamed answers and request contexts over real loopback connections.
#include <gtest/gtest.h>
#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <condition_variable>
#include <filesystem>
#include <thread>

#include "http/raw_client.h"
#include "http/server.h"

namespace kwo::http {
namespace {

using namespace std::chrono_literals;

size_t ThreadCount() {
  size_t n = 0;
  for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator("/proc/self/task")) ++n;
  return n;
}

// A client reading raw bytes, so a test sees each piece as it arrives.
class Peer {
 public:
  explicit Peer(const std::string& addr) {
    auto c = net::Dial(addr, 5s);
    EXPECT_TRUE(c) << c.error().message();
    if (c) conn_ = std::move(*c);
    if (conn_) conn_->SetReadDeadline(net::DeadlineIn(30s));
  }
  bool Send(std::string_view b) {
    return bool(conn_->Write(ByteSpan(reinterpret_cast<const uint8_t*>(b.data()), b.size())));
  }
  // Reads until text has arrived; false when the connection ends first.
  bool ReadUntil(std::string_view text) {
    while (in_.find(text) == std::string::npos) {
      uint8_t b[4096];
      auto n = conn_->Read(b);
      if (!n) return false;
      in_.append(reinterpret_cast<const char*>(b), *n);
    }
    return true;
  }
  // Reads until the server closes; true unless the read timed out.
  bool ReadToEnd() {
    for (;;) {
      uint8_t b[4096];
      auto n = conn_->Read(b);
      if (!n) return !n.error().Is(net::ErrTimeout);
      in_.append(reinterpret_cast<const char*>(b), *n);
    }
  }
  void HalfClose() { ::shutdown(conn_->PollFd(), SHUT_WR); }
  void Close() { conn_.reset(); }
  const std::string& In() const { return in_; }

 private:
  std::unique_ptr<net::Conn> conn_;
  std::string in_;
};

// "/stream" sends "one", waits for the test to open the gate, then "two" and "three";
// "/hold" keeps the request open until its context ends (or the gate opens) and reports why;
// "/ticker" streams a piece each 20 ms until its context ends or a write fails; anything else answers "plain".
class StreamTest : public ::testing::Test {
 protected:
  void Start(Options o = {}) {
    srv_ = std::make_unique<Server>([this](Request& r) { return Handle(r); }, o);
    auto l = ListenTCP("127.0.0.1:0");
    ASSERT_TRUE(l) << l.error().message();
    srv_->Start(std::move(*l));
  }
  void TearDown() override {
    OpenGate();
    if (srv_) srv_->Stop();
  }

  Response Handle(Request& r) {
    {
      MutexLock lock(mu_);
      lastCtx_ = r.Ctx();
      ++entered_;
      cv_.notify_all();
    }
    if (r.Path() == "/stream") {
      Stream& s = r.StartStream(200, {{"Content-Type", "text/plain"}});
      s.Write("one");
      (void)s.Flush();
      WaitGate(r.Ctx());
      s.Write("two");
      (void)s.Flush();
      s.Write("three");  // left for the server to flush when the handler returns
      return {};
    }
    if (r.Path() == "/hold") {
      const bool opened = WaitGate(r.Ctx());
      Finish(opened ? "gate" : "ctx");
      return Response{.status = 200, .headers = {}, .body = "held"};
    }
    if (r.Path() == "/ticker") {
      // "?slow" writes once and then waits far longer than any test, so only the context ends it.
      const auto every = r.RawQuery() == "slow" ? std::chrono::milliseconds(std::chrono::minutes(10)) : 20ms;
      Stream& s = r.StartStream(200, {});
      std::string why = "ctx";
      s.Write("tick\n");
      while (s.Flush()) {
        if (r.Ctx().WaitFor(every)) break;
        s.Write("tick\n");
      }
      if (!s.Err()) why = "write";
      Finish(why);
      return {};
    }
    return Response{.status = 200, .headers = {}, .body = "plain"};
  }

  // True when the gate opened, false when ctx ended first.
  bool WaitGate(const Context& ctx) {
    for (;;) {
      {
        MutexLock lock(mu_);
        if (gate_) return true;
      }
      if (ctx.WaitFor(5ms)) return false;
    }
  }
  void OpenGate() {
    MutexLock lock(mu_);
    gate_ = true;
  }
  void Finish(std::string why) {
    MutexLock lock(mu_);
    ended_ = std::move(why);
    cv_.notify_all();
  }
  // How the last "/hold" or "/ticker" handler ended; waits for it (the test's own time-out bounds it).
  std::string Ended() {
    MutexLock lock(mu_);
    while (ended_.empty()) lock.Wait(cv_);
    return ended_;
  }
  void WaitEntered(int n) {
    MutexLock lock(mu_);
    while (entered_ < n) lock.Wait(cv_);
  }
  Context LastCtx() {
    MutexLock lock(mu_);
    return lastCtx_;
  }

  std::unique_ptr<Server> srv_;
  Mutex mu_;
  std::condition_variable cv_;
  bool gate_ GUARDED_BY(mu_) = false;
  int entered_ GUARDED_BY(mu_) = 0;
  std::string ended_ GUARDED_BY(mu_);
  Context lastCtx_ GUARDED_BY(mu_) = Context::Background();
};

// The client holds the first piece while the handler still waits to write the rest: the answer
// is not gathered until the handler returns.
TEST_F(StreamTest, FirstPieceArrivesBeforeTheLastIsWritten) {
  Start();
  Peer p(srv_->Addr());
  ASSERT_TRUE(p.Send("GET /stream HTTP/1.1\r\nHost: t\r\n\r\n"));
  ASSERT_TRUE(p.ReadUntil("3\r\none\r\n"));
  EXPECT_NE(p.In().find("Transfer-Encoding: chunked"), std::string::npos) << p.In();
  EXPECT_EQ(p.In().find("two"), std::string::npos);
  OpenGate();
  ASSERT_TRUE(p.ReadUntil("0\r\n\r\n"));
  EXPECT_NE(p.In().find("3\r\ntwo\r\n5\r\nthree\r\n0\r\n\r\n"), std::string::npos) << p.In();
  // The connection is kept for the next request.
  ASSERT_TRUE(p.Send("GET /a HTTP/1.1\r\nHost: t\r\n\r\n"));
  EXPECT_TRUE(p.ReadUntil("plain"));
}

// HEAD gets the head alone and the connection goes on; HTTP/1.0 gets the raw pieces and a close.
TEST_F(StreamTest, HeadAndOldClients) {
  Start();
  OpenGate();
  struct Case {
    std::string request;
    std::string wantIn;
    std::string wantNot;
    bool closes;
  };
  const Case cases[] = {
      {"HEAD /stream HTTP/1.1\r\nHost: t\r\n\r\n", "Transfer-Encoding: chunked\r\n", "one", false},
      {"GET /stream HTTP/1.0\r\n\r\n", "\r\n\r\nonetwothree", "chunked", true},
  };
  for (const Case& c : cases) {
    Peer p(srv_->Addr());
    ASSERT_TRUE(p.Send(c.request));
    if (c.closes) {
      ASSERT_TRUE(p.ReadToEnd());
    } else {
      ASSERT_TRUE(p.ReadUntil("\r\n\r\n"));
      ASSERT_TRUE(p.Send("GET /a HTTP/1.1\r\nHost: t\r\n\r\n"));
      ASSERT_TRUE(p.ReadUntil("plain"));
    }
    EXPECT_NE(p.In().find(c.wantIn), std::string::npos) << c.request << p.In();
    EXPECT_EQ(p.In().find(c.wantNot), std::string::npos) << c.request << p.In();
  }
}

// A client closing mid-stream or mid-request ends the handler through its context, and no thread
// stays behind.
TEST_F(StreamTest, ClientGoingAwayCancelsTheRequest) {
  Start();
  const size_t baseline = ThreadCount();
  for (std::string path : {"/ticker?slow", "/hold"}) {
    SCOPED_TRACE(path);
    {
      MutexLock lock(mu_);
      ended_.clear();
    }
    Peer p(srv_->Addr());
    ASSERT_TRUE(p.Send("GET " + path + " HTTP/1.1\r\nHost: t\r\n\r\n"));
    if (path != "/hold") {
      ASSERT_TRUE(p.ReadUntil("tick"));
    }
    p.Close();
    EXPECT_EQ(Ended(), "ctx");
    while (ThreadCount() > baseline) std::this_thread::sleep_for(5ms);
    EXPECT_EQ(ThreadCount(), baseline);
  }
}

// A half-close after the request is the end of the client too; bytes of a pipelined request are
// not: the first request runs on and both are answered.
TEST_F(StreamTest, PipelinedBytesAreNotAnEnd) {
  Start();
  {
    Peer p(srv_->Addr());
    ASSERT_TRUE(p.Send("GET /hold HTTP/1.1\r\nHost: t\r\n\r\nGET /a HTTP/1.1\r\nHost: t\r\n\r\n"));
    WaitEntered(1);
    EXPECT_FALSE(LastCtx().Done());
    OpenGate();
    EXPECT_EQ(Ended(), "gate");
    ASSERT_TRUE(p.ReadUntil("plain"));
    EXPECT_NE(p.In().find("held"), std::string::npos);
  }
  {
    MutexLock lock(mu_);
    gate_ = false;
    ended_.clear();
  }
  Peer p(srv_->Addr());
  ASSERT_TRUE(p.Send("GET /hold HTTP/1.1\r\nHost: t\r\n\r\n"));
  p.HalfClose();
  EXPECT_EQ(Ended(), "ctx");
}

// The context ends once the request is answered, so work a handler started on it stops too.
TEST_F(StreamTest, ContextEndsWithTheAnswer) {
  Start();
  Peer p(srv_->Addr());
  ASSERT_TRUE(p.Send("GET /a HTTP/1.1\r\nHost: t\r\n\r\n"));
  ASSERT_TRUE(p.ReadUntil("plain"));
  const Context first = LastCtx();
  // The next request on the connection starts only after the first one is done with.
  ASSERT_TRUE(p.Send("GET /b HTTP/1.1\r\nHost: t\r\n\r\n"));
  WaitEntered(2);
  EXPECT_TRUE(first.Done());
}

// A graceful stop ends the streams through their contexts when its grace is over.
TEST_F(StreamTest, ShutdownEndsOpenStreams) {
  Start();
  std::vector<std::unique_ptr<Peer>> peers;
  for (int i = 0; i < 5; ++i) {
    peers.push_back(std::make_unique<Peer>(srv_->Addr()));
    ASSERT_TRUE(peers.back()->Send("GET /ticker HTTP/1.1\r\nHost: t\r\n\r\n"));
    ASSERT_TRUE(peers.back()->ReadUntil("tick"));
  }
  srv_->Shutdown(std::chrono::milliseconds(100));
  for (auto& p : peers) EXPECT_TRUE(p->ReadToEnd());
}

// Without the watcher (a server that opts out) a closed client is noticed only by a failed write.
TEST_F(StreamTest, WatcherCanBeLeftOut) {
  Options o;
  o.watchPeerClose = false;
  Start(o);
  Peer p(srv_->Addr());
  ASSERT_TRUE(p.Send("GET /ticker HTTP/1.1\r\nHost: t\r\n\r\n"));
  ASSERT_TRUE(p.ReadUntil("tick"));
  p.Close();
  EXPECT_EQ(Ended(), "write");
}

// A source whose length is not known yet: its pieces go out chunked on HTTP/1.1 (the last chunk
// after its end, the connection kept), until the close on HTTP/1.0, and a source that fails cuts
// the connection before the last chunk, so no client takes the part for the whole.
TEST(SourceUntilEnd, ChunkedClosedOrCut) {
  class Pieces final : public BodySource {
   public:
    explicit Pieces(bool fail) : fail_(fail) {}
    uint64_t Size() const override { return 0; }
    Result<size_t> ReadAt(uint64_t offset, std::span<uint8_t> out) const override {
      static constexpr std::string_view kText = "alpha-beta-gamma";
      if (fail_ && offset >= 6) return Fail(Error("source failed"));
      if (offset >= kText.size()) return size_t{0};
      const size_t n = std::min<size_t>({out.size(), 6, size_t(kText.size() - offset)});
      std::memcpy(out.data(), kText.data() + offset, n);
      return n;
    }

   private:
    bool fail_;
  };
  Server srv(
      [](Request& r) {
        Response w;
        w.source = std::make_shared<Pieces>(r.Path() == "/fail");
        w.sourceUntilEnd = true;
        return w;
      },
      Options{});
  auto l = ListenTCP("127.0.0.1:0");
  ASSERT_TRUE(l) << l.error().message();
  srv.Start(std::move(*l));

  Peer chunked(srv.Addr());
  ASSERT_TRUE(chunked.Send("GET / HTTP/1.1\r\nHost: x\r\n\r\nGET / HTTP/1.1\r\nHost: x\r\n\r\n"));
  // The first answer ends with its last chunk and the connection serves the second.
  const std::string one = "6\r\nalpha-\r\n6\r\nbeta-g\r\n4\r\namma\r\n0\r\n\r\n";
  ASSERT_TRUE(chunked.ReadUntil(one + "HTTP/1.1 200"));
  EXPECT_NE(chunked.In().find("Transfer-Encoding: chunked"), std::string::npos) << chunked.In();
  EXPECT_EQ(chunked.In().find("Content-Length"), std::string::npos) << chunked.In();

  Peer old(srv.Addr());
  ASSERT_TRUE(old.Send("GET / HTTP/1.0\r\n\r\n"));
  ASSERT_TRUE(old.ReadToEnd());
  EXPECT_TRUE(old.In().ends_with("\r\n\r\nalpha-beta-gamma")) << old.In();
  EXPECT_EQ(old.In().find("chunked"), std::string::npos) << old.In();

  Peer cut(srv.Addr());
  ASSERT_TRUE(cut.Send("GET /fail HTTP/1.1\r\nHost: x\r\n\r\n"));
  ASSERT_TRUE(cut.ReadToEnd());
  EXPECT_TRUE(cut.In().ends_with("6\r\nalpha-\r\n")) << cut.In();
  srv.Stop();
}

}  // namespace
}  // namespace kwo::http
