/*
 * Checks the peer address book against a real store in a temporary directory: which addresses it
 * accepts, the exact bytes it writes, ban scores, draws spread over network groups, purging of own
 * addresses and eviction when full. The address functions are covered by tables first. The fixture
 * tests then build books over one shared store and one manual clock, so a test can plant raw
 * entries before opening a book, reopen a book over what an earlier one wrote, and move time by
 * hand. Results are read back both through the book and straight from the store.
 */
#include "p2p/addrman.h"

#include <algorithm>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/strings.h"
#include "dbkeys/dbkeys.h"
#include "store/store.h"
#include "support/tempdir.h"

namespace kwo::p2p {
namespace {

using namespace std::chrono_literals;

class AddrManTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto db = store::OpenWithBackend(dir_.path(), store::OpenOptions{.Backend = "rocksdb", .SyncMode = "fast"});
    ASSERT_TRUE(db);
    db_ = std::move(*db);
  }
  // Each call makes a new book over the same store, so a second call acts like a restart. The book
  // is given the addresses of db_ and clock_ and must not outlive the fixture.
  std::unique_ptr<AddrMan> book(std::function<bool(std::string_view)> isSelf = nullptr, size_t max = AddrMan::kMaxEntries) {
    auto b = std::make_unique<AddrMan>(&db_, std::move(isSelf), max);
    b->SetClock(&clock_);
    return b;
  }
  // Reads the entry past the book. A failed read and a missing entry both give "", which the tests
  // take as not stored.
  std::string raw(std::string_view addr) {
    auto got = db_.Get(dbkeys::Peer(addr));
    if (!got || !got->has_value()) return "";
    return std::string((*got)->begin(), (*got)->end());
  }
  // Takes the full store key, prefix included, unlike raw(), which builds the key from an address.
  void putRaw(std::string_view key, std::string_view text) {
    ASSERT_TRUE(db_.Put(key, ByteSpan(reinterpret_cast<const uint8_t*>(text.data()), text.size())));
  }

  // Members are destroyed in reverse order, so the store goes while its directory object still
  // exists.
  testing::TempDir dir_;
  store::DB db_;
  ManualClock clock_{std::chrono::system_clock::time_point(1700000000s)};
};

