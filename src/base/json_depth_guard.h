// The parse adaptor every bounded JSON reader shares: it counts the arrays and objects open and
// hands every event on to an inner handler (the library's own builder, or a reader's own), so a
// document within the limit reads exactly as the inner handler alone would read it and no slower.
// Refusing an event stops the parser at once.
#pragma once

#include <cstddef>
#include <string>

namespace kwo::json {

template <class Builder>
class DepthGuard {
 public:
  using number_integer_t = typename Builder::number_integer_t;
  using number_unsigned_t = typename Builder::number_unsigned_t;
  using number_float_t = typename Builder::number_float_t;
  using string_t = typename Builder::string_t;
  using binary_t = typename Builder::binary_t;

  DepthGuard(Builder& inner, size_t maxDepth) : inner_(inner), maxDepth_(maxDepth) {}

  bool null() { return inner_.null(); }
  bool boolean(bool v) { return inner_.boolean(v); }
  bool number_integer(number_integer_t v) { return inner_.number_integer(v); }
  bool number_unsigned(number_unsigned_t v) { return inner_.number_unsigned(v); }
  bool number_float(number_float_t v, const string_t& s) { return inner_.number_float(v, s); }
  bool string(string_t& v) { return inner_.string(v); }
  bool binary(binary_t& v) { return inner_.binary(v); }
  bool key(string_t& v) { return inner_.key(v); }
  bool start_object(std::size_t n) { return open() && inner_.start_object(n); }
  bool end_object() {
    --depth_;
    return inner_.end_object();
  }
  bool start_array(std::size_t n) { return open() && inner_.start_array(n); }
  bool end_array() {
    --depth_;
    return inner_.end_array();
  }
  template <class Exception>
  bool parse_error(std::size_t position, const std::string&, const Exception& ex) {
    failed_ = true;
    position_ = position;
    message_ = ex.what();
    return false;
  }

  bool tooDeep() const { return tooDeep_; }
  // Whether the parser reported a syntax error, its text and the input position it named.
  bool syntaxError() const { return failed_; }
  const std::string& message() const { return message_; }
  size_t position() const { return position_; }

 private:
  bool open() {
    if (depth_ >= maxDepth_) {
      tooDeep_ = true;
      return false;
    }
    ++depth_;
    return true;
  }

  Builder& inner_;
  const size_t maxDepth_;
  size_t depth_ = 0;
  bool tooDeep_ = false;
  bool failed_ = false;
  size_t position_ = 0;
  std::string message_;
};

}  // namespace kwo::json
