/*
 * Writes JSON values as compact or indented text and picks single members out of values or raw
 * text. Marshal and MarshalIndent share the recursive Write, which sends both keys and string
 * values through AppendString so they are escaped alike. RawMember builds no document: it steps
 * over names and values in the text with the skip helpers and returns a view into the caller's
 * buffer, which must outlive the result.
 */
#include "base/json.h"
#include "base/json_text.h"

#include <array>
#include <charconv>
#include <cmath>
#include <cstdio>

#include "base/json_read.h"
#include "base/utf8.h"

namespace kwo::json {
namespace {

// Bytes written as they are: printable ASCII but the quote, the backslash and the three that
// are escaped for pages.
constexpr std::array<bool, 256> kPlainByte = [] {
  // Entries start out false, so control bytes and bytes from 0x80 up leave the fast path in
  // AppendString.
  std::array<bool, 256> t{};
  for (int b = 0x20; b < 0x80; ++b) t[size_t(b)] = b != '"' && b != '\\' && b != '<' && b != '>' && b != '&';
  return t;
}();

void AppendString(std::string& out, std::string_view s) {
  static const char hex[] = "0123456789abcdef";
  out += '"';
  for (size_t i = 0; i < s.size();) {
    // A run of plain bytes in one append: long hex texts are most of what is written.
    size_t run = i;
    while (run < s.size() && kPlainByte[uint8_t(s[run])]) ++run;
    // An empty run means the byte at i needs an escape or begins a non-ASCII sequence, which the
    // code below handles one at a time.
    if (run > i) {
      out.append(s.data() + i, run - i);
      i = run;
      continue;
    }
    auto b = uint8_t(s[i]);
    if (b < 0x80) {
      if (b >= 0x20 && b != '"' && b != '\\' && b != '<' && b != '>' && b != '&') {
        out += char(b);
      } else if (b == '"' || b == '\\') {
        out += '\\';
        out += char(b);
      } else if (b == '\n') {
        out += "\\n";
      } else if (b == '\r') {
        out += "\\r";
      } else if (b == '\t') {
        out += "\\t";
      } else if (b == '\b') {
        out += "\\b";
      } else if (b == '\f') {
        out += "\\f";
      } else {
        out += "\\u00";
        out += hex[b >> 4];
        out += hex[b & 15];
      }
      ++i;
      continue;
    }
    const auto [r, n] = DecodeRune(s, i);
    // Each undecodable byte becomes one replacement character, and decoding resumes at the next
    // byte, so the output stays valid UTF-8.
    if (r < 0) {
      out += "\\ufffd";
      ++i;
      continue;
    }
    // JSON allows these two separators bare, but older JavaScript treats them as line ends inside
    // a string literal.
    if (r == 0x2028 || r == 0x2029) {
      out += r == 0x2028 ? "\\u2028" : "\\u2029";
    } else {
      out.append(s.substr(i, n));
    }
    i += n;
  }
  out += '"';
}

void AppendFloat(std::string& out, double f) {
  if (std::isnan(f) || std::isinf(f)) {
    out += "null";  // JSON has no spelling for these; callers never produce them on purpose.
    return;
  }
  double a = std::fabs(f);
  char buf[64];
  std::to_chars_result res;
  // Zero is excluded by hand, as it is below 1e-6 but should print as "0". 1e-6 itself stays
  // fixed, and 1e21 is the first large value with an exponent.
  if (a != 0 && (a < 1e-6 || a >= 1e21)) {
    res = std::to_chars(buf, buf + sizeof buf, f, std::chars_format::scientific);
    std::string s(buf, res.ptr);
    // e-07 -> e-7, as the exchange format of this system writes exponents.
    size_t e = s.find('e');
    // A remainder of four characters from the 'e' means a two-digit exponent, so "e-07" loses its
    // zero while "e-10" and "e-100" stay whole.
    if (e != std::string::npos && e + 3 < s.size() + 1 && s[e + 2] == '0' && s.size() - e == 4) s.erase(e + 2, 1);
    out += s;
    return;
  }
  // Magnitudes here are zero or from 1e-6 up to below 1e21, so the shortest fixed text fits the
  // buffer easily.
  res = std::to_chars(buf, buf + sizeof buf, f, std::chars_format::fixed);
  out.append(buf, res.ptr);
}

// prefix and indent are either both set or both null: newline tests only indent before it reads
// both. depth is the nesting level of v and sets how many indents its lines get.
void Write(std::string& out, const Value& v, const std::string* prefix, const std::string* indent, int depth) {
  auto newline = [&](int d) {
    if (!indent) return;
    out += '\n';
    out += *prefix;
    for (int k = 0; k < d; ++k) out += *indent;
  };
  switch (v.type()) {
    case Value::value_t::null: out += "null"; break;
    case Value::value_t::boolean: out += v.get<bool>() ? "true" : "false"; break;
    case Value::value_t::number_integer: out += std::to_string(v.get<int64_t>()); break;
    case Value::value_t::number_unsigned: out += std::to_string(v.get<uint64_t>()); break;
    case Value::value_t::number_float: AppendFloat(out, v.get<double>()); break;
    case Value::value_t::string: AppendString(out, v.get_ref<const std::string&>()); break;
    case Value::value_t::binary: out += "null"; break;
    // A discarded value writes nothing, not even null.
    case Value::value_t::discarded: break;
    case Value::value_t::array: {
      // Empty containers stay on one line even in indented output.
      if (v.empty()) {
        out += "[]";
        break;
      }
      out += '[';
      bool first = true;
      for (const auto& e : v) {
        if (!first) out += ',';
        first = false;
        newline(depth + 1);
        Write(out, e, prefix, indent, depth + 1);
      }
      // The closing bracket goes back to the container's own depth, one less than its elements.
      newline(depth);
      out += ']';
      break;
    }
    case Value::value_t::object: {
      if (v.empty()) {
        out += "{}";
        break;
      }
      out += '{';
      bool first = true;
      for (auto it = v.begin(); it != v.end(); ++it) {
        if (!first) out += ',';
        first = false;
        newline(depth + 1);
        AppendString(out, it.key());
        out += indent ? ": " : ":";
        Write(out, it.value(), prefix, indent, depth + 1);
      }
      newline(depth);
      out += '}';
      break;
    }
  }
}

}  // namespace

void AppendText(std::string& out, std::string_view s) { AppendString(out, s); }

std::string Marshal(const Value& v) {
  std::string out;
  Write(out, v, nullptr, nullptr, 0);
  return out;
}

// The prefix starts each line but the first, as line breaks are written only inside non-empty
// containers. [1] with an empty prefix and a two-space indent gives "[", "  1" and "]" on three
// lines.
std::string MarshalIndent(const Value& v, const std::string& prefix, const std::string& indent) {
  std::string out;
  Write(out, v, &prefix, &indent, 0);
  return out;
}

std::string QuoteString(std::string_view s) {
  std::string out;
  AppendString(out, s);
  return out;
}

namespace {

bool isBlank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

size_t skipBlanks(std::string_view s, size_t i) {
  while (i < s.size() && isBlank(s[i])) ++i;
  return i;
}

// i at an opening quote: the position after the closing one.
size_t skipString(std::string_view s, size_t i) {
  for (++i; i < s.size(); ++i) {
    if (s[i] == '\\') {
      ++i;
    } else if (s[i] == '"') {
      return i + 1;
    }
  }
  // An unterminated string runs to the end of the text.
  return s.size();
}

// i at the start of a value: the position after it.
size_t skipValue(std::string_view s, size_t i) {
  if (i >= s.size()) return i;
  if (s[i] == '"') return skipString(s, i);
  if (s[i] == '{' || s[i] == '[') {
    // Both bracket kinds share one counter, so the scan finds where the value ends without
    // checking that the kinds match.
    int depth = 0;
    while (i < s.size()) {
      const char c = s[i];
      if (c == '"') {
        // Strings are skipped whole, so brackets inside them do not change the depth.
        i = skipString(s, i);
        continue;
      }
      if (c == '{' || c == '[') ++depth;
      if (c == '}' || c == ']') {
        if (--depth == 0) return i + 1;
      }
      ++i;
    }
    return i;
  }
  while (i < s.size() && !isBlank(s[i]) && s[i] != ',' && s[i] != '}' && s[i] != ']') ++i;
  // A number or literal ends at a blank, a comma or a closing bracket; its spelling is not
  // checked.
  return i;
}

}  // namespace

// A non-object, a missing key and a member that is not a string all give an empty string, so the
// caller cannot tell them apart from an empty member.
std::string StringMember(const Value& v, const char* key) {
  if (!v.is_object()) return {};
  const auto it = v.find(key);
  return it != v.end() && it->is_string() ? it->get<std::string>() : std::string();
}

std::optional<std::string_view> RawMember(std::string_view text, std::string_view key) {
  std::optional<std::string_view> found;
  size_t i = skipBlanks(text, 0);
  if (i >= text.size() || text[i] != '{') return found;
  ++i;
  for (;;) {
    i = skipBlanks(text, i);
    // An empty object ends here. Malformed text also stops the scan, and whatever was found before
    // that point is still returned.
    if (i >= text.size() || text[i] != '"') return found;
    const size_t keyEnd = skipString(text, i);
    const std::string_view quoted = text.substr(i, keyEnd - i);
    bool match = false;
    // The size test keeps a lone opening quote from counting as its own closing one.
    if (quoted.size() >= 2 && quoted.back() == '"' && quoted.find('\\') == std::string_view::npos) {
      // Nothing to decode: the name is its bytes (any byte that could not stand in a string
      // cannot be in the key asked for either), so no parser is needed for the common case.
      match = quoted.substr(1, quoted.size() - 2) == key;
    } else {
      // Read as any outside text is, although one string token cannot nest.
      const nlohmann::json name = ReadBoundedOrDiscarded<nlohmann::json>(quoted);
      match = name.is_string() && name.get_ref<const std::string&>() == key;
    }
    i = skipBlanks(text, keyEnd);
    if (i >= text.size() || text[i] != ':') return found;
    i = skipBlanks(text, i + 1);
    const size_t valueStart = i;
    i = skipValue(text, i);
    // The scan does not stop at a match, so the last of several equal names wins. The view is the
    // raw text, with the quotes and escapes of a string value left in.
    if (match) found = text.substr(valueStart, i - valueStart);
    i = skipBlanks(text, i);
    // Normally this is the closing brace; text after it is not looked at.
    if (i >= text.size() || text[i] != ',') return found;
    ++i;
  }
}

}  // namespace kwo::json
