// The node dashboard (dashboard.h).
#include "cmd/kwo/dashboard.h"

#include <algorithm>
#include <charconv>
#include <chrono>
#include <fstream>
#include <sstream>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/gofmt.h"
#include "base/hex.h"
#include "base/json_read.h"
#include "base/strings.h"
#include "base/timefmt.h"
#include "chain/engine_lock.h"
#include "cmd/kwo/genesis_flow.h"
#include "cmd/kwo/pool_cmd.h"
#include "httpclient/client.h"
#include "kwopool/pool.h"
#include "mempool/transparent.h"
#include "p2p/node.h"

namespace kwo::cmd {

namespace {

constexpr std::string_view kJSONType = "application/json; charset=utf-8";
constexpr std::string_view kHTMLType = "text/html; charset=utf-8";
constexpr const char* kPoolMarker = "KWO_POOL_PPLNS_WEIGHTED_ACCOUNTING_R1C4=1";

http::Response answer(int status, std::string_view type, std::string body) {
  http::Response r;
  r.status = status;
  if (!type.empty()) r.headers.emplace_back("Content-Type", std::string(type));
  r.body = std::move(body);
  return r;
}
http::Response writeJSON(const json::Value& v, int status = 200) {
  return answer(status, kJSONType, dashboardJSON(v));
}
http::Response writeErrMsg(std::string_view msg) {
  json::Value v = json::Value::object();
  v["error"] = std::string(msg);
  return writeJSON(v, 400);
}
http::Response writeErr(const Error& e) { return writeErrMsg(e.message()); }
http::Response emptyAnswer(int status) { return answer(status, "", ""); }

// {"error": msg, "ok": false} with the given status.
http::Response notOK(std::string_view msg, int status) {
  json::Value v = json::Value::object();
  v["error"] = std::string(msg);
  v["ok"] = false;
  return writeJSON(v, status);
}

int unhex(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Decodes form encoding: plus becomes a space and %XX one byte. A percent sign without two hex
// digits after it stays as it is, so a%2Fb+c%zz gives a/b c%zz.
std::string queryUnescape(std::string_view s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '+') {
      out += ' ';
    } else if (s[i] == '%' && i + 2 < s.size() && unhex(s[i + 1]) >= 0 && unhex(s[i + 2]) >= 0) {
      out += char(unhex(s[i + 1]) * 16 + unhex(s[i + 2]));
      i += 2;
    } else {
      out += s[i];
    }
  }
  return out;
}

// The first value of name in the query; nullopt when absent.
std::optional<std::string> queryParam(std::string_view query, std::string_view name) {
  // Pairs are split before they are decoded, so an encoded %26 or %3D stays inside its name or
  // value. For n, the query a=1&n=5&n=9 gives 5, and a bare n gives an empty string rather than
  // nullopt.
  while (!query.empty()) {
    const size_t amp = query.find('&');
    const std::string_view pair = query.substr(0, amp);
    query = amp == std::string_view::npos ? std::string_view() : query.substr(amp + 1);
    const size_t eq = pair.find('=');
    if (queryUnescape(pair.substr(0, eq)) != name) continue;
    return eq == std::string_view::npos ? std::string() : queryUnescape(pair.substr(eq + 1));
  }
  return std::nullopt;
}

// Takes a whole decimal number or nothing: empty text, trailing characters as in 20x, and values
// outside 64 bits all give nullopt.
std::optional<int64_t> parseInt(std::string_view s) {
  int64_t v = 0;
  if (s.empty()) return std::nullopt;
  if (s.front() == '+') s.remove_prefix(1);
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || p != s.data() + s.size()) return std::nullopt;
  return v;
}

