#include "relay/hello_wait.h"

#include <gtest/gtest.h>

#include <functional>
#include <set>
#include <thread>

#include "base/mutex.h"
#include "net/tcp.h"
#include "relay/mux.h"
#include "relay/ws.h"
#include "support/time_scale.h"

namespace kwo::relay {
namespace {

using namespace std::chrono_literals;

// Polls cond for up to 10 s (scaled).
bool Soon(const std::function<bool()>& cond) {
  const auto until = std::chrono::steady_clock::now() + kwo::testing::Scaled(10s);
  while (std::chrono::steady_clock::now() < until) {
    if (cond()) return true;
    std::this_thread::sleep_for(5ms);
  }
  return cond();
}

// A hello loop with connected loopback pairs: the server ends go into the loop, the test keeps the
// client ends, and the callbacks tell which waits ended and which got their hello.
struct LoopRig {
  std::unique_ptr<net::Listener> listener;
  Mutex mu;
  std::set<const net::Conn*> ended GUARDED_BY(mu), helloed GUARDED_BY(mu);
  std::unique_ptr<HelloLoop> loop;

  explicit LoopRig(HelloLoop::Limits limits) {
    auto l = net::Listen("127.0.0.1:0");
    EXPECT_TRUE(l) << l.error().message();
    listener = std::move(*l);
    auto onHello = [this](std::shared_ptr<net::Conn> c, Bytes, Bytes, EarlyControl, const std::string&) {
      c->Close();
      MutexLock lock(mu);
      helloed.insert(c.get());
    };
    auto onEnd = [this](const std::shared_ptr<net::Conn>& c, const std::string&) {
      MutexLock lock(mu);
      ended.insert(c.get());
    };
    auto started = HelloLoop::Start(limits, onHello, onEnd);
    EXPECT_TRUE(started);
    loop = std::move(*started);
  }

  struct Pair {
    std::unique_ptr<net::Conn> client;
    const net::Conn* server = nullptr;
  };
  // A client connected to a server end that waits on the loop, with buffered as its bytes so far.
  Pair Connect(Bytes buffered = {}) {
    Pair p;
    auto c = net::Dial(listener->Addr(), 5s);
    EXPECT_TRUE(c) << c.error().message();
    auto s = listener->Accept();
    EXPECT_TRUE(s) << s.error().message();
    p.client = std::move(*c);
    std::shared_ptr<net::Conn> server(std::move(*s));
    p.server = server.get();
    loop->Add(server, std::move(buffered), "127.0.0.1");
    return p;
  }
  bool Ended(const Pair& p) {
    return Soon([&] {
      MutexLock lock(mu);
      return ended.contains(p.server);
    });
  }
  bool StillWaiting(const Pair& p) {
    MutexLock lock(mu);
    return !ended.contains(p.server) && !helloed.contains(p.server);
  }
  // A fresh connection whose hello came with its upgrade is still handed on.
  bool HelloPasses() {
    Bytes frame{0x82, 0x80 | 126, 0, 0, 0, 0, 0, 0};  // masked with a zero key
    const Bytes msg = EncodeMuxFrame(kOpHello, 0, Bytes(40, 0x07));
    frame[2] = uint8_t(msg.size() >> 8);
    frame[3] = uint8_t(msg.size());
    Append(frame, msg);
    Pair p = Connect(std::move(frame));
    return Soon([&] {
      MutexLock lock(mu);
      return helloed.contains(p.server);
    });
  }
};

// Every way a wait ends without its hello (its deadline, a full table, the byte budget, the loop's
// close) takes the wait out of the table the loop owns it by; none may read the wait after that.
// The test program fills freed memory with garbage, so a read through a released entry faults.
TEST(HelloLoop, EveryWayAWaitEndsLeavesTheLoopServing) {
  enum class Path { kDeadline, kFullTable, kOverBudget, kClose };
  struct Case {
    const char* name;
    Path path;
    HelloLoop::Limits limits;
  } cases[] = {
      {"deadline", Path::kDeadline, {.wait = 50ms}},
      {"full table", Path::kFullTable, {.wait = 10min, .maxWaits = 2}},
      {"over budget", Path::kOverBudget, {.wait = 10min, .maxBytes = 4096}},
      {"close", Path::kClose, {.wait = 10min}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    LoopRig rig(c.limits);
    auto first = rig.Connect();
    if (c.path != Path::kDeadline) {
      ASSERT_TRUE(Soon([&] { return rig.loop->Waits() == 1; }));
    }
    switch (c.path) {
      case Path::kDeadline:
        break;
      case Path::kFullTable: {
        auto second = rig.Connect();
        auto third = rig.Connect();  // the table holds two: the oldest gives way
        EXPECT_TRUE(rig.Ended(first));
        EXPECT_TRUE(rig.StillWaiting(second) && rig.StillWaiting(third));
        break;
      }
      case Path::kOverBudget: {
        // A frame begun and never finished, longer than the budget.
        Bytes partial{0x82, 0x80 | 126, uint8_t(12000 >> 8), uint8_t(12000 & 0xff), 0, 0, 0, 0};
        partial.resize(partial.size() + 8000, 0x33);
        ASSERT_TRUE(first.client->Write(partial));
        break;
      }
      case Path::kClose:
        rig.loop->Close();
        break;
    }
    EXPECT_TRUE(rig.Ended(first));
    // The client sees its connection closed.
    first.client->SetReadDeadline(net::DeadlineIn(kwo::testing::Scaled(10s)));
    uint8_t buf[64];
    auto n = first.client->Read(buf);
    EXPECT_FALSE(n && *n > 0);
    if (c.path != Path::kClose) {
      EXPECT_TRUE(rig.HelloPasses());
    }
    rig.loop.reset();
  }
}

}  // namespace
}  // namespace kwo::relay
