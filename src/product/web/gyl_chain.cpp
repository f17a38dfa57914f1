/*
 * Turns a node's raw blocks, its fee estimate and the store's public transfer rows into the chain
 * summary and its JSON. buildGylChainResponse drives the work: it clamps the window, loads blocks
 * on several threads, links neighbours, then derives statistics and from those the candidates.
 * Linking needs the list newest first and must come before the statistics, which average the
 * intervals it sets. A block that cannot be decoded becomes a metadata-only row, while a failed
 * call leaves its row out. GylSummaryCache stands around the whole build and shares one answer per
 * window between concurrent requests.
 */
#include "product/web/gyl_chain.h"

#include <algorithm>
#include <atomic>
#include <charconv>
#include <climits>
#include <cmath>
#include <thread>

#include "base/hex.h"
#include "base/strings.h"
#include "base/timefmt.h"
#include "wire/tx.h"

namespace kwo::product::web {

namespace {

inline const ErrorId ErrEmptyRawBlock{"empty raw block"};
inline const ErrorId ErrHashRequired{"hash required"};

// Leaves the key out entirely when present is false, so a reader of the JSON cannot tell a zero or
// empty value from an unknown one.
template <class T>
void putIf(json::Value& o, const char* k, const T& v, bool present) {
  if (present) o[k] = v;
}

// The previous output of a coinbase input: it spends nothing, which is written as an all-zero hash
// together with the highest index. Both parts must match.
bool isNullReference(const wire::OutPoint& p) {
  return p.Index == 0xFFFFFFFFu && std::all_of(p.Hash.begin(), p.Hash.end(), [](uint8_t b) { return b == 0; });
}

double clampTo(double v, double lo, double hi) { return std::min(std::max(v, lo), hi); }

// Rounded half away from zero, then held to lo..hi.
int64_t roundedHint(double v, int64_t lo, int64_t hi) {
  const double r = std::round(v);
  // The range is tested before the cast because converting an out-of-range double to an integer is
  // undefined. The negated comparison also sends NaN to lo.
  if (!(r >= double(lo))) return lo;
  if (r > double(hi)) return hi;
  return int64_t(r);
}

// Falls back to 300 s when no interval could be measured, which keeps the division in
// buildGylCandidates away from zero.
double referenceInterval(const GylStats& s) { return s.avgIntervalSec > 0 ? s.avgIntervalSec : 300.0; }

}  // namespace

// ---- Answer shapes ----

json::Value ToJSON(const GylTxSummary& t) {
  json::Value o = json::Value::object();
  o["txid"] = t.txid;
  o["kind"] = t.kind;
  o["version"] = t.version;
  o["inputs"] = t.inputs;
  o["outputs"] = t.outputs;
  o["weight"] = t.weight;
  o["memo_hint"] = t.memoHint;
  o["witness"] = t.witness;
  o["coinbase"] = t.coinbase;
  return o;
}

json::Value ToJSON(const GylBlockSummary& b) {
  json::Value o = json::Value::object();
  o["height"] = b.height;
  o["hash"] = b.hash;
  putIf(o, "prev_hash", b.prevHash, !b.prevHash.empty());
  o["time_unix"] = b.timeUnix;
  o["tx_count"] = b.txCount;
  o["weight"] = b.weight;
  o["bits"] = b.bits;
  o["nonce"] = b.nonce;
  putIf(o, "coinbase_txid", b.coinbaseTxid, !b.coinbaseTxid.empty());
  // Zero stands for no measured gap: the oldest block of a list has no older neighbour, and a
  // block may be stamped no later than the one before it.
  putIf(o, "interval_sec", b.intervalSec, b.intervalSec != 0);
  o["approx_size"] = b.approxSize;
  putIf(o, "parse_error", b.parseError, !b.parseError.empty());
  if (!b.transactions.empty()) {
    json::Value txs = json::Value::array();
    for (const auto& t : b.transactions) txs.push_back(ToJSON(t));
    o["transactions"] = std::move(txs);
  }
  o["busy_score"] = b.busyScore;
  putIf(o, "privacy_note", b.privacyNote, !b.privacyNote.empty());
  putIf(o, "confirmation_of", b.confirmationOf, !b.confirmationOf.empty());
  return o;
}

json::Value ToJSON(const GylStats& s) {
  json::Value o = json::Value::object();
  o["height"] = s.height;
  putIf(o, "best_hash", s.bestHash, !s.bestHash.empty());
  o["avg_interval_sec"] = s.avgIntervalSec;
  o["avg_tx_per_block"] = s.avgTxPerBlock;
  o["avg_weight"] = s.avgWeight;
  putIf(o, "mempool_bytes", s.mempoolBytes, s.mempoolBytes != 0);
  putIf(o, "fee_per_kb", s.feePerKB, s.feePerKB != 0);
  putIf(o, "fee_final_per_kb", s.feeFinalPerKB, s.feeFinalPerKB != 0);
  putIf(o, "congestion_mult", s.congestionMult, s.congestionMult != 0);
  o["health"] = s.health;
  o["last_block_age_sec"] = s.lastBlockAgeSec;
  o["public_tx_visible"] = s.publicTxVisible;
  o["privacy_safe_summary"] = "Only privacy-safe block metadata and tx fingerprints are shown here.";
  o["health_mapping_marker"] = "KWO_R1C19D_V3_GYL_HEALTH_READY_MAPPING=1";
  return o;
}

json::Value ToJSON(const GylCandidate& c) {
  json::Value o = json::Value::object();
  o["id"] = c.id;
  o["label"] = c.label;
  o["phase"] = c.phase;
  o["progress"] = c.progress;
  o["tx_hint"] = c.txHint;
  o["radius"] = c.radius;
  o["cue"] = c.cue;
  o["accent_tone"] = c.accentTone;
  return o;
}

json::Value ToJSON(const GylRecentTransfer& t) {
  json::Value o = json::Value::object();
  putIf(o, "txid", t.txid, !t.txid.empty());
  o["state"] = t.state;
  putIf(o, "last_status", t.lastStatus, !t.lastStatus.empty());
  putIf(o, "confirmed_unix", t.confirmedUnix, t.confirmedUnix != 0);
  putIf(o, "updated_unix", t.updatedUnix, t.updatedUnix != 0);
  o["privacy_caption"] = t.privacyCaption;
  return o;
}

// Candidates and blocks are written as arrays even when empty, so a client can loop over them
// without a test. The recent_transfers key is missing both when there are no rows and when the
// store could not be read.
json::Value ToJSON(const GylChainResponse& r) {
  json::Value o = json::Value::object();
  o["chain_name"] = "KWO Gyl Chain";
  o["window"] = r.window;
  o["generated_at"] = FormatRFC3339Nano(r.generatedAt);
  o["stats"] = ToJSON(r.stats);
  json::Value cands = json::Value::array();
  for (const auto& c : r.candidates) cands.push_back(ToJSON(c));
  o["candidates"] = std::move(cands);
  json::Value blocks = json::Value::array();
  for (const auto& b : r.blocks) blocks.push_back(ToJSON(b));
  o["blocks"] = std::move(blocks);
  if (!r.recentTransfers.empty()) {
    json::Value rows = json::Value::array();
    for (const auto& t : r.recentTransfers) rows.push_back(ToJSON(t));
    o["recent_transfers"] = std::move(rows);
  }
  return o;
}

// ---- Request values ----

std::optional<int64_t> parseDecimalInt64(std::string_view s) {
  // std::from_chars accepts a leading minus but not a plus, so one plus is dropped first.
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  if (s.empty() || s.front() == '+') return std::nullopt;
  int64_t v = 0;
  const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v, 10);
  // The parse must end exactly at the end of the text: "12x" is refused although its digits are
  // valid, and a value beyond 64 bits comes back as an error code.
  if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  return v;
}

