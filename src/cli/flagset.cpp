/*
 * Implements a command's option set: typed options are registered by name, filled from the
 * argument list and listed as help text. Registration wraps a variable in a TypedValue, whose
 * behaviour comes from Traits, and files it in formal_. Parse then looks names up there, sets
 * values through the Value interface and notes the names in actual_, leaving the positional
 * arguments in args_. Options must be defined before Parse, because an unknown name ends parsing
 * with an error. The number and duration parsers at the end serve the typed options and can be
 * called alone.
 */
#include "cli/flagset.h"

#include <cerrno>
#include <cmath>
#include <cstdlib>

#include "base/gofmt.h"
#include "base/process.h"

namespace kwo::cli {
namespace {

char Lower(char c) { return (c >= 'A' && c <= 'Z') ? char(c - 'A' + 'a') : c; }

// Separators must sit between digits, or between a base prefix and a digit.
bool UnderscoreOK(std::string_view s) {
  // saw holds the class of the previous character: '^' for the start, '0' for a digit or base
  // prefix, '_' for a separator and '!' for anything else. So "1_000" and "0x_1F" pass, while
  // "_1", "1__0" and "1_" fail.
  char saw = '^';
  size_t i = 0;
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) s.remove_prefix(1);
  bool hex = false;
  if (s.size() >= 2 && s[0] == '0' && (Lower(s[1]) == 'b' || Lower(s[1]) == 'o' || Lower(s[1]) == 'x')) {
    i = 2;
    saw = '0';
    hex = Lower(s[1]) == 'x';
  }
  for (; i < s.size(); ++i) {
    const char c = s[i];
    if ((c >= '0' && c <= '9') || (hex && Lower(c) >= 'a' && Lower(c) <= 'f')) {
      saw = '0';
      continue;
    }
    if (c == '_') {
      if (saw != '0') return false;
      saw = '_';
      continue;
    }
    if (saw == '_') return false;
    saw = '!';
  }
  return saw != '_';
}

// Left without a definition, so using TypedValue with a type that has no specialization below
// fails to compile. A new built-in kind needs a specialization here, a KWO_CLI_DEFINE line and its
// declarations in the class.
template <class T>
struct Traits;

template <>
struct Traits<bool> {
  static Result<bool> Parse(std::string_view s) { return ParseBool(s); }
  static std::string Format(bool v) { return v ? "true" : "false"; }
  static constexpr bool kIsBool = true;
  static constexpr bool kQuote = false;
  static constexpr const char* kType = "";
};
template <>
struct Traits<std::string> {
  static Result<std::string> Parse(std::string_view s) { return std::string(s); }
  static std::string Format(const std::string& v) { return v; }
  static constexpr bool kIsBool = false;
  static constexpr bool kQuote = true;
  static constexpr const char* kType = "string";
};
template <>
struct Traits<int64_t> {
  static Result<int64_t> Parse(std::string_view s) { return ParseInt(s); }
  static std::string Format(int64_t v) { return std::to_string(v); }
  static constexpr bool kIsBool = false;
  static constexpr bool kQuote = false;
  static constexpr const char* kType = "int";
};
template <>
struct Traits<uint64_t> {
  static Result<uint64_t> Parse(std::string_view s) { return ParseUint(s); }
  static std::string Format(uint64_t v) { return std::to_string(v); }
  static constexpr bool kIsBool = false;
  static constexpr bool kQuote = false;
  static constexpr const char* kType = "uint";
};
template <>
struct Traits<double> {
  static Result<double> Parse(std::string_view s) { return ParseFloat(s); }
  static std::string Format(double v) { return FormatFloatV(v); }
  static constexpr bool kIsBool = false;
  static constexpr bool kQuote = false;
  static constexpr const char* kType = "float";
};
template <>
struct Traits<std::chrono::nanoseconds> {
  static Result<std::chrono::nanoseconds> Parse(std::string_view s) {
    // Every duration error reads the same to the user.
    auto d = ParseDuration(s);
    if (!d) return Fail(ErrParse);
    return d;
  }
  static std::string Format(std::chrono::nanoseconds v) { return FormatDuration(v); }
  static constexpr bool kIsBool = false;
  static constexpr bool kQuote = false;
  static constexpr const char* kType = "duration";
};

template <class T>
class TypedValue final : public Value {
 public:
  explicit TypedValue(T* target) : target_(target) {}
  Status Set(std::string_view text) override {
    // Parsing finishes before the target is touched, so a bad text leaves the earlier value in
    // place.
    T v = KWO_TRY(Traits<T>::Parse(text));
    *target_ = std::move(v);
    return Ok();
  }
  std::string String() const override { return Traits<T>::Format(*target_); }
  bool IsBool() const override { return Traits<T>::kIsBool; }
  std::string TypeName() const override { return Traits<T>::kType; }
  std::string ZeroString() const override { return Traits<T>::Format(T{}); }
  bool QuoteDefault() const override { return Traits<T>::kQuote; }

