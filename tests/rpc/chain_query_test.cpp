// Chain and output queries over loopback against chains built through the chain engine, with
// privacy outputs minted by the lattice library's fixture.
#include <gtest/gtest.h>

#include <set>

#include "base/hex.h"
#include "base/json.h"
#include "chain/payload.h"
#include "chain/engine_lock.h"
#include "dbkeys/dbkeys.h"
#include "http/raw_client.h"
#include "rpc/methods.h"
#include "rpc/server.h"
#include "support/node_fixture.h"
#include "support/ring_world.h"

namespace kwo::rpc {
namespace {

using chain::testing::Node;
using chain::testing::RingWorld;

// Well-formed as a hash but naming no block or transaction here, so it gets past the format checks
// and reaches the "unknown" errors. It is also the best hash an empty chain reports.
const std::string kZeros(64, '0');

// Runs the RPC server on a loopback port and talks to it with real HTTP requests. A test fills its
// chain first, calls Start, then compares whole reply texts through Call and Err, or parsed values
// through Result.
class ChainQueryTest : public ::testing::Test {
 protected:
  void TearDown() override {
    // The server stops before the random source is reset, so no request can be using the source
    // while it changes. The reset itself matters because the seam outlives the test and would make
    // later draws fail.
    if (srv_) srv_->Stop();
    DecoyRandSeam() = nullptr;
  }
  void Start(Node& n) { Start(n.chain.get(), n.db.get()); }
  // Both pointers may be null, which stands for a node with no chain state. Starting again
  // replaces srv_, so a test stops the old server first.
  void Start(chain::Chain* c, store::DB* db) {
    srv_ = New("127.0.0.1:0", c, nullptr, nullptr, db, "");
    // A failed assertion here leaves only Start, not the test that called it.
    ASSERT_TRUE(srv_->Start());
  }
  // The reply body without its newline.
  std::string Call(const std::string& method, const std::string& params) {
    http::testing::RawClient c(srv_->ListenAddr());
    // params is pasted in as raw JSON text, so tests can send null, 1e30 or 2^64-1 exactly as
    // written.
    const std::string body = R"({"jsonrpc":"2.0","id":1,"method":")" + method + R"(","params":)" + params + "}";
    EXPECT_TRUE(c.Send(http::testing::Post("/", body, "")));
    auto r = c.Read();
    EXPECT_TRUE(r);
    std::string out = r ? r->body : "";
    if (!out.empty() && out.back() == '\n') out.pop_back();
    return out;
  }
  // An error reply is recorded as a failure but does not end the test: the caller gets a JSON null
  // and carries on.
  nlohmann::json Result(const std::string& method, const std::string& params) {
    auto v = nlohmann::json::parse(Call(method, params));
    EXPECT_TRUE(v.contains("result")) << method << " " << params << ": " << v.dump();
    return v.value("result", nlohmann::json());
  }
  // Gives the exact text of an error reply to Call, whose id is fixed at 1. The message goes in
  // unescaped, so it must contain no quotes or backslashes.
  static std::string Err(int code, const std::string& msg) {
    return R"({"jsonrpc":"2.0","id":1,"error":{"code":)" + std::to_string(code) + R"(,"message":")" + msg + "\"}}";
  }