int gylRequestedWindow(std::string_view raw) {
  auto v = parseDecimalInt64(TrimSpace(raw));
  if (!v) return kGylDefaultWindow;
  // Held to a small range before narrowing to int; otherwise 4294967346 would wrap to 50 instead
  // of ending at the largest window. Negative values become -1, which gylClampWindow replaces with
  // the default.
  return int(std::clamp<int64_t>(*v, -1, 1'000'000));
}

int gylClampWindow(int window) {
  // Runs before the clamp so that 0 gives 48 and not the minimum, while 5 gives 12 and 500 gives
  // 120.
  if (window < 1) window = kGylDefaultWindow;
  return std::clamp(window, kGylMinWindow, kGylMaxWindow);
}

// ---- Decoding ----

Result<GylBlockSummary> parseGylBlockRaw(std::string_view rawHex) {
  // Any failure here, from blank text to a malformed block, is returned as an error; the two load
  // methods turn it into a metadata-only row.
  const std::string_view text = TrimSpace(rawHex);
  if (text.empty()) return Fail(Error(ErrEmptyRawBlock));
  Bytes raw = KWO_TRY(HexDecode(text));
  wire::BlockV1 blk = KWO_TRY(wire::ParseBlockV1(raw));
  GylBlockSummary out;
  out.privacyNote = std::string(kGylPrivacyNote);
  out.prevHash = HexEncode(blk.Header.PrevHash);
  out.timeUnix = int64_t(blk.Header.Time);
  out.txCount = int64_t(blk.Txns.size());
  out.weight = blk.Weight();
  out.bits = blk.Header.Bits;
  out.nonce = blk.Header.Nonce;
  out.approxSize = int64_t(raw.size());
  out.transactions.reserve(blk.Txns.size());
  for (const wire::TxV1& tx : blk.Txns) {
    GylTxSummary t;
    t.txid = HexEncode(tx.TxID());
    bool items = false, ext = false;
    for (const wire::TxIn& in : tx.TxIn) {
      items = items || !in.Witness.empty();
      ext = ext || !in.WitnessExt.empty();
    }
    // The size test comes first, so TxIn[0] is never read from a transaction without inputs.
    const bool reward = tx.TxIn.size() == 1 && isNullReference(tx.TxIn[0].PreviousOutPoint);
    if (reward) {
      t.kind = "reward";
      t.coinbase = true;
      out.coinbaseTxid = t.txid;
    } else {
      // Either form of witness data on any input is enough to call the transaction shielded.
      t.kind = items || ext ? "shielded" : "transfer";
    }
    t.version = tx.Version;
    t.inputs = int64_t(tx.TxIn.size());
    t.outputs = int64_t(tx.TxOut.size());
    t.weight = tx.Weight();
    // Narrower than the witness flag: only the extension data counts here, not plain witness
    // items.
    t.memoHint = ext;
    t.witness = items || ext;
    out.transactions.push_back(std::move(t));
  }
  // Ten transactions with a block weight of 500000 score 6.5 + 2 = 8.5; a nearly empty block still
  // shows 0.5.
  out.busyScore = clampTo(0.65 * double(out.txCount) + double(out.weight) / 250000.0, 0.5, 99);
  return out;
}

