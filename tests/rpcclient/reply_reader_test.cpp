// The one-pass reader of the wallet sync's bulk replies against the tree reader: the same records
// from the node's plain text, and every reply outside that shape (bad, deep, repeated, escaped,
// an error) handed to the tree reader, so it is refused or read exactly as before.
#include <gtest/gtest.h>

#include <chrono>

#include "base/hex.h"
#include "fixture_server.h"
#include "rpcclient/client.h"
#include "rpcclient/reply_reader.h"

namespace kwo::rpcclient {
namespace {

using namespace std::chrono_literals;
using testing::FixtureServer;

// Byte i is seed + 7 * i modulo 256, so hexOf(3, 1) is "01080f". The text is the same on every
// run, which lets a test rebuild the expected value from length and seed.
std::string hexOf(size_t n, uint8_t seed) {
  Bytes b(n);
  for (size_t i = 0; i < n; ++i) b[i] = uint8_t(seed + i * 7);
  return HexEncode(b);
}

// A record as the node writes it.
std::string record(uint64_t gidx, size_t ecdhBytes = 700) {
  // The other members follow from gidx: record(4) has height 2, vout 1 and a txid with seed 9.
  // Cases below search for texts such as "vout":1 and "gidx":4 in it, so a change to these
  // formulas breaks them.
  return R"({"commitment":")" + hexOf(32, 1) + R"(","ecdh_info":")" + hexOf(ecdhBytes, uint8_t(gidx)) +
         R"(","gidx":)" + std::to_string(gidx) + R"(,"height":)" + std::to_string(gidx / 2) +
         R"(,"one_time_pub":")" + hexOf(32, 3) + R"(","txid":")" + hexOf(32, uint8_t(gidx + 5)) + R"(","vout":)" +
         std::to_string(gidx % 3) + "}";
}

// The newline after the object is part of the plain shape, so the reader has to accept blanks
// after the end but no further text.
std::string reply(const std::string& result) { return R"({"jsonrpc":"2.0","id":1,"result":)" + result + "}\n"; }

// Start, limit, tip and total are fixed whatever records are passed in; the readers are not
// expected to check them against each other.
std::string range(const std::string& records) {
  return R"({"limit":512,"outputs":[)" + records + R"(],"start":4,"tip_height":9,"total_outs":20})";
}

// The tree reader alone, as the client read every reply before.
Result<OutputsRangeResult> treeRange(std::string_view body) {
  // The order decides which error wins: envelope, depth and the node's own error first, then the
  // types of the members, and last the hex of each record, which also fills TxID32 and Output.
  nlohmann::json raw;
  KWO_TRY(DecodeReply(body, &raw));
  OutputsRangeResult r;
  KWO_TRY(DecodeResult(raw, r));
  for (auto& rec : r.Outputs) KWO_TRY(decodeOutputRecord(rec));
  return r;
}

void expectSame(const OutputsRangeResult& a, const OutputsRangeResult& b, const std::string& what) {
  EXPECT_EQ(a.Start, b.Start) << what;
  EXPECT_EQ(a.Limit, b.Limit) << what;
  EXPECT_EQ(a.TotalOuts, b.TotalOuts) << what;
  EXPECT_EQ(a.TipHeight, b.TipHeight) << what;
  // Must stop here on a difference, since the loop indexes both lists by the length of the first.
  ASSERT_EQ(a.Outputs.size(), b.Outputs.size()) << what;
  for (size_t i = 0; i < a.Outputs.size(); ++i) {
    const OutputRecord &x = a.Outputs[i], &y = b.Outputs[i];
    EXPECT_EQ(x.GIDX, y.GIDX) << what;
    EXPECT_EQ(x.Height, y.Height) << what;
    EXPECT_EQ(x.Vout, y.Vout) << what;
    // The hex text and the bytes decoded from it are both compared, so a reader that filled in
    // only one of them would fail.
    EXPECT_EQ(x.TxID, y.TxID) << what;
    EXPECT_EQ(x.OneTimePub, y.OneTimePub) << what;
    EXPECT_EQ(x.Commitment, y.Commitment) << what;
    EXPECT_EQ(x.ECDHInfo, y.ECDHInfo) << what;
    EXPECT_EQ(x.TxID32, y.TxID32) << what;
    EXPECT_EQ(x.Output, y.Output) << what;
  }
}

