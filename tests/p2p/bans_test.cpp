// Hard bans by IP and /24, and trusted seed peers, on a fake clock.
#include <gtest/gtest.h>

#include "node_support.h"

using namespace kwo;
using namespace kwo::p2p;
using namespace kwo::p2p::testing;
using std::chrono::hours;
using std::chrono::minutes;

namespace {

// A bare node on a fake clock, with its console lines captured. Members are built from top to
// bottom, so clock and params must stay above n, which is constructed from both.
class BanTest : public ::testing::Test {
 protected:
  BudgetScope budgets;
  ManualClock clock{T0()};
  params::ChainParams params;
  std::unique_ptr<Node> n = BareNode(&params, clock);
  ConsoleCapture console;

  void Ban(const std::string& ip) { n->recordHardBan(ip, ip24Of(ip), "score"); }
};

TEST_F(BanTest, ThirdDistinctIPOfASlash24Escalates) {
  Ban("10.1.2.3");
  Ban("10.1.2.4");
  // This address is never banned itself, so the answer depends on the /24 alone.
  EXPECT_FALSE(n->isHardBanned("10.1.2.9", "10.1.2"));
  EXPECT_TRUE(console.lines.empty());
  // The first two bans are 59 minutes old when the third arrives, still inside the hour, so three
  // distinct addresses count.
  clock.Advance(minutes(59));
  Ban("10.1.2.5");
  ASSERT_EQ(console.lines.size(), 1u);
  EXPECT_EQ(console.lines[0], "peer hardban /24 escalate ip24=10.1.2 distinct=3 trigger=score\n");
  EXPECT_TRUE(n->isHardBanned("10.1.2.9", "10.1.2"));  // never banned itself
  EXPECT_FALSE(n->isHardBanned("10.1.3.9", "10.1.3"));
  auto st = n->HardBanStats();
  EXPECT_EQ(st.total, 3u);
  EXPECT_EQ(st.activeIPs, 3u);
  EXPECT_EQ(st.activeCIDR24, 1u);
}

TEST_F(BanTest, OneIPBannedThriceIsOneDistinctIP) {
  for (int i = 0; i < 3; ++i) Ban("10.1.2.3");
  EXPECT_TRUE(console.lines.empty());
  EXPECT_FALSE(n->isHardBanned("10.1.2.4", "10.1.2"));
  // The total counts bans recorded, not addresses, so repeats raise it while the distinct count
  // stays at one.
  EXPECT_EQ(n->HardBanStats().total, 3u);
}

TEST_F(BanTest, BansOlderThanAnHourDoNotCount) {
  Ban("10.1.2.3");
  // At minute 61 the first ban has left the hour, so the two that follow make two distinct
  // addresses, one short of a /24 ban.
  clock.Advance(minutes(61));
  Ban("10.1.2.4");
  Ban("10.1.2.5");
  EXPECT_TRUE(console.lines.empty());
  EXPECT_FALSE(n->isHardBanned("10.1.2.9", "10.1.2"));
}

TEST_F(BanTest, BanInsideABannedSlash24LeavesItsRecord) {
  Ban("10.1.2.3");
  Ban("10.1.2.4");
  Ban("10.1.2.5");
  Ban("10.1.2.6");  // inside the banned /24: its own 24 h and the total only
  EXPECT_EQ(console.lines.size(), 1u);
  {
    NodeLock lock(n->banMu);
    // The fourth address is not added to the record. The lock covers only this look at the map and
    // is released before the stats are read.
    EXPECT_EQ(n->banCIDR24Recent["10.1.2"].size(), 3u);
  }
  EXPECT_EQ(n->HardBanStats().total, 4u);
  EXPECT_EQ(n->HardBanStats().activeIPs, 4u);
}

TEST_F(BanTest, MappedAndPlainIPv6) {
  EXPECT_EQ(ip24Of("[::ffff:10.1.2.3]:9000"), "10.1.2");
  // Mapped addresses count as their IPv4 form, so two mapped and one plain make three distinct
  // addresses in 10.1.2.
  Ban("::ffff:10.1.2.3");
  Ban("::ffff:10.1.2.4");
  Ban("10.1.2.5");
  EXPECT_EQ(console.lines.size(), 1u);
  // Plain IPv6 has no /24, so ip24Of gives "" and the ban covers this one address: its neighbour
  // stays free and no further group ban appears.
  n->recordHardBan("2001:db8::1", ip24Of("2001:db8::1"), "score");
  EXPECT_TRUE(n->isHardBanned("2001:db8::1", ""));
  EXPECT_FALSE(n->isHardBanned("2001:db8::2", ""));
  EXPECT_EQ(n->HardBanStats().activeCIDR24, 1u);
}

TEST_F(BanTest, BansEndAfterADay) {
  Ban("10.1.2.3");
  Ban("10.1.2.4");
  Ban("10.1.2.5");
  Ban("192.0.2.1");
  // One second short of 24 hours the bans still hold. Two seconds later they are one second past
  // it and gone, while the total keeps counting them.
  clock.Advance(hours(24) - std::chrono::seconds(1));
  EXPECT_TRUE(n->isHardBanned("10.1.2.9", "10.1.2"));
  EXPECT_TRUE(n->isHardBanned("192.0.2.1", ""));
  clock.Advance(std::chrono::seconds(2));
  auto st = n->HardBanStats();  // drops what expired
  EXPECT_EQ(st.activeIPs, 0u);
  EXPECT_EQ(st.activeCIDR24, 0u);
  EXPECT_EQ(st.total, 4u);
  EXPECT_FALSE(n->isHardBanned("10.1.2.9", "10.1.2"));
  NodeLock lock(n->banMu);
  EXPECT_TRUE(n->bannedIPUntil.empty());
  EXPECT_EQ(n->banCIDR24Recent.count("10.1.2"), 0u);  // dropped with the /24's ban
  EXPECT_EQ(n->banCIDR24Recent.count("192.0.2"), 1u);  // its /24 was never banned: the record stays
}

TEST_F(BanTest, RebanRestartsTheDayAndCountsRejects) {
  Ban("192.0.2.1");
  clock.Advance(hours(20));
  Ban("192.0.2.1");
  // Thirty hours after the first ban, which alone would have ended at 24. The second, made at hour
  // 20, runs until hour 44.
  clock.Advance(hours(10));
  EXPECT_TRUE(n->isHardBanned("192.0.2.1", ""));
  n->noteHardBanReject();
  EXPECT_EQ(n->HardBanStats().rejects, 1u);
  n->recordHardBan("", "", "x");  // nothing recorded
  EXPECT_EQ(n->HardBanStats().total, 2u);
}

// Mapped IPv6 gives the IPv4 prefix. Plain IPv6, host names, relay names and an octet with a
// leading zero such as 02 give "".
TEST(Ip24, Table) {
  struct Case {
    const char* addr;
    const char* want;
  } cases[] = {{"10.1.2.3:9000", "10.1.2"}, {"10.1.2.3", "10.1.2"}, {"1.02.3.4", ""},
               {"[::ffff:192.168.0.7]:1", "192.168.0"}, {"[2001:db8::1]:1", ""}, {"relay:0123456789ab", ""},
               {"seed.example.org:9000", ""}, {"seed.example.org", ""}, {"", ""}};
  for (const auto& c : cases) EXPECT_EQ(ip24Of(c.addr), c.want) << c.addr;
}

// Trims spaces and drops the port and the IPv6 brackets. With no host before the port, as in
// ":9000", the text is returned whole.
TEST(SeedHost, Table) {
  struct Case {
    const char* addr;
    const char* want;
  } cases[] = {{" 1.2.3.4:9000 ", "1.2.3.4"}, {"1.2.3.4", "1.2.3.4"}, {"[::1]:5", "::1"},
               {"seed.example.org:1", "seed.example.org"}, {":9000", ":9000"}, {"  ", ""}};
  for (const auto& c : cases) EXPECT_EQ(seedHostOf(c.addr), c.want) << c.addr;
}

TEST(TrustedSeeds, ByExactHostText) {
  BudgetScope budgets;
  ManualClock clock{T0()};
  params::ChainParams params;
  // Seeds come from both the single string, with its spaces trimmed, and the list.
  auto n = NewNode(&params, nullptr, nullptr, "", " 198.51.100.7:9100 ", {"203.0.113.5:9000", "seed.example.org:9000"}, 0);
  struct Case {
    const char* peer;
    bool trusted;
  } cases[] = {{"203.0.113.5:51234", true}, {"203.0.113.5", true}, {"203.0.113.6:9000", false},
               {"198.51.100.7:40000", true}, {"93.184.216.34:9000", false},
               {"", false}, {"relay:0123456789ab", false}};
  for (const auto& c : cases) EXPECT_EQ(n->isTrustedSeedPeer(c.peer), c.trusted) << c.peer;
}

}  // namespace
