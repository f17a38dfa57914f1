// The TLS port against clients that go away or steer who gives way: a client that resets while
// its connection waits (for a handshake turn, for room) gives its descriptor back at once; room is
// taken from the handshake open the longest since its accept, never from one whose client is
// merely silent while others trickle bytes; and a first flight that finds the budget full waits
// for room or ends, never held over the budget.
#include <gtest/gtest.h>

#include <dirent.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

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
using testing::oneHandshakeEach;
using testing::scaledMs;
using testing::sentHellos;
using testing::servedAfterItsHandshake;

// Descriptors this process holds (the server's and the test's own clients').
size_t openDescriptors() {
  size_t n = 0;
  if (DIR* d = ::opendir("/proc/self/fd")) {
    while (::readdir(d) != nullptr) ++n;
    ::closedir(d);
  }
  return n;
}

// Whether the process's descriptors come down to at most n within `within`.
bool descriptorsFallTo(size_t n, std::chrono::nanoseconds within) {
  const auto until = std::chrono::steady_clock::now() + within;
  while (openDescriptors() > n) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(10ms);
  }
  return true;
}

// Ends a client's socket with a reset (no orderly end), as a client that gives up does.
void reset(std::unique_ptr<RecordClient>& c) {
  const linger abort{.l_onoff = 1, .l_linger = 0};
  (void)::setsockopt(c->Fd(), SOL_SOCKET, SO_LINGER, &abort, sizeof abort);
  c.reset();
}

std::vector<std::unique_ptr<RecordClient>> hellos(const TLSRig& rig, int n, const std::string& from) {
  return sentHellos(rig, n, [&](int) { return from; });
}

// Connections waiting for their handshake's first turn (their address at its bound of handshakes
// in progress), or for room in a full budget, whose clients then reset: each gives its
// descriptor, its place and its bytes back at once, long before any deadline of the server's.
TEST(TLSGone, AClientThatResetsWhileItWaitsFreesItsDescriptorAtOnce) {
  struct Case {
    const char* name;
    size_t handshakesPerAddr;
    uint64_t budget;
  };
  for (const Case& tc : {Case{"waiting for its turn", 1, 256u << 20}, Case{"waiting for room", 1000, 1u << 20}}) {
    SCOPED_TRACE(tc.name);
    http::Options o;
    o.ioThreads = 1;
    o.maxHandshakesPerAddr = tc.handshakesPerAddr;
    o.memoryBudget = tc.budget;
    o.memoryPerAddr = tc.budget;
    o.readHeaderTimeout = Scaled(60s);
    o.handshakeQueueTimeout = Scaled(60s);
    o.roomWaitTimeout = Scaled(60s);
    o.unfinishedRequestGrace = Scaled(60s);
    TLSRig rig(o);
    // The address's first handshakes are under way and stalled (its bound, or the whole budget).
    auto begun = hellos(rig, tc.handshakesPerAddr == 1 ? 1 : 30, "127.0.7.1");
    std::vector<std::unique_ptr<RecordClient>> first;
    first.push_back(std::move(begun[0]));
    ASSERT_TRUE(allHeard(first));
    std::this_thread::sleep_for(Scaled(300ms));
    const size_t before = openDescriptors();
    const size_t openBefore = rig.srv->Counts().open;
    auto waiting = hellos(rig, 40, "127.0.7.1");
    ASSERT_EQ(waiting.size(), 40u);
    std::this_thread::sleep_for(Scaled(300ms));
    ASSERT_EQ(rig.srv->Counts().open, openBefore + 40) << "the waiting connections were not all accepted";
    for (auto& c : waiting) reset(c);
    EXPECT_TRUE(descriptorsFallTo(before, Scaled(1s))) << openDescriptors() - before << " descriptors still held";
    EXPECT_EQ(rig.srv->Counts().open, openBefore);
    // The stalled one is still served.
    ASSERT_TRUE(first[0]->Handshake(scaledMs(10s)));
  }
}

// A budget of 1 MiB (about 19 handshakes' state), a share of 512 KiB, one loop thread, and no
// request's own giving way within the test.
http::Options fullBudgetOptions() {
  http::Options o;
  o.ioThreads = 1;
  o.memoryBudget = 1u << 20;
  o.memoryPerAddr = 512u << 10;
  o.readHeaderTimeout = Scaled(20s);
  o.unfinishedRequestGrace = Scaled(30s);
  return o;
}

