/*
 * Calls a node by JSON-RPC over HTTP POST and turns the replies into typed records. CallText sends
 * the request and returns the body; DecodeReply splits that into an error or a result, from which
 * the from_json overloads fill the records. Output ranges and ring payloads are first offered to a
 * plain reader and take the general JSON path when it declines. Failures travel as Error values
 * with a cause, and FindRPCError walks that chain to recover the node's code. Clients are made by
 * New, since calls fail without the HTTP client it sets up.
 */
#include "rpcclient/client.h"

#include <cmath>
#include <limits>
#include <stdexcept>
#include <type_traits>
#include <thread>

#include "base/hex.h"
#include "base/gofmt.h"
#include "base/json_read.h"
#include "base/strings.h"
#include "mempool/fee_unit.h"
#include "rpcclient/reply_reader.h"

namespace kwo::rpcclient {

using nlohmann::json;

// FindRPCError recognises this exact fallback text, so the two must be changed together.
std::string RPCError::Text() const {
  if (!Message.empty()) return Message;
  return "rpc error code=" + std::to_string(Code);
}

namespace {

// The outer error carries the text and its cause carries the code as decimal digits, which is
// where FindRPCError looks for it.
Error rpcErrorValue(const RPCError& e) {
  return Error(ErrRPC, e.Text(), Error(ErrRPCCode, std::to_string(e.Code)));
}

// Integers are read strictly: a negative number never fits an unsigned member, and a value out of a
// member's range is refused rather than truncated.
template <class T>
void getStrict(const json& j, const char* k, T& v) {
  // bool counts as an integral type in C++, so it is excluded here and left to the library's own
  // type check.
  if constexpr (std::is_integral_v<T> && !std::is_same_v<T, bool>) {
    if (!j.is_number_integer()) throw std::invalid_argument(std::string("json: cannot decode ") + j.type_name() + " into member \"" + k + "\"");
    if constexpr (std::is_unsigned_v<T>) {
      // The parser stores non-negative integers as unsigned, so -1 fails the first test. For a
      // 32-bit member 4294967296 fails the second; a cast would have made it 0.
      if (!j.is_number_unsigned() || j.get<uint64_t>() > std::numeric_limits<T>::max())
        throw std::invalid_argument(std::string("json: cannot decode ") + j.dump() + " into unsigned member \"" + k + "\"");
    } else {
      // A value stored as unsigned can only be too large and one stored as signed is checked for
      // being too small. Comparing each in its own type avoids a wrong result from mixed signs.
      if (j.is_number_unsigned() ? j.get<uint64_t>() > static_cast<uint64_t>(std::numeric_limits<T>::max())
                                 : j.get<int64_t>() < std::numeric_limits<T>::min())
        throw std::invalid_argument(std::string("json: cannot decode ") + j.dump() + " into member \"" + k + "\"");
    }
    v = j.get<T>();
  } else {
    j.get_to(v);
  }
}

// An absent or null member leaves v as it was, so defaults survive. A wrong type throws, and code
// that calls this outside a from_json has to catch it.
template <class T>
void opt(const json& j, const char* k, T& v) {
  // find on something other than an object merely reports no match, so without this test an array
  // or a string would pass as a record of defaults.
  if (!j.is_object()) throw std::invalid_argument(std::string("json: cannot decode ") + j.type_name() + " into a record");
  auto it = j.find(k);
  if (it != j.end() && !it->is_null()) getStrict(*it, k, v);
}

Error decodeError(const std::exception& e) { return Error(ErrDecode, std::string("rpc reply: ") + e.what()); }

}  // namespace

// Rebuilds the node's error from the first ErrRPC in the cause chain, however deeply it was
// wrapped. Without a code in its cause, Code keeps its default.
std::optional<RPCError> FindRPCError(const Error& err) {
  for (const Error* e = &err; e; e = e->cause()) {
    if (e->id() == &ErrRPC) {
      RPCError r;
      r.Message = e->message();
      if (const Error* c = e->cause(); c && c->id() == &ErrRPCCode) {
        r.Code = std::stoll(c->message());
        // Undoes the fallback of Text: code -5 with no message travels as "rpc error code=-5" and
        // comes back with an empty message again.
        if (r.Message == "rpc error code=" + c->message()) r.Message.clear();
      }
      return r;
    }
  }
  return std::nullopt;
}

// One record serves replies of different shapes: a pooled transaction comes without state and
// height, a confirmed one without vweight. Members not sent keep their values.
void from_json(const json& j, TxStatus& v) {
  opt(j, "state", v.State);
  opt(j, "location", v.Location);
  opt(j, "txid", v.TxID);
  opt(j, "reason", v.Reason);
  opt(j, "height", v.Height);
  opt(j, "confirmations", v.Confirmations);
  opt(j, "blockhash", v.BlockHash);
  opt(j, "fee", v.Fee);
  opt(j, "weight", v.Weight);
  opt(j, "vweight", v.VWeight);
}
void from_json(const json& j, SendRawResult& v) {
  opt(j, "accepted", v.Accepted);
  opt(j, "state", v.State);
  opt(j, "txid", v.TxID);
  opt(j, "wtxid", v.WTxID);
}
// The hashes and the ECDH data stay hex text here; decodeOutputRecord fills the binary members in
// a second step.
void from_json(const json& j, OutputRecord& v) {
  opt(j, "gidx", v.GIDX);
  opt(j, "height", v.Height);
  opt(j, "txid", v.TxID);
  opt(j, "vout", v.Vout);
  opt(j, "one_time_pub", v.OneTimePub);
  opt(j, "commitment", v.Commitment);
  opt(j, "ecdh_info", v.ECDHInfo);
}
// Each element of outputs goes through the OutputRecord overload, so one ill-typed element fails
// the whole range.
void from_json(const json& j, OutputsRangeResult& v) {
  opt(j, "start", v.Start);
  opt(j, "limit", v.Limit);
  opt(j, "total_outs", v.TotalOuts);
  opt(j, "tip_height", v.TipHeight);
  opt(j, "outputs", v.Outputs);
}
void from_json(const json& j, SyncHint& v) {
  opt(j, "out_count", v.OutCount);
  opt(j, "tip_height", v.TipHeight);
  opt(j, "best_blockhash", v.BestBlockHash);
}
void from_json(const json& j, FeeQuote& v) {
  opt(j, "min_relay_per_kb", v.MinRelayPerKB);
  opt(j, "target_p75_per_kb", v.TargetP75PerKB);
  opt(j, "mempool_bytes", v.MempoolBytes);
  opt(j, "congestion_mult", v.CongestionMult);
  opt(j, "final_per_kb", v.FinalPerKB);
  opt(j, "min_relay_feerate", v.MinRelayFeerate);
  opt(j, "ring_cost_to_weight", v.RingCostToWeight);
  opt(j, "ring_max_tx_vweight", v.RingMaxTxVWeight);
  opt(j, "ring_max_tx_cost", v.RingMaxTxCost);
}
void from_json(const json& j, RingPolicy& v) {
  opt(j, "cost_to_weight", v.CostToWeight);
  opt(j, "max_tx_vweight", v.MaxTxVWeight);
  opt(j, "max_tx_cost", v.MaxTxCost);
}
void from_json(const json& j, EstimateFeeResult& v) {
  opt(j, "fee_per_kb", v.FeePerKB);
  opt(j, "fee_quote", v.Quote);
  opt(j, "min_relay_feerate", v.MinRelayFeerate);
  opt(j, "ring_policy", v.Ring);
}

// Fills the binary members from the hex text and stops at the first bad one, with an error id that
// names the field. Members decoded before that stay set, so a failed record is only partly filled.
Status decodeOutputRecord(OutputRecord& rec) {
  auto h32 = [](const std::string& s) { return HexDecode32(TrimSpace(s)); };
  auto tx = h32(rec.TxID);
  if (!tx) return Fail(Error(ErrBadTxID, ErrBadTxID.text, tx.error()));
  rec.TxID32 = *tx;
  auto otp = h32(rec.OneTimePub);
  if (!otp) return Fail(Error(ErrBadOneTimePub, ErrBadOneTimePub.text, otp.error()));
  rec.Output.OneTimePub = *otp;
  auto cm = h32(rec.Commitment);
  if (!cm) return Fail(Error(ErrBadCommitment, ErrBadCommitment.text, cm.error()));
  rec.Output.Commitment = *cm;
  auto ecdh = HexDecode(TrimSpace(rec.ECDHInfo));
  if (!ecdh) return Fail(Error(ErrBadECDHInfo, ErrBadECDHInfo.text, ecdh.error()));
  rec.Output.ECDHInfo = std::move(*ecdh);
  return Ok();
}

// A zero or negative timeout means 10 seconds.
std::shared_ptr<Client> Client::New(std::string url, std::string token, std::chrono::nanoseconds timeout) {
  auto c = std::make_shared<Client>();
  c->URL = std::string(TrimSpace(url));
  c->Token = std::string(TrimSpace(token));
  c->Timeout = timeout <= std::chrono::nanoseconds::zero() ? std::chrono::seconds(10) : timeout;
  httpclient::Options o;
  // Rounded up to whole milliseconds and at least 1: 1.5 ms becomes 2 ms. Rounding down would turn
  // a timeout below a millisecond into zero.
  o.timeout = std::max(std::chrono::milliseconds(1), std::chrono::ceil<std::chrono::milliseconds>(c->Timeout));
  o.maxReplyBytes = kMaxReplyBytes;
  c->http_ = std::make_unique<httpclient::Client>(o);
  return c;
}

// Transport failures, undecodable bodies and errors sent by the node all come back through the one
// Status. dest may be null when the result does not matter.
Status Client::Call(const Context& ctx, const std::string& method, const json& params, json* dest) {
  const std::string body = KWO_TRY(CallText(ctx, method, params));
  return DecodeReply(body, dest);
}

Result<std::string> Client::CallText(const Context& ctx, const std::string& method, const json& params) {
  if (TrimSpace(URL).empty() || !http_) return Fail(ErrURLEmpty);
  // nlohmann's object keeps its members sorted by name: id, jsonrpc, method, params.
  json body = {{"id", 1}, {"jsonrpc", "2.0"}, {"method", method}, {"params", params}};
  httpclient::Request req;
  req.method = "POST";
  req.url = URL;
  req.body = body.dump();
  req.headers.emplace_back("Content-Type", "application/json");
  if (!Token.empty()) req.headers.emplace_back("Authorization", "Bearer " + Token);
  auto resp = KWO_TRY(http_->Do(ctx, req));
  // A refused token comes without a body; reading it as a reply would only report the empty body.
  if (resp.status == 401) return Fail(UnauthorizedError(!Token.empty()));
  // Statuses other than 401 pass with their body, so an RPC error sent under another status is
  // still read from its envelope.
  return std::move(resp.body);
}

// A non-null error member wins over any result, and dest is then left untouched; a null one counts
// as no error.
Status DecodeReply(std::string_view body, json* dest) {
  // The node's reply is read with the nesting limit: the result is copied out and walked below.
  auto read = kwo::json::ReadBounded<json>(body);
  if (!read) return Fail(Error(ErrDecode, "rpc reply: " + read.error().message));
  json env = std::move(*read);
  if (!env.is_object()) return Fail(Error(ErrDecode, "rpc reply: not a JSON object"));
  if (auto it = env.find("error"); it != env.end() && !it->is_null()) {
    RPCError re;
    try {
      opt(*it, "code", re.Code);
      opt(*it, "message", re.Message);
    } catch (const std::exception& e) {
      return Fail(decodeError(e));
    }
    return Fail(rpcErrorValue(re));
  }
  if (dest) {
    // A missing and a null result both become a discarded value, so callers test is_discarded and
    // not is_null.
    if (auto it = env.find("result"); it != env.end() && !it->is_null()) {
      *dest = *it;
    } else {
      *dest = json(json::value_t::discarded);
    }
  }
  return Ok();
}

// Polls until a block count can be read. Errors other than a refused token, including a node that
// is not ready yet, lead to another try after the interval, 1 second by default.
Status Client::WaitReady(const Context& ctx, std::chrono::nanoseconds interval) {
  if (interval <= std::chrono::nanoseconds::zero()) interval = std::chrono::seconds(1);
  for (;;) {
    auto count = GetBlockCount(ctx);
    if (count) return Ok();
    // A refused token is refused again on every try: waiting would only hide it.
    if (Is(count.error(), ErrUnauthorized)) return Fail(count.error());
    // A true return means the context ended during the wait, and its error is handed on.
    if (ctx.WaitFor(interval)) return ctx.Err();
  }
}

// The first call accepts nothing but an unsigned number. Anything else, a failure included, leads
// to a second call, whose result or error is the one reported.
Result<uint64_t> Client::GetBlockCount(const Context& ctx) {
  {
    json first;
    if (Call(ctx, "getblockcount", json::array(), &first) && first.is_number_unsigned()) return first.get<uint64_t>();
  }
  json raw;
  KWO_TRY(Call(ctx, "getblockcount", json::array(), &raw));
  if (raw.is_number_integer() || raw.is_number_float()) {
    if (raw.is_number_unsigned()) return raw.get<uint64_t>();
    double d = raw.get<double>();
    // A negative count such as -1 means the node has no usable count yet, which WaitReady answers
    // by trying again. Fractions are cut off below: 12.7 gives 12.
    if (d < 0) return Fail(ErrNodeNotReady);
    return static_cast<uint64_t>(d);
  }
  std::string t = raw.is_discarded() ? "<nil>" : raw.type_name();
  return Fail(Error(ErrUnexpectedBlockCount, std::string("unexpected getblockcount result type ") + t));
}

Result<uint64_t> Client::GetXolunNativeOutCount(const Context& ctx) {
  SyncHint h;
  KWO_TRY(CallInto(ctx, "getxolunnativeoutcount", json::array(), h));
  return h.OutCount;
}

Result<SyncHint> Client::GetWalletSyncHint(const Context& ctx) {
  SyncHint h;
  KWO_TRY(CallInto(ctx, "getwalletsynchint", json::array(), h));
  return h;
}

// The general path runs only when the plain reader declines the body, and it is the one that
// produces the error messages.
Result<OutputsRangeResult> DecodeOutputsRangeReply(std::string_view body, OutputsRangeResult* partial) {
  if (auto plain = ReadPlainOutputsRange(body)) return std::move(*plain);
  json raw;
  KWO_TRY(DecodeReply(body, &raw));
  OutputsRangeResult r;
  KWO_TRY(DecodeResult(raw, r));
  for (auto& rec : r.Outputs) {
    if (auto st = decodeOutputRecord(rec); !st) {
      // partial gets the range as read, with binary members complete up to the bad record. It is
      // not written when the envelope or the member types fail earlier.
      if (partial) *partial = r;
      return Fail(st.error());
    }
  }
  return r;
}

// If the plain reader declines, the full decoder fills owned and the text records are built from
// the strings kept there. owned must therefore not be null; on the plain path it is not written.
Result<OutputsRangeText> CheckOutputsRangeReply(std::string_view body, OutputsRangeResult* owned) {
  if (auto plain = ReadPlainOutputsRangeText(body)) return std::move(*plain);
  *owned = KWO_TRY(DecodeOutputsRangeReply(body));
  OutputsRangeText t{owned->Start, owned->Limit, owned->TotalOuts, owned->TipHeight, {}};
  t.Outputs.reserve(owned->Outputs.size());
  for (const OutputRecord& r : owned->Outputs)
    t.Outputs.push_back({r.GIDX, r.Height, r.Vout, r.TxID, r.OneTimePub, r.Commitment, r.ECDHInfo});
  return t;
}

Result<RingPayloadReply> DecodeRingPayloadReply(std::string_view body) {
  if (auto plain = ReadPlainRingPayload(body)) return std::move(*plain);
  json raw;
  KWO_TRY(DecodeReply(body, &raw));
  if (!raw.is_object()) return Fail(Error(ErrDecode, "getxolunnativepayloadbyheight: not an object"));
  RingPayloadReply out;
  const auto present = raw.find("payload_present");
  // A payload that is absent, or a flag that is not a true boolean, gives an untouched reply and
  // no error. Once the flag is true, payload_raw has to be there and decode.
  if (present == raw.end() || !present->is_boolean() || !present->get<bool>()) return out;
  const auto hex = raw.find("payload_raw");
  if (hex == raw.end() || !hex->is_string()) {
    return Fail(Error(ErrDecode, "getxolunnativepayloadbyheight: missing payload_raw"));
  }
  auto bytes = HexDecode(hex->get<std::string>());
  if (!bytes) return Fail(Error(ErrDecode, "getxolunnativepayloadbyheight: bad payload_raw", bytes.error()));
  out.Present = true;
  out.Raw = std::move(*bytes);
  return out;
}

Result<OutputsRangeResult> Client::GetOutputsRange(const Context& ctx, uint64_t start, uint64_t limit,
                                                   OutputsRangeResult* partial) {
  const std::string body = KWO_TRY(GetOutputsRangeReply(ctx, start, limit));
  return DecodeOutputsRangeReply(body, partial);
}

// Hands back the undecoded body, so the caller can choose between DecodeOutputsRangeReply and
// CheckOutputsRangeReply.
Result<std::string> Client::GetOutputsRangeReply(const Context& ctx, uint64_t start, uint64_t limit) {
  return CallText(ctx, "getoutputsrange", json::array({start, limit}));
}

Result<RingPayloadReply> Client::GetRingPayloadByHeight(const Context& ctx, uint64_t height) {
  const std::string body = KWO_TRY(CallText(ctx, "getxolunnativepayloadbyheight", json::array({height, true})));
  return DecodeRingPayloadReply(body);
}

Result<OutputRecord> Client::GetOutputByGIDX(const Context& ctx, uint64_t gidx) {
  OutputRecord rec;
  KWO_TRY(CallInto(ctx, "getoutputbygidx", json::array({gidx}), rec));
  KWO_TRY(decodeOutputRecord(rec));
  return rec;
}

Result<std::vector<wallet::decoy::DecoyRef>> Client::GetDecoys(const Context& ctx, int count,
                                                               std::optional<std::span<const uint64_t>> exclude) {
  // No exclusion list is sent as null, an empty one as an empty array.
  json ex = exclude ? json(std::vector<uint64_t>(exclude->begin(), exclude->end())) : json(nullptr);
  json raw;
  KWO_TRY(Call(ctx, "getdecoys", json::array({count, ex}), &raw));
  return DecodeDecoys(raw);
}

// A missing or null result gives an empty list. Otherwise one bad entry fails the whole call, and
// no shortened list is returned.
Result<std::vector<wallet::decoy::DecoyRef>> DecodeDecoys(const json& raw) {
  std::vector<wallet::decoy::DecoyRef> out;
  if (raw.is_discarded()) return out;
  try {
    // A bare number or string iterates as a single element in this library and is then refused by
    // opt as not being a record.
    for (const auto& el : raw) {
      wallet::decoy::DecoyRef d;
      opt(el, "gidx", d.GIDX);
      opt(el, "height", d.Height);
      std::string txid;
      opt(el, "txid", txid);
      auto h = HexDecode32(TrimSpace(txid));
      if (!h) return Fail(Error(ErrBadDecoyTxID, ErrBadDecoyTxID.text, h.error()));
      d.TxID = *h;
      out.push_back(d);
    }
  } catch (const std::exception& e) {
    return Fail(decodeError(e));
  }
  return out;
}

// A refusal by the pool arrives as an RPC error whose message is the reason, not as a result with
// accepted set to false.
Status Client::SendRawXolunNativeTransaction(const Context& ctx, const std::string& rawHex, SendRawResult& out) {
  return CallInto(ctx, "sendrawxolunnativetransaction", json::array({std::string(TrimSpace(rawHex))}), out);
}

// An id unknown to the node is still a success, with location "not_found"; check that member
// before using the others.
Status Client::GetTxStatus(const Context& ctx, const Hash32& txid, TxStatus& out) {
  return CallInto(ctx, "gettxstatus", json::array({HexEncode(txid)}), out);
}

Status Client::EstimateFee(const Context& ctx, EstimateFeeResult& out) {
  KWO_TRY(CallInto(ctx, "estimatefee", json::array(), out));
  // Every fee built from the reply starts at its minimum relay rate: an absurd one is refused here,
  // before any fee is computed from it.
  for (const uint64_t rate : {out.MinRelayFeerate, out.Quote.MinRelayFeerate}) {
    if (rate > mempool::kMaxMinRelayFeeRate)
      return Fail(Error(ErrAbsurdFeeRate, Sprintf("node reply: min_relay_feerate %d is absurd (above %d base units "
                                                  "per 1000 vweight)",
                                                  rate, mempool::kMaxMinRelayFeeRate)));
  }
  return Ok();
}

// Takes the first positive rate among the estimate, the quote's final rate and the minimum relay
// rate. The first two share one formula; the last is counted per 1000 vweight.
uint64_t SuggestedFeeFromVWeight(const EstimateFeeResult& r, uint64_t vweight, double safety) {
  if (safety <= 0) safety = 1.1;
  int64_t rate = r.FeePerKB;
  if (rate < 1) rate = r.Quote.FinalPerKB;
  if (rate > 0) {
    // The factor 2^-12 divides by 4096: rate 4096, vweight 2000 and safety 1.5 give 3000. The
    // result is rounded up, so the fee never falls below the rate.
    return static_cast<uint64_t>(std::ceil(static_cast<double>(rate) * static_cast<double>(vweight) *
                                           std::ldexp(1.0, -12) * safety));
  }
  if (r.MinRelayFeerate > 0) {
    // Rounded up before and after the safety factor: rate 3 and vweight 700 give 2.1, so 3, and
    // with safety 1.5 that is 4.5, so 5.
    double base = std::ceil(static_cast<double>(r.MinRelayFeerate) * static_cast<double>(vweight) / 1000.0);
    return static_cast<uint64_t>(std::ceil(base * safety));
  }
  // Zero means the reply held no usable rate, not that the transaction is free.
  return 0;
}

Result<std::optional<wire::TxOutXolunNative>> RPCOutputResolver::GetOutputByGidx(uint64_t gidx) {
  if (!C) return Fail(ErrNilClient);
  // The background context carries no deadline or cancellation from the caller, so the client's
  // own timeout is what bounds the wait.
  auto rec = C->GetOutputByGIDX(Context::Background(), gidx);
  if (rec) return std::optional<wire::TxOutXolunNative>(rec->Output);
  // Code -32602 is JSON-RPC's invalid params; here it is taken as no output at this index and
  // gives an empty optional. Other failures stay errors, so an outage is not mistaken for a
  // missing output.
  if (auto re = FindRPCError(rec.error()); re && re->Code == -32602) return std::optional<wire::TxOutXolunNative>();
  return Fail(rec.error());
}

Result<std::vector<wallet::decoy::DecoyRef>> RPCDecoySelector::SelectDecoys(int count,
                                                                           std::span<const uint64_t> exclude) {
  if (!C) return Fail(ErrNilClient);
  // The span is wrapped in the optional, so an empty one goes out as an empty array and not as
  // null.
  return C->GetDecoys(Context::Background(), count, exclude);
}

Result<Hash32> ParseHex32(std::string_view s) {
  auto h = HexDecode32(TrimSpace(s));
  if (!h) return Fail(Error(ErrBadHex32, ErrBadHex32.text, h.error()));
  return *h;
}

Result<wire::XolunNativeTxV1> ParseRingTx(std::string_view rawHex) {
  auto b = KWO_TRY(HexDecode(TrimSpace(rawHex)));
  auto d = KWO_TRY(wire::ParseXolunNativeTxV1(b));
  // The input must hold exactly one transaction; the node's submission method applies the same
  // rule.
  if (d.Consumed != b.size()) return Fail(ErrTrailingData);
  return std::move(d.Tx);
}

}  // namespace kwo::rpcclient