TEST(ReplyReader, PlainRangesReadAsTheTreeReadsThem) {
  // The ecdh_info lengths are 700, 0 and 6500 bytes: an empty one is valid, and a long one must
  // not be cut.
  const std::string three = record(4) + "," + record(5, 0) + "," + record(6, 6500);
  // Blanks between all tokens, an id that is a string and an error that is null still count as
  // plain.
  const std::string spaced = " \n{ \"jsonrpc\" : \"2.0\" ,\t\"id\" : \"abc\" , \"error\" : null , \"result\" :\r\n" +
                             range(record(4) + " , " + record(5)) + " } \n ";
  for (const std::string& body : std::vector<std::string>{
           reply(range("")),
           reply(range(three)),
           spaced,
           // Members the reader does not keep, also unknown ones, in any order; ids of every kind.
           R"({"result":{"outputs":[)" + record(7) + R"(],"extra":[1,"x",true,null],"more":[]}, "id":null})",
           R"({"id":18446744073709551615,"result":{"total_outs":3,"outputs":[]},"jsonrpc":"2.0"})",
           // Upper-case hex is hex; the text is kept as sent.
           reply(range(R"({"commitment":")" + std::string(64, 'A') + R"(","ecdh_info":"ABcd","gidx":1,"height":2,)"
                        R"("one_time_pub":")" + std::string(64, 'F') + R"(","txid":")" + std::string(64, 'e') +
                        R"(","vout":4294967295,"note":"x"})")),
       }) {
    // Called directly, because DecodeOutputsRangeReply falls back to the tree reader and would
    // give the right records even if the fast reader had declined.
    const auto plain = ReadPlainOutputsRange(body);
    ASSERT_TRUE(plain.has_value()) << body.substr(0, 200);
    const auto tree = treeRange(body);
    ASSERT_TRUE(tree) << tree.error().message();
    expectSame(*plain, *tree, body.substr(0, 200));
    const auto decoded = DecodeOutputsRangeReply(body);
    ASSERT_TRUE(decoded);
    expectSame(*decoded, *tree, body.substr(0, 200));
  }
  // Checks against values worked out here, so that a mistake shared by both readers still shows:
  // record 6 has ecdh seed 6, and record 5 has vout 5 % 3 = 2.
  const auto r = ReadPlainOutputsRange(reply(range(three)));
  ASSERT_EQ(r->Outputs.size(), 3u);
  EXPECT_EQ(r->Outputs[2].Output.ECDHInfo.size(), 6500u);
  EXPECT_EQ(HexEncode(r->Outputs[2].Output.ECDHInfo), hexOf(6500, 6));
  EXPECT_EQ(r->Outputs[1].Vout, 2u);
}

