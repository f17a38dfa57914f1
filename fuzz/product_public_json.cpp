// Outside JSON through the answer sanitiser and the event-payload redaction: the input is decoded
// with the depth bound, passed through publicForJSON as a map or list, and its text through
// redactEventPayloadRawTxHex. No raw transaction hex may survive the redaction, and no key that the
// drop rule removes may survive in a sanitised map.
#include <string>

#include "fuzz.h"
#include "product/service/public.h"
#include "product/store/public_value.h"
#include "product/store/stored_json.h"

using namespace kwo;
using product::store::PublicValue;

namespace {

// Walks output that is at most as deep as the decoded input (kMaxJSONDepth), so recursion is bounded.
void checkNoRawHex(const json::Value& v) {
  if (v.is_object()) {
    auto it = v.find("raw_tx_hex");
    FUZZ_CHECK(it == v.end() || !it->is_string() || it->get_ref<const std::string&>().empty());
    for (const json::Value& e : v) checkNoRawHex(e);
  } else if (v.is_array()) {
    for (const json::Value& e : v) checkNoRawHex(e);
  }
}

void checkNoDroppedKey(const json::Value& v) {
  if (v.is_object()) {
    for (auto it = v.begin(); it != v.end(); ++it) {
      FUZZ_CHECK(!product::service::publicDropArchivedObrinKeyR1C22R1CE(it.key()));
      checkNoDroppedKey(it.value());
    }
  } else if (v.is_array()) {
    for (const json::Value& e : v) checkNoDroppedKey(e);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text = fuzz::Text(data, size);

  const std::string redacted = product::service::redactEventPayloadRawTxHex(text);
  if (redacted != text) {
    // Changed only by a successful decode and encode: the result is JSON again, free of raw hex.
    auto again = product::store::DecodeJSONBounded(redacted);
    FUZZ_CHECK(again.has_value());
    checkNoRawHex(*again);
  }

  auto decoded = product::store::DecodeJSONBounded(text);
  if (!decoded) {
    FUZZ_CHECK(redacted == text);  // undecodable payloads stay as stored
    return 0;
  }
  if (decoded->is_object() || decoded->is_array()) {
    const json::Value out = product::service::publicForJSON(PublicValue::FromJSON(*decoded));
    checkNoDroppedKey(out);
    (void)json::Marshal(out);
  }
  return 0;
}
