// The miner's pure pieces: payout targets, the hot-plug decision, the jitter draw and the nonce
// search (parallel against a plain sequential scan).
#include "cmd/kwo/mine.h"
#include "cmd/kwo/hash_meter.h"

#include <gtest/gtest.h>

#include <climits>
#include <cstdlib>

#include "addr/addr.h"
#include "cmd/kwo/main_net_keys.h"
#include "p2p/node.h"
#include "params/params.h"
#include "pow/pow.h"
#include "stealth/stealth.h"

namespace kwo::cmd {
namespace {

using cmdtest::Main;
using cmdtest::RingAddress;
using namespace std::chrono_literals;
using std::chrono::nanoseconds;

// A version-0 witness address with the network's prefix.
std::string WitnessAddress(const std::string& hrp) {
  Bytes values{0};
  const Bytes prog(20, 0x11);
  const Bytes five = addr::ConvertBits(prog, 8, 5, true).value();
  values.insert(values.end(), five.begin(), five.end());
  return addr::EncodeBech32(hrp, values).value();
}

class ArchivedEnv {
 public:
  explicit ArchivedEnv(const char* v) {
    if (v) setenv("KWO_ALLOW_ARCHIVED_MINE", v, 1);
    else unsetenv("KWO_ALLOW_ARCHIVED_MINE");
  }
  ~ArchivedEnv() { unsetenv("KWO_ALLOW_ARCHIVED_MINE"); }
};

TEST(MineTarget, RingTransparentAndEmptyPayouts) {
  const std::string ring = RingAddress(1);
  const std::string v0 = WitnessAddress(Main().Bech32HRP);
  {
    ArchivedEnv env(nullptr);
    auto t = parseMineTarget(Main(), "  " + ring + "\n").value();
    EXPECT_EQ(t.Script, Bytes{0x51});
    EXPECT_EQ(t.RingAddress, ring);
    EXPECT_EQ(parseMineTarget(Main(), " ").error().message(),
              "production mining requires -address kwo1... (empty coinbase disabled)");
    EXPECT_EQ(parseMineTarget(Main(), v0).error().message(),
              "transparent mining payout is disabled on mainnet production path; use kwo1...");
    EXPECT_FALSE(parseMineTarget(Main(), "kwo1notanaddress"));
  }
  {
    ArchivedEnv env("1");
    auto empty = parseMineTarget(Main(), "").value();
    EXPECT_EQ(empty.Script, Bytes{0x51});
    EXPECT_TRUE(empty.RingAddress.empty());
    auto t = parseMineTarget(Main(), v0).value();
    Bytes want{0x00, 0x14};
    want.insert(want.end(), 20, 0x11);
    EXPECT_EQ(t.Script, want);
    EXPECT_TRUE(t.RingAddress.empty());
  }
  {
    ArchivedEnv env("true");  // only exactly "1" enables the archived payouts
    EXPECT_FALSE(parseMineTarget(Main(), ""));
  }
}

TEST(MineDecision, Table) {
  const auto now = std::chrono::system_clock::time_point(std::chrono::seconds(1'000'000));
  struct Case {
    const char* name;
    int64_t local, remote;
    int peers;
    bool requirePeers, syncSafe;
    int64_t maxLag;
    nanoseconds minTipAge;
    std::optional<nanoseconds> syncedAgo;
    bool allowed;
    std::string reason;
  };
  const Case cases[] = {
      {"no peers", 100, 100, 0, true, true, 0, 3s, {}, false, "no peers connected"},
      {"no peers, not required", 100, 100, 0, false, true, 0, 3s, {}, true, ""},
      {"sync-safe off allows any tip", -1, 500, 2, true, false, 0, 3s, 10ms, true, ""},
      {"lag above max", 100, 105, 3, true, true, 0, 3s, {}, false,
       "sync-safe gate lag=5 max_lag=0 local=100 remote=105 status=syncing"},
      {"negative max lag acts as 0", 100, 101, 3, true, true, -7, 3s, {}, false,
       "sync-safe gate lag=1 max_lag=0 local=100 remote=101 status=syncing"},
      {"lag within max", 100, 105, 3, true, true, 5, 3s, {}, true, ""},
      {"local tip unknown", -1, 0, 3, true, true, 0, 3s, {}, false, "local tip unknown"},
      // A new network: every peer the node knows of is at genesis, so mining may start.
      {"new network", 0, 0, 1, true, true, 0, 3s, {}, true, ""},
      {"no remote tip, local 250", 250, 0, 2, true, true, 0, 3s, 5s, true, ""},
      {"tip too young", 250, 250, 2, true, true, 0, 3s, 1234500us, false, "tip age 1.234s below min 3s"},
      {"tip age check off", 250, 250, 2, true, true, 0, 0s, 1ms, true, ""},
      {"a tip from the future is not too young", 250, 250, 2, true, true, 0, 3s, -2s, true, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    p2p::SyncSnapshot s;
    s.CurrentHeight = c.local;
    s.RemoteTip = c.remote;
    s.Status = "syncing";
    if (c.syncedAgo) s.LastBlockAt = now - *c.syncedAgo;
    const MineDecision d =
        mineHotplugSyncDecision(s, c.peers, c.requirePeers, c.syncSafe, c.maxLag, c.minTipAge, now);
    EXPECT_EQ(d.Allowed, c.allowed);
    EXPECT_EQ(d.Reason, c.reason);
  }
  EXPECT_EQ(mineHotplugSyncSafe(nullptr, false, false, 0, 0s).Reason, "node not ready");
  EXPECT_FALSE(mineHotplugSyncSafe(nullptr, false, false, 0, 0s).Allowed);
}

TEST(MineJitter, DrawsStayBelowMax) {
  const nanoseconds max = 20s;
  for (int64_t raw : {int64_t(0), int64_t(1), int64_t(-1), INT64_MAX, INT64_MIN, INT64_MIN + 1,
                      int64_t(20'000'000'000), int64_t(-20'000'000'001)}) {
    SCOPED_TRACE(raw);
    const nanoseconds d = jitterFromRaw(max, raw);
    EXPECT_GE(d.count(), 0);
    EXPECT_LT(d, max);
  }
  // 2^63 mod 20e9, taken as an unsigned magnitude.
  EXPECT_EQ(jitterFromRaw(max, INT64_MIN).count(), int64_t((uint64_t(1) << 63) % 20'000'000'000ull));
  EXPECT_EQ(jitterFromRaw(max, -5).count(), 5);
  EXPECT_EQ(jitterFromRaw(0s, 12345).count(), 0);
  EXPECT_EQ(durationJitter(0s).count(), 0);
  EXPECT_EQ(durationJitter(-1s).count(), 0);
  for (int i = 0; i < 100; ++i) {
    const nanoseconds d = durationJitter(3ns);
    EXPECT_TRUE(d.count() >= 0 && d.count() < 3);
  }
}

TEST(MineInterval, IntervalWinsThenEveryThenSpacing) {
  EXPECT_EQ(mineInterval(Main(), 2s, 5s), 5s);
  EXPECT_EQ(mineInterval(Main(), 2s, 0s), 2s);
  EXPECT_EQ(mineInterval(Main(), 0s, 0s), 480s);
  EXPECT_EQ(mineInterval(Main(), -1s, -1s), 480s);
}

// The plain search: nonce by nonce from first, the time bumped and the bits taken again on wrap.
pow::HeaderV1 SequentialSearch(pow::HeaderV1 h, const params::ChainParams& p,
                               const std::function<uint32_t(uint32_t)>& bits, uint32_t first) {
  h.Nonce = first;
  while (!pow::ValidateHeaderPoW(h, p)) {
    if (++h.Nonce == 0) {
      ++h.Time;
      h.Bits = bits(h.Time);
    }
  }
  return h;
}

TEST(MineSearch, ParallelGivesTheSequentialNonce) {
  const params::ChainParams& p = Main();
  // Bits that change with the time, so a wrong bump or a stale bits value shows.
  auto bitsAt = [](uint32_t t) -> uint32_t { return t % 2 ? 0x1f00ffff : 0x1f007fff; };
  struct Case {
    uint8_t seed;
    uint32_t first;
  };
  // Starting a few hundred nonces before the end makes most headers cross the seam.
  const Case cases[] = {{1, 0}, {2, 0}, {3, 0}, {4, 0xffffff00u}, {5, 0xfffffc00u}, {6, 0xffffffffu}, {7, 0xfffff000u}};
  for (const Case& c : cases) {
    SCOPED_TRACE(int(c.seed));
    pow::HeaderV1 h;
    h.Version = 1;
    h.PrevHash.fill(c.seed);
    h.MerkleRoot.fill(uint8_t(c.seed * 7));
    h.Time = 1'700'000'000u + c.seed;
    h.Bits = bitsAt(h.Time);
    const pow::HeaderV1 want = SequentialSearch(h, p, bitsAt, c.first);
    for (unsigned threads : {1u, 2u, 4u, 7u}) {
      SCOPED_TRACE(threads);
      auto got = searchNonce(
          h, p, [&](uint32_t t) -> Result<uint32_t> { return bitsAt(t); }, threads, Context::Background(), c.first);
      ASSERT_TRUE(got) << got.error().message();
      EXPECT_EQ(*got, want);
    }
    // One worker tries exactly the nonces a sequential scan tries, across the seams too.
    std::vector<std::string> lines;
    HashMeter meter("[t]", 1, 30s, [&](const std::string& l) { lines.push_back(l); });
    auto got = searchNonce(
        h, p, [&](uint32_t t) -> Result<uint32_t> { return bitsAt(t); }, 1, Context::Background(), c.first, &meter);
    ASSERT_TRUE(got);
    const uint64_t rounds = want.Time - h.Time;
    const uint64_t tried = rounds == 0 ? uint64_t(want.Nonce) - c.first + 1
                                       : (uint64_t(1) << 32) - c.first + (rounds - 1) * (uint64_t(1) << 32) +
                                             want.Nonce + 1;
    EXPECT_NE(meter.TotalLine("x").find(" hashes=" + std::to_string(tried) + " "), std::string::npos)
        << meter.TotalLine("x") << " want " << tried;
  }
}

// The rate lines: hashes per second of search time over the last interval, at most one per
// interval, none while nothing is searched, and the whole run's line at the end.
TEST(MineHashMeter, RateLinesOverSearchTime) {
  std::chrono::steady_clock::time_point now{};
  std::vector<std::string> lines;
  HashMeter m("[Mine]", 4, 30s, [&](const std::string& l) { lines.push_back(l); }, [&] { return now; });
  m.SearchStarted();
  now += 10s;
  m.Counted(1000);
  EXPECT_TRUE(lines.empty());  // 10 s: not due
  now += 20s;
  m.Counted(2000);  // 30 s of search, 3000 hashes
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0], "[Mine] hashrate=100 H/s threads=4 hashes=3000 search_time=30s");
  now += 5s;
  m.Counted(500);
  m.SearchEnded();  // 5 s more of search, then the node waits between blocks
  now += 100s;
  m.SearchStarted();
  now += 5s;
  m.Counted(500);  // due (110 s since the last line) over 10 s of search
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[1], "[Mine] hashrate=100 H/s threads=4 hashes=1000 search_time=10s");
  now += 1s;
  m.Counted(100);  // the next line only 30 s later
  EXPECT_EQ(lines.size(), 2u);
  m.SearchEnded();
  EXPECT_EQ(m.TotalLine("mining done: blocks=2"),
            "mining done: blocks=2 hashrate=100 H/s threads=4 hashes=4100 search_time=41s");

  HashMeter idle("[Mine]", 1, 30s, [&](const std::string& l) { lines.push_back(l); }, [&] { return now; });
  EXPECT_EQ(idle.TotalLine("done"), "done hashrate=0 H/s threads=1 hashes=0 search_time=0s");
}

TEST(MineSearch, StopsOnTheSignalAndRefusesAnImpossibleTarget) {
  pow::HeaderV1 h;
  h.Version = 1;
  h.Time = 1'700'000'000u;
  h.Bits = 0x1d00ffff;  // far harder than anything a test could find
  Context stop = Context::WithCancel(Context::Background());
  stop.Cancel();
  auto got = searchNonce(h, Main(), [](uint32_t) -> Result<uint32_t> { return 0x1d00ffffu; }, 2, stop);
  ASSERT_FALSE(got);
  EXPECT_TRUE(Is(got.error(), ErrMiningStopped));

  h.Bits = 0x207fffff;  // above the network's limit: no header could ever pass
  got = searchNonce(h, Main(), [](uint32_t) -> Result<uint32_t> { return 0x207fffffu; }, 2, Context::Background());
  ASSERT_FALSE(got);
  EXPECT_TRUE(Is(got.error(), pow::ErrTargetAbovePowLimit));
}

}  // namespace
}  // namespace kwo::cmd