// Replies outside the plain shape go to the tree reader: refused with its errors, or read by it.
TEST(ReplyReader, OtherRangesGoToTheTreeReader) {
  const std::string rec = record(4);
  // Changes the first match inside an otherwise good record, so each case has a single fault. The
  // searched text must occur in the record: replace throws when find returns npos.
  auto with = [&](const std::string& from, const std::string& to) {
    std::string r = rec;
    r.replace(r.find(from), from.size(), to);
    return reply(range(r));
  };
  auto nested = [](size_t depth) { return std::string(depth, '[') + std::string(depth, ']'); };
  struct Case {
    std::string name, body, err;  // err empty: the tree reader reads it
  };
  // For the depth limit, nested(126) plus the envelope and the result object makes exactly 128
  // levels, which the tree reader still reads. 4294967296 is 2^32, one more than a 32-bit vout can
  // hold. The "not JSON" body is cut at 900 characters, in the middle of the 1400 digits of
  // ecdh_info.
  const std::vector<Case> cases{
      {"error reply", R"({"jsonrpc":"2.0","id":1,"error":{"code":-32602,"message":"missing start"}})", "missing start"},
      {"not JSON", reply(range(rec)).substr(0, 900), "rpc reply: [json.exception.parse_error.101]"},
      {"trailing text", reply(range(rec)) + "x", "rpc reply: [json.exception.parse_error.101]"},
      {"two documents", reply(range(rec)) + reply(range(rec)), "rpc reply: [json.exception.parse_error.101]"},
      {"deep unknown member", reply(R"({"outputs":[],"x":)" + nested(200000) + "}"),
       "rpc reply: nesting deeper than 128 levels"},
      {"deep member at the limit", reply(R"({"outputs":[],"x":)" + nested(126) + "}"), ""},
      {"escaped hex", with(R"("txid":")", R"("txid":"\u0061)"), "bad txid in output record"},
      {"escape in a key", with(R"("gidx")", R"("gi\u0064x")"), ""},
      {"odd hex", with(R"("ecdh_info":")", R"("ecdh_info":"a)"), "bad ecdh_info in output record"},
      {"short hash", with(R"("commitment":")", R"("commitment":"ab)"), "bad commitment in output record"},
      {"hex with blanks", with(R"("one_time_pub":")", R"("one_time_pub":" )"), ""},
      {"missing txid", with(R"("txid")", R"("tx_id")"), "bad txid in output record"},
      {"negative tip", reply(R"({"outputs":[],"tip_height":-1})"), "rpc result: json: cannot decode -1 into unsigned member \"tip_height\""},
      {"fraction", reply(R"({"outputs":[],"start":1.0})"), "rpc result: json: cannot decode number into member \"start\""},
      {"vout past 32 bits", with(R"("vout":1)", R"("vout":4294967296)"), "rpc result: json: cannot decode 4294967296 into unsigned member \"vout\""},
      {"leading zero", with(R"("gidx":4)", R"("gidx":04)"), "rpc reply: [json.exception.parse_error.101]"},
      {"repeated member", reply(R"({"start":1,"start":2,"outputs":[]})"), ""},
      {"null member", reply(R"({"start":null,"outputs":null})"), ""},
      {"no result", R"({"jsonrpc":"2.0","id":1})", ""},
      {"result not an object", reply("[1,2]"), "rpc result: json: cannot decode array into a record"},
      {"control byte in a string", reply(R"({"outputs":[],"x":"a)" + std::string(1, '\x01') + "\"}"),
       "rpc reply: [json.exception.parse_error.101]"},
      {"invalid UTF-8", reply(std::string(R"({"outputs":[],"x":")") + "\xff\"}"), "rpc reply: [json.exception.parse_error.101]"},
  };
  for (const Case& c : cases) {
    // The fast reader declines all of these, even those that are valid; it gives no error of its
    // own, so the wording of errors stays with the tree reader.
    EXPECT_FALSE(ReadPlainOutputsRange(c.body).has_value()) << c.name;
    const auto tree = treeRange(c.body);
    const auto got = DecodeOutputsRangeReply(c.body);
    if (c.err.empty()) {
      ASSERT_TRUE(tree) << c.name << ": " << tree.error().message();
      ASSERT_TRUE(got) << c.name << ": " << got.error().message();
      // Declining must cost nothing but time: for a repeated or null member the outcome is
      // whatever the tree reader makes of it.
      expectSame(*got, *tree, c.name);
      continue;
    }
    ASSERT_FALSE(got) << c.name;
    ASSERT_FALSE(tree) << c.name;
    // The whole message must agree between the two routes, but only its start is compared with the
    // table, because the JSON library adds position and detail to its parse errors.
    EXPECT_EQ(got.error().message(), tree.error().message()) << c.name;
    EXPECT_EQ(got.error().message().substr(0, c.err.size()), c.err) << c.name;
  }
}

