// The command-line option parser and its value parsers (numbers with base prefixes and digit
// separators, booleans, floats, durations). The input is a list of arguments separated by NUL bytes,
// parsed by a set holding an option of every kind, and each argument is also given to each value
// parser on its own.
#include <charconv>
#include <cstdio>
#include <string>
#include <vector>

#include "cli/flagset.h"
#include "fuzz.h"

using namespace kwo;

namespace {

std::FILE* Sink() {
  static std::FILE* f = std::fopen("/dev/null", "w");
  return f;
}

bool PlainDecimal(std::string_view s) {
  if (s.starts_with('-') || s.starts_with('+')) s.remove_prefix(1);
  if (s.empty() || (s.size() > 1 && s[0] == '0')) return false;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

void CheckValueParsers(std::string_view s) {
  auto i = cli::ParseInt(s);
  auto u = cli::ParseUint(s);
  if (i && u) FUZZ_CHECK(*i >= 0 && uint64_t(*i) == *u);
  if (PlainDecimal(s)) {
    // Plain decimal text means what it says, or is out of range.
    std::string_view t = s.starts_with('+') ? s.substr(1) : s;
    int64_t v = 0;
    auto [p, ec] = std::from_chars(t.data(), t.data() + t.size(), v);
    if (ec == std::errc{} && p == t.data() + t.size()) FUZZ_CHECK(i && *i == v);
    if (ec == std::errc::result_out_of_range) FUZZ_CHECK(!i && i.error().Is(cli::ErrRange));
  }
  auto b = cli::ParseBool(s);
  if (b) FUZZ_CHECK(s.size() <= 5);
  (void)cli::ParseFloat(s);
  if (auto d = cli::ParseDuration(s)) {
    FUZZ_CHECK(!s.empty());
    if (s == "0") FUZZ_CHECK(d->count() == 0);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text = fuzz::Text(data, size);
  std::vector<std::string> args;
  size_t start = 0;
  for (size_t i = 0; i <= text.size(); ++i) {
    if (i == text.size() || text[i] == '\0') {
      args.emplace_back(text.substr(start, i - start));
      start = i + 1;
    }
  }
  for (const auto& a : args) CheckValueParsers(a);

  cli::FlagSet fs("fuzz");
  fs.SetOutput(Sink());
  bool flag = false;
  std::string str;
  int64_t n = 0;
  uint64_t u = 0;
  double f = 0;
  std::chrono::nanoseconds d{};
  fs.BoolVar(flag, "b", false, "a `switch`");
  fs.StringVar(str, "s", "x", "a string");
  fs.IntVar(n, "n", -1, "a number");
  fs.UintVar(u, "u", 7, "a count");
  fs.FloatVar(f, "f", 0.5, "a ratio");
  fs.DurationVar(d, "timeout", std::chrono::seconds(3), "a `wait`");
  const Status st = fs.Parse(args);
  if (st) {
    FUZZ_CHECK(fs.Parsed() && fs.NArg() <= args.size());
    // The positional arguments are the tail of the input, unchanged.
    for (size_t i = 0; i < fs.NArg(); ++i) FUZZ_CHECK(fs.Arg(i) == args[args.size() - fs.NArg() + i]);
  }
  (void)fs.Defaults();
  return 0;
}
