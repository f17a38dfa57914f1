// The local QR encoder on any bytes: an SVG whose module count matches the version (17 + 4 x
// version, read back from the viewBox), version 6 exactly for trimmed texts of up to 134 bytes, or
// one of the two payload errors; the same input always gives the same bytes.
#include <string>

#include "base/strings.h"
#include "fuzz.h"
#include "qr/qr.h"

using namespace kwo;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text = fuzz::Text(data, size);
  const size_t trimmed = TrimSpace(text).size();
  auto sym = qr::EncodeSymbol(text);
  if (!sym) {
    const std::string& msg = sym.error().message();
    FUZZ_CHECK(msg == "empty QR payload" ||
               msg == "QR payload too large for R1C19B local QR encoder: " + std::to_string(trimmed) + " > 2953 bytes");
    FUZZ_CHECK((trimmed == 0) == (msg == "empty QR payload"));
    FUZZ_CHECK(trimmed == 0 || trimmed > qr::kMaxPayloadBytes);
    return 0;
  }
  FUZZ_CHECK(trimmed >= 1 && trimmed <= qr::kMaxPayloadBytes);
  FUZZ_CHECK((sym->version == 6) == (trimmed <= qr::kVersion6Bytes));
  FUZZ_CHECK(sym->version >= 6 && sym->version <= 40 && sym->size == 17 + 4 * sym->version);
  auto svg = qr::localQRCodeSVGR1C19B(text);
  FUZZ_CHECK(svg && *svg == qr::SymbolSVG(*sym));
  FUZZ_CHECK(*svg == *qr::localQRCodeSVGR1C19B(text));
  const std::string units = std::to_string(6 * (sym->size + 8));
  FUZZ_CHECK(svg->find("viewBox=\"0 0 " + units + " " + units + "\"") != std::string::npos);
  return 0;
}