  std::unique_ptr<Server> srv_;
};

TEST_F(ChainQueryTest, EmptyChainAndNoOutputSet) {
  Node n(chain::testing::EasyParams(), /*withGenesis=*/false);
  // With no outputs nothing is drawn: a failing random source is never asked.
  DecoyRandSeam() = [](uint64_t) -> kwo::Result<uint64_t> { return std::unexpected(Error("entropy gone")); };
  Start(n);
  // A tip height of -1 tells an empty chain from one that holds only a genesis block at height 0.
  EXPECT_EQ(Call("getwalletsynchint", "[]"),
            R"({"jsonrpc":"2.0","id":1,"result":{"best_blockhash":")" + kZeros + R"(","out_count":0,"tip_height":-1}})");
  EXPECT_EQ(Call("getxolunnativeoutcount", "null"), Call("getwalletsynchint", "[]"));
  // With no count given, the request is for 11 decoys, which is the need= in the message.
  EXPECT_EQ(Call("getdecoys", "[]"),
            Err(-32000, "insufficient full-network decoys: need=11 have=0 total_outputs=0 "
                        "model=full-network-csprng-age-mixture-v1 marker=KWO_FULL_NETWORK_ANON_SET_DECOY_R1F=1"));
  srv_->Stop();

  Start(nullptr, nullptr);
  for (const auto& [m, p] : std::vector<std::pair<std::string, std::string>>{
           {"getwalletsynchint", "[]"}, {"getxolunnativeoutcount", "[]"}, {"getdecoys", "[]"},
           {"getoutputbygidx", "[0]"}, {"getoutputsrange", "[0]"}}) {
    EXPECT_EQ(Call(m, p), Err(-32603, "xolunnative chainstate unavailable")) << m;
  }
  // Parameters are checked before the chain state is: a missing index is the caller's error even
  // on a node with no chain, while [0] above reaches the "unavailable" error.
  EXPECT_EQ(Call("getoutputbygidx", "[]"), Err(-32602, "missing gidx"));
}

TEST_F(ChainQueryTest, BlocksByHashAndHeight) {
  Node n;
  std::vector<Hash32> hashes;
  Hash32 genesis{};
  {
    // The lock is scoped so that it is released before the server starts to answer requests.
    chain::WriterLock lock(n->engineMu);
    genesis = *n->CanonHash(0).value();
    // hashes[i] is the block at height i + 1, as genesis takes height 0; hashes[1] is therefore
    // the block at height 2 used throughout.
    hashes = n.Extend(3, 7);
  }
  Start(n);
  Bytes raw;
  {
    chain::ReaderLock lock(n->engineMu);
    raw = **n->RawBlockBytes(hashes[1]);
  }
  const std::string h1 = HexEncode(hashes[1]);
  EXPECT_EQ(Call("getblock", "[\"" + h1 + "\"]"), R"({"jsonrpc":"2.0","id":1,"result":")" + HexEncode(raw) + "\"}");

  // Each row holds the method and its parameters as one JSON array, split apart in the loop. The
  // block queries take the hash exactly as given, so a single space before or after it is a bad
  // hash. header80 is the first 80 bytes of the raw block.
  const std::vector<std::pair<std::string, std::string>> cases{
      {R"(["getblock",[]])", Err(-32602, "missing params")},
      {R"(["getblock",[")" + h1 + R"( "]])", Err(-32602, "bad hash")},
      {R"(["getblock",["zz"]])", Err(-32602, "bad hash")},
      {R"(["getblock",[")" + kZeros + R"("]])", Err(-32602, "unknown block")},
      {R"(["getblockheader",[" )" + h1 + R"("]])", Err(-32602, "bad hash")},
      {R"(["getblockheader",[")" + kZeros + R"("]])", Err(-32602, "unknown block")},
      {R"(["getblockheader",[")" + h1 + R"("]])",
       R"({"jsonrpc":"2.0","id":1,"result":{"header80":")" + HexEncode(ByteSpan(raw.data(), 80)) + R"(","height":2}})"},
      {R"(["getblockbyheight",[-1]])", Err(-32602, "missing or bad height")},
      {R"(["getblockbyheight",[]])", Err(-32602, "missing or bad height")},
      {R"(["getblockbyheight",[99]])", Err(-32602, "unknown height")},
      {R"(["getblockbyheight",[2]])",
       R"({"jsonrpc":"2.0","id":1,"result":{"hash":")" + h1 + R"(","height":2,"raw":")" + HexEncode(raw) + "\"}}"},
  };
  for (const auto& [call, want] : cases) {
    auto c = nlohmann::json::parse(call);
    EXPECT_EQ(Call(c[0].get<std::string>(), c[1].dump()), want) << call;
  }
  // A fractional height reads as 0: the genesis block.
  EXPECT_EQ(Result("getblockbyheight", "[2.5]")["hash"], HexEncode(genesis));

  // An index record whose stored block is gone, then one whose stored block is too short.
  const std::string key = dbkeys::BlockRawByHeight(3, hashes[2]);
  // Only the raw block goes; the index still knows the hash and the height. Both queries must
  // therefore report an internal error (-32603), not an unknown block (-32602).
  ASSERT_TRUE(n.db->Del(key));
  const std::string h2 = "[\"" + HexEncode(hashes[2]) + "\"]";
  EXPECT_EQ(Call("getblockheader", h2), Err(-32603, "missing raw block"));
  EXPECT_EQ(Call("getblockbyheight", "[3]"), Err(-32603, "missing raw block"));
  // 79 bytes is one short of the 80-byte header that getblockheader has to return.
  ASSERT_TRUE(n.db->Put(key, Bytes(79, 1)));
  EXPECT_EQ(Call("getblockheader", h2), Err(-32603, "bad raw block"));
}

