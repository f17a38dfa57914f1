// The companion release signature file as the merchant service reads it from the download
// directory: JSON with the statement and the base64 signature, the statement's seven lines, the
// signature's base64. Whatever is accepted must round-trip: the statement written again from its
// fields is the text read, and the signature's bytes encode back to the text read.
#include <string>

#include "base/base64.h"
#include "fuzz.h"
#include "product/web/release_signing.h"

using namespace kwo;
using namespace kwo::product::web;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text = fuzz::Text(data, size);
  if (auto sig = parseReleaseSignatureFile(text)) {
    FUZZ_CHECK(formatReleaseStatement(sig->fields) == sig->statement);
    auto raw = Base64Decode(sig->signatureB64);
    FUZZ_CHECK(raw && !raw->empty() && Base64Encode(*raw) == sig->signatureB64);
    FUZZ_CHECK(sig->fields.companionSHA256.size() == 64 && sig->fields.runtimeDLLSHA256.size() == 64);
  }
  // The same bytes taken as a bare statement.
  if (auto st = parseReleaseStatement(text)) FUZZ_CHECK(formatReleaseStatement(*st) == text);
  return 0;
}
