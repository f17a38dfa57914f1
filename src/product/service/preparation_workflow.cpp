// The workflow record's JSON form and the plain helpers of the preparation workflow.
#include <algorithm>
#include <cmath>
#include <limits>

#include "base/gofmt.h"
#include "base/json_read.h"
#include "base/strings.h"
#include "product/service/fee_policy.h"
#include "product/service/preparation.h"

namespace kwo::product::service {
namespace {

constexpr int64_t kMaxI64 = std::numeric_limits<int64_t>::max();
constexpr int64_t kMinI64 = std::numeric_limits<int64_t>::min();

// Names the member and the JSON type but not the value, as in: workflow member "stage" cannot hold
// string. Memos and addresses thus stay out of error texts.
Error memberError(std::string_view key, const nlohmann::json& v) {
  return Error(ErrWorkflowMember, Sprintf("workflow member %q cannot hold %s", key, std::string(v.type_name())));
}

// An absent or null member leaves *out untouched, so the record keeps its default. The other
// readers do the same, which is what lets marshalPreparationWorkflow leave out empty and zero
// members.
Status readText(const nlohmann::json& o, const char* key, std::string* out) {
  auto it = o.find(key);
  if (it == o.end() || it->is_null()) return Ok();
  if (!it->is_string()) return Fail(memberError(key, *it));
  *out = it->get<std::string>();
  return Ok();
}

// Amounts and fees must be stored as non-negative integers: -1, 5.0 and "5" are all refused, never
// converted.
Status readU64(const nlohmann::json& o, const char* key, uint64_t* out) {
  auto it = o.find(key);
  if (it == o.end() || it->is_null()) return Ok();
  if (!it->is_number_unsigned()) return Fail(memberError(key, *it));
  *out = it->get<uint64_t>();
  return Ok();
}

// The unsigned case is tested first because nlohmann reports unsigned numbers as integers too.
// Without the range check, 9223372036854775808 would turn negative in the cast.
Status readI64(const nlohmann::json& o, const char* key, int64_t* out) {
  auto it = o.find(key);
  if (it == o.end() || it->is_null()) return Ok();
  if (it->is_number_unsigned()) {
    if (it->get<uint64_t>() > static_cast<uint64_t>(kMaxI64)) return Fail(memberError(key, *it));
    *out = static_cast<int64_t>(it->get<uint64_t>());
    return Ok();
  }
  if (!it->is_number_integer()) return Fail(memberError(key, *it));
  *out = it->get<int64_t>();
  return Ok();
}

// Whole numbers are accepted as well, since a safety factor of 1.0 may have been written as 1.
Status readDouble(const nlohmann::json& o, const char* key, double* out) {
  auto it = o.find(key);
  if (it == o.end() || it->is_null()) return Ok();
  if (!it->is_number() || !std::isfinite(it->get<double>())) return Fail(memberError(key, *it));
  // Adding +0 turns a negative zero into zero: "-0" is written back as an integer and would read
  // as +0, so a stored document would not read back as the record it came from.
  *out = it->get<double>() + 0.0;
  return Ok();
}

}  // namespace

// Members left out when zero or empty must be ones whose default is the same zero or empty value,
// or the record would not survive a round trip. Each key here must also match the one read in
// unmarshalPreparationWorkflow.
std::string marshalPreparationWorkflow(const autoPreparationWorkflow& w) {
  json::Value m = json::Value::object();
  m["version"] = w.Version;
  m["final_to_address"] = w.FinalToAddress;
  m["final_amount"] = w.FinalAmount;
  if (!w.FinalMemo.empty()) m["final_memo"] = w.FinalMemo;
  m["fee_mode"] = w.FeeMode;
  if (w.ManualFee != 0) m["manual_fee"] = w.ManualFee;
  m["fee_safety"] = w.FeeSafety;
  m["max_auto_fee"] = w.MaxAutoFee;
  m["stage"] = w.Stage;
  if (!w.LastPreparationTxID.empty()) m["last_preparation_txid"] = w.LastPreparationTxID;
  if (w.LastPreparationFee != 0) m["last_preparation_fee"] = w.LastPreparationFee;
  if (w.LastPreparationVWeight != 0) m["last_preparation_vweight"] = w.LastPreparationVWeight;
  if (w.LastPreparationInputs != 0) m["last_preparation_inputs"] = w.LastPreparationInputs;
  if (w.LastPreparationSentAt != 0) m["last_preparation_sent_at"] = w.LastPreparationSentAt;
  if (w.StageRetryCount != 0) m["stage_retry_count"] = w.StageRetryCount;
  if (w.SelectionSkip != 0) m["selection_skip"] = w.SelectionSkip;
  if (w.MaxPreparationFee != 0) m["max_preparation_fee"] = w.MaxPreparationFee;
  if (w.MaxWorkflowFee != 0) m["max_workflow_fee"] = w.MaxWorkflowFee;
  return json::Marshal(m);
}

// Blank text, unreadable text and a document that is not an object each fail with their own error,
// and the first member of a wrong type ends the read. Unknown members are ignored and none is
// required, so {} yields a default record.
Result<autoPreparationWorkflow> unmarshalPreparationWorkflow(std::string_view text) {
  text = TrimSpace(text);
  if (text.empty()) return Fail(ErrEmptyWorkflow);
  auto read = json::ReadBounded<nlohmann::json>(text);
  if (!read) return Fail(Error(ErrWorkflowNotObject, read.error().message));
  const nlohmann::json o = std::move(*read);
  if (!o.is_object()) return Fail(memberError("workflow", o));
  autoPreparationWorkflow w;
  KWO_TRY(readText(o, "version", &w.Version));
  KWO_TRY(readText(o, "final_to_address", &w.FinalToAddress));
  KWO_TRY(readU64(o, "final_amount", &w.FinalAmount));
  KWO_TRY(readText(o, "final_memo", &w.FinalMemo));
  KWO_TRY(readText(o, "fee_mode", &w.FeeMode));
  KWO_TRY(readU64(o, "manual_fee", &w.ManualFee));
  KWO_TRY(readDouble(o, "fee_safety", &w.FeeSafety));
  KWO_TRY(readU64(o, "max_auto_fee", &w.MaxAutoFee));
  KWO_TRY(readI64(o, "stage", &w.Stage));
  KWO_TRY(readText(o, "last_preparation_txid", &w.LastPreparationTxID));
  KWO_TRY(readU64(o, "last_preparation_fee", &w.LastPreparationFee));
  KWO_TRY(readU64(o, "last_preparation_vweight", &w.LastPreparationVWeight));
  KWO_TRY(readI64(o, "last_preparation_inputs", &w.LastPreparationInputs));
  KWO_TRY(readI64(o, "last_preparation_sent_at", &w.LastPreparationSentAt));
  KWO_TRY(readI64(o, "stage_retry_count", &w.StageRetryCount));
  KWO_TRY(readI64(o, "selection_skip", &w.SelectionSkip));
  KWO_TRY(readU64(o, "max_preparation_fee", &w.MaxPreparationFee));
  KWO_TRY(readU64(o, "max_workflow_fee", &w.MaxWorkflowFee));
  return w;
}

bool isPreparationState(std::string_view state) { return ToLowerASCII(TrimSpace(state)) == "preparing"; }

// Scales the input count by how far the weight exceeds the limit, then keeps 85 percent as margin.
// For 20 inputs at weight 300000 against a limit of 150000, 20 * 0.5 * 0.85 is 8.5, so the cap is
// 8. The result lies between 2 and 16 but never exceeds the inputs there are; with no inputs
// reported it is 8.
int suggestPreparationInputCap(int64_t inputs, uint64_t vweight, uint64_t max) {
  if (inputs <= 0) return 8;
  // With no usable weights the cap is 8 or the input count, whichever is smaller: 5 inputs give 5
  // and 30 give 8.
  if (vweight == 0 || max == 0) return static_cast<int>(std::min<int64_t>(inputs, 8));
  // Every figure may come from a node's error text: the share is bounded while still a double, so
  // its conversion is always defined.
  const double k = static_cast<double>(inputs);
  const double share = std::floor(k * static_cast<double>(max) / static_cast<double>(vweight) * 0.85);
  const double upper = std::min(k, 16.0);
  // std::clamp needs its bounds in order, hence the inner max: a single input makes upper 1, below
  // the floor of 2. The final min then brings the answer back to 1.
  const double cap = std::isnan(share) ? 2.0 : std::clamp(share, 2.0, std::max(2.0, upper));
  return static_cast<int>(std::min(cap, upper));
}

// The limits are read out of the build error's text, so a message without recognisable figures
// falls back to 8 inputs.
int preparationInputCapFromError(std::string_view buildError) {
  const PolicyVWeight pv = parsePolicyVWeight(buildError);
  if (!pv.Found) return 8;
  return suggestPreparationInputCap(pv.Inputs, pv.VWeight, pv.Max);
}

// A text shorter than 12 characters comes back whole, as substr cuts the length to what is there.
std::string shortTxid(std::string_view txid) {
  txid = TrimSpace(txid);
  return std::string(txid.substr(0, 12));
}

// Reads a count leniently: a missing member, a string such as "5" or a NaN gives 0, values out of
// range stop at the int64 limits, and fractions are cut toward zero, so 2.9 gives 2.
int64_t walletStatusCount(const json::Value& status, std::string_view key) {
  if (!status.is_object()) return 0;
  auto it = status.find(key);
  if (it == status.end()) return 0;
  if (it->is_number_unsigned()) {
    const uint64_t v = it->get<uint64_t>();
    return v > static_cast<uint64_t>(kMaxI64) ? kMaxI64 : static_cast<int64_t>(v);
  }
  if (it->is_number_integer()) return it->get<int64_t>();
  if (it->is_number_float()) {
    const double d = it->get<double>();
    if (std::isnan(d)) return 0;
    // As a double this literal rounds up to 2^63, the first value that does not fit, so >= is the
    // right test. Casting such a value would be undefined.
    if (d >= 9223372036854775807.0) return kMaxI64;
    if (d <= -9223372036854775808.0) return kMinI64;
    return static_cast<int64_t>(d);
  }
  return 0;
}

uint64_t defaultNonZeroUint64(uint64_t value, uint64_t fallback) { return value != 0 ? value : fallback; }

int64_t saturatingAddInt64(int64_t a, int64_t b) {
  int64_t out = 0;
  // Overflow needs both operands to have the same sign, so the sign of b alone tells which limit
  // was crossed.
  if (__builtin_add_overflow(a, b, &out)) return b > 0 ? kMaxI64 : kMinI64;
  return out;
}

}  // namespace kwo::product::service