 private:
  // Not owned: it points at the caller's variable or at storage kept in owned_storage_, and must
  // stay valid while the option is used.
  T* target_;
};

// The name shown after the option and the help text with its back quotes removed.
std::pair<std::string, std::string> UnquoteUsage(const Flag& f) {
  const std::string& u = f.usage;
  // Only the first pair of back quotes counts: "write to `file` now" gives the name "file" and the
  // text "write to file now". With no complete pair the text stays as it is and the type's own
  // word is used.
  if (auto a = u.find('`'); a != std::string::npos) {
    if (auto b = u.find('`', a + 1); b != std::string::npos) {
      return {u.substr(a + 1, b - a - 1), u.substr(0, a) + u.substr(a + 1, b - a - 1) + u.substr(b + 1)};
    }
  }
  return {f.value->TypeName(), u};
}

}  // namespace

FlagSet::FlagSet(std::string name) : name_(std::move(name)) {}

void FlagSet::Define(Value* v, std::string name, std::string usage) {
  // A name defined twice is a programming error, so it aborts instead of returning a status.
  if (formal_.contains(name)) Abort(Sprintf("%s flag redefined: %s", name_, name));
  // The default text is captured from the value right here, so the variable must already hold its
  // default. The name is copied because it is still needed as the map key.
  Flag f{name, std::move(usage), v->String(), v};
  formal_.emplace(std::move(name), std::move(f));
}

template <class V, class T>
T* FlagSet::Own(std::string name, T def, std::string usage) {
  auto storage = std::make_shared<T>(std::move(def));
  // Moving the shared_ptr into the deque does not move the object, so p stays valid. Held as
  // shared_ptr<void>, the storage still gets destroyed as a T.
  T* p = storage.get();
  owned_storage_.push_back(std::move(storage));
  owned_values_.push_back(std::make_unique<V>(p));
  Define(owned_values_.back().get(), std::move(name), std::move(usage));
  return p;
}

// Generates the two definers of one option type. VarMethod assigns the default before calling
// Define, which reads it back as the default text; the reverse order would record whatever the
// variable held before. Method leaves the storage to Own.
#define KWO_CLI_DEFINE(Method, VarMethod, T)                                               \
  void FlagSet::VarMethod(T& target, std::string name, T def, std::string usage) {         \
    target = std::move(def);                                                              \
    owned_values_.push_back(std::make_unique<TypedValue<T>>(&target));                    \
    Define(owned_values_.back().get(), std::move(name), std::move(usage));                \
  }                                                                                       \
  T* FlagSet::Method(std::string name, T def, std::string usage) {                         \
    return Own<TypedValue<T>, T>(std::move(name), std::move(def), std::move(usage));      \
  }

KWO_CLI_DEFINE(Bool, BoolVar, bool)
KWO_CLI_DEFINE(String, StringVar, std::string)
KWO_CLI_DEFINE(Int, IntVar, int64_t)
KWO_CLI_DEFINE(Uint, UintVar, uint64_t)
KWO_CLI_DEFINE(Float, FloatVar, double)
KWO_CLI_DEFINE(Duration, DurationVar, std::chrono::nanoseconds)
#undef KWO_CLI_DEFINE

void FlagSet::Var(Value& value, std::string name, std::string usage) {
  Define(&value, std::move(name), std::move(usage));
}

const Flag* FlagSet::Lookup(std::string_view name) const {
  auto it = formal_.find(std::string(name));
  return it == formal_.end() ? nullptr : &it->second;
}

