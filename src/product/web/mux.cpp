#include "product/web/mux.h"

namespace kwo::product::web {

Status Mux::Add(std::string_view pattern, size_t id) {
  if (pattern.empty() || pattern.front() != '/')
    return Fail(Error(ErrBadPattern, std::string(ErrBadPattern.text) + ": " + std::string(pattern)));
  auto& into = pattern.back() == '/' ? subtree_ : exact_;
  if (!into.emplace(std::string(pattern), id).second)
    return Fail(Error(ErrDuplicatePattern, std::string(ErrDuplicatePattern.text) + ": " + std::string(pattern)));
  return Ok();
}

std::optional<Mux::Match> Mux::Lookup(std::string_view path) const {
  if (path.empty() || path.front() != '/') return std::nullopt;
  // An exact match spans the whole path, so no subtree pattern can be longer.
  if (auto it = exact_.find(std::string(path)); it != exact_.end()) return Match{it->first, it->second};
  // Subtree patterns that match are the prefixes of path ending in "/": try them longest first.
  std::string prefix(path);
  for (size_t end = prefix.size(); end > 0; --end) {
    if (prefix[end - 1] != '/') continue;
    prefix.resize(end);
    if (auto it = subtree_.find(prefix); it != subtree_.end()) return Match{it->first, it->second};
  }
  return std::nullopt;
}

}  // namespace kwo::product::web
