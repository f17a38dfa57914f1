// Small text helpers shared by option and environment handling.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace kwo {

// Removes leading and trailing white space: ASCII space, \t \n \v \f \r, and the Unicode
// white-space characters (U+0085, U+00A0, U+1680, U+2000..U+200A, U+2028, U+2029, U+202F,
// U+205F, U+3000) when they are encoded as UTF-8.
std::string_view TrimSpace(std::string_view s);

// ASCII lower case; other bytes are kept.
// True when a and b are equal ignoring the case of ASCII letters.
bool EqualFoldASCII(std::string_view a, std::string_view b);

std::string ToLowerASCII(std::string_view s);

// The runs of text between white space (the characters TrimSpace removes), in order; none for a
// text of only white space.
std::vector<std::string_view> SplitFields(std::string_view s);

// The trimmed, non-empty items of a comma-separated text, in order; duplicates stay.
std::vector<std::string> splitCSV(std::string_view s);

}  // namespace kwo