TEST(ReplyReader, RingPayloadReplies) {
  // 9000 bytes, the figure that payload_bytes gives in the summary.
  const std::string raw = hexOf(9000, 2);
  // rawMember brings its own leading comma, so an empty string leaves payload_raw out and the
  // object stays valid JSON.
  auto summary = [&](const std::string& present, const std::string& rawMember) {
    return reply(R"({"blockhash":")" + hexOf(32, 1) + R"(","expected_payload_hash":"","expected_payload_present":true,)"
                 R"("height":7,"payload_applied":true,"payload_bytes":9000,"payload_hash":")" + hexOf(32, 4) +
                 R"(","payload_present":)" + present + rawMember + R"(,"tx_count":2,"txids":[")" + hexOf(32, 5) +
                 R"(",")" + hexOf(32, 6) + R"("]})");
  };
  // plain tells whether the fast reader takes the body itself; err and present describe the final
  // answer, whichever reader gave it.
  struct Case {
    std::string name, body;
    bool plain;
    std::string err;  // empty: read
    bool present;
  };
  // A payload marked present must come with good bytes, and both failures name the method. A
  // payload_present of 1 is not true: the reply is read without an error, as not present, even
  // though payload_raw is there. The escaped quotes in the decode error text are enough to send a
  // reply to the tree reader.
  const std::vector<Case> cases{
      {"with its bytes", summary("true", R"(,"payload_raw":")" + raw + "\""), true, "", true},
      {"none stored", R"({"jsonrpc":"2.0","id":1,"result":{"blockhash":"00","expected_payload_hash":"",)"
                      R"("expected_payload_present":false,"height":0,"payload_applied":false,"payload_present":false}})",
       true, "", false},
      {"present without bytes", summary("true", ""), false, "getxolunnativepayloadbyheight: missing payload_raw", false},
      {"bad bytes", summary("true", R"(,"payload_raw":"zz")"), false, "getxolunnativepayloadbyheight: bad payload_raw",
       false},
      {"not an object", reply("7"), false, "getxolunnativepayloadbyheight: not an object", false},
      {"presence not a boolean", summary("1", R"(,"payload_raw":")" + raw + "\""), false, "", false},
      {"decode error text", reply(R"({"payload_decode_error":"bad \"x\"","payload_present":false})"), false, "", false},
      {"unknown height", R"({"jsonrpc":"2.0","id":1,"error":{"code":-32602,"message":"unknown height"}})", false,
       "unknown height", false},
      {"deep", reply(R"({"payload_present":false,"x":)" + std::string(300, '[') + std::string(300, ']') + "}"), false,
       "rpc reply: nesting deeper than 128 levels", false},
  };
  for (const Case& c : cases) {
    // Checked apart from the decoded result, which would look the same if a plain reply had
    // needlessly taken the slower route.
    EXPECT_EQ(ReadPlainRingPayload(c.body).has_value(), c.plain) << c.name;
    const auto got = DecodeRingPayloadReply(c.body);
    if (!c.err.empty()) {
      ASSERT_FALSE(got) << c.name;
      EXPECT_EQ(got.error().message(), c.err) << c.name;
      continue;
    }
    ASSERT_TRUE(got) << c.name << ": " << got.error().message();
    EXPECT_EQ(got->Present, c.present) << c.name;
    if (c.present) {
      // Raw is optional, so its presence is asserted before it is dereferenced; the hex then shows
      // that all 9000 bytes came through in order.
      ASSERT_TRUE(got->Raw.has_value());
      EXPECT_EQ(HexEncode(*got->Raw), raw);
    }
  }
}

// Over a connection: the range call reads through the same reader, under the client's reply
// ceiling.
TEST(ReplyReader, RangeCallOverTheWire) {
  const std::string body = reply(range(record(4) + "," + record(5)));
  FixtureServer srv(FixtureServer::Always(body));
  // The fixture gives the same reply whatever is asked, so this compares the decoding and not the
  // choice of records; start 4 and limit 2 merely fit the two records sent.
  auto r = Client::New(srv.URL(), "", 5s)->GetOutputsRange(Context::Background(), 4, 2);
  ASSERT_TRUE(r) << r.error().message();
  expectSame(*r, *treeRange(body), "wire");

  // The loop runs while sent <= kMaxReplyBytes, so the total is always above the ceiling, even
  // when the ceiling is a whole number of chunks. Blanks are legal before a JSON value, and no
  // length is announced, so the refusal has to come from the count of bytes and not from the
  // syntax.
  FixtureServer big([](int fd, const std::string&) {
    FixtureServer::WriteAll(fd, "HTTP/1.1 200 OK\r\nConnection: close\r\n\r\n");
    const std::string chunk(1 << 20, ' ');
    for (size_t sent = 0; sent <= kMaxReplyBytes; sent += chunk.size()) FixtureServer::WriteAll(fd, chunk);
  });
  auto tooBig = Client::New(big.URL(), "", 30s)->GetOutputsRange(Context::Background(), 0, 1);
  ASSERT_FALSE(tooBig);
  EXPECT_TRUE(Is(tooBig.error(), httpclient::ErrReplyTooLarge)) << tooBig.error().message();
}

}  // namespace
}  // namespace kwo::rpcclient
