/*
 * Checks the command-line flag parser and the number and duration parsers. Opts ties one flag of
 * each kind to a field of its own and sends the printed output to memory, so a test can compare
 * parsed values, leftover arguments and the exact error text. Flags have to be defined before
 * Parse, and defining one already stores its default. The last two tests call the value parsers
 * directly, at their limits and on malformed text.
 */
#include "cli/flagset.h"

#include <gtest/gtest.h>

#include <cstdio>

namespace kwo::cli {
namespace {

using std::chrono::nanoseconds;
using Args = std::vector<std::string>;

// Captures what a flag set writes.
class Capture {
 public:
  Capture() : f_(open_memstream(&buf_, &len_)) {}
  // fclose comes first because the stream uses the buffer until it is closed; after that the
  // buffer belongs to the caller, who has to free it.
  ~Capture() {
    std::fclose(f_);
    std::free(buf_);
  }
  std::FILE* file() { return f_; }
  std::string text() {
    // buf_ and len_ are brought up to date by a flush or close, so reading them without this could
    // miss output. The text is everything written so far, not just what is new.
    std::fflush(f_);
    return std::string(buf_, len_);
  }

 private:
  // Members are initialised in the order declared, so buf_ and len_ must stay above f_: they need
  // their values before the stream is given their addresses.
  char* buf_ = nullptr;
  size_t len_ = 0;
  std::FILE* f_;
};

// The flag set writes into these members and prints to the stream of out, so an Opts has to stay
// where it was built and must not be copied.
struct Opts {
  FlagSet fs{"tool"};
  bool b = false;
  std::string s;
  int64_t n = 0;
  uint64_t u = 0;
  double f = 0;
  nanoseconds d{0};
  Capture out;
  Opts() {
    fs.BoolVar(b, "b", false, "a switch");
    fs.StringVar(s, "s", "dflt", "a text");
    fs.IntVar(n, "n", 3, "a number");
    fs.UintVar(u, "u", 0, "a count");
    fs.FloatVar(f, "f", 0, "a ratio");
    fs.DurationVar(d, "d", std::chrono::seconds(30), "a wait");
    fs.SetOutput(out.file());
  }
};

TEST(FlagSet, ValueForms) {
  Opts o;
  EXPECT_EQ(o.s, "dflt");  // defaults are applied at definition
  EXPECT_EQ(o.n, 3);
  // Covers both value forms and both dash counts: 0x10 gives 16 and 1m30s gives 90 seconds. The
  // final -b=false comes after a positional, so it is left in Args and b stays true.
  ASSERT_TRUE(o.fs.Parse(Args{"-s", "x y", "--n=0x10", "-b", "-u", "7", "-f=1.5", "--d", "1m30s", "pos", "-b=false"}));
  EXPECT_EQ(o.s, "x y");
  EXPECT_EQ(o.n, 16);
  EXPECT_TRUE(o.b);
  EXPECT_EQ(o.u, 7u);
  EXPECT_DOUBLE_EQ(o.f, 1.5);
  EXPECT_EQ(o.d, std::chrono::seconds(90));
  EXPECT_EQ(o.fs.Args(), (Args{"pos", "-b=false"}));  // stops at the first positional
  EXPECT_TRUE(o.fs.IsSet("n"));
  EXPECT_TRUE(o.fs.IsSet("b"));
  EXPECT_TRUE(o.out.text().empty());
}

TEST(FlagSet, StopRules) {
  // In the case with two "--", the first ends the options and is dropped, while the second is then
  // an ordinary argument and is kept.
  struct Case {
    Args in;
    bool b;
    Args rest;
  } cases[] = {
      {{"-b", "false"}, true, {"false"}},  // a boolean never takes the next argument
      {{"-b=false", "x"}, false, {"x"}},
      {{"-", "-b"}, false, {"-", "-b"}},  // "-" alone is positional
      {{"--", "-b"}, false, {"-b"}},      // "--" ends the options and is dropped
      {{"-b", "--", "--"}, true, {"--"}},
      {{}, false, {}},
      {{"x", "-b"}, false, {"x", "-b"}},
  };
  // A new Opts for each case, so that no value or leftover argument carries over.
  for (const auto& c : cases) {
    Opts o;
    ASSERT_TRUE(o.fs.Parse(c.in));
    EXPECT_EQ(o.b, c.b);
    EXPECT_EQ(o.fs.Args(), c.rest);
  }
  Opts o;
  ASSERT_TRUE(o.fs.Parse(Args{"-s", "-b"}));  // a value may look like an option
  EXPECT_EQ(o.s, "-b");
  EXPECT_FALSE(o.b);
}

TEST(FlagSet, ErrorsPrintErrorThenUsage) {
  // Messages name the flag with one dash and without its value, however it was typed: --zz=1 is
  // reported as -zz. Booleans have a wording of their own, and a number too large is told apart
  // from text that is no number.
  struct Case {
    Args in;
    std::string msg;
  } cases[] = {
      {{"-zz"}, "flag provided but not defined: -zz"},
      {{"--zz=1"}, "flag provided but not defined: -zz"},
      {{"-S", "x"}, "flag provided but not defined: -S"},  // names are case-sensitive
      {{"-s"}, "flag needs an argument: -s"},
      {{"-n", "abc"}, R"(invalid value "abc" for flag -n: parse error)"},
      {{"-n=99999999999999999999"}, R"(invalid value "99999999999999999999" for flag -n: value out of range)"},
      {{"-u", "-1"}, R"(invalid value "-1" for flag -u: parse error)"},
      {{"-b=maybe"}, R"(invalid boolean value "maybe" for -b: parse error)"},
      {{"-d", "5"}, R"(invalid value "5" for flag -d: parse error)"},
      {{"-f", "1.5x"}, R"(invalid value "1.5x" for flag -f: parse error)"},
      {{"---b"}, "bad flag syntax: ---b"},
      {{"-=b"}, "bad flag syntax: -=b"},
  };
  for (const auto& c : cases) {
    Opts o;
    auto st = o.fs.Parse(c.in);
    ASSERT_FALSE(st.has_value()) << c.msg;
    EXPECT_EQ(st.error().message(), c.msg);
    EXPECT_EQ(o.out.text(), c.msg + "\nUsage of tool:\n" + o.fs.Defaults());
  }
}

TEST(FlagSet, HelpPrintsUsage) {
  for (const char* h : {"-h", "-help", "--help", "--h"}) {
    Opts o;
    // Parsing ends at the help flag, so the undefined -zz behind it is not reported. Help comes
    // back as ErrHelp, but the output is the usage alone with no error line above it.
    auto st = o.fs.Parse(Args{"-b", h, "-zz"});
    ASSERT_FALSE(st.has_value());
    EXPECT_TRUE(Is(st.error(), ErrHelp));
    EXPECT_EQ(o.out.text(), "Usage of tool:\n" + o.fs.Defaults());
  }
  // A command that defines -h itself gets it as an ordinary option.
  FlagSet fs("x");
  bool* h = fs.Bool("h", false, "host mode");
  ASSERT_TRUE(fs.Parse(Args{"-h"}));
  EXPECT_TRUE(*h);
}

TEST(FlagSet, DefaultsListing) {
  FlagSet fs("x");
  fs.Bool("v", false, "verbose");
  fs.Bool("checkpoint", true, "use checkpoints");
  // The word in backquotes becomes the name of the value in the listing, and the quotes vanish
  // from the text: "-datadir dir" and "data directory".
  fs.String("datadir", "./data", "data `dir`ectory");
  fs.String("token", "", "secret\nsecond line");
  fs.Int("port", 33444, "peer port");
  fs.Int("zero", 0, "zero int");
  fs.Duration("interval", std::chrono::milliseconds(1500), "poll interval");
  fs.Float("ratio", 0.25, "share");
  // The listing is sorted by name, not by order of definition. Defaults of false, 0 and empty text
  // are left out, later lines of a description are indented like the first, and the one-letter
  // boolean has its text on the same line.
  EXPECT_EQ(fs.Defaults(),
            "  -checkpoint\n    \tuse checkpoints (default true)\n"
            "  -datadir dir\n    \tdata directory (default \"./data\")\n"
            "  -interval duration\n    \tpoll interval (default 1.5s)\n"
            "  -port int\n    \tpeer port (default 33444)\n"
            "  -ratio float\n    \tshare (default 0.25)\n"
            "  -token string\n    \tsecret\n    \tsecond line\n"
            "  -v\tverbose\n"
            "  -zero int\n    \tzero int\n");
}

TEST(FlagSet, OwnedStorageAndSet) {
  FlagSet fs("x");
  std::string* a = fs.String("a", "1", "");
  uint64_t* n = fs.Uint("n", 5, "");
  ASSERT_TRUE(fs.Parse(Args{"-a", "2"}));
  EXPECT_EQ(*a, "2");
  EXPECT_EQ(*n, 5u);
  // The value 5 is a default, so n does not count as set until Set is called, even though the
  // pointer already reads 5.
  EXPECT_FALSE(fs.IsSet("n"));
  ASSERT_TRUE(fs.Set("n", "0b11"));
  EXPECT_EQ(*n, 3u);
  EXPECT_TRUE(fs.IsSet("n"));
  EXPECT_FALSE(fs.Set("missing", "1").has_value());
  ASSERT_NE(fs.Lookup("a"), nullptr);
  // def_value keeps the default even after parsing has changed the value to "2".
  EXPECT_EQ(fs.Lookup("a")->def_value, "1");
}

TEST(FlagSetDeathTest, ParseOrExitStatuses) {
  // The threadsafe style runs the test program anew for each exit check instead of going on from a
  // fork. EXPECT_EXIT matches stderr, so usage must go there without SetOutput, both for help
  // (status 0) and for a bad flag (status 2).
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        FlagSet fs("x");
        fs.ParseOrExit(Args{"-help"});
      },
      ::testing::ExitedWithCode(0), "Usage of x:");
  EXPECT_EXIT(
      {
        FlagSet fs("x");
        fs.ParseOrExit(Args{"-nope"});
      },
      ::testing::ExitedWithCode(2), "flag provided but not defined: -nope\nUsage of x:");
}

