/*
 * Runs the metrics endpoint on a loopback port and reads it back over a raw HTTP connection,
 * comparing status, headers and body byte for byte. The fixture starts the endpoint before each
 * test and stops it afterwards, while the metric values are globals that outlive both. A test that
 * stores a value must therefore set it back to zero, or later comparisons with the zero body fail.
 * The last test drives Start and Stop itself to cover a busy port and a repeated start.
 */
#include "metrics/metrics.h"

#include <gtest/gtest.h>

#include "http/raw_client.h"
#include "http/server.h"

namespace kwo::metrics {
namespace {

using http::testing::RawClient;

// The whole answer while every value is zero. It is compared as one string, so the order of
// metrics, the help text and the final newline all count, and a metric added to the endpoint needs
// its three lines here at the same position.
constexpr const char* kZeroBody =
    "# HELP kwo_p2p_peer_count Number of active P2P peers\n"
    "# TYPE kwo_p2p_peer_count gauge\n"
    "kwo_p2p_peer_count 0\n"
    "# HELP kwo_chain_height Current best chain height\n"
    "# TYPE kwo_chain_height gauge\n"
    "kwo_chain_height 0\n"
    "# HELP kwo_mempool_txs Number of txs in mempool\n"
    "# TYPE kwo_mempool_txs gauge\n"
    "kwo_mempool_txs 0\n"
    "# HELP kwo_mempool_bytes Total mempool bytes\n"
    "# TYPE kwo_mempool_bytes gauge\n"
    "kwo_mempool_bytes 0\n"
    "# HELP kwo_mempool_evicted_total Total txs evicted from mempool\n"
    "# TYPE kwo_mempool_evicted_total counter\n"
    "kwo_mempool_evicted_total 0\n"
    "# HELP kwo_mempool_rejected_lowfee_total Total txs rejected for low fee\n"
    "# TYPE kwo_mempool_rejected_lowfee_total counter\n"
    "kwo_mempool_rejected_lowfee_total 0\n"
    "# HELP kwo_p2p_tx_ratelimit_drops_total Total tx messages dropped by per-peer rate limiting\n"
    "# TYPE kwo_p2p_tx_ratelimit_drops_total counter\n"
    "kwo_p2p_tx_ratelimit_drops_total 0\n"
    "# HELP kwo_p2p_tx_ratelimit_active_peers Number of peers currently rate-limited for tx spam\n"
    "# TYPE kwo_p2p_tx_ratelimit_active_peers gauge\n"
    "kwo_p2p_tx_ratelimit_active_peers 0\n"
    "# HELP kwo_p2p_hardbans_total Total hard bans issued (24h ban)\n"
    "# TYPE kwo_p2p_hardbans_total counter\n"
    "kwo_p2p_hardbans_total 0\n"
    "# HELP kwo_p2p_hardban_rejects_total Total connections rejected due to active hard bans\n"
    "# TYPE kwo_p2p_hardban_rejects_total counter\n"
    "kwo_p2p_hardban_rejects_total 0\n"
    "# HELP kwo_p2p_hardban_active_ips Number of currently active hard-banned IPs\n"
    "# TYPE kwo_p2p_hardban_active_ips gauge\n"
    "kwo_p2p_hardban_active_ips 0\n"
    "# HELP kwo_p2p_hardban_active_cidr24 Number of currently active hard-banned IPv4 /24 ranges\n"
    "# TYPE kwo_p2p_hardban_active_cidr24 gauge\n"
    "kwo_p2p_hardban_active_cidr24 0\n"
    "# HELP kwo_p2p_getaddr_sent_total Total getaddr requests sent\n"
    "# TYPE kwo_p2p_getaddr_sent_total counter\n"
    "kwo_p2p_getaddr_sent_total 0\n"
    "# HELP kwo_p2p_getaddr_served_total Total getaddr requests served\n"
    "# TYPE kwo_p2p_getaddr_served_total counter\n"
    "kwo_p2p_getaddr_served_total 0\n"
    "# HELP kwo_p2p_addr_received_total Total addr entries received\n"
    "# TYPE kwo_p2p_addr_received_total counter\n"
    "kwo_p2p_addr_received_total 0\n"
    "# HELP kwo_p2p_addr_sent_total Total addr entries sent\n"
    "# TYPE kwo_p2p_addr_sent_total counter\n"
    "kwo_p2p_addr_sent_total 0\n"
    "# HELP kwo_p2p_addr_stored_total Total addr entries stored into AddrMan\n"
    "# TYPE kwo_p2p_addr_stored_total counter\n"
    "kwo_p2p_addr_stored_total 0\n"
    "# HELP kwo_p2p_addr_dropped_total Total addr entries dropped (invalid/overlimit)\n"
    "# TYPE kwo_p2p_addr_dropped_total counter\n"
    "kwo_p2p_addr_dropped_total 0\n";

// The blank line ends the headers, and Content-Length: 0 tells the server that no body follows,
// even for POST.
std::string Request(std::string_view method, std::string_view target) {
  return std::string(method) + " " + std::string(target) + " HTTP/1.1\r\nHost: t\r\nContent-Length: 0\r\n\r\n";
}

class MetricsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Port 0 lets the system pick a free port, so tests do not collide; Addr() then gives the
    // address to connect to. A failed assertion here makes gtest skip the test body but still run
    // TearDown.
    Status st = Start("127.0.0.1:0");
    ASSERT_TRUE(st) << st.error().message();
  }
  void TearDown() override { Stop(); }
  // Opens a new connection for each request. It uses EXPECT because gtest's ASSERT macros return
  // without a value and so cannot be used in a function that returns one; a failed read yields an
  // empty Reply.
  http::testing::Reply Ask(std::string_view method, std::string_view target) {
    RawClient c(Addr());
    EXPECT_TRUE(c.Send(Request(method, target)));
    auto r = c.Read();
    EXPECT_TRUE(r);
    return r ? *r : http::testing::Reply{};
  }
};

