/*
 * Computes fee statistics and sane automatic fees, and reads figures back out of message texts.
 * feeStatsFromFees writes the median that saneSuggestedAutoFee later takes from the statistics map
 * through statsMedian, next to the rates of a node estimate, to decide whether a raw suggestion
 * stands or falls back. The three text readers share one small matcher, firstMatch, which runs a
 * fixed list of literal pieces and hands each run of digits to parseU64. Arithmetic that could
 * leave 64 bits goes through saturatingCount and saturatingMul, so an extreme input gives the
 * largest count instead of a wrapped small one.
 */
#include "product/service/fee_policy.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include "base/gofmt.h"
#include "base/strings.h"

namespace kwo::product::service {
namespace {

constexpr uint64_t kMaxU64 = std::numeric_limits<uint64_t>::max();

bool isASCIISpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r'; }
bool isDigit(char c) { return c >= '0' && c <= '9'; }

// A pattern of literal pieces and figures: the figure sits between two pieces, a piece that starts
// with a blank stands for one or more white-space characters followed by the rest of the piece.
// The scan walks the text once per place the first piece appears and keeps no stack, so a text of
// any length cannot exhaust it; digits are greedy and a figure is always followed by a non-digit
// piece, so the first place that matches is the one a backtracking matcher would report.
struct Pattern {
  std::vector<std::string_view> pieces;  // pieces[i] precedes figure i
};

// Moves pos past the piece when it matches. On failure pos may already stand after the white
// space, so a caller must give up this attempt and not reuse pos; firstMatch starts again with a
// fresh one.
bool matchPieceAt(std::string_view text, size_t& pos, std::string_view piece) {
  if (!piece.empty() && piece.front() == ' ') {
    size_t p = pos;
    while (p < text.size() && isASCIISpace(text[p])) ++p;
    if (p == pos) return false;
    pos = p;
    piece.remove_prefix(1);
  }
  // pos is at most text.size(), so substr cannot throw; near the end it gives a shorter view,
  // which then differs from the piece.
  if (text.substr(pos, piece.size()) != piece) return false;
  pos += piece.size();
  return true;
}

// The figures of the first match, or none. A figure beyond 64 bits is no match at that place.
std::optional<std::vector<uint64_t>> firstMatch(std::string_view text, const Pattern& pat) {
  // A pattern needs at least one piece. This first one is searched literally by find, so the blank
  // rule of matchPieceAt applies to the later pieces only.
  const std::string_view lead = pat.pieces.front();
  for (size_t start = text.find(lead); start != std::string_view::npos; start = text.find(lead, start + 1)) {
    size_t pos = start + lead.size();
    std::vector<uint64_t> figures;
    bool ok = true;
    for (size_t i = 0; ok && i < pat.pieces.size(); ++i) {
      if (i > 0 && !matchPieceAt(text, pos, pat.pieces[i])) {
        ok = false;
        break;
      }
      const size_t digits = pos;
      while (pos < text.size() && isDigit(text[pos])) ++pos;
      if (pos == digits) {
        ok = false;
        break;
      }
      auto v = parseU64(text.substr(digits, pos - digits));
      // Ends the whole search, not just this place: later occurrences of the first piece are not
      // tried once a figure overflows.
      if (!v) return std::nullopt;  // the first match has a figure that does not fit
      figures.push_back(*v);
    }
    if (ok) return figures;
  }
  return std::nullopt;
}

const Pattern& needHavePattern() {
  static const Pattern p{{"need=", " have="}};
  return p;
}
const Pattern& autoFeePattern() {
  static const Pattern p{{"auto fee ", " exceeds max-auto-fee "}};
  return p;
}
const Pattern& vweightPattern() {
  static const Pattern p{{"vweight=", " max=", " inputs="}};
  return p;
}

uint64_t statsMedian(const json::Value* stats) {
  if (stats == nullptr || !stats->is_object()) return 0;
  auto it = stats->find("median_fee");
  if (it == stats->end()) return 0;
  // Unsigned is tested before the signed case, because a count above the int64_t range read as
  // signed would turn negative and be clamped to 0.
  if (it->is_number_unsigned()) return it->get<uint64_t>();
  if (it->is_number_integer()) return std::max<int64_t>(it->get<int64_t>(), 0);
  if (it->is_number_float()) return it->get<double>() > 0 ? saturatingCount(it->get<double>()) : 0;
  return 0;
}

}  // namespace

uint64_t saturatingCount(double v) {
  if (std::isnan(v) || v <= 0) return 0;
  // The bound is 2^64 itself, since the largest uint64_t has no exact double. Casting a double at
  // or above it is undefined, so the test must come before the cast.
  if (v >= 18446744073709551616.0) return kMaxU64;
  return static_cast<uint64_t>(v);
}

uint64_t saturatingMul(uint64_t a, uint64_t b) {
  uint64_t r;
  return __builtin_mul_overflow(a, b, &r) ? kMaxU64 : r;
}

std::optional<json::Value> feeStatsFromFees(std::vector<uint64_t> fees) {
  if (fees.empty()) return std::nullopt;
  // Sorting gives all three figures: the ends are the minimum and maximum, the middle is the
  // median. With an even count the two middle fees are averaged and rounded down: 3 and 5 give 1 +
  // 2 + (1 + 1) / 2 = 4, while 3 and 4 give 1 + 2 + 0 = 3.
  std::sort(fees.begin(), fees.end());
  const size_t n = fees.size();
  // Halving each before adding keeps the sum of two large fees from wrapping.
  const uint64_t median = n % 2 == 1 ? fees[n / 2]
                                     : fees[n / 2 - 1] / 2 + fees[n / 2] / 2 + (fees[n / 2 - 1] % 2 + fees[n / 2] % 2) / 2;
  json::Value m = json::Value::object();
  m["max_fee"] = fees.back();
  m["median_fee"] = median;
  m["min_fee"] = fees.front();
  m["sample_size"] = static_cast<int64_t>(n);
  return m;
}

std::optional<json::Value> feeStatsForMerchant(const std::vector<store::Transfer>& transfers) {
  std::vector<uint64_t> fees;
  for (const store::Transfer& t : transfers)
    if (t.Fee > 0 && (t.State == "confirmed" || t.State == "pending" || t.State == "sending")) fees.push_back(t.Fee);
  return feeStatsFromFees(std::move(fees));
}

uint64_t feeSpikeFloorRate(const rpcclient::EstimateFeeResult& est) {
  const int64_t base = est.Quote.MinRelayPerKB < 1 ? 4096 : est.Quote.MinRelayPerKB;
  // With the default base of 4096 both sides are equal, 50 x 4096 = 204800, so the relay rate
  // matters only above 4096: a base of 5000 gives 250000.
  return std::max<uint64_t>(saturatingMul(50, static_cast<uint64_t>(base)), 204800);
}

bool emptyMempoolFeeSpike(const rpcclient::EstimateFeeResult& est) {
  if (est.Quote.MempoolBytes != 0) return false;
  const uint64_t floor = feeSpikeFloorRate(est);
  // The sign is checked before the cast, because a negative rate would become a huge unsigned
  // number and count as a spike.
  auto above = [&](int64_t rate) { return rate > 0 && static_cast<uint64_t>(rate) > floor; };
  return above(est.Quote.FinalPerKB) || above(est.Quote.TargetP75PerKB);
}

uint64_t saneRelayFloorFee(const rpcclient::EstimateFeeResult& est, uint64_t vweight, double safety) {
  const double rate = est.Quote.MinRelayPerKB > 0 ? static_cast<double>(est.Quote.MinRelayPerKB) : 4096.0;
  // Written as a negation so that NaN also takes the default; NaN would otherwise run through the
  // product and make the fee 0.
  if (!(safety > 0)) safety = 1.1;
  // Rounding up keeps the fee from falling below the rate: rate 4096, vweight 1001 and safety 1.5
  // give 1501.5, hence 1502.
  return saturatingCount(std::ceil(rate * static_cast<double>(vweight) / 4096.0 * safety));
}

SaneAutoFee saneSuggestedAutoFee(const rpcclient::EstimateFeeResult& est, uint64_t raw, uint64_t vweight, double safety,
                                 const json::Value* stats) {
  const uint64_t median = statsMedian(stats);
  // Without a median this test is off and only the empty-pool spike can trigger a fallback. With a
  // median of 100, a raw fee of 2000 still passes and 2001 does not.
  const bool statistical = median > 0 && raw > saturatingMul(20, median);
  if (!statistical && !emptyMempoolFeeSpike(est)) return {raw, 0, "", false};
  uint64_t sane = saneRelayFloorFee(est, vweight, safety);
  // Twice the median lifts a low relay floor: median 100 and floor 150 give 200.
  if (median > 0 && saturatingMul(2, median) > sane) sane = saturatingMul(2, median);
  // A fallback of 0 or above raw is replaced by raw, which the next line reports as not applied,
  // so Applied is set only when the fee really drops.
  if (sane == 0 || sane > raw) sane = raw;
  if (sane == raw) return {raw, 0, "", false};
  return {sane, sane, Sprintf("auto-fee anomaly: raw %d fell back to sane %d", raw, sane), true};
}

NeedHave parseNeedHave(std::string_view text) {
  auto f = firstMatch(text, needHavePattern());
  if (!f) return {};
  return {(*f)[0], (*f)[1], true};
}

AutoFeeExceeded parseAutoFeeExceeded(std::string_view text) {
  auto f = firstMatch(text, autoFeePattern());
  if (!f) return {};
  return {(*f)[0], (*f)[1], true};
}

PolicyVWeight parsePolicyVWeight(std::string_view text) {
  auto f = firstMatch(text, vweightPattern());
  // The bound is tested before the narrowing cast to int; a larger input count gives the empty
  // result with Found false.
  if (!f || (*f)[2] > static_cast<uint64_t>(std::numeric_limits<int>::max())) return {};
  return {(*f)[0], (*f)[1], static_cast<int>((*f)[2]), true};
}

Result<uint64_t> parseU64(std::string_view text) {
  text = TrimSpace(text);
  if (text.empty()) return Fail(ErrParseU64);
  uint64_t v = 0;
  for (char c : text) {
    if (!isDigit(c)) return Fail(ErrParseU64);
    // Both steps are checked, since either can overflow: 18446744073709551615 is accepted, while a
    // last digit of 6 fails in the addition.
    if (__builtin_mul_overflow(v, uint64_t{10}, &v) || __builtin_add_overflow(v, uint64_t(c - '0'), &v))
      return Fail(ErrParseU64);
  }
  return v;
}

std::string somValueString(uint64_t baseUnits) {
  // The fixed eight decimals guarantee a point, so stripping zeros stops there and leaves whole
  // coins intact: 1000000000 becomes 10.00000000, then 10. and finally 10 KWO; 150000000 becomes
  // 1.5 KWO.
  std::string s = Sprintf("%.8f", static_cast<double>(baseUnits) / 100000000.0);
  while (!s.empty() && s.back() == '0') s.pop_back();
  while (!s.empty() && s.back() == '.') s.pop_back();
  return (s.empty() ? std::string("0") : s) + " KWO";
}

std::string durationText(double seconds) {
  // The negated test also sends NaN here, so the rounding and the cast below see only positive
  // values.
  if (!(seconds > 0)) return "0s";
  const double whole = std::round(seconds);
  // Beyond what the duration text can hold the largest whole-second duration is written.
  constexpr int64_t kMaxSeconds = std::numeric_limits<int64_t>::max() / 1000000000;
  // The clamp precedes the cast, so infinity and huge values never reach an out-of-range
  // conversion. The limit is 9223372036 seconds, the most whole seconds whose nanoseconds fit in
  // int64_t.
  const int64_t s = whole >= static_cast<double>(kMaxSeconds) ? kMaxSeconds : static_cast<int64_t>(whole);
  return FormatDuration(std::chrono::seconds(s));
}

json::Value estimateFeeRawJSON(const rpcclient::EstimateFeeResult& est) {
  json::Value quote = json::Value::object();
  quote["congestion_mult"] = est.Quote.CongestionMult;
  quote["final_per_kb"] = est.Quote.FinalPerKB;
  quote["mempool_bytes"] = est.Quote.MempoolBytes;
  quote["min_relay_per_kb"] = est.Quote.MinRelayPerKB;
  quote["target_p75_per_kb"] = est.Quote.TargetP75PerKB;
  json::Value ring = json::Value::object();
  ring["cost_to_weight"] = est.Ring.CostToWeight;
  ring["max_tx_cost"] = est.Ring.MaxTxCost;
  ring["max_tx_vweight"] = est.Ring.MaxTxVWeight;
  json::Value m = json::Value::object();
  m["fee_per_kb"] = est.FeePerKB;
  m["fee_quote"] = std::move(quote);
  m["min_relay_feerate"] = est.MinRelayFeerate;
  m["ring_policy"] = std::move(ring);
  return m;
}

}  // namespace kwo::product::service
