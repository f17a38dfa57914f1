/*
 * Turns seed manifest text into a struct and back, checks it against configured keys, and
 * normalises seed addresses. Decoding collects the top-level members in order and applies them one
 * by one to a fresh manifest. Verification rebuilds the canonical payload from that struct rather
 * than from the received text, hashes it and tries the keys, so spacing and member order in the
 * body do not affect the signature. The file form and the signed payload share one JSON builder.
 * The functions keep no state between calls; verification expects keys already decoded from hex.
 */
#include "p2p/seed_manifest.h"

#include <algorithm>
#include <set>
#include <utility>

#include "base/base64.h"
#include "base/gofmt.h"
#include "base/hex.h"
#include "base/json.h"
#include "base/json_read.h"
#include "base/strings.h"
#include "base/timefmt.h"
#include "crypto/signature.h"
#include "hash/hash.h"

namespace kwo::p2p {
namespace {

Error typeError(std::string_view key, std::string_view want) {
  return Error(ErrSeedManifestDecode, Sprintf("seed manifest: member %q is not %s", key, want));
}

Status readString(std::string_view key, const json::Value& v, std::string& out) {
  // Clearing matters when a key is repeated: a null after "network":"a" must erase the "a" already
  // stored.
  if (v.is_null()) {
    out.clear();
    return Ok();
  }
  if (!v.is_string()) return Fail(typeError(key, "a string"));
  out = v.get<std::string>();
  return Ok();
}

// The top-level members in document order, so that of a key given twice (in any letter case) the
// later one is applied last. A parsed object keeps the first position and the last value of a
// repeated key, which would let "NETWORK" after "network" lose to it.
Result<std::vector<std::pair<std::string, json::Value>>> topLevelMembers(std::string_view body) {
  std::vector<std::pair<std::string, json::Value>> members;
  std::string key;
  auto cb = [&](int depth, nlohmann::json::parse_event_t ev, nlohmann::json& parsed) {
    using E = nlohmann::json::parse_event_t;
    // Depth 1 is directly inside the outermost container. Keys and values nested deeper are
    // skipped, so they neither overwrite key nor enter the list; a nested object or array is
    // recorded whole when its end event arrives, also at depth 1.
    if (depth != 1) return true;
    if (ev == E::key) {
      key = parsed.get<std::string>();
    } else if (ev == E::value || ev == E::object_end || ev == E::array_end) {
      members.emplace_back(key, json::Value(parsed));
    }
    return true;
  };
  // Read with the nesting limit before anything is copied: the body comes over plain HTTP.
  auto doc = json::ReadBounded<nlohmann::json>(body, cb);
  // An array body also fires depth-1 events and fills members with empty keys, so the list may be
  // used only after this check.
  if (!doc || !doc->is_object()) {
    return Fail(Error(ErrSeedManifestDecode, "seed manifest: body is not one JSON object"));
  }
  return members;
}

}  // namespace

Result<SignedSeedManifest> DecodeSeedManifest(std::string_view body) {
  auto members = topLevelMembers(body);
  if (!members) return Fail(members.error());
  SignedSeedManifest m;
  for (const auto& [rawKey, v] : *members) {
    const std::string key = ToLowerASCII(rawKey);
    if (key == "network") {
      KWO_TRY(readString(key, v, m.Network));
    } else if (key == "generated_at") {
      KWO_TRY(readString(key, v, m.GeneratedAt));
    } else if (key == "expires_at") {
      KWO_TRY(readString(key, v, m.ExpiresAt));
    } else if (key == "signature_scheme") {
      KWO_TRY(readString(key, v, m.SignatureScheme));
    } else if (key == "signature") {
      KWO_TRY(readString(key, v, m.Signature));
    } else if (key == "version") {
      // The parser stores non-negative integers as unsigned and negative ones as signed, hence two
      // branches. 5 takes the first, -5 the second; 9223372036854775808 is one above INT64_MAX and
      // is refused, as is 1.0, which parses as a float.
      if (v.is_null()) {
        m.Version = 0;
      } else if (v.is_number_unsigned() && v.get<uint64_t>() <= uint64_t(INT64_MAX)) {
        m.Version = int64_t(v.get<uint64_t>());
      } else if (v.is_number_integer() && !v.is_number_unsigned()) {
        m.Version = v.get<int64_t>();
      } else {
        return Fail(typeError(key, "an integer"));
      }
    } else if (key == "sequence") {
      if (v.is_null()) {
        m.Sequence = 0;
      } else if (v.is_number_unsigned()) {
        m.Sequence = v.get<uint64_t>();
      } else {
        return Fail(typeError(key, "an unsigned integer"));
      }
    } else if (key == "seeds") {
      if (v.is_null()) {
        m.Seeds.clear();
        continue;
      }
      if (!v.is_array()) return Fail(typeError(key, "a list of strings"));
      // Filled apart and then moved in, so a repeated "seeds" replaces the earlier list instead of
      // adding to it. A null element becomes an empty string.
      std::vector<std::string> seeds;
      for (const auto& e : v) {
        std::string s;
        KWO_TRY(readString(key, e, s));
        seeds.push_back(std::move(s));
      }
      m.Seeds = std::move(seeds);
    }
  }
  return m;
}

namespace {

// The members in declared order; the signature only when asked (the payload never carries it).
json::Value toJSON(const SignedSeedManifest& m, const std::vector<std::string>& seeds, std::string_view scheme,
                   const std::string* signature) {
  json::Value v = json::Value::object();
  v["network"] = m.Network;
  v["version"] = m.Version;
  // A sequence of 0 and an absent one give the same bytes, and so the same signature. Changing
  // which members are omitted would change the payload of manifests already signed.
  if (m.Sequence != 0) v["sequence"] = m.Sequence;
  v["generated_at"] = m.GeneratedAt;
  if (!m.ExpiresAt.empty()) v["expires_at"] = m.ExpiresAt;
  v["seeds"] = json::Value::array();
  for (const auto& s : seeds) v["seeds"].push_back(s);
  v["signature_scheme"] = std::string(scheme);
  if (signature != nullptr) v["signature"] = *signature;
  return v;
}

}  // namespace

std::string EncodeSeedManifestIndent(const SignedSeedManifest& m) {
  return json::MarshalIndent(toJSON(m, m.Seeds, m.SignatureScheme, &m.Signature), "", "  ");
}

Result<std::string> canonicalSeedManifestPayload(const SignedSeedManifest& m) {
  // Sorts a copy: the signature does not depend on seed order, while the manifest keeps the order
  // it was published in.
  std::vector<std::string> seeds = m.Seeds;
  std::sort(seeds.begin(), seeds.end());
  return json::Marshal(toJSON(m, seeds, kSeedManifestScheme, nullptr));
}

Hash32 seedManifestDigest(std::string_view payload) {
  Bytes buf;
  buf.reserve(kSeedManifestDomain.size() + 8 + payload.size());
  buf.insert(buf.end(), kSeedManifestDomain.begin(), kSeedManifestDomain.end());
  uint64_t n = payload.size();
  // Lowest byte first, whatever the machine's byte order: a length of 300 (0x012C) is written as
  // 2C 01 and six zero bytes.
  for (int i = 0; i < 8; ++i) buf.push_back(uint8_t(n >> (8 * i)));
  buf.insert(buf.end(), payload.begin(), payload.end());
  return hash::Sha256(buf);
}

// Cheap field checks come before the signature work, and the expiry is read last, once the
// signature has vouched for it. Network and scheme are compared trimmed, but the payload takes the
// network text untrimmed, so its padding is part of what was signed.
Status verifySeedManifest(const std::vector<Bytes>& keys, std::string_view network, const SignedSeedManifest& m,
                          std::chrono::system_clock::time_point now) {
  if (TrimSpace(m.Network) != network) {
    return Fail(Error(ErrManifestNetworkMismatch,
                      Sprintf("manifest network mismatch: got=%q want=%q", m.Network, std::string(network))));
  }
  if (m.Seeds.empty()) return Fail(ErrManifestNoSeeds);
  if (keys.empty()) return Fail(ErrManifestNoPubKeys);
  if (TrimSpace(m.SignatureScheme) != kSeedManifestScheme) return Fail(ErrManifestScheme);
  auto payload = canonicalSeedManifestPayload(m);
  if (!payload) return Fail(payload.error());
  auto sig = Base64Decode(TrimSpace(m.Signature));
  if (!sig) return Fail(sig.error());
  const Hash32 digest = seedManifestDigest(*payload);
  const crypto::Dilithium2 scheme{};
  bool verified = false;
  // One matching key is enough; the order of keys does not change the outcome.
  for (const auto& key : keys) {
    if (scheme.Verify(key, digest, *sig)) {
      verified = true;
      break;
    }
  }
  if (!verified) return Fail(ErrManifestSignature);
  const std::string_view expires = TrimSpace(m.ExpiresAt);
  if (!expires.empty()) {
    // An expiry that cannot be read is refused rather than treated as none: otherwise a typo in the
    // operator's file would publish a manifest that never expires.
    auto at = ParseRFC3339(expires);
    if (!at) return Fail(ErrManifestExpiresInvalid);
    // The expiry instant itself still passes; only a later time is refused.
    if (now > *at) return Fail(ErrManifestExpired);
  }
  return Ok();
}

// Unusable entries are dropped without an error. If none is left, verification reports
// ErrManifestNoPubKeys.
std::vector<Bytes> parseSeedManifestPubKeys(const std::vector<std::string>& hexKeys) {
  std::vector<Bytes> out;
  for (const auto& h : hexKeys) {
    auto key = HexDecode(TrimSpace(h));
    if (key && key->size() == kSeedManifestPubKeyBytes) out.push_back(std::move(*key));
  }
  return out;
}

namespace {

// "host:port" or "[host]:port" split as the dialer writes addresses; an error for anything else.
bool splitHostPort(std::string_view s, std::string& host, std::string& port) {
  // The last colon separates the port. For "[::1]:80" it is at 5 and the bracket closes at 4, so
  // the host is "::1" and the port "80". For a bare "::1" the host part would be ":", which holds
  // a colon, so the split fails.
  const size_t i = s.rfind(':');
  if (i == std::string_view::npos) return false;
  size_t j = 0, k = 0;
  if (!s.empty() && s[0] == '[') {
    const size_t end = s.find(']');
    if (end == std::string_view::npos || end + 1 != i) return false;
    host = std::string(s.substr(1, end - 1));
    j = 1;
    k = end + 1;
  } else {
    host = std::string(s.substr(0, i));
    if (host.find(':') != std::string::npos) return false;
  }
  // j and k skip the one bracket pair already accepted; a bracket anywhere else makes the address
  // invalid.
  if (s.substr(j).find('[') != std::string_view::npos) return false;
  if (s.substr(k).find(']') != std::string_view::npos) return false;
  port = std::string(s.substr(i + 1));
  return true;
}

}  // namespace

Result<std::pair<std::string, std::string>> splitHostPortLoose(std::string_view text, uint16_t defaultPort) {
  const std::string_view t = TrimSpace(text);
  if (t.empty()) return Fail("empty addr");
  std::string host, port;
  // A failed split may leave host partly filled, so the fallback starts again from the trimmed
  // text: "::1" becomes host "::1" with the default port.
  if (splitHostPort(t, host, port)) return std::make_pair(std::move(host), std::move(port));
  return std::make_pair(std::string(t), std::to_string(defaultPort));
}

std::vector<std::string> uniqueHostPorts(const std::vector<std::string>& seeds, uint16_t defaultPort) {
  std::vector<std::string> out;
  std::set<std::string> seen;
  for (const auto& s : seeds) {
    auto hp = splitHostPortLoose(s, defaultPort);
    if (!hp) continue;
    const auto& [host, port] = *hp;
    std::string addr = host.find(':') != std::string::npos ? "[" + host + "]:" + port : host + ":" + port;
    // Repeats are judged on the finished address: with default port 9000, "a" and "a:9000" count
    // as one. The set takes a copy, so addr can still be moved into the result.
    if (seen.insert(addr).second) out.push_back(std::move(addr));
  }
  return out;
}

}  // namespace kwo::p2p
