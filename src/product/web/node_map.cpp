/*
 * Serves the node list as JSON and takes in the heartbeats that add nodes to it. Both JSON inputs,
 * the registry setting and the heartbeat body, go through OrderedBuilder into an ordered document
 * and are then read member by member through Members. A GET builds its list afresh: registry nodes
 * from the environment, normalised, then handed to the service, which appends the heartbeat nodes.
 * A POST is decoded, accepted by token or else by signature, rewritten by heartbeatNode and stored
 * in the service, together with a nonce key when a signature was checked. The two routes meet only
 * in what the service keeps.
 */
#include "product/web/node_map.h"

#include <charconv>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <utility>

#include "base/base64.h"
#include "base/json.h"
#include "base/json_read.h"
#include "base/strings.h"
#include "product/web/answer.h"
#include "product/web/miner_downloads.h"
#include "product/web/public_values.h"

namespace kwo::product::web {
namespace {

using Map = store::PublicValue::Map;
using List = store::PublicValue::List;
using store::PublicValue;

// The map reads documents no deeper than this; the shared bound of other readers is deeper.
constexpr size_t kMaxJSONNesting = 64;

// Builds an ordered document. Members stay in the order they were sent, a repeated name kept each
// time, so that a reader taking the last match sees the value sent last. The result is only read
// member by member (Members), never looked up by name. The nesting bound is the reader's, around
// this builder.
class OrderedBuilder : public nlohmann::json_sax<json::Value> {
 public:
  // Complete only once done is set; until then stack_ holds pointers into this tree, so it must
  // not be moved from.
  json::Value root;
  // Set when the outermost value is complete; put and open refuse whatever comes after it.
  bool done = false;

  bool null() override { return put(nullptr); }
  bool boolean(bool v) override { return put(v); }
  bool number_integer(number_integer_t v) override { return put(v); }
  bool number_unsigned(number_unsigned_t v) override { return put(v); }
  bool number_float(number_float_t v, const string_t&) override { return put(v); }
  bool string(string_t& v) override { return put(std::move(v)); }
  bool binary(binary_t&) override { return false; }
  bool start_object(std::size_t) override { return open(json::Value::object()); }
  // The name waits here until its value arrives. A nested object may overwrite key_, because place
  // has already copied the outer name into the tree by then.
  bool key(string_t& k) override {
    key_ = std::move(k);
    return true;
  }
  bool end_object() override { return close(); }
  bool start_array(std::size_t) override { return open(json::Value::array()); }
  bool end_array() override { return close(); }
  // Reports failure through the return value, so malformed text ends as nullopt in decodeOrdered
  // rather than as an exception from this builder.
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override { return false; }

 private:
  // The containers still open, outermost first. A pointer stays good while it is here because
  // values are added only to the innermost container: a parent cannot grow, and so cannot
  // reallocate, while one of its children is open.
  std::vector<json::Value*> stack_;
  std::string key_;

