// Outside bytes as the body of the address inspection and the send preview: read with the body
// reader into each request record, then through the views. The inspection's verdicts must agree
// with each other, the preview never lowers the inspection's tier, and both answers are the same
// when built twice.
#include <string>

#include "base/strings.h"
#include "companion/read_json.h"
#include "companion/wallet_views.h"
#include "fuzz.h"

using namespace kwo;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view body = fuzz::Text(data, size);

  companion::clientInspectRequestR1C2F in;
  companion::JSONFields inFields;
  in.bindJSON(inFields);
  if (companion::decodeClientJSON(body, inFields)) {
    const auto got = companion::inspectAddressR1C2F(in.address, in.expected_chain, in.first_interaction);
    FUZZ_CHECK(got.format_ok == !got.candidate_chains.empty());
    FUZZ_CHECK(got.format_ok || got.risk_tier == "blocked");
    FUZZ_CHECK(got.requires_network_pick == (got.candidate_chains.size() > 1));
    FUZZ_CHECK(got.address_tail.size() <= 8);
    FUZZ_CHECK(got.address == TrimSpace(in.address));
    FUZZ_CHECK(got.ToJSON().dump() ==
               companion::inspectAddressR1C2F(in.address, in.expected_chain, in.first_interaction).ToJSON().dump());
  }

  companion::clientPreviewRequestR1C2F pr;
  companion::JSONFields prFields;
  pr.bindJSON(prFields);
  if (companion::decodeClientJSON(body, prFields)) {
    const json::Value answer = companion::previewR1C2F(pr);
    const std::string risk = answer["risk_tier"].get<std::string>();
    const std::string inner = answer["address_inspection"]["risk_tier"].get<std::string>();
    FUZZ_CHECK(risk == inner || (inner == "low" && risk == "review"));
    FUZZ_CHECK(answer["can_proceed"].get<bool>() == (risk != "blocked"));
    FUZZ_CHECK(answer["plain_summary"].size() >= 4);
    FUZZ_CHECK(answer.dump() == companion::previewR1C2F(pr).dump());
  }
  return 0;
}
