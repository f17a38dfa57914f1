/*
 * Pins the exact output of the base helpers: Go-style formatting, errors, hex, JSON, times and log
 * lines, plus the limits of checked arithmetic and random draws. Many tests walk a table of inputs
 * and expected text, so a change of one character fails. The error tests follow identity and
 * refusal kind through wrapping and KWO_TRY. The local time tests and the log test change
 * process-wide state, the TZ variable and the log sink, and clear it as their last step.
 */
#include <gtest/gtest.h>

#include <cctype>
#include <cstdlib>
#include <ctime>

#include "base/checked.h"
#include "base/error.h"
#include "base/gofmt.h"
#include "base/hex.h"
#include "base/json.h"
#include "base/rand.h"
#include "base/timefmt.h"
#include "log/log.h"

namespace kwo {
namespace {

// Is matches on this object, not on its text, which is why an Error built from the same words does
// not match below.
inline const ErrorId ErrTestNamed{"named failure"};

struct Rec {
  int64_t Height;
  std::string Name;
  bool Ok;
  // Supplies the text for %v and %+v: plus false gives {7 x true}, plus true adds the names,
  // {Height:7 Name:x Ok:true}.
  std::string GoFormat(bool plus) const {
    return RecordFormatter(plus).Field("Height", Height).Field("Name", Name).Field("Ok", Ok).Done();
  }
};

TEST(GoFmt, VerbTable) {
  Bytes b{1, 0xab, 255};
  // Wrong argument counts show up in the text instead of failing: a missing one prints
  // %!d(MISSING), a surplus one %!(EXTRA 2). Zero padding counts the sign, so -42 under %05d is
  // -0042, and %x writes a negative as sign and magnitude, -ff. With %v, 1e20 is written out in
  // full while 1e21 takes an exponent.
  struct Case {
    std::string got, want;
  } cases[] = {
      {Sprintf("%d", int64_t(-42)), "-42"},
      {Sprintf("%d", uint64_t(18446744073709551615ULL)), "18446744073709551615"},
      {Sprintf("%5d|%-5d|%05d", 42, 42, -42), "   42|42   |-0042"},
      {Sprintf("%x %X %#x %08x", 255, 255, 255, 255), "ff FF 0xff 000000ff"},
      {Sprintf("%x", -255), "-ff"},
      {Sprintf("%x", b), "01abff"},
      {Sprintf("%v", b), "[1 171 255]"},
      {Sprintf("%x", std::string("hi")), "6869"},
      {Sprintf("%v %t", true, false), "true false"},
      {Sprintf("%s=%v", "a", 1.5), "a=1.5"},
      {Sprintf("%v %v %v", 1e21, 1e20, 0.000001), "1e+21 100000000000000000000 1e-06"},
      {Sprintf("%.8f", 0.1), "0.10000000"},
      {Sprintf("%.2f%%", 99.555), "99.56%"},
      {Sprintf("%q", "a\"b\\c\n\x01\xff"), "\"a\\\"b\\\\c\\n\\x01\\xff\""},
      {Sprintf("%q", "héllo\u2028"), "\"héllo\\u2028\""},
      {Sprintf("%v", Rec{7, "x", true}), "{7 x true}"},
      {Sprintf("%+v", Rec{7, "x", true}), "{Height:7 Name:x Ok:true}"},
      {Sprintf("%v", std::vector<int>{1, 2, 3}), "[1 2 3]"},
      {Sprintf("%d %d"), "%!d(MISSING) %!d(MISSING)"},
      {Sprintf("%d", 1, 2), "1%!(EXTRA 2)"},
      {Sprintf("%c|%U", 0x41, 0x1F600), "A|U+1F600"},
      {Sprintf("100%%"), "100%"},
      {Sprintf("%s", Error("boom")), "boom"},
      {Sprintf("%v", std::chrono::milliseconds(1500)), "1.5s"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.got, c.want);
}

TEST(GoFmt, Durations) {
  using namespace std::chrono;
  // 3723000000000 ns is 3723 s, or 3600 + 2 * 60 + 3, hence 1h2m3s. Once hours appear, zero
  // minutes and seconds are kept, as in 2h0m0s; below a second the unit shrinks to ms, µs or ns.
  struct Case {
    int64_t ns;
    const char* want;
  } cases[] = {
      {0, "0s"},
      {1, "1ns"},
      {1500, "1.5\xC2\xB5s"},
      {250000000, "250ms"},
      {1500000000, "1.5s"},
      {7200000000000, "2h0m0s"},
      {3723000000000, "1h2m3s"},
      {-90000000000, "-1m30s"},
      {61500000000, "1m1.5s"},
  };
  for (const auto& c : cases) EXPECT_EQ(FormatDuration(c.ns), c.want) << c.ns;
}

TEST(Errors, IdentityAndWrapping) {
  Error named(ErrTestNamed);
  EXPECT_EQ(named.message(), "named failure");
  // %w inserts the message and also keeps named reachable, so Is still finds it after Wrap adds a
  // second layer.
  Error wrapped = Errorf("loading block %d: %w", 5, named);
  EXPECT_EQ(wrapped.message(), "loading block 5: named failure");
  EXPECT_TRUE(Is(wrapped, ErrTestNamed));
  Error outer = Wrap("outer", wrapped);
  EXPECT_EQ(outer.message(), "outer: loading block 5: named failure");
  EXPECT_TRUE(Is(outer, ErrTestNamed));
  // %v keeps only the text: the identity is gone.
  EXPECT_FALSE(Is(Errorf("x: %v", named), ErrTestNamed));
  // Same text, different identity.
  EXPECT_FALSE(Is(Error("named failure"), ErrTestNamed));
}

TEST(Errors, RefusalKindSurvivesWrappingAndKeepsTextAndIdentity) {
  // KindOf falls back to Internal when no layer has a kind; HasKind shows that this Internal is
  // only the fallback.
  const Error plain("disk gone");
  EXPECT_EQ(KindOf(plain), RefusalKind::Internal) << "nobody classified it";
  EXPECT_FALSE(HasKind(plain));

  const Error refused = Error(ErrTestNamed).WithKind(RefusalKind::Malformed);
  EXPECT_EQ(refused.message(), "named failure");
  EXPECT_TRUE(Is(refused, ErrTestNamed));
  // Equality leaves the kind out: the left side is Malformed, the right side has none.
  EXPECT_EQ(refused, Error(ErrTestNamed));
  EXPECT_FALSE(Error(ErrTestNamed).kind()) << "classifying makes a new error, the original stays";

  // The kind sits two layers down. KindOf searches through the wrappers, whereas kind() reads just
  // the object it is called on.
  const Error wrapped = Wrap("stage", Errorf("block %d: %w", 7, refused));
  EXPECT_EQ(wrapped.message(), "stage: block 7: named failure");
  EXPECT_TRUE(Is(wrapped, ErrTestNamed));
  EXPECT_EQ(KindOf(wrapped), RefusalKind::Malformed);
  EXPECT_TRUE(HasKind(wrapped));
  EXPECT_FALSE(wrapped.kind()) << "the wrapper itself carries none";

  // The outermost classification wins: a layer that knows better overrides what it wraps.
  EXPECT_EQ(KindOf(wrapped.WithKind(RefusalKind::Policy)), RefusalKind::Policy);
  EXPECT_EQ(KindOf(refused.WithKind(RefusalKind::ConflictPool)), RefusalKind::ConflictPool);

  // Through KWO_TRY and Refuse.
  auto inner = []() -> Status { return Refuse(RefusalKind::ConflictChain, ErrTestNamed); };
  // The error leaves a Status and enters a Result<int>, so kind and identity must both survive the
  // change of type.
  auto outer = [&]() -> Result<int> {
    KWO_TRY(inner());
    return 1;
  };
  const auto r = outer();
  ASSERT_FALSE(r);
  EXPECT_EQ(KindOf(r.error()), RefusalKind::ConflictChain);
  EXPECT_TRUE(Is(r.error(), ErrTestNamed));
}

Result<int> Half(int v) {
  // A negative odd number leaves remainder -1, which also counts as true, so it is refused too.
  if (v % 2) return Fail(Errorf("odd value %d", v));
  return v / 2;
}
Result<int> Quarter(int v) {
  // As an expression KWO_TRY yields the value on success; on failure it returns the error from
  // Quarter at once.
  int h = KWO_TRY(Half(v));
  return KWO_TRY(Half(h));
}

TEST(Errors, TryPropagates) {
  EXPECT_EQ(*Quarter(8), 2);
  // Half(6) succeeds with 3 and the second Half refuses that, so the message names 3, not 6.
  auto r = Quarter(6);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "odd value 3");
}

TEST(Hex, EncodeDecodeAndErrors) {
  EXPECT_EQ(HexEncode(Bytes{0x0a, 0x0b}), "0a0b");
  EXPECT_EQ(*HexDecode("0A0b"), (Bytes{0x0a, 0x0b}));
  EXPECT_EQ(HexDecode("abc").error().message(), "encoding/hex: odd length hex string");
  EXPECT_EQ(HexDecode("zz").error().message(), "encoding/hex: invalid byte: U+007A 'z'");
  // "00" is valid hex but decodes to one byte, so it is the length rule that refuses it.
  EXPECT_EQ(HexDecode32("00").error().message(), "hash hex must be 32 bytes");
}

TEST(Hex, LongTextsAndTheFirstBadByte) {
  // All 256 byte values, so each pair of hex digits passes through the decoder in lower and upper
  // case.
  Bytes all(256);
  for (size_t i = 0; i < all.size(); ++i) all[i] = uint8_t(i);
  std::string upper = HexEncode(all);
  // toupper is undefined for negative values other than EOF, hence the cast to unsigned char.
  for (char& c : upper) c = char(std::toupper(static_cast<unsigned char>(c)));
  EXPECT_EQ(*HexDecode(HexEncode(all)), all);
  EXPECT_EQ(*HexDecode(upper), all);
  EXPECT_EQ(*HexDecode(""), Bytes{});
  // A bad byte outranks an odd length: 0011z has five characters yet reports z, while 00112
  // reports its length. With several bad bytes the first is named, so a:b! reports the colon. A
  // byte above 7f is shown as the code point of the same number.
  struct Case {
    std::string text, error;
  };
  const Case cases[] = {
      {"0g", "encoding/hex: invalid byte: U+0067 'g'"},
      {"00112233445566778899aabbccddeeff0x", "encoding/hex: invalid byte: U+0078 'x'"},
      {"a:b!", "encoding/hex: invalid byte: U+003A ':'"},
      {"0011 2", "encoding/hex: invalid byte: U+0020 ' '"},
      {"00112", "encoding/hex: odd length hex string"},
      {"0011z", "encoding/hex: invalid byte: U+007A 'z'"},
      {"0z11z", "encoding/hex: invalid byte: U+007A 'z'"},
      {std::string(1000, 'f') + "\xff", "encoding/hex: invalid byte: U+00FF '\u00ff'"},
  };
  for (const Case& c : cases) {
    auto r = HexDecode(c.text);
    ASSERT_FALSE(r) << c.text;
    EXPECT_EQ(r.error().message(), c.error) << c.text;
  }
}

TEST(Checked, Overflow) {
  EXPECT_FALSE(CheckedAdd<int64_t>(INT64_MAX, 1));
  EXPECT_EQ(*CheckedAdd<int64_t>(1, 2), 3);
  // Unsigned 1 - 2 would wrap to UINT64_MAX; the checked form returns no value instead.
  EXPECT_FALSE(CheckedSub<uint64_t>(1, 2));
  EXPECT_FALSE(CheckedMul<uint64_t>(UINT64_MAX, 2));
  // The saturating form has no failure result: it stops at the maximum.
  EXPECT_EQ(SaturatingAdd<uint64_t>(UINT64_MAX, 5), UINT64_MAX);
}

TEST(Rand, BelowStaysInRangeAndCoversIt) {
  std::array<int, 7> seen{};
  // With even draws, the chance of missing a given value is (6/7)^2000, far too small to fail by
  // luck.
  for (int i = 0; i < 2000; ++i) {
    uint64_t v = RandomBelow(7);
    // Must be ASSERT: v indexes seen on the next line, so a value of 7 or more has to end the test
    // first.
    ASSERT_LT(v, 7u);
    seen[v]++;
  }
  for (int c : seen) EXPECT_GT(c, 0);
  EXPECT_EQ(RandomBelow(1), 0u);
  std::vector<int> v{1, 2, 3, 4, 5};
  // The shuffled order is unpredictable, so the test sorts again and checks only that no element
  // was lost or repeated.
  SecureShuffle(v);
  std::sort(v.begin(), v.end());
  EXPECT_EQ(v, (std::vector<int>{1, 2, 3, 4, 5}));
}

TEST(Json, EscapingOrderAndNumbers) {
  // Members come out in the order they were added, z before a.
  json::Value v = json::Value::object();
  v["z"] = "<a&b>\u2028";
  v["a"] = 1.0;
  v["n"] = -5;
  // JSON writes this as 1e-7, without the padded exponent that Sprintf gives in 1e-06.
  v["f"] = 0.0000001;
  v["big"] = 1e21;
  v["u"] = uint64_t(18446744073709551615ULL);
  v["bad"] = std::string("\xff");
  v["list"] = json::Value::array();
  v["ctl"] = std::string("\b\f\n\r\t\x01\x1f\x7f\"\\", 10);
  EXPECT_EQ(json::Marshal(v),
            "{\"z\":\"\\u003ca\\u0026b\\u003e\\u2028\",\"a\":1,\"n\":-5,\"f\":1e-7,\"big\":1e+21,"
            "\"u\":18446744073709551615,\"bad\":\"\\ufffd\",\"list\":[],"
            "\"ctl\":\"\\b\\f\\n\\r\\t\\u0001\\u001f\x7f\\\"\\\\\"}");
  json::Value nested = json::Value::object();
  nested["ok"] = true;
  nested["items"] = json::Value::array({1, 2});
  EXPECT_EQ(json::MarshalIndent(nested, "", "  "), "{\n  \"ok\": true,\n  \"items\": [\n    1,\n    2\n  ]\n}");
  std::map<std::string, int> m{{"b", 2}, {"a", 1}};
  EXPECT_EQ(json::Marshal(json::SortedObject(m)), "{\"a\":1,\"b\":2}");
}

TEST(Time, RFC3339) {
  EXPECT_EQ(FormatRFC3339(0), "1970-01-01T00:00:00Z");
  EXPECT_EQ(FormatRFC3339(1736640000), "2025-01-12T00:00:00Z");
  // 250 ms must print as .25, because trailing zeros of the fraction are dropped.
  auto tp = std::chrono::system_clock::time_point(std::chrono::milliseconds(1736640000250));
  EXPECT_EQ(FormatRFC3339Nano(tp), "2025-01-12T00:00:00.25Z");
}

TEST(Time, ParseRFC3339) {
  using std::chrono::system_clock;
  // 02:30 at +02:30 and 23:00 the day before at -01:00 are both midnight UTC, so they share
  // 1736640000000. A signed 64-bit count of nanoseconds runs out in April 2262, which is why
  // 2262-01-01 parses and 2263-01-01 does not.
  struct Case {
    const char* text;
    int64_t unixMillis;  // -1: refused
  } cases[] = {
      {"2025-01-12T00:00:00Z", 1736640000000},
      {"2025-01-12T00:00:00.25Z", 1736640000250},
      {"2025-01-12T02:30:00+02:30", 1736640000000},
      {"2025-01-11T23:00:00-01:00", 1736640000000},
      {"1970-01-01T00:00:00Z", 0},
      {"2024-02-29T00:00:00Z", 1709164800000},
      {"2262-01-01T00:00:00Z", 9214646400000},
      {"0026-01-12T00:00:00Z", -1},  // outside the clock's range: refused, never overflowed
      {"2263-01-01T00:00:00Z", -1},
      {"9999-12-31T23:59:59Z", -1},
      {"2025-02-29T00:00:00Z", -1},
      {"2025-04-31T00:00:00Z", -1},
      {"2025-01-12T24:00:00Z", -1},
      {"2025-01-12T00:00:60Z", -1},
      {"2025-01-12t00:00:00Z", -1},
      {"2025-01-12T00:00:00", -1},
      {"2025-01-12T00:00:00.Z", -1},
      {"2025-01-12T00:00:00+0200", -1},
      {"2025-01-12 00:00:00Z", -1},
      {"2025-01-12T00:00:00Z ", -1},
      {"next tuesday", -1},
      {"", -1},
  };
  for (const auto& c : cases) {
    auto t = ParseRFC3339(c.text);
    // Since a negative value means refused, this table cannot hold a time before 1970 that should
    // parse.
    if (c.unixMillis < 0) {
      EXPECT_FALSE(t) << c.text;
      continue;
    }
    ASSERT_TRUE(t) << c.text;
    EXPECT_EQ(std::chrono::duration_cast<std::chrono::milliseconds>(t->time_since_epoch()).count(), c.unixMillis)
        << c.text;
  }
}

// Log stamps are local time: the zone comes from TZ (POSIX "UTC-2" is two hours east).
TEST(Time, LogTimeIsLocal) {
  struct Case {
    const char* tz;
    const char* want;
  } cases[] = {{"UTC", "2025/01/12 00:00:00"}, {"UTC-2", "2025/01/12 02:00:00"}, {"UTC+1", "2025/01/11 23:00:00"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.tz);
    ASSERT_EQ(setenv("TZ", c.tz, 1), 0);
    // Changing the variable alone may not reach the C library's cached zone; tzset makes it read
    // TZ again.
    tzset();
    EXPECT_EQ(FormatLogTime(1736640000), c.want);
  }
  // Keeps the table's last zone from leaking into tests that run later in this process.
  unsetenv("TZ");
  tzset();
}

// Local RFC 3339 carries the zone's offset; a zone at offset zero is written "Z".
TEST(Time, RFC3339NanoLocal) {
  const auto tp = std::chrono::system_clock::time_point(std::chrono::nanoseconds(1736640000'123456789));
  const auto whole = std::chrono::system_clock::time_point(std::chrono::seconds(1736640000));
  // <-0530>5:30 is a quoted zone name followed by an offset west of UTC, so midnight becomes 18:30
  // the day before and the suffix -05:30. It also covers an offset with minutes and a whole
  // second, which gets no fraction.
  struct Case {
    const char* tz;
    std::chrono::system_clock::time_point t;
    const char* want;
  } cases[] = {{"UTC", tp, "2025-01-12T00:00:00.123456789Z"},
               {"UTC-2", tp, "2025-01-12T02:00:00.123456789+02:00"},
               {"<-0530>5:30", whole, "2025-01-11T18:30:00-05:30"},
               {"UTC+1", std::chrono::system_clock::time_point(std::chrono::milliseconds(1736640000500)),
                "2025-01-11T23:00:00.5-01:00"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.tz);
    ASSERT_EQ(setenv("TZ", c.tz, 1), 0);
    tzset();
    EXPECT_EQ(FormatRFC3339NanoLocal(c.t), c.want);
  }
  unsetenv("TZ");
  tzset();
}

TEST(Log, InfofPrefixesLine) {
  std::string got;
  log::SetSinkForTest([&](const std::string& s) { got = s; });
  log::Infof("peer %s connected", "1.2.3.4");
  // The sink refers to the local got, so it has to be removed before this function returns.
  log::SetSinkForTest(nullptr);
  // The prefix is a date of 10 characters, a blank, a time of 8 and another blank, 20 in all. The
  // length is asserted first because substr(20) throws on a shorter string.
  ASSERT_GE(got.size(), 20u);
  EXPECT_EQ(got[4], '/');
  EXPECT_EQ(got.substr(20), "INFO: peer 1.2.3.4 connected\n");
}

}  // namespace
}  // namespace kwo