TEST(Numbers, IntegerTable) {
  // The prefix picks the base, and a plain leading 0 means octal: 017 is 8 + 7 = 15, and 08 is
  // malformed. An underscore may stand between digits or after the prefix, but not first, last or
  // doubled.
  struct Case {
    std::string_view in;
    std::optional<int64_t> want;
    const ErrorId* err;
  } ints[] = {
      {"0", 0, nullptr},       {"-0", 0, nullptr},     {"+5", 5, nullptr},      {"017", 15, nullptr},
      {"0x1F", 31, nullptr},   {"0X1f", 31, nullptr},  {"0o17", 15, nullptr},   {"0b101", 5, nullptr},
      {"1_000", 1000, nullptr}, {"0x_ff", 255, nullptr},
      {"-9223372036854775808", INT64_MIN, nullptr},    {"9223372036854775807", INT64_MAX, nullptr},
      {"9223372036854775808", {}, &ErrRange},          {"-9223372036854775809", {}, &ErrRange},
      {"", {}, &ErrParse},     {"_1", {}, &ErrParse},  {"1__0", {}, &ErrParse}, {"1_", {}, &ErrParse},
      {"08", {}, &ErrParse},   {"0x", {}, &ErrParse},  {" 1", {}, &ErrParse},   {"1.0", {}, &ErrParse},
      {"--1", {}, &ErrParse},
  };
  for (const auto& c : ints) {
    auto r = ParseInt(c.in);
    if (c.err) {
      ASSERT_FALSE(r.has_value()) << c.in;
      EXPECT_TRUE(Is(r.error(), *c.err)) << c.in;
    } else {
      ASSERT_TRUE(r.has_value()) << c.in;
      EXPECT_EQ(*r, *c.want) << c.in;
    }
  }
  EXPECT_EQ(*ParseUint("18446744073709551615"), UINT64_MAX);
  EXPECT_TRUE(Is(ParseUint("18446744073709551616").error(), ErrRange));
  // Unsigned numbers take no sign at all, whereas ParseInt accepts +5.
  EXPECT_TRUE(Is(ParseUint("+1").error(), ErrParse));
  EXPECT_TRUE(*ParseBool("T"));
  EXPECT_FALSE(*ParseBool("False"));
  EXPECT_FALSE(ParseBool("yes").has_value());
  EXPECT_DOUBLE_EQ(*ParseFloat("-2.5e3"), -2500);
  EXPECT_FALSE(ParseFloat(" 1").has_value());
  // A value too large for a double is a range error and does not turn into infinity.
  EXPECT_TRUE(Is(ParseFloat("1e999").error(), ErrRange));
}

