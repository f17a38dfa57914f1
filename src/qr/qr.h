// The companion's own QR Code encoder, so that neither a payment URI nor a TOTP enrolment secret
// ever leaves the user's machine for an image service. One byte-mode segment, error-correction
// level L and mask pattern 0, built as ISO/IEC 18004 defines them: texts of up to 134 bytes always
// give a version-6 symbol (41 x 41 modules); longer texts, up to 2,953 bytes (a ring address with
// its payment URI is about 1,920), take the smallest version from 7 to 40 that holds them. The
// symbol is returned as an SVG text the page shows directly. Pure: no state, no lock.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/bytes.h"
#include "base/error.h"

namespace kwo::qr {

inline const ErrorId ErrEmptyPayload{"empty QR payload"};
// Detailed texts: "QR payload too large for R1C19B local QR encoder: %d > 2953 bytes".
inline const ErrorId ErrPayloadTooLarge{"QR payload too large for R1C19B local QR encoder"};

// The version every text of up to kVersion6Bytes bytes uses.
inline constexpr int kBaseVersion = 6;
inline constexpr size_t kVersion6Bytes = 134;
// The capacity of version 40 at level L in byte mode.
inline constexpr size_t kMaxPayloadBytes = 2953;

struct Symbol {
  int version = 0;
  int size = 0;                  // 17 + 4 * version modules a side
  std::vector<uint8_t> modules;  // row-major, 1 = dark
  bool dark(int row, int col) const { return modules[size_t(row) * size_t(size) + size_t(col)] != 0; }
};

// The symbol of the text with surrounding white space trimmed.
Result<Symbol> EncodeSymbol(std::string_view text);

// The SVG text of a symbol: one rect per dark module over a white background with a four-module
// quiet zone, six units a module.
std::string SymbolSVG(const Symbol& s);

// EncodeSymbol then SymbolSVG.
Result<std::string> localQRCodeSVGR1C19B(std::string_view text);

// The Reed-Solomon remainder of data (highest degree first) times x^degree divided by the
// generator polynomial of that degree, over GF(256) with x^8 + x^4 + x^3 + x^2 + 1 and alpha = 2.
// degree is 1 to 255 (18 for version 6); any other degree gives no bytes.
Bytes qrReedSolomonR1C19B(ByteSpan data, int degree);

}  // namespace kwo::qr