// Every address within its part of a full budget, each holding one handshake: the crowd's clients
// trickle a byte of a record they never finish, the honest client is silent while it works out
// its answer (a phone on a slow link). A newcomer short of room takes it from the handshake open
// the longest since its accept, a crowd's; the honest handshake, younger, finishes and is served.
TEST(TLSRoom, ATrickledByteBuysNoPlace) {
  TLSRig rig(fullBudgetOptions());
  auto crowd = oneHandshakeEach(rig, 18, "127.0.8.");
  auto honest = hellos(rig, 1, "127.0.0.9");
  ASSERT_TRUE(allHeard(honest));
  // A record begun (a header announcing 16 KiB), then a byte of it from each of the crowd every
  // 20 ms: the honest client, silent meanwhile, is the one whose last byte is oldest.
  for (auto& c : crowd) ASSERT_EQ(::send(c->Fd(), "\x17\x03\x03\x40\x00", 5, MSG_NOSIGNAL), 5);
  for (int round = 0; round < 10; ++round) {
    std::this_thread::sleep_for(20ms);
    for (auto& c : crowd) (void)::send(c->Fd(), "x", 1, MSG_NOSIGNAL);
  }
  auto newcomer = hellos(rig, 1, "127.0.9.1");
  ASSERT_TRUE(allHeard(newcomer)) << "the newcomer waited for room";
  EXPECT_TRUE(servedAfterItsHandshake(*honest[0])) << "the honest handshake";
  // Room came from the crowd's oldest.
  EXPECT_TRUE(crowd[0]->ReadAll(scaledMs(100ms)).ended);
}

// A full budget of addresses with one handshake each, and an address with a few connections at
// once (two handshakes under way and a third connection's first record begun: a browser, or a NAT
// with two phones): a newcomer short of room takes it from the handshake open the longest, never
// from that address for holding more than one-connection addresses do.
TEST(TLSRoom, AnAddressWithAFewConnectionsAtOnceKeepsThem) {
  TLSRig rig(fullBudgetOptions());
  auto crowd = oneHandshakeEach(rig, 17, "127.0.12.");
  auto two = hellos(rig, 2, "127.0.0.9");
  ASSERT_TRUE(allHeard(two));
  const int third = rig.RawFd("127.0.0.9");
  ASSERT_GE(third, 0);
  std::string begun = "\x16\x03\x01\x40\x00";
  begun += std::string(4000, '\0');
  ASSERT_EQ(::send(third, begun.data(), begun.size(), MSG_NOSIGNAL), ssize_t(begun.size()));
  std::this_thread::sleep_for(Scaled(200ms));
  auto newcomer = hellos(rig, 1, "127.0.13.1");
  ASSERT_TRUE(allHeard(newcomer)) << "the newcomer waited for room";
  for (auto& c : two) EXPECT_TRUE(servedAfterItsHandshake(*c)) << "a handshake of the address with a few connections";
  EXPECT_TRUE(crowd[0]->ReadAll(scaledMs(100ms)).ended) << "room did not come from the oldest handshake";
  ::close(third);
}

// First flights of a whole 16 KiB record each from connections that wait for their first turn
// (their address at its bound), more than the budget holds: what the server holds stays within the
// budget (the rest waits in the sockets, for room or its end), and a fresh address is served.
TEST(TLSBudget, FirstFlightsAreNeverHeldOverTheBudget) {
  http::Options o;
  o.ioThreads = 1;
  o.memoryBudget = 1u << 20;
  o.memoryPerAddr = 1u << 20;
  o.maxHandshakesPerAddr = 1;
  o.readHeaderTimeout = Scaled(20s);
  o.handshakeQueueTimeout = Scaled(20s);
  o.roomWaitTimeout = Scaled(20s);
  TLSRig rig(o);
  auto begun = hellos(rig, 1, "127.0.10.1");
  ASSERT_TRUE(allHeard(begun));
  std::string record = "\x16\x03\x01\x40\x00";
  record += std::string(16384, '\0');
  std::vector<int> flights;
  for (int i = 0; i < 100; ++i) {
    const int fd = rig.RawFd("127.0.10.1");
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::send(fd, record.data(), record.size(), MSG_NOSIGNAL), ssize_t(record.size()));
    flights.push_back(fd);
  }
  std::this_thread::sleep_for(Scaled(500ms));
  EXPECT_LE(rig.srv->Counts().held, o.memoryBudget);
  EXPECT_EQ(rig.Get("127.0.0.9").first, 200);
  EXPECT_LE(rig.srv->Counts().held, o.memoryBudget);
  for (int fd : flights) ::close(fd);
}

}  // namespace
}  // namespace kwo::relay