// A JSON value of any shape written out again by the answer rules: members sorted, numbers as
// 64-bit floating-point values.
json::Value normalizeAny(const nlohmann::json& v) {
  if (v.is_object()) {
    json::Value o = json::Value::object();
    for (auto it = v.begin(); it != v.end(); ++it) o[it.key()] = normalizeAny(it.value());  // std::map: sorted
    return o;
  }
  if (v.is_array()) {
    json::Value a = json::Value::array();
    for (const auto& e : v) a.push_back(normalizeAny(e));
    return a;
  }
  // A double holds every integer exactly only up to 2^53, so larger ones may be shown rounded.
  if (v.is_number()) return v.get<double>();
  return json::Value::parse(v.dump());
}

// What head found. The defaults stand for a chain without a head; its height of -1 lies below
// every activation height from 0 up.
struct HeadView {
  bool missing = true;
  Hash32 hash{};
  int64_t height = -1;
};

// Answers the dashboard's HTTP requests from the chain, the node and files on disk. It keeps no
// state beyond the constant d_, so each answer is put together afresh. Serve picks the handler;
// head and coinbases read the chain under engineMu, and mempoolRows copies its rows under the
// mempool's own lock.
class Dashboard {
 public:
  explicit Dashboard(DashboardDeps d) : d_(std::move(d)) {}

  // Splits the target at the first question mark and compares the path byte for byte, undecoded.
  // The method plays no part here: submit, genesisRecord and genesisFetch check it themselves.
  // Unknown paths get the main page with status 200, not a 404.
  http::Response Serve(http::Request& req) {
    const std::string& target = req.Target();
    const size_t q = target.find('?');
    const std::string path = target.substr(0, q);
    std::string query = q == std::string::npos ? "" : target.substr(q + 1);
    if (const size_t h = query.find('#'); h != std::string::npos) query.resize(h);

    if (path == "/pool") return answer(200, kHTMLType, std::string(poolPageHTML()));
    if (path == "/api/status") return status();
    if (path == "/api/pool/status") return poolStatus();
    if (path == "/api/coinbases") return coinbases(query);
    if (path == "/genesis.json" || path == "/api/genesis.json") return genesisFile();
    if (path == "/api/sync") return sync();
    if (path == "/api/mempool") return mempoolRows(query);
    if (path == "/api/tx/submit") return submit(req);
    if (path == "/api/peers") return peers();
    if (path == "/api/relay_mesh") return relayMesh();
    if (path == "/api/genesis") return genesisRecord(req);
    if (path == "/api/genesis/fetch") return genesisFetch(req, query);
    return answer(200, kHTMLType, std::string(dashboardPageHTML()));
  }

 private:
  // Null when no getter was given or the getter returns none. Handlers ask for the node on each
  // request instead of storing it, and test for null before use.
  p2p::Node* node() const { return d_.GetNode ? d_.GetNode() : nullptr; }

  // Reads hash and height under one reader lock so that both belong to the same head. A zero hash
  // means there is no head yet; a hash without an index entry leaves missing false and height at
  // -1.
  Result<HeadView> head() const {
    HeadView v;
    chain::ReaderLock lock(d_.Chain->engineMu);
    const Hash32 h = KWO_TRY(d_.Chain->Head());
    if (h == Hash32{}) return v;
    v.missing = false;
    v.hash = h;
    auto bi = KWO_TRY(d_.Chain->GetBI(h));
    if (bi) v.height = bi->Height;
    return v;
  }

