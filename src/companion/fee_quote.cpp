/*
 * Prices a transfer without a node, from its counts before it is built and from its measured cost
 * afterwards. Both ways end in one rule, which takes a weight times the stored rate, divides by
 * 1000 and adds a tenth, rounding up at each division. A quote then charges the larger of that
 * floor and the shape fee. Apart from the rate, read on first use, nothing is kept between calls.
 */
#include "companion/fee_quote.h"

#include <algorithm>
#include <limits>

#include "base/checked.h"
#include "base/gofmt.h"
#include "params/params.h"
#include "xolunnative/backend.h"

namespace kwo::companion {
namespace {

constexpr uint64_t kMax = std::numeric_limits<uint64_t>::max();

uint64_t satAdd(uint64_t a, uint64_t b) { return CheckedAdd(a, b).value_or(kMax); }
uint64_t satMul(uint64_t a, uint64_t b) { return CheckedMul(a, b).value_or(kMax); }
// Written without a + d - 1, which could wrap for an a near the largest value; d must not be 0.
uint64_t ceilDiv(uint64_t a, uint64_t d) { return a / d + (a % d != 0 ? 1 : 0); }
uint64_t nonNegative(int64_t v) { return v < 0 ? 0 : uint64_t(v); }

}  // namespace

uint64_t clientMinRelayFeeRate() {
  // Active never fails (broken constants end the process), so a plain static is the stored result.
  static const uint64_t rate = [] {
    const uint64_t r = params::Active("mainnet").MinRelayFeeRate;
    return r == 0 ? uint64_t{1000} : r;
  }();
  return rate;
}

uint64_t clientRelayFloorFee(uint64_t vweight, uint64_t rate) {
  const uint64_t x = satMul(vweight, rate);
  if (x == 0) return 0;
  // Weight 1001 at rate 1 gives 2 after the first rounding, then 220 / 100 rounds up to 3.
  return ceilDiv(satMul(ceilDiv(x, 1000), 110), 100);
}

clientFeeQuote clientFeeQuoteForShape(int64_t inputs, int64_t outputs, int64_t memoBytes) {
  const uint64_t i = nonNegative(inputs), o = nonNegative(outputs), m = nonNegative(memoBytes);
  clientFeeQuote q;
  q.InputCount = int64_t(i);
  q.OutputCount = int64_t(o);
  q.MemoBytes = int64_t(m);
  q.ShapeFee = satAdd(satAdd(satAdd(kFeeBase, satMul(kFeePerInput, i)), satMul(kFeePerOutput, o)),
                      satMul(kFeePerMemoByte, m));
  // A transfer always has a ring and an output, so the weight never counts fewer than one each.
  const uint64_t i1 = std::max<uint64_t>(i, 1), o1 = std::max<uint64_t>(o, 1);
  const uint64_t ringAndOutputs = satMul(200, satAdd(satMul(800, i1), satMul(1000, o1)));
  // One input, two outputs and no memo weigh 4096 + 4096 + 560000 + 5019200 = 5587392; at a rate
  // of 1000 the floor is 6146132, far above the shape fee of 6144.
  q.VWeight = satAdd(satAdd(satAdd(satAdd(satMul(4096, i1), satMul(2048, o1)), m), ringAndOutputs), 5'019'200);
  q.MinRelayFeeRate = clientMinRelayFeeRate();
  q.RelayFloorFee = clientRelayFloorFee(q.VWeight, q.MinRelayFeeRate);
  q.Fee = std::max(q.ShapeFee, q.RelayFloorFee);
  q.RingCost = satMul(1200, i);
  q.OutputCost = satMul(400, o);
  q.MemoCost = satMul(4, m);
  return q;
}

clientFeeQuote clientSingleInputFeeQuote(std::span<const wallet::store::OwnedOutput> spendable, uint64_t amount,
                                         uint64_t maxAutoFee, std::string_view memo) {
  // Without the clamp a size beyond the signed range would turn negative in the cast and be priced
  // as no memo.
  const uint64_t memoBytes = std::min<uint64_t>(memo.size(), uint64_t(std::numeric_limits<int64_t>::max()));
  clientFeeQuote q = clientFeeQuoteForShape(spendable.empty() ? 0 : 1, 2, int64_t(memoBytes));
  q.Need = satAdd(amount, q.Fee);
  // Sets a flag and nothing more: Fee and Need keep the full amount, and a fee equal to the limit
  // does not count as over.
  q.CappedByMaxAuto = maxAutoFee != 0 && q.Fee > maxAutoFee;
  return q;
}

clientRelayFeeResult clientRequiredRelayFeeForTx(const wire::XolunNativeTxV1* tx) {
  clientRelayFeeResult r;
  if (tx == nullptr) {
    r.status = Fail(ErrNilTx);
    return r;
  }
  const xolunnative::stubBackend backend;
  auto cost = mempool::ComputeTxCost(*tx, &backend);
  if (!cost) {
    r.status = Fail(cost.error());
    return r;
  }
  return clientRelayFeeForCost(*cost, tx->SerializeFull().size());
}

clientRelayFeeResult clientRelayFeeForCost(const mempool::TxCost& cost, uint64_t serializedLength) {
  clientRelayFeeResult r;
  r.value.Cost = cost;
  r.value.VWeight = satAdd(satMul(kCostToWeight, cost.Total), std::min<uint64_t>(serializedLength, 4'294'967'295u));
  // The soft cap plays no part here, and a weight of exactly 75000000 still passes.
  if (r.value.VWeight > kPolicyMaxVWeight) {
    r.status = Fail(Error(ErrPolicyVWeight, Sprintf("policy_vweight: tx vweight too high (vweight=%d max=%d)",
                                                    r.value.VWeight, kPolicyMaxVWeight)));
    return r;
  }
  r.value.Fee = clientRelayFloorFee(r.value.VWeight, clientMinRelayFeeRate());
  return r;
}

}  // namespace kwo::companion
