// The operators' checks of the bootstrap infrastructure: seed candidates probed and scored, the
// rollout of signed manifest endpoints and seed operators checked for health and diversity, and a
// one-shot port-mapping probe. Each check works one address after the other, each attempt bounded.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/bytes.h"
#include "base/error.h"
#include "base/json.h"
#include "p2p/seed_manifest.h"

namespace kwo::cmd {

inline const ErrorId ErrInventoryNetworkRequired{"inventory.network is required"};
inline const ErrorId ErrNoTrustedPubKeys{"no trusted pubkeys configured"};
inline const ErrorId ErrManifestLocalSignature{"manifest signature verification failed"};

inline constexpr std::string_view kDefaultSeedP2PPort = "33444";
// The most of a manifest endpoint's answer that is read; the rest is cut off (and the manifest
// then fails to decode).
inline constexpr size_t kRolloutMaxBody = size_t{1} << 20;
inline constexpr long kRolloutMaxRedirects = 10;

struct seedProbeReport {
  std::string Address;
  std::string Host;
  std::string Port;
  bool OK = false;
  int64_t Score = 0;
  std::string Tier;
  bool Reachable = false;
  bool PublicAddress = false;
  bool RPCExposed = false;
  std::vector<std::string> Errors;
  std::vector<std::string> Warnings;

  json::Value ToJSON() const;
};

struct seedProbeSummary {
  std::string GeneratedAt;
  int64_t MinScore = 0;
  int64_t Total = 0, Verified = 0, Candidate = 0, Rejected = 0;
  std::vector<std::string> HealthySeeds;
  std::vector<seedProbeReport> Reports;

  json::Value ToJSON() const;
};

struct seedOperatorInventoryItem {
  std::string Name, Region, ASN, Provider;
  std::vector<std::string> Addresses;
  bool Manifest = false, Seed = false, Relay = false;
  std::vector<int64_t> ExpectedPorts;
};

struct seedOperatorInventory {
  std::string Network;
  std::vector<std::string> ManifestURLs;
  std::vector<std::string> TrustedPubKeys;
  std::vector<std::string> RotationPubKeys;
  bool RequireDiversity = false;
  int64_t MinRegions = 0, MinASNs = 0, MinHealthySeeds = 0;
  std::vector<seedOperatorInventoryItem> Operators;
};

struct manifestProbeReport {
  std::string URL;
  bool Reachable = false;
  int64_t HTTPStatus = 0;
  bool Verified = false;
  uint64_t Sequence = 0;
  std::string GeneratedAt, ExpiresAt;
  std::vector<std::string> Seeds;
  std::string Error;
};

struct operatorProbeReport {
  std::string Name, Region, ASN, Provider;
  std::vector<std::string> Addresses;
  std::vector<std::string> HealthyAddresses;
  std::vector<std::string> Roles;
  std::string Error;
};

struct rolloutSummary {
  int64_t HealthyManifestEndpoints = 0;
  int64_t HealthySeeds = 0;
  std::vector<std::string> Regions, ASNs;
  int64_t TrustedPubKeys = 0, RotationPubKeys = 0;
};

struct rolloutCheckReport {
  std::string GeneratedAt;
  std::string Network;
  std::string Status;
  std::vector<std::string> Errors, Warnings;
  rolloutSummary Summary;
  std::vector<manifestProbeReport> Manifests;
  std::vector<operatorProbeReport> Operators;

  json::Value ToJSON() const;
};

// Whether host (brackets stripped) is an IP literal outside the public internet. A name is public.
bool seedHostIsPrivate(std::string_view host);
// Ok when a TCP connection to addr opened within timeout (it is closed at once).
Status probeTCP(std::string_view addr, std::chrono::nanoseconds timeout);
seedProbeReport probeSeedCandidate(std::string_view addr, std::chrono::nanoseconds timeout, std::string_view rpcPort,
                                   int64_t minScore);

Result<seedOperatorInventory> decodeOperatorInventory(std::string_view body);
Result<seedOperatorInventory> loadOperatorInventory(const std::string& path);
Result<std::vector<Bytes>> parsePubKeyList(const std::vector<std::string>& hexKeys);

// Ok when the manifest names network, is signed by one of keys and has not expired at now. An
// empty seed list is accepted here (the nodes refuse it; the report shows it).
Status verifyManifestLocal(const std::vector<Bytes>& keys, std::string_view network, const p2p::SignedSeedManifest& m,
                           std::chrono::system_clock::time_point now);

// Fetches and verifies every manifest endpoint, probes every operator and applies the minimums.
rolloutCheckReport runRolloutCheck(const seedOperatorInventory& inv, const std::vector<Bytes>& keys,
                                   std::chrono::nanoseconds timeout, std::chrono::system_clock::time_point now);
std::string renderRolloutMarkdown(const rolloutCheckReport& r);

}  // namespace kwo::cmd