TEST(Numbers, DurationTable) {
  using namespace std::chrono_literals;
  // Parts add up, and 0 is the one number accepted without a unit. "\xC2\xB5" is the micro sign in
  // UTF-8. The longest entry is INT64_MAX nanoseconds; the list of bad input has the same text one
  // nanosecond higher.
  struct Case {
    std::string_view in;
    nanoseconds want;
  } ok[] = {
      {"0", 0ns},          {"-0", 0ns},          {"500ms", 500ms},       {"30s", 30s},
      {"6h", 6h},          {"1.5h", 90min},      {"-1m", -1min},         {"+2s", 2s},
      {"1h2m3.5s", 1h + 2min + 3500ms},          {".5s", 500ms},         {"1.s", 1s},
      {"3us", 3us},        {"3\xC2\xB5s", 3us},  {"7ns", 7ns},           {"0.000000001s", 1ns},
      {"2562047h47m16.854775807s", nanoseconds(INT64_MAX)},
  };
  for (const auto& c : ok) {
    auto r = ParseDuration(c.in);
    ASSERT_TRUE(r.has_value()) << c.in << ": " << r.error().message();
    EXPECT_EQ(r->count(), c.want.count()) << c.in;
  }
  for (std::string_view bad : {"", "5", "1x", "s", "-", ".s", "1.5.s", "9999999999h", "2562047h47m16.854775808s",
                               "1h 2m", "1H"}) {
    EXPECT_FALSE(ParseDuration(bad).has_value()) << bad;
  }
  // The message quotes the whole input as well as the unknown unit, so a bad part can be found
  // within a longer duration.
  EXPECT_EQ(ParseDuration("1x").error().message(), R"(time: unknown unit "x" in duration "1x")");
  EXPECT_EQ(ParseDuration("5").error().message(), R"(time: missing unit in duration "5")");
}

}  // namespace
}  // namespace kwo::cli
