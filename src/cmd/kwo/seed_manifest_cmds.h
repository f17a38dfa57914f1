// The seed-manifest tools: a Dilithium2 key pair for the operators, the signed manifest built from
// their configuration file, and a small HTTP service that signs and serves it. The manifest's
// reading, file form, payload and digest come from p2p/seed_manifest.h, the same code the nodes
// verify with, so the signer can never drift from the verifier.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/bytes.h"
#include "base/error.h"
#include "base/mutex.h"
#include "base/thread_annotations.h"
#include "http/server.h"
#include "p2p/seed_manifest.h"

namespace kwo::cmd {

inline const ErrorId ErrMissingManifestKey{"missing Dilithium2 private key"};
inline const ErrorId ErrManifestNetworkRequired{"network is required"};

inline constexpr const char* kSeedPrivateKeyFile = "dilithium2_private.hex";
inline constexpr const char* kSeedPublicKeyFile = "dilithium2_public.hex";
inline constexpr int64_t kDefaultManifestMaxAge = 60;

struct seedOperator {
  std::string Name;
  std::string Region;
  std::string ASN;
  std::string Address;
  bool Enabled = false;
};

struct seedManifestConfig {
  std::string Network;
  int64_t Version = 0;
  uint64_t Sequence = 0;
  std::string GeneratedAt;
  std::string ExpiresAt;
  std::string TTL;
  std::vector<std::string> Seeds;
  std::vector<seedOperator> Operators;
  int64_t CacheControlMaxAge = 0;
};

// The whole content of a file, or "open <path>: <reason>" / "read <path>: <reason>".
Result<std::string> readTextFile(const std::string& path);

// Members match exactly first, then without regard to ASCII case; unknown members are ignored and
// null leaves a field as it is. A member of the wrong JSON type refuses the document.
Result<seedManifestConfig> decodeSeedManifestConfig(std::string_view body);
Result<seedManifestConfig> readSeedManifestConfig(const std::string& path);

// The inline hex wins over the file; the key is 2528 bytes.
Result<Bytes> loadDilithium2PrivateKey(std::string_view inlineHex, std::string_view path);

// Trimmed, only texts that split into host and port at their last colon, first of each kept,
// ascending byte order.
std::vector<std::string> normalizeSeedList(const std::vector<std::string>& items);
// The configuration's seeds followed by the addresses its operators contribute (not normalised):
// an operator with a name counts only when enabled; one with only an address always counts.
std::vector<std::string> configSeedCandidates(const seedManifestConfig& cfg);

// The fields (scheme and signature ignored) signed over their canonical payload's digest.
Result<p2p::SignedSeedManifest> signManifest(ByteSpan priv, const p2p::SignedSeedManifest& fields);
// The manifest of a configuration, signed at now.
Result<p2p::SignedSeedManifest> buildManifestFromConfig(ByteSpan priv, const seedManifestConfig& cfg,
                                                        std::chrono::system_clock::time_point now);
// The file form: indented by two spaces and one newline.
std::string encodeSignedManifestFile(const p2p::SignedSeedManifest& m);

// The served record: replaced whole by each successful build, never changed in place.
struct currentManifest {
  p2p::SignedSeedManifest Manifest;
  std::string File;
  std::chrono::system_clock::time_point LoadedAt;
  seedManifestConfig Config;
  std::string PublicKeyHex;
};

// The service behind seed-manifest-serve: builds from the configuration file with a key held for
// the process's life, and answers the four routes. Requests run on many threads at once.
class SeedManifestService {
 public:
  SeedManifestService(std::string configPath, Bytes privateKey, std::string publicKeyHex, std::string reloadToken);

  // Reads the configuration, signs and publishes a new record; on failure the old one stays.
  Status Build() EXCLUDES(mu_);
  std::shared_ptr<const currentManifest> Current() const EXCLUDES(mu_);
  http::Response Handle(http::Request& req) EXCLUDES(mu_);

 private:
  http::Response reload(http::Request& req) EXCLUDES(mu_);
  bool reloadAllowed(http::Request& req) const;

  const std::string configPath_;
  const Bytes priv_;
  const std::string pubHex_;
  const std::string token_;
  mutable Mutex mu_;
  std::shared_ptr<const currentManifest> current_ GUARDED_BY(mu_);
};

}  // namespace kwo::cmd
