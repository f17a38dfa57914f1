/*
 * Talks to a node over JSON-RPC for the command line, decodes the replies into typed records and
 * prints them as text. rpcPost does the transfer and returns the raw body; decodeRPCReply parses
 * such a body, returns the node's own error if there is one, and otherwise hands the result to the
 * fromJSON overload for the wanted type. Those overloads rest on small readers that throw on a
 * member of the wrong kind, which decodeRPCReply turns into an error value. The peers and mempool
 * commands start with parseClientFlags, which settles address and token or ends the process.
 */
#include "cmd/kwo/rpc_helpers.h"

#include <algorithm>
#include <cstdlib>
#include <limits>
#include <stdexcept>

#include "base/context.h"
#include "base/gofmt.h"
#include "base/json_read.h"
#include "base/secret_source.h"
#include "base/strings.h"
#include "cli/flagset.h"
#include "cmd/kwo/commands.h"
#include "httpclient/client.h"
#include "log/log.h"
#include "rpcclient/client.h"

namespace kwo::cmd {
namespace {

using Json = nlohmann::json;

// A member of the wrong kind: the message names it so the operator sees what the node sent.
[[noreturn]] void badMember(std::string_view key, std::string_view want) {
  // decodeRPCReply catches this and puts its own prefix before the text. Code that calls a
  // fromJSON overload directly has to catch it itself.
  throw std::invalid_argument("member \"" + std::string(key) + "\" is not " + std::string(want));
}

// The member's value, or null when the member is absent (or j is not an object).
const Json* memberOrNull(const Json& j, std::string_view key) {
  // The pointer returned below refers into j and is good only while j lives unchanged.
  auto it = j.find(key);
  if (it == j.end() || it->is_null()) return nullptr;
  return &*it;
}

// The get overloads share one contract: an absent or null member leaves out as it was, and one of
// another kind throws. Nothing is converted, so the text "5" is not taken for a number.
void get(const Json& j, std::string_view key, std::string& out) {
  const Json* v = memberOrNull(j, key);
  if (!v) return;
  if (!v->is_string()) badMember(key, "a string");
  out = v->get<std::string>();
}

// As a plain function this is preferred over the integer template below, which would otherwise
// match too, because bool counts as an integral type.
void get(const Json& j, std::string_view key, bool& out) {
  const Json* v = memberOrNull(j, key);
  if (!v) return;
  if (!v->is_boolean()) badMember(key, "true or false");
  out = v->get<bool>();
}

void get(const Json& j, std::string_view key, double& out) {
  const Json* v = memberOrNull(j, key);
  if (!v) return;
  if (!v->is_number()) badMember(key, "a number");
  out = v->get<double>();
}

// Whole numbers only, within the field's range.
template <class I>
  requires std::is_integral_v<I>
void get(const Json& j, std::string_view key, I& out) {
  const Json* v = memberOrNull(j, key);
  if (!v) return;
  // The parser stores non-negative whole numbers as unsigned, so the usual case ends here, and
  // uint64 fields can take values beyond the int64 range. 3000000000 fits an int64 field but is
  // refused for an int32 one.
  if (v->is_number_unsigned()) {
    const uint64_t u = v->get<uint64_t>();
    if (u > uint64_t(std::numeric_limits<I>::max())) badMember(key, "in range");
    out = I(u);
    return;
  }
  // A number written with a fraction or exponent, such as 5.0 or 1e3, is stored as floating point
  // and refused here.
  if (!v->is_number_integer()) badMember(key, "a whole number");
  const int64_t s = v->get<int64_t>();
  if constexpr (std::is_unsigned_v<I>) {
    // Must come before the cast on the next line, which would turn -1 into the largest 64-bit
    // number and let it pass for a uint64 field.
    if (s < 0) badMember(key, "in range");
    if (uint64_t(s) > uint64_t(std::numeric_limits<I>::max())) badMember(key, "in range");
  } else {
    if (s < int64_t(std::numeric_limits<I>::min()) || s > int64_t(std::numeric_limits<I>::max())) {
      badMember(key, "in range");
    }
  }
  out = I(s);
}

const Json* object(const Json& j, std::string_view key) {
  const Json* v = memberOrNull(j, key);
  if (v && !v->is_object()) badMember(key, "an object");
  return v;
}

template <class T, class F>
void getList(const Json& j, std::string_view key, std::vector<T>& out, F each) {
  const Json* v = memberOrNull(j, key);
  if (!v) return;
  if (!v->is_array()) badMember(key, "a list");
  out.clear();
  for (const Json& e : *v) {
    if (!e.is_null() && !e.is_object()) badMember(key, "a list of objects");
    // A null entry becomes a row of default values, so the rows keep the number and positions the
    // node sent.
    T row;
    if (e.is_object()) each(e, row);
    out.push_back(std::move(row));
  }
}

void readFeeQuote(const Json& j, feeQuote& q) {
  get(j, "min_relay_per_kb", q.MinRelayPerKB);
  get(j, "target_p75_per_kb", q.TargetP75PerKB);
  get(j, "mempool_bytes", q.MempoolBytes);
  get(j, "congestion_mult", q.CongestionMult);
  get(j, "final_per_kb", q.FinalPerKB);
}

void readBudget(const Json& j, peerVerifyBudget& b) {
  get(j, "max", b.Max);
  get(j, "refill_per_s", b.RefillPerS);
  getList(j, "peers", b.Peers, [](const Json& e, peerBudgetRow& r) {
    get(e, "peer", r.Peer);
    get(e, "tokens", r.Tokens);
    get(e, "last_cmd", r.LastCmd);
    get(e, "last_ban_trigger", r.LastBanTrigger);
  });
}

void readResources(const Json& j, nodeResourceConfig& c) {
  get(j, "verify_budget_max", c.VerifyBudgetMax);
  get(j, "verify_budget_refill_per_s", c.VerifyBudgetRefillPerS);
  get(j, "max_source", c.MaxSource);
  get(j, "refill_source", c.RefillSource);
  get(j, "ring_quota_pct", c.RingQuotaPct);
  get(j, "ring_budget_max", c.RingBudgetMax);
  get(j, "ring_budget_refill_per_s", c.RingBudgetRefillPerS);
  get(j, "ring_quota_source", c.RingQuotaSource);
  get(j, "ring_cost_base", c.RingCostBase);
  get(j, "ring_cost_unit", c.RingCostUnit);
  get(j, "ring_cost_base_source", c.RingCostBaseSource);
  get(j, "ring_cost_unit_source", c.RingCostUnitSource);
}

void readAdoption(const Json& j, adoptionStats& a) {
  get(j, "window_size", a.WindowSize);
  get(j, "blocks_counted", a.BlocksCounted);
  get(j, "start_height", a.StartHeight);
  get(j, "end_height", a.EndHeight);
  get(j, "tx_total", a.TxTotal);
  get(j, "tx_hybrid", a.TxHybrid);
  get(j, "tx_hybrid_rate", a.TxHybridRate);
  get(j, "inputs_total", a.InputsTotal);
  get(j, "inputs_hybrid", a.InputsHybrid);
  get(j, "inputs_hybrid_rate", a.InputsHybridRate);
  get(j, "verify_cost_total", a.VerifyCostTotal);
  get(j, "kwo_cost_total", a.KwoCostTotal);
  get(j, "kwo_cost_share", a.KwoCostShare);
  get(j, "ring_tx_total", a.RingTxTotal);
  get(j, "ring_tx_rate", a.RingTxRate);
  get(j, "ring_inputs_total", a.RingInputsTotal);
  get(j, "ring_inputs_rate", a.RingInputsRate);
  get(j, "ring_cost_total", a.RingCostTotal);
  get(j, "ring_cost_share", a.RingCostShare);
  get(j, "verify_cost_per_block", a.VerifyCostPerBlock);
  get(j, "verify_budget_max", a.VerifyBudgetMax);
  get(j, "verify_budget_usage", a.VerifyBudgetUsage);
}

void readShadow(const Json& j, shadowRingVerify& s) {
  get(j, "samples", s.Samples);
  get(j, "ok", s.OK);
  get(j, "fail", s.Fail);
  get(j, "avg_ms", s.AvgMS);
  getList(j, "buckets", s.Buckets, [](const Json& e, ringVerifyBucket& b) {
    get(e, "m", b.M);
    get(e, "samples", b.Samples);
    get(e, "ok", b.OK);
    get(e, "fail", b.Fail);
    get(e, "avg_ms", b.AvgMS);
    get(e, "max_ms", b.MaxMS);
    get(e, "cost_ratio", b.CostRatio);
  });
  // An anomaly object, even an empty one, sets the field, and renderStatusView takes its presence
  // as the sign to print the anomaly line.
  if (const Json* a = object(j, "anomaly")) {
    ringVerifyAnomaly an;
    get(*a, "m", an.M);
    get(*a, "max_ms", an.MaxMS);
    get(*a, "threshold_ms", an.ThresholdMS);
    get(*a, "message", an.Message);
    s.Anomaly = std::move(an);
  }
}

// The record is built apart and moved into out only when read has finished, so a throw leaves out
// untouched. An empty object still sets out, to a record with default values.
template <class T, class F>
void readOptional(const Json& j, std::string_view key, std::optional<T>& out, F read) {
  if (const Json* v = object(j, key)) {
    T rec;
    read(*v, rec);
    out = std::move(rec);
  }
}

void requireObject(const Json& j) {
  if (!j.is_null() && !j.is_object()) throw std::invalid_argument("result is not an object");
}

// The blank word is raised to upper case too, so default prints as DEFAULT. Only a to z change,
// which keeps the result free of the locale and leaves UTF-8 bytes intact.
std::string sourceText(std::string_view s, std::string_view blank) {
  std::string out(s.empty() ? blank : s);
  for (char& c : out) {
    if (c >= 'a' && c <= 'z') c = char(c - 'a' + 'A');
  }
  return out;
}

// p is a percentage, not a share of 1, and each limit belongs to the higher class: 70 is heavy,
// 69.9 and 30 are mixed, 29.9 is light.
std::string label(double p, std::string_view heavy, std::string_view mixed, std::string_view light) {
  if (p >= 70) return std::string(heavy);
  if (p >= 30) return std::string(mixed);
  return std::string(light);
}

}  // namespace

// A null result leaves s as it was. A throw halfway leaves s partly filled; decodeRPCReply then
// discards it.
void fromJSON(const Json& j, statusResult& s) {
  requireObject(j);
  if (j.is_null()) return;
  get(j, "status", s.Status);
  get(j, "height", s.Height);
  get(j, "bestblockhash", s.BestBlockHash);
  get(j, "fee_per_kb", s.FeePerKB);
  if (const Json* q = object(j, "fee_quote")) readFeeQuote(*q, s.FeeQuote);
  get(j, "net", s.Net);
  readOptional(j, "peer_verify_budget", s.PeerVerifyBudget, readBudget);
  readOptional(j, "node_resource_config", s.NodeResourceConfig, readResources);
  getList(j, "deployments", s.Deployments, [](const Json& e, deploymentRow& d) {
    get(e, "name", d.Name);
    get(e, "bit", d.Bit);
    get(e, "state", d.State);
    get(e, "progress", d.Progress);
    get(e, "count", d.Count);
    get(e, "threshold", d.Threshold);
    get(e, "window_start", d.WindowStart);
    get(e, "window_end", d.WindowEnd);
    get(e, "remaining", d.Remaining);
  });
  readOptional(j, "adoption", s.Adoption, readAdoption);
  readOptional(j, "shadow_ring_verify", s.ShadowRingVerify, readShadow);
}

void fromJSON(const Json& j, mempoolStatsRPC& m) {
  requireObject(j);
  if (j.is_null()) return;
  get(j, "txs", m.Txs);
  get(j, "bytes", m.Bytes);
  get(j, "evicted_total", m.EvictedTotal);
  get(j, "rejected_lowfee_total", m.RejectedLowFeeTotal);
}

// Entries are appended without clearing out first, so callers should pass an empty vector, as
// decodeRPCReply does. A null result adds nothing, which cmdPeers shows as no peers.
void fromJSON(const Json& j, std::vector<peerSnapshotRPC>& out) {
  if (j.is_null()) return;
  if (!j.is_array()) throw std::invalid_argument("result is not a list");
  for (const Json& e : j) {
    if (!e.is_null() && !e.is_object()) throw std::invalid_argument("result is not a list of objects");
    peerSnapshotRPC p;
    if (e.is_object()) {
      get(e, "addr", p.Addr);
      get(e, "inbound", p.Inbound);
      get(e, "ban_score", p.BanScore);
      get(e, "last_cmd", p.LastCmd);
      get(e, "last_ban_trigger", p.LastBanTrigger);
      get(e, "tx_rate_limited", p.TxRateLimited);
    }
    out.push_back(std::move(p));
  }
}

// Failures come in two kinds: ErrRPCReplyDecode when the reply cannot be read, and an error
// holding only the node's message when the node answered with one. The error member is looked at
// before the result, and a null error counts as none. The try block spans parsing and field
// reading, so a throw from badMember becomes a returned error.
template <class T>
Result<T> decodeRPCReply(std::string_view body) {
  try {
    auto read = kwo::json::ReadBounded<Json>(body);
    if (!read) return std::unexpected(Error(ErrRPCReplyDecode, "rpc reply decoding failed: " + read.error().message));
    const Json env = std::move(*read);
    if (!env.is_object()) return std::unexpected(Error(ErrRPCReplyDecode, "reply is not a JSON object"));
    if (const Json* e = memberOrNull(env, "error")) {
      if (!e->is_object()) badMember("error", "an object");
      int64_t code = 0;
      std::string message;
      get(*e, "code", code);
      get(*e, "message", message);
      return std::unexpected(Error(message));
    }
    T out{};
    auto it = env.find("result");
    // A reply without a result member gives the default values of T, not an error.
    if (it != env.end()) fromJSON(*it, out);
    return out;
  } catch (const std::exception& ex) {
    return std::unexpected(Error(ErrRPCReplyDecode, std::string("rpc reply decoding failed: ") + ex.what()));
  }
}

// The template's body is in this source file, so other source files can link only against the
// types instantiated here. A new result type needs a fromJSON overload above and a line here.
template Result<statusResult> decodeRPCReply<statusResult>(std::string_view);
template Result<mempoolStatsRPC> decodeRPCReply<mempoolStatsRPC>(std::string_view);
template Result<std::vector<peerSnapshotRPC>> decodeRPCReply<std::vector<peerSnapshotRPC>>(std::string_view);

// The id can stay fixed because each request travels in its own POST, so no replies need matching.
// dump throws on text that is not valid UTF-8, which callers must keep out of params.
std::string rpcRequestBody(std::string_view method, const Json& params) {
  Json body = Json::object();  // sorted members: id, jsonrpc, method, params
  body["id"] = 1;
  body["jsonrpc"] = "2.0";
  body["method"] = std::string(method);
  body["params"] = params;
  return body.dump();
}

// The transfer layer counts whole milliseconds: a timeout of 500 microseconds would be cut to 0
// and is raised to 1 ms. Zero or a negative value gives 2147483647 ms, close to 25 days.
Result<std::string> rpcPost(const std::string& url, std::string_view token, std::string_view method,
                            const Json& params, std::chrono::nanoseconds timeout) {
  httpclient::Options opts;
  opts.maxReplyBytes = size_t{64} << 20;
  // No limit is asked for with zero: the longest wait the transfer layer takes.
  opts.timeout = timeout > std::chrono::nanoseconds::zero()
                     ? std::max(std::chrono::milliseconds(1),
                                std::chrono::duration_cast<std::chrono::milliseconds>(timeout))
                     : std::chrono::milliseconds(std::numeric_limits<int32_t>::max());
  httpclient::Client client(opts);
  httpclient::Request req;
  req.method = "POST";
  req.url = url;
  req.headers.emplace_back("Content-Type", "application/json");
  // Trimmed because a line break left at the end of a token would spoil the header. A blank token
  // sends no Authorization header, and the 401 case below passes on whether one was sent.
  const std::string_view tok = TrimSpace(token);
  if (!tok.empty()) req.headers.emplace_back("Authorization", "Bearer " + std::string(tok));
  req.body = rpcRequestBody(method, params);
  auto resp = client.Do(Context::Background(), req);
  if (!resp) return std::unexpected(resp.error());
  // A refused token comes without a body: say so instead of failing to decode nothing.
  if (resp->status == 401) return std::unexpected(rpcclient::UnauthorizedError(!tok.empty()));
  // Other statuses are not judged here, so an error object sent with an HTTP error status still
  // reaches the decoder.
  return std::move(resp->body);
}

// pct runs from 0 to 100 and is clamped to that range. The fill is cut down to whole cells: width
// 14 at 50 gives 7 bars and 7 dots, and at 99 still 13 bars.
std::string renderProgressBar(double pct, int width, bool critical) {
  if (width <= 0) width = 20;
  if (!(pct >= 0)) pct = 0;  // also a NaN
  if (pct > 100) pct = 100;
  int filled = std::min(width, int(pct / 100 * width));
  if (!critical) return "[" + std::string(size_t(filled), '|') + std::string(size_t(width - filled), '.') + "]";
  // The two exclamation marks take the last two cells, so the fill is capped to leave room. Width
  // 14 at 95 gives 13 bars, cut to 12, and the whole stays 14 cells wide. The minimum of 4 keeps
  // two cells for the fill.
  const int inner = std::max(width, 4);
  filled = std::min(filled, inner - 2);
  return "[" + std::string(size_t(filled), '|') + std::string(size_t(std::max(0, inner - 2 - filled)), '.') + "!!]";
}

std::string renderStatusView(const statusResult& s) {
  std::string o;
  const feeQuote& q = s.FeeQuote;
  const std::string rule(45, '-');
  o += "\n[ 節點狀態 ]\n";
  o += Sprintf("  狀態: %s\n", s.Status);
  o += Sprintf("  高度: %d | 最佳哈希: %s\n", s.Height, s.BestBlockHash);
  o += "\n[ 動態費率分析 (Fee Market) ]\n";
  o += Sprintf("  建議報價: %d sats/KB\n", s.FeePerKB);
  o += Sprintf("  %s\n", rule);
  o += Sprintf("  Slot 1 (底線): %d sats/KB (MinRelay)\n", q.MinRelayPerKB);
  o += Sprintf("  Slot 2 (擁塞): %.2fx (Mempool: %.1f MB)\n", q.CongestionMult, double(q.MempoolBytes) / 1048576.0);
  o += Sprintf("  Slot 3 (鏈上): %d sats/KB (Recent P75)\n", q.TargetP75PerKB);
  o += Sprintf("  %s\n", rule);
  // Shows the formula with the node's figures but does not compute it: the last number is FeePerKB
  // as it was sent.
  o += Sprintf("  計算邏輯: max(%d, %d) * %.2f = %d\n\n", q.MinRelayPerKB, q.TargetP75PerKB, q.CongestionMult,
               s.FeePerKB);

  if (const auto& b = s.PeerVerifyBudget) {
    o += "[ Peer Verify Budget ]\n";
    o += Sprintf("  Bucket: max=%d | refill=%d /s\n", b->Max, b->RefillPerS);
    o += "  (排序: 剩餘配額由低到高，監控高負載來源)\n";
    // At most 12 rows are printed, in the order received; 15 peers give 12 rows and a line saying
    // 3 more.
    const size_t shown = std::min<size_t>(b->Peers.size(), 12);
    for (size_t i = 0; i < shown; ++i) {
      const peerBudgetRow& r = b->Peers[i];
      o += Sprintf("  - %s : %d | lastCmd=%s | lastBan=%s\n", r.Peer, r.Tokens, r.LastCmd, r.LastBanTrigger);
    }
    if (b->Peers.size() > 12) o += Sprintf("  ... (%d more)\n", b->Peers.size() - 12);
    o += "\n";
  }

  if (const auto& c = s.NodeResourceConfig) {
    o += "[ Node Resource Config ]\n";
    o += Sprintf("  VerifyBudget: Max=%d (%s) | Refill=%d/s (%s)\n", c->VerifyBudgetMax,
                 sourceText(c->MaxSource, "default"), c->VerifyBudgetRefillPerS,
                 sourceText(c->RefillSource, "derived"));
    o += Sprintf("  Ring Quota:   %d%% (%s) -> Max=%d | Refill=%d/s\n", c->RingQuotaPct,
                 sourceText(c->RingQuotaSource, "default"), c->RingBudgetMax, c->RingBudgetRefillPerS);
    o += Sprintf("  Ring Cost:    Base=%d (%s) | Unit=%d (%s)\n", c->RingCostBase,
                 sourceText(c->RingCostBaseSource, "default"), c->RingCostUnit,
                 sourceText(c->RingCostUnitSource, "default"));
    o += "\n";
  }

  if (!s.Deployments.empty()) {
    o += "[ Governance & Softforks ]\n";
    for (const deploymentRow& d : s.Deployments) {
      o += Sprintf("  - %s (bit=%d)\n", d.Name, d.Bit);
      o += Sprintf("    state: %s\n", d.State);
      if (d.Threshold > 0) {
        // The test on Threshold keeps the divisions from meeting zero. The bar is clamped but the
        // printed percentage is not: 150 signals against a threshold of 100 fill all 22 cells and
        // read 150.0%. Half the threshold fills 11.
        const double frac = std::clamp(double(d.Count) / double(d.Threshold), 0.0, 1.0);
        const int n = int(frac * 22);
        const std::string bar = "[" + std::string(size_t(n), '|') + std::string(size_t(22 - n), '.') + "]";
        o += Sprintf("    progress: %s %5.1f%% (threshold %d)\n", bar, double(d.Count) * 100 / double(d.Threshold),
                     d.Threshold);
        // Wrapping arithmetic: a hostile window must not overflow.
        const int64_t span = int64_t(uint64_t(d.WindowEnd) - uint64_t(d.WindowStart) + 1);
        o += Sprintf("    voting: %d/%d blocks signal\n", d.Count, span);
      }
      o += Sprintf("    window: [%d..%d] | remaining: %d blocks\n", d.WindowStart, d.WindowEnd, d.Remaining);
    }
    o += "\n";
  }

  // The ring verify figures sit inside this block, so they appear only when adoption data covers
  // at least one block. The rates arrive as shares of 1 and are multiplied by 100 for display.
  if (s.Adoption && s.Adoption->BlocksCounted > 0) {
    const adoptionStats& a = *s.Adoption;
    o += "[ Network Adoption & CPU Health ]\n";
    o += Sprintf("  window: %d blocks | heights: [%d..%d]\n", a.BlocksCounted, a.StartHeight, a.EndHeight);
    o += Sprintf("  hybrid tx rate:    %d/%d (%.2f%%)\n", a.TxHybrid, a.TxTotal, a.TxHybridRate * 100);
    o += Sprintf("  hybrid input rate: %d/%d (%.2f%%)\n", a.InputsHybrid, a.InputsTotal, a.InputsHybridRate * 100);
    o += Sprintf("  verify cost:       total=%d | per-block=%.1f\n", a.VerifyCostTotal, a.VerifyCostPerBlock);
    o += Sprintf("  kwo cost share:    %d/%d (%.2f%%)\n", a.KwoCostTotal, a.VerifyCostTotal, a.KwoCostShare * 100);
    if (a.VerifyCostTotal > 0) {
      const double p = a.KwoCostShare * 100;
      o += Sprintf("  kwo share bar:     %s %5.1f%% (%s)\n", renderProgressBar(p, 14, p >= 90), p,
                   label(p, "KWO HEAVY", "KWO MIXED", "KWO LIGHT"));
    }
    if (a.TxTotal > 0) {
      const double p = a.RingTxRate * 100;
      // The critical form is left off here because this is a share of transactions, not a load
      // with a limit.
      o += Sprintf("  ring share bar:    %s %5.1f%% (tx)\n", renderProgressBar(p, 14, false), p);
    }
    if (a.VerifyCostTotal > 0) {
      const double p = a.RingCostShare * 100;
      o += Sprintf("  ring load bar:     %s %5.1f%% (%s)\n", renderProgressBar(p, 14, p >= 90), p,
                   label(p, "RING HEAVY", "RING MIXED", "RING LIGHT"));
    }
    if (a.VerifyBudgetMax > 0) {
      const double p = a.VerifyBudgetUsage * 100;
      // The step at 90 matches the one that gives the bar its critical ending: 59.9 is NORMAL, 60
      // is BUSY, and 90 is CRITICAL with the marks shown.
      const char* state = p >= 90 ? "CRITICAL" : p >= 60 ? "BUSY" : "NORMAL";
      o += Sprintf("  budget usage:      %s %5.1f%% (%s) | budget=%d\n", renderProgressBar(p, 14, p >= 90), p, state,
                   a.VerifyBudgetMax);
    }
    if (const auto& r = s.ShadowRingVerify; r && r->Samples > 0) {
      o += "\n== Ring Verify Performance (Shadow Mode) ==\n";
      o += Sprintf("  samples: %d txs | avg: %.1fms/tx | fail: %d\n", r->Samples, r->AvgMS, r->Fail);
      if (!r->Buckets.empty()) {
        o += "  breakdown by m:\n";
        for (const ringVerifyBucket& b : r->Buckets) {
          o += Sprintf("    m=%-2d: %6.1fms (avg) | %6.1fms (max) | ratio: %.1fx\n", b.M, b.AvgMS, b.MaxMS,
                       b.CostRatio);
        }
      }
      if (const auto& an = r->Anomaly) {
        o += Sprintf("  !! anomaly: m=%d max %.1fms > %.1fms (%s)\n", an->M, an->MaxMS, an->ThresholdMS, an->Message);
      }
    }
    o += "\n";
  }
  return o;
}

Result<std::string> rpcClientURL(std::string_view rpc) {
  const std::string_view t = TrimSpace(rpc);
  if (t.empty() || t.find("://") != std::string_view::npos) return std::string(t);
  const size_t colon = t.rfind(':');
  // The last colon is used so that [::1]:33555 yields the port and not a piece of the address. An
  // empty host, an empty or non-numeric port, and text with a path or user part all fail.
  const bool hostPort = colon != std::string_view::npos && colon > 0 && colon + 1 < t.size() &&
                        t.find_first_not_of("0123456789", colon + 1) == std::string_view::npos &&
                        t.find_first_of("/?#@") == std::string_view::npos;
  if (!hostPort) {
    return Fail(Sprintf("-rpc %q: give the node's address as host:port (127.0.0.1:33555) or as its URL "
                        "(http://127.0.0.1:33555/)",
                        t));
  }
  return "http://" + std::string(t);
}

Result<std::string> rpcListenAddr(std::string_view rpc) {
  std::string_view t = TrimSpace(rpc);
  if (t.find("://") == std::string_view::npos) return std::string(t);
  constexpr std::string_view kScheme = "http://";
  if (t.size() > kScheme.size() && EqualFoldASCII(t.substr(0, kScheme.size()), kScheme)) {
    std::string_view hostPort = t.substr(kScheme.size());
    // Takes off one slash only; a second one is found by the next test and refused.
    if (hostPort.ends_with('/')) hostPort.remove_suffix(1);
    if (!hostPort.empty() && hostPort.find_first_of("/?#@") == std::string_view::npos) return std::string(hostPort);
  }
  return Fail(Sprintf("-rpc %q: a listen address is host:port or http://host:port/", t));
}

// Parsing fills both strings, so they must outlive the parse. They only name where the token is
// found; resolveSecretFlag turns them into the token afterwards.
void defineTokenSourceFlags(cli::FlagSet& fs, std::string& tokenFile, std::string& tokenEnv) {
  fs.StringVar(tokenFile, "rpc-token-file", "", "read RPC token from file");
  fs.StringVar(tokenEnv, "rpc-token-env", "KWO_RPC_TOKEN", "read RPC token from env var when -rpc-token is empty");
}

namespace {

// The options peers and mempool share.
struct clientFlags {
  std::string rpc, token;
  std::chrono::nanoseconds timeout{};
};

// Ends the process with 1 on a bad address or token source instead of returning an error, so
// commands can use the result directly. f.rpc starts as the typed address and leaves as a URL;
// f.token leaves as the resolved token.
clientFlags parseClientFlags(const char* name, std::span<const std::string> args) {
  clientFlags f;
  std::string tokenFile, tokenEnv;
  cli::FlagSet fs(name);
  fs.StringVar(f.rpc, "rpc", "127.0.0.1:33555", "JSON-RPC addr");
  fs.StringVar(f.token, "rpc-token", "", "RPC token (optional)");
  defineTokenSourceFlags(fs, tokenFile, tokenEnv);
  fs.DurationVar(f.timeout, "timeout", std::chrono::seconds(5), "RPC timeout");
  fs.ParseOrExit(args);
  auto url = rpcClientURL(f.rpc);
  if (!url) {
    log::Print(url.error().message());
    std::exit(1);
  }
  f.rpc = std::move(*url);
  auto tok = resolveSecretFlag(f.token, tokenFile, tokenEnv);
  if (!tok) {
    log::Print(tok.error().message());
    std::exit(1);
  }
  f.token = std::move(*tok);
  return f;
}

// Writes by length and without a format, so percent signs in text from the node pass through
// unchanged.
void writeOut(const std::string& text) {
  std::fwrite(text.data(), 1, text.size(), stdout);
  std::fflush(stdout);
}

}  // namespace

int cmdPeers(std::span<const std::string> args) {
  const clientFlags f = parseClientFlags("peers", args);
  auto peers = rpcCallAuth<std::vector<peerSnapshotRPC>>(f.rpc, f.token, "getpeers", Json::array(), f.timeout);
  if (!peers) {
    log::Print(peers.error().message());
    return 1;
  }
  // An empty list is a valid answer and ends with 0; a failed call ends with 1.
  if (peers->empty()) {
    writeOut("(no peers)\n");
    return 0;
  }
  std::string out;
  for (const peerSnapshotRPC& p : *peers) {
    // The last column joins direction and limit, for example in,ratelimited.
    std::string flags = p.Inbound ? "in" : "out";
    if (p.TxRateLimited) flags += ",ratelimited";
    out += Sprintf("%s\tban=%d\tlast=%s\ttrigger=%s\t[%s]\n", p.Addr, p.BanScore, p.LastCmd, p.LastBanTrigger, flags);
  }
  writeOut(out);
  return 0;
}

int cmdMempool(std::span<const std::string> args) {
  const clientFlags f = parseClientFlags("mempool", args);
  auto st = rpcCallAuth<mempoolStatsRPC>(f.rpc, f.token, "getmempool", Json::array(), f.timeout);
  if (!st) {
    log::Print(st.error().message());
    return 1;
  }
  writeOut(Sprintf("txs=%d bytes=%d evicted_total=%d rejected_lowfee_total=%d\n", st->Txs, st->Bytes,
                   st->EvictedTotal, st->RejectedLowFeeTotal));
  return 0;
}

}  // namespace kwo::cmd
