// Standard Base64 (RFC 4648 alphabet with '+' and '/', '=' padding). The decoder is strict: it
// takes only canonical text (length a multiple of four, padding only at the end, unused bits of
// the last symbol zero, no white space), so one byte string has exactly one accepted text.
#pragma once

#include <string>
#include <string_view>

#include "base/bytes.h"
#include "base/error.h"

namespace kwo {

inline const ErrorId ErrBase64{"illegal base64 data"};

// Standard: '+' and '/' with '=' padding. URLUnpadded: '-' and '_' without padding (RFC 4648
// section 5), for values that travel in URLs or must stay free of '=' and '/'; its decoder is as
// strict (a lone trailing symbol, a '=' or unused bits set are refused).
enum class Base64Alphabet { Standard, URLUnpadded };

std::string Base64Encode(ByteSpan data, Base64Alphabet alphabet = Base64Alphabet::Standard);
// ErrBase64 (detailed with the offset of the first bad symbol) for any non-canonical text.
Result<Bytes> Base64Decode(std::string_view text, Base64Alphabet alphabet = Base64Alphabet::Standard);
// The standard decoder for text that arrives wrapped into lines: every CR and LF is skipped, the
// rest must be canonical standard text (padding required; '-' and '_' refused). A reported offset
// counts the skipped bytes too, so it points into the text as given.
Result<Bytes> Base64DecodeSkippingLineBreaks(std::string_view text);

}  // namespace kwo