  http::Response status() {
    HeadView hv;
    if (auto h = head()) hv = *h;  // a failed read shows as no head
    json::Value relay = json::Value::object();
    int peerCount = 0, minPeers = 0;
    int64_t mempoolTxs = 0;
    json::Value seeds = json::Value::array();
    p2p::Node::RelayStatusView rs;
    if (p2p::Node* n = node()) {
      peerCount = n->PeerCount();
      minPeers = n->MinPeers;
      for (const auto& s : n->Seeds) seeds.push_back(s);
      rs = n->RelayStatus();
      if (n->MP) mempoolTxs = mempool::Stats(n->MP.get()).Txs;
    }
    relay["enabled"] = rs.enabled;
    relay["ok"] = rs.ok;
    relay["url"] = rs.url;

    json::Value tunnel = json::Value::object();
    if (d_.Tunnel) {
      auto [healthy, detail] = d_.Tunnel->Status();
      tunnel["detail"] = detail;
      tunnel["endpoints"] = json::SortedObject(d_.Tunnel->Endpoints());
      tunnel["healthy"] = healthy;
      tunnel["name"] = d_.Tunnel->Name();
    } else {
      tunnel["detail"] = "disabled";
      tunnel["endpoints"] = json::Value::object();
      tunnel["healthy"] = false;
      tunnel["name"] = "";
    }

    const params::Deployments& dep = d_.Params->Deploy;
    json::Value deploy = json::Value::object();
    deploy["kwo_height"] = dep.KWO;
    deploy["ring_height"] = dep.Ring;
    // A negative sunset means no end. With a sunset of 100, height 99 is still allowed and height
    // 100 isn't; without a head the height is -1, which counts as allowed.
    deploy["xolunnative_allowed"] = dep.XolunNativeSunset < 0 || hv.height < dep.XolunNativeSunset;
    deploy["xolunnative_sunset"] = dep.XolunNativeSunset;
    // Here a negative setting means never active, the opposite of the sunset. With 100 set, it
    // turns active at height 100 itself.
    deploy["xolunv3_active"] = dep.XolunV3 >= 0 && hv.height >= dep.XolunV3;
    deploy["xolunv3_height"] = dep.XolunV3;

    // Members are added in alphabetical order, as in the other answers built here; put new ones in
    // their place.
    json::Value v = json::Value::object();
    v["chain_id"] = d_.Params->ChainID;
    v["deploy"] = deploy;
    v["genesis_missing"] = hv.missing;
    v["head_le"] = HexEncode(hv.hash);
    v["height"] = hv.height;
    v["mempool_txs"] = mempoolTxs;
    v["min_peers"] = minPeers;
    v["net"] = d_.Params->Net;
    v["peer_count"] = peerCount;
    v["relay"] = relay;
    v["seeds"] = seeds;
    v["tunnel"] = tunnel;
    return writeJSON(v);
  }

  // The configuration is loaded again on each request. A load failure is reported as a disabled
  // pool with status 200, not as an HTTP error.
  http::Response poolStatus() {
    json::Value v = json::Value::object();
    auto cfg = kwopool::Load(d_.PoolPath);
    if (!cfg) {
      v["enabled"] = false;
      v["error"] = cfg.error().message();
      v["marker"] = kPoolMarker;
      v["path"] = d_.PoolPath;
      return writeJSON(v);
    }
    v["enabled"] = true;
    v["path"] = d_.PoolPath;
    v["status"] = cfg->Status().ToJSON();
    return writeJSON(v);
  }

