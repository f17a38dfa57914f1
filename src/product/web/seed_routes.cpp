#include "product/web/public_values.h"
#include "product/web/seed_routes.h"

#include <chrono>
#include <string>
#include <utility>

#include "base/timefmt.h"
#include "product/service/public.h"
#include "product/service/seed_registry.h"
#include "product/web/answer.h"

namespace kwo::product::web {
namespace {

using store::PublicValue;
using Map = PublicValue::Map;


std::string nowText(const service::Service& svc) {
  return FormatRFC3339(std::chrono::floor<std::chrono::seconds>(svc.clock().Now().time_since_epoch()).count());
}

// A release-marker member the sanitiser removes; its presence makes the answer carry the three
// current-release members.
void markRelease(Map& m, std::string_view key, std::string_view text) {
  m[std::string(key)] = scalar(std::string(text));
}

http::Response methodNotAllowed() { return errorAnswer(405, "method not allowed"); }

}  // namespace

http::Response handleSeedRegistryR1C18(Front& f, http::Request& r) {
  if (r.Method() != "GET") return methodNotAllowed();
  service::Service& svc = f.svc();
  const std::vector<service::SeedRegistryEntry> rows =
      service::defaultSeedRegistryEntriesR1C18(svc.seedRegistrySettings());
  // Rows are finished records: their notes name the variable they came from and reach the client
  // as written, where the map rule would read the name as a release text.
  PublicValue::List entries;
  entries.reserve(rows.size());
  for (const service::SeedRegistryEntry& e : rows) entries.push_back(PublicValue::Record(SeedRegistryEntryJSON(e)));

  Map onboarding;
  onboarding["p2p_port"] = scalar(service::kSeedPeerPort);
  onboarding["rpc_must_be_loopback_only"] = scalar(true);
  onboarding["must_match_mainnet_genesis"] = scalar(true);
  onboarding["must_expose_p2p"] = scalar(true);
  onboarding["must_not_expose_rpc"] = scalar(true);
  onboarding["recommended_seed_manifest_url"] = scalar("/seed-manifest.json");
  markRelease(onboarding, "public_node_onboarding_marker", "KWO_PUBLIC_NODE_ONBOARDING=1");

  Map m;
  m["ok"] = scalar(true);
  m["network"] = scalar("mainnet");
  m["generated_at"] = scalar(nowText(svc));
  m["seed_count"] = scalar(rows.size());
  m["entries"] = PublicValue::Of(std::move(entries));
  m["sequence_policy"] = scalar(
      "seed-0001, seed-0002, ...; append-only archive for candidates that pass reachability and genesis checks");
  m["candidate_input"] = scalar("seed_candidates.json");
  m["manifest_config_output"] = scalar("seed-manifest-config.generated.json");
  m["registry_output"] = scalar("seed-registry.generated.json");
  // The archive script's file name carries the release it shipped with; the sanitiser shows the
  // current release in its place.
  m["auto_archive_script"] = scalar("scripts/kwo_r1c18_seed_registry_auto_archive.sh");
  m["onboarding"] = PublicValue::Of(std::move(onboarding));
  m["version"] = scalar(std::string(service::kCurrentReleaseID));
  markRelease(m, "seed_relay_registry_marker", "KWO_SEED_RELAY_REGISTRY=1");
  return mapAnswer(200, std::move(m));
}

http::Response handleLivezR1C18(Front& f, http::Request& r) {
  if (r.Method() != "GET") return methodNotAllowed();
  Map m;
  m["ok"] = scalar(true);
  m["service"] = scalar("kwo-dashboard");
  m["time"] = scalar(nowText(f.svc()));
  markRelease(m, "sentinel_metrics_marker", "KWO_SENTINEL_METRICS=1");
  return mapAnswer(200, std::move(m));
}

http::Response handleReadyzR1C18(Front& f, http::Request& r) {
  if (r.Method() != "GET") return methodNotAllowed();
  Map m;
  // An anonymous probe never holds a handler thread for the long time-out merchants configure.
  if (auto count = f.svc().rpc().GetBlockCount(f.publicNodeCallContext(r))) {
    m["ok"] = scalar(true);
    m["rpc"] = scalar(true);
    m["block_count"] = scalar(*count);
    m["target_spacing_seconds"] = scalar(kSeedTargetSpacingSeconds);
  } else {
    m["ok"] = scalar(false);
    m["rpc"] = scalar(false);
    m["error"] = scalar(count.error().message());
  }
  markRelease(m, "sentinel_metrics_marker", "KWO_SENTINEL_METRICS=1");
  return mapAnswer(200, std::move(m));
}

}  // namespace kwo::product::web
