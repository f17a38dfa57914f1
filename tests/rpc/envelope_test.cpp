#include "rpc/envelope.h"

#include <gtest/gtest.h>

#include <random>
#include <string>

#include "base/json.h"

namespace kwo::rpc {
namespace {

using namespace std::string_literals;

// Calls of the usual flat shape are read without the general parser, everything else with it:
// both must read a body alike, at the edges of the flat shape above all.
TEST(RpcEnvelope, CallsReadAlikeOnEitherPath) {
  struct Case {
    std::string body;
    bool ok;
    std::string method;
    std::string id;
  };
  const Case cases[] = {
      {R"({"jsonrpc":"2.0","id":1,"method":"getblockcount"})", true, "getblockcount", "1"},
      {" \r\n\t{ \"method\" : \"m\" , \"id\" : 0 }\n ", true, "m", "0"},
      {"{}", true, "", "null"},
      {R"({"method":"a","method":"b"})", true, "b", "null"},
      {R"({"method":null,"id":true,"x":false})", true, "", "true"},
      {R"({"method":"m","id":123456789012345678})", true, "m", "123456789012345678"},
      // Beyond the flat shape: read by the general parser.
      {R"({"method":"a\u0062","id":-1})", true, "ab", "-1"},
      {R"({"method":"m","id":1.5e3})", true, "m", "1.5e3"},
      {R"({"method":"m","id":12345678901234567890123})", true, "m", "12345678901234567890123"},
      {R"({"method":"m","x":{"method":"n"},"id":[1]})", true, "m", "[1]"},
      {"{\"method\":\"\xC3\xA9\"}", true, "\xC3\xA9", "null"},
      {"null", true, "", "null"},
      // Not JSON, or not a call: refused on either path.
      {R"({"method":"m","id":01})", false, "", ""},
      {R"({"method":"m",})", false, "", ""},
      {R"({"method":"m"} x)", false, "", ""},
      {R"({"method":"m"}{})", false, "", ""},
      {R"({"method":truex})", false, "", ""},
      {R"({"method":1})", false, "", ""},
      {R"({"method":"m")", false, "", ""},
      {R"({"method":"m)", false, "", ""},
      {"{\"method\":\"a\x01\"}", false, "", ""},
      {"{\"method\":\"\xFF\"}", false, "", ""},
      {"{\"method\":\"m\"}\f", false, "", ""},
      {R"({method:"m"})", false, "", ""},
      {R"(["m"])", false, "", ""},
      // Only JSON white space may follow the text: a NUL (where a C string would end) is a byte
      // like any other, on the flat shape, with "params" and nested alike.
      {R"({"jsonrpc":"2.0","method":"getblockcount","id":1})" "\0"s, false, "", ""},
      {R"({"jsonrpc":"2.0","method":"getblockcount","id":1})" "\0{\"method\":\"x\"}"s, false, "", ""},
      {R"({"jsonrpc":"2.0","method":"getblockcount","id":1})" " \r\n\t\0"s, false, "", ""},
      {R"({"jsonrpc":"2.0","method":"getblockcount","id":1} \t x)", false, "", ""},
      {R"({"method":"getblockhash","params":[0],"id":1})" "\0"s, false, "", ""},
      {R"({"method":"m","x":{"y":[]},"id":1})" "\0 "s, false, "", ""},
      {"\0"s, false, "", ""},
      {R"({"jsonrpc":"2.0","method":"getblockcount","id":1})" " \t\r\n", true, "getblockcount", "1"},
      {R"({"method":"getblockhash","params":[0],"id":1})" " \t\r\n", true, "getblockhash", "1"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.body);
    const auto req = ParseRequest(c.body);
    ASSERT_EQ(req.has_value(), c.ok);
    if (!req) continue;
    EXPECT_EQ(req->method, c.method);
    EXPECT_EQ(req->id, c.id);
  }
}

// Bodies a byte or a few away from usual calls, each read as the general parser alone would have
// read it: same refusal, same method and version.
TEST(RpcEnvelope, NearMissesReadAsTheGeneralParserReadsThem) {
  const std::string seeds[] = {
      R"({"jsonrpc":"2.0","id":1,"method":"getblockcount"})",
      R"( { "method" : "getblockhash" , "id" : null , "jsonrpc" : "2.0" } )",
      R"({"id":12,"method":"a","x":true,"y":false,"z":0})",
  };
  const std::string alphabet = "{}[],:\"0123456789-+.eE \t\r\n\f\\/untrfalsx\x01\x7f\xc3\xa9\xff\0"s;
  auto oracle = [](const std::string& body) -> std::optional<std::pair<std::string, std::string>> {
    // The library ends its input at a NUL byte, one that no JSON text holds.
    if (body.find('\0') != std::string::npos) return std::nullopt;
    const auto v = nlohmann::json::parse(body, nullptr, /*allow_exceptions=*/false);
    if (v.is_discarded()) return std::nullopt;
    if (v.is_null()) return std::make_pair(std::string(), std::string());
    if (!v.is_object()) return std::nullopt;
    std::pair<std::string, std::string> out;
    for (auto [name, field] : {std::pair{"jsonrpc", &out.first}, std::pair{"method", &out.second}}) {
      const auto it = v.find(name);
      if (it == v.end() || it->is_null()) continue;
      if (!it->is_string()) return std::nullopt;
      *field = it->get<std::string>();
    }
    return out;
  };
  std::mt19937 rng(7);
  for (int n = 0; n < 30000; ++n) {
    std::string body = seeds[n % std::size(seeds)];
    for (int edits = 1 + int(rng() % 3); edits > 0; --edits) {
      const size_t at = rng() % (body.size() + 1);
      const char c = alphabet[rng() % alphabet.size()];
      switch (rng() % 3) {
        case 0:
          if (at < body.size()) body[at] = c;
          break;
        case 1:
          body.insert(body.begin() + long(at), c);
          break;
        default:
          if (at < body.size()) body.erase(at, 1);
      }
    }
    const auto want = oracle(body);
    const auto got = ParseRequest(body);
    ASSERT_EQ(got.has_value(), want.has_value()) << body;
    if (!got) continue;
    EXPECT_EQ(got->jsonrpc, want->first) << body;
    EXPECT_EQ(got->method, want->second) << body;
    // The id as the general reading takes it: the last "id" member's text, compacted.
    const auto id = kwo::json::RawMember(body, "id");
    EXPECT_EQ(got->id, id ? CompactRaw(*id) : RpcReq{}.id) << body;
  }
}

}  // namespace
}  // namespace kwo::rpc
