#include "base/json_read.h"

#include <gtest/gtest.h>

#include <iterator>
#include <sstream>
#include <string>
#include <vector>

namespace kwo::json {
namespace {

using namespace std::string_literals;

std::string Arrays(size_t depth) { return std::string(depth, '[') + std::string(depth, ']'); }

std::string Objects(size_t depth) {
  std::string s;
  for (size_t i = 0; i < depth; ++i) s += "{\"k\":";
  s += "1";
  s += std::string(depth, '}');
  return s;
}

// Within the limit the reader gives what the library's own parse gives, value and member order
// alike, and the library's own error text for what is not JSON.
TEST(JSONRead, MatchesTheLibraryWithinTheLimit) {
  const std::vector<std::string> docs = {
      "null", " 1 ", "-0", "1.5e3", "18446744073709551615", "-9223372036854775808", R"("a\u00e9\ud83d\ude00")",
      R"({"b":1,"a":[true,false,null,{"z":"y"}],"b":2})", "\xEF\xBB\xBF[1]", Arrays(128), Objects(128),
      "{\"x\":" + Arrays(127) + "}",
  };
  for (const auto& d : docs) {
    auto plain = nlohmann::json::parse(d);
    auto r = ReadBounded<nlohmann::json>(d);
    ASSERT_TRUE(r) << d << ": " << r.error().message;
    EXPECT_EQ(*r, plain) << d;
    auto ordered = ReadBounded<nlohmann::ordered_json>(d);
    ASSERT_TRUE(ordered) << d;
    EXPECT_EQ(ordered->dump(), nlohmann::ordered_json::parse(d).dump()) << d;
  }
  const std::vector<std::string> bad = {"", "  ", "{", "[1,]", "{\"a\" 1}", "1 2", "tru", "\"\\x\"", "1e999", "[1]x"};
  for (const auto& d : bad) {
    std::string want;
    try {
      const auto parsed = nlohmann::json::parse(d);
      ADD_FAILURE() << d << " parsed as " << parsed.dump();
    } catch (const nlohmann::json::exception& e) {
      want = e.what();
    }
    auto r = ReadBounded<nlohmann::json>(d);
    ASSERT_FALSE(r) << d;
    EXPECT_FALSE(r.error().tooDeep) << d;
    EXPECT_EQ(r.error().message, want) << d;
    EXPECT_TRUE(ReadBoundedOrDiscarded<nlohmann::ordered_json>(d).is_discarded()) << d;
  }
}

// Past the limit the document is refused as soon as the limit is passed, however deep it goes and
// whether or not it is complete, so nothing later copies, prints or compares such a value.
TEST(JSONRead, RefusesNestingPastTheLimit) {
  const struct {
    std::string doc;
    size_t limit;
    bool ok;
  } cases[] = {
      {Arrays(128), kMaxReadDepth, true},
      {Arrays(129), kMaxReadDepth, false},
      {Objects(129), kMaxReadDepth, false},
      {"{\"a\":[{\"b\":" + Arrays(126) + "}]}", kMaxReadDepth, false},
      {"[" + Arrays(10) + "," + Arrays(127) + "]", kMaxReadDepth, true},
      {Arrays(10000), kMaxReadDepth, false},
      {Objects(10000), kMaxReadDepth, false},
      {std::string(2000000, '['), kMaxReadDepth, false},
      {Arrays(2000000), kMaxReadDepth, false},
      {Arrays(3), 2, false},
      {Arrays(2), 2, true},
      {"1", 0, true},
      {"[]", 0, false},
  };
  for (const auto& c : cases) {
    const ReadOptions o{.maxDepth = c.limit};
    auto r = ReadBounded<nlohmann::json>(c.doc, o);
    auto ordered = ReadBounded<nlohmann::ordered_json>(c.doc, o);
    auto called = ReadBounded<nlohmann::json>(
        c.doc, [](int, nlohmann::json::parse_event_t, nlohmann::json&) { return true; }, o);
    EXPECT_EQ(bool(r), c.ok) << c.doc.substr(0, 40) << " limit " << c.limit;
    EXPECT_EQ(bool(ordered), c.ok) << c.doc.substr(0, 40);
    EXPECT_EQ(bool(called), c.ok) << c.doc.substr(0, 40);
    if (!c.ok) {
      for (const ReadError* e : {&r.error(), &ordered.error(), &called.error()}) {
        EXPECT_TRUE(e->tooDeep);
        EXPECT_EQ(e->message, TooDeepMessage(c.limit));
      }
    }
  }
  EXPECT_EQ(TooDeepMessage(kMaxReadDepth), "nesting deeper than 128 levels");
}

TEST(JSONRead, CallbackAndLooseReading) {
  // The callback sees the events J::parse shows it, and a value it drops is left out.
  auto dropB = [](int depth, nlohmann::json::parse_event_t ev, nlohmann::json& v) {
    return !(depth == 1 && ev == nlohmann::json::parse_event_t::key && v == "b");
  };
  const std::string doc = R"({"a":1,"b":[2],"c":{"d":3}})";
  auto r = ReadBounded<nlohmann::json>(doc, dropB);
  ASSERT_TRUE(r);
  EXPECT_EQ(*r, nlohmann::json::parse(doc, dropB));
  // A dropped top-level value reads as null, as in J::parse.
  auto none = ReadBounded<nlohmann::json>(doc, [](int, nlohmann::json::parse_event_t, nlohmann::json&) { return false; });
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->is_null());

