// Outside request bodies through the three merchant request decoders (registration, wallet,
// payment intent). Beyond no crash: a payment intent's metadata, when present, is the exact text of
// the member the decoder read, so it parses on its own to the same value.
#include <string>

#include <nlohmann/json.hpp>

#include "fuzz.h"
#include "product/service/request_body.h"
#include "product/service/requests.h"

using namespace kwo;
namespace svc = kwo::product::service;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view body = fuzz::Text(data, size);
  (void)svc::DecodeRegisterMerchantRequest(body);
  (void)svc::DecodeCreateWalletRequest(body);
  auto intent = svc::DecodeCreatePaymentIntentRequest(body);
  if (intent && !intent->Metadata.empty()) {
    auto decoded = svc::DecodeRequestBody(body);
    FUZZ_CHECK(decoded && decoded->is_object() && decoded->contains("metadata"));
    const nlohmann::json raw = nlohmann::json::parse(intent->Metadata, nullptr, /*allow_exceptions=*/false);
    FUZZ_CHECK(!raw.is_discarded());
    FUZZ_CHECK(raw == decoded->at("metadata"));
  }
  return 0;
}
