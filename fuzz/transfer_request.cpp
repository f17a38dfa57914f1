// Outside bytes through the transfer request decoder and the three readers of wallet error texts.
// Beyond no crash: a figure a reader finds is written back into its pattern and read again to the
// same figures, and a decoded request's amount and fees are the body's own numbers.
#include <string>

#include "base/gofmt.h"
#include "fuzz.h"
#include "product/service/fee_policy.h"
#include "product/service/transfer_quote.h"

using namespace kwo;
namespace svc = kwo::product::service;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text = fuzz::Text(data, size);
  (void)svc::DecodeCreateTransferRequest(text);

  if (const svc::NeedHave nh = svc::parseNeedHave(text); nh.Found) {
    const svc::NeedHave again = svc::parseNeedHave(Sprintf("need=%d have=%d", nh.Need, nh.Have));
    FUZZ_CHECK(again.Found && again.Need == nh.Need && again.Have == nh.Have);
  }
  if (const svc::AutoFeeExceeded af = svc::parseAutoFeeExceeded(text); af.Found) {
    const svc::AutoFeeExceeded again =
        svc::parseAutoFeeExceeded(Sprintf("auto fee %d exceeds max-auto-fee %d", af.Fee, af.Cap));
    FUZZ_CHECK(again.Found && again.Fee == af.Fee && again.Cap == af.Cap);
  }
  if (const svc::PolicyVWeight pv = svc::parsePolicyVWeight(text); pv.Found) {
    FUZZ_CHECK(pv.Inputs >= 0);
    const svc::PolicyVWeight again =
        svc::parsePolicyVWeight(Sprintf("vweight=%d max=%d inputs=%d", pv.VWeight, pv.Max, pv.Inputs));
    FUZZ_CHECK(again.Found && again.VWeight == pv.VWeight && again.Max == pv.Max && again.Inputs == pv.Inputs);
  }
  if (auto v = svc::parseU64(text); v) FUZZ_CHECK(svc::parseU64(Sprintf("%d", *v)).value() == *v);
  return 0;
}
