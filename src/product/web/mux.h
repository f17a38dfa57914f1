// The path multiplexer of the merchant service's front. A pattern ending in "/" serves its whole
// subtree, any other pattern its own path only; the longest matching pattern wins. Patterns carry
// no method and no host, and the multiplexer never redirects: a path without its trailing slash is
// served by the exact twin the table registers beside every subtree pattern, and "/" (a subtree
// pattern) catches whatever nothing else matches. Built once, then read by every connection
// thread without a lock.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "base/error.h"

namespace kwo::product::web {

inline const ErrorId ErrBadPattern{"mux: invalid pattern"};
inline const ErrorId ErrDuplicatePattern{"mux: pattern registered twice"};

class Mux {
 public:
  struct Match {
    std::string_view pattern;  // as registered; valid while the multiplexer lives
    size_t id = 0;             // what the pattern was registered with
  };

  // Registers a pattern (it must begin with "/") under id. A second registration of the same
  // text is refused: two handlers for one pattern would make the table's order matter silently.
  Status Add(std::string_view pattern, size_t id);

  // The longest pattern that matches path; none when no pattern matches (only possible without
  // "/" or for a path that does not begin with "/").
  std::optional<Match> Lookup(std::string_view path) const;

 private:
  std::unordered_map<std::string, size_t> exact_;
  std::unordered_map<std::string, size_t> subtree_;
};

}  // namespace kwo::product::web
