// The TLS port runs each handshake step when its bytes arrive, in the order the loop sees them:
// an address with many handshakes in progress (a NAT, a campus, a carrier's gateway) is served as
// soon as anyone else, whatever a crowd of one-handshake addresses does meanwhile; and a handshake
// that stalls is held to its own deadline from the accept, long enough for a slow honest client,
// and never ended early (so never signed twice) while the table has room.
#include <gtest/gtest.h>

#include <sys/socket.h>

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
using testing::heardFrom;
using testing::readyHellos;
using testing::scaledMs;
using testing::sentHellos;
using testing::servedAfterItsHandshake;

// A crowd of 250 addresses with a stalled handshake each, and one address with twelve in progress.
// Then the crowd asks again from every address, twice, and between its two rounds the busy
// address and a newcomer ask once each: both are answered before most of the crowd's second round,
// as they came, and every one of the busy address's handshakes finishes and is served.
TEST(TLSArrival, AnAddressWithManyHandshakesInProgressIsNotBehindACrowd) {
  http::Options o;
  o.ioThreads = 1;
  o.readHeaderTimeout = Scaled(30s);
  TLSRig rig(o);
  const auto crowdAddr = [](int i) { return "127.0.16." + std::to_string(i % 250 + 1); };
  auto crowd = sentHellos(rig, 250, crowdAddr);
  auto busy = sentHellos(rig, 12, [](int) { return "127.0.0.9"; });
  ASSERT_TRUE(allHeard(crowd));
  ASSERT_TRUE(allHeard(busy));
  auto first = readyHellos(rig, 250, crowdAddr);
  auto again = readyHellos(rig, 1, [](int) { return "127.0.0.9"; });
  auto newcomer = readyHellos(rig, 1, [](int) { return "127.0.17.1"; });
  auto second = readyHellos(rig, 250, crowdAddr);
  ASSERT_EQ(first.size() + second.size(), 500u);
  for (auto& c : first) ASSERT_TRUE(c->Send());
  ASSERT_TRUE(again[0]->Send());
  ASSERT_TRUE(newcomer[0]->Send());
  for (auto& c : second) ASSERT_TRUE(c->Send());
  ASSERT_TRUE(allHeard(again)) << "the busy address's handshake was not answered";
  ASSERT_TRUE(allHeard(newcomer)) << "the newcomer's handshake was not answered";
  EXPECT_LT(heardFrom(second), 125u) << "the busy address waited behind the crowd's later round";
  for (auto& c : busy) EXPECT_TRUE(servedAfterItsHandshake(*c)) << "a handshake of the busy address";
  EXPECT_TRUE(servedAfterItsHandshake(*again[0]));
  EXPECT_TRUE(servedAfterItsHandshake(*newcomer[0]));
}

// A handshake whose client stalls after the server's flight (a phone on a slow link) is held for
// the handshake's own time, not the head's, while a crowd of other handshakes comes and goes, the
// table having room or being near its cap (where heads still trickling in are cut short): it then
// finishes and is served, and was signed for once. A handshake that never finishes is ended at
// that time from its accept.
TEST(TLSArrival, AStalledHandshakeIsHeldToItsOwnDeadline) {
  for (const size_t table : {size_t{1} << 16, size_t{110}}) {
    SCOPED_TRACE(table == 110 ? "a table near its cap" : "a table with room");
    http::Options o;
    o.maxConns = table;
    o.readHeaderTimeout = Scaled(500ms);
    o.readHeaderTimeoutNearCap = Scaled(300ms);
    o.handshakeTimeout = Scaled(1500ms);
    o.unfinishedRequestGrace = Scaled(300ms);
    TLSRig rig(o);
    auto slow = sentHellos(rig, 1, [](int) { return "127.0.0.9"; });
    auto stalled = sentHellos(rig, 1, [](int) { return "127.0.0.10"; });
    ASSERT_TRUE(allHeard(slow));
    ASSERT_TRUE(allHeard(stalled));
    const auto accepted = std::chrono::steady_clock::now();
    auto crowd = sentHellos(rig, 100, [](int i) { return "127.0.18." + std::to_string(i + 1); });
    ASSERT_TRUE(allHeard(crowd));
    std::this_thread::sleep_until(accepted + Scaled(750ms));
    EXPECT_TRUE(servedAfterItsHandshake(*slow[0])) << "a slow handshake was ended before its deadline";
    EXPECT_EQ(rig.tls->HandshakesBegun(), 102u) << "a handshake was signed for twice";
    // Past the handshake's time the stalled one has been closed.
    std::this_thread::sleep_until(accepted + Scaled(2s));
    EXPECT_TRUE(stalled[0]->ReadAll(scaledMs(100ms)).ended) << "a stalled handshake outlived its deadline";
  }
}

}  // namespace
}  // namespace kwo::relay
