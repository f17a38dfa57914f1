// seed-operator-check, seed-rollout-check and nat-probe.
#include "cmd/kwo/rollout_cmds.h"

#include <algorithm>
#include <cstdio>
#include <set>

#include "base/atomic_file.h"
#include "base/base64.h"
#include "base/context.h"
#include "base/gofmt.h"
#include "base/hex.h"
#include "base/strings.h"
#include "base/timefmt.h"
#include "cli/flagset.h"
#include "cmd/kwo/commands.h"
#include "cmd/kwo/seed_cmd_io.h"
#include "cmd/kwo/seed_json_read.h"
#include "cmd/kwo/seed_manifest_cmds.h"
#include "crypto/signature.h"
#include "httpclient/client.h"
#include "net/addr.h"
#include "net/tcp.h"
#include "p2p/nat.h"

namespace kwo::cmd {
namespace {

// An empty vector becomes an empty JSON array, not null. Callers that want the member left out
// test for emptiness first.
json::Value stringList(const std::vector<std::string>& v) {
  json::Value a = json::Value::array();
  for (const auto& s : v) a.push_back(s);
  return a;
}

std::string join(const std::vector<std::string>& v, std::string_view sep) {
  std::string out;
  for (size_t i = 0; i < v.size(); ++i) {
    if (i) out += sep;
    out += v[i];
  }
  return out;
}

std::string indented(const json::Value& v) { return json::MarshalIndent(v, "", "  "); }

// Members with a zero or empty value are left out, while url, reachable and verified are written
// in every case. A missing http_status therefore goes with an endpoint that gave no reply.
json::Value manifestJSON(const manifestProbeReport& m) {
  json::Value v = json::Value::object();
  v["url"] = m.URL;
  v["reachable"] = m.Reachable;
  if (m.HTTPStatus != 0) v["http_status"] = m.HTTPStatus;
  v["verified"] = m.Verified;
  if (m.Sequence != 0) v["sequence"] = m.Sequence;
  if (!m.GeneratedAt.empty()) v["generated_at"] = m.GeneratedAt;
  if (!m.ExpiresAt.empty()) v["expires_at"] = m.ExpiresAt;
  if (!m.Seeds.empty()) v["seeds"] = stringList(m.Seeds);
  if (!m.Error.empty()) v["error"] = m.Error;
  return v;
}

json::Value operatorJSON(const operatorProbeReport& o) {
  json::Value v = json::Value::object();
  v["name"] = o.Name;
  if (!o.Region.empty()) v["region"] = o.Region;
  if (!o.ASN.empty()) v["asn"] = o.ASN;
  if (!o.Provider.empty()) v["provider"] = o.Provider;
  v["addresses"] = stringList(o.Addresses);
  if (!o.HealthyAddresses.empty()) v["healthy_addresses"] = stringList(o.HealthyAddresses);
  if (!o.Roles.empty()) v["roles"] = stringList(o.Roles);
  if (!o.Error.empty()) v["error"] = o.Error;
  return v;
}

}  // namespace

// host and port are missing when the address did not split, because probeSeedCandidate returns
// before it fills them. Flags, score and tier are written in every case.
json::Value seedProbeReport::ToJSON() const {
  json::Value v = json::Value::object();
  v["address"] = Address;
  if (!Host.empty()) v["host"] = Host;
  if (!Port.empty()) v["port"] = Port;
  v["ok"] = OK;
  v["score"] = Score;
  v["tier"] = Tier;
  v["reachable"] = Reachable;
  v["public_address"] = PublicAddress;
  v["rpc_exposed"] = RPCExposed;
  if (!Errors.empty()) v["errors"] = stringList(Errors);
  if (!Warnings.empty()) v["warnings"] = stringList(Warnings);
  return v;
}

json::Value seedProbeSummary::ToJSON() const {
  json::Value v = json::Value::object();
  v["generated_at"] = GeneratedAt;
  v["min_score"] = MinScore;
  v["total"] = Total;
  v["verified"] = Verified;
  v["candidate"] = Candidate;
  v["rejected"] = Rejected;
  v["healthy_seeds"] = stringList(HealthySeeds);
  // Made an array before the loop, so a run with no candidates still gives an empty list here.
  v["reports"] = json::Value::array();
  for (const auto& r : Reports) v["reports"].push_back(r.ToJSON());
  return v;
}

json::Value rolloutCheckReport::ToJSON() const {
  json::Value v = json::Value::object();
  v["generated_at"] = GeneratedAt;
  v["network"] = Network;
  v["status"] = Status;
  if (!Errors.empty()) v["errors"] = stringList(Errors);
  if (!Warnings.empty()) v["warnings"] = stringList(Warnings);
  json::Value s = json::Value::object();
  s["healthy_manifest_endpoints"] = Summary.HealthyManifestEndpoints;
  s["healthy_seeds"] = Summary.HealthySeeds;
  if (!Summary.Regions.empty()) s["regions"] = stringList(Summary.Regions);
  if (!Summary.ASNs.empty()) s["asns"] = stringList(Summary.ASNs);
  s["trusted_pubkeys"] = Summary.TrustedPubKeys;
  if (Summary.RotationPubKeys != 0) s["rotation_pubkeys"] = Summary.RotationPubKeys;
  v["summary"] = std::move(s);
  if (!Manifests.empty()) {
    v["manifests"] = json::Value::array();
    for (const auto& m : Manifests) v["manifests"].push_back(manifestJSON(m));
  }
  if (!Operators.empty()) {
    v["operators"] = json::Value::array();
    for (const auto& o : Operators) v["operators"].push_back(operatorJSON(o));
  }
  return v;
}

bool seedHostIsPrivate(std::string_view host) {
  while (!host.empty() && (host.front() == '[' || host.front() == ']')) host.remove_prefix(1);
  while (!host.empty() && (host.back() == '[' || host.back() == ']')) host.remove_suffix(1);
  // ParseIP gets the bare literal, for instance ::1 from [::1]. Nothing is looked up in DNS: a
  // host that does not parse leaves ip empty and the result false, even if the name would resolve
  // to a private address.
  const auto ip = net::ParseIP(host);
  return ip && net::IsNonPublicAddress(*ip);
}

// Shows only that something accepted the connection; no data is exchanged, so it does not tell
// which protocol listens there. The dial error is handed on for callers that print it.
Status probeTCP(std::string_view addr, std::chrono::nanoseconds timeout) {
  auto conn = net::Dial(addr, timeout);
  if (!conn) return Fail(conn.error());
  (*conn)->Close();
  return Ok();
}

// Scoring starts at 100 and takes off 5 for another p2p port, 60 for a non-public host, 60 for an
// unreachable port and 50 for an open RPC port. A non-public host that does not answer on the
// default port comes to -20, which is raised to 0. The tier is settled last, from the flags and
// the score together.
seedProbeReport probeSeedCandidate(std::string_view addr, std::chrono::nanoseconds timeout, std::string_view rpcPort,
                                   int64_t minScore) {
  seedProbeReport r;
  r.Address = std::string(addr);
  r.Score = 100;
  auto hp = net::SplitHostPort(addr);
  // Without a host and port there is nothing to dial, so the probe ends here with OK and Reachable
  // still false.
  if (!hp) {
    r.Errors.push_back("invalid host:port");
    r.Score = 0;
    r.Tier = "rejected";
    return r;
  }
  r.Host = hp->host;
  r.Port = hp->port;
  if (r.Port != kDefaultSeedP2PPort) {
    r.Warnings.push_back("non-default p2p port");
    r.Score -= 5;
  }
  if (seedHostIsPrivate(r.Host)) {
    r.Errors.push_back("non-public host");
    r.Score -= 60;
  } else {
    r.PublicAddress = true;
  }
  if (auto st = probeTCP(addr, timeout); !st) {
    r.Errors.push_back("p2p tcp unreachable: " + st.error().message());
    r.Score -= 60;
  } else {
    r.Reachable = true;
  }
  const std::string_view rpc = TrimSpace(rpcPort);
  // A blank rpcPort turns this test off. It is also skipped for a non-public host, which ends as
  // rejected whatever its RPC port does, so no second timeout is spent on it.
  if (!rpc.empty() && r.PublicAddress) {
    const std::string rpcAddr = net::JoinHostPort(r.Host, rpc);
    // Here a connection that opens is the bad outcome. Any dial failure, a timeout as well as a
    // refusal, counts as not exposed.
    if (probeTCP(rpcAddr, timeout)) {
      r.RPCExposed = true;
      r.Errors.push_back("rpc port appears exposed: " + rpcAddr);
      r.Score -= 50;
    }
  }
  if (r.Score < 0) r.Score = 0;
  // Points alone cannot make up for a failure of these three: with minScore 0, an unreachable
  // public host on the default port has 40 points and is still rejected. A sound host can have
  // lost only the 5 points for its port, so it stands at 100 or 95. The candidate tier thus needs
  // a minScore above 95, for example 95 points against a minimum of 96.
  const bool sound = r.Reachable && r.PublicAddress && !r.RPCExposed;
  if (sound && r.Score >= minScore) {
    r.OK = true;
    r.Tier = "verified";
  } else if (sound && r.Score >= 70) {
    r.Tier = "candidate";
  } else {
    r.Tier = "rejected";
  }
  return r;
}

// Reads the members in order and returns the first error, so callers get either a complete
// inventory or none. On success Network is trimmed and not empty.
Result<seedOperatorInventory> decodeOperatorInventory(std::string_view body) {
  const nlohmann::json doc = KWO_TRY(parseJSONObject(body, "rollout inventory"));
  const JSONFields f(doc, "rollout inventory");
  seedOperatorInventory inv;
  KWO_TRY(f.Str("network", inv.Network));
  KWO_TRY(f.StrList("manifest_urls", inv.ManifestURLs));
  KWO_TRY(f.StrList("trusted_pubkeys", inv.TrustedPubKeys));
  KWO_TRY(f.StrList("rotation_pubkeys", inv.RotationPubKeys));
  KWO_TRY(f.Bool("require_diversity", inv.RequireDiversity));
  // The three minimums start at 0, and runRolloutCheck replaces a value of 0 or less with its own
  // default, so 0 does not switch a minimum off.
  KWO_TRY(f.Int("min_regions", inv.MinRegions));
  KWO_TRY(f.Int("min_asns", inv.MinASNs));
  KWO_TRY(f.Int("min_healthy_seeds", inv.MinHealthySeeds));
  if (const auto* ops = f.Find("operators")) {
    if (!ops->is_array()) return Fail(f.TypeError("operators", "a list of objects"));
    for (const auto& o : *ops) {
      seedOperatorInventoryItem it;
      // A null entry is kept as a blank operator instead of failing the load. Having no roles and
      // no addresses, it is listed in the report but raises no warning.
      if (!o.is_null()) {
        if (!o.is_object()) return Fail(f.TypeError("operators", "a list of objects"));
        const JSONFields of(o, "rollout operator");
        KWO_TRY(of.Str("name", it.Name));
        KWO_TRY(of.Str("region", it.Region));
        KWO_TRY(of.Str("asn", it.ASN));
        KWO_TRY(of.Str("provider", it.Provider));
        KWO_TRY(of.StrList("addresses", it.Addresses));
        KWO_TRY(of.Bool("manifest", it.Manifest));
        KWO_TRY(of.Bool("seed", it.Seed));
        KWO_TRY(of.Bool("relay", it.Relay));
        KWO_TRY(of.IntList("expected_ports", it.ExpectedPorts));
      }
      inv.Operators.push_back(std::move(it));
    }
  }
  inv.Network = std::string(TrimSpace(inv.Network));
  if (inv.Network.empty()) return Fail(ErrInventoryNetworkRequired);
  return inv;
}

Result<seedOperatorInventory> loadOperatorInventory(const std::string& path) {
  const std::string body = KWO_TRY(readTextFile(path));
  return decodeOperatorInventory(body);
}

// One bad key fails the whole list, so a typing slip cannot quietly shrink the set of trusted
// keys. Blank entries are skipped, and a list of nothing but blanks is an error, so a successful
// result holds at least one key.
Result<std::vector<Bytes>> parsePubKeyList(const std::vector<std::string>& hexKeys) {
  std::vector<Bytes> out;
  for (const auto& raw : hexKeys) {
    const std::string k(TrimSpace(raw));
    if (k.empty()) continue;
    auto key = HexDecode(k);
    if (!key) return Fail(Error(Sprintf("invalid pubkey %q: %s", k, key.error().message()), key.error()));
    if (key->size() != crypto::kDilithium2PubKeyBytes) {
      return Fail(Sprintf("invalid Dilithium2 pubkey length for %q", k));
    }
    out.push_back(std::move(*key));
  }
  if (out.empty()) return Fail(ErrNoTrustedPubKeys);
  return out;
}

// Network and scheme are compared first, since a mismatch there needs no signature work. The
// digest is taken over the canonical payload built from m, not over the bytes received, and is
// computed once for all the keys.
Status verifyManifestLocal(const std::vector<Bytes>& keys, std::string_view network, const p2p::SignedSeedManifest& m,
                           std::chrono::system_clock::time_point now) {
  if (TrimSpace(m.Network) != TrimSpace(network)) {
    return Fail(Error(p2p::ErrManifestNetworkMismatch,
                      Sprintf("manifest network mismatch: got=%q want=%q", m.Network, std::string(network))));
  }
  if (TrimSpace(m.SignatureScheme) != p2p::kSeedManifestScheme) return Fail(p2p::ErrManifestScheme);
  const std::string payload = KWO_TRY(p2p::canonicalSeedManifestPayload(m));
  const Bytes sig = KWO_TRY(Base64Decode(TrimSpace(m.Signature)));
  const Hash32 digest = p2p::seedManifestDigest(payload);
  const crypto::Dilithium2 scheme{};
  for (const auto& key : keys) {
    // One matching key is enough, and a key that does not match is passed over, so several trusted
    // keys can stand side by side. The expiry is read only after a match: a manifest both badly
    // signed and outdated is reported for its signature.
    if (!scheme.Verify(key, digest, sig)) continue;
    const std::string_view expires = TrimSpace(m.ExpiresAt);
    if (expires.empty()) return Ok();
    // An expiry nobody can read would make the manifest live for ever; the nodes refuse it too.
    const auto at = ParseRFC3339(expires);
    if (!at) return Fail(p2p::ErrManifestExpiresInvalid);
    // The moment of expiry still counts as valid: a manifest that ends at 12:00:00 passes when now
    // is exactly 12:00:00 and fails once now is later.
    if (*at < now) return Fail(p2p::ErrManifestExpired);
    return Ok();
  }
  return Fail(ErrManifestLocalSignature);
}

// A failure does not stop the run; it is noted and the next endpoint or operator is tried. The
// order of the phases matters: manifests and operators fill the sets, the summary is taken from
// the sets, the minimums are applied to it, and the status comes last. Only keys is used to check
// signatures; the key lists in inv are merely counted.
rolloutCheckReport runRolloutCheck(const seedOperatorInventory& inv, const std::vector<Bytes>& keys,
                                   std::chrono::nanoseconds timeout, std::chrono::system_clock::time_point now) {
  rolloutCheckReport r;
  r.GeneratedAt = rfc3339Seconds(now);
  r.Network = inv.Network;
  r.Status = "pass";
  r.Summary.TrustedPubKeys = int64_t(inv.TrustedPubKeys.size());
  r.Summary.RotationPubKeys = int64_t(inv.RotationPubKeys.size());
  // The sets drop repeats. A seed listed by two manifests and reached again through an operator
  // counts once, provided the text is the same each time.
  std::set<std::string> healthySeeds, regions, asns;

  httpclient::Client client(httpclient::Options{
      .timeout = std::chrono::duration_cast<std::chrono::milliseconds>(timeout),
      .maxReplyBytes = kRolloutMaxBody,
      .truncateReply = true,
  });
  for (const auto& rawURL : inv.ManifestURLs) {
    const std::string url(TrimSpace(rawURL));
    if (url.empty()) continue;
    manifestProbeReport mr;
    mr.URL = url;
    httpclient::Request req;
    req.url = url;
    req.followRedirects = true;
    req.maxRedirects = kRolloutMaxRedirects;
    auto resp = client.Do(Context::Background(), req);
    if (!resp) {
      mr.Error = resp.error().message();
      r.Errors.push_back(Sprintf("manifest unreachable: %s", url));
    } else {
      mr.Reachable = true;
      mr.HTTPStatus = resp->status;
      auto m = p2p::DecodeSeedManifest(resp->body);
      if (!m) {
        mr.Error = m.error().message();
        r.Errors.push_back(Sprintf("manifest decode failed: %s", url));
      } else if (auto st = verifyManifestLocal(keys, inv.Network, *m, now); !st) {
        mr.Error = st.error().message();
        r.Errors.push_back(Sprintf("manifest verify failed: %s", url));
      } else {
        // Sequence, dates and seeds are copied only from a verified manifest, so the report does
        // not repeat the claims of one that failed.
        mr.Verified = true;
        mr.Sequence = m->Sequence;
        mr.GeneratedAt = m->GeneratedAt;
        mr.ExpiresAt = m->ExpiresAt;
        mr.Seeds = m->Seeds;
        ++r.Summary.HealthyManifestEndpoints;
        healthySeeds.insert(m->Seeds.begin(), m->Seeds.end());
      }
    }
    r.Manifests.push_back(std::move(mr));
  }

  for (const auto& op : inv.Operators) {
    operatorProbeReport o;
    o.Name = op.Name;
    o.Region = op.Region;
    o.ASN = op.ASN;
    o.Provider = op.Provider;
    o.Addresses = op.Addresses;
    // Blank regions and ASNs stay out of the sets, where they would count as one more distinct
    // value. Comparison is by exact text, so eu and EU are two regions.
    if (const std::string_view reg = TrimSpace(op.Region); !reg.empty()) regions.insert(std::string(reg));
    if (const std::string_view asn = TrimSpace(op.ASN); !asn.empty()) asns.insert(std::string(asn));
    if (op.Manifest) o.Roles.push_back("manifest");
    if (op.Seed) o.Roles.push_back("seed");
    if (op.Relay) o.Roles.push_back("relay");
    for (const auto& raw : op.Addresses) {
      const std::string addr(TrimSpace(raw));
      if (addr.empty()) continue;
      if (probeTCP(addr, timeout)) {
        o.HealthyAddresses.push_back(addr);
        healthySeeds.insert(addr);
      }
    }
    // An operator without a role is not reported when it stays silent. For the others this is a
    // warning, though the lost addresses can still lead to an error through the healthy seed
    // count.
    if (o.HealthyAddresses.empty() && !o.Roles.empty()) {
      o.Error = "no reachable addresses";
      r.Warnings.push_back(Sprintf("operator has no reachable addresses: %s", op.Name));
    }
    r.Operators.push_back(std::move(o));
  }

  // Coming from sets, the lists are sorted and do not depend on the order of the inventory.
  r.Summary.Regions.assign(regions.begin(), regions.end());
  r.Summary.ASNs.assign(asns.begin(), asns.end());
  r.Summary.HealthySeeds = int64_t(healthySeeds.size());

  // A minimum of zero or less falls back to 2 regions, 2 ASNs and 3 seeds. Two operators in
  // different regions but one ASN then give the error have 1 need 2 for ASNs.
  const int64_t minRegions = inv.MinRegions > 0 ? inv.MinRegions : 2;
  const int64_t minASNs = inv.MinASNs > 0 ? inv.MinASNs : 2;
  const int64_t minSeeds = inv.MinHealthySeeds > 0 ? inv.MinHealthySeeds : 3;
  // Catches an inventory without manifest URLs, for which the loop above reports nothing. When
  // URLs were given and all failed, this is added to their own errors.
  if (r.Summary.HealthyManifestEndpoints == 0) r.Errors.push_back("no healthy signed manifest endpoint");
  const int64_t haveRegions = int64_t(regions.size()), haveASNs = int64_t(asns.size());
  if (haveRegions < minRegions) {
    r.Errors.push_back(Sprintf("insufficient region diversity: have %d need %d", haveRegions, minRegions));
  }
  if (haveASNs < minASNs) {
    r.Errors.push_back(Sprintf("insufficient ASN diversity: have %d need %d", haveASNs, minASNs));
  }
  if (r.Summary.HealthySeeds < minSeeds) {
    r.Errors.push_back(Sprintf("insufficient healthy seeds: have %d need %d", r.Summary.HealthySeeds, minSeeds));
  }
  if (inv.RotationPubKeys.empty()) {
    r.Warnings.push_back("no rotation_pubkeys declared; key rollover will require config-only trust window");
  }
  // Has to follow the last check, since the lists alone decide. One failing manifest endpoint is
  // enough for fail even when others verify; missing rotation keys on their own give warn.
  if (!r.Errors.empty()) {
    r.Status = "fail";
  } else if (!r.Warnings.empty()) {
    r.Status = "warn";
  }
  return r;
}

std::string renderRolloutMarkdown(const rolloutCheckReport& r) {
  std::string out;
  auto line = [&out](std::string_view s) {
    out += s;
    out += '\n';
  };
  std::string upper = r.Status;
  // toupper is undefined for negative values other than EOF, which a plain char can hold, hence
  // the cast.
  for (char& c : upper) c = char(std::toupper(static_cast<unsigned char>(c)));
  line("# KWO Mainnet Bootstrap Rollout Report");
  line("");
  line(Sprintf("- Generated at: `%s`", r.GeneratedAt));
  line(Sprintf("- Network: `%s`", r.Network));
  line(Sprintf("- Status: **%s**", upper));
  line("");
  line("## Summary");
  line("");
  line(Sprintf("- Healthy manifest endpoints: %d", r.Summary.HealthyManifestEndpoints));
  line(Sprintf("- Healthy seeds: %d", r.Summary.HealthySeeds));
  line(Sprintf("- Regions: %s", join(r.Summary.Regions, ", ")));
  line(Sprintf("- ASNs: %s", join(r.Summary.ASNs, ", ")));
  line(Sprintf("- Trusted pubkeys: %d", r.Summary.TrustedPubKeys));
  line(Sprintf("- Rotation pubkeys: %d", r.Summary.RotationPubKeys));
  line("");
  if (!r.Errors.empty()) {
    line("## Errors");
    line("");
    for (const auto& e : r.Errors) line("- " + e);
    line("");
  }
  if (!r.Warnings.empty()) {
    line("## Warnings");
    line("");
    for (const auto& w : r.Warnings) line("- " + w);
    line("");
  }
  line("## Manifest Endpoints");
  line("");
  for (const auto& m : r.Manifests) {
    line("### " + m.URL);
    line("");
    line(Sprintf("- Reachable: %v", m.Reachable));
    line(Sprintf("- HTTP status: %d", m.HTTPStatus));
    line(Sprintf("- Verified: %v", m.Verified));
    if (m.Sequence != 0) line(Sprintf("- Sequence: %d", m.Sequence));
    if (!m.GeneratedAt.empty()) line(Sprintf("- Generated at: `%s`", m.GeneratedAt));
    if (!m.ExpiresAt.empty()) line(Sprintf("- Expires at: `%s`", m.ExpiresAt));
    // The separator closes one code span and opens the next, so seeds a:1 and b:2 come out as two
    // spans with a comma between them.
    if (!m.Seeds.empty()) line(Sprintf("- Seeds: `%s`", join(m.Seeds, "`, `")));
    if (!m.Error.empty()) line("- Error: " + m.Error);
    line("");
  }
  line("## Operators");
  line("");
  for (const auto& o : r.Operators) {
    line("### " + o.Name);
    line("");
    line("- Region: " + o.Region);
    line("- ASN: " + o.ASN);
    line("- Provider: " + o.Provider);
    if (!o.Roles.empty()) line("- Roles: " + join(o.Roles, ", "));
    line(Sprintf("- Declared addresses: `%s`", join(o.Addresses, "`, `")));
    if (!o.HealthyAddresses.empty()) line(Sprintf("- Reachable addresses: `%s`", join(o.HealthyAddresses, "`, `")));
    if (!o.Error.empty()) line("- Error: " + o.Error);
    line("");
  }
  return out;
}

// ---- the commands ----

int cmdSeedOperatorCheck(std::span<const std::string> args) {
  cli::FlagSet fs("seed-operator-check");
  std::string in, out, reportOut, rpcPort;
  std::chrono::nanoseconds timeout{};
  int64_t minScore = 0;
  fs.StringVar(in, "in", "", "seed manifest config JSON with seeds and/or operators");
  fs.DurationVar(timeout, "timeout", std::chrono::seconds(3), "TCP connect timeout per attempt");
  fs.StringVar(out, "out", "", "write verified seed addresses (JSON list) to this file");
  fs.StringVar(reportOut, "report-out", "", "write the detailed report (JSON) to this file");
  fs.IntVar(minScore, "min-score", 85, "minimum score of a verified seed");
  fs.StringVar(rpcPort, "rpc-port", "33555", "RPC port that must not be open on a public seed host (empty skips)");
  fs.ParseOrExit(args);

  if (TrimSpace(in).empty()) return stop(Error("-in is required"));
  auto cfg = readSeedManifestConfig(in);
  if (!cfg) return stop(cfg.error());
  const std::vector<std::string> candidates = normalizeSeedList(configSeedCandidates(*cfg));
  seedProbeSummary sum;
  sum.MinScore = minScore;
  sum.Total = int64_t(candidates.size());
  for (const auto& addr : candidates) {
    // Candidates are probed one after the other with up to two connection attempts each. At the
    // default 3 seconds, 10 public hosts that never answer take about a minute.
    seedProbeReport r = probeSeedCandidate(addr, timeout, rpcPort, minScore);
    if (r.OK) {
      print(Sprintf("VERIFIED score=%d %s\n", r.Score, addr));
    } else {
      std::string lineText = Sprintf("REJECTED score=%d %s", r.Score, addr);
      if (!r.Errors.empty()) lineText += " (" + join(r.Errors, "; ") + ")";
      print(lineText + "\n");
    }
    // A report carries one of three tiers, so the three counters add up to Total.
    if (r.Tier == "verified") {
      ++sum.Verified;
      sum.HealthySeeds.push_back(addr);
    } else if (r.Tier == "candidate") {
      ++sum.Candidate;
    } else {
      ++sum.Rejected;
    }
    sum.Reports.push_back(std::move(r));
  }
  sum.GeneratedAt = rfc3339Seconds(std::chrono::system_clock::now());
  if (!TrimSpace(out).empty()) {
    // Written even when nothing was verified; the file then holds an empty list and the command
    // ends with 1. A failed write ends the command before the report file is written.
    if (auto st = WriteFileAtomic(out, indented(stringList(sum.HealthySeeds)) + "\n", 0644); !st) {
      return stop(st.error());
    }
  }
  if (!TrimSpace(reportOut).empty()) {
    if (auto st = WriteFileAtomic(reportOut, indented(sum.ToJSON()) + "\n", 0644); !st) return stop(st.error());
  }
  print(Sprintf("verified_seeds=%d/%d min_score=%d\n", sum.Verified, sum.Total, minScore));
  // A seed list with no usable seed must stop a rollout script, not pass it by.
  return sum.Verified == 0 ? 1 : 0;
}

int cmdSeedRolloutCheck(std::span<const std::string> args) {
  cli::FlagSet fs("seed-rollout-check");
  std::string inventory, out, mdOut;
  std::chrono::nanoseconds timeout{};
  fs.StringVar(inventory, "inventory", "", "rollout inventory JSON");
  fs.DurationVar(timeout, "timeout", std::chrono::seconds(4), "timeout per HTTP request and TCP attempt");
  fs.StringVar(out, "out", "", "write the JSON report to this file");
  fs.StringVar(mdOut, "markdown-out", "", "write the Markdown report to this file");
  fs.ParseOrExit(args);

  if (TrimSpace(inventory).empty()) return stop(Error("-inventory is required"));
  auto inv = loadOperatorInventory(inventory);
  if (!inv) return stop(inv.error());
  // Inventory and keys are both settled before the check opens its first connection, so a
  // configuration error shows at once.
  auto keys = parsePubKeyList(inv->TrustedPubKeys);
  if (!keys) return stop(keys.error());
  // The time is taken once and passed in, so the report's stamp and the expiry tests of all
  // manifests use the same instant, however long the run lasts.
  const rolloutCheckReport r = runRolloutCheck(*inv, *keys, timeout, std::chrono::system_clock::now());
  const std::string text = indented(r.ToJSON());
  if (!TrimSpace(out).empty()) {
    if (auto st = WriteFileAtomic(out, text + "\n", 0644); !st) return stop(st.error());
  }
  if (!TrimSpace(mdOut).empty()) {
    if (auto st = WriteFileAtomic(mdOut, renderRolloutMarkdown(r), 0644); !st) return stop(st.error());
  }
  // A status of warn is printed like the others and ends with 0.
  print(text + "\n");
  // A failing rollout must stop the script that runs the check.
  return r.Status == "fail" ? 1 : 0;
}

int cmdNATProbe(std::span<const std::string> args) {
  cli::FlagSet fs("nat-probe");
  std::string listen;
  std::chrono::nanoseconds ttl{};
  fs.StringVar(listen, "listen", "0.0.0.0:33444", "listen address whose port is to be mapped");
  fs.DurationVar(ttl, "ttl", std::chrono::minutes(30), "requested mapping lease");
  fs.ParseOrExit(args);

  p2p::NATProbeResult r;
  // The mapping code reads a port above 65535 as 65535; here that would map a port nobody asked
  // for, so such a port is refused like any other bad one.
  auto hp = net::SplitHostPort(TrimSpace(listen));
  // Only an address that splits but has a bad port is refused here. One that does not split goes
  // to ProbeNAT as it stands.
  if (hp && !net::ParsePort(hp->port)) {
    r.Error = p2p::ErrInvalidListenPort.text;
  } else {
    r = p2p::ProbeNAT(listen, ttl);
  }
  print(indented(r.ToJSON()) + "\n");
  return r.Success ? 0 : 1;
}

}  // namespace kwo::cmd
