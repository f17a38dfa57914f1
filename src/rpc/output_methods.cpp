// The privacy outputs: one by global index, a range for wallet scanning, the sync hint and random
// decoys for rings. Every read of the output set takes its own shared hold of the engine lock and
// gives it back before the next, so a range or a long decoy draw never keeps block connection
// waiting for a whole reply; the values of one reply may therefore come from neighbouring chain
// states.
#include <algorithm>
#include <charconv>
#include <cstdio>
#include <optional>
#include <unordered_set>

#include "base/hex.h"
#include "base/hex_into.h"
#include "chain/chain.h"
#include "chain/engine_calls.h"
#include "chain/engine_lock.h"
#include "chainstate/chainstate.h"
#include "chainstate/outset.h"
#include "rpc/methods.h"
#include "rpc/server.h"
#include "wallet/decoy/decoy.h"

namespace kwo::rpc {

namespace {

constexpr uint64_t kDefaultRangeLimit = 256;
constexpr uint64_t kMaxRangeLimit = 2048;
constexpr int64_t kDefaultDecoys = 11;
constexpr int64_t kMaxDecoys = 256;
constexpr const char* kDecoyModel = "full-network-csprng-age-mixture-v1";
constexpr const char* kDecoyMarker = "KWO_FULL_NETWORK_ANON_SET_DECOY_R1F=1";

const RpcErr kNoChainState{kInternalError, "xolunnative chainstate unavailable"};

// Whether the chain has a privacy output set to read.
bool hasOutSet(Server& s) {
  if (s.Chain == nullptr) return false;
  chain::ReaderLock lock(s.Chain->engineMu);
  return s.Chain->RingState != nullptr && s.Chain->RingState->OutSet != nullptr;
}

// The output set may be replaced between holds; an absent one reads as a failed read.
Result<uint64_t> outCount(chain::Chain& c) {
  chain::ReaderLock lock(c.engineMu);
  if (c.RingState == nullptr || c.RingState->OutSet == nullptr) return std::unexpected(Error(chainstate::ErrNilOutSet));
  return c.RingState->OutSet->GetOutCount();
}

Result<std::optional<chainstate::StoredOutput>> output(chain::Chain& c, uint64_t gidx) {
  chain::ReaderLock lock(c.engineMu);
  if (c.RingState == nullptr || c.RingState->OutSet == nullptr) return std::unexpected(Error(chainstate::ErrNilOutSet));
  return c.RingState->OutSet->GetOutput(gidx);
}

Hash32 headHash(chain::Chain& c) {
  chain::ReaderLock lock(c.engineMu);
  auto h = c.Head();
  return h ? *h : Hash32{};
}

// Field order is the record's, not sorted: wallets compare these bytes.
json::Value outputRecord(uint64_t gidx, const chainstate::StoredOutput& o) {
  json::Value v = json::Value::object();
  v["commitment"] = HexEncode(o.Out.Commitment);
  v["ecdh_info"] = HexEncode(o.Out.ECDHInfo);
  v["gidx"] = gidx;
  v["height"] = o.Meta.Height;
  v["one_time_pub"] = HexEncode(o.Out.OneTimePub);
  v["txid"] = HexEncode(o.Meta.TxID);
  v["vout"] = o.Meta.Vout;
  return v;
}

template <class N>
void appendNumber(std::string* out, N n) {
  char buf[24];
  const auto r = std::to_chars(buf, buf + sizeof buf, n);
  out->append(buf, r.ptr);
}

void appendHexMember(std::string* out, std::string_view head, ByteSpan b) {
  *out += head;
  HexAppend(out, b);
  *out += '"';
}

// outputRecord's text, written in place.
void appendOutputRecord(std::string* out, uint64_t gidx, const chainstate::StoredOutput& o) {
  appendHexMember(out, R"({"commitment":")", o.Out.Commitment);
  appendHexMember(out, R"(,"ecdh_info":")", o.Out.ECDHInfo);
  *out += R"(,"gidx":)";
  appendNumber(out, gidx);
  *out += R"(,"height":)";
  appendNumber(out, o.Meta.Height);
  appendHexMember(out, R"(,"one_time_pub":")", o.Out.OneTimePub);
  appendHexMember(out, R"(,"txid":")", o.Meta.TxID);
  *out += R"(,"vout":)";
  appendNumber(out, o.Meta.Vout);
  *out += '}';
}

json::Value decoyRecord(uint64_t gidx, const chainstate::StoredOutput& o) {
  json::Value v = json::Value::object();
  v["commitment"] = HexEncode(o.Out.Commitment);
  v["gidx"] = gidx;
  v["height"] = o.Meta.Height;
  v["one_time_pub"] = HexEncode(o.Out.OneTimePub);
  v["txid"] = HexEncode(o.Meta.TxID);
  return v;
}

RpcErr opFailed(const Error& e) { return RpcErr{kOperationFailed, e.message()}; }

Reply syncHint(Server& s) {
  if (!hasOutSet(s)) return std::unexpected(kNoChainState);
  auto count = outCount(*s.Chain);
  if (!count) return std::unexpected(opFailed(count.error()));
  json::Value v = json::Value::object();
  v["best_blockhash"] = HexEncode(headHash(*s.Chain));
  v["out_count"] = *count;
  v["tip_height"] = chain::HeadHeightOr(*s.Chain, -1);
  return v;
}

}  // namespace

wallet::decoy::RandFunc& DecoyRandSeam() {
  static wallet::decoy::RandFunc seam;
  return seam;
}

Reply getoutputbygidx(Server& s, const Params& p) {
  const auto ids = p.Uint64s();
  if (ids.empty()) return std::unexpected(RpcErr{kInvalidParams, "missing gidx"});
  if (!hasOutSet(s)) return std::unexpected(kNoChainState);
  auto o = output(*s.Chain, ids[0]);
  if (!o) return std::unexpected(opFailed(o.error()));
  if (!o->has_value()) return std::unexpected(RpcErr{kInvalidParams, "unknown gidx"});
  return outputRecord(ids[0], **o);
}

namespace {

// What a range answer covers, read before its records.
struct RangeHead {
  uint64_t start = 0, limit = 0, total = 0;
  int64_t tip = -1;
};

std::expected<RangeHead, RpcErr> rangeHead(Server& s, const Params& p) {
  if (!hasOutSet(s)) return std::unexpected(kNoChainState);
  const auto args = p.Uint64s();
  if (args.empty()) return std::unexpected(RpcErr{kInvalidParams, "missing start"});
  RangeHead h;
  h.start = args[0];
  h.limit = std::min(args.size() > 1 && args[1] != 0 ? args[1] : kDefaultRangeLimit, kMaxRangeLimit);
  auto total = outCount(*s.Chain);
  if (!total) return std::unexpected(opFailed(total.error()));
  h.total = *total;
  h.tip = chain::HeadHeightOr(*s.Chain, -1);
  return h;
}

// Calls f(gidx, output) for the range's records in order; stops at the first failed read.
template <class F>
std::expected<void, RpcErr> eachInRange(Server& s, const RangeHead& h, F&& f) {
  uint64_t n = 0;
  for (uint64_t g = h.start; g < h.total && n < h.limit; ++g) {
    auto o = output(*s.Chain, g);  // one hold per record
    if (!o) return std::unexpected(opFailed(o.error()));
    if (!o->has_value()) continue;
    f(g, **o);
    ++n;
  }
  return {};
}

}  // namespace

Reply getoutputsrange(Server& s, const Params& p) {
  const auto h = rangeHead(s, p);
  if (!h) return std::unexpected(h.error());
  json::Value outs = json::Value::array();
  auto each = eachInRange(s, *h, [&](uint64_t g, const chainstate::StoredOutput& o) {
    outs.push_back(outputRecord(g, o));
  });
  if (!each) return std::unexpected(each.error());
  json::Value v = json::Value::object();
  v["limit"] = h->limit;
  v["outputs"] = std::move(outs);
  v["start"] = h->start;
  v["tip_height"] = h->tip;
  v["total_outs"] = h->total;
  return v;
}

TextReply getoutputsrangeText(Server& s, const Params& p, std::string* out) {
  const auto h = rangeHead(s, p);
  if (!h) return std::unexpected(h.error());
  *out += R"({"limit":)";
  appendNumber(out, h->limit);
  *out += R"(,"outputs":[)";
  const size_t first = out->size();
  uint64_t n = 0;
  auto each = eachInRange(s, *h, [&](uint64_t g, const chainstate::StoredOutput& o) {
    if (n > 0) *out += ',';
    const size_t at = out->size();
    appendOutputRecord(out, g, o);
    // The records of a range are alike in size: room for the rest at once spares the copies of
    // repeated growth.
    if (n++ == 0) out->reserve(first + (out->size() - at + 1) * std::min(h->limit, h->total - g) + 128);
  });
  if (!each) return std::unexpected(each.error());
  *out += R"(],"start":)";
  appendNumber(out, h->start);
  *out += R"(,"tip_height":)";
  appendNumber(out, h->tip);
  *out += R"(,"total_outs":)";
  appendNumber(out, h->total);
  *out += '}';
  return {};
}

Reply getwalletsynchint(Server& s, const Params&) { return syncHint(s); }
Reply getxolunnativeoutcount(Server& s, const Params&) { return syncHint(s); }

Reply getdecoys(Server& s, const Params& p) {
  int64_t count = kDefaultDecoys;
  std::unordered_set<uint64_t> excluded;
  const auto vals = p.Values();
  if (!vals.empty()) {
    // A count that is no integer, or none a signed 64-bit integer holds, leaves the default.
    const bool tooLarge = vals[0].is_number_unsigned() && vals[0].get<uint64_t>() > uint64_t(INT64_MAX);
    if (vals[0].is_number_integer() && !tooLarge) count = vals[0].get<int64_t>();
    if (vals.size() > 1 && vals[1].is_array()) {
      for (uint64_t g : Params(vals[1]).Uint64s()) excluded.insert(g);
    }
  }
  if (count < 1) count = kDefaultDecoys;
  if (count > kMaxDecoys) count = kMaxDecoys;

  if (!hasOutSet(s)) return std::unexpected(kNoChainState);
  auto totalR = outCount(*s.Chain);
  if (!totalR) return std::unexpected(opFailed(totalR.error()));
  const uint64_t total = *totalR;
  const int64_t tipRaw = chain::HeadHeightOr(*s.Chain, 0);
  const uint64_t tip = tipRaw < 1 ? 0 : uint64_t(tipRaw);

  const wallet::decoy::RandFunc& seam = DecoyRandSeam();
  const int64_t maxTries = std::max<int64_t>(768 * count, 4096);
  json::Value chosen = json::Value::array();
  std::unordered_set<uint64_t> used;
  for (int64_t tries = 0; total > 0 && tries < maxTries && int64_t(chosen.size()) < count; ++tries) {
    auto g = seam ? wallet::decoy::DrawBelow(seam, total) : wallet::decoy::CryptoRandUint64(total);
    if (!g) return std::unexpected(RpcErr{kInternalError, g.error().message()});
    if (excluded.contains(*g) || used.contains(*g)) continue;
    auto o = output(*s.Chain, *g);
    if (!o || !o->has_value()) continue;
    // A rejected candidate is not remembered: remembering would skew later draws toward the
    // outputs the age filter favours less.
    auto ok = wallet::decoy::AcceptsHeightByAgeMixture((*o)->Meta.Height, tip, seam);
    if (!ok) return std::unexpected(RpcErr{kInternalError, ok.error().message()});
    if (!*ok) continue;
    used.insert(*g);
    chosen.push_back(decoyRecord(*g, **o));
  }
  if (int64_t(chosen.size()) < count) {
    char buf[256];
    std::snprintf(buf, sizeof buf,
                  "insufficient full-network decoys: need=%lld have=%lld total_outputs=%llu model=%s marker=%s",
                  static_cast<long long>(count), static_cast<long long>(chosen.size()),
                  static_cast<unsigned long long>(total), kDecoyModel, kDecoyMarker);
    return std::unexpected(RpcErr{kOperationFailed, buf});
  }
  return chosen;
}

}  // namespace kwo::rpc
