#include "rpc/envelope.h"

#include <gtest/gtest.h>

namespace kwo::rpc {
namespace {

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

}  // namespace
}  // namespace kwo::rpc
