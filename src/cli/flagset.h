// Command options: every command parses its own options from the arguments after its name.
//
// Rules: options are single-dash long names (a double dash works too): -name value, -name=value;
// a boolean option is -name alone or -name=false (never "-name false"). Parsing stops at the
// first argument that is not an option ("-" alone counts as positional) or after "--"; the rest
// are positional. There are no short-option clusters and no abbreviations. An undefined option
// or a bad value prints the error and the option list to the output and fails; -h or -help (when
// not defined by the command) prints the option list and fails with ErrHelp.
//
// Option list format, options sorted by name, each:
//   "  -name type" then "\n    \t" and the help text, plus " (default X)" when the default is
//   not the type's zero value (strings quoted); a boolean with a one-letter name keeps its help
//   on the same line after a tab. A `word` in back quotes in the help text names the value.
#pragma once

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace kwo::cli {

inline const ErrorId ErrHelp{"flag: help requested"};

// What the value parsers report; the option parser puts them into its own messages.
inline const ErrorId ErrParse{"parse error"};
inline const ErrorId ErrRange{"value out of range"};

// An option's value. Implement it for option kinds beyond the built-in ones (lists, enums).
class Value {
 public:
  virtual ~Value() = default;
  virtual Status Set(std::string_view text) = 0;
  virtual std::string String() const = 0;
  // Boolean options take no separate value argument.
  virtual bool IsBool() const { return false; }
  // Word shown after the option name in the list ("" for none).
  virtual std::string TypeName() const { return "value"; }
  // String() of a value that was never set; a default equal to it is not shown.
  virtual std::string ZeroString() const { return ""; }
  // Whether the list shows the default in double quotes.
  virtual bool QuoteDefault() const { return false; }
};

struct Flag {
  std::string name;
  std::string usage;
  std::string def_value;  // String() at definition time
  Value* value = nullptr;
};

class FlagSet {
 public:
  explicit FlagSet(std::string name);
  FlagSet(const FlagSet&) = delete;
  FlagSet& operator=(const FlagSet&) = delete;

  const std::string& Name() const { return name_; }

  // Options bound to the caller's variables (set to def now).
  void BoolVar(bool& target, std::string name, bool def, std::string usage);
  void StringVar(std::string& target, std::string name, std::string def, std::string usage);
  void IntVar(int64_t& target, std::string name, int64_t def, std::string usage);
  void UintVar(uint64_t& target, std::string name, uint64_t def, std::string usage);
  void FloatVar(double& target, std::string name, double def, std::string usage);
  void DurationVar(std::chrono::nanoseconds& target, std::string name, std::chrono::nanoseconds def,
                   std::string usage);
  // An option with a value of the caller's own kind; the value must outlive the set.
  void Var(Value& value, std::string name, std::string usage);

  // Options whose storage the set owns; the pointers stay valid for the set's lifetime.
  bool* Bool(std::string name, bool def, std::string usage);
  std::string* String(std::string name, std::string def, std::string usage);
  int64_t* Int(std::string name, int64_t def, std::string usage);
  uint64_t* Uint(std::string name, uint64_t def, std::string usage);
  double* Float(std::string name, double def, std::string usage);
  std::chrono::nanoseconds* Duration(std::string name, std::chrono::nanoseconds def, std::string usage);

  // Parses args (the arguments after the command name). On an error the error line and the
  // usage go to the output and the error is returned (ErrHelp for -h/-help).
  Status Parse(std::span<const std::string> args);
  // The same, ending the process: status 0 after -h/-help, status 2 after any other error.
  void ParseOrExit(std::span<const std::string> args);

  // Positional arguments left after parsing.
  const std::vector<std::string>& Args() const { return args_; }
  size_t NArg() const { return args_.size(); }
  std::string Arg(size_t i) const { return i < args_.size() ? args_[i] : std::string(); }
  bool Parsed() const { return parsed_; }
  // Whether the option was given on the command line.
  bool IsSet(std::string_view name) const { return actual_.contains(std::string(name)); }
  const Flag* Lookup(std::string_view name) const;
  // Sets an option as if it had been given.
  Status Set(std::string_view name, std::string_view value);

  // Where errors and usage go (standard error by default).
  void SetOutput(std::FILE* out) { out_ = out; }
  std::FILE* Output() const { return out_; }
  // Replaces the usage printer (default: "Usage of <name>:" and the option list).
  void SetUsage(std::function<void()> usage) { usage_ = std::move(usage); }
  void Usage() const;
  // The option list as text, and printed to the output.
  std::string Defaults() const;
  void PrintDefaults() const;

 private:
  template <class V, class T>
  T* Own(std::string name, T def, std::string usage);
  void Define(Value* v, std::string name, std::string usage);
  Status Fail(const Error& err);

  std::string name_;
  std::map<std::string, Flag> formal_;
  std::set<std::string> actual_;
  std::vector<std::string> args_;
  std::deque<std::unique_ptr<Value>> owned_values_;
  std::deque<std::shared_ptr<void>> owned_storage_;
  std::function<void()> usage_;
  std::FILE* out_ = stderr;
  bool parsed_ = false;
};

// Number parsing as the options use it: base prefixes 0x, 0o, 0b and a leading 0 (octal), digit
// separators "_" between digits; ErrParse or ErrRange on failure.
Result<int64_t> ParseInt(std::string_view s);
Result<uint64_t> ParseUint(std::string_view s);
// "1", "t", "T", "true", "TRUE", "True" and the matching false forms.
Result<bool> ParseBool(std::string_view s);
Result<double> ParseFloat(std::string_view s);
// A signed sequence of decimal numbers, each with an optional fraction and a unit: "300ms",
// "-1.5h", "2h45m". Units: ns, us (or µs), ms, s, m, h. "0" needs no unit.
Result<std::chrono::nanoseconds> ParseDuration(std::string_view s);

}  // namespace kwo::cli
