// The relay gateway server: admits node sessions after their signed hello, lists the connected
// nodes, answers pings and bridges streams between sessions, charging relayed bytes to per-address
// and per-node budgets. It never reads bridged bytes past the open request: end-to-end streams
// pass untouched.
//
// Threads: per session the HTTP handler thread (admission, then the accept loop), the
// multiplexer's read thread, the directory responder and the ping echo; per bridge the handler
// thread and one pump thread. Each ends with its session or bridge. mu_ is the one lock here; it
// is held for map and counter updates only, never across a send, a read or a signature.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "base/bytes.h"
#include "base/context.h"
#include "base/error.h"
#include "base/mutex.h"
#include "base/timefmt.h"
#include "http/server.h"
#include "relay/announce.h"
#include "relay/identity.h"
#include "relay/mux.h"

namespace kwo::relay {

inline const ErrorId ErrMissingGatewayIdent{"relay: missing gateway ident"};
inline const ErrorId ErrMissingAdvertiseURL{"relay: missing advertise url"};
inline const ErrorId ErrEmptyBroadcastMap{"relay: empty broadcast map"};
inline const ErrorId ErrServerClosed{"http: Server closed"};

inline constexpr std::chrono::seconds kHelloWait{15};
inline constexpr std::chrono::hours kControlWait{24};
inline constexpr std::chrono::seconds kDirectoryInterval{2};
inline constexpr std::chrono::seconds kShutdownWait{3};
inline constexpr size_t kPumpBuffer = 32768;
// Sessions held at once in all; one more is refused like a per-address limit.
inline constexpr size_t kMaxGatewaySessions = 4096;
// Hellos remembered against replay.
inline constexpr size_t kMaxHelloReplay = 100'000;

enum OpenStatus : uint8_t { kStatusOpen = 0, kStatusNoTarget = 1, kStatusTooManyStreams = 3 };
inline constexpr uint8_t kOpOpenRequest = 0x20;

struct TokenBucket {
  int64_t Capacity = 0;
  int64_t Rate = 0;
  int64_t Tokens = 0;
  std::chrono::system_clock::time_point Last{};  // the zero time: never refilled

  static TokenBucket Full(int64_t bytesPerSec, std::chrono::system_clock::time_point now);
  void Refill(std::chrono::system_clock::time_point now);
};

struct MeshNode {
  std::string NodeID;  // lower-case hex
  std::string IP;
  int Streams = 0;
  int64_t ConnectedAt = 0;
  int64_t UptimeSec = 0;
};

struct DirRecord {
  Hash32 NodeID{};
  std::string Addr;
  Bytes Caps;
};

// The record part of a directory reply: count, then each NodeID, flags, address and caps.
Bytes EncodeDirectory(const std::vector<DirRecord>& recs);

// The client address of a request: the host of the peer address, or the first X-Forwarded-For
// entry when the peer is on loopback.
std::string clientIP(const http::Request& req);
std::string clientIPFrom(std::string_view remote, std::string_view forwardedFor);

class Gateway;

struct gwSess;
struct bridgeEnd {
  std::shared_ptr<gwSess> peer;
  std::shared_ptr<Stream> peerStream;
};

struct gwSess {
  Hash32 id{};
  std::shared_ptr<Session> sess;
  Bytes pubKey;
  std::string ip;
  std::chrono::system_clock::time_point connectedAt;
  std::string addr;
  Bytes caps;
};

class Gateway {
 public:
  // Settings, filled before Run.
  uint32_t Magic = 0;
  std::optional<GatewayIdentity> GatewayIdent;
  std::string AdvertiseURL;
  std::chrono::nanoseconds AnnounceSkew{0};
  std::vector<GatewayMapEntry> BroadcastMap;
  int MaxStreams = 0;
  uint8_t PoWBits = 0;
  bool RequireAuth = true;
  std::optional<ACL> Acl;
  int MaxSessionsPerIP = 0;
  int MaxSessionsPerNode = 0;
  int64_t BytesPerSecPerIP = 0;
  int64_t BytesPerSecPerNode = 0;
  // The limit of one frame write to a session: a peer that stops reading is failed after it, which
  // ends its session and every bridge through it (tests shorten it).
  std::chrono::nanoseconds FrameWriteTimeout = kFrameWriteTimeout;
  const Clock* clock = &SystemClock::Instance();

  Gateway() = default;
  Gateway(const Gateway&) = delete;
  Gateway& operator=(const Gateway&) = delete;
  ~Gateway();

  // One session from upgrade to end.
  http::Response ServeHTTP(http::Request& req) EXCLUDES(mu_);
  // Every route: the mesh view, the WebSocket path and the banner.
  http::Response Route(http::Request& req, const std::string& wsPath) EXCLUDES(mu_);