  // Lists the first output of each recent block's first transaction, newest first. A missing n
  // means 20, a bad one is refused with 400, and a large one is cut to 200.
  http::Response coinbases(std::string_view query) {
    int64_t n = 20;
    if (auto s = queryParam(query, "n")) {
      auto parsed = parseInt(*s);
      if (!parsed || *parsed < 1) return writeErrMsg("bad n");
      n = std::min<int64_t>(*parsed, 200);
    }
    chain::Chain* ch = d_.Chain;
    Result<int64_t> tip = [&] {
      chain::ReaderLock lock(ch->engineMu);
      return ch->TipHeight();
    }();
    if (!tip) return writeErr(tip.error());
    json::Value rows = json::Value::array();
    // With a tip of 100 and n of 20 this visits heights 100 down to 81. The lower bound of 1
    // leaves out height 0 and makes the loop empty when the tip is 0 or less.
    for (int64_t h = *tip; h >= std::max<int64_t>(*tip - n + 1, 1); --h) {
      using Stored = std::optional<std::pair<Hash32, Bytes>>;
      // The lock is taken per block and released before parsing, so a long listing doesn't hold
      // off writers throughout. Hash and bytes are read under the same lock and therefore match;
      // between rows the chain may move on.
      Result<Stored> raw = [&]() -> Result<Stored> {
        chain::ReaderLock lock(ch->engineMu);
        const std::optional<Hash32> hash = KWO_TRY(ch->CanonHash(h));
        if (!hash) return Stored();
        std::optional<Bytes> bytes = KWO_TRY(ch->RawBlockBytes(*hash));
        if (!bytes) return Stored();
        return Stored(std::pair{*hash, std::move(*bytes)});
      }();
      if (!raw) return writeErr(raw.error());
      // A height without a canonical hash or stored bytes is skipped, so fewer than n rows may
      // come back.
      if (!*raw) continue;
      auto blk = wire::ParseBlockV1((*raw)->second);
      if (!blk) return writeErr(blk.error());
      if (blk->Txns.empty() || blk->Txns.front().TxOut.empty()) continue;
      const wire::TxV1& cb = blk->Txns.front();
      json::Value row = json::Value::object();
      row["block_hash_le"] = HexEncode((*raw)->first);
      row["height"] = h;
      row["spk_hex"] = HexEncode(cb.TxOut.front().ScriptPubKey);
      row["txid_le"] = HexEncode(cb.TxID());
      row["value"] = cb.TxOut.front().Value;
      row["vout"] = 0;
      rows.push_back(std::move(row));
    }
    json::Value v = json::Value::object();
    v["coinbases"] = std::move(rows);
    v["tip"] = *tip;
    return writeJSON(v);
  }

  // Sends the file's bytes as they are, without asking whether the chain has a head; genesisRecord
  // requires one and encodes the parsed record again.
  http::Response genesisFile() {
    std::ifstream f(genesisJSONPath(*d_.Params, d_.DataDir), std::ios::binary);
    if (!f) return answer(404, "text/plain; charset=utf-8", "genesis.json not found");
    std::stringstream ss;
    ss << f.rdbuf();
    if (f.bad()) return answer(404, "text/plain; charset=utf-8", "genesis.json not found");
    return answer(200, kJSONType, ss.str());
  }

  http::Response sync() {
    p2p::Node* n = node();
    if (n == nullptr) return answer(503, kJSONType, R"({"status":"node_not_ready"})");
    const p2p::SyncSnapshot s = n->SyncSnapshot();
    json::Value v = json::Value::object();
    v["blocks_per_second"] = s.BPS;
    v["current_height"] = s.CurrentHeight;
    v["is_relay_active"] = n->PeerCount() > 0;
    // No block synced yet: the time is unset, shown empty rather than as the epoch.
    v["last_block_at"] = s.LastBlockAt == std::chrono::system_clock::time_point{}
                             ? std::string()
                             : FormatRFC3339(std::chrono::duration_cast<std::chrono::seconds>(
                                                 s.LastBlockAt.time_since_epoch()).count());
    // Payload application waits for this block's ring payload; the node keeps asking peers for it.
    if (s.MissingPayloadHeight >= 0) v["missing_payload_height"] = s.MissingPayloadHeight;
    v["progress"] = Sprintf("%.2f%%", s.Progress * 100);
    v["remote_tip"] = s.RemoteTip;
    v["status"] = s.Status;
    return answer(200, kJSONType, json::Marshal(v) + "\n");
  }