Status FlagSet::Set(std::string_view name, std::string_view value) {
  auto it = formal_.find(std::string(name));
  // The qualified kwo::Fail bypasses the member Fail, so this returns an error without printing
  // anything.
  if (it == formal_.end()) return kwo::Fail(Errorf("no such flag -%s", name));
  KWO_TRY(it->second.value->Set(value));
  // Reached only after the value accepted the text, so IsSet stays unaffected by a failed attempt.
  actual_.insert(it->first);
  return Ok();
}

Status FlagSet::Fail(const Error& err) {
  const std::string line = err.message() + "\n";
  std::fwrite(line.data(), 1, line.size(), out_);
  Usage();
  return kwo::Fail(err);
}

// Applies options from left to right. With an int option n and a boolean v, the arguments -n 5 -v
// file set n to 5 and v to true, and leave "file" as the one positional argument. An error returns
// at once: options already handled keep their new values, and args_ is not updated.
Status FlagSet::Parse(std::span<const std::string> args) {
  parsed_ = true;
  size_t i = 0;
  for (; i < args.size(); ++i) {
    const std::string& s = args[i];
    if (s.size() < 2 || s[0] != '-') break;  // first positional argument
    size_t minuses = 1;
    if (s[1] == '-') {
      minuses = 2;
      if (s.size() == 2) {  // "--" ends the options
        ++i;
        break;
      }
    }
    std::string name = s.substr(minuses);
    // Catches forms such as "---x" and "-=5".
    if (name.empty() || name[0] == '-' || name[0] == '=') return Fail(Errorf("bad flag syntax: %s", s));
    bool has_value = false;
    std::string value;
    // Splits at the first '=', so -a=b=c gives a the value "b=c". With -a= the value is empty but
    // counts as given, so the next argument is not consumed.
    if (auto eq = name.find('=', 1); eq != std::string::npos) {
      value = name.substr(eq + 1);
      has_value = true;
      name.resize(eq);
    }
    auto it = formal_.find(name);
    if (it == formal_.end()) {
      // Checked only after the lookup fails, which lets a command define its own h or help.
      if (name == "help" || name == "h") {
        Usage();
        return kwo::Fail(ErrHelp);
      }
      return Fail(Errorf("flag provided but not defined: -%s", name));
    }
    Flag& f = it->second;
    // A boolean never looks at the next argument: in -v false, v becomes true and "false" ends the
    // options as a positional argument.
    if (f.value->IsBool()) {
      if (has_value) {
        if (auto st = f.value->Set(value); !st) {
          return Fail(Errorf("invalid boolean value %q for -%s: %v", value, name, st.error()));
        }
      } else if (auto st = f.value->Set("true"); !st) {
        return Fail(Errorf("invalid boolean flag %s: %v", name, st.error()));
      }
    } else {
      // The next argument is taken whatever it looks like. This is what makes -n -5 work, but it
      // also means that "--" in this place becomes the value.
      if (!has_value && i + 1 < args.size()) {
        value = args[++i];
        has_value = true;
      }
      if (!has_value) return Fail(Errorf("flag needs an argument: -%s", name));
      if (auto st = f.value->Set(value); !st) {
        return Fail(Errorf("invalid value %q for flag -%s: %v", value, name, st.error()));
      }
    }
    actual_.insert(name);
  }
  // i is now the index of the first positional argument, already past a "--" terminator. The
  // strings are copied, so args_ does not depend on the caller's array.
  args_.assign(args.begin() + std::ptrdiff_t(i), args.end());
  return Ok();
}

void FlagSet::ParseOrExit(std::span<const std::string> args) {
  auto st = Parse(args);
  if (st) return;
  std::fflush(nullptr);
  // std::exit does not unwind the stack, so local objects of the callers are not destroyed.
  std::exit(Is(st.error(), ErrHelp) ? 0 : 2);
}

void FlagSet::Usage() const {
  // A custom printer replaces the whole text, heading and option list alike; it has to call
  // PrintDefaults itself if it wants the list.
  if (usage_) {
    usage_();
    return;
  }
  const std::string head = name_.empty() ? "Usage:\n" : Sprintf("Usage of %s:\n", name_);
  std::fwrite(head.data(), 1, head.size(), out_);
  PrintDefaults();
}

