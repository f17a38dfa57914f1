// The signed seed manifest: the small JSON document in which operators publish the network's seed
// nodes, signed with Dilithium2. This module is the one place that fixes its reading, its indented
// file form, its canonical payload, the digest over it and the domain label: the node's verifier
// and the signing command both call it, because a signer with an encoder of its own would sooner
// or later sign bytes the nodes do not rebuild, and every node would refuse the operators' manifest.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/bytes.h"
#include "base/error.h"

namespace kwo::p2p {

// The published document and the cache file, members in this order.
struct SignedSeedManifest {
  std::string Network;
  int64_t Version = 0;
  uint64_t Sequence = 0;  // omitted when 0
  std::string GeneratedAt;
  std::string ExpiresAt;  // omitted when empty
  std::vector<std::string> Seeds;
  std::string SignatureScheme;
  std::string Signature;  // standard Base64 of the Dilithium2 signature

  bool operator==(const SignedSeedManifest&) const = default;
};

// Names this manifest scheme and its version inside the signed digest, so a manifest signature can
// never be replayed as a signature of any other message the same key might sign. Never changed:
// every manifest already signed depends on it.
inline constexpr std::string_view kSeedManifestDomain = "KWO-seed-manifest-dilithium2-v1";
static_assert(kSeedManifestDomain.size() == 31, "the manifest digest's domain label is 31 bytes");

inline constexpr std::string_view kSeedManifestScheme = "dilithium2";
inline constexpr size_t kSeedManifestPubKeyBytes = 1312;
inline constexpr std::string_view kSeedManifestCacheFile = "seed_manifest_cache.json";
// One exchange with a manifest URL, body included.
inline constexpr auto kSeedManifestFetchTimeout = std::chrono::seconds(5);
// How long accepted seeds are served from memory before the URLs are asked again.
inline constexpr auto kSeedManifestCacheLife = std::chrono::minutes(15);
// The largest manifest body read; a larger one is skipped like a bad body.
inline constexpr size_t kSeedManifestMaxBody = size_t{1} << 20;

inline const ErrorId ErrSeedManifestDecode{"seed manifest: invalid document"};
inline const ErrorId ErrManifestNetworkMismatch{"manifest network mismatch"};
inline const ErrorId ErrManifestNoSeeds{"manifest has no seeds"};
inline const ErrorId ErrManifestNoPubKeys{"no manifest pubkeys configured"};
inline const ErrorId ErrManifestScheme{"manifest uses archived or unsupported signature scheme"};
inline const ErrorId ErrManifestSignature{"manifest dilithium2 signature verification failed"};
inline const ErrorId ErrManifestExpired{"manifest expired"};
inline const ErrorId ErrManifestExpiresInvalid{"manifest expires_at invalid"};

// Reads one manifest: the body must be exactly one JSON object. Keys match the members without
// regard to ASCII letter case, other keys are ignored, of a repeated key the later value counts and
// null leaves a member empty. A member of the wrong JSON type refuses the whole document.
Result<SignedSeedManifest> DecodeSeedManifest(std::string_view body);
// The file form: indented by two spaces, members in declared order, no trailing newline.
std::string EncodeSeedManifestIndent(const SignedSeedManifest& m);

// The bytes that are signed: the compact encoding of the manifest without its signature, the seeds
// sorted byte-wise (duplicates kept) and the scheme always "dilithium2".
Result<std::string> canonicalSeedManifestPayload(const SignedSeedManifest& m);
// SHA-256 over the domain label, the payload length (8 bytes, little-endian) and the payload.
Hash32 seedManifestDigest(std::string_view payload);

// Ok when the manifest names network (after trimming), has seeds, carries a Dilithium2 signature
// by one of keys over its digest and has not expired at now; else the first failing check's error.
Status verifySeedManifest(const std::vector<Bytes>& keys, std::string_view network, const SignedSeedManifest& m,
                          std::chrono::system_clock::time_point now);

// The trusted keys among hex texts: trimmed, hex-decoded, and kept only at exactly 1312 bytes.
std::vector<Bytes> parseSeedManifestPubKeys(const std::vector<std::string>& hexKeys);

// Splits "host:port" ("[v6]:port" for IPv6); a text without a port is all host with defaultPort.
Result<std::pair<std::string, std::string>> splitHostPortLoose(std::string_view text, uint16_t defaultPort);
// The seeds as "host:port" ("[host]:port" when the host holds a colon), blanks and repeats dropped,
// in the order given.
std::vector<std::string> uniqueHostPorts(const std::vector<std::string>& seeds, uint16_t defaultPort);

}  // namespace kwo::p2p