TEST_F(MetricsTest, ZeroBodyForAnyMethod) {
  // HEAD2 is not a standard method, so its full answer shows that the method is not looked at.
  // Plain HEAD would not do here, since HTTP gives its reply no body.
  for (const char* method : {"GET", "POST", "HEAD2"}) {
    const auto r = Ask(method, "/metrics");
    EXPECT_EQ(r.status, 200) << method;
    EXPECT_EQ(r.headers.at("content-type"), "text/plain; charset=utf-8");
    EXPECT_EQ(r.body, kZeroBody) << method;
  }
}

TEST_F(MetricsTest, OtherPathsAreNotFound) {
  // The path must match exactly: a trailing slash, a longer name or another letter case is not
  // found.
  for (const char* target : {"/metrics/", "/", "/metricsx", "/Metrics"}) {
    const auto r = Ask("GET", target);
    EXPECT_EQ(r.status, 404) << target;
    EXPECT_FALSE(r.body.empty());
  }
}

TEST_F(MetricsTest, BodyShowsStoredValues) {
  ChainHeight.store(123456);
  // A negative number shows that the value is kept and printed as signed, even for a metric of
  // type counter.
  P2PAddrDroppedTotal.store(-3);
  PeersCount.store(8);
  const auto r = Ask("GET", "/metrics");
  // The reply is already held in r, so the globals are reset before any check, and the last
  // request of this test can expect the zero body again.
  ChainHeight.store(0);
  P2PAddrDroppedTotal.store(0);
  PeersCount.store(0);
  // The leading newline ties the match to a whole sample line, not to the end of a HELP or TYPE
  // line.
  EXPECT_NE(r.body.find("\nkwo_chain_height 123456\n"), std::string::npos);
  EXPECT_NE(r.body.find("\nkwo_p2p_addr_dropped_total -3\n"), std::string::npos);
  // rfind with position 0 can only match at the very start, so this checks that the peer count
  // block opens the body.
  EXPECT_EQ(r.body.rfind("# HELP kwo_p2p_peer_count Number of active P2P peers\n# TYPE kwo_p2p_peer_count "
                         "gauge\nkwo_p2p_peer_count 8\n",
                         0),
            0u);
  // Nothing is cached: a later answer shows the later values.
  EXPECT_EQ(Ask("GET", "/metrics").body, kZeroBody);
}

TEST_F(MetricsTest, HeldPortIsAListenError) {
  // The fixture's endpoint has to go first; otherwise Start would fail with ErrAlreadyStarted and
  // never try the busy port.
  Stop();
  auto other = http::ListenTCP("127.0.0.1:0");
  ASSERT_TRUE(other) << other.error().message();
  const std::string busy = (*other)->Addr();
  Status st = Start(busy);
  ASSERT_FALSE(st);
  EXPECT_NE(st.error().message().find("address already in use"), std::string::npos) << st.error().message();
  // A failed Start leaves no address behind, nor does it count as started, as the successful Start
  // below shows.
  EXPECT_EQ(Addr(), "");
  (*other)->Close();
  // Once the port is free the endpoint serves again, and a second Start is refused.
  Status again = Start("127.0.0.1:0");
  ASSERT_TRUE(again) << again.error().message();
  EXPECT_TRUE(Start("127.0.0.1:0").error().Is(ErrAlreadyStarted));
}

}  // namespace
}  // namespace kwo::metrics