  // Stores a value at the root, at the end of the open array or under key_ in the open object, and
  // returns its address inside the tree, which open needs for the stack.
  json::Value* place(json::Value v) {
    if (stack_.empty()) {
      root = std::move(v);
      return &root;
    }
    json::Value& parent = *stack_.back();
    if (parent.is_array()) {
      parent.push_back(std::move(v));
      return &parent.back();
    }
    // Appended even when the name repeats: a lookup here would make a body of many members cost
    // the square of their number, and the readers take the last match anyway.
    auto& members = static_cast<json::Value::object_t::Container&>(parent.get_ref<json::Value::object_t&>());
    members.emplace_back(key_, std::move(v));
    return &members.back().second;
  }
  // Takes the scalars. One that arrives with no container open is the whole document, so the text
  // 7 sets root and done in one step.
  bool put(json::Value v) {
    if (done) return false;
    place(std::move(v));
    if (stack_.empty()) done = true;
    return true;
  }
  bool open(json::Value v) {
    if (done) return false;
    // place runs first, while the parent is still on top, and what gets stacked is the address of
    // the stored container, not of the argument. Stacking v itself would send the later members
    // into a value that dies with this call.
    stack_.push_back(place(std::move(v)));
    return true;
  }
  // Relies on the parser sending one end for each start, so the stack is not empty here. For
  // [[1],2] the first bracket to close leaves one entry, and the second empties the stack and sets
  // done.
  bool close() {
    stack_.pop_back();
    if (stack_.empty()) done = true;
    return true;
  }
};

// strict: the value must be the whole text (blanks around it allowed, a NUL byte not); otherwise
// the first complete value counts and what follows is not read.
std::optional<json::Value> decodeOrdered(std::string_view text, bool strict) {
  OrderedBuilder b;
  const json::ReadOptions o{.maxDepth = kMaxJSONNesting, .strict = strict};
  // A read that ends without a complete outermost value leaves done false and counts as a failure
  // as well.
  if (!json::ReadBoundedEvents<json::Value>(text, b, o) || !b.done) return std::nullopt;
  return std::move(b.root);
}

// Member readers for one decoded object: names compared without regard to ASCII case, each
// matching member applied in document order (so the last one sent wins), null leaving the field
// as it is.
class Members {
 public:
  // Keeps a reference only, so the decoded object has to outlive the reader. It must be an object,
  // since each asks for member names; the callers test that first.
  explicit Members(const json::Value& obj) : obj_(obj) {}
  // Turns false at the first member of a wrong type and stays false. Reading goes on regardless,
  // so callers ask once, after their last read, and then drop the half-filled result.
  bool ok() const { return ok_; }

  void text(std::string_view name, std::string& out) {
    each(name, [&](const json::Value& v) {
      if (!v.is_string()) return false;
      out = v.get<std::string>();
      return true;
    });
  }
  void number(std::string_view name, double& out) {
    each(name, [&](const json::Value& v) {
      // Integers pass too, so 12 and 12.0 both fill a double.
      if (!v.is_number() || !std::isfinite(v.get<double>())) return false;
      out = v.get<double>();
      return true;
    });
  }
  // Takes whole numbers only: 12 passes, while 12.0 is a float to the parser and fails.
  // Non-negative numbers arrive as unsigned, hence the separate first branch; without its bound
  // 9223372036854775808 would turn negative in the cast.
  void integer(std::string_view name, int64_t& out) {
    each(name, [&](const json::Value& v) {
      if (v.is_number_unsigned()) {
        if (v.get<uint64_t>() > uint64_t(std::numeric_limits<int64_t>::max())) return false;
        out = static_cast<int64_t>(v.get<uint64_t>());
        return true;
      }
      if (!v.is_number_integer()) return false;
      out = v.get<int64_t>();
      return true;
    });
  }
  void boolean(std::string_view name, bool& out) {
    each(name, [&](const json::Value& v) {
      if (!v.is_boolean()) return false;
      out = v.get<bool>();
      return true;
    });
  }

