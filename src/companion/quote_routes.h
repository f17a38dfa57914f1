// "/quote-transfer": what a transfer will cost and which rule, if any, stops it, computed locally
// from the posted feed before the page lets the user confirm. The answer is built from the scan's
// figures by quoteTransferAnswer, so the guards can be exercised with any balance split.
#pragma once

#include "companion/answer.h"
#include "companion/feed_scan.h"
#include "companion/scan_request.h"

namespace kwo::companion {

// The quote answer of a request whose feed scanned into split, with canonical ring outputs among
// the posted records; hydrated tells whether the vault filled the request. Guards run in order and
// the last failing one names "policy_vweight_error".
AnswerValue quoteTransferAnswer(const clientTransferRequest& r, const clientBalanceSplit& split,
                                int canonicalRingOutputs, bool hydrated);

}  // namespace kwo::companion