// Adds a chain of 14 minted blocks, with the server left for each test to start. The node is a
// member, so it is still alive when TearDown stops the server that points into it.
class OutputQueryTest : public ChainQueryTest {
 protected:
  void SetUp() override {
    chain::WriterLock lock(n->engineMu);
    // w.mints[i] ends up in the block at height i + 1, which the tests rely on: mints[0] is found
    // at height 1 and mints[6] at height 7.
    w.MintBlocks(n, 14);
  }
  Node n;
  RingWorld w;
};

TEST_F(OutputQueryTest, RecordsAndRanges) {
  Start(n);
  // The first mint, field by field in record order.
  const auto& m = w.mints[0].tx;
  const auto& out = m.Vout.at(0);
  EXPECT_EQ(Call("getoutputbygidx", "[0]"),
            R"({"jsonrpc":"2.0","id":1,"result":{"commitment":")" + HexEncode(out.Commitment) + R"(","ecdh_info":")" +
                HexEncode(out.ECDHInfo) + R"(","gidx":0,"height":1,"one_time_pub":")" + HexEncode(out.OneTimePub) +
                R"(","txid":")" + HexEncode(m.TxID()) + R"(","vout":0}})");

  const auto hint = Result("getwalletsynchint", "[]");
  const uint64_t total = hint["out_count"];
  // The total is read from the server, not assumed, and the expectations below are worked out from
  // it.
  ASSERT_GE(total, 14u);
  EXPECT_EQ(hint["tip_height"], 14);
  EXPECT_EQ(Call("getoutputbygidx", "[" + std::to_string(total) + "]"), Err(-32602, "unknown gidx"));
  EXPECT_EQ(Call("getoutputsrange", "[]"), Err(-32602, "missing start"));

  struct Case {
    std::string params;
    uint64_t limit;
    uint64_t count;
  };
  // A missing or zero limit becomes 256, 5000 is cut to 2048, and 3 is kept. Counts of total - 5
  // hold only while that fits in one page of 256, so minting far more blocks in SetUp would change
  // them. A start at or past the end gives an empty list, not an error.
  for (const Case& c : std::vector<Case>{{"[5]", 256, total - 5},
                                         {"[5, 0]", 256, total - 5},
                                         {"[5, 5000]", 2048, total - 5},
                                         {"[2, 3]", 3, 3},
                                         {"[" + std::to_string(total) + "]", 256, 0},
                                         {"[1000000]", 256, 0}}) {
    const auto r = Result("getoutputsrange", c.params);
    EXPECT_EQ(r["limit"], c.limit) << c.params;
    ASSERT_TRUE(r["outputs"].is_array()) << c.params;
    EXPECT_EQ(r["outputs"].size(), c.count) << c.params;
    EXPECT_EQ(r["total_outs"], total);
    EXPECT_EQ(r["tip_height"], 14);
    for (size_t i = 0; i < r["outputs"].size(); ++i) {
      // Outputs must come in index order without gaps: a wallet reading page by page would
      // otherwise miss some.
      EXPECT_EQ(r["outputs"][i]["gidx"], r["start"].get<uint64_t>() + i);
    }
  }
  const auto one = Result("getoutputsrange", "[0, 1]");
  EXPECT_EQ(one["outputs"][0], Result("getoutputbygidx", "[0]"));
}