 private:
  // apply returns false for a value of the wrong type.
  template <class F>
  void each(std::string_view name, F apply) {
    // Walks all members instead of looking one up, since names may repeat and differ in case. A
    // wrong type counts even when a later repeat is right: "lat" sent as "x" and then as 1 stores
    // 1 but leaves ok() false.
    for (auto it = obj_.begin(); it != obj_.end(); ++it) {
      if (!EqualFoldASCII(it.key(), name) || it.value().is_null()) continue;
      if (!apply(it.value())) ok_ = false;
    }
  }
  const json::Value& obj_;
  bool ok_ = true;
};

// The text members a node and a heartbeat share.
template <class T>
void readNodeTexts(Members& m, T& n) {
  m.text("id", n.id);
  m.text("code", n.code);
  m.text("name", n.name);
  m.text("label", n.label);
  m.text("continent", n.continent);
  m.text("region", n.region);
  m.text("role", n.role);
  m.text("kind", n.kind);
  m.text("status", n.status);
  m.text("accent", n.accent);
  m.number("lat", n.lat);
  m.number("lon", n.lon);
}

// A null element gives a node with default values, not an error. Any other non-object, or a single
// member of the wrong type, gives nullopt, on which decodeGylNodeRegistryJSON gives up the whole
// array.
std::optional<GylNodeLocation> nodeOf(const json::Value& v) {
  GylNodeLocation n;
  if (v.is_null()) return n;
  if (!v.is_object()) return std::nullopt;
  Members m(v);
  readNodeTexts(m, n);
  m.integer("sort", n.sort);
  m.boolean("ip_redacted", n.ipRedacted);
  m.text("approx_location", n.approxLocation);
  m.integer("last_seen_unix", n.lastSeenUnix);
  m.text("source", n.source);
  if (!m.ok()) return std::nullopt;
  return n;
}

// Keeps empty pieces and gives at least one: "a||b" split at '|' is "a", "", "b", and an empty
// text is one empty piece. The pieces are views, so the text behind s must outlive them.
std::vector<std::string_view> splitOn(std::string_view s, char sep) {
  std::vector<std::string_view> out;
  for (;;) {
    const size_t i = s.find(sep);
    if (i == std::string_view::npos) {
      out.push_back(s);
      return out;
    }
    out.push_back(s.substr(0, i));
    s.remove_prefix(i + 1);
  }
}

// A finite decimal number, with an optional sign; "inf", "nan" and values beyond the range of a
// double are refused (they could not be written back as JSON).
std::optional<double> parseCoordinate(std::string_view s) {
  s = TrimSpace(s);
  // from_chars takes a leading minus but no plus, so the plus is removed by hand. The second sign
  // test is needed because "+-5" would otherwise be read as -5.
  if (s.starts_with('+')) {
    s.remove_prefix(1);
    if (s.starts_with('-') || s.starts_with('+')) return std::nullopt;
  }
  if (s.empty()) return std::nullopt;
  double v = 0;
  const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v, std::chars_format::general);
  // The number must fill the whole text: "12.5N" parses up to the N, so end falls short and the
  // field is refused.
  if (ec != std::errc() || end != s.data() + s.size() || !std::isfinite(v)) return std::nullopt;
  return v;
}

// Writes four decimals with a point whatever the locale, so 41.9 gives "41.9000". The digits are
// part of the signed text and must come out exactly as the miner wrote them. The largest double
// needs 309 digits before the point, which the buffer holds with room for sign and decimals.
std::string fixed4(double v) {
  char buf[400];
  const auto [end, ec] = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed, 4);
  if (ec != std::errc()) return "0.0000";  // only a value beyond any JSON number could get here
  return std::string(buf, end);
}


// Steps 4 and 5 of taking a heartbeat in: the node as the map shows it.
GylNodeLocation heartbeatNode(const GylMinerHeartbeatRequest& req, int64_t nowUnix) {
  GylNodeLocation n;
  n.id = req.id;
  n.code = req.code;
  n.name = req.name;
  n.label = req.label;
  n.continent = req.continent;
  n.region = req.region;
  n.role = req.role;
  n.kind = req.kind;
  n.status = req.status;
  n.accent = req.accent;
  n.lat = req.lat;
  n.lon = req.lon;
  n.approxLocation = req.approxLocation;
  // Normalising works on lists, so the node goes through as a list of one, with an empty second
  // list where gylRegistryNodes passes the built-in nodes. front() needs at least one node to come
  // back.
  n = std::move(service::normalizeGylNodes({std::move(n)}, {}).front());
  // These replacements act on the normalised values, so they have to follow that step. The code is
  // settled before the name, because a name that only repeats the code counts as missing: code
  // "X7" with name "X7" gets the name "Miner".
  if (n.id == "node-1") n.id = "obrin-miner-1";
  if (n.code.empty() || n.code == "NODE-1") n.code = "OBRIN-1";
  if (n.name.empty() || n.name == n.code) n.name = "Miner";
  if (n.role.empty() || EqualFoldASCII(n.role, "Relay Node")) n.role = "Miner";
  if (n.kind.empty() || EqualFoldASCII(n.kind, "relay node")) n.kind = "windows obrin node/miner";
  // From here on the values are the server's own. The status copied from the request above is
  // overwritten, and the time is the moment of receipt, not the signed time.
  n.status = "online";
  n.ipRedacted = true;
  n.source = "obrin-signed-heartbeat";
  n.lastSeenUnix = nowUnix;
  if (n.approxLocation.empty()) n.approxLocation = n.region + " region";
  return n;
}

