// The public chain view's data: block decoding, statistics and candidates, and the two routes over
// real HTTP against the scriptable node serving a chain of real encoded blocks.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/hex.h"
#include "product/store/transfer.h"
#include "product/support/front_harness.h"
#include "product/support/gyl_test_chain.h"
#include "product/web/gyl_chain.h"
#include "wire/tx.h"

namespace kwo::product::web {
namespace {

using namespace std::chrono_literals;
using product::testing::FakeNodeReply;
using product::testing::FrontHarness;
using product::testing::SharedChain;
using Json = nlohmann::json;

using product::testing::GylTestBlock;
using product::testing::GylTestChain;

// ---- Decoding ----

TEST(GylBlockRaw, RowsMatchTheBlock) {
  // Block 5 is built on block 1, so the expected prevHash can be computed from b1's header instead
  // of being written out as a literal.
  const wire::BlockV1 b1 = GylTestBlock(1, nullptr);
  const wire::BlockV1 b = GylTestBlock(5, &b1);
  const Bytes raw = b.Serialize();
  // The leading spaces and trailing newline around the hex must be trimmed before decoding.
  auto row = parseGylBlockRaw("  " + HexEncode(raw) + "\n");
  ASSERT_TRUE(row) << row.error().message();
  EXPECT_EQ(row->prevHash, HexEncode(b1.Header.HashLE()));
  EXPECT_EQ(row->timeUnix, int64_t(b.Header.Time));
  EXPECT_EQ(row->txCount, 4);
  EXPECT_EQ(row->weight, b.Weight());
  EXPECT_EQ(row->approxSize, int64_t(raw.size()));
  // The parser leaves hash empty; a caller that needs it has to fill it in from elsewhere.
  EXPECT_EQ(row->hash, "");
  EXPECT_EQ(row->coinbaseTxid, HexEncode(b.Txns[0].TxID()));
  struct Want {
    const char* kind;
    bool witness, memo;
    int64_t inputs;
  };
  // One entry per transaction of block 5, in block order. The last two share the kind "shielded",
  // so the memo flag and input count are what tell them apart.
  const Want want[] = {{"reward", false, false, 1}, {"transfer", false, false, 1}, {"shielded", true, false, 1},
                       {"shielded", true, true, 2}};
  ASSERT_EQ(row->transactions.size(), 4u);
  for (size_t i = 0; i < 4; ++i) {
    SCOPED_TRACE(i);
    const GylTxSummary& t = row->transactions[i];
    EXPECT_EQ(t.kind, want[i].kind);
    EXPECT_EQ(t.witness, want[i].witness);
    EXPECT_EQ(t.memoHint, want[i].memo);
    EXPECT_EQ(t.inputs, want[i].inputs);
    EXPECT_EQ(t.coinbase, i == 0);
    EXPECT_EQ(t.txid, HexEncode(b.Txns[i].TxID()));
    EXPECT_EQ(t.weight, b.Txns[i].Weight());
  }
  // The score is 0.65 per transaction plus the weight over 250000. The four transactions here give
  // 2.6 before the weight is added.
  EXPECT_DOUBLE_EQ(row->busyScore, 0.65 * 4 + double(b.Weight()) / 250000.0);

  // Two inputs, one of them a null reference: an ordinary spend.
  auto one = parseGylBlockRaw(HexEncode(b1.Serialize()));
  ASSERT_TRUE(one);
  // A coinbase is not recognised by a null reference alone. This transaction has one beside a real
  // input and must still count as a transfer, or it would be shown as a reward.
  EXPECT_EQ(one->transactions[1].kind, "transfer");
  EXPECT_FALSE(one->transactions[1].coinbase);
  EXPECT_EQ(one->coinbaseTxid, HexEncode(b1.Txns[0].TxID()));

  // Blank input has its own message, while text that is not hex and a complete block followed by
  // one extra byte are both refused. The decoder must therefore consume the input exactly to its
  // end.
  EXPECT_EQ(parseGylBlockRaw(" \t").error().message(), "empty raw block");
  EXPECT_FALSE(parseGylBlockRaw("zz"));
  EXPECT_FALSE(parseGylBlockRaw(HexEncode(raw) + "00"));
}

// ---- Statistics and candidates ----

std::vector<GylBlockSummary> rowsAt(std::initializer_list<std::pair<int64_t, int64_t>> heightTime) {
  // Callers list the rows newest first, the order in which the summary route returns them. Linking
  // comes last because it relates each row to its neighbour, so the rows must all be in place by
  // then.
  std::vector<GylBlockSummary> out;
  for (auto [h, t] : heightTime) {
    GylBlockSummary b;
    b.height = h;
    b.timeUnix = t;
    b.hash = "h" + std::to_string(h);
    out.push_back(b);
  }
  linkGylBlocks(out);
  return out;
}

// The explicit cast is needed because a floating-point duration does not convert implicitly to the
// clock's integer ticks. Anything finer than a tick is truncated.
std::chrono::system_clock::time_point at(double unix) {
  return std::chrono::system_clock::time_point(std::chrono::duration_cast<std::chrono::system_clock::duration>(
      std::chrono::duration<double>(unix)));
}

TEST(GylStats, HealthFollowsTheAgeOfTheNewestBlock) {
  // Intervals 600 and 600 (height 1's does not count): A = 600, so healthy up to 1920 s.
  const auto blocks = rowsAt({{12, 10'000}, {11, 9'400}, {2, 8'800}, {1, 8'200}, {0, 100}});
  struct Case {
    uint64_t height;
    std::string best;
    double age;
    const char* health;
  };
  // With A = 600, the ages 1920 and 3840 still belong to the better state, and one second more
  // moves to the next. A blank best hash gives "watching" even at age 0, and height 2 gives
  // "initializing" however old the newest block is.
  const Case cases[] = {
      {12, "abc", 1920, "healthy"},    {12, "abc", 1921, "watching"},  {12, " ", 0, "watching"},
      {12, "abc", 3840, "watching"},   {12, "abc", 3841, "slow"},      {2, "abc", 1e6, "initializing"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.health) + " " + std::to_string(c.age));
    const GylStats s = buildGylStats(c.height, c.best, blocks, {}, at(10'000 + c.age));
    EXPECT_EQ(s.health, c.health);
    EXPECT_DOUBLE_EQ(s.avgIntervalSec, 600);
    EXPECT_DOUBLE_EQ(s.lastBlockAgeSec, c.age);
  }
  // With no rows the health is "degraded" although the height and best hash are known. The four
  // figures passed in do not appear in the expected document either, so they are left out in this
  // case.
  const GylStats none = buildGylStats(12, " abc ", {}, {10, 20, 30, 1.5}, at(1));
  EXPECT_EQ(none.health, "degraded");
  // Both sides are compared as parsed JSON, so key order and spacing do not matter, but an added
  // or missing key fails the test.
  EXPECT_EQ(Json::parse(ToJSON(none).dump()), Json::parse(R"({"height":12,"best_hash":"abc","avg_interval_sec":0.0,"avg_tx_per_block":0.0,
      "avg_weight":0.0,"health":"degraded","last_block_age_sec":0.0,"public_tx_visible":0,
      "privacy_safe_summary":"Only privacy-safe block metadata and tx fingerprints are shown here.",
      "health_mapping_marker":"KWO_R1C19D_V3_GYL_HEALTH_READY_MAPPING=1"})"));
}

TEST(GylCandidates, PhaseProgressAndHints) {
  struct Case {
    double age, avgTx;
    const char* phase;
    double progress[3];
    int64_t hints[3];
  };
  // A = 400 s throughout.
  const Case cases[] = {
      {100, 10, "compressing", {0.25, 0.1375, 0.0625}, {9, 8, 5}},
      {360, 10, "sealing", {0.9, 0.495, 0.225}, {15, 8, 5}},
      {1e6, 10, "sealing", {1, 0.7425, 0.3375}, {20, 8, 5}},
      {0, 0, "collecting", {0, 0, 0}, {1, 1, 1}},
      {240, 1, "mining", {0.6, 0.33, 0.15}, {1, 1, 1}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.phase);
    GylStats s;
    s.avgIntervalSec = 400;
    s.lastBlockAgeSec = c.age;
    s.avgTxPerBlock = c.avgTx;
    const auto rows = buildGylCandidates(s);
    ASSERT_EQ(rows.size(), 3u);
    EXPECT_EQ(rows[1].id, "gyl-next");
    EXPECT_EQ(rows[2].radius, 68);
    // The progress values are products of inexact fractions, so they are compared within a
    // tolerance; the hints are integers and must match exactly.
    for (int i = 0; i < 3; ++i) EXPECT_NEAR(rows[i].progress, c.progress[i], 1e-12);
    EXPECT_EQ(rows[0].phase, c.phase);
    for (int i = 0; i < 3; ++i) EXPECT_EQ(rows[i].txHint, c.hints[i]);
  }
  // 0.5 rounds up: (0.6 + 0.9) × 5 = 7.5 → 8; 0.8 × 5 = 4; 0.45 × 5 = 2.25 → 2.
  GylStats s;
  s.avgIntervalSec = 400;
  s.lastBlockAgeSec = 360;
  s.avgTxPerBlock = 5;
  const auto rows = buildGylCandidates(s);
  EXPECT_EQ(rows[0].txHint, 8);
  EXPECT_EQ(rows[1].txHint, 4);
  EXPECT_EQ(rows[2].txHint, 2);
}

TEST(GylWindow, ClampedFromAnyText) {
  // Blank, non-numeric, zero, negative and overflowing text all fall back to 48. A positive number
  // is clamped to 12 to 120, so "5" gives 12 and not the default. Surrounding spaces and a plus
  // sign are accepted.
  const std::pair<const char*, int> cases[] = {{"", 48}, {"abc", 48}, {"0", 48},   {"-3", 48},  {"5", 12},
                                               {"500", 120}, {" 60 ", 60}, {"99999999999999999999", 48}, {"+13", 13}};
  for (auto [raw, want] : cases) EXPECT_EQ(gylClampWindow(gylRequestedWindow(raw)), want) << raw;
}

TEST(GylTransfers, PublicRowsHideAmountsFeesAndIds) {
  store::Transfer t;
  t.ID = "tr_secret";
  t.Amount = 123;
  t.Fee = 7;
  t.TxID = " abcd ";
  t.State = "preparing";
  t.UpdatedAt = store::Time(std::chrono::seconds(1'700'000'000));
  const Json j = Json::parse(ToJSON(gylRecentTransferOf(t)).dump());
  // Comparing the whole document proves that the ID, amount and fee set above are absent; a field
  // added to the public row later will fail here too. The txid also loses its surrounding spaces.
  EXPECT_EQ(j, Json::parse(R"({"txid":"abcd","state":"preparing","updated_unix":1700000000,
      "privacy_caption":"Private transfer • routing in progress"})"));
  t.State = "confirmed";
  EXPECT_EQ(gylRecentTransferOf(t).privacyCaption, "Private transfer • settled, accounts hidden");
  // A failed transfer gets the neutral caption, so the caption itself does not reveal the failure;
  // the state field is separate.
  t.State = "failed";
  EXPECT_EQ(gylRecentTransferOf(t).privacyCaption, "Private transfer • accounts hidden");
}

// ---- Routes ----

class GylRoutes : public ::testing::Test {
 protected:
  // A fatal failure here keeps the test body from running. The chain holds heights 0 to 10, which
  // makes eleven blocks.
  void SetUp() override {
    ASSERT_TRUE(h_.ok());
    h_.node().ServeChain(GylTestChain(10));
  }
  Json summary(const std::string& query) {
    auto rep = h_.Do("GET", "/api/v1/gyl-chain/summary" + query);
    // This has to be EXPECT, since ASSERT returns without a value and cannot be used in a function
    // that returns JSON.
    EXPECT_EQ(rep.status, 200) << rep.body;
    return rep.JSON();
  }
  FrontHarness h_;
};

TEST_F(GylRoutes, SummaryListsLinkedBlocksNewestFirst) {
  // Unreadable text gives the default window of 48. That is more than the chain holds, so the list
  // runs down to block 0, which has no predecessor to confirm or measure an interval from.
  const Json j = summary("?window=abc");
  EXPECT_EQ(j["chain_name"], "KWO Gyl Chain");
  EXPECT_EQ(j["window"], 48);
  const Json& blocks = j["blocks"];
  ASSERT_EQ(blocks.size(), 11u);
  for (size_t i = 0; i < blocks.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(blocks[i]["height"], 10 - int(i));
    if (i + 1 < blocks.size()) {
      EXPECT_EQ(blocks[i]["confirmation_of"], blocks[i + 1]["hash"]);
    } else {
      EXPECT_FALSE(blocks[i].contains("confirmation_of"));
      EXPECT_FALSE(blocks[i].contains("interval_sec"));
    }
  }
  EXPECT_FALSE(j.contains("recent_transfers"));
  EXPECT_EQ(j["stats"]["height"], 10);
  EXPECT_EQ(j["stats"]["fee_per_kb"], 2000);
  EXPECT_EQ(j["stats"]["mempool_bytes"], 512);
}

TEST_F(GylRoutes, CorruptBlockIsAMetadataRowAndGapsAreSkipped) {
  h_.node().CorruptBlock(7, 80);  // the header stays whole; the transaction count breaks
  const Json j = summary("?window=12");
  const Json& blocks = j["blocks"];
  ASSERT_EQ(blocks.size(), 11u);
  // Rows run from height 10 downwards, so index 3 is height 7. The undecodable block keeps its
  // place in the list and does not fail the request.
  const Json& bad = blocks[3];
  EXPECT_EQ(bad["height"], 7);
  EXPECT_TRUE(bad.contains("parse_error"));
  EXPECT_EQ(bad["privacy_note"], "Metadata only; this block could not be fully decoded in the public renderer.");
  EXPECT_FALSE(bad.contains("transactions"));
  // Four rows in each of blocks 2 to 10 but 7, two in block 1, one in block 0.
  EXPECT_EQ(j["stats"]["public_tx_visible"], 8 * 4 + 2 + 1);
}

TEST_F(GylRoutes, NodeFailuresAndTheWindowBound) {
  // The scripted height lies far above the served chain, so each block lookup fails. The request
  // still succeeds with an empty list, and exactly 120 lookups show that failed heights are not
  // replaced by searching further down.
  h_.node().Script("getblockcount", {FakeNodeReply::Result(100000)});
  const Json j = summary("?window=500");
  EXPECT_EQ(j["window"], 120);
  EXPECT_TRUE(j["blocks"].empty());
  EXPECT_EQ(j["stats"]["health"], "degraded");
  EXPECT_EQ(h_.node().Calls("getblockbyheight"), 120u);

  // A window other than the one above forces a new build, since a shared summary would hide this
  // error. Without a block count there is nothing to list, so the node's message comes back with a
  // 502.
  h_.node().Script("getblockcount", {FakeNodeReply::Error(-32603, "chain unavailable")});
  auto rep = h_.Do("GET", "/api/v1/gyl-chain/summary?window=13");
  EXPECT_EQ(rep.status, 502);
  EXPECT_NE(rep.JSON()["error"].get<std::string>().find("chain unavailable"), std::string::npos);
}

// Requests within 2 s share one build: one set of node calls.
TEST_F(GylRoutes, SummariesAreSharedForTwoSeconds) {
  const Json a = summary("?window=12");
  // The window is clamped before a shared build is looked up: 5 becomes 12 and finds the first
  // request's result. A window of 13 is a separate build and asks the node again.
  const Json b = summary("?window=5");
  EXPECT_EQ(a, b);
  EXPECT_EQ(h_.node().Calls("getblockcount"), 1u);
  EXPECT_EQ(h_.node().Calls("getblockbyheight"), 11u);
  (void)summary("?window=13");
  EXPECT_EQ(h_.node().Calls("getblockcount"), 2u);
}

TEST_F(GylRoutes, BlockByHeightOrHash) {
  // This is built the same way as the chain served in SetUp, so its hashes match the node's. Its
  // blocks are indexed by height.
  const SharedChain c = GylTestChain(10);
  struct Case {
    std::string query;
    long status;
    std::string error;
    int64_t height;
  };
  // Height wins when both parameters are given: height 4 with block 6's hash returns block 4. Bad
  // or blank parameters are the caller's error, 400, while a height the node does not know is a
  // 502 with the node's message.
  const Case cases[] = {
      {"?height=-1", 400, "bad height", 0},
      {"?height=x", 400, "bad height", 0},
      {"?hash=%20%20", 400, "height or hash required", 0},
      {"", 400, "height or hash required", 0},
      {"?height=4&hash=" + c.blocks[6].hash, 200, "", 4},
      {"?hash=" + c.blocks[6].hash, 200, "", 6},
      {"?height=40", 502, "unknown height", 0},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.query);
    auto rep = h_.Do("GET", "/api/v1/gyl-chain/block" + k.query);
    ASSERT_EQ(rep.status, k.status) << rep.body;
    const Json j = rep.JSON();
    if (k.status != 200) {
      EXPECT_NE(j["error"].get<std::string>().find(k.error), std::string::npos) << j;
      continue;
    }
    EXPECT_EQ(j["height"], k.height);
    EXPECT_EQ(j["hash"], c.blocks[size_t(k.height)].hash);
    EXPECT_EQ(j["tx_count"], 4);
  }
  // In a lookup by hash the height comes from the header call. If that call fails, the block is
  // still returned, with height 0.
  h_.node().Script("getblockheader", {FakeNodeReply::Error(-5, "header unavailable")});
  auto rep = h_.Do("GET", "/api/v1/gyl-chain/block?hash=" + c.blocks[3].hash);
  ASSERT_EQ(rep.status, 200);
  EXPECT_EQ(rep.JSON()["height"], 0);
  EXPECT_EQ(h_.Do("POST", "/api/v1/gyl-chain/block?height=1").status, 405);
}

}  // namespace
}  // namespace kwo::product::web