GylBlockSummary gylMetadataOnly(int64_t height, std::string_view hash, const Error& err) {
  GylBlockSummary b;
  b.height = height;
  b.hash = std::string(TrimSpace(hash));
  b.parseError = err.message();
  b.privacyNote = std::string(kGylMetadataOnlyNote);
  return b;
}

// Expects newest first. The last block has no older neighbour in the list and keeps interval 0 and
// no confirmed hash. Writing the bound as i + 1 keeps an empty list from wrapping the unsigned
// size.
void linkGylBlocks(std::vector<GylBlockSummary>& blocks) {
  for (size_t i = 0; i + 1 < blocks.size(); ++i) {
    const GylBlockSummary& older = blocks[i + 1];
    // Block times are set by miners and may run backwards, so a negative gap is held at 0.
    blocks[i].intervalSec = std::max<int64_t>(0, blocks[i].timeUnix - older.timeUnix);
    blocks[i].confirmationOf = older.hash;
  }
}

namespace {

// A member that is absent or null leaves the value as it was; any other type is a decode error.
// Integers must be written as integers: a float of any size is refused, never cast.
Status readInt(const nlohmann::json& o, const char* k, int64_t& out) {
  auto it = o.find(k);
  if (it == o.end() || it->is_null()) return Ok();
  // An unsigned value above INT64_MAX, such as 9223372036854775808, would turn negative in the
  // cast and is refused instead.
  if (it->is_number_integer() && !(it->is_number_unsigned() && it->get<uint64_t>() > uint64_t(INT64_MAX))) {
    out = it->get<int64_t>();
    return Ok();
  }
  return Fail(Error(std::string("rpc result: ") + k + " is not a 64-bit integer"));
}

Status readText(const nlohmann::json& o, const char* k, std::string& out) {
  auto it = o.find(k);
  if (it == o.end() || it->is_null()) return Ok();
  if (!it->is_string()) return Fail(Error(std::string("rpc result: ") + k + " is not a string"));
  out = it->get<std::string>();
  return Ok();
}

}  // namespace

