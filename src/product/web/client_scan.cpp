#include "product/web/client_scan.h"

#include <charconv>

#include "base/strings.h"
#include "product/store/public_value.h"
#include "product/web/answer.h"
#include "product/web/front.h"
#include "rpcclient/client.h"

namespace kwo::product::web {
namespace {

using store::PublicValue;

constexpr std::string_view kRequestedStartMember = "\n  \"requested_start\": ";

PublicValue scalar(json::Value v) { return PublicValue::Scalar(std::move(v)); }

// One record with its members in the node client's order, texts as the node sent them.
json::Value outputRecordJSON(const rpcclient::OutputRecord& rec) {
  json::Value o = json::Value::object();
  o["gidx"] = rec.GIDX;
  o["height"] = rec.Height;
  o["txid"] = rec.TxID;
  o["vout"] = rec.Vout;
  o["one_time_pub"] = rec.OneTimePub;
  o["commitment"] = rec.Commitment;
  o["ecdh_info"] = rec.ECDHInfo;
  return o;
}

// Asks the node for the window and encodes the whole answer once; the requested start is the one
// member left out, to be filled per request.
Result<std::shared_ptr<const OutputFeedWindow>> buildWindow(Front& f, const http::Request& r, uint64_t aligned) {
  // The feed is public: its node calls never outlast the public limit, and end with the client.
  const Context ctx = f.publicNodeCallContext(r);
  std::string bestHash;
  if (auto hint = f.svc().rpc().GetWalletSyncHint(ctx)) bestHash = hint->BestBlockHash;  // a failed hint only blanks the hash
  auto range = KWO_TRY(f.svc().rpc().GetOutputsRange(ctx, aligned, kOutputFeedWindow));

  json::Value outputs = json::Value::array();
  outputs.get_ref<json::Value::array_t&>().reserve(range.Outputs.size());
  for (const rpcclient::OutputRecord& rec : range.Outputs) outputs.push_back(outputRecordJSON(rec));

  PublicValue::Map m;
  m["mode"] = scalar("public_fixed_window_encrypted_output_feed");
  m["server_secret_storage"] = scalar("none");
  m["wallet_bound"] = scalar(false);
  m["address_bound"] = scalar(false);
  m["fixed_window_size"] = scalar(kOutputFeedWindow);
  m["requested_start"] = scalar(0);
  m["aligned_start"] = scalar(aligned);
  m["start"] = scalar(range.Start);
  m["limit"] = scalar(range.Limit);
  m["total_outs"] = scalar(range.TotalOuts);
  m["tip_height"] = scalar(range.TipHeight);
  m["best_blockhash"] = scalar(bestHash);
  m["authorization_scope"] = scalar("public encrypted notes only; client decrypts locally");
  m["wallet_scanning_privacy_model"] = scalar("fixed-window feed; no wallet_id, no address, no wallet_auth_token");
  m["scan_public_window_marker"] = scalar("KWO_SCAN_PUBLIC_WINDOW_FEED_R1F=1");
  // A declared list of records: the sanitiser passes it on untouched.
  m["outputs"] = PublicValue::Record(std::move(outputs));

  http::Response w;
  writeJSON(w, 200, PublicValue::Of(std::move(m)));
  // The requested start follows the records in the sorted answer, so the last occurrence at the
  // top level's indentation is the member.
  const size_t at = w.body.rfind(kRequestedStartMember);
  if (at == std::string::npos) return Fail(Error("output feed answer lost its requested_start member"));
  const size_t value = at + kRequestedStartMember.size();
  auto win = std::make_shared<OutputFeedWindow>();
  win->beforeRequestedStart = w.body.substr(0, value);
  win->afterRequestedStart = w.body.substr(value + 1);  // past the "0"
  return std::shared_ptr<const OutputFeedWindow>(std::move(win));
}

}  // namespace

uint64_t parseOutputFeedStart(std::string_view text) {
  const std::string_view t = TrimSpace(text);
  uint64_t v = 0;
  const auto [end, ec] = std::from_chars(t.data(), t.data() + t.size(), v);
  if (t.empty() || ec != std::errc() || end != t.data() + t.size()) return 0;
  return v;
}

std::string OutputFeedWindow::Body(uint64_t requestedStart) const {
  std::string out;
  const std::string n = std::to_string(requestedStart);
  out.reserve(beforeRequestedStart.size() + n.size() + afterRequestedStart.size());
  out.append(beforeRequestedStart).append(n).append(afterRequestedStart);
  return out;
}

void OutputFeedCache::touch(uint64_t aligned, Slot& s) {
  recent_.erase(s.lru);
  recent_.push_front(aligned);
  s.lru = recent_.begin();
}

void OutputFeedCache::evict() {
  auto it = recent_.end();
  while (slots_.size() > kOutputFeedCachedWindows && it != recent_.begin()) {
    --it;
    auto slot = slots_.find(*it);
    if (slot->second->building) continue;  // its waiters hold it
    slots_.erase(slot);
    it = recent_.erase(it);
  }
}

Result<std::shared_ptr<const OutputFeedWindow>> OutputFeedCache::Get(uint64_t aligned,
                                                                     std::chrono::system_clock::time_point now,
                                                                     const Builder& build,
                                                                     const std::function<bool()>& builderGone) {
  std::shared_ptr<Slot> s;
  {
    MutexLock lock(mu_);
    auto found = slots_.find(aligned);
    if (found == slots_.end()) {
      recent_.push_front(aligned);
      s = std::make_shared<Slot>();
      s->lru = recent_.begin();
      slots_.emplace(aligned, s);
      evict();
    } else {
      s = found->second;
      touch(aligned, *s);
    }
    for (;;) {
      if (s->building) {
        const uint64_t gen = s->generation;
        while (s->building && s->generation == gen) lock.Wait(cv_);
        // The outcome of the call waited for, unless its own client's departure ended it.
        if (s->last && (*s->last || !s->lastRetryable)) return *s->last;
        continue;
      }
      if (s->last && *s->last && now >= s->builtAt && now - s->builtAt < kOutputFeedReuse) return *s->last;
      break;
    }
    s->building = true;
  }
  Result<std::shared_ptr<const OutputFeedWindow>> built = build();
  const bool retryable = !built && builderGone();
  MutexLock lock(mu_);
  s->building = false;
  ++s->generation;
  s->last = built;
  s->lastRetryable = retryable;
  if (built) s->builtAt = now;
  cv_.notify_all();
  evict();
  return built;
}

http::Response handleClientScanOutputs(Front& f, http::Request& r) {
  http::Response w;
  if (r.Method() != "GET") {
    writeErr(w, 405, "method not allowed");
    return w;
  }
  const uint64_t start = parseOutputFeedStart(r.QueryValue("start"));
  const uint64_t aligned = alignOutputFeedStart(start);
  auto win = f.outputFeed().Get(
      aligned, f.svc().clock().Now(), [&] { return buildWindow(f, r, aligned); }, [&] { return r.Ctx().Done(); });
  if (!win) {
    writeErr(w, 502, win.error().message());
    return w;
  }
  w.status = 200;
  w.headers.emplace_back("Content-Type", "application/json");
  w.body = (*win)->Body(start);
  return w;
}

}  // namespace kwo::product::web