std::string FlagSet::Defaults() const {
  std::string out;
  for (const auto& [name, f] : formal_) {
    // A one-letter name makes this exactly four characters, as in "  -v", which is what the length
    // test below recognizes when no type word follows.
    std::string line = "  -" + name;
    auto [type, usage] = UnquoteUsage(f);
    if (!type.empty()) line += " " + type;
    // A one-letter boolean keeps its help on the same line.
    line += line.size() <= 4 ? "\t" : "\n    \t";
    // Line breaks in the help text get the same indent, so that continuation lines stay aligned.
    for (char c : usage) {
      line += c;
      if (c == '\n') line += "    \t";
    }
    // Compares the text captured at definition, not the current value, so the list shows the same
    // defaults after parsing as before.
    if (f.def_value != f.value->ZeroString()) {
      line += f.value->QuoteDefault() ? Sprintf(" (default %q)", f.def_value) : " (default " + f.def_value + ")";
    }
    out += line + "\n";
  }
  return out;
}

void FlagSet::PrintDefaults() const {
  const std::string d = Defaults();
  std::fwrite(d.data(), 1, d.size(), out_);
}

Result<uint64_t> ParseUint(std::string_view s) {
  if (s.empty()) return Fail(ErrParse);
  const std::string_view s0 = s;
  unsigned base = 10;
  if (s[0] == '0') {
    // A prefix needs at least one character after it. A bare "0x" falls through to octal, where
    // 'x' is no valid digit, and gives ErrParse. "0" also takes the octal path and yields 0 from
    // an empty rest, while "017" yields 15.
    if (s.size() >= 3 && Lower(s[1]) == 'b') {
      base = 2;
      s.remove_prefix(2);
    } else if (s.size() >= 3 && Lower(s[1]) == 'o') {
      base = 8;
      s.remove_prefix(2);
    } else if (s.size() >= 3 && Lower(s[1]) == 'x') {
      base = 16;
      s.remove_prefix(2);
    } else {
      base = 8;
      s.remove_prefix(1);
    }
  }
  uint64_t n = 0;
  bool underscores = false;
  for (char c : s) {
    unsigned d;
    if (c == '_') {
      underscores = true;
      continue;
    } else if (c >= '0' && c <= '9') {
      d = unsigned(c - '0');
    } else if (Lower(c) >= 'a' && Lower(c) <= 'z') {
      d = unsigned(Lower(c) - 'a' + 10);
    } else {
      return Fail(ErrParse);
    }
    if (d >= base) return Fail(ErrParse);
    // Tests whether n * base + d would exceed UINT64_MAX without computing it, since the product
    // could wrap.
    if (n > (UINT64_MAX - d) / base) return Fail(ErrRange);
    n = n * base + d;
  }
  // The loop skips separators wherever they stand; their placement is checked here on the full
  // text, because the prefix matters to the rule.
  if (underscores && !UnderscoreOK(s0)) return Fail(ErrParse);
  return n;
}