// Missing members keep their defaults. A reply without raw therefore still decodes here and fails
// later in parseGylBlockRaw as an empty raw block.
Result<GylBlockReply> decodeGylBlockReply(const nlohmann::json& result) {
  if (!result.is_object()) return Fail(Error("rpc result: getblockbyheight reply is not an object"));
  GylBlockReply r;
  KWO_TRY(readInt(result, "height", r.height));
  KWO_TRY(readText(result, "hash", r.hash));
  KWO_TRY(readText(result, "raw", r.raw));
  return r;
}

Result<GylFeeEstimate> decodeGylFeeEstimate(const nlohmann::json& result) {
  if (!result.is_object()) return Fail(Error("rpc result: estimatefee reply is not an object"));
  GylFeeEstimate f;
  KWO_TRY(readInt(result, "fee_per_kb", f.feePerKB));
  // The quote is optional: without it the mempool size, final fee and congestion stay 0 and ToJSON
  // omits them.
  if (auto q = result.find("fee_quote"); q != result.end() && !q->is_null()) {
    if (!q->is_object()) return Fail(Error("rpc result: fee_quote is not an object"));
    KWO_TRY(readInt(*q, "mempool_bytes", f.mempoolBytes));
    KWO_TRY(readInt(*q, "final_per_kb", f.finalPerKB));
    if (auto it = q->find("congestion_mult"); it != q->end() && !it->is_null()) {
      if (!it->is_number()) return Fail(Error("rpc result: congestion_mult is not a number"));
      f.congestionMult = it->get<double>();
    }
  }
  // JSON cannot express infinity or NaN; 0 makes ToJSON leave the key out.
  if (!std::isfinite(f.congestionMult)) f.congestionMult = 0;
  return f;
}

// ---- Statistics and candidates ----

GylStats buildGylStats(uint64_t height, std::string_view bestHash, const std::vector<GylBlockSummary>& blocks,
                       const GylFeeEstimate& fee, std::chrono::system_clock::time_point now) {
  GylStats s;
  s.height = height;
  s.bestHash = std::string(TrimSpace(bestHash));
  // Returns before the averages, which divide by the number of blocks, and before blocks.front().
  // The fee fields stay 0 on this path.
  if (blocks.empty()) {
    s.health = "degraded";
    return s;
  }
  double txSum = 0, weightSum = 0, intervalSum = 0;
  int64_t intervals = 0;
  for (const GylBlockSummary& b : blocks) {
    txSum += double(b.txCount);
    weightSum += double(b.weight);
    s.publicTxVisible += int64_t(b.transactions.size());
    // Skips blocks without a measured gap, and block 1, whose gap reaches back to block 0. The
    // average divides by the intervals counted here, not by the number of blocks.
    if (b.intervalSec > 0 && b.height > 1) {
      intervalSum += double(b.intervalSec);
      ++intervals;
    }
  }
  s.avgIntervalSec = intervals > 0 ? intervalSum / double(intervals) : 0;
  s.avgTxPerBlock = txSum / double(blocks.size());
  s.avgWeight = weightSum / double(blocks.size());
  s.feePerKB = fee.feePerKB;
  s.mempoolBytes = fee.mempoolBytes;
  s.feeFinalPerKB = fee.finalPerKB;
  s.congestionMult = fee.congestionMult;
  const auto newest = std::chrono::system_clock::time_point(std::chrono::seconds(blocks.front().timeUnix));
  // A newest block stamped ahead of this machine's clock gives age 0 rather than a negative one.
  s.lastBlockAgeSec = std::max(0.0, std::chrono::duration<double>(now - newest).count());
  if (height < 3) {
    s.health = "initializing";
    return s;
  }
  // The fixed floors keep fast chains from looking unwell after a short pause. With a 300 s
  // average, three intervals are only 900 s, so healthy lasts to 1920 s and watching to 3840 s;
  // with 1000 s the limits are 3000 s and 6000 s. Without a best hash the state is at best
  // watching.
  const double a = referenceInterval(s);
  if (!s.bestHash.empty() && s.lastBlockAgeSec <= std::max(3 * a, 1920.0))
    s.health = "healthy";
  else if (s.lastBlockAgeSec <= std::max(6 * a, 3840.0))
    s.health = "watching";
  else
    s.health = "slow";
  return s;
}

