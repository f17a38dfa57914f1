// Documents for the readers' nesting tests: arrays nested to a given depth, and the depths a
// member of a top-level object is tried at against the reading limit of 128 levels.
#pragma once

#include <cstddef>
#include <string>

namespace kwo::testing {

inline std::string NestedArrays(size_t depth) { return std::string(depth, '[') + std::string(depth, ']'); }

struct MemberDepth {
  size_t depth;  // of the member's value; the object around it is one level more
  bool read;
};

// One level inside the limit, just past it, and far past it.
inline constexpr MemberDepth kMemberDepths[] = {{127, true}, {128, false}, {10000, false}};

}  // namespace kwo::testing
