// The node's side of the seed manifest: configuration, fetching with the best-manifest rule, the
// in-memory cache and the cache file. Nothing here logs; a URL that fails is simply skipped.
#include <fstream>
#include <iterator>
#include <set>

#include "base/atomic_file.h"
#include "base/context.h"
#include "base/strings.h"
#include "httpclient/client.h"
#include "p2p/node.h"
#include "p2p/seed_manifest.h"

namespace kwo::p2p {
namespace {

struct manifestSource {
  const std::vector<Bytes>& keys;
  std::string_view network;
  uint16_t defaultPort;
  std::chrono::system_clock::time_point now;
};

// The file's manifest seeds when it verifies now; the file is never trusted as it stands, so an
// expired manifest or one signed by a key no longer configured gives nothing.
std::vector<std::string> cachedSeeds(const std::string& path, const manifestSource& src) {
  if (path.empty()) return {};
  std::ifstream in(path, std::ios::binary);
  if (!in) return {};
  std::string body;
  body.resize(kSeedManifestMaxBody + 1);
  in.read(body.data(), std::streamsize(body.size()));
  body.resize(size_t(in.gcount()));
  if (body.empty() || body.size() > kSeedManifestMaxBody) return {};
  auto m = DecodeSeedManifest(body);
  if (!m || !verifySeedManifest(src.keys, src.network, *m, src.now)) return {};
  return uniqueHostPorts(m->Seeds, src.defaultPort);
}

// A later accepted manifest replaces the best one unless the best is at least as high in sequence
// and the later one was not generated later.
bool replacesBest(const SignedSeedManifest& best, const SignedSeedManifest& later) {
  return !(best.Sequence >= later.Sequence && later.GeneratedAt <= best.GeneratedAt);
}

}  // namespace

void Node::SetSeedManifest(const std::vector<std::string>& urls, const std::vector<std::string>& hexKeys,
                           const std::string& stateDir) {
  std::vector<std::string> kept;
  std::set<std::string> seen;
  for (const auto& u : urls) {
    std::string t(TrimSpace(u));
    if (t.empty() || !seen.insert(t).second) continue;
    kept.push_back(std::move(t));
  }
  NodeLock lock(seedManifestMu);
  seedManifestURLs = std::move(kept);
  seedManifestPubKeys = parseSeedManifestPubKeys(hexKeys);
  seedManifestCachePath.clear();
  if (!TrimSpace(stateDir).empty()) {
    const std::string net = Params != nullptr ? Params->Net : std::string();
    seedManifestCachePath = stateDir + "/" + net + "/" + std::string(kSeedManifestCacheFile);
  }
}

std::vector<std::string> Node::loadCachedSeedManifest() {
  NodeLock lock(seedManifestMu);
  const manifestSource src{seedManifestPubKeys, Params != nullptr ? std::string_view(Params->Net) : "",
                           Params != nullptr ? Params->DefaultPort : uint16_t(0), clock->Now()};
  return cachedSeeds(seedManifestCachePath, src);
}

std::vector<std::string> Node::refreshSeedManifest() {
  NodeLock lock(seedManifestMu);
  const auto now = clock->Now();
  if (!seedManifestCache.empty() && (seedManifestNextFetch == TimePoint{} || now < seedManifestNextFetch)) {
    return seedManifestCache;
  }
  const std::string_view network = Params != nullptr ? std::string_view(Params->Net) : "";
  const uint16_t defaultPort = Params != nullptr ? Params->DefaultPort : 0;

  std::optional<SignedSeedManifest> best;
  if (!seedManifestURLs.empty() && !seedManifestPubKeys.empty()) {
    httpclient::Options opts;
    opts.timeout = kSeedManifestFetchTimeout;
    opts.maxReplyBytes = kSeedManifestMaxBody;
    httpclient::Client client(opts);
    for (const auto& url : seedManifestURLs) {
      httpclient::Request req;
      req.url = url;
      auto resp = client.Do(StopCh(), req);
      if (!resp) continue;
      // The status code is not looked at: a body that decodes and verifies is the manifest.
      auto m = DecodeSeedManifest(resp->body);
      if (!m || !verifySeedManifest(seedManifestPubKeys, network, *m, clock->Now())) continue;
      if (!best || replacesBest(*best, *m)) best = std::move(*m);
    }
  }

  const auto after = clock->Now();
  if (best) {
    seedManifestCache = uniqueHostPorts(best->Seeds, defaultPort);
    seedManifestNextFetch = after + kSeedManifestCacheLife;
    if (!seedManifestCachePath.empty()) {
      const size_t slash = seedManifestCachePath.rfind('/');
      // The cache only saves a fetch after a restart; failing to write it changes nothing else.
      if (slash != std::string::npos) (void)MkdirAll(seedManifestCachePath.substr(0, slash), 0755);
      (void)WriteFileAtomic(seedManifestCachePath, EncodeSeedManifestIndent(*best), 0644);
    }
    return seedManifestCache;
  }
  const manifestSource src{seedManifestPubKeys, network, defaultPort, after};
  std::vector<std::string> seeds = cachedSeeds(seedManifestCachePath, src);
  seedManifestCache = seeds;
  seedManifestNextFetch = after + kSeedManifestCacheLife;
  return seeds;
}

}  // namespace kwo::p2p