  http::Response mempoolRows(std::string_view query) {
    p2p::Node* n = node();
    if (n == nullptr || !n->MP) return writeErrMsg("mempool disabled");
    int64_t limit = 200;
    if (auto s = queryParam(query, "n")) {
      // An unusable n is ignored and the default of 200 stays, where coinbases would answer 400;
      // 5000 is cut to 2000.
      if (auto parsed = parseInt(*s); parsed && *parsed > 0) limit = std::min<int64_t>(*parsed, 2000);
    }
    std::vector<MempoolRow> rows;
    {
      ReaderLock lock(n->MP->mu);
      for (const auto& [id, e] : n->MP->TxMap) rows.push_back(MempoolRow{HexEncode(id), 0, e.Tx.Weight()});
    }
    // Counted before the cut, so count covers all rows while txs may be shorter.
    const size_t count = rows.size();
    sortMempoolRows(rows);
    if (rows.size() > size_t(limit)) rows.resize(size_t(limit));
    json::Value txs = json::Value::array();
    for (const auto& r : rows) {
      json::Value row = json::Value::object();
      row["fee"] = r.Fee;
      row["feerate"] = r.FeeRate();
      row["txid_le"] = r.TxIDLE;
      row["weight"] = r.Weight;
      txs.push_back(std::move(row));
    }
    json::Value v = json::Value::object();
    v["count"] = count;
    v["txs"] = std::move(txs);
    return writeJSON(v);
  }

  // The origin is checked first, so another site's request is turned away before its body is read
  // here. decodeSubmitBody then turns the body into a transaction, and the node decides whether to
  // take it.
  http::Response submit(http::Request& req) {
    if (!sameOriginOrNone(req.Header("Origin"), req.Header("Host"))) return notOK("cross-site request refused", 403);
    if (req.Method() != "POST") return notOK("method not allowed", 405);
    p2p::Node* n = node();
    if (n == nullptr) return writeErrMsg("node not ready");
    auto body = req.ReadBody();
    if (!body) return writeErr(body.error());
    auto tx = decodeSubmitBody(*body);
    if (!tx) return writeErr(tx.error());
    // A refusal by the node is answered with status 200, ok false and the reason, while
    // undecodable input gets 400.
    if (auto st = n->SubmitTx(*tx); !st) return notOK(st.error().message(), 200);
    json::Value v = json::Value::object();
    v["mempool"] = n->MP ? mempool::Stats(n->MP.get()).Txs : 0;
    v["ok"] = true;
    v["txid_le"] = HexEncode(tx->TxID());
    return writeJSON(v);
  }

  http::Response peers() {
    json::Value list = json::Value::array();
    if (p2p::Node* n = node()) {
      for (const auto& a : n->PeerAddrs()) list.push_back(a);
    }
    json::Value v = json::Value::object();
    v["peers"] = std::move(list);
    return writeJSON(v);
  }

  // Asks each relay gateway for its mesh state and returns one entry per gateway, failed ones
  // included. Unless the relay is both enabled and ok, nobody is asked and the list is empty.
  http::Response relayMesh() {
    json::Value gateways = json::Value::array();
    p2p::Node* n = node();
    std::vector<std::string> urls;
    if (n != nullptr) {
      const auto rs = n->RelayStatus();
      if (rs.enabled && rs.ok) urls = n->RelayGatewayURLs();
    }
    if (!urls.empty()) {
      httpclient::Options o;
      // Requests run one after another with this limit each, so four silent gateways can hold up
      // the answer for about 12 seconds.
      o.timeout = std::chrono::seconds(3);
      o.maxReplyBytes = kMaxMeshAnswerBytes;
      o.noProxy = true;
      httpclient::Client client(o);
      for (const auto& url : urls) {
        json::Value g = json::Value::object();
        httpclient::Request get;
        get.url = relayHTTPBase(url) + "/api/mesh";
        auto r = client.Do(Context::Background(), get);
        if (!r) {
          g["error"] = r.error().message();
          g["ok"] = false;
          g["url"] = url;
        } else {
          // Here ok says that a reply arrived, not that it was usable: a body that doesn't parse
          // gives data null with ok true.
          const nlohmann::json data = json::ReadBoundedOrDiscarded<nlohmann::json>(r->body);
          g["data"] = data.is_discarded() ? json::Value(nullptr) : normalizeAny(data);
          g["ok"] = true;
          g["url"] = url;
        }
        gateways.push_back(std::move(g));
      }
    }
    json::Value v = json::Value::object();
    v["gateways"] = std::move(gateways);
    return writeJSON(v);
  }