TEST_F(OutputQueryTest, Decoys) {
  Start(n);
  const uint64_t total = Result("getwalletsynchint", "[]")["out_count"];
  // Both names must behave alike, so each set of parameters runs through both.
  for (const std::string method : {"getdecoys", "getringmembers"}) {
    // A count that is zero, negative, fractional, not a number or 2^64-1 falls back to 11 and is
    // not refused. The last entry also passes a list of indexes to leave out.
    for (const std::string params : {"[]", "[0]", "[-3]", "null", R"(["x"])", "[2.5]", "[18446744073709551615]", "[11, [3, 4, 5]]"}) {
      const auto r = Result(method, params);
      ASSERT_EQ(r.size(), 11u) << params;
      std::set<uint64_t> seen;
      for (const auto& d : r) {
        EXPECT_FALSE(d.contains("vout"));
        EXPECT_FALSE(d.contains("ecdh_info"));
        std::vector<std::string> keys;
        // nlohmann::json objects iterate in key order, so this checks which members there are, not
        // the order they were sent in; the byte-for-byte comparison further down covers that.
        for (auto it = d.begin(); it != d.end(); ++it) keys.push_back(it.key());
        EXPECT_EQ(keys, (std::vector<std::string>{"commitment", "gidx", "height", "one_time_pub", "txid"}));
        const uint64_t g = d["gidx"];
        EXPECT_TRUE(seen.insert(g).second) << "repeated " << g;
        EXPECT_LT(g, total);
        if (params == "[11, [3, 4, 5]]") {
          EXPECT_TRUE(g < 3 || g > 5) << g;
        }
        // Each decoy must agree with the stored output of the same index, so the reply cannot pair
        // one output's index with another's data.
        const auto rec = Result("getoutputbygidx", "[" + std::to_string(g) + "]");
        EXPECT_EQ(d["commitment"], rec["commitment"]);
        EXPECT_EQ(d["txid"], rec["txid"]);
      }
    }
  }
  // One element byte for byte: exclude all but the first mint.
  std::string allBut0 = "[11, [";
  // With 14 outputs the finished text is "[11, [1,2,...,13]]". Leaving out every index but 0 makes
  // the random draw certain, so the reply can be compared exactly.
  for (uint64_t g = 1; g < total; ++g) allBut0 += (g > 1 ? "," : "") + std::to_string(g);
  allBut0 += "]]";
  const auto& m0 = w.mints[0].tx;
  // substr(5) drops the leading "[11, " and keeps the list with its closing brackets, so the
  // request asks for one decoy with the same exclusions.
  EXPECT_EQ(Call("getdecoys", "[1, " + allBut0.substr(5)),
            R"({"jsonrpc":"2.0","id":1,"result":[{"commitment":")" + HexEncode(m0.Vout[0].Commitment) +
                R"(","gidx":0,"height":1,"one_time_pub":")" + HexEncode(m0.Vout[0].OneTimePub) + R"(","txid":")" +
                HexEncode(m0.TxID()) + R"("}]})");

  // More than the set holds: every draw spent, then the shortfall.
  EXPECT_EQ(Call("getdecoys", "[1000]"),
            Err(-32000, "insufficient full-network decoys: need=256 have=" + std::to_string(total) +
                            " total_outputs=" + std::to_string(total) +
                            " model=full-network-csprng-age-mixture-v1 marker=KWO_FULL_NETWORK_ANON_SET_DECOY_R1F=1"));
  // With every index excluded, have falls to 0 while total_outputs still counts the whole set.
  std::string all = "[";
  for (uint64_t g = 0; g < total; ++g) all += (g ? "," : "") + std::to_string(g);
  all += "]";
  EXPECT_EQ(Call("getdecoys", "[11, " + all + "]"),
            Err(-32000, "insufficient full-network decoys: need=11 have=0 total_outputs=" + std::to_string(total) +
                            " model=full-network-csprng-age-mixture-v1 marker=KWO_FULL_NETWORK_ANON_SET_DECOY_R1F=1"));

  // The server is stopped while the random source is swapped, so no request can read it halfway;
  // TearDown puts the default back.
  srv_->Stop();
  DecoyRandSeam() = [](uint64_t) -> kwo::Result<uint64_t> { return std::unexpected(Error("entropy gone")); };
  Start(n);
  // A failing random source is an internal error with its own text, kept apart from the -32000
  // reply for too few outputs.
  EXPECT_EQ(Call("getdecoys", "[]"), Err(-32603, "entropy gone"));
}

