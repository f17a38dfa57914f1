/*
 * Exercises the mining pool through its whole life: registering workers, judging shares, deriving
 * weights, splitting a payout and storing the pool as JSON. Most tests run on a fixture whose
 * Config starts with one base payout recipient, and each step changes that same Config, so the
 * order of calls inside a test matters. Time comes from a manual clock, which makes the results
 * repeatable. Refused shares come back as values with a reason, while requests that cannot be
 * recorded come back as errors; the tests check both paths.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <fstream>
#include <functional>
#include <limits>

#include "base/strings.h"
#include "kwopool/pool.h"
#include "kwopool/pool_address.h"
#include "support/tempdir.h"

namespace kwo::kwopool {
namespace {

using testing::RingAddr;
using namespace std::chrono_literals;

// Changes only the letters a to z and leaves digits and other bytes alone. The tests use it to
// spell an address in the other case and check that it still counts as the same address.
std::string ToUpperASCII(std::string s) {
  for (char& c : s) {
    if (c >= 'a' && c <= 'z') c = char(c - 'a' + 'A');
  }
  return s;
}

constexpr uint64_t kMax = std::numeric_limits<uint64_t>::max();

// Every call starts at the same instant, 1,800,000,000 seconds after the epoch. A test can
// therefore build a second clock and advance it by a known age relative to the fixture's clock.
ManualClock FixedClock() { return ManualClock(std::chrono::system_clock::time_point(std::chrono::seconds(1'800'000'000))); }

// The pool starts with the base recipient on seed 1 at Workers[0], so the first worker a test
// registers is Workers[1]. Tests register miners from seed 2 upwards, because seed 1 would find
// the base record instead.
struct PoolFixture : ::testing::Test {
  ManualClock clock = FixedClock();
  Config cfg;

  void SetUp() override {
    auto c = DefaultConfig(RingAddr(1), clock);
    // A fatal check has to come before the dereference below; after a failure in SetUp the test
    // body does not run.
    ASSERT_TRUE(c.has_value());
    cfg = *c;
  }
  // Returns a copy taken at registration. Its counters and weight do not follow later shares, so
  // tests read current numbers through ById and use this copy for ID, Token and Difficulty.
  Worker Register(const std::string& name, uint8_t seed, uint64_t difficulty = 1) {
    auto w = cfg.RegisterWorker(name, RingAddr(seed), difficulty, clock);
    EXPECT_TRUE(w.has_value());
    return w ? *w : Worker{};
  }
  ShareEvent Share(const Worker& w, const std::string& nonce, uint64_t diff = 1, uint64_t height = 0) {
    auto s = cfg.SubmitShare({w.ID, w.Token, nonce, diff}, height, clock);
    // Holds for rejected shares too: a rejection is a value with Accepted false. Only a request
    // that yields an error fails here.
    EXPECT_TRUE(s.has_value());
    return s ? *s : ShareEvent{};
  }
  // Gives a reference into the live worker list. An unknown id yields a default Worker shared by
  // all such calls, so a wrong id shows up as a failed comparison rather than a crash.
  const Worker& ById(const std::string& id) {
    for (const Worker& w : cfg.Workers) {
      if (w.ID == id) return w;
    }
    static Worker none;
    return none;
  }
};

TEST(PoolHelpers, RolesIdsAndProportions) {
  // Roles are trimmed, read without regard to case and mapped from several aliases; an empty role
  // means a mining worker. Workers read from a file rely on this mapping.
  for (auto [in, want] : std::vector<std::pair<std::string, std::string>>{
           {"", "mining_worker"}, {" Worker ", "mining_worker"}, {"mining-worker", "mining_worker"},
           {"BASE", "base_payout_recipient"}, {"pool-coinbase", "base_payout_recipient"},
           {"coinbase", "base_payout_recipient"}, {" Auditor ", "auditor"}}) {
    EXPECT_EQ(normalizeRole(in), want) << in;
  }
  // The same inputs give the same id; the address is compared without case, the name with it.
  EXPECT_EQ(workerID("worker", " a ", "KWO1X"), workerID("mining_worker", "a", "kwo1x"));
  EXPECT_NE(workerID("worker", "A", "kwo1x"), workerID("worker", "a", "kwo1x"));
  EXPECT_TRUE(workerID("worker", "a", "b").starts_with("wrk_"));
  // The prefix wrk_ takes four characters, which leaves 16 for the rest of the id.
  EXPECT_EQ(workerID("worker", "a", "b").size(), 20u);
  // The last argument may be negative and the length still does not change.
  EXPECT_EQ(shareID("w", "n", -5).size(), 20u);
  EXPECT_NE(shareID("w", "n", 1), shareID("w", "n", 2));

  // Division rounds down: 10 * 1 / 3 is 3.
  EXPECT_EQ(mulDivU64(10, 1, 3), 3u);
  EXPECT_EQ(mulDivU64(kMax, kMax, kMax), kMax);   // the product needs 128 bits
  EXPECT_EQ(mulDivU64(kMax, 3, 2), kMax);         // quotient beyond 64 bits saturates
  // A zero divisor gives 0 instead of a division trap.
  EXPECT_EQ(mulDivU64(5, 5, 0), 0u);

  auto t1 = randomToken();
  auto t2 = randomToken();
  ASSERT_TRUE(t1 && t2);
  EXPECT_EQ(t1->size(), 32u);
  // Equal to its own lower-case form, so a token has no upper-case letters.
  EXPECT_EQ(*t1, ToLowerASCII(*t1));
  EXPECT_NE(*t1, *t2);
}

TEST(PoolHelpers, AddressCheck) {
  EXPECT_TRUE(validateKWOReceiveAddress(RingAddr(7)).has_value());
  auto empty = validateKWOReceiveAddress("");
  ASSERT_FALSE(empty);
  // The exact text matters because registration and validation hand it on to their callers.
  EXPECT_EQ(empty.error().message(), "address is empty");
  // A familiar prefix alone does not make an address.
  EXPECT_FALSE(validateKWOReceiveAddress("kwo1qqqq"));
}

TEST(PoolHelpers, Rfc3339) {
  int64_t t = 0;
  ASSERT_TRUE(parseRFC3339("2026-01-31T08:15:00Z", t));
  EXPECT_EQ(FormatRFC3339(t), "2026-01-31T08:15:00Z");
  // The offset is subtracted, so 09:15 at +01:00 is 08:15 UTC, and the half second does not show
  // in the formatted text.
  ASSERT_TRUE(parseRFC3339("2026-01-31T09:15:00.5+01:00", t));
  EXPECT_EQ(FormatRFC3339(t), "2026-01-31T08:15:00Z");
  // In order: nothing at all, a date without a time, a time without a zone, month 13, and a letter
  // where the year starts.
  for (const char* bad : {"", "2026-01-31", "2026-01-31T08:15:00", "2026-13-01T00:00:00Z", "x026-01-31T08:15:00Z"}) {
    EXPECT_FALSE(parseRFC3339(bad, t)) << bad;
  }
}

TEST_F(PoolFixture, FreshPoolHasBaseFirstThenWorkers) {
  EXPECT_EQ(cfg.Version, "KWO-MINING-POOL-PPLNS-V1");
  EXPECT_EQ(cfg.AdminToken.size(), 32u);
  // Registration alone must refresh Participants and their weights; the test makes no separate
  // recompute call.
  Register("zed", 2);
  ASSERT_EQ(cfg.Participants.size(), 2u);
  EXPECT_EQ(cfg.Participants[0].Role, "base_payout_recipient");
  EXPECT_EQ(cfg.Participants[0].Weight, 1u);
  // With no shares yet, a miner weighs as much as its difficulty, here the default 1.
  EXPECT_EQ(cfg.Participants[1].Weight, 1u);
  EXPECT_EQ(cfg.PrimaryCoinbaseAddress(), RingAddr(1));
}

TEST_F(PoolFixture, RegisterIsIdempotentByIdOrAddressCase) {
  const Worker a = Register("rig", 2);
  // The address decides: another name, another difficulty and upper case still lead to the first
  // record, with its id and token unchanged.
  auto again = cfg.RegisterWorker("other-name", ToUpperASCII(RingAddr(2)), 5, clock);
  ASSERT_TRUE(again);
  EXPECT_EQ(again->ID, a.ID);
  EXPECT_EQ(again->Token, a.Token);
  auto base = cfg.RegisterWorker("x", RingAddr(1), 1, clock);  // the base recipient's address
  ASSERT_TRUE(base);
  EXPECT_EQ(base->Role, "base_payout_recipient");
  // Two records remain, the base recipient and the rig; neither repeated registration added one.
  EXPECT_EQ(cfg.Workers.size(), 2u);
  auto bad = cfg.RegisterWorker("x", "", 1, clock);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message(), "address is empty");
  EXPECT_EQ(cfg.Workers.size(), 2u);
}

TEST_F(PoolFixture, ShareDecisions) {
  Worker w = Register("rig", 2, 3);
  Worker other = Register("rig2", 3);
  const Worker base = cfg.Workers[0];
  // The rows run in order against one pool, so later rows depend on nonces that earlier rows used.
  // Moving a row can change its expected reason.
  struct Case {
    std::string id, token, nonce;
    uint64_t diff;
    std::string reason;  // empty: accepted
  } cases[] = {
      {base.ID, base.Token, "b1", 5, "base payout recipient cannot submit shares"},
      {w.ID, "", "n0", 5, "bad worker token"},
      {w.ID, "   ", "n0", 5, "bad worker token"},
      {w.ID, base.Token, "n0", 5, "bad worker token"},
      {w.ID, w.Token.substr(0, 31), "n0", 5, "bad worker token"},
      {w.ID, w.Token, "n1", 2, "share difficulty 2 below worker/min difficulty"},
      {w.ID, w.Token, "n1", 3, "duplicate share nonce"},  // the rejected n1 above still counts
      {w.ID, w.Token, "n2", 3, ""},
      {other.ID, other.Token, "n2", 1, ""},  // the same nonce from another worker
      {w.ID, w.Token, "n2", 3, "duplicate share nonce"},
  };
  for (const Case& c : cases) {
    auto s = cfg.SubmitShare({c.id, c.token, c.nonce, c.diff}, 7, clock);
    ASSERT_TRUE(s) << c.nonce;
    EXPECT_EQ(s->Accepted, c.reason.empty()) << c.nonce << " " << s->Reason;
    EXPECT_EQ(s->Reason, c.reason) << c.nonce;
  }
  EXPECT_EQ(ById(w.ID).AcceptedShares, 1u);
  // Four bad tokens, one low difficulty and two repeated nonces make seven.
  EXPECT_EQ(ById(w.ID).RejectedShares, 7u);
  EXPECT_EQ(ById(w.ID).LastRejectReason, "duplicate share nonce");
  // Rejected shares are kept in the list as well, so each of the ten rows leaves one record.
  EXPECT_EQ(cfg.Shares.size(), std::size(cases));

  // Token, nonce and difficulty of the next share are all good, which leaves the inactive flag as
  // the only ground for refusal.
  cfg.Workers[1].Active = false;
  auto inactive = cfg.SubmitShare({w.ID, w.Token, "n9", 3}, 7, clock);
  ASSERT_TRUE(inactive);
  EXPECT_EQ(inactive->Reason, "worker inactive");
}

TEST_F(PoolFixture, ShareErrorsRecordNothing) {
  Worker w = Register("rig", 2);
  const size_t before = cfg.Shares.size();
  // A nonce of spaces counts as empty. This is an error, not a rejected share, so neither the
  // share list nor the worker's counter may move.
  auto empty = cfg.SubmitShare({w.ID, w.Token, "  ", 1}, 0, clock);
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error().message(), "share nonce is empty");
  auto unknown = cfg.SubmitShare({"wrk_nope", w.Token, "n", 1}, 0, clock);
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().message(), "unknown worker id \"wrk_nope\"");
  EXPECT_EQ(cfg.Shares.size(), before);
  EXPECT_EQ(ById(w.ID).RejectedShares, 0u);
}

TEST_F(PoolFixture, ShareCapDropsOldestAndFreesItsNonce) {
  Worker w = Register("rig", 2);
  // The list holds 4096 shares, so the 4097th pushes out n0 and n1 becomes the oldest. Repeats are
  // looked for only among kept shares, which is why n0 is accepted again afterwards.
  for (int i = 0; i < 4097; ++i) Share(w, "n" + std::to_string(i));
  ASSERT_EQ(cfg.Shares.size(), 4096u);
  EXPECT_EQ(cfg.Shares.front().Nonce, "n1");
  EXPECT_TRUE(Share(w, "n0").Accepted);
}

TEST_F(PoolFixture, PplnsWindowCountsNewestAcceptedOnly) {
  // The window equals the number of accepted shares that b sends, so b fills it and the ten older
  // shares of a fall out.
  cfg.ShareWindow = 120;
  Worker a = Register("a", 2);
  Worker b = Register("b", 3);
  for (int i = 0; i < 10; ++i) Share(a, "a" + std::to_string(i));
  for (int i = 0; i < 120; ++i) {
    Share(b, "b" + std::to_string(i));
    // Rejected shares between them neither count nor shorten the window.
    cfg.SubmitShare({b.ID, "wrong", "x" + std::to_string(i), 1}, 0, clock).value();
  }
  // If rejected shares took places in the window, the newest 120 records would hold only 60
  // accepted ones and the weight would be 60.
  EXPECT_EQ(ById(b.ID).CurrentWeight, 120u);
  EXPECT_EQ(ById(a.ID).CurrentWeight, a.Difficulty);  // outside the window: falls back to difficulty
}

TEST_F(PoolFixture, PropCountsShareAtPayoutHeight) {
  cfg.AccountingMode = "prop";
  Worker a = Register("a", 2);
  Share(a, "x", 5, 100);
  Share(a, "y", 5, 99);
  // Closes the round at height 100. The share at that height belongs to the new round and gives
  // weight 5, while the one at 99 is paid off; counting both would give 10.
  cfg.MarkPayout(100);
  EXPECT_EQ(ById(a.ID).CurrentWeight, 5u);
  EXPECT_EQ(ById(a.ID).RoundAcceptedWork, 0u);
}

TEST_F(PoolFixture, PpsCreditSaturatesAndResetsOnPayout) {
  cfg.AccountingMode = "pps";
  cfg.PPSRateAtoms = 4;
  Worker a = Register("a", 2, 2);
  // 2^63 times the rate of 4 is 2^65, beyond 64 bits, so the credit has to stop at the largest
  // value rather than wrap to a small one.
  Share(a, "big", uint64_t(1) << 63);
  EXPECT_EQ(ById(a.ID).UnpaidPPSAtoms, kMax);
  Share(a, "more", uint64_t(1) << 63);
  // Two shares of 2^63 add up to 2^64, one more than fits, so the total saturates as well.
  EXPECT_EQ(ById(a.ID).TotalAcceptedWork, kMax);
  EXPECT_EQ(ById(a.ID).CurrentWeight, kMax);
  cfg.MarkPayout(10);
  EXPECT_EQ(ById(a.ID).UnpaidPPSAtoms, 0u);
  // With the credit paid out, the weight falls back to the worker's difficulty.
  EXPECT_EQ(ById(a.ID).CurrentWeight, 2u);
}

TEST_F(PoolFixture, PayoutPlans) {
  Register("a", 2);
  Register("b", 3);
  auto plan = cfg.PayoutPlan(10);
  ASSERT_TRUE(plan);
  ASSERT_EQ(plan->size(), 3u);
  // Three equal weights share 10: each gets 10 / 3 = 3 rounded down, and the last line takes the
  // remaining 1 on top, so nothing is lost to rounding.
  EXPECT_EQ((*plan)[0].AmountAtomic, 3u);
  EXPECT_EQ((*plan)[1].AmountAtomic, 3u);
  EXPECT_EQ((*plan)[2].AmountAtomic, 4u);
  EXPECT_EQ((*plan)[0].AccountingSource, "pplns");
  EXPECT_EQ((*plan)[0].WorkerID, cfg.Workers[0].ID);

  Config two = *DefaultConfig(RingAddr(1), clock);
  two.RegisterWorker("a", RingAddr(2), 1, clock).value();
  // One atom over two equal weights gives the base 1 / 2 = 0. That line is left out, and the last
  // participant receives the atom as remainder.
  auto one = two.PayoutPlan(1);
  ASSERT_TRUE(one);
  ASSERT_EQ(one->size(), 1u);
  EXPECT_EQ(one->back().AmountAtomic, 1u);
  EXPECT_EQ(one->back().Name, "a");

  for (Worker& w : cfg.Workers) w.Active = false;
  // Writing Active directly does not touch the stored weights, so they must be recomputed before
  // the plan can see the change.
  cfg.RecomputeWeights();
  auto zero = cfg.PayoutPlan(10);
  ASSERT_FALSE(zero);
  EXPECT_EQ(zero.error().message(), "pool total weight is zero");
}

TEST_F(PoolFixture, PayoutPlanAmountsAlwaysAddUp) {
  Worker a = Register("a", 2);
  // A huge weight combined with the largest total needs 128-bit products on the way to each
  // amount.
  Share(a, "big", kMax / 3);
  for (uint64_t total : {uint64_t(1), uint64_t(7), uint64_t(1'000'003), kMax}) {
    auto plan = cfg.PayoutPlan(total);
    ASSERT_TRUE(plan);
    // The sum is wider than the amounts, so a plan that pays too much cannot wrap round and match
    // the total by chance.
    unsigned __int128 sum = 0;
    for (const auto& line : *plan) sum += line.AmountAtomic;
    EXPECT_EQ(sum, (unsigned __int128)total) << total;
  }
}

TEST_F(PoolFixture, OnlineWindowIsInclusive) {
  Worker a = Register("a", 2);
  Share(a, "n");
  // The share was sent at age 0. A worker is still online exactly 120 seconds later and no longer
  // at 121.
  for (auto [age, online] : std::vector<std::pair<int, bool>>{{0, true}, {120, true}, {121, false}}) {
    ManualClock later = FixedClock();
    later.Advance(std::chrono::seconds(age));
    const auto st = cfg.Status(later);
    EXPECT_EQ(st.Workers[1].Online, online) << age;
    EXPECT_EQ(st.OnlineMiningWorkers, online ? 1 : 0);
    EXPECT_FALSE(st.Workers[0].Online);  // the base recipient never is
  }
  const auto st = cfg.Status(clock);
  EXPECT_EQ(st.AcceptedSharesLast10, 1u);
  // One share over ten minutes is 0.1 per minute.
  EXPECT_EQ(st.Workers[1].SharesPerMin10m, 0.1);
  EXPECT_EQ(st.Marker, "KWO_POOL_PPLNS_WEIGHTED_ACCOUNTING_R1C4=1");
}

TEST_F(PoolFixture, ValidateOrder) {
  struct Case {
    std::function<void(Config&)> mutate;
    std::string want;
  } cases[] = {
      {[](Config& c) { c.Version.clear(); }, "pool version is empty"},
      {[](Config& c) { c.AccountingMode = "fast"; }, "unsupported accounting mode \"fast\""},
      {[](Config& c) { c.Workers.clear(); }, "pool has no payout participants"},
      {[](Config& c) { c.Workers[1].ID = " "; }, "worker 1 has empty id"},
      {[](Config& c) { c.Workers[1].Name = ""; }, "worker 1 has empty name"},
      {[](Config& c) { c.Workers[1].Address = ""; }, "worker 1 address invalid: address is empty"},
      {[](Config& c) { c.Workers[1].Token = ""; }, "worker 1 has empty token"},
      {[](Config& c) { c.Workers[1].Difficulty = 0; }, "worker 1 has zero difficulty"},
      {[](Config& c) { c.Workers[1].ID = c.Workers[0].ID; }, "duplicate worker id: " + std::string()},
      {[](Config& c) { c.Workers[1].Address = ToUpperASCII(c.Workers[0].Address); }, "duplicate payout address: "},
      {[](Config& c) { c.Workers[1].Role = "base"; }, "pool has more than one base payout recipient"},
  };
  Register("a", 2);
  // The unchanged pool must pass first, so that each failure below comes from its one mutation.
  ASSERT_TRUE(cfg.Validate());
  for (const Case& c : cases) {
    // Each case works on a fresh copy, so mutations do not pile up.
    Config copy = cfg;
    c.mutate(copy);
    auto st = copy.Validate();
    ASSERT_FALSE(st) << c.want;
    // Only the start is compared, because the duplicate messages go on with the id or address
    // concerned.
    EXPECT_TRUE(st.error().message().starts_with(c.want)) << st.error().message();
  }
}

TEST_F(PoolFixture, FileRoundTripKeepsIdsTokensAndBytes) {
  kwo::testing::TempDir dir;
  // The parent directories do not exist yet; Save has to create them.
  const std::string path = dir / "nested/pool/pool-config.json";
  Worker a = Register("a<&>", 2);
  Share(a, "n1");
  ASSERT_TRUE(Save(path, cfg, clock));
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  // The file carries the admin and worker tokens, so only its owner may read it, and the created
  // directory is closed to others too.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(::stat((dir / "nested/pool").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);

  auto loaded = Load(path, clock);
  ASSERT_TRUE(loaded);
  EXPECT_EQ(loaded->Workers[1].ID, a.ID);
  EXPECT_EQ(loaded->Workers[1].Token, a.Token);
  EXPECT_EQ(loaded->AdminToken, cfg.AdminToken);
  const std::string text = EncodeConfig(*loaded);
  EXPECT_NE(text.find("a\\u003c\\u0026\\u003e"), std::string::npos);
  EXPECT_EQ(text.back(), '\n');
  // Offset 4 is the opening brace, a line break and two spaces.
  EXPECT_EQ(text.find("\"version\""), 4u);  // first member, indent 2
  auto again = DecodeConfig(text);
  ASSERT_TRUE(again);
  // Decoding and encoding again must give the same bytes, so storing an unchanged pool does not
  // alter its text.
  EXPECT_EQ(EncodeConfig(*again), text);
}

TEST(PoolFile, DecodeIsLenient) {
  const std::string a1 = RingAddr(1);
  // Member names match in any case, null stands for an empty list and unknown members are ignored.
  // Decoding keeps the mode as written; Normalize trims and lowers it.
  const std::string text = R"({"Version":"v","ACCOUNTING_MODE":"  PROP ","participants":null,"shares":[],"extra":1,
    "workers":[{"name":"base","address":")" + a1 + R"(","role":"coinbase","active":true}]})";
  auto c = DecodeConfig(text);
  ASSERT_TRUE(c);
  EXPECT_EQ(c->Version, "v");
  ASSERT_TRUE(c->Normalize());
  EXPECT_EQ(c->AccountingMode, "prop");
  EXPECT_EQ(c->Workers[0].Role, "base_payout_recipient");
  // The text gives no weight, token or id. Normalize fills them in, and the id follows from role,
  // name and address.
  EXPECT_EQ(c->Workers[0].FixedWeight, 1u);
  EXPECT_EQ(c->Workers[0].Token.size(), 32u);
  EXPECT_EQ(c->Workers[0].ID, workerID("base_payout_recipient", "base", a1));
  EXPECT_TRUE(c->Validate());

  // In order: no text, an array at the top, a negative number for an unsigned field, an object in
  // place of a list, and a number in place of a boolean.
  for (const char* bad : {"", "[1]", "{\"share_window\":-1}", "{\"workers\":{}}", "{\"shares\":[{\"accepted\":1}]}"}) {
    EXPECT_FALSE(DecodeConfig(bad)) << bad;
  }
}

TEST(PoolFile, LoadErrorsAndSaveRefusals) {
  kwo::testing::TempDir dir;
  const std::string path = dir / "pool-config.json";
  EXPECT_FALSE(Load(path));
  {
    // The stream is a temporary and closes at the end of this statement, so the text is on disk
    // before Load reads it.
    std::ofstream(path) << R"({"accounting_mode":"fast","workers":[]})";
  }
  auto bad = Load(path);
  ASSERT_FALSE(bad);
  // The worker list is empty too, but the mode is reported first.
  EXPECT_EQ(bad.error().message(), "unsupported accounting mode \"fast\"");

  ManualClock clock = FixedClock();
  Config c = *DefaultConfig(RingAddr(1), clock);
  auto empty = Save("  ", c, clock);
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error().message(), "pool config path is empty");
  c.AccountingMode = "fast";
  const std::string other = dir / "sub/pool-config.json";
  EXPECT_FALSE(Save(other, c, clock));
  struct stat st {};
  // Save checks the pool before it creates directories, so a refused pool leaves no trace.
  EXPECT_NE(::stat((dir / "sub").c_str(), &st), 0);  // nothing touched the disk

  // A bad address still yields a Config here. The refusal comes from Save, which finds no
  // participant to pay.
  Config no_base = *DefaultConfig("not-an-address", clock);
  auto none = Save(other, no_base, clock);
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().message(), "pool has no payout participants");
}

}  // namespace
}  // namespace kwo::kwopool
