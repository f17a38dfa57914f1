// Outside bytes (a stored workflow document, or any text) through the preparation workflow reader.
// Beyond no crash: a record that parses writes back to a text that parses to the same record and
// writes the same text again, and an input cap read from any error text stays within its bounds.
#include <string>

#include "fuzz.h"
#include "product/service/preparation.h"

using namespace kwo;
namespace svc = kwo::product::service;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text = fuzz::Text(data, size);
  if (auto wf = svc::unmarshalPreparationWorkflow(text)) {
    const std::string written = svc::marshalPreparationWorkflow(*wf);
    auto again = svc::unmarshalPreparationWorkflow(written);
    FUZZ_CHECK(again.has_value());
    FUZZ_CHECK(*again == *wf);
    FUZZ_CHECK(svc::marshalPreparationWorkflow(*again) == written);
  }
  const int cap = svc::preparationInputCapFromError(text);
  FUZZ_CHECK(cap >= 1 && cap <= 16);
  return 0;
}