Result<int64_t> ParseInt(std::string_view s) {
  if (s.empty()) return Fail(ErrParse);
  bool neg = false;
  if (s[0] == '+' || s[0] == '-') {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  const uint64_t un = KWO_TRY(ParseUint(s));
  // The negative range reaches one further than the positive: 2^63 is accepted with a minus sign
  // and rejected without. The unsigned subtraction below then yields the smallest int64_t without
  // signed overflow.
  constexpr uint64_t kCutoff = uint64_t(1) << 63;
  if (!neg && un >= kCutoff) return Fail(ErrRange);
  if (neg && un > kCutoff) return Fail(ErrRange);
  return neg ? int64_t(0 - un) : int64_t(un);
}

Result<bool> ParseBool(std::string_view s) {
  if (s == "1" || s == "t" || s == "T" || s == "true" || s == "TRUE" || s == "True") return true;
  if (s == "0" || s == "f" || s == "F" || s == "false" || s == "FALSE" || s == "False") return false;
  return Fail(ErrParse);
}

Result<double> ParseFloat(std::string_view s) {
  // strtod would skip leading white space and may accept "nan(...)", so both are refused
  // beforehand.
  if (s.empty() || s.find_first_of(" \t\n\v\f\r(") != std::string_view::npos) return Fail(ErrParse);
  // strtod needs a terminating zero, which a string_view does not promise.
  const std::string text(s);
  char* end = nullptr;
  errno = 0;
  const double v = std::strtod(text.c_str(), &end);
  if (end != text.c_str() + text.size()) return Fail(ErrParse);
  // ERANGE is also possible for results too close to zero; those are kept, and only overflow to
  // infinity fails. A literal "inf" does not set ERANGE and is accepted.
  if (errno == ERANGE && std::isinf(v)) return Fail(ErrRange);
  return v;
}

Result<std::chrono::nanoseconds> ParseDuration(std::string_view s) {
  const std::string orig(s);
  const auto invalid = [&] { return Fail(Errorf("time: invalid duration %q", orig)); };
  // One more than the largest int64_t, since a negative duration may reach that magnitude.
  // Positive totals are held to kMax - 1 at the end.
  constexpr uint64_t kMax = uint64_t(1) << 63;
  bool neg = false;
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  if (s == "0") return std::chrono::nanoseconds(0);
  if (s.empty()) return invalid();
  uint64_t total = 0;
  // Each pass consumes one number and its unit. "1.5h" gives v = 1, f = 5 and scale = 10, so
  // 3.6e12 + 5 * 3.6e11 = 5.4e12 nanoseconds.
  while (!s.empty()) {
    if (!(s[0] == '.' || (s[0] >= '0' && s[0] <= '9'))) return invalid();
    // Whole part.
    uint64_t v = 0;
    size_t i = 0;
    for (; i < s.size() && s[i] >= '0' && s[i] <= '9'; ++i) {
      if (v > kMax / 10) return invalid();
      v = v * 10 + uint64_t(s[i] - '0');
      if (v > kMax) return invalid();
    }
    const bool pre = i > 0;
    s.remove_prefix(i);
    // Fraction: digits beyond what fits are dropped.
    uint64_t f = 0;
    double scale = 1;
    bool post = false;
    if (!s.empty() && s[0] == '.') {
      s.remove_prefix(1);
      size_t j = 0;
      bool overflow = false;
      for (; j < s.size() && s[j] >= '0' && s[j] <= '9'; ++j) {
        // Further digits are still consumed so that the unit is found, but f and scale stay as
        // they were and keep matching each other.
        if (overflow) continue;
        if (f > (kMax - 1) / 10) {
          overflow = true;
          continue;
        }
        const uint64_t y = f * 10 + uint64_t(s[j] - '0');
        if (y > kMax) {
          overflow = true;
          continue;
        }
        f = y;
        scale *= 10;
      }
      post = j > 0;
      s.remove_prefix(j);
    }
    // "1.h" and ".5h" are fine, but a lone point with no digit on either side is not.
    if (!pre && !post) return invalid();
    size_t u = 0;
    while (u < s.size() && s[u] != '.' && !(s[u] >= '0' && s[u] <= '9')) ++u;
    // The unit runs up to the next digit or point, so "1h30" fails here for its second number, and
    // "1h-30m" is refused below for the unit "h-".
    if (u == 0) return Fail(Errorf("time: missing unit in duration %q", orig));
    const std::string_view unit_text = s.substr(0, u);
    s.remove_prefix(u);
    uint64_t unit;
    if (unit_text == "ns") {
      unit = 1;
    } else if (unit_text == "us" || unit_text == "\xC2\xB5s" || unit_text == "\xCE\xBCs") {
      unit = 1'000;
    } else if (unit_text == "ms") {
      unit = 1'000'000;
    } else if (unit_text == "s") {
      unit = 1'000'000'000;
    } else if (unit_text == "m") {
      unit = 60'000'000'000;
    } else if (unit_text == "h") {
      unit = 3'600'000'000'000;
    } else {
      return Fail(Errorf("time: unknown unit %q in duration %q", unit_text, orig));
    }
    if (v > kMax / unit) return invalid();
    v *= unit;
    if (f > 0) {
      // The conversion cuts off anything below a nanosecond, so "0.5ns" becomes 0.
      v += uint64_t(double(f) * (double(unit) / scale));
      if (v > kMax) return invalid();
    }
    total += v;
    if (total > kMax) return invalid();
  }
  if (neg) return std::chrono::nanoseconds(int64_t(0 - total));
  if (total > kMax - 1) return invalid();
  return std::chrono::nanoseconds(int64_t(total));
}

}  // namespace kwo::cli
