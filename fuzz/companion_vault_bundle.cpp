// Outside bytes as the body of an encrypted vault import: the JSON body bound to its members, the
// bundle's base64 and the vault record inside it, as the import route reads them before any
// password check. No crash; an accepted record has an e-mail and survives a write and a read.
#include <string>

#include "base/strings.h"
#include "companion/multichain_vault.h"
#include "companion/read_json.h"
#include "fuzz.h"

using namespace kwo;

namespace {
struct ImportBody {
  std::string password, vault_json_b64;
  void bindJSON(companion::JSONFields& f) {
    f.Text("password", password);
    f.Text("vault_json_b64", vault_json_b64);
  }
};
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  ImportBody body;
  companion::JSONFields fields;
  body.bindJSON(fields);
  if (!companion::decodeClientJSON(fuzz::Text(data, size), fields)) return 0;
  auto v = companion::decodeVaultBundleR1C2E(body.vault_json_b64);
  if (!v) {
    FUZZ_CHECK(!v.error().message().empty());
    return 0;
  }
  FUZZ_CHECK(!TrimSpace(v->email).empty());
  auto again = companion::parseVaultFile(companion::vaultFileText(*v));
  FUZZ_CHECK(again.has_value() && *again == *v);
  return 0;
}