  http::Response genesisRecord(http::Request& req) {
    if (req.Method() != "GET") return emptyAnswer(405);
    auto hv = head();
    if (!hv) return writeErr(hv.error());
    if (hv->missing) return writeErrMsg("genesis_not_initialized");
    auto gj = readGenesisJSONFile(*d_.Params, d_.DataDir);
    if (!gj) return writeErrMsg("genesis_json_missing_on_disk");
    return answer(200, kJSONType, encodeGenesisJSON(*gj) + "\n");
  }

  // Fetches a genesis record from the url parameter and installs it in a chain that has no head
  // yet.
  http::Response genesisFetch(http::Request& req, std::string_view query) {
    if (!sameOriginOrNone(req.Header("Origin"), req.Header("Host"))) return notOK("cross-site request refused", 403);
    if (req.Method() != "POST") return emptyAnswer(405);
    // Held from the head check to the end, so two requests at once can't both find an empty chain;
    // after a successful install the second gets genesis_already_initialized.
    MutexLock install(genesisInstallMu);
    auto hv = head();
    if (!hv) return writeErr(hv.error());
    if (!hv->missing) return writeErrMsg("genesis_already_initialized");
    const std::string url(TrimSpace(queryParam(query, "url").value_or("")));
    if (url.empty()) return writeErrMsg("missing url");
    auto gj = fetchGenesisJSON(url);
    if (!gj) return writeErr(gj.error());
    if (auto st = initGenesisFromJSON(*d_.Params, d_.Chain, &*gj); !st) return writeErr(st.error());
    (void)writeGenesisJSONFromStruct(*d_.Params, d_.DataDir, *gj);  // the block is stored; the file is a copy
    json::Value v = json::Value::object();
    v["genesis"] = json::Value::parse(encodeGenesisJSON(*gj));
    v["ok"] = true;
    return writeJSON(v);
  }

  // Constant after construction, so handlers read the members without a lock; the chain and
  // parameters it points to have to outlive the server.
  const DashboardDeps d_;
};

}  // namespace

// Zero weight gives 0 instead of a division by zero, whose NaN would break the ordering std::sort
// relies on. A fee of 500 at weight 1000 gives 0.5.
double MempoolRow::FeeRate() const { return Weight == 0 ? 0.0 : double(Fee) / double(Weight); }

// Highest fee rate first; equal rates fall back to the transaction id, so the list doesn't depend
// on the order the rows came in.
void sortMempoolRows(std::vector<MempoolRow>& rows) {
  std::sort(rows.begin(), rows.end(), [](const MempoolRow& a, const MempoolRow& b) {
    const double fa = a.FeeRate(), fb = b.FeeRate();
    if (fa != fb) return fa > fb;
    return a.TxIDLE < b.TxIDLE;
  });
}

std::string dashboardJSON(const json::Value& v) { return json::MarshalIndent(v, "", "  ") + "\n"; }