TEST_F(OutputQueryTest, PayloadSummaries) {
  Start(n);
  Hash32 h7{}, genesis{};
  {
    chain::ReaderLock lock(n->engineMu);
    h7 = *n->CanonHash(7).value();
    genesis = *n->CanonHash(0).value();
  }
  const auto& tx = w.mints[6].tx;
  // Rebuilt from the mint alone, so the size and commitment the server reports are checked against
  // an independent encoding of the block's one transaction.
  const Bytes payload = chain::EncodeRingBlockPayload({tx});
  const std::string commit = chain::RingPayloadCommitmentHexFromRaw(payload);
  // The expected reply is cut into pieces because members come in alphabetical order and the
  // optional ones fall between them: height goes between head and tail, payload_raw between tail
  // and txs.
  const std::string head = R"({"blockhash":")" + HexEncode(h7) + R"(","expected_payload_hash":")" + commit +
                           R"(","expected_payload_present":true,)";
  const std::string tail = R"("payload_applied":true,"payload_bytes":)" + std::to_string(payload.size()) +
                           R"(,"payload_hash":")" + commit + R"(","payload_present":true,)";
  const std::string txs = R"("tx_count":1,"txids":[")" + HexEncode(tx.TxID()) + R"("]})";
  const std::string ok = R"({"jsonrpc":"2.0","id":1,"result":)";
  // The fraction is dropped here, so 7.9 means height 7, unlike getblockbyheight, where a
  // fractional height reads as 0.
  EXPECT_EQ(Call("getxolunnativepayloadbyheight", "[7.9]"), ok + head + R"("height":7,)" + tail + txs + "}");
  // Spaces and line breaks around the hash are trimmed, which the block queries do not do. A
  // look-up by hash also leaves out the height member.
  EXPECT_EQ(Call("getxolunnativepayloadbyblockhash", "[\" " + HexEncode(h7) + "\\n\"]"), ok + head + tail + txs + "}");
  EXPECT_EQ(Call("getxolunnativepayloadbyblockhash", "[\"" + HexEncode(h7) + "\", true]"),
            ok + head + tail + R"("payload_raw":")" + HexEncode(payload) + "\"," + txs + "}");
  EXPECT_EQ(Call("getxolunnativepayloadbyblockhash", "[\"" + HexEncode(h7) + "\", 1]"),
            ok + head + tail + txs + "}") << "only a JSON boolean asks for the raw bytes";

  // No stored payload: exactly the five members (and the height), raw or not.
  for (const std::string params : {"[0]", "[0, true]"}) {
    EXPECT_EQ(Call("getxolunnativepayloadbyheight", params),
              ok + R"({"blockhash":")" + HexEncode(genesis) +
                  R"(","expected_payload_hash":"","expected_payload_present":false,"height":0,)"
                  R"("payload_applied":false,"payload_present":false}})");
  }

  // A height that is not a number, or is negative even by a fraction, is "bad". A number too large
  // for any block, such as 2^64-1 or 1e30, must come out as "unknown" and not wrap round to a real
  // height.
  const std::vector<std::pair<std::string, std::string>> errs{
      {R"(["getxolunnativepayloadbyheight",[]])", Err(-32602, "missing height")},
      {R"(["getxolunnativepayloadbyheight",["7"]])", Err(-32602, "bad height")},
      {R"(["getxolunnativepayloadbyheight",[-0.5]])", Err(-32602, "bad height")},
      {R"(["getxolunnativepayloadbyheight",[99]])", Err(-32602, "unknown height")},
      {R"(["getxolunnativepayloadbyheight",[18446744073709551615]])", Err(-32602, "unknown height")},
      {R"(["getxolunnativepayloadbyheight",[1e30]])", Err(-32602, "unknown height")},
      {R"(["getxolunnativepayloadbyblockhash",[]])", Err(-32602, "missing blockhash")},
      {R"(["getxolunnativepayloadbyblockhash",[7]])", Err(-32602, "bad blockhash")},
      {R"(["getxolunnativepayloadbyblockhash",["abcd"]])", Err(-32602, "bad blockhash")},
      {R"(["getxolunnativepayloadbyblockhash",[")" + kZeros + R"("]])", Err(-32602, "unknown block")},
      {R"(["getrawxolunnativetransactionconfirmed",[]])", Err(-32602, "missing txid")},
      {R"(["getrawxolunnativetransactionconfirmed",["xx"]])", Err(-32602, "bad txid")},
      {R"(["getrawxolunnativetransactionconfirmed",[")" + kZeros + R"("]])",
       Err(-32602, "unknown confirmed xolunnative tx")},
  };
  for (const auto& [call, want] : errs) {
    auto c = nlohmann::json::parse(call);
    EXPECT_EQ(Call(c[0].get<std::string>(), c[1].dump()), want) << call;
  }

  const Bytes full = tx.SerializeFull();
  // payload_bytes and payload_hash describe the whole block payload, raw and raw_len this
  // transaction alone; pos is its place in the payload, 0 for the only one. The tab and the space
  // around the txid are trimmed.
  EXPECT_EQ(Call("getrawxolunnativetransactionconfirmed", "[\"\\t" + HexEncode(tx.TxID()) + " \"]"),
            ok + R"({"blockhash":")" + HexEncode(h7) + R"(","height":7,"payload_bytes":)" +
                std::to_string(payload.size()) + R"(,"payload_hash":")" + commit + R"(","pos":0,"raw":")" +
                HexEncode(full) + R"(","raw_len":)" + std::to_string(full.size()) + R"(,"txid":")" +
                HexEncode(tx.TxID()) + R"(","wtxid":")" + HexEncode(tx.WTxID()) + R"(","xolunnative_hash":")" +
                HexEncode(tx.XolunNativeHash()) + "\"}}");

  // A stored payload that does not decode is reported in the summary, and fails the look-up.
  ASSERT_TRUE(n.db->Put(dbkeys::RingBlockPayload(h7), Bytes{0x05}));
  // The summary still gives the size and the raw byte, so the stored data can be looked at, but
  // leaves out the members that need a decoded payload.
  const auto bad = Result("getxolunnativepayloadbyheight", "[7, true]");
  EXPECT_TRUE(bad.contains("payload_decode_error"));
  EXPECT_FALSE(bad.contains("tx_count"));
  EXPECT_FALSE(bad.contains("txids"));
  EXPECT_EQ(bad["payload_bytes"], 1);
  EXPECT_EQ(bad["payload_raw"], "05");
  const std::string lookup = "[\"" + HexEncode(tx.TxID()) + "\"]";
  EXPECT_EQ(Call("getrawxolunnativetransactionconfirmed", lookup),
            Err(-32603, "bad xolunnative payload for confirmed tx"));
  // A payload that decodes but ends before the transaction's position.
  ASSERT_TRUE(n.db->Put(dbkeys::RingBlockPayload(h7), chain::EncodeRingBlockPayload({})));
  // The index still says position 0, but the empty list has nothing there. The look-up must check
  // the position against the decoded list, and it gives the same error as for undecodable bytes.
  EXPECT_EQ(Call("getrawxolunnativetransactionconfirmed", lookup),
            Err(-32603, "bad xolunnative payload for confirmed tx"));
  // With the payload gone altogether the index entry still finds the block, so the error says
  // "missing" and not "unknown".
  ASSERT_TRUE(n.db->Del(dbkeys::RingBlockPayload(h7)));
  EXPECT_EQ(Call("getrawxolunnativetransactionconfirmed", lookup),
            Err(-32603, "missing xolunnative payload for confirmed tx"));
}