  std::vector<MeshNode> MeshSnapshot() EXCLUDES(mu_);
  std::string MeshJSON() EXCLUDES(mu_);
  std::vector<DirRecord> DirectoryRecords(const Hash32& self) EXCLUDES(mu_);
  Result<GatewayAnnounce> buildSelfAnnounce() const;
  Result<GatewayMapAnnounce> buildMapAnnounce() const;
  // The whole directory reply for a session of self.
  Bytes DirectoryReply(const Hash32& self) EXCLUDES(mu_);

  bool admit(const std::string& ip, const Hash32& id) EXCLUDES(mu_);
  void release(const std::string& ip, const Hash32& id) EXCLUDES(mu_);
  bool consume(const std::string& ip, const Hash32& id, int64_t n) EXCLUDES(mu_);
  Status register_(const std::shared_ptr<gwSess>& s) EXCLUDES(mu_);
  void unregister(const Hash32& id, const std::shared_ptr<gwSess>& s) EXCLUDES(mu_);
  std::shared_ptr<gwSess> get(const Hash32& id) EXCLUDES(mu_);
  void handleStream(const std::shared_ptr<gwSess>& src, const std::shared_ptr<Stream>& st) EXCLUDES(mu_);

  // Counts for tests and metrics.
  size_t Sessions() EXCLUDES(mu_);
  size_t AdmittedSessions() EXCLUDES(mu_);
  size_t AddressEntries() EXCLUDES(mu_);
  size_t NodeEntries() EXCLUDES(mu_);
  size_t BridgeEntries() EXCLUDES(mu_);
  int SessionStreams(const Hash32& id) EXCLUDES(mu_);
  size_t LiveThreads() const { return threads_.load(); }
  // Waits until every session and bridge thread of the gateway has ended.
  void WaitIdle() const;

 private:
  struct stat {
    int active = 0;
    TokenBucket bucket;
  };
  // Counts a detached session or bridge thread for WaitIdle.
  class ThreadTicket;
  std::shared_ptr<gwSess> admitHello(const std::shared_ptr<Session>& sess, const std::string& ip) EXCLUDES(mu_);
  bool rememberHello(const Hash32& id, uint64_t nonce) EXCLUDES(mu_);
  void serveSession(const std::shared_ptr<gwSess>& g) EXCLUDES(mu_);
  void directoryResponder(const std::shared_ptr<gwSess>& g);
  void pingEcho(const std::shared_ptr<gwSess>& g);
  void pump(const std::shared_ptr<Stream>& in, const std::shared_ptr<Session>& outSess, uint32_t outID);
  void cleanupBridge(const std::shared_ptr<gwSess>& src, const std::shared_ptr<Stream>& st) EXCLUDES(mu_);

  Mutex mu_;
  std::map<Hash32, std::shared_ptr<gwSess>> sessions_ GUARDED_BY(mu_);
  std::map<std::string, stat> ipStats_ GUARDED_BY(mu_);
  std::map<Hash32, stat> nodeStats_ GUARDED_BY(mu_);
  size_t admitted_ GUARDED_BY(mu_) = 0;
  // Per session (by its object): streams counted against MaxStreams, and bridges by stream id.
  std::map<const gwSess*, int> streams_ GUARDED_BY(mu_);
  std::map<const gwSess*, std::map<uint32_t, bridgeEnd>> bridges_ GUARDED_BY(mu_);
  std::set<std::pair<Hash32, uint64_t>> seenHellos_ GUARDED_BY(mu_);
  std::deque<std::pair<std::chrono::system_clock::time_point, std::pair<Hash32, uint64_t>>> seenOrder_ GUARDED_BY(mu_);
  std::atomic<size_t> threads_{0};
};

// The gateway's HTTP(S) server: Listen binds (port 0 allowed, Addr tells the bound address), Serve
// runs until ctx ends.
class GatewayServer {
 public:
  explicit GatewayServer(Gateway& gw) : gw_(gw) {}
  ~GatewayServer();
  Status Listen(const std::string& addr, const std::string& wsPath, const std::string& certFile,
                const std::string& keyFile);
  std::string Addr() const;
  const std::string& WSPath() const { return path_; }
  // Serves until ctx ends, then stops the server (requests in progress get kShutdownWait, then
  // every connection, sessions included, is closed) and waits for every session and bridge to
  // end. Returns ErrServerClosed.
  Status Serve(const Context& ctx);

 private:
  Gateway& gw_;
  std::string path_;
  std::string addr_;
  std::unique_ptr<http::Listener> listener_;
  std::unique_ptr<http::Server> server_;
};

// Listen and Serve in one call.
Status Run(const Context& ctx, const std::string& listenAddr, const std::string& wsPath, Gateway& gw,
           const std::string& certFile, const std::string& keyFile);

}  // namespace kwo::relay