// Token mode: a configured token, presented by header (or, without one, by query) with the same
// length and equal in constant time.
bool tokenAccepted(const http::Request& r) {
  const std::string want = envTrimmed(kGylHeartbeatTokenEnv);
  // Without a configured token this mode is off. Going on would let an empty token equal the one
  // of a request that sends none.
  if (want.empty()) return false;
  std::string got(TrimSpace(r.Header(kGylHeartbeatTokenHeader)));
  // The query is read only when the header is blank; a wrong header is not rescued by a right
  // query value.
  if (got.empty()) got = std::string(TrimSpace(r.QueryValue("token")));
  return got.size() == want.size() && tokensEqual(got, want);
}

}  // namespace

Result<GylMinerHeartbeatRequest> decodeGylMinerHeartbeat(std::string_view body) {
  // The route reads up to one byte more than the limit, so a body of 32769 bytes or more fails
  // here and one of 32768 is still decoded.
  if (body.size() > kGylMaxHeartbeatBody) return Fail(ErrBadHeartbeatJSON);
  auto v = decodeOrdered(body, false);
  if (!v) return Fail(ErrBadHeartbeatJSON);
  GylMinerHeartbeatRequest req;
  // A body of null gives an empty request, which the signature check then refuses for its missing
  // id.
  if (v->is_null()) return req;
  if (!v->is_object()) return Fail(ErrBadHeartbeatJSON);
  Members m(*v);
  readNodeTexts(m, req);
  m.text("approx_location", req.approxLocation);
  m.text("version", req.version);
  m.text("listen_mode", req.listenMode);
  m.integer("block_height", req.blockHeight);
  m.text("public_key_xml", req.publicKeyXML);
  m.integer("signed_at_unix", req.signedAtUnix);
  m.text("nonce", req.nonce);
  m.text("signature", req.signature);
  if (!m.ok()) return Fail(ErrBadHeartbeatJSON);
  return req;
}

std::string gylMinerHeartbeatSigningPayload(const GylMinerHeartbeatRequest& req) {
  // Order, trimming and number format must agree byte for byte with what the miner signed; a
  // change to any of them makes existing signatures fail. Latitude 1.5, longitude -2 and height 7
  // appear as "1.5000|-2.0000|7".
  const std::string fields[] = {
      std::string(TrimSpace(req.id)),       std::string(TrimSpace(req.code)),
      std::string(TrimSpace(req.name)),     std::string(TrimSpace(req.region)),
      fixed4(req.lat),                      fixed4(req.lon),
      std::to_string(req.blockHeight),      std::string(TrimSpace(req.version)),
      std::string(TrimSpace(req.listenMode)), std::to_string(req.signedAtUnix),
      std::string(TrimSpace(req.nonce)),
  };
  std::string out;
  for (const std::string& f : fields) {
    if (&f != &fields[0]) out += '|';
    out += f;
  }
  return out;
}

Status verifyGylMinerHeartbeatSignature(const GylMinerHeartbeatRequest& req, int64_t nowUnix,
                                        const std::vector<RSAPublicKey>& trusted) {
  // The first failing check decides the error, and the route puts its message into the 401 answer.
  // The RSA operation comes last, so it runs only for a complete, timely request under a listed
  // key.
  if (TrimSpace(req.id).empty()) return Fail(ErrMissingNodeID);
  if (TrimSpace(req.publicKeyXML).empty()) return Fail(ErrMissingPublicKey);
  if (TrimSpace(req.signature).empty()) return Fail(ErrMissingSignature);
  if (TrimSpace(req.nonce).empty()) return Fail(ErrMissingNonce);
  if (req.signedAtUnix <= 0) return Fail(ErrMissingTimestamp);
  // Both sides in wide arithmetic: a time near the ends of the range must not wrap into the window.
  const __int128 at = req.signedAtUnix, now = nowUnix;
  // With now at 10000, signing times from 9100 to 10300 pass, while 9099 and 10301 are refused.
  if (at < now - kGylSignedAtMaxAgeSec || at > now + kGylSignedAtMaxAheadSec) return Fail(ErrTimestampWindow);
  auto key = parseRSAXMLPublicKey(req.publicKeyXML);
  if (!key) return Fail(key.error());
  bool known = false;
  // Compares the parsed keys, not their XML text. An empty list leaves known false, so every key
  // is refused.
  for (const RSAPublicKey& t : trusted) known = known || t == *key;
  if (!known) return Fail(ErrUntrustedMinerKey);
  auto sig = Base64Decode(TrimSpace(req.signature));
  if (!sig) return Fail(ErrBadSignatureBase64);
  const std::vector<uint8_t> sigBytes(sig->begin(), sig->end());
  // The payload is rebuilt from the decoded request, so the signature is checked against the
  // values that are used, not against the bytes of the body.
  if (!verifyRSASHA256(*key, gylMinerHeartbeatSigningPayload(req), sigBytes)) return Fail(ErrSignatureFailed);
  return Ok();
}

