// The relay gateway server: admits node sessions after their signed hello, lists the connected
// nodes, answers pings and bridges streams between sessions, charging relayed bytes to per-address
// and per-node budgets. It never reads bridged bytes past the open request: end-to-end streams
// pass untouched.
//
// Threads: a connection waiting for its hello waits on the gateway's hello loop (one thread for all;
// a connection the HTTP server cannot hand over, a TLS one, waits on its handler's thread); per
// admitted session one thread, which reads the session (directory requests, pings and streams the
// peer opens are handled on it as they come); per bridge two pump threads; one sweeper per gateway
// closes streams whose open request did not come in time. A stream waiting for its open request
// costs its few buffered bytes, never a thread. Each thread ends with its session or bridge; a
// thread that cannot be started refuses its session or stream only, and an exception on one (no
// memory) is logged and ends that session, bridge or sweep round only. The upgrade's answer is
// sent as the socket takes it, its rest by the hello loop, so no handler thread waits on a client
// that does not read. Every container here that owns an object (a session, a stream, a wait) is
// left before the object is used only through an owner taken by value. mu_ is the one lock here; it
// is held for map and counter updates only, never across a send, a read or a signature.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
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
#include "relay/hello_wait.h"
#include "relay/identity.h"
#include "relay/mux.h"
#include "relay/threads.h"
#include "relay/ws.h"

namespace kwo::relay {

inline const ErrorId ErrMissingGatewayIdent{"relay: missing gateway ident"};
inline const ErrorId ErrMissingAdvertiseURL{"relay: missing advertise url"};
inline const ErrorId ErrEmptyBroadcastMap{"relay: empty broadcast map"};
inline const ErrorId ErrServerClosed{"http: Server closed"};

inline constexpr std::chrono::seconds kHelloWait{15};
// A stream's open request must be whole within this of the stream's first frame.
inline constexpr std::chrono::seconds kOpenRecordWait{15};
inline constexpr int kDefaultMaxHelloWaitsPerIP = 64;
// Streams waiting for their open request, in all and per client address (each holds well under a
// kilobyte); one more is refused like a stream past MaxStreams.
inline constexpr size_t kMaxPendingOpens = 65536;
inline constexpr size_t kMaxPendingOpensPerAddress = 4096;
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

using SysTimePoint = std::chrono::system_clock::time_point;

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
  // Connections of one client address waiting for their hello at once; one more is closed at once
  // (0: no limit).
  int MaxHelloWaitsPerIP = kDefaultMaxHelloWaitsPerIP;
  // Connections waiting for their hello on the hello loop at once, and the bytes they may hold;
  // past the count a new connection ends the oldest wait (tests lower them).
  size_t MaxHelloWaits = kMaxHelloWaits;
  uint64_t HelloWaitBytes = kHelloWaitBytes;
  int64_t BytesPerSecPerIP = 0;
  int64_t BytesPerSecPerNode = 0;
  // The limit of one frame write to a session: a peer that stops reading is failed after it, which
  // ends its session and every bridge through it (tests shorten it).
  std::chrono::nanoseconds FrameWriteTimeout = kFrameWriteTimeout;
  // The limit of reading the rest of a frame once it has begun (tests shorten it).
  std::chrono::nanoseconds FrameReadTimeout = kFrameReadTimeout;
  // The wait for the hello, and for a stream's open request (tests shorten them).
  std::chrono::nanoseconds HelloWait = kHelloWait;
  std::chrono::nanoseconds OpenRecordWait = kOpenRecordWait;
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
  // addrKey: the client's address as every per-address bound counts it (net::ClientKey).
  bool consume(const std::string& addrKey, const Hash32& id, int64_t n) EXCLUDES(mu_);
  Status register_(const std::shared_ptr<gwSess>& s) EXCLUDES(mu_);
  void unregister(const Hash32& id, const std::shared_ptr<gwSess>& s) EXCLUDES(mu_);
  std::shared_ptr<gwSess> get(const Hash32& id) EXCLUDES(mu_);
  // A frame came for a stream the peer of src opened that waits for its open request.
  void streamFrame(const std::shared_ptr<gwSess>& src, const std::shared_ptr<Stream>& st) EXCLUDES(mu_);

  // Counts for tests and metrics.
  size_t Sessions() EXCLUDES(mu_);
  size_t AdmittedSessions() EXCLUDES(mu_);
  size_t AddressEntries() EXCLUDES(mu_);
  size_t NodeEntries() EXCLUDES(mu_);
  size_t BridgeEntries() EXCLUDES(mu_);
  int SessionStreams(const Hash32& id) EXCLUDES(mu_);
  size_t LiveThreads() const { return threads_.load(); }
  // Streams waiting for their open request, and connections waiting for their hello.
  size_t PendingOpens() EXCLUDES(mu_);
  size_t HelloWaits() EXCLUDES(mu_);
  // Waits until every session and bridge thread of the gateway has ended.
  void WaitIdle() const;
  // Ends every connection the gateway holds (those waiting for their hello and every session) and
  // takes no more: its server has stopped. Idempotent.
  void Close() EXCLUDES(mu_, sweepMu_);