  // Loose reading takes the first value and leaves the rest unread.
  auto first = ReadBounded<nlohmann::json>(R"({"a":1} trailing {)", ReadOptions{.strict = false});
  ASSERT_TRUE(first);
  EXPECT_EQ(*first, nlohmann::json({{"a", 1}}));
  EXPECT_FALSE(ReadBounded<nlohmann::json>(R"({"a":1} trailing {)"));
}

// The library's reader ends its input at a NUL byte, as a C string ends. A JSON text holds none,
// so a value followed by a NUL (and anything after it) is not a document; loose reading still
// takes the value and leaves the rest unread.
TEST(JSONRead, ANulAfterTheValueIsNotTheEnd) {
  const auto keep = [](int, nlohmann::json::parse_event_t, nlohmann::json&) { return true; };
  for (const std::string& d : {"{\"a\":1}\0"s, "[1]\0{\"a\":1}"s, "1 \0"s, "\"x\"\r\n\0 \0"s, "null\0garbage"s}) {
    SCOPED_TRACE(::testing::PrintToString(d));
    auto r = ReadBounded<nlohmann::json>(d);
    ASSERT_FALSE(r);
    EXPECT_FALSE(r.error().tooDeep);
    EXPECT_EQ(r.error().message.rfind("[json.exception.parse_error.101] parse error at byte ", 0), 0u);
    EXPECT_TRUE(ReadBoundedOrDiscarded<nlohmann::ordered_json>(d).is_discarded());
    EXPECT_FALSE(ReadBounded<nlohmann::json>(d, keep));
    EXPECT_TRUE(ReadBounded<nlohmann::json>(d, ReadOptions{.strict = false}));
  }
  // A NUL inside the value was refused by the library already, and still is with its own text.
  auto inside = ReadBounded<nlohmann::json>("[1,\0 2]"s);
  ASSERT_FALSE(inside);
  EXPECT_NE(inside.error().message.find("unexpected end of input"), std::string::npos) << inside.error().message;
}

// Where the parser stopped tells a value cut short (it asked for a byte past the last) from one a
// NUL byte or a wrong byte stopped, held or read from a stream alike.
TEST(JSONRead, TheStopTellsACutValueFromAStoppedOne) {
  const struct {
    std::string doc;
    bool cut;
  } cases[] = {
      {"[1,", true},      {"tru", true},         {"\"ab", true},    {"{\"a\":1", true}, {" ", true},
      {"[1,\0"s, false}, {"{\"a\":\0"s, false}, {"\0"s, false},   {"[1}", false},     {"{\"a\" 1}", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.doc));
    nlohmann::json v;
    nlohmann::detail::json_sax_dom_parser<nlohmann::json> held(v, false), streamed(v, false);
    auto r = ReadBoundedEvents(c.doc, held, ReadOptions{.strict = false});
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().at > c.doc.size(), c.cut) << r.error().at;
    std::istringstream in(c.doc);
    auto s = ReadFirstBoundedEvents(in, streamed);
    ASSERT_FALSE(s);
    EXPECT_EQ(s.error().at, r.error().at);
    EXPECT_EQ(s.error().message, r.error().message);
  }
}

// The stream form reads the first value within the limit and leaves the stream just after it (after
// the byte that ended a number).
TEST(JSONRead, StreamFormReadsTheFirstValue) {
  const struct {
    std::string input;
    size_t limit;
    bool ok;
    std::string rest;  // what the stream still holds after a read
  } cases[] = {
      {R"({"a":[1]} tail)", kMaxReadDepth, true, " tail"},
      {"[1]\0[2]"s, kMaxReadDepth, true, "\0[2]"s},
      {"7 8", kMaxReadDepth, true, "8"},
      {Arrays(3), 3, true, ""},
      {Arrays(4), 3, false, ""},
      {std::string(100000, '['), kMaxReadDepth, false, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.input.substr(0, 20));
    nlohmann::json v;
    nlohmann::detail::json_sax_dom_parser<nlohmann::json> dom(v, false);
    std::istringstream in(c.input);
    auto r = ReadFirstBoundedEvents(in, dom, c.limit);
    ASSERT_EQ(bool(r), c.ok);
    if (!c.ok) {
      EXPECT_TRUE(r.error().tooDeep);
      continue;
    }
    EXPECT_EQ(v, ReadBounded<nlohmann::json>(c.input, ReadOptions{.strict = false}).value());
    in.clear();
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), c.rest);
  }
}

}  // namespace
}  // namespace kwo::json