std::vector<GylNodeLocation> parseGylNodeRegistry(std::string_view text) {
  std::vector<GylNodeLocation> out;
  const auto pieces = splitOn(text, ';');
  for (size_t p = 0; p < pieces.size(); ++p) {
    const auto fields = splitOn(TrimSpace(pieces[p]), '|');
    // Also drops the empty piece that a trailing ";" leaves. The index still advances, so of three
    // records with a bad second one the others get sort 10 and 30.
    if (fields.size() < 8) continue;
    const auto lat = parseCoordinate(fields[6]);
    const auto lon = parseCoordinate(fields[7]);
    if (!lat || !lon) continue;
    GylNodeLocation n;
    n.id = TrimSpace(fields[0]);
    n.code = TrimSpace(fields[1]);
    n.name = TrimSpace(fields[2]);
    n.region = TrimSpace(fields[3]);
    n.continent = TrimSpace(fields[4]);
    n.role = TrimSpace(fields[5]);
    n.lat = *lat;
    n.lon = *lon;
    if (fields.size() > 8) n.kind = TrimSpace(fields[8]);
    // Only a missing tenth field gives "mint"; one that is present but blank leaves the accent
    // empty here.
    n.accent = fields.size() > 9 ? std::string(TrimSpace(fields[9])) : std::string("mint");
    n.status = "online";
    n.sort = 10 * (static_cast<int64_t>(p) + 1);
    out.push_back(std::move(n));
  }
  return out;
}

std::optional<std::vector<GylNodeLocation>> decodeGylNodeRegistryJSON(std::string_view text) {
  // Strict, unlike the heartbeat body: text after the closing bracket makes the setting
  // undecodable, and gylRegistryNodes then moves on to the compact text.
  auto v = decodeOrdered(text, true);
  if (!v || !v->is_array()) return std::nullopt;
  std::vector<GylNodeLocation> out;
  out.reserve(v->size());
  for (const json::Value& e : *v) {
    auto n = nodeOf(e);
    if (!n) return std::nullopt;
    out.push_back(std::move(*n));
  }
  return out;
}

std::vector<GylNodeLocation> gylRegistryNodes() {
  std::vector<GylNodeLocation> nodes;
  if (const std::string j = envTrimmed(kGylRegistryJSONEnv); !j.empty()) {
    // A setting that does not decode, or decodes to an empty array, is passed over without an
    // error, so the compact text gets its turn.
    if (auto decoded = decodeGylNodeRegistryJSON(j); decoded && !decoded->empty()) nodes = std::move(*decoded);
  }
  if (nodes.empty()) {
    if (const std::string t = envTrimmed(kGylRegistryEnv); !t.empty()) nodes = parseGylNodeRegistry(t);
  }
  // Fetched even when a setting supplied the nodes, because normalising takes the built-in list as
  // its second argument in either case.
  const std::vector<GylNodeLocation> builtin = service::builtinGylNodes();
  if (nodes.empty()) nodes = builtin;
  return service::normalizeGylNodes(std::move(nodes), builtin);
}

std::vector<GylNodeLocation> buildGylNodeLocations(service::Service& svc) {
  return svc.appendGylHeartbeatNodes(gylRegistryNodes());
}

