/*
 * Turns typed arguments into text by printf-like directives that follow Go's conventions.
 * SprintfArgs walks the format, parses flags, width and precision into a fresh FmtSpec and hands
 * the next argument to FmtArg::Format, which builds a body by verb and kind and leaves the padding
 * to AppendPadded. Integers, floats, hex, quoting and durations have their own builders, and an
 * argument's plain form comes from FmtArg::Default. ErrorfArgs formats the message the same way,
 * then scans the format again to find the error to wrap. Nothing here keeps state between calls.
 */
#include "base/gofmt.h"

#include <charconv>
#include <cmath>
#include <cstdio>

#include "base/utf8.h"

namespace kwo {
namespace {

const char kHexLower[] = "0123456789abcdef";
const char kHexUpper[] = "0123456789ABCDEF";

// A short deny list rather than a full Unicode table: any rune not named here counts as printable.
// Negative values fail the first test.
bool IsPrintRune(int32_t r) {
  if (r < 0x20 || r == 0x7F) return false;
  if (r >= 0x80 && r <= 0x9F) return false;  // C1 controls
  if (r == 0xAD) return false;               // soft hyphen (format character)
  if (r == 0x2028 || r == 0x2029 || r == 0xFEFF) return false;
  if (r >= 0x200B && r <= 0x200F) return false;
  if (r >= 0xE000 && r <= 0xF8FF) return false;  // private use
  // The mask clears the lowest bit, so the last two code points of each plane match, such as
  // U+FFFE, U+FFFF and U+1FFFE.
  if ((r & 0xFFFE) == 0xFFFE) return false;      // non-characters
  return true;
}

// numeric says whether the zero flag may apply. The minus flag is tested first, so left alignment
// wins over zero fill.
void AppendPadded(std::string& out, std::string_view body, const FmtSpec& spec, bool numeric) {
  int pad = spec.width > 0 ? spec.width - int(body.size()) : 0;
  // Count runes, not bytes, for width (Go pads by runes).
  if (pad > 0) {
    int runes = 0;
    for (size_t i = 0; i < body.size();) {
      i += DecodeRune(body, i).len;
      ++runes;
    }
    pad = spec.width - runes;
  }
  if (pad <= 0) {
    out += body;
    return;
  }
  if (spec.minus) {
    out += body;
    out.append(size_t(pad), ' ');
  } else if (spec.zero && numeric) {
    // Zeros go between the sign and the digits: "-42" at width 6 becomes "-00042", not "000-42".
    size_t sign = (!body.empty() && (body[0] == '-' || body[0] == '+' || body[0] == ' ')) ? 1 : 0;
    out += body.substr(0, sign);
    out.append(size_t(pad), '0');
    out += body.substr(sign);
  } else {
    out.append(size_t(pad), ' ');
    out += body;
  }
}

// The sign and the magnitude come separately so that the lowest int64_t, whose positive
// counterpart does not fit the type, can still be printed.
std::string IntText(bool neg, uint64_t mag, int base, bool upper, const FmtSpec& spec) {
  std::string digits;
  const char* tab = upper ? kHexUpper : kHexLower;
  // The loop below yields no digit for zero, so it is set here.
  if (mag == 0) digits = "0";
  while (mag) {
    digits.insert(digits.begin(), tab[mag % base]);
    mag /= base;
  }
  // For integers the precision is a minimum digit count: 7 at precision 3 gives "007". The sign
  // and base prefix are added later and do not count towards it.
  if (spec.prec >= 0 && int(digits.size()) < spec.prec) digits.insert(0, size_t(spec.prec) - digits.size(), '0');
  std::string prefix;
  if (neg) prefix = "-";
  else if (spec.plus) prefix = "+";
  else if (spec.space) prefix = " ";
  // The base prefix follows the sign, so -255 in base 16 gives "-0xff". Base 10 has none.
  if (spec.sharp) {
    if (base == 16) prefix += upper ? "0X" : "0x";
    else if (base == 8) prefix += "0";
    else if (base == 2) prefix += "0b";
  }
  return prefix + digits;
}

std::string HexOf(std::string_view raw, bool upper, const FmtSpec& spec) {
  const char* tab = upper ? kHexUpper : kHexLower;
  std::string out;
  for (size_t i = 0; i < raw.size(); ++i) {
    if (spec.space && i) out += ' ';
    // With the space flag each byte carries its own prefix, as in "0x01 0x02"; without it one
    // prefix leads the whole run, as in "0x0102". Empty input gives an empty string, with no
    // prefix.
    if (spec.sharp && (spec.space || i == 0)) out += upper ? "0X" : "0x";
    auto b = uint8_t(raw[i]);
    out += tab[b >> 4];
    out += tab[b & 15];
  }
  return out;
}

std::string BytesList(std::string_view raw) {
  std::string out = "[";
  for (size_t i = 0; i < raw.size(); ++i) {
    if (i) out += ' ';
    // The cast to uint8_t must come first: where char is signed, a byte such as 0xFF would
    // otherwise widen to a huge unsigned number instead of 255.
    out += std::to_string(unsigned(uint8_t(raw[i])));
  }
  return out + "]";
}

// Shortest digits of |v| and the decimal exponent: v = 0.d1d2d3... * 10^dp.
void ShortestDigits(double v, std::string& digits, int& dp) {
  char buf[64];
  // Without a precision argument to_chars gives the shortest text that reads back as the same
  // double. The sign is dropped here and restored by FloatShortest, which also keeps NaN and
  // infinity away, since their text has no 'e' to split at. For 1234.5 the text is "1.2345e+03",
  // so digits is "12345" and dp is 4.
  auto res = std::to_chars(buf, buf + sizeof buf, std::fabs(v), std::chars_format::scientific);
  std::string_view s(buf, size_t(res.ptr - buf));
  size_t e = s.find('e');
  digits.clear();
  for (size_t i = 0; i < e; ++i)
    if (s[i] != '.') digits += s[i];
  int exp10 = 0;
  // from_chars accepts a minus sign but not a plus, so a '+' is stepped over.
  std::from_chars(s.data() + e + 1 + (s[e + 1] == '+' ? 1 : 0), s.data() + s.size(), exp10);
  dp = exp10 + 1;
  if (digits == "0") dp = 1;
}

// Places the decimal point dp digits into the number, filling with zeros where the digits do not
// reach. "5" with dp -2 gives "0.005", "12" with dp 3 gives "120", and "15" with dp 1 gives "1.5".
std::string FloatFixedFromDigits(const std::string& digits, int dp) {
  std::string out;
  if (dp <= 0) {
    out = "0." + std::string(size_t(-dp), '0') + digits;
  } else if (size_t(dp) >= digits.size()) {
    out = digits + std::string(size_t(dp) - digits.size(), '0');
  } else {
    out = digits.substr(0, size_t(dp)) + "." + digits.substr(size_t(dp));
  }
  return out;
}

std::string FloatExpFromDigits(const std::string& digits, int dp) {
  std::string out = digits.substr(0, 1);
  if (digits.size() > 1) out += "." + digits.substr(1);
  // dp counts from a point before the first digit, the exponent from one after it, hence the one
  // less. "15" with dp -6 gives "1.5e-07"; the exponent has at least two digits.
  int exp = dp - 1;
  out += exp < 0 ? "e-" : "e+";
  int a = exp < 0 ? -exp : exp;
  if (a < 10) out += '0';
  out += std::to_string(a);
  return out;
}

// Shortest form with the exponent chosen as Go does: %e when exp < -4 || exp >= eprec.
std::string FloatShortest(double v, int eprec) {
  if (std::isnan(v)) return "NaN";
  if (std::isinf(v)) return v > 0 ? "+Inf" : "-Inf";
  std::string digits;
  int dp = 0;
  ShortestDigits(v, digits, dp);
  int exp = dp - 1;
  // With eprec 21, 1e20 is written out in full and 1e21 becomes "1e+21"; at the small end 0.0001
  // stays fixed and 0.00001 becomes "1e-05".
  std::string body = (exp < -4 || exp >= eprec) ? FloatExpFromDigits(digits, dp) : FloatFixedFromDigits(digits, dp);
  // signbit, unlike a test for v < 0, also sees negative zero, which prints as "-0".
  if (std::signbit(v)) body.insert(body.begin(), '-');
  return body;
}

std::string FloatWithVerb(double v, char verb, const FmtSpec& spec) {
  if (std::isnan(v)) return "NaN";
  if (std::isinf(v)) return v > 0 ? (spec.plus ? "+Inf" : "+Inf") : "-Inf";
  std::string body;
  if ((verb == 'g' || verb == 'G') && spec.prec < 0) {
    body = FloatShortest(v, 21);
    // Go's %g with shortest precision switches to %e at exponent 21 as %v does, but
    // uses the digit count as the bound when it is larger; the common cases agree.
  } else {
    char fmtbuf[16];
    int prec = spec.prec < 0 ? 6 : spec.prec;
    // Builds the directive for snprintf at run time: verb 'e' with precision 2 gives "%.2e".
    // Without a precision, six is used.
    std::snprintf(fmtbuf, sizeof fmtbuf, "%%.%d%c", prec, verb == 'F' ? 'f' : verb);
    char buf[512];
    std::snprintf(buf, sizeof buf, fmtbuf, v);
    body = buf;
  }
  // Plus wins over space, and a negative number keeps just its own sign.
  if (spec.plus && !body.empty() && body[0] != '-') body.insert(body.begin(), '+');
  else if (spec.space && !body.empty() && body[0] != '-') body.insert(body.begin(), ' ');
  return body;
}

std::string FracTrim(uint64_t v, int prec, uint64_t& rest) {
  // Returns ".ddd" of the low prec decimal digits of v without trailing zeros; rest = v / 10^prec.
  std::string frac;
  // Digits come out lowest first, and print turns on at the first non-zero one, so trailing zeros
  // vanish while inner ones stay: v = 1050 with prec 3 gives ".05" and rest 1. If all are zero,
  // not even the point is written.
  bool print = false;
  for (int i = 0; i < prec; ++i) {
    uint64_t digit = v % 10;
    print = print || digit != 0;
    if (print) frac.insert(frac.begin(), char('0' + digit));
    v /= 10;
  }
  if (print) frac.insert(frac.begin(), '.');
  rest = v;
  return frac;
}

}  // namespace

std::string FormatDuration(int64_t nanos) {
  if (nanos == 0) return "0s";
  bool neg = nanos < 0;
  // Negating in unsigned arithmetic is defined for the lowest int64_t too, where -nanos would
  // overflow.
  uint64_t u = neg ? uint64_t(0) - uint64_t(nanos) : uint64_t(nanos);
  std::string out;
  // Below one second a single unit is used, with prec the number of decimal digits between it and
  // a nanosecond: 1500 gives "1.5" and the microsecond unit.
  if (u < 1000000000ULL) {
    int prec;
    std::string unit;
    if (u < 1000ULL) {
      prec = 0;
      unit = "ns";
    } else if (u < 1000000ULL) {
      prec = 3;
      unit = "\xC2\xB5s";
    } else {
      prec = 6;
      unit = "ms";
    }
    uint64_t rest;
    std::string frac = FracTrim(u, prec, rest);
    out = std::to_string(rest) + frac + unit;
  } else {
    uint64_t rest;
    // rest now holds whole seconds. The text grows from the right, and a larger unit appears only
    // if non-zero, though smaller ones then stay even at zero: 5400 seconds gives "1h30m0s". Hours
    // are not split into days.
    std::string frac = FracTrim(u, 9, rest);
    out = std::to_string(rest % 60) + frac + "s";
    rest /= 60;
    if (rest > 0) {
      out = std::to_string(rest % 60) + "m" + out;
      rest /= 60;
      if (rest > 0) out = std::to_string(rest) + "h" + out;
    }
  }
  return neg ? "-" + out : out;
}

std::string QuoteGo(std::string_view s, bool ascii_only) {
  std::string out = "\"";
  for (size_t i = 0; i < s.size();) {
    const auto [r, n] = DecodeRune(s, i);
    // A negative rune marks a byte that does not decode. Only that byte is escaped and skipped, so
    // decoding resumes at the next one.
    if (r < 0) {
      out += "\\x";
      out += kHexLower[uint8_t(s[i]) >> 4];
      out += kHexLower[uint8_t(s[i]) & 15];
      i += 1;
      continue;
    }
    // Must advance before the switch, because its cases continue the outer loop directly.
    i += n;
    switch (r) {
      case '"': out += "\\\""; continue;
      case '\\': out += "\\\\"; continue;
      case '\a': out += "\\a"; continue;
      case '\b': out += "\\b"; continue;
      case '\f': out += "\\f"; continue;
      case '\n': out += "\\n"; continue;
      case '\r': out += "\\r"; continue;
      case '\t': out += "\\t"; continue;
      case '\v': out += "\\v"; continue;
      default: break;
    }
    if (r < 0x80 && IsPrintRune(r)) {
      out += char(r);
    } else if (r >= 0x80 && IsPrintRune(r) && !ascii_only) {
      AppendRune(out, r);
    } else if (r < 0x20 || r == 0x7F) {
      out += "\\x";
      out += kHexLower[r >> 4];
      out += kHexLower[r & 15];
    } else if (r < 0x10000) {
      char buf[8];
      std::snprintf(buf, sizeof buf, "\\u%04x", unsigned(r));
      out += buf;
    } else {
      char buf[12];
      std::snprintf(buf, sizeof buf, "\\U%08x", unsigned(r));
      out += buf;
    }
  }
  return out + "\"";
}

std::string FormatFloatV(double v) { return FloatShortest(v, 21); }

std::string FmtArg::Default(bool plus) const {
  switch (kind_) {
    case Kind::kInt: return std::to_string(i_);
    case Kind::kUint: return std::to_string(u_);
    case Kind::kFloat: return FormatFloatV(f_);
    case Kind::kBool: return u_ ? "true" : "false";
    case Kind::kStr: return s_;
    case Kind::kBytes: return BytesList(s_);
    case Kind::kErr: return s_;
    // Both texts were built in the constructor, so this only picks one.
    case Kind::kCustom: return plus ? plus_ : s_;
    case Kind::kDuration: return FormatDuration(i_);
  }
  return s_;
}

void FmtArg::Format(std::string& out, char verb, const FmtSpec& spec) const {
  std::string body;
  bool numeric = false;
  switch (verb) {
    case 'v':
    case 'w':
      // Numbers bypass Default so that sign flags, precision and zero fill take effect.
      if (kind_ == Kind::kFloat) {
        body = FloatWithVerb(f_, 'g', spec);
        numeric = true;
      } else if (kind_ == Kind::kInt || kind_ == Kind::kUint) {
        body = IntText(kind_ == Kind::kInt && i_ < 0, kind_ == Kind::kInt ? (i_ < 0 ? uint64_t(0) - uint64_t(i_) : uint64_t(i_)) : u_, 10, false, spec);
        numeric = true;
      } else {
        body = Default(spec.plus);
      }
      break;
    case 'd':
    case 'b':
    case 'o':
    case 'x':
    case 'X': {
      int base = verb == 'd' ? 10 : verb == 'b' ? 2 : verb == 'o' ? 8 : 16;
      bool upper = verb == 'X';
      // An enum and a record are both kCustom, but only an enum has its number in i_, which enum_
      // tells. A duration prints its nanosecond count.
      if (kind_ == Kind::kInt || kind_ == Kind::kDuration || (kind_ == Kind::kCustom && enum_)) {
        body = IntText(i_ < 0, i_ < 0 ? uint64_t(0) - uint64_t(i_) : uint64_t(i_), base, upper, spec);
        numeric = true;
      } else if (kind_ == Kind::kUint || kind_ == Kind::kBool) {
        // A bool lives in u_, so true prints as 1 under %d.
        body = IntText(false, u_, base, upper, spec);
        numeric = true;
      } else if (base == 16 && (kind_ == Kind::kStr || kind_ == Kind::kBytes || kind_ == Kind::kErr || kind_ == Kind::kCustom)) {
        body = HexOf(kind_ == Kind::kCustom ? s_ : s_, upper, spec);
      } else if (kind_ == Kind::kBytes && verb == 'd') {
        body = BytesList(s_);
      } else if (kind_ == Kind::kFloat) {
        body = FloatWithVerb(f_, 'g', spec);
      } else {
        body = Default(spec.plus);
      }
      break;
    }
    case 's':
      // Bytes are written raw here, while Default would give the "[1 2 3]" list.
      if (kind_ == Kind::kBytes) body = s_;
      else body = Default(spec.plus);
      if (spec.prec >= 0 && int(body.size()) > spec.prec) body.resize(size_t(spec.prec));
      break;
    case 'q':
      if (kind_ == Kind::kInt || kind_ == Kind::kUint) {
        std::string r;
        AppendRune(r, int32_t(kind_ == Kind::kInt ? i_ : int64_t(u_)));
        body = "'" + r + "'";
      } else {
        // Durations, floats and bools leave s_ empty, so their default text is quoted instead. The
        // plus flag asks for ASCII-only output.
        body = QuoteGo(kind_ == Kind::kCustom || kind_ == Kind::kDuration || kind_ == Kind::kFloat || kind_ == Kind::kBool ? Default(false) : s_, spec.plus);
      }
      break;
    case 't':
      body = Default(false);
      break;
    case 'f':
    case 'F':
    case 'e':
    case 'E':
    case 'g':
    case 'G':
      if (kind_ == Kind::kFloat) body = FloatWithVerb(f_, verb, spec);
      else if (kind_ == Kind::kInt) body = FloatWithVerb(double(i_), verb, spec);
      else if (kind_ == Kind::kUint) body = FloatWithVerb(double(u_), verb, spec);
      else body = Default(false);
      numeric = true;
      break;
    case 'c':
      AppendRune(body, int32_t(kind_ == Kind::kInt ? i_ : int64_t(u_)));
      break;
    case 'U': {
      char buf[24];
      // At least four hex digits: 0x67 gives "U+0067", and the sharp flag adds the character
      // itself, "U+0067 'g'".
      std::snprintf(buf, sizeof buf, "U+%04llX", (unsigned long long)(kind_ == Kind::kInt ? i_ : int64_t(u_)));
      body = buf;
      if (spec.sharp) {
        std::string r;
        AppendRune(r, int32_t(kind_ == Kind::kInt ? i_ : int64_t(u_)));
        body += " '" + r + "'";
      }
      break;
    }
    default:
      // An unknown verb is reported in the text with its argument: %z with 5 gives "%!z(5)".
      body = std::string("%!") + verb + "(" + Default(false) + ")";
      break;
  }
  AppendPadded(out, body, spec, numeric);
}

std::string SprintfArgs(std::string_view format, std::span<const FmtArg> args) {
  std::string out;
  out.reserve(format.size() + 16 * args.size());
  // Index of the next unused argument; both directives and '*' advance it.
  size_t argi = 0;
  for (size_t i = 0; i < format.size();) {
    char c = format[i];
    if (c != '%') {
      out += c;
      ++i;
      continue;
    }
    ++i;
    if (i >= format.size()) {
      out += "%!(NOVERB)";
      break;
    }
    FmtSpec spec;
    // Flags may come in any order. A '0' here is always a flag, so "%05d" means zero fill at width
    // 5.
    for (; i < format.size(); ++i) {
      char f = format[i];
      if (f == '-') spec.minus = true;
      else if (f == '+') spec.plus = true;
      else if (f == '#') spec.sharp = true;
      else if (f == '0') spec.zero = true;
      else if (f == ' ') spec.space = true;
      else break;
    }
    // Reads a number or takes it from the next argument for '*'. With neither, dst keeps its
    // value, which is how an absent width stays -1. For "%*d" the width argument comes before the
    // value.
    auto readNum = [&](int& dst) {
      if (i < format.size() && format[i] == '*') {
        ++i;
        if (argi < args.size()) dst = int(std::stoll(args[argi++].Default(false)));
        return;
      }
      int v = 0;
      bool any = false;
      while (i < format.size() && format[i] >= '0' && format[i] <= '9') {
        v = v * 10 + (format[i] - '0');
        ++i;
        any = true;
      }
      if (any) dst = v;
    };
    readNum(spec.width);
    if (i < format.size() && format[i] == '.') {
      ++i;
      // A point without digits means precision 0, not the default.
      spec.prec = 0;
      readNum(spec.prec);
    }
    if (i >= format.size()) {
      out += "%!(NOVERB)";
      break;
    }
    char verb = format[i++];
    if (verb == '%') {
      out += '%';
      continue;
    }
    // The directive is still consumed, so the rest of the format is processed as usual.
    if (argi >= args.size()) {
      out += "%!";
      out += verb;
      out += "(MISSING)";
      continue;
    }
    args[argi++].Format(out, verb, spec);
  }
  if (argi < args.size()) {
    out += "%!(EXTRA ";
    for (size_t k = argi; k < args.size(); ++k) {
      if (k > argi) out += ", ";
      out += args[k].Default(false);
    }
    out += ")";
  }
  return out;
}

Error ErrorfArgs(std::string_view format, std::span<const FmtArg> args) {
  std::string msg = SprintfArgs(format, args);
  // The cause is the argument consumed by the first %w.
  size_t argi = 0;
  for (size_t i = 0; i + 1 < format.size(); ++i) {
    if (format[i] != '%') continue;
    size_t j = i + 1;
    while (j < format.size() && std::string_view("-+# 0123456789.").find(format[j]) != std::string_view::npos) ++j;
    if (j >= format.size()) break;
    if (format[j] == '%') {
      i = j;
      continue;
    }
    // A %w whose argument is not an Error is passed over like any other verb, and the search goes
    // on. error() points at the caller's own Error, which must still be alive here.
    if (format[j] == 'w' && argi < args.size() && args[argi].error() != nullptr) {
      return Error(std::move(msg), *args[argi].error());
    }
    ++argi;
    i = j;
  }
  return Error(std::move(msg));
}

void RecordFormatter::AddField(std::string_view name, const std::string& v) {
  // out_ starts as "{", so a size above 1 means an earlier field was written and a separator is
  // due.
  if (out_.size() > 1) out_ += ' ';
  if (plus_) {
    out_ += name;
    out_ += ':';
  }
  out_ += v;
}

}  // namespace kwo