std::vector<GylCandidate> buildGylCandidates(const GylStats& stats) {
  // Age of the newest block in units of the usual interval. With a 600 s average and an age of 300
  // s, r is 0.5: the active row is compressing at progress 0.5, the queued one stands at 0.275 and
  // the shadow at 0.125. The cap lies above 1 so the active transaction hint can keep growing
  // after its progress is full.
  const double r = clampTo(stats.lastBlockAgeSec / referenceInterval(stats), 0, 1.35);
  const double t = stats.avgTxPerBlock;
  GylCandidate active{"gyl-active", "Active gyl", "", clampTo(r, 0, 1), roundedHint((0.6 + r) * t, 1, 64), 108, "", ""};
  if (r < 0.25) {
    active.phase = "collecting", active.cue = "The active gyl is absorbing fresh transactions.", active.accentTone = "cyan";
  } else if (r < 0.55) {
    active.phase = "compressing";
    active.cue = "The gyl is compressing candidate transactions into a mineable core.";
    active.accentTone = "violet";
  } else if (r < 0.9) {
    active.phase = "mining", active.cue = "Hashing pressure is rising inside the active gyl.", active.accentTone = "gold";
  } else {
    active.phase = "sealing";
    active.cue = "The gyl is close to sealing and joining the visible chain.";
    active.accentTone = "mint";
  }
  return {
      active,
      {"gyl-next", "Queued gyl", "calibrating", clampTo(0.55 * r, 0, 1), roundedHint(0.8 * t, 1, 48), 86,
       "A secondary gyl is being shaped as the next visible candidate.", "violet"},
      {"gyl-shadow", "Shadow gyl", "cooldown", clampTo(0.25 * r, 0, 1), roundedHint(0.45 * t, 1, 32), 68,
       "A shadow gyl retains the chain rhythm for replay and monitoring.", "cyan"},
  };
}

GylRecentTransfer gylRecentTransferOf(const store::Transfer& t) {
  GylRecentTransfer out;
  out.txid = std::string(TrimSpace(t.TxID));
  out.state = t.State;
  out.lastStatus = t.LastStatus;
  const auto unixOf = [](store::Time tp) -> int64_t {
    // A default time marks an event that has not been recorded; as 0 it is dropped by ToJSON.
    if (tp == store::Time{}) return 0;
    return std::chrono::duration_cast<std::chrono::seconds>(tp.time_since_epoch()).count();
  };
  out.confirmedUnix = unixOf(t.ConfirmedAt);
  out.updatedUnix = unixOf(t.UpdatedAt);
  if (t.State == "pending" || t.State == "preparing")
    out.privacyCaption = "Private transfer \u2022 routing in progress";
  else if (t.State == "confirmed")
    out.privacyCaption = "Private transfer \u2022 settled, accounts hidden";
  else
    out.privacyCaption = "Private transfer \u2022 accounts hidden";
  return out;
}

// ---- Node and store ----

Result<GylBlockSummary> GylChainSource::loadGylBlockByHeight(int64_t height) {
  nlohmann::json raw;
  // A failed call or a malformed reply is an error of the load itself, unlike a block that arrives
  // but does not decode, which still gives a row.
  KWO_TRY(svc_.rpc().Call(ctx_(), "getblockbyheight", nlohmann::json::array({height}), &raw));
  GylBlockReply reply = KWO_TRY(decodeGylBlockReply(raw));
  auto row = parseGylBlockRaw(reply.raw);
  if (!row) return gylMetadataOnly(height, reply.hash, row.error());
  // A raw block does not state its own height or hash, so both are taken from the reply around it.
  row->height = reply.height;
  row->hash = std::string(TrimSpace(reply.hash));
  return row;
}

Result<GylBlockSummary> GylChainSource::loadGylBlockByHash(std::string_view hashText) {
  const std::string hash(TrimSpace(hashText));
  if (hash.empty()) return Fail(Error(ErrHashRequired));
  std::string rawHex;
  KWO_TRY(svc_.rpc().CallInto(ctx_(), "getblock", nlohmann::json::array({hash}), rawHex));
  auto row = parseGylBlockRaw(rawHex);
  if (!row) return gylMetadataOnly(0, hash, row.error());
  row->hash = hash;
  nlohmann::json header;
  // The getblock reply is only the hex text, so the height needs a second call. It is a bonus:
  // when that call fails the row is still returned, with height 0.
  if (svc_.rpc().Call(ctx_(), "getblockheader", nlohmann::json::array({hash}), &header) && header.is_object()) {
    int64_t height = 0;
    if (readInt(header, "height", height)) row->height = height;
  }
  return row;
}

