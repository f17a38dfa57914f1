// The longest text the front stores for a field a caller names, and the characters it refuses in
// one. A text past its bound, or holding a control character, is refused with a 400 naming the
// field before anything is stored, so no row carries a megabyte address or a NUL in a label.
#pragma once

#include <cstddef>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"

namespace kwo::product::web {

// URLs (webhook targets), idempotency keys, and labels and notes shown in lists.
inline constexpr size_t kMaxURLChars = 2048;
inline constexpr size_t kMaxKeyChars = 255;
inline constexpr size_t kMaxLabelChars = 200;
// The longest valid address: a ring address under the longer of its two prefixes.
size_t maxAddressChars();

struct TextField {
  std::string_view field;  // the member's name, as the caller sent it
  std::string_view value;
  size_t maxChars;  // characters (UTF-8 code points)
};

// The first field past its bound ("label is longer than 200 characters") or holding a control
// character below U+0020 or U+007F ("label contains a control character"); none when all pass.
std::optional<std::string> textFieldProblem(std::initializer_list<TextField> fields);
// The same as a failed status carrying that text.
Status checkTextFields(std::initializer_list<TextField> fields);

}  // namespace kwo::product::web