http::Response handleGylChainNodes(Front& f, http::Request& r) {
  if (r.Method() != "GET") return errorAnswer(405, "method not allowed");
  List nodes;
  for (const GylNodeLocation& n : buildGylNodeLocations(f.svc())) nodes.push_back(PublicValue::Record(ToJSON(n)));
  Map m;
  m["build_marker"] = text("KWO_GYL_NODE_GLOBE_FOCUS=1");
  m["registry_marker"] = text("KWO_GYL_NODE_REGISTRY=1");
  m["obrin_miner_marker"] = text(kObrinMinerMarker);
  m["self_sync_marker"] = text(kSelfSyncMarker);
  m["compat_marker"] = text(kCompatMarker);
  m["download_hub_marker"] = text(kDownloadHubMarker);
  m["windows_oneclick_marker"] = text(kWindowsOneClickMarker);
  m["heartbeat_ttl_seconds"] = scalar(service::kGylHeartbeatTTLSec);
  m["ip_redacted"] = scalar(true);
  m["privacy"] = text(
      "Node positions are approximate region-level coordinates. Public IP addresses are never returned by this "
      "endpoint.");
  m["nodes"] = PublicValue::Of(std::move(nodes));
  return mapAnswer(200, std::move(m));
}

http::Response handleGylObrinMinerHeartbeat(Front& f, http::Request& r) {
  if (r.Method() != "POST") return errorAnswer(405, "method not allowed");
  // One byte past the limit tells an oversized body from one that fills it exactly.
  auto body = r.ReadBodyPrefix(kGylMaxHeartbeatBody + 1);
  if (!body) return errorAnswer(400, ErrBadHeartbeatJSON.text);
  auto req = decodeGylMinerHeartbeat(*body);
  if (!req) return errorAnswer(400, ErrBadHeartbeatJSON.text);
  // Read once, so that the time window, the node's last-seen time and the store all work with the
  // same second.
  const int64_t nowUnix = f.svc().clock().UnixSeconds();
  // A missing or wrong token is not an error by itself; the request then has to pass the signature
  // check.
  const bool tokenMode = tokenAccepted(r);
  std::optional<service::GylNonceKey> nonce;
  if (!tokenMode) {
    if (Status ok = verifyGylMinerHeartbeatSignature(*req, nowUnix, SharedTrustedMinerKeys().Current()); !ok)
      return errorAnswer(401, "invalid signed gyl miner heartbeat: " + ok.error().message());
    // Made only after the signature has passed. A request refused above never reaches the store,
    // so it cannot use up a nonce.
    nonce = service::gylNonceKey(TrimSpace(req->id), TrimSpace(req->nonce));
  }
  GylNodeLocation node = heartbeatNode(*req, nowUnix);
  // Copied before the node is moved away. They hold the values after heartbeatNode, so a sender of
  // "node-1" is told "obrin-miner-1".
  const std::string id = node.id, code = node.code;
  // Token mode passes null, as no nonce was checked. Otherwise the pointer refers to the local
  // above, which lives until this function returns.
  switch (f.svc().storeGylHeartbeat(std::move(node), nowUnix, nonce ? &*nonce : nullptr)) {
    case service::GylHeartbeatOutcome::NonceUsed:
      return errorAnswer(401, std::string("invalid signed gyl miner heartbeat: ") + ErrNonceUsed.text);
    case service::GylHeartbeatOutcome::Full:
      return errorAnswer(503, "heartbeat capacity reached");
    case service::GylHeartbeatOutcome::Stored:
      break;
  }
  Map m;
  m["ok"] = scalar(true);
  m["marker"] = text(kObrinMinerMarker);
  m["self_sync_marker"] = text(kSelfSyncMarker);
  m["compat_marker"] = text(kCompatMarker);
  m["node_id"] = text(id);
  m["code"] = text(code);
  m["status"] = text("online");
  m["ip_redacted"] = scalar(true);
  m["signature_mode"] = text(tokenMode ? "archived-token" : "rsa-sha256-self-sync");
  m["ttl_seconds"] = scalar(service::kGylHeartbeatTTLSec);
  m["privacy"] = text(
      "heartbeat stores node code, role, approximate region, and region-level coordinates only; IP is not returned "
      "to browsers");
  return mapAnswer(200, std::move(m));
}

}  // namespace kwo::product::web
