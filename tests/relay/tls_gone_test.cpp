// The TLS port against clients that go away or steer who gives way: a client that resets while
// its connection waits for room gives its descriptor back at once, and one that reset (or ended)
// before its first step is never signed for; room is taken from the handshake open the longest
// since its accept, never from one whose client is merely silent while others trickle bytes; and a
// first flight that finds no room, in the whole budget or in its address's share, waits in its
// socket, never held over the budget.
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

// Connections waiting for room in a full budget, whose clients then reset: each gives its
// descriptor, its place and its bytes back at once, long before any deadline of the server's.
TEST(TLSGone, AClientThatResetsWhileItWaitsFreesItsDescriptorAtOnce) {
  http::Options o;
  o.ioThreads = 1;
  o.memoryBudget = 1u << 20;
  o.memoryPerAddr = 1u << 20;
  o.handshakeTimeout = Scaled(60s);
  o.roomWaitTimeout = Scaled(60s);
  o.unfinishedRequestGrace = Scaled(60s);
  TLSRig rig(o);
  // The address's first handshakes are under way and stalled: the whole budget.
  auto begun = hellos(rig, 30, "127.0.7.1");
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

// A client whose first flight came whole and who then reset (or ended) before the server got to
// it: its bytes can still be read, but it is gone, so nothing is made or signed for it. The table
// of one place is held meanwhile, so the client's connection waits in the kernel's queue with its
// flight and its end.
TEST(TLSGone, AClientGoneBeforeItsFirstStepIsNeverSignedFor) {
  for (const bool resets : {true, false}) {
    SCOPED_TRACE(resets ? "reset" : "orderly end");
    http::Options o;
    o.maxConns = 1;
    o.unfinishedRequestGrace = Scaled(60s);
    TLSRig rig(o);
    auto holder = hellos(rig, 1, "127.0.11.1");
    ASSERT_TRUE(allHeard(holder));
    ASSERT_EQ(rig.tls->HandshakesBegun(), 1u);
    auto gone = hellos(rig, 1, "127.0.11.2");
    ASSERT_EQ(gone.size(), 1u);
    if (resets) {
      reset(gone[0]);
    } else {
      ASSERT_EQ(::shutdown(gone[0]->Fd(), SHUT_WR), 0);
    }
    std::this_thread::sleep_for(Scaled(200ms));
    // The place comes back: the gone client's connection is accepted and read.
    holder.clear();
    ASSERT_TRUE(rig.OpenFallsTo(0));
    std::this_thread::sleep_for(Scaled(200ms));
    ASSERT_TRUE(rig.OpenFallsTo(0));
    EXPECT_EQ(rig.tls->HandshakesBegun(), 1u) << "a flight was made for a client already gone";
    // And the port goes on serving.
    EXPECT_EQ(rig.Get("127.0.0.9").first, 200);
  }
}

// A budget of 1 MiB (about 19 handshakes' state), a share of 512 KiB, one loop thread, and
// handshakes that may give way for room once they are a few hundred milliseconds old.
http::Options fullBudgetOptions() {
  http::Options o;
  o.ioThreads = 1;
  o.memoryBudget = 1u << 20;
  o.memoryPerAddr = 512u << 10;
  o.handshakeTimeout = Scaled(20s);
  o.unfinishedRequestGrace = Scaled(300ms);
  return o;
}

// Sleeps past fullBudgetOptions' grace.
void pastTheGrace() { std::this_thread::sleep_for(Scaled(500ms)); }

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
  pastTheGrace();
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
  pastTheGrace();
  auto newcomer = hellos(rig, 1, "127.0.13.1");
  ASSERT_TRUE(allHeard(newcomer)) << "the newcomer waited for room";
  for (auto& c : two) EXPECT_TRUE(servedAfterItsHandshake(*c)) << "a handshake of the address with a few connections";
  EXPECT_TRUE(crowd[0]->ReadAll(scaledMs(100ms)).ended) << "room did not come from the oldest handshake";
  ::close(third);
}

// First flights of 16,000 bytes each (a 16 KiB record less its end, so no step can be taken),
// more than there is room for: in the whole budget (from many addresses), or in one address's
// share while the whole budget has plenty. What the server holds stays within that bound: the rest
// waits in the sockets, for room or its end. A fresh address is served meanwhile (room comes back
// by age from flights past their grace, in a full budget).
TEST(TLSBudget, FirstFlightsAreNeverHeldOverTheBudget) {
  struct Case {
    const char* name;
    uint64_t budget;
    uint64_t perAddr;
    bool oneAddress;
  };
  for (const Case& tc : {Case{"the whole budget", 1u << 20, 1u << 20, false},
                         Case{"an address's share", 64u << 20, 1u << 20, true}}) {
    SCOPED_TRACE(tc.name);
    http::Options o;
    o.ioThreads = 1;
    o.memoryBudget = tc.budget;
    o.memoryPerAddr = tc.perAddr;
    o.handshakeTimeout = Scaled(20s);
    o.roomWaitTimeout = Scaled(20s);
    o.unfinishedRequestGrace = Scaled(300ms);
    TLSRig rig(o);
    std::string flight = "\x16\x03\x01\x40\x00";
    flight += std::string(16000 - flight.size(), '\0');
    std::vector<int> flights;
    for (int i = 0; i < 100; ++i) {
      const int fd = rig.RawFd(tc.oneAddress ? "127.0.10.1" : "127.0.10." + std::to_string(i + 1));
      ASSERT_GE(fd, 0);
      ASSERT_EQ(::send(fd, flight.data(), flight.size(), MSG_NOSIGNAL), ssize_t(flight.size()));
      flights.push_back(fd);
    }
    std::this_thread::sleep_for(Scaled(500ms));
    const uint64_t bound = std::min(tc.budget, tc.perAddr);
    EXPECT_LE(rig.srv->Counts().held, bound);
    EXPECT_EQ(rig.Get("127.0.0.9").first, 200);
    // (Bytes of connections closed to make room count until their owners have let them go.)
    const auto until = std::chrono::steady_clock::now() + Scaled(1s);
    while (rig.srv->Counts().held > tc.budget && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(10ms);
    EXPECT_LE(rig.srv->Counts().held, tc.budget);
    for (int fd : flights) ::close(fd);
  }
}

}  // namespace
}  // namespace kwo::relay
