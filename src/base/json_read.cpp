#include "base/json_read.h"

#include <exception>
#include <utility>

namespace kwo::json {

namespace {

// Counts the arrays and objects open and hands every event on to the library's own builder (the
// one J::parse uses), so a document within the limit reads exactly as J::parse reads it and no
// slower. Refusing an event stops the parser at once.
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
  bool parse_error(std::size_t, const std::string&, const Exception& ex) {
    message_ = ex.what();
    return false;
  }

  bool tooDeep() const { return tooDeep_; }
  const std::string& message() const { return message_; }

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
  std::string message_;
};

template <class J, class Builder>
std::expected<J, ReadError> run(std::string_view text, J& out, Builder& builder, const ReadOptions& o) {
  DepthGuard<Builder> guard(builder, o.maxDepth);
  const bool ok = J::sax_parse(text, &guard, nlohmann::json::input_format_t::json, o.strict);
  if (guard.tooDeep()) return std::unexpected(ReadError{true, TooDeepMessage(o.maxDepth)});
  if (!ok) {
    std::string msg = guard.message();
    if (msg.empty()) msg = "invalid JSON document";
    return std::unexpected(ReadError{false, std::move(msg)});
  }
  return std::move(out);
}

}  // namespace

std::string TooDeepMessage(size_t limit) { return "nesting deeper than " + std::to_string(limit) + " levels"; }

template <class J>
std::expected<J, ReadError> ReadBounded(std::string_view text, const ReadOptions& o) {
  J out;
  nlohmann::detail::json_sax_dom_parser<J> builder(out, /*allow_exceptions=*/false);
  return run(text, out, builder, o);
}

template <class J>
std::expected<J, ReadError> ReadBounded(std::string_view text, const typename J::parser_callback_t& cb,
                                        const ReadOptions& o) {
  J out;
  nlohmann::detail::json_sax_dom_callback_parser<J> builder(out, cb, /*allow_exceptions=*/false);
  auto r = run(text, out, builder, o);
  // As J::parse does: a top-level value the callback dropped reads as null.
  if (r && r->is_discarded()) *r = nullptr;
  return r;
}

template std::expected<nlohmann::json, ReadError> ReadBounded<nlohmann::json>(std::string_view, const ReadOptions&);
template std::expected<nlohmann::ordered_json, ReadError> ReadBounded<nlohmann::ordered_json>(std::string_view,
                                                                                            const ReadOptions&);
template std::expected<nlohmann::json, ReadError> ReadBounded<nlohmann::json>(
    std::string_view, const nlohmann::json::parser_callback_t&, const ReadOptions&);
template std::expected<nlohmann::ordered_json, ReadError> ReadBounded<nlohmann::ordered_json>(
    std::string_view, const nlohmann::ordered_json::parser_callback_t&, const ReadOptions&);

}  // namespace kwo::json
