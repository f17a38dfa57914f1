/*
 * Checks how JSON request bodies are decoded into the members of a record, and which error a bad
 * body gives. A record first enters its members into a JSONFields through bindJSON; the decoder
 * then writes through those entries, so binding must come before decoding and the record must
 * outlive the fields. The same bodies go through the decoder for held text and the one that pulls
 * pieces from a source, and both must agree. A third entry point, which returns the first value
 * without a record, is held to the same nesting bound and end-of-input errors.
 */
#include "companion/read_json.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <functional>

#include "companion/probe_record.h"
#include "companion/scan_request.h"

namespace kwo::companion {
namespace {

using testing::ProbeRecord;

// Each case decodes into a fresh ProbeRecord, so a member the body does not set still shows its
// default, such as "unset" for walletName.
TEST(ClientJSONReader, Binding) {
  struct Case {
    const char* name;
    std::string body;
    std::string wantError;  // a part of the error text; empty for success
    // May be null, in which case a successful decode is all that is asked. Error cases do not
    // reach it.
    std::function<void(const ProbeRecord&)> check;
  };
  // The range cases sit right at the edges: 128 is one above the largest int8_t, and
  // 18446744073709551616 is one above the largest uint64_t. Errors about a member must name it as
  // it was bound.
  const Case cases[] = {
      {"names match without regard to case", R"({"WALLETNAME":"a","AMOUNT":5})", "",
       [](const ProbeRecord& p) {
         EXPECT_EQ(p.walletName, "a");
         EXPECT_EQ(p.amount, 5u);
       }},
      {"an exact match wins over an earlier folded one", R"({"Tag":"upper"})", "",
       [](const ProbeRecord& p) {
         // The earlier declared tag would match "Tag" if case were ignored, so this shows that an
         // exact match is looked for first.
         EXPECT_EQ(p.Tag, "upper");
         EXPECT_EQ(p.tag, "");
       }},
      {"a folded name takes the first declared member", R"({"TAG":"folded"})", "",
       [](const ProbeRecord& p) {
         // "TAG" equals neither name exactly, so the folded match decides and takes tag, which
         // bindJSON enters before Tag.
         EXPECT_EQ(p.tag, "folded");
         EXPECT_EQ(p.Tag, "");
       }},
      {"a later duplicate wins", R"({"walletName":"first","walletname":"second"})", "",
       [](const ProbeRecord& p) { EXPECT_EQ(p.walletName, "second"); }},
      {"unknown members and what follows the value are ignored", R"({"nope":[1,{}],"small":7} trailing {)", "",
       [](const ProbeRecord& p) { EXPECT_EQ(p.small, 7); }},
      {"null leaves a member as it was", R"({"walletName":null})", "",
       [](const ProbeRecord& p) { EXPECT_EQ(p.walletName, "unset"); }},
      {"every kind", R"({"signed":-9,"flag":true,"ratio":1.5,"indexes":[1,4294967295],"extra":{"a":[1,"b"]}})", "",
       [](const ProbeRecord& p) {
         EXPECT_EQ(p.signedValue, -9);
         EXPECT_TRUE(p.flag);
         EXPECT_EQ(p.ratio, 1.5);
         EXPECT_EQ(p.indexes, (std::vector<uint32_t>{1, 4294967295u}));
         EXPECT_EQ(json::Marshal(p.extra), R"({"a":[1,"b"]})");
       }},
      {"largest unsigned", R"({"amount":18446744073709551615})", "",
       [](const ProbeRecord& p) { EXPECT_EQ(p.amount, UINT64_MAX); }},
      {"a 64-deep free value", R"({"extra":)" + std::string(64, '[') + std::string(64, ']') + "}", "", nullptr},
      {"empty body", "", "EOF", nullptr},
      {"blank body", " \n\t", "EOF", nullptr},
      {"a value cut short", R"({"walletName":"ab)", "unexpected EOF", nullptr},
      {"integer above the member's range", R"({"small":128})", "member \"small\"", nullptr},
      {"negative into unsigned", R"({"amount":-1})", "member \"amount\"", nullptr},
      {"fraction into an integer", R"({"signed":1.5})", "member \"signed\"", nullptr},
      {"above 64 bits", R"({"amount":18446744073709551616})", "member \"amount\"", nullptr},
      {"number into text", R"({"walletName":3})", "member \"walletName\"", nullptr},
      {"text in an integer list", R"({"indexes":[1,"2"]})", "member \"indexes\"", nullptr},
      {"a list where a record belongs", "[1]", "record", nullptr},
      {"bad syntax", R"({"a" 1})", "parse error", nullptr},
      {"nesting past the bound", std::string(20000, '['), "deep", nullptr},
  };
  for (const Case& c : cases) {
    ProbeRecord p;
    JSONFields f;
    p.bindJSON(f);
    auto st = decodeClientJSON(c.body, f);
    if (c.wantError.empty()) {
      ASSERT_TRUE(st.has_value()) << c.name << ": " << st.error().message();
      if (c.check) c.check(p);
    } else {
      ASSERT_FALSE(st.has_value()) << c.name;
      EXPECT_NE(st.error().message().find(c.wantError), std::string::npos) << c.name << ": " << st.error().message();
    }
  }
}

// Here the bound member is itself a list of records, so errors carry two names, the list's and
// then the element's member.
TEST(ClientJSONReader, RecordListsBindElementByElement) {
  const std::string rec = R"({"gidx":7,"height":2,"txid":"ab","vout":1,"ecdh_info":"cd"})";
  // The outer object, the list and the element's object are three containers, and the brackets
  // supply the rest: depth 128 takes 125 of them. The depth must be at least 3, or the unsigned
  // subtraction wraps.
  const auto nested = [](size_t depth) {
    // An element whose unknown member nests so that the deepest list sits at the given depth.
    return R"({"outputs":[{"x":)" + std::string(depth - 3, '[') + std::string(depth - 3, ']') + "}]}";
  };
  struct Case {
    const char* name;
    std::string body;
    std::string wantError;  // a part of the error text; empty for success
    std::vector<uint64_t> gidxs;
  };
  // A bad element does not end the decode at once. Its error waits until the whole value is read,
  // so a later list can replace it and a syntax error further on is reported instead. A null
  // element keeps its place as a record with gidx 0, which gives 7, 0, 7.
  const Case cases[] = {
      {"records in order, null as an empty record", R"({"network":"n","outputs":[)" + rec + ",null," + rec + "]}", "",
       {7, 0, 7}},
      {"name without regard to case", R"({"OUTPUTS":[)" + rec + "]}", "", {7}},
      {"a later list replaces an earlier one, its error too",
       R"({"outputs":[{"gidx":"x"}],"other":1,"outputs":[{"gidx":3}]})", "", {3}},
      {"a later null keeps the list", R"({"outputs":[{"gidx":4}],"outputs":null})", "", {4}},
      {"an element of the wrong kind", R"({"outputs":[)" + rec + R"(,{"gidx":-1}]})",
       "member \"outputs\": member \"gidx\"", {}},
      {"not a list", R"({"outputs":5})", "member \"outputs\": cannot take a JSON number as a list", {}},
      {"a list in an unknown member is not bound", R"({"feed":{"outputs":[)" + rec + "]}}", "", {}},
      {"a syntax error after a bad element answers first", R"({"outputs":[{"gidx":"x"}] "a"})", "parse error", {}},
      {"a list cut short", R"({"outputs":[)" + rec + ",", "unexpected EOF", {}},
      {"nesting at the bound", nested(kClientJSONMaxDepth), "", {0}},
      {"nesting past the bound", nested(kClientJSONMaxDepth + 1), "JSON value nested too deeply", {}},
  };
  for (const Case& c : cases) {
    clientScanRequest r;
    JSONFields f;
    r.bindJSON(f);
    auto st = decodeClientJSON(c.body, f);
    if (c.wantError.empty()) {
      ASSERT_TRUE(st.has_value()) << c.name << ": " << st.error().message();
      std::vector<uint64_t> got;
      for (const auto& o : r.outputs) got.push_back(o.gidx);
      EXPECT_EQ(got, c.gidxs) << c.name;
    } else {
      ASSERT_FALSE(st.has_value()) << c.name;
      EXPECT_NE(st.error().message().find(c.wantError), std::string::npos) << c.name << ": " << st.error().message();
    }
  }
  // The table compares gidx alone, so one more decode checks that the other members of an element
  // arrive too.
  clientScanRequest r;
  JSONFields f;
  r.bindJSON(f);
  ASSERT_TRUE(decodeClientJSON(R"({"outputs":[)" + rec + "]}", f).has_value());
  ASSERT_EQ(r.outputs.size(), 1u);
  EXPECT_EQ(r.outputs[0].txid, "ab");
  EXPECT_EQ(r.outputs[0].ecdh_info, "cd");
  EXPECT_EQ(r.outputs[0].vout, 1u);
}

// A source read a few bytes at a time decodes as the held input cut at the limit: the same members,
// the same error; the input is read to its end or the limit, and a failing source is the error.
TEST(ClientJSONReader, SourceReadInPiecesAnswersAsHeld) {
  const std::string bodies[] = {
      "",
      " \n\t",
      R"({"walletName":"w","amount":5} trailing {[)",
      R"({"walletName":"first","walletname":"second"})",
      R"({"walletName":"ab)",
      R"({"a" 1})",
      R"({"small":128})",
      "[1]",
      std::string(300, '['),
  };
  for (const std::string& body : bodies) {
    // The limits lie past the end, exactly at it and halfway. The last cuts most bodies inside the
    // value, so the two decoders are also compared on input cut by the limit.
    for (size_t limit : {body.size() + 7, body.size(), body.size() / 2}) {
      SCOPED_TRACE(body.substr(0, 40) + " limit " + std::to_string(limit));
      ProbeRecord held, streamed;
      JSONFields hf, sf;
      held.bindJSON(hf);
      streamed.bindJSON(sf);
      const Status want = decodeClientJSON(std::string_view(body).substr(0, limit), hf);
      size_t at = 0, calls = 0;
      const ClientJSONSource read = [&](std::span<uint8_t> buf) -> Result<size_t> {
        // Piece sizes run from 1 to 7 bytes and start over, so tokens are split at changing
        // places. At the end of the body the count is 0, which tells the decoder that the source
        // is finished.
        const size_t n = std::min({buf.size(), body.size() - at, size_t(1 + calls++ % 7)});
        std::copy_n(body.data() + at, n, reinterpret_cast<char*>(buf.data()));
        at += n;
        return n;
      };
      const Status got = decodeClientJSONFrom(read, limit, sf);
      ASSERT_EQ(bool(got), bool(want));
      if (!want) {
        EXPECT_EQ(got.error().message(), want.error().message());
      }
      // The members are compared after failures as well: whatever was written before an error must
      // be the same both ways.
      EXPECT_EQ(streamed.walletName, held.walletName);
      EXPECT_EQ(streamed.amount, held.amount);
      // The source must be drained up to the limit even when the value ended early or was refused,
      // and not read past it.
      EXPECT_EQ(at, std::min(limit, body.size()));
    }
  }
  // Hands out an opening brace and fails on the second call. The source's own error has to be
  // reported, not the "unexpected EOF" that a lone brace would otherwise give.
  const ClientJSONSource failing = [calls = 0](std::span<uint8_t> buf) mutable -> Result<size_t> {
    if (calls++ > 0) return Fail(std::string("read /dev/stdin: Input/output error"));
    buf[0] = '{';
    return size_t(1);
  };
  ProbeRecord p;
  JSONFields f;
  p.bindJSON(f);
  EXPECT_EQ(decodeClientJSONFrom(failing, kClientBodyLimit, f).error().message(), "read /dev/stdin: Input/output error");
}

// Every reader of the companion stops at the nesting bound of every other reader of outside JSON:
// 128 containers read, the 129th refused.
TEST(ClientJSONReader, FirstValueNestsAtMostTheSharedBound) {
  ASSERT_EQ(kClientJSONMaxDepth, 128u);
  auto nested = [](size_t depth) { return std::string(depth, '[') + std::string(depth, ']'); };
  auto ok = decodeFirstJSONValue(nested(128));
  EXPECT_TRUE(ok) << ok.error().message();
  // One level past the bound and a depth far beyond it must give the same error text.
  for (const size_t depth : {size_t{129}, size_t{10000}}) {
    auto deep = decodeFirstJSONValue(nested(depth));
    ASSERT_FALSE(deep) << depth;
    EXPECT_EQ(deep.error().message(), "JSON value nested too deeply") << depth;
  }
}

// "EOF" means that no value was begun, and "unexpected EOF" that one was begun and cut short.
TEST(ClientJSONReader, EndOfInputErrorsAreExact) {
  EXPECT_EQ(decodeFirstJSONValue("").error().message(), "EOF");
  EXPECT_EQ(decodeFirstJSONValue("[1,").error().message(), "unexpected EOF");
}

// The parser takes a NUL byte for the end of its input. A NUL where the value goes on is a
// malformed body, not one cut short, held or read in pieces alike; after the value it is among the
// bytes that are not read.
TEST(ClientJSONReader, ANulIsNotTheEndOfTheBody) {
  using namespace std::string_literals;
  // The s suffix builds each string from the literal's full length; without it the text would stop
  // at the first NUL.
  const struct {
    std::string body;
    std::string wantError;  // a part of the error text; empty for success
  } cases[] = {
      {"{\"walletName\":\"w\",\0"s, "parse error"},
      {"\0"s, "parse error"},
      {" \0{\"walletName\":\"w\"}"s, "parse error"},
      {"{\"walletName\":\0\"w\"}"s, "parse error"},
      {"{\"walletName\":\"w\0\"}"s, "parse error"},
      {"[1,\0"s, "parse error"},
      {"{\"walletName\":\"w\"}\0"s, ""},
      {"{\"walletName\":\"w\"}\0{\"amount\":"s, ""},
  };
  for (const auto& c : cases) {
    // PrintToString writes the NUL in a visible form. The leading colons are needed because
    // testing alone would name kwo::companion::testing here.
    SCOPED_TRACE(::testing::PrintToString(c.body));
    ProbeRecord held, streamed;
    JSONFields hf, sf;
    held.bindJSON(hf);
    streamed.bindJSON(sf);
    size_t at = 0;
    const ClientJSONSource read = [&](std::span<uint8_t> buf) -> Result<size_t> {
      // Pieces of three bytes put the NUL at different places in a piece: in the case "[1," plus
      // NUL it arrives alone in the second one.
      const size_t n = std::min({buf.size(), c.body.size() - at, size_t(3)});
      std::copy_n(c.body.data() + at, n, reinterpret_cast<char*>(buf.data()));
      at += n;
      return n;
    };
    // The limit is one byte above the body's size, so the input ends because the source does, not
    // because of the limit.
    const Status results[] = {decodeClientJSON(c.body, hf), decodeClientJSONFrom(read, c.body.size() + 1, sf)};
    const auto first = decodeFirstJSONValue(c.body);
    if (c.wantError.empty()) {
      for (const Status& st : results) EXPECT_TRUE(st) << st.error().message();
      EXPECT_TRUE(first);
      EXPECT_EQ(held.walletName, "w");
      EXPECT_EQ(streamed.walletName, "w");
      continue;
    }
    for (const Status& st : results) {
      ASSERT_FALSE(st);
      EXPECT_NE(st.error().message().find(c.wantError), std::string::npos) << st.error().message();
    }
    ASSERT_FALSE(first);
    EXPECT_NE(first.error().message().find(c.wantError), std::string::npos) << first.error().message();
  }
}

}  // namespace
}  // namespace kwo::companion
