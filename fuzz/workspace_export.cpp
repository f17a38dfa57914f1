// An uploaded workspace export file: any bytes read as the outer document and opened with a fixed
// password. Every refusal is one of the opening's own messages (or the document's), nothing is
// written, and the iteration bounds hold before any key derivation.
#include <string>
#include <string_view>

#include "fuzz.h"
#include "product/store/workspace_export.h"

using namespace kwo;
namespace store = kwo::product::store;

namespace {

bool knownRefusal(const std::string& msg) {
  for (const ErrorId* id :
       {&store::ErrExportType, &store::ErrExportPasswordRequired, &store::ErrExportKDF, &store::ErrExportCipher,
        &store::ErrExportSalt, &store::ErrExportNonce, &store::ErrExportCiphertext, &store::ErrExportIterations,
        &store::ErrExportOpen, &store::ErrExportPlaintext, &store::ErrExportNoAPIKey}) {
    if (msg == id->text) return true;
  }
  return msg.starts_with("unsupported workspace export version: ") || msg == "invalid workspace export document";
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto file = store::ParseWorkspaceExportFile(fuzz::Text(data, size));
  if (!file) return 0;
  const int64_t iterations = file->Encryption.Iterations;
  auto opened = store::decryptWorkspaceExportFile(&*file, "fuzz-password");
  if (opened) {
    FUZZ_CHECK(iterations >= store::kWorkspaceExportMinIterations &&
               iterations <= store::kWorkspaceExportMaxIterations);
    FUZZ_CHECK(!opened->APIKey.empty());
  } else {
    FUZZ_CHECK(knownRefusal(opened.error().message()));
  }
  return 0;
}