 private:
  struct stat {
    int active = 0;
    TokenBucket bucket;
  };
  // A stream from its first frame until its cleanup; waiting while its open request is awaited.
  struct openEntry {
    std::shared_ptr<gwSess> src;
    std::shared_ptr<Stream> st;
    std::chrono::steady_clock::time_point deadline;
    bool waiting = true;
  };
  using openKey = std::pair<const gwSess*, uint32_t>;
  // Counts a detached session or bridge thread for WaitIdle.
  class ThreadTicket;
  // A connection handed over by the HTTP server: its hello is awaited on the hello loop, which
  // first sends unsent, the part of the upgrade's answer the socket did not take at once.
  void waitForHello(std::unique_ptr<WSConn> ws, const std::string& ip, Bytes unsent) EXCLUDES(mu_, sweepMu_);
  // The hello came on the loop: the session starts on a thread of its own.
  void startSession(std::shared_ptr<net::Conn> conn, Bytes rest, Bytes unsent, EarlyControl early,
                    const std::string& ip) EXCLUDES(mu_);
  // A connection taken over on the handler's thread: its hello is awaited there, then its session
  // is served there.
  void serveUpgraded(std::unique_ptr<WSConn> ws, const std::string& ip) EXCLUDES(mu_);
  Result<EarlyControl> readHello(WSConn& ws);
  // Admits the hello and serves the session until it ends.
  void serveSession(std::unique_ptr<WSConn> ws, const std::string& ip, EarlyControl& early) EXCLUDES(mu_);
  // Connections the gateway holds, so Close reaches them; hold is false once the gateway closed.
  bool hold(const std::shared_ptr<net::Conn>& c) EXCLUDES(mu_);
  void unhold(const net::Conn* c) EXCLUDES(mu_);
  HelloLoop* ensureHelloLoop() EXCLUDES(sweepMu_);
  bool startHelloWait(const std::string& ip) EXCLUDES(mu_);
  void endHelloWait(const std::string& ip) EXCLUDES(mu_);
  std::shared_ptr<gwSess> admitHello(ByteSpan hello, const std::string& ip) EXCLUDES(mu_);
  bool rememberHello(const Hash32& id, uint64_t nonce) EXCLUDES(mu_);
  bool control(const std::shared_ptr<gwSess>& g, std::optional<SysTimePoint>& lastDir, uint8_t op, ByteSpan payload)
      EXCLUDES(mu_);
  // Counts a new stream against the limits; false when it is refused.
  bool countStream(const std::shared_ptr<gwSess>& src, const std::shared_ptr<Stream>& st, bool& fresh) EXCLUDES(mu_);
  // Ends the wait of a stream for its open request; false when it had already ended.
  bool stopWaiting(const gwSess* src, uint32_t id) EXCLUDES(mu_);
  void startBridge(const std::shared_ptr<gwSess>& src, const std::shared_ptr<Stream>& st, const Hash32& target)
      EXCLUDES(mu_);
  void bridge(const std::shared_ptr<gwSess>& src, const std::shared_ptr<Stream>& st,
              const std::shared_ptr<gwSess>& dst) EXCLUDES(mu_);
  void endSessionStreams(const gwSess* g) EXCLUDES(mu_);
  Status ensureSweeper() EXCLUDES(sweepMu_);
  void sweepLoop() EXCLUDES(sweepMu_, mu_);
  // One round of the sweeper: streams past their open deadline are closed.
  void closeLateOpens() EXCLUDES(mu_);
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
  std::map<std::string, size_t> helloWaits_ GUARDED_BY(mu_);
  std::map<openKey, openEntry> opens_ GUARDED_BY(mu_);
  size_t waitingOpens_ GUARDED_BY(mu_) = 0;
  std::map<std::string, size_t> ipWaitingOpens_ GUARDED_BY(mu_);
  std::atomic<size_t> threads_{0};
  std::map<const net::Conn*, std::shared_ptr<net::Conn>> held_ GUARDED_BY(mu_);
  bool closing_ GUARDED_BY(mu_) = false;

  Mutex sweepMu_;
  std::condition_variable sweepCv_;
  std::unique_ptr<SmallThread> sweeper_ GUARDED_BY(sweepMu_);
  bool sweepStop_ GUARDED_BY(sweepMu_) = false;
  std::unique_ptr<HelloLoop> helloLoop_ GUARDED_BY(sweepMu_);
  bool loopClosed_ GUARDED_BY(sweepMu_) = false;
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
