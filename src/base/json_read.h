// The one way JSON from outside the process is read: RPC requests and replies, HTTP bodies,
// manifests and files a user or a peer can write. The parser itself walks nesting with a heap
// stack, but copying, printing or comparing a value recurses once per level, so a value nested a
// hundred thousand deep ends the process long after it was read. Reading here refuses a document
// as soon as it opens more than the allowed number of arrays and objects, so every value that
// leaves this reader is shallow enough for any later copy.
#pragma once

#include <cstddef>
#include <expected>
#include <istream>
#include <string>
#include <string_view>
#include <utility>

#include <nlohmann/json.hpp>

#include "base/json_depth_guard.h"

namespace kwo::json {

// Arrays and objects a document may open inside one another; the 129th is refused.
inline constexpr size_t kMaxReadDepth = 128;

struct ReadOptions {
  size_t maxDepth = kMaxReadDepth;
  // The value must be the whole text (white space around it allowed). Otherwise the first
  // complete value is read and what follows it is not looked at.
  bool strict = true;
};

struct ReadError {
  bool tooDeep = false;
  // The parser's own text ("[json.exception.parse_error.101] parse error at ...", worded alike
  // for a NUL byte after the value), or "nesting deeper than 128 levels".
  std::string message;
  // For a syntax error, the bytes the parser had asked for when it stopped, the one it stopped at
  // included. It asks for one past the last byte only when the input ended inside the value, so
  // at > the input's size tells a value cut short; a NUL byte that stopped it counts as a byte.
  size_t at = 0;
};

// The text of a refusal for nesting deeper than limit.
std::string TooDeepMessage(size_t limit);

// The refusal of a text the library read whole although it holds a NUL byte at `at`.
ReadError NulInText(size_t at);

namespace internal {

// The parse behind both forms below: a text, or a stream read byte by byte.
template <class J, class Input, class Handler>
std::expected<void, ReadError> readEventsFrom(Input&& in, Handler& handler, const ReadOptions& o) {
  DepthGuard<Handler> guard(handler, o.maxDepth);
  const bool ok = J::sax_parse(std::forward<Input>(in), &guard, nlohmann::json::input_format_t::json, o.strict);
  if (guard.tooDeep()) return std::unexpected(ReadError{true, TooDeepMessage(o.maxDepth)});
  if (!ok)
    return std::unexpected(
        ReadError{false, guard.message().empty() ? "invalid JSON document" : guard.message(), guard.position()});
  return {};
}

}  // namespace internal

// The document in text handed to handler as the library's events (a SAX handler of the library's
// kind), for a reader that builds its own value or none; ReadBounded below reads through it. The
// library's reader takes a NUL byte for the end of its input, as a C string ends, so it would take
// a value, a NUL and anything after it for the value alone. No JSON text holds a NUL (not even
// inside a string), so a text it read whole that holds one ended there, and is refused.
template <class J = nlohmann::json, class Handler>
std::expected<void, ReadError> ReadBoundedEvents(std::string_view text, Handler& handler, const ReadOptions& o = {}) {
  if (auto r = internal::readEventsFrom<J>(text, handler, o); !r) return r;
  if (o.strict) {
    if (const size_t nul = text.find('\0'); nul != std::string_view::npos) return std::unexpected(NulInText(nul));
  }
  return {};
}

// The first value of a stream too long to hold, as loose reading of a text reads it: the stream is
// left just after the value (a number's end is seen only by taking the byte after it), and the
// caller reads or drops what follows. A NUL byte stops the parser as it would in a text, so one
// inside the value refuses it.
template <class J = nlohmann::json, class Handler>
std::expected<void, ReadError> ReadFirstBoundedEvents(std::istream& in, Handler& handler,
                                                      size_t maxDepth = kMaxReadDepth) {
  return internal::readEventsFrom<J>(in, handler, ReadOptions{.maxDepth = maxDepth, .strict = false});
}

// The document in text, or why it is not one. J is nlohmann::json or nlohmann::ordered_json;
// the value read is what J::parse would give for a document within the limit.
template <class J>
std::expected<J, ReadError> ReadBounded(std::string_view text, const ReadOptions& o = {});

// The same with the parser's callback, called as J::parse calls it (a value the callback drops
// at the top gives null).
template <class J>
std::expected<J, ReadError> ReadBounded(std::string_view text, const typename J::parser_callback_t& cb,
                                        const ReadOptions& o = {});

// Shorthand for readers that only ask whether the text was a document: the value, or a
// discarded value (is_discarded()) when the text is not JSON or nests too deep.
template <class J>
J ReadBoundedOrDiscarded(std::string_view text, const ReadOptions& o = {}) {
  auto r = ReadBounded<J>(text, o);
  if (!r) return J(J::value_t::discarded);
  return std::move(*r);
}

}  // namespace kwo::json
