// The HTTP server over the TLS port: handshakes, reads and writes run on the event loop, so
// clients that stall their request or never read their answers cost no thread, are cut at the
// same deadlines as plain clients, and never keep an honest client from being served.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "http/raw_client.h"
#include "net/tcp.h"
#include "support/time_scale.h"
#include "tls_rig.h"

namespace kwo::relay {
namespace {

using namespace std::chrono_literals;
using http::testing::ThreadsOfThisProcess;
using kwo::testing::Scaled;

// From four addresses, clients that finish their handshake and then stall their request head, and
// clients that ask for a large answer and never read: none of them holds a thread, an honest TLS
// client from another address is served meanwhile, each time, and every one of them is cut at its
// deadline (the head's, or the write's).
TEST(TLSOnTheLoop, StalledHeadsAndSilentReadersHoldNoThreadAndAreCut) {
  http::Options o;
  o.readHeaderTimeout = 1s;
  o.streamWriteTimeout = 1s;
  o.queueTimeout = 2s;
  o.handlerThreads = 8;
  // Every answer is made on the loop: the process's threads are the loop's, whatever comes.
  o.quickRoute = [](std::string_view, std::string_view) { return true; };
  TLSRig rig(o);
  ASSERT_EQ(rig.Get("127.0.0.9").first, 200);
  const size_t threadsBefore = ThreadsOfThisProcess();

  std::vector<std::unique_ptr<net::Conn>> attackers;
  for (int a = 2; a <= 5; ++a) {
    const std::string from = "127.0.0." + std::to_string(a);
    for (int i = 0; i < 6; ++i) {
      auto stalled = rig.Dial(from);
      ASSERT_TRUE(stalled);
      ASSERT_TRUE(stalled->Write(AsBytes(std::string_view("GET / HTTP/1.1\r\nHo"))));
      attackers.push_back(std::move(stalled));
      auto silent = rig.Dial(from, 4096);
      ASSERT_TRUE(silent);
      ASSERT_TRUE(silent->Write(AsBytes(std::string_view("GET /endless HTTP/1.1\r\nHost: t\r\n\r\n"))));
      attackers.push_back(std::move(silent));
    }
  }
  std::this_thread::sleep_for(200ms);
  for (int i = 0; i < 10; ++i) {
    const auto [status, body] = rig.Get("127.0.0.9");
    EXPECT_EQ(status, 200) << i;
    EXPECT_EQ(body, "tls ok") << i;
  }
  EXPECT_LE(ThreadsOfThisProcess(), threadsBefore + 2);
  // The attackers' connections are closed by the server, not left waiting on them.
  EXPECT_TRUE(rig.OpenFallsTo(0)) << rig.srv->Counts().open << " still open";
}

// A handshake that trickles in, a byte at a time, is cut at the handshake's deadline from its
// accept, however its bytes keep coming; a garbage handshake is closed at once; and a client is
// served meanwhile.
TEST(TLSOnTheLoop, HandshakesRunUnderTheirOwnDeadline) {
  http::Options o;
  o.handshakeTimeout = 1s;
  TLSRig rig(o);
  auto trickle = rig.Raw("127.0.0.2");
  ASSERT_TRUE(trickle);
  const uint8_t hello[] = {0x16, 0x03, 0x01, 0x00, 0xf0, 0x01};
  auto garbage = rig.Raw("127.0.0.3");
  ASSERT_TRUE(garbage);
  ASSERT_TRUE(garbage->Write(Bytes(512, 0x42)));
  bool cut = false;
  for (uint8_t b : hello) {
    if (!trickle->Write(ByteSpan(&b, 1))) {
      cut = true;
      break;
    }
    std::this_thread::sleep_for(300ms);
  }
  trickle->SetReadDeadline(net::DeadlineIn(Scaled(10s)));
  uint8_t buf[64];
  auto n = trickle->Read(buf);
  EXPECT_TRUE(cut || !n) << "a trickled handshake was not cut";
  if (!n) {
    EXPECT_FALSE(Is(n.error(), net::ErrTimeout)) << "not closed at the handshake deadline";
  }
  garbage->SetReadDeadline(net::DeadlineIn(Scaled(10s)));
  auto g = garbage->Read(buf);
  ASSERT_FALSE(g);
  EXPECT_FALSE(Is(g.error(), net::ErrTimeout)) << "a garbage handshake was not closed";
  EXPECT_EQ(rig.Get("127.0.0.4").first, 200);
}

}  // namespace
}  // namespace kwo::relay
