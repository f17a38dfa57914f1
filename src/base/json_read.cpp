#include "base/json_read.h"

#include <exception>
#include <utility>

#include "base/json_depth_guard.h"

namespace kwo::json {

namespace {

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
