// Signed gateway records carried in the directory reply, and the gateway's access list.
// Both records are signed with the gateway's Dilithium2 key over a digest that binds the network
// magic and the signing time; the magic itself is never written.
#pragma once

#include <chrono>
#include <cstdint>
#include <set>
#include <string>
#include <vector>

#include "base/bytes.h"
#include "base/error.h"

namespace kwo::relay {

inline const ErrorId ErrEmptyAnnounceURL{"relay: empty announce url"};
inline const ErrorId ErrBadAnnounceLengths{"relay: bad pq announce lengths"};
inline const ErrorId ErrTruncatedAnnounce{"relay: truncated pq gw announce"};
inline const ErrorId ErrAnnounceScheme{"relay: unsupported gateway announce scheme"};
inline const ErrorId ErrBadGwAnnounceLengths{"relay: bad pq gw announce lengths"};
inline const ErrorId ErrBadMapLengths{"relay: bad pq gw map lengths"};
inline const ErrorId ErrBadMapCount{"relay: bad pq gw map count"};
inline const ErrorId ErrTruncatedMap{"relay: truncated pq gw map"};
inline const ErrorId ErrTruncatedMapTrailer{"relay: truncated pq gw map trailer"};
inline const ErrorId ErrMapScheme{"relay: unsupported gw map scheme"};
inline const ErrorId ErrMapSkew{"relay: gw map time skew"};
inline const ErrorId ErrMapSig{"relay: bad pq gw map sig"};
inline const ErrorId ErrUntrustedMapKey{"relay: untrusted gw map key"};

inline constexpr size_t kMaxAnnounceURL = 2048;
inline constexpr size_t kMaxMapEntries = 1024;
inline constexpr size_t kMaxAnnounceField = 65535;
inline constexpr std::chrono::seconds kDefaultMapSkew{600};
inline constexpr size_t kMaxACLLine = 65536;

struct GatewayAnnounce {
  std::string URL;
  Bytes GwPub;
  uint64_t UnixSec = 0;
  Bytes Sig;

  Result<Bytes> Encode() const;
};

struct DecodedAnnounce {
  GatewayAnnounce Ann;
  size_t Used = 0;
};
// Reads one announce from the start of b; what follows it is ignored.
Result<DecodedAnnounce> DecodeGatewayAnnounce(ByteSpan b);

struct GatewayMapEntry {
  std::string Name;
  std::string Host;
  uint8_t Flags = 0;
  friend bool operator==(const GatewayMapEntry&, const GatewayMapEntry&) = default;
};

struct GatewayMapAnnounce {
  std::vector<GatewayMapEntry> Entries;
  Bytes GwPub;
  uint64_t UnixSec = 0;
  Bytes Sig;

  Result<Bytes> Encode() const;
  // Fresh (within maxSkew of now, 600 s when not positive), from a trusted key when trusted is
  // non-empty, and correctly signed.
  Status Verify(uint32_t magic, std::chrono::nanoseconds maxSkew, const std::vector<Bytes>& trusted) const;
  // The same against a given current time (seconds since 1970).
  Status VerifyAt(uint32_t magic, std::chrono::nanoseconds maxSkew, const std::vector<Bytes>& trusted,
                  int64_t now) const;
};

struct DecodedMap {
  GatewayMapAnnounce Map;
  size_t Used = 0;
};
Result<DecodedMap> DecodeGatewayMapAnnounce(ByteSpan b);

Hash32 announceHash(uint32_t magic, std::string_view url, ByteSpan pub, uint64_t unixSec);
// Covers only the kept entries (trimmed, both texts non-empty and under 256 bytes), exactly what
// the encoding carries, so a decoded announce hashes to what was signed.
Hash32 gatewayMapHash(uint32_t magic, const std::vector<GatewayMapEntry>& entries, ByteSpan pub, uint64_t unixSec);

struct ACL {
  std::set<Hash32> Allow;
  std::set<Hash32> Deny;

  bool Allowed(const Hash32& id) const;
};

// Reads the allow list and then the deny list (an empty path is skipped); the first error is
// returned and no list is made.
Result<ACL> LoadACL(const std::string& allowPath, const std::string& denyPath);
// One access-list file's content; a line over kMaxACLLine bytes is an error.
Status parseACLLines(std::string_view text, std::set<Hash32>& out);

}  // namespace kwo::relay