// IPv4 is grouped by its first two octets and IPv6 by its first two 16-bit groups, printed without
// leading zeros. An IPv4 address mapped into IPv6 counts as IPv4, and other hosts are their own
// group in lower case. A port is optional.
TEST(AddrFunctions, NetGroupKey) {
  struct Case {
    const char* in;
    const char* want;
  } cases[] = {
      {"1.2.3.4:9333", "v4:1.2.0.0/16"},
      {"1.2.200.7:1", "v4:1.2.0.0/16"},
      {"  1.2.3.4  ", "v4:1.2.0.0/16"},
      {"[::ffff:5.6.7.8]:80", "v4:5.6.0.0/16"},
      {"[2001:db8::1]:9333", "v6:2001:db8::/32"},
      {"[2001:0db8:0001::1]:9333", "v6:2001:db8::/32"},
      {"[0:0a::1]:1", "v6:0:a::/32"},
      {"Seed.Example.ORG:9333", "seed.example.org"},
      {"Host.Name", "host.name"},
      {"", ""},
      {":9333", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(netGroupKey(c.in), c.want) << c.in;
}

TEST(AddrFunctions, Dialable) {
  struct Case {
    const char* in;
    bool want;
  } cases[] = {
      {"1.2.3.4:9333", true},      {"10.0.0.1:9333", true},   {"192.168.1.1:1", true},
      {"[2001:db8::1]:9333", true}, {"[fc00::1]:1", true},     {"1.2.3.4", false},
      {"host.name:9333", false},   {"127.0.0.1:9333", false}, {"[::1]:9333", false},
      {"0.0.0.0:9333", false},     {"[::]:1", false},         {"169.254.1.1:1", false},
      {"[fe80::1]:1", false},      {"224.0.0.1:1", false},    {"255.255.255.255:1", false},
  };
  for (const auto& c : cases) EXPECT_EQ(isDialableIPPort(c.in), c.want) << c.in;
}

TEST(AddrFunctions, BucketHashIsFnv1aOverTrimmedLoweredParts) {
  EXPECT_EQ(bucketHash({}), 2166136261u);
  // One zero byte after each part: "a" then 0.
  uint32_t h = 2166136261u;
  // XOR with the zero byte changes nothing, but the multiplication after it does, so the
  // terminator still counts. That is why an extra empty part gives a different hash below.
  for (unsigned char c : {static_cast<unsigned char>('a'), static_cast<unsigned char>(0)}) {
    h ^= c;
    h *= 16777619u;
  }
  EXPECT_EQ(bucketHash({" A "}), h);
  EXPECT_NE(bucketHash({"a", ""}), bucketHash({"a"}));
}

TEST_F(AddrManTest, NeverStoresUndialable) {
  auto b = book();
  // Every call that could create a record is tried, since a check in AddCandidate alone would let
  // the Mark calls store a refused address.
  for (const char* a : {"host.name:9333", "127.0.0.1:9333", "[::1]:1", "0.0.0.0:1", "169.254.0.9:1", "[fe80::2]:1", "   "}) {
    b->AddCandidate(a);
    b->MarkAttempt(a);
    b->MarkFailure(a);
    b->MarkSuccess(a);
    EXPECT_EQ(raw(std::string(kwo::TrimSpace(a))), "") << a;
  }
  b->AddCandidate("192.168.7.7:9333");
  EXPECT_NE(raw("192.168.7.7:9333"), "");
  EXPECT_EQ(b->Size(), 1u);
}

TEST_F(AddrManTest, StoredBytesAfterFailureAndSuccess) {
  auto b = book();
  // A failure alone creates the record for an unknown address. The address is trimmed, and with no
  // source given the address's own group is stored.
  b->MarkFailure(" 10.1.2.3:9333 ");
  EXPECT_EQ(raw("10.1.2.3:9333"),
            R"({"address":"10.1.2.3:9333","source":"v4:10.1.0.0/16","last_seen":1700000000,"last_success":0,)"
            R"("last_try":1700000000,"fail_count":1,"attempts":1,"ban_score":5,"new_bucket":258,"tried_bucket":142})");
  clock_.Advance(10s);
  b->MarkSuccess("10.1.2.3:9333");
  // Ten seconds later the success moves last_seen and last_success but not last_try, and takes the
  // score from 5 to 4. The fail_count field is gone, while a zero last_success or ban_score is
  // still written.
  EXPECT_EQ(raw("10.1.2.3:9333"),
            R"({"address":"10.1.2.3:9333","source":"v4:10.1.0.0/16","last_seen":1700000010,"last_success":1700000010,)"
            R"("last_try":1700000000,"attempts":1,"ban_score":4,"new_bucket":258,"tried_bucket":142})");
  PeerRecord r;
  r.Address = "10.1.2.3:9333";
  // Saving clamps the score to 0..10000: 20000 is stored as 10000, and -4 as 0.
  r.BanScore = 20000;
  b->SavePeer(r);
  EXPECT_NE(raw("10.1.2.3:9333").find(R"("ban_score":10000)"), std::string::npos);
  r.BanScore = -4;
  b->SavePeer(r);
  EXPECT_NE(raw("10.1.2.3:9333").find(R"("ban_score":0,)"), std::string::npos);
}

TEST_F(AddrManTest, BanScoreFromFailuresStopsBelowHundred) {
  auto b = book();
  const std::string a = "8.8.4.4:9333";
  // Each failure adds 5 only while the sum stays below 100: 19 failures give 95, and 95 + 5 is
  // refused. After a success takes off 1, 94 + 5 = 99 is allowed. The peer therefore stays on
  // offer, as failures alone never reach 100.
  for (int i = 0; i < 19; i++) b->MarkFailure(a);
  EXPECT_EQ(b->GetPeer(a).first.BanScore, 95);
  for (int i = 0; i < 5; i++) b->MarkFailure(a);
  EXPECT_EQ(b->GetPeer(a).first.BanScore, 95);
  b->MarkSuccess(a);
  EXPECT_EQ(b->GetPeer(a).first.BanScore, 94);
  b->MarkFailure(a);
  EXPECT_EQ(b->GetPeer(a).first.BanScore, 99);
  EXPECT_EQ(b->GetGoodPeers(5), std::vector<std::string>{a});
  EXPECT_EQ(b->GetRandomPeers(5), std::vector<std::string>{a});
}

// Many addresses of one group, all sorting before the one address of another group: every draw
// reaches both groups, and good peers are only those that once completed a handshake.
TEST_F(AddrManTest, DrawsReachEveryGroupWhateverTheKeyOrder) {
  auto b = book();
  for (int i = 0; i < 300; i++) b->AddCandidate("1.1." + std::to_string(i / 200) + "." + std::to_string(i % 200 + 1) + ":9333");
  const std::string lone = "9.9.9.9:9333";
  b->AddCandidate(lone);
  for (int draw = 0; draw < 20; draw++) {
    auto r = b->GetRandomPeers(2);
    ASSERT_EQ(r.size(), 2u);
    // Two slots and two groups mean one address from each, so the lone one must be in every draw.
    // A uniform pick among 301 would nearly always miss it.
    EXPECT_EQ(std::count(r.begin(), r.end(), lone), 1) << "draw " << draw;
  }
  EXPECT_TRUE(b->GetGoodPeers(3).empty()) << "no address completed a handshake";
  b->MarkSuccess("1.1.1.7:9333");
  b->MarkSuccess(lone);
  auto good = b->GetGoodPeers(5);
  std::sort(good.begin(), good.end());
  EXPECT_EQ(good, (std::vector<std::string>{"1.1.1.7:9333", lone}));
  EXPECT_TRUE(b->GetGoodPeers(0).empty());
  // Three slots but two groups, one of them with a single address: the big group fills the rest,
  // and no address may repeat.
  auto r = b->GetRandomPeers(3);
  EXPECT_EQ(std::set<std::string>(r.begin(), r.end()).size(), 3u);
  b->Forget(lone);
  EXPECT_FALSE(b->GetPeer(lone).second);
  EXPECT_EQ(b->Size(), 300u);
}

TEST_F(AddrManTest, BlankAddressOfferedUnderKeyAndBadEntriesSkipped) {
  putRaw("b2:peer:5.5.5.5:9333", R"({"address":"  ","last_seen":7})");
  putRaw("b2:peer:6.6.6.6:9333", "not json");
  putRaw("b2:peer:7.7.7.7:9333", R"({"address":"7.7.7.7:9333","ban_score":100})");
  auto b = book();
  // Four are asked for and one comes back: the blank record takes its address from its key, the
  // unparsable one is skipped, and a score of 100 keeps the third out.
  EXPECT_EQ(b->GetRandomPeers(4), std::vector<std::string>{"5.5.5.5:9333"});
  EXPECT_EQ(b->GetPeer("5.5.5.5:9333").first.Address, "5.5.5.5:9333");
  EXPECT_FALSE(b->GetPeer("6.6.6.6:9333").second);
  b->AddCandidate("6.6.6.6:9333");
  EXPECT_TRUE(b->GetPeer("6.6.6.6:9333").second) << "an unparsable entry is overwritten";
  EXPECT_EQ(b->Size(), 3u);
}

TEST_F(AddrManTest, PurgeSelfAndOwnAddressesRefused) {
  putRaw("b2:peer:9.9.9.9:9333", R"({"address":"9.9.9.9:9333"})");
  // With a blank address, the own-address test can match only through the key.
  putRaw("b2:peer:9.9.9.8:9333", R"({"address":""})");
  putRaw("b2:peer:4.4.4.4:9333", R"({"address":"4.4.4.4:9333"})");
  auto isSelf = [](std::string_view a) { return a.starts_with("9.9.9."); };
  auto b = book(isSelf);
  EXPECT_EQ(b->PurgeSelf(), 2);
  EXPECT_EQ(raw("9.9.9.9:9333"), "");
  EXPECT_EQ(raw("9.9.9.8:9333"), "");
  EXPECT_NE(raw("4.4.4.4:9333"), "");
  EXPECT_EQ(b->Size(), 1u);
  b->MarkSuccess("9.9.9.7:1");
  EXPECT_EQ(raw("9.9.9.7:1"), "");
  EXPECT_EQ(book()->PurgeSelf(), 0) << "no own-address test";
}

TEST_F(AddrManTest, BookWithoutStoreDoesNothing) {
  AddrMan b(nullptr, nullptr);
  b.AddCandidate("1.2.3.4:1");
  EXPECT_TRUE(b.GetGoodPeers(3).empty());
  EXPECT_TRUE(b.GetRandomPeers(3).empty());
  EXPECT_FALSE(b.GetPeer("1.2.3.4:1").second);
  EXPECT_EQ(b.PurgeSelf(), 0);
}

// Announced addresses beyond the bound evict the most-failed entries (oldest first among equals).
TEST_F(AddrManTest, FullBookEvictsMostFailed) {
  // Spells i in base 256: 20000 is 78 * 256 + 32, so 11.0.78.32. Each i gives a different address.
  auto addr = [](int i) { return "11." + std::to_string(i / 65536) + "." + std::to_string(i / 256 % 256) + "." + std::to_string(i % 256) + ":9333"; };
  {
    auto b = book();
    for (int i = 0; i < 20000; i++) b->AddCandidate(addr(i));
    // Entries 100..149 failed: 100..109 three times (the last seen latest for 105..109), the rest once.
    for (int i = 100; i < 150; i++) {
      int times = i < 110 ? 3 : 1;
      for (int k = 0; k < times; k++) b->MarkFailure(addr(i));
    }
    clock_.Advance(5s);
    for (int i = 105; i < 110; i++) b->MarkFailure(addr(i));  // four failures, seen later
    EXPECT_EQ(b->Size(), 20000u);
  }
  auto b = book();  // the count and order are taken again from the store
  EXPECT_EQ(b->Size(), 20000u);
  // Fifty new addresses meet exactly fifty failed entries, so each addition must push out one of
  // those and leave the entries that never failed.
  for (int i = 20000; i < 20050; i++) b->AddCandidate(addr(i));
  EXPECT_EQ(b->Size(), 20000u);
  size_t stored = 0;
  ASSERT_TRUE(db_.IterPrefix(dbkeys::kPeerPrefix, [&](const std::string&, const Bytes&) {
    stored++;
    return true;
  }));
  EXPECT_EQ(stored, 20000u);
  for (int i = 100; i < 150; i++) EXPECT_EQ(raw(addr(i)), "") << addr(i) << " failed and should be gone";
  for (int i : {0, 99, 150, 19999, 20000, 20049}) EXPECT_NE(raw(addr(i)), "") << addr(i);
  // Updating an entry already held never evicts.
  b->MarkFailure(addr(0));
  EXPECT_EQ(b->Size(), 20000u);
  EXPECT_NE(raw(addr(20049)), "");
}

TEST_F(AddrManTest, EvictionOrderAmongEqualFailures) {
  auto b = book(nullptr, 3);
  b->MarkFailure("1.0.0.1:1");
  clock_.Advance(1s);
  b->MarkFailure("1.0.0.2:1");
  b->AddCandidate("1.0.0.3:1");
  b->AddCandidate("1.0.0.4:1");
  EXPECT_EQ(raw("1.0.0.1:1"), "") << "the older of two equally failed entries goes first";
  EXPECT_NE(raw("1.0.0.2:1"), "");
  b->AddCandidate("1.0.0.5:1");
  EXPECT_EQ(raw("1.0.0.2:1"), "");
  EXPECT_EQ(b->Size(), 3u);
}

}  // namespace
}  // namespace kwo::p2p
