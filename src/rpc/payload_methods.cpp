// The ring payload stored for a block, and a confirmed privacy transaction taken from it. Store
// reads go one at a time, each under its own shared hold of the engine lock.
#include <cmath>
#include <map>
#include <optional>

#include "base/hex.h"
#include "base/hex_into.h"
#include "base/strings.h"
#include "chain/chain.h"
#include "chain/engine_lock.h"
#include "chain/payload.h"
#include "rpc/methods.h"
#include "rpc/server.h"
#include "wire/tx.h"

namespace kwo::rpc {

namespace {

// A hash written with blanks around it, as wallets paste it.
std::optional<Hash32> trimmedHash(std::string_view s) {
  auto b = HexDecode(TrimSpace(s));
  // Hex of another length decodes too; without the size test the copy below could run past the 32
  // bytes of h.
  if (!b || b->size() != 32) return std::nullopt;
  Hash32 h{};
  std::copy(b->begin(), b->end(), h.begin());
  return h;
}

// Payload reads go through the node's store; without a chain there is no engine lock to take.
template <class F>
auto underShared(Server& s, F&& f) {
  if (s.Chain == nullptr) return f();
  chain::ReaderLock lock(s.Chain->engineMu);
  return f();
}

using Members = std::map<std::string, json::Value>;

// The summary's members by name but "payload_raw", and the stored payload when there is one; the
// caller adds "height" and "payload_raw" as asked and writes the members in ascending order.
struct Summary {
  Members m;
  std::optional<Bytes> payload;
};

// Needs a block the chain can give in raw form; a payload is optional. Each read is a separate
// hold, so the engine may move on between them and the members need not describe one instant.
std::expected<Summary, RpcErr> payloadSummary(Server& s, const Hash32& hash) {
  std::optional<Bytes> raw;
  if (s.Chain != nullptr) {
    chain::ReaderLock lock(s.Chain->engineMu);
    auto r = s.Chain->RawBlockBytes(hash);
    // A store error, an absent block and empty bytes all leave raw unset and end in the same
    // "unknown block".
    if (r && r->has_value() && !(*r)->empty()) raw = std::move(**r);
  }
  if (!raw) return std::unexpected(InvalidParams("unknown block"));
  auto block = wire::ParseBlockV1(*raw);
  if (!block) return std::unexpected(Internal("bad raw block"));
  const auto expected = chain::ExtractRingPayloadCommitmentHexFromBlock(*block);

  auto stored = underShared(s, [&] { return chain::LoadXolunNativeBlockPayloadRaw(s.DB, hash); });
  if (!stored) return std::unexpected(Internal(stored.error().message()));
  auto applied = underShared(s, [&] { return chain::XolunNativeBlockPayloadApplied(s.DB, hash); });
  if (!applied) return std::unexpected(Internal(applied.error().message()));

  Summary out;
  Members& m = out.m;
  m["blockhash"] = HexEncode(hash);
  m["expected_payload_hash"] = expected.value_or("");
  m["expected_payload_present"] = expected.has_value();
  m["payload_applied"] = *applied;
  m["payload_present"] = stored->has_value();
  // A block without a stored payload is still a successful reply: it carries "payload_present"
  // false and none of the members below.
  if (!stored->has_value()) return out;

  const Bytes& payload = **stored;
  m["payload_hash"] = chain::RingPayloadCommitmentHexFromRaw(payload);
  m["payload_bytes"] = payload.size();
  auto decoded = chain::DecodeRingBlockPayload(payload);
  if (!decoded) {
    // Undecodable bytes do not fail the call: the error takes the place of "tx_count" and "txids",
    // and the raw payload can still be asked for.
    m["payload_decode_error"] = decoded.error().message();
  } else {
    json::Value txids = json::Value::array();
    for (const auto& tx : *decoded) txids.push_back(HexEncode(tx.TxID()));
    m["tx_count"] = decoded->size();
    m["txids"] = std::move(txids);
  }
  // Moved last, because payload is a reference into stored and the hash, the size and the decoding
  // above read through it.
  out.payload = std::move(**stored);
  return out;
}

bool includeRawParam(const std::vector<nlohmann::json>& vals) {
  // Strict on type: a 1 or "true" in the second place counts as false, and so does a missing one.
  return vals.size() > 1 && vals[1].is_boolean() && vals[1].get<bool>();
}

json::Value summaryTree(Summary&& sum, bool includeRaw) {
  if (includeRaw && sum.payload) sum.m["payload_raw"] = HexEncode(*sum.payload);
  return json::SortedObject(sum.m);
}

// summaryTree's text, the payload's hex written in place.
void appendSummary(std::string* out, Summary&& sum, bool includeRaw) {
  // The key sorts after "payload_present" and before "tx_count", so the walk below reaches it just
  // where summaryTree would write it; the null itself is not marshalled.
  if (includeRaw && sum.payload) sum.m["payload_raw"] = nullptr;  // a place in the order
  *out += '{';
  bool first = true;
  for (const auto& [k, v] : sum.m) {
    if (!first) *out += ',';
    first = false;
    *out += json::QuoteString(k);
    *out += ':';
    if (k == "payload_raw") {
      *out += '"';
      // The key is in the map only when sum.payload is set, so the dereference holds. Appending
      // here spares a JSON value with two characters for each payload byte.
      HexAppend(out, *sum.payload);
      *out += '"';
    } else {
      *out += json::Marshal(v);
    }
  }
  *out += '}';
}

// The canonical block at the height the first parameter names, or the error reply.
std::expected<Hash32, RpcErr> blockAtHeightParam(Server& s, const std::vector<nlohmann::json>& vals,
                                                 int64_t* heightOut) {
  if (vals.empty()) return std::unexpected(InvalidParams("missing height"));
  const auto& v = vals[0];
  if (!v.is_number()) return std::unexpected(InvalidParams("bad height"));
  // A height no signed 64-bit integer holds names no block.
  std::optional<int64_t> height;
  // Unsigned is tested first since is_number_integer is also true for unsigned values, and
  // get<int64_t>() would wrap a number above INT64_MAX.
  if (v.is_number_unsigned()) {
    const uint64_t u = v.get<uint64_t>();
    if (u <= uint64_t(INT64_MAX)) height = int64_t(u);
  } else if (v.is_number_integer()) {
    if (v.get<int64_t>() < 0) return std::unexpected(InvalidParams("bad height"));
    height = v.get<int64_t>();
  } else {
    const double d = v.get<double>();
    if (d < 0) return std::unexpected(InvalidParams("bad height"));
    // 2^63 is the first double beyond int64_t, and converting it or more would be undefined. Below
    // it the fraction is cut: 12.9 names height 12, while 1e19 leaves height unset and is answered
    // as unknown.
    if (d < 9223372036854775808.0) height = int64_t(std::trunc(d));
  }
  std::optional<Hash32> hash;
  if (height && s.Chain != nullptr) {
    chain::ReaderLock lock(s.Chain->engineMu);
    auto r = s.Chain->CanonHash(*height);
    if (r && r->has_value()) hash = **r;
  }
  // Reached with no chain, a height left unset, a failed lookup or no canonical block there; past
  // this line height is set, so *height is valid.
  if (!hash) return std::unexpected(InvalidParams("unknown height"));
  *heightOut = *height;
  return *hash;
}

// The summary of the block at the height parameter, its "height" member added.
std::expected<Summary, RpcErr> summaryAtHeight(Server& s, const std::vector<nlohmann::json>& vals) {
  int64_t height = 0;
  const auto hash = blockAtHeightParam(s, vals, &height);
  if (!hash) return std::unexpected(hash.error());
  auto sum = payloadSummary(s, *hash);
  if (!sum) return std::unexpected(sum.error());
  sum->m["height"] = height;
  return sum;
}

}  // namespace

Reply ringPayloadSummaryByBlockHash(Server& s, const Hash32& hash, bool includeRaw) {
  auto sum = payloadSummary(s, hash);
  if (!sum) return std::unexpected(sum.error());
  return summaryTree(std::move(*sum), includeRaw);
}

Reply getxolunnativepayloadbyheight(Server& s, const Params& p) {
  const auto vals = p.Values();
  auto sum = summaryAtHeight(s, vals);
  if (!sum) return std::unexpected(sum.error());
  return summaryTree(std::move(*sum), includeRawParam(vals));
}

// Errors return before anything is appended to out; on success the object's text goes after
// whatever out already holds, such as the reply head that dispatch writes first.
TextReply getxolunnativepayloadbyheightText(Server& s, const Params& p, std::string* out) {
  const auto vals = p.Values();
  auto sum = summaryAtHeight(s, vals);
  if (!sum) return std::unexpected(sum.error());
  appendSummary(out, std::move(*sum), includeRawParam(vals));
  return {};
}

Reply getxolunnativepayloadbyblockhash(Server& s, const Params& p) {
  const auto vals = p.Values();
  if (vals.empty()) return std::unexpected(InvalidParams("missing blockhash"));
  std::optional<Hash32> hash;
  if (vals[0].is_string()) hash = trimmedHash(vals[0].get<std::string>());
  if (!hash) return std::unexpected(InvalidParams("bad blockhash"));
  return ringPayloadSummaryByBlockHash(s, *hash, includeRawParam(vals));
}

Reply getrawxolunnativetransactionconfirmed(Server& s, const Params& p) {
  const auto strs = p.Strings();
  if (strs.empty()) return std::unexpected(InvalidParams("missing txid"));
  // Strings() turns a non-string element into "", which is not 32 bytes, so [5] is answered with
  // "bad txid" and [] with "missing txid".
  const auto txid = trimmedHash(strs[0]);
  if (!txid) return std::unexpected(InvalidParams("bad txid"));
  std::optional<chain::RingTxLocation> loc;
  if (s.Chain != nullptr) {
    chain::ReaderLock lock(s.Chain->engineMu);
    auto r = s.Chain->LookupRingTransaction(*txid);
    if (r && r->has_value()) loc = **r;
  }
  if (!loc) return std::unexpected(InvalidParams("unknown confirmed xolunnative tx"));
  auto stored = underShared(s, [&] { return chain::LoadXolunNativeBlockPayloadRaw(s.DB, loc->Block); });
  // The index has placed the transaction in this block, so a missing or undecodable payload from
  // here on is reported as the node's failure (Internal), not the caller's (InvalidParams).
  if (!stored || !stored->has_value()) {
    return std::unexpected(Internal("missing xolunnative payload for confirmed tx"));
  }
  const Bytes& payload = **stored;
  auto decoded = chain::DecodeRingBlockPayload(payload);
  // Pos comes from the index and not from this payload, so it is checked against the decoded list
  // before it is used as a subscript.
  if (!decoded || loc->Pos >= decoded->size()) {
    return std::unexpected(Internal("bad xolunnative payload for confirmed tx"));
  }
  const auto& tx = (*decoded)[loc->Pos];
  const Bytes full = tx.SerializeFull();
  json::Value out = json::Value::object();
  out["blockhash"] = HexEncode(loc->Block);
  out["height"] = loc->Height;
  // Size and hash are of the block's whole payload; "raw" and "raw_len" below are of the one
  // transaction, with raw_len in bytes, half the length of raw.
  out["payload_bytes"] = payload.size();
  out["payload_hash"] = chain::RingPayloadCommitmentHexFromRaw(payload);
  out["pos"] = loc->Pos;
  out["raw"] = HexEncode(full);
  out["raw_len"] = full.size();
  out["txid"] = HexEncode(*txid);
  out["wtxid"] = HexEncode(tx.WTxID());
  out["xolunnative_hash"] = HexEncode(tx.XolunNativeHash());
  return out;
}

}  // namespace kwo::rpc
