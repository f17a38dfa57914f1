// Printf-style formatting with the verbs the system's texts are written in:
//   %v default form (bool true/false, bytes [1 2 3], errors their message, records via GoFormat)
//   %+v records as {Name:value Name:value}; %d %s %q (double-quoted, escaped) %x %X %t %f %e %g %c %U %w %%
// plus flags (- + # 0 space), width and precision. Sprintf never throws: a missing argument prints
// %!v(MISSING), a surplus one %!(EXTRA ...), as texts in this convention do.
#pragma once

#include <array>
#include <chrono>
#include <concepts>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "base/error.h"

namespace kwo {

// Go-style duration text: "1.5s", "250ms", "2h0m0s", "0s".
std::string FormatDuration(int64_t nanos);
template <class Rep, class Period>
std::string FormatDuration(std::chrono::duration<Rep, Period> d) {
  return FormatDuration(int64_t(std::chrono::duration_cast<std::chrono::nanoseconds>(d).count()));
}

// Go strconv.Quote: double quotes, \" \\ \n \t ..., \x.. for bad bytes, \u.... for unprintable runes.
std::string QuoteGo(std::string_view s, bool ascii_only = false);

// Shortest round-trip text of a double, Go %v style ("0.1", "1e+21", "1.5e-07").
std::string FormatFloatV(double v);

class FmtArg {
 public:
  enum class Kind { kInt, kUint, kFloat, kBool, kStr, kBytes, kErr, kCustom, kDuration };

  FmtArg(bool v) : kind_(Kind::kBool), u_(v) {}
  template <std::integral T>
    requires(!std::same_as<T, bool>)
  FmtArg(T v) {
    if constexpr (std::is_signed_v<T>) {
      kind_ = Kind::kInt;
      i_ = int64_t(v);
    } else {
      kind_ = Kind::kUint;
      u_ = uint64_t(v);
    }
  }
  template <std::floating_point T>
  FmtArg(T v) : kind_(Kind::kFloat), f_(double(v)) {}
  FmtArg(const char* s) : kind_(Kind::kStr), s_(s ? s : "") {}
  FmtArg(std::string_view s) : kind_(Kind::kStr), s_(s) {}
  FmtArg(const std::string& s) : kind_(Kind::kStr), s_(s) {}
  FmtArg(std::span<const uint8_t> b) : kind_(Kind::kBytes), s_(reinterpret_cast<const char*>(b.data()), b.size()) {}
  FmtArg(const std::vector<uint8_t>& b) : FmtArg(std::span<const uint8_t>(b)) {}
  template <size_t N>
  FmtArg(const std::array<uint8_t, N>& b) : FmtArg(std::span<const uint8_t>(b)) {}
  FmtArg(const Error& e) : kind_(Kind::kErr), s_(e.message()), err_(&e) {}
  template <class Rep, class Period>
  FmtArg(std::chrono::duration<Rep, Period> d)
      : kind_(Kind::kDuration), i_(int64_t(std::chrono::duration_cast<std::chrono::nanoseconds>(d).count())) {}
  // Records: a member `std::string GoFormat(bool plus) const` gives %v (plus=false) and %+v (plus=true).
  template <class T>
    requires requires(const T& t) { { t.GoFormat(true) } -> std::convertible_to<std::string>; }
  FmtArg(const T& t) : kind_(Kind::kCustom), s_(t.GoFormat(false)), plus_(t.GoFormat(true)) {}
  // Enumerations with an ADL `std::string ToString(E)` print their name for %v/%s and number for %d.
  template <class E>
    requires std::is_enum_v<E>
  FmtArg(E e) : kind_(Kind::kCustom), i_(int64_t(e)) {
    if constexpr (requires { { ToString(e) } -> std::convertible_to<std::string>; }) {
      s_ = ToString(e);
    } else {
      s_ = std::to_string(int64_t(e));
    }
    plus_ = s_;
    enum_ = true;
  }
  // Lists print as [a b c].
  template <class T>
    requires(!std::same_as<T, uint8_t>)
  FmtArg(const std::vector<T>& list) : kind_(Kind::kCustom) {
    s_ = "[";
    plus_ = "[";
    for (size_t k = 0; k < list.size(); ++k) {
      if (k) {
        s_ += ' ';
        plus_ += ' ';
      }
      s_ += FmtArg(list[k]).Default(false);
      plus_ += FmtArg(list[k]).Default(true);
    }
    s_ += ']';
    plus_ += ']';
  }

  Kind kind() const { return kind_; }
  const Error* error() const { return err_; }
  // %v text (plus: %+v).
  std::string Default(bool plus) const;
  void Format(std::string& out, char verb, const struct FmtSpec& spec) const;

 private:
  Kind kind_;
  int64_t i_ = 0;
  uint64_t u_ = 0;
  double f_ = 0;
  std::string s_;
  std::string plus_;
  const Error* err_ = nullptr;
  bool enum_ = false;
};

struct FmtSpec {
  bool minus = false, plus = false, sharp = false, zero = false, space = false;
  int width = -1;
  int prec = -1;
};

std::string SprintfArgs(std::string_view format, std::span<const FmtArg> args);

template <class... A>
std::string Sprintf(std::string_view format, const A&... args) {
  const FmtArg list[] = {FmtArg(args)..., FmtArg(false)};
  return SprintfArgs(format, std::span<const FmtArg>(list, sizeof...(A)));
}

// An error with the formatted message; an Error argument printed with %w becomes its wrapped cause.
Error ErrorfArgs(std::string_view format, std::span<const FmtArg> args);
template <class... A>
Error Errorf(std::string_view format, const A&... args) {
  const FmtArg list[] = {FmtArg(args)..., FmtArg(false)};
  return ErrorfArgs(format, std::span<const FmtArg>(list, sizeof...(A)));
}

// Helper for GoFormat implementations: joins "Name:value" pairs as {A:1 B:x} (plus) or {1 x}.
class RecordFormatter {
 public:
  explicit RecordFormatter(bool plus) : plus_(plus) {}
  template <class T>
  RecordFormatter& Field(std::string_view name, const T& v) {
    AddField(name, FmtArg(v).Default(plus_));
    return *this;
  }
  std::string Done() const { return out_ + "}"; }

 private:
  void AddField(std::string_view name, const std::string& v);
  bool plus_;
  std::string out_ = "{";
};

}  // namespace kwo
