// The node side of a gateway session: the signed hello, streams other nodes open towards this
// node, the directory and pings.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "base/bytes.h"
#include "base/error.h"
#include "net/conn.h"
#include "relay/announce.h"
#include "relay/identity.h"
#include "relay/mux.h"

namespace kwo::relay {

inline const ErrorId ErrMissingIdentity{"relay: missing identity"};
inline const ErrorId ErrBadInboundPreamble{"relay: bad inbound preamble"};
inline const ErrorId ErrBadPreamble{"relay: bad preamble"};
inline const ErrorId ErrBadPong{"relay: bad pong"};
inline const ErrorId ErrBadDirResp{"relay: bad dirresp"};
inline const ErrorId ErrDirTooLarge{"relay: dir too large"};
inline const ErrorId ErrTruncatedDirRecord{"relay: truncated dir record"};
inline const ErrorId ErrTruncatedAddr{"relay: truncated addr"};
inline const ErrorId ErrTruncatedCapsLen{"relay: truncated caps len"};
inline const ErrorId ErrTruncatedCaps{"relay: truncated caps"};
inline const ErrorId ErrGwListTooLarge{"relay: gw list too large"};
inline const ErrorId ErrTruncatedGwList{"relay: truncated gw list"};
inline const ErrorId ErrGwMapListTooLarge{"relay: gw map list too large"};
inline const ErrorId ErrTruncatedGwMapList{"relay: truncated gw map list"};

inline constexpr size_t kMaxPrefixed = 1'000'000;
inline constexpr size_t kMaxDirRecords = 10'000;
inline constexpr size_t kMaxDirAnnounces = 1024;
inline constexpr size_t kHelloSigned = 52;
// A node searches at most this many nonces for a proof-of-work ticket, then sends the last one.
inline constexpr uint64_t kMaxPoWTries = uint64_t(1) << 22;
inline constexpr uint8_t kDefaultPoWBits = 16;

inline const Bytes DefaultCapsV1{1, 0, 0, 0, 1, 0, 0, 0};

struct DialOptions {
  std::chrono::nanoseconds Timeout{0};
  bool InsecureSkipVerify = false;
  std::string TLSServerName;
  // Bits of proof of work searched for in the hello. A gateway cannot tell its setting, so
  // searching 16 bits admits this node at every gateway asking for up to 16; 0 sends a random
  // nonce.
  uint8_t PoWBits = kDefaultPoWBits;
};

// The hello payload (control op 1). The nonce starts random and, when powBits > 0, is stepped
// until the ticket holds (at most kMaxPoWTries).
Result<Bytes> buildHello(const Identity& id, uint32_t magic, uint64_t unixSec, ByteSpan caps, std::string_view addr,
                         uint8_t powBits);

struct DirReply {
  std::vector<Hash32> NodeIDs;
  std::vector<GatewayAnnounce> Announces;
  std::vector<GatewayMapAnnounce> Maps;
};
// Reads a directory reply. On an error, what was decoded before it is left in out.
Status parseDirPayload(ByteSpan b, DirReply& out);

struct PrefixedRecord {
  uint8_t Type = 0;
  Bytes Content;
};
// One prefixed record: type, length u32 LE (at most 1,000,000), content.
Result<PrefixedRecord> readPrefixed(net::Conn& r);

struct Accepted {
  std::shared_ptr<Stream> Conn;
  Hash32 Source{};
};

class Client {
 public:
  Client(std::string url, const Identity& id, uint32_t magic, std::unique_ptr<WSConn> ws);
  ~Client();
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  Result<Accepted> Accept();
  Status DirectoryEx2(DirReply& out);
  Result<std::chrono::nanoseconds> Ping(std::chrono::nanoseconds timeout);
  void Close();
  Status sendHello(uint8_t powBits);

  std::string URL;
  Hash32 NodeID{};
  Bytes PubKey;
  Bytes PrivKey;
  uint32_t Magic = 0;
  Bytes Caps;
  std::string Addr;

  Session& session() { return *sess_; }

 private:
  WSConn* ws_;  // owned by sess_
  std::shared_ptr<Session> sess_;
  std::once_flag closeOnce_;
};

// Dials the gateway, starts the multiplexer and sends the hello. id may be null.
Result<std::unique_ptr<Client>> DialWithOptions(std::string_view url, const Identity* id, uint32_t magic,
                                                const DialOptions& opts);

}  // namespace kwo::relay