Result<std::vector<GylRecentTransfer>> GylChainSource::buildRecentGylTransfers(int64_t limit) {
  std::vector<store::Transfer> rows = KWO_TRY(svc_.Store().ListRecentPublicTransfers(limit));
  std::vector<GylRecentTransfer> out;
  out.reserve(rows.size());
  for (const store::Transfer& t : rows) out.push_back(gylRecentTransferOf(t));
  return out;
}

Result<GylChainResponse> GylChainSource::buildGylChainResponse(int window) {
  GylChainResponse out;
  out.window = gylClampWindow(window);
  // The one call whose failure ends the build, since every height is counted from it. A failed
  // best hash, fee estimate, block load or store read only leaves its part blank.
  uint64_t newest = KWO_TRY(svc_.rpc().GetBlockCount(ctx_()));
  std::string best;
  (void)svc_.rpc().CallInto(ctx_(), "getbestblockhash", nlohmann::json::array(), best);  // blank when it fails
  GylFeeEstimate fee;
  nlohmann::json feeRaw;
  if (svc_.rpc().Call(ctx_(), "estimatefee", nlohmann::json::array(), &feeRaw)) {
    if (auto f = decodeGylFeeEstimate(feeRaw)) fee = *f;
  }

  // Heights newest first; each slot is filled by whichever worker takes it, so the order is the
  // heights' order however the loads interleave.
  const uint64_t span = std::min<uint64_t>(uint64_t(out.window), newest + 1);
  // Heights run from newest down to 0, which makes newest + 1 blocks: with newest 4 and a window
  // of 48 there are five slots, and newest - i cannot go below zero.
  std::vector<std::optional<GylBlockSummary>> slots(span);
  // Each fetch hands out an index once, so no two workers write the same slot and the slots need
  // no lock. The context source and the RPC client are called from several threads at once and
  // must allow it.
  std::atomic<size_t> next{0};
  auto work = [&] {
    for (size_t i = next++; i < span; i = next++) {
      auto b = loadGylBlockByHeight(int64_t(newest - i));
      if (b) slots[i] = std::move(*b);
    }
  };
  {
    // The vector's closing scope joins the threads, so all slots are filled before they are read
    // below. The calling thread works too, hence one thread fewer than n is started.
    std::vector<std::jthread> workers;
    const size_t n = std::min<size_t>(kGylParallelLoads, span);
    for (size_t w = 1; w < n; ++w) workers.emplace_back(work);
    work();
  }
  for (auto& s : slots)
    if (s) out.blocks.push_back(std::move(*s));
  linkGylBlocks(out.blocks);

  // One clock reading serves both the block age and the answer's timestamp, which the cache later
  // uses as the build time.
  out.generatedAt = svc_.clock().Now();
  out.stats = buildGylStats(newest, best, out.blocks, fee, out.generatedAt);
  out.candidates = buildGylCandidates(out.stats);
  if (auto rows = buildRecentGylTransfers(kGylTransferLimit)) out.recentTransfers = std::move(*rows);
  return out;
}

// ---- Reuse of built summaries ----

Result<GylChainResponse> GylSummaryCache::Get(int window, std::chrono::system_clock::time_point now,
                                              const Builder& build) {
  {
    MutexLock lock(mu_);
    // Creates the slot on first use, and slots are not removed, so callers should pass a clamped
    // window. A map reference stays valid while other windows are added during the wait.
    Slot& s = slots_[window];
    if (s.building) {
      // The generation lets a waiter leave even if a further build of the same window has begun
      // before it wakes; watching the flag alone would make it wait again.
      const uint64_t gen = s.generation;
      while (s.building && s.generation == gen) lock.Wait(cv_);
      if (s.last) return *s.last;
    }
    // Only a success is reused, and 2 s is already too old. A time before builtAt forces a new
    // build, because a negative age would otherwise count as fresh.
    if (s.last && *s.last && now >= s.builtAt && now - s.builtAt < kGylSummaryReuse) return *s.last;
    s.building = true;
  }
  // Runs without the lock, so requests for other windows are not held up by a slow node.
  Result<GylChainResponse> built = build();
  MutexLock lock(mu_);
  Slot& s = slots_[window];
  s.building = false;
  ++s.generation;
  // An error is stored too, for the requests waiting on this build; the reuse test above passes
  // over it for later ones.
  s.last = built;
  // The answer's own time is used because now was taken before the build, whose duration would eat
  // into the reuse period.
  s.builtAt = built ? built->generatedAt : now;
  // Waiters for every window share one condition variable, so waking a single one could pick a
  // request for another window.
  cv_.notify_all();
  return built;
}

}  // namespace kwo::product::web
