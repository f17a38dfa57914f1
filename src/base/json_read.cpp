/*
 * Parses JSON text into a tree along one bounded path: each ReadBounded form pairs an empty value
 * with a builder that fills it, and run returns either the finished value or the refusal.
 */
#include "base/json_read.h"

#include <exception>
#include <utility>

namespace kwo::json {

namespace {

// The builder must write into out, because run hands back that same object; after a refusal the
// partly built value is dropped with the caller's local.
template <class J, class Builder>
std::expected<J, ReadError> run(std::string_view text, J& out, Builder& builder, const ReadOptions& o) {
  if (auto r = ReadBoundedEvents<J>(text, builder, o); !r) return std::unexpected(std::move(r.error()));
  // out is a reference, so without the move the whole tree would be copied.
  return std::move(out);
}

}  // namespace

// For at = 4 the message names byte 5, since the library counts bytes from one.
ReadError NulInText(size_t at) {
  // Worded as the library words a text that goes on after its value.
  return ReadError{false, nlohmann::detail::parse_error::create(
                              101, at + 1, "syntax error while parsing value - NUL byte; expected end of input", nullptr)
                              .what()};
}

std::string TooDeepMessage(size_t limit) { return "nesting deeper than " + std::to_string(limit) + " levels"; }

template <class J>
std::expected<J, ReadError> ReadBounded(std::string_view text, const ReadOptions& o) {
  J out;
  nlohmann::detail::json_sax_dom_parser<J> builder(out, /*allow_exceptions=*/false);
  return run(text, out, builder, o);
}

// The depth guard stands in front of the callback, so arrays and objects the callback drops still
// count towards maxDepth.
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

// The template bodies live here, so another value type needs its own instantiation below.
template std::expected<nlohmann::json, ReadError> ReadBounded<nlohmann::json>(std::string_view, const ReadOptions&);
template std::expected<nlohmann::ordered_json, ReadError> ReadBounded<nlohmann::ordered_json>(std::string_view,
                                                                                            const ReadOptions&);
template std::expected<nlohmann::json, ReadError> ReadBounded<nlohmann::json>(
    std::string_view, const nlohmann::json::parser_callback_t&, const ReadOptions&);
template std::expected<nlohmann::ordered_json, ReadError> ReadBounded<nlohmann::ordered_json>(
    std::string_view, const nlohmann::ordered_json::parser_callback_t&, const ReadOptions&);

}  // namespace kwo::json