// Accepts bare hex or a JSON object with a raw_tx_hex string. An object without a usable member is
// kept as text and fails below as bad hex.
Result<wire::TxV1> decodeSubmitBody(std::string_view body) {
  std::string text(TrimSpace(body));
  if (text.empty()) return Fail("empty body");
  if (text.front() == '{') {
    const nlohmann::json j = json::ReadBoundedOrDiscarded<nlohmann::json>(text);
    if (!j.is_discarded() && j.is_object()) {
      auto it = j.find("raw_tx_hex");
      if (it != j.end() && it->is_string()) {
        const std::string_view raw = TrimSpace(it->get_ref<const std::string&>());
        // Copied out because raw points into j, which ends with this block.
        if (!raw.empty()) text = std::string(raw);
      }
    }
  }
  std::string_view s = text;
  if (s.starts_with("0x")) s.remove_prefix(2);
  // Line breaks and spaces within the hex are dropped, so 0x01 02 becomes 0102, two bytes. Other
  // characters, tabs included, are left for HexDecode.
  std::string clean;
  clean.reserve(s.size());
  for (char c : s) {
    if (c != '\n' && c != '\r' && c != ' ') clean += c;
  }
  auto raw = HexDecode(clean);
  if (!raw) return Fail("bad hex");
  auto tx = wire::ParseTxV1(*raw);
  // The parser must use up the whole input, so bytes left over after a valid transaction are an
  // error.
  if (!tx || tx->used != raw->size()) return Fail("bad tx");
  return std::move(tx->value);
}

std::string relayHTTPBase(std::string_view url) {
  const size_t sep = url.find("://");
  if (sep == std::string_view::npos || sep == 0) return std::string(url);
  std::string scheme = ToLowerASCII(url.substr(0, sep));
  for (char c : scheme) {
    if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.')) {
      return std::string(url);
    }
  }
  std::string_view rest = url.substr(sep + 3);
  rest = rest.substr(0, rest.find_first_of("/?#"));
  if (scheme == "ws") scheme = "http";
  if (scheme == "wss") scheme = "https";
  return scheme + "://" + std::string(rest);
}

// Compares Origin with Host, ignoring letter case. A request without an Origin passes; an origin
// that carries a path, query or user part is refused.
bool sameOriginOrNone(std::string_view origin, std::string_view host) {
  if (origin.empty()) return true;
  const size_t sep = origin.find("://");
  if (sep == std::string_view::npos) return false;  // "null" and other opaque origins
  const std::string scheme = ToLowerASCII(origin.substr(0, sep));
  std::string authority = ToLowerASCII(origin.substr(sep + 3));
  if (authority.find_first_of("/?#@") != std::string::npos || authority.empty()) return false;
  std::string h = ToLowerASCII(TrimSpace(host));
  // A default port may be written on one side and left out on the other.
  auto dropDefault = [&scheme](std::string& a) {
    const std::string def = scheme == "https" ? ":443" : scheme == "http" ? ":80" : "";
    if (!def.empty() && a.size() > def.size() && a.ends_with(def)) a.resize(a.size() - def.size());
  };
  dropDefault(authority);
  dropDefault(h);
  return !h.empty() && authority == h;
}

// The handler holds a shared pointer, so the Dashboard lives as long as the last copy of the
// handler.
http::Handler NewDashboardServer(DashboardDeps deps) {
  auto d = std::make_shared<Dashboard>(std::move(deps));
  return [d](http::Request& req) { return d->Serve(req); };
}

// Stores the function that starts the dashboard in dashboardHook; nothing listens until that hook
// is called.
void installDashboardHook() {
  dashboardHook = [](const DashboardRequest& r) -> Result<StopFn> {
    DashboardDeps deps{r.Params, r.Chain, r.Node, RunningTunnel(), r.DataDir, poolPathFromFlags(r.DataDir, r.PoolConfig)};
    http::Options o;
    o.readHeaderTimeout = std::chrono::seconds(10);
    o.idleTimeout = std::chrono::seconds(60);
    o.maxBody = kDashboardMaxBody;
    o.maxConns = 64;
    // A failure to listen is returned here, before a server is created.
    auto listener = KWO_TRY(http::ListenTCP(r.Listen));
    auto server = std::make_shared<http::Server>(NewDashboardServer(std::move(deps)), o);
    server->Start(std::move(listener));
    // The stop function shares ownership, so the server object stays alive at least until the
    // function is dropped.
    return StopFn([server] { server->Stop(); });
  };
}

}  // namespace kwo::cmd
