// Outside bodies of the client-signed transfer routes through their decoders (intent, submit,
// record), the submit's base64 text through the line-skipping decoder and the size breakdown, and
// the input itself as hex through the breakdown. Beyond no crash: accepted base64 is canonical once
// its line breaks are gone (it re-encodes to exactly that text), the decoded transaction's hex is
// twice its length, and the breakdown's sizes always describe the cleaned text it was given.
#include <algorithm>
#include <string>

#include "base/base64.h"
#include "base/hex.h"
#include "base/strings.h"
#include "fuzz.h"
#include "product/web/client_transfer.h"

using namespace kwo;
namespace web = kwo::product::web;

namespace {

int64_t intMember(const product::store::PublicValue::Map& m, const char* key) {
  auto it = m.find(key);
  if (it == m.end() || !it->second.json.is_number_integer()) return -1;
  return it->second.json.get<int64_t>();
}

void checkBreakdown(std::string_view hexText) {
  std::string_view cleaned = TrimSpace(hexText);
  if (cleaned.starts_with("0x")) cleaned = TrimSpace(cleaned.substr(2));
  const auto m = web::r1c21CArtifactSizeBreakdown(hexText);
  FUZZ_CHECK(intMember(m, "raw_tx_hex_chars_internal") == int64_t(cleaned.size()));
  FUZZ_CHECK(intMember(m, "raw_tx_bytes") == int64_t(cleaned.size() / 2));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view body = fuzz::Text(data, size);
  (void)web::decodeClientTransferIntentRequest(body);
  (void)web::decodeClientTransferRecordRequest(body);
  checkBreakdown(body);

  auto decoded = Base64DecodeSkippingLineBreaks(body);
  if (decoded) {
    std::string joined(body);
    std::erase_if(joined, [](char c) { return c == '\r' || c == '\n'; });
    FUZZ_CHECK(Base64Encode(*decoded) == joined);
  }

  auto req = web::decodeClientTransferSubmitRequest(body);
  if (!req) return 0;
  auto hex = web::decodeClientTransferRawTxR1C21C(*req);
  if (!hex) return 0;
  auto raw = Base64DecodeSkippingLineBreaks(TrimSpace(req->RawTxB64));
  FUZZ_CHECK(raw && !raw->empty());
  FUZZ_CHECK(*hex == HexEncode(*raw));
  checkBreakdown(*hex);
  return 0;
}
