#include "product/web/field_limits.h"

#include <string>

#include "addr/addr.h"
#include "base/gofmt.h"
#include "params/params.h"

namespace kwo::product::web {

size_t maxAddressChars() {
  // Prefix ("r" appended off the release chain), separator, the version byte and key in 5-bit
  // groups, and the six checksum characters.
  static const size_t n = params::Active(std::string(params::Mainnet)).Bech32HRP.size() + 1 + 1 +
                          ((1 + addr::kMLKEMPublicKeyBytes) * 8 + 4) / 5 + 6;
  return n;
}

std::optional<std::string> textFieldProblem(std::initializer_list<TextField> fields) {
  for (const TextField& f : fields) {
    size_t chars = 0;
    for (const char c : f.value) {
      const auto b = static_cast<unsigned char>(c);
      if (b < 0x20 || b == 0x7f) return Sprintf("%s contains a control character", f.field);
      if ((b & 0xc0) != 0x80) ++chars;
    }
    if (chars > f.maxChars) return Sprintf("%s is longer than %d characters", f.field, f.maxChars);
  }
  return std::nullopt;
}

Status checkTextFields(std::initializer_list<TextField> fields) {
  if (auto problem = textFieldProblem(fields)) return Fail(std::move(*problem));
  return Ok();
}

}  // namespace kwo::product::web