// The wallet sync's bulk reads are written as text straight into the reply: the document their
// trees give, byte for byte, and the same errors, directly and through the server.
TEST_F(OutputQueryTest, TextWritersGiveTheTreeDocument) {
  Start(n);
  // text and tree are two implementations of one method: the first appends JSON text to a string,
  // the second returns a JSON value. Whoever changes one must change the other to match.
  struct Case {
    std::string method;
    TextMethodFn text;
    MethodFn tree;
    std::vector<std::string> params;
  };
  const std::vector<Case> cases{
      {"getoutputsrange", getoutputsrangeText, getoutputsrange,
       {"[]", "[0]", "[0, 0]", "[3, 5]", "[13, 2048]", "[14]", "[1000000]", R"(["x"])"}},
      {"getxolunnativepayloadbyheight", getxolunnativepayloadbyheightText, getxolunnativepayloadbyheight,
       {"[0]", "[0, true]", "[7]", "[7, true]", "[7.9, true]", "[7, 1]", "[99]", "[]", R"(["7"])"}},
  };
  auto check = [&](const Case& c, const std::string& params) {
    const auto raw = nlohmann::json::parse(params);
    // The text already in the string must survive, since the writer appends to a reply that has
    // been begun.
    std::string text = "head:";
    const TextReply t = c.text(*srv_, Params(raw), &text);
    const Reply tree = c.tree(*srv_, Params(raw));
    ASSERT_EQ(t.has_value(), tree.has_value()) << c.method << " " << params;
    // The server has to find this same writer under the method's name, so that the Call
    // comparisons below are made against its output.
    EXPECT_EQ(FindTextMethod(c.method), c.text);
    if (!tree) {
      EXPECT_EQ(t.error().code, tree.error().code) << c.method << " " << params;
      EXPECT_EQ(t.error().message, tree.error().message) << c.method << " " << params;
      EXPECT_EQ(Call(c.method, params), Err(int(tree.error().code), tree.error().message));
      return;
    }
    EXPECT_EQ(text, "head:" + json::Marshal(*tree)) << c.method << " " << params;
    EXPECT_EQ(Call(c.method, params), R"({"jsonrpc":"2.0","id":1,"result":)" + json::Marshal(*tree) + "}");
  };
  for (const Case& c : cases) {
    for (const std::string& params : c.params) check(c, params);
  }
  // A stored payload that does not decode: its error text among the members.
  Hash32 h7{};
  {
    chain::ReaderLock lock(n->engineMu);
    h7 = *n->CanonHash(7).value();
  }
  ASSERT_TRUE(n.db->Put(dbkeys::RingBlockPayload(h7), Bytes{0x05}));
  // cases[1] is the payload row, so the order of the table matters here.
  check(cases[1], "[7, true]");
  // The comparison above would also pass if both forms left the error out, so its presence is
  // checked separately.
  EXPECT_NE(Call("getxolunnativepayloadbyheight", "[7, true]").find(R"("payload_decode_error":)"), std::string::npos);
}

}  // namespace
}  // namespace kwo::rpc

