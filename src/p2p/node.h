// The peer-to-peer node: one object that owns the chain handles, both transaction pools, every peer
// connection and its per-peer state, the sync progress, the ban records and the options of all of
// them. A host builds it with NewNode, sets its public options, then calls Start; Stop undoes a
// start (also a failed one) and is called by the destructor.
//
// Threads: the accept loop, one handler and one writer per connection and the periodic tasks run on the node's
// ThreadGroup; Stop closes the listener and every registered connection, raises the stop signal and
// joins them all. Locks: peersMu guards the peer table; each policy, each peer's send queue, banMu,
// syncMu and txRateMu are leaves. None of them is held while the engine lock is taken.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <optional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>
#include <vector>

#include "base/bytes.h"
#include "base/context.h"
#include "base/error.h"
#include "base/json.h"
#include "base/thread_annotations.h"
#include "base/threads.h"
#include "base/timefmt.h"
#include "chain/chain.h"
#include "hash/uint.h"
#include "mempool/mempool_v21.h"
#include "mempool/transparent.h"
#include "net/conn.h"
#include "net/tcp.h"
#include "p2p/cmpct.h"
#include "p2p/evict.h"
#include "p2p/frame.h"
#include "p2p/nat_info.h"
#include "p2p/node_lock.h"
#include "p2p/orphans.h"
#include "p2p/policy.h"
#include "p2p/sendq.h"
#include "p2p/discouraged.h"
#include "params/params.h"
#include "store/store.h"
#include "syncmgr/best_chain.h"

namespace kwo::p2p {

// Records of the node's later subsystems (relay identity and clients, port mapping, dial backoff,
// address book, parallel download); held by pointer until those subsystems fill them in.
struct RelayIdentity;
struct RelayClient;
// One known gateway host of the cache file.
struct relayGatewayCacheEntry {
  std::string Name;
  std::string Host;
  friend bool operator==(const relayGatewayCacheEntry&, const relayGatewayCacheEntry&) = default;
};
// Learned gateway hosts kept at most; the oldest learned one goes first.
inline constexpr size_t kMaxLearnedGatewayHosts = 64;
// Relayed handshakes in progress at once per gateway; a stream beyond that is closed.
inline constexpr int kMaxRelayHandshakes = 32;
// How long a peer dropped for holding back the block the download waited on is asked for nothing
// (and its proven runs fetched from no one) on its return: long enough that hanging up and coming
// back buys it nothing.
inline constexpr std::chrono::minutes kJudgedDistrust{10};
struct dialState {
  int failures = 0;
  int unserving = 0;  // drops for serving no asked-for block; a handshake does not clear it, a block does
  // When it was last dropped for holding back the block the download waited on: for a while
  // after, on any connection, it is asked for nothing and its headers are fetched from no one.
  TimePoint judgedAt{};
  TimePoint nextTry{};
  TimePoint lastAttempt{};
  TimePoint lastSuccess{};
};
// When the distrust of a judged peer ends (zero: never judged).
inline TimePoint distrustEnds(const dialState& st) {
  return st.judgedAt == TimePoint{} ? TimePoint{} : st.judgedAt + kJudgedDistrust;
}
inline bool distrusted(const dialState& st, TimePoint now) { return now < distrustEnds(st); }
class NameResolver;
class AddrMan;

// One connected peer as the RPC shows it.
struct PeerSnapshot {
  std::string Addr;
  bool Inbound = false;
  int64_t BanScore = 0;
  std::string LastCmd;
  std::string LastBanTrigger;
  bool TxRateLimited = false;
  json::Value ToJSON() const;
};

struct SyncSnapshot {
  int64_t CurrentHeight = 0;
  // The tip worth waiting for (the miner's gate): proven tips stop counting once they make no
  // progress for kTipClaimLife, so headers that are never delivered hold nothing back for long.
  int64_t RemoteTip = 0;
  // The download's goal: the highest tip a connected peer has proven with more work than the
  // local chain, however old, and at least RemoteTip. Status and Progress are measured against it.
  int64_t Goal = 0;
  double Progress = 0;
  std::string Status;
  double BPS = 0;
  TimePoint LastBlockAt{};
  TimePoint LastHeadersAt{};
  // The height whose ring payload is missing and holds back the payloads above it; -1: none.
  int64_t MissingPayloadHeight = -1;
};

struct HardBanStatsView {
  uint64_t total = 0;
  uint64_t rejects = 0;
  uint64_t activeIPs = 0;
  uint64_t activeCIDR24 = 0;
};

inline const ErrorId ErrMempoolDisabled{"mempool disabled"};
inline const ErrorId ErrXolunNativeMempoolDisabled{"xolunnative mempool disabled"};
inline const ErrorId ErrNoConnection{"no connection"};
inline const ErrorId ErrNilTx{"nil tx"};
inline const ErrorId ErrKWOWitnessNotActive{"kwo witness not active"};
inline const ErrorId ErrRingWitnessNotActive{"ring witness not active"};
// Constant members of the rebroadcast result objects.
inline constexpr const char* kMarkerMempoolRebroadcast = "KWO_MEMPOOL_REBROADCAST_RPC_R1C=1";
inline constexpr const char* kMarkerLargeXolunRelay = "KWO_P2P_LARGE_XOLUN_RELAY_R1C=1";

// How long the branch a peer's headers claimed has to carry the head past the tip that the
// reorganisation gate rewound for it, and how often that is looked at.
inline constexpr auto kClaimDeliveryTime = std::chrono::seconds(30);
inline constexpr auto kClaimCheckEvery = std::chrono::seconds(1);
// Every frame write gives up after this long; the connection is then shut down.
inline constexpr auto kWriteTimeout = std::chrono::seconds(30);
// The accept loop's pause after a failed accept.
inline constexpr auto kAcceptRetryPause = std::chrono::milliseconds(100);
inline constexpr auto kHardBanFor = std::chrono::hours(24);
inline constexpr auto kBanRecentWindow = std::chrono::hours(1);
inline constexpr int kDefaultMinPeers = 8;
// A connection that has not finished the version handshake this long after registration is closed.
inline constexpr auto kHandshakeTimeout = std::chrono::seconds(30);
// Admission limits of inbound connections: all peers together, and peers of one host.
inline constexpr size_t kMaxPeers = 125;
inline constexpr size_t kMaxPeersPerHost = 8;
// The payload task's round; the rounds between two asks for missing payloads; the peers asked at
// once, and the missing payloads (the pending one and those above it) each is asked for; the ban
// points of a sidecar its block does not commit to.
inline constexpr auto kPayloadMendEvery = std::chrono::seconds(1);
inline constexpr int kPayloadAskRounds = 2;
inline constexpr size_t kPayloadAskPeers = 4;
inline constexpr size_t kPayloadAskBlocks = 16;
inline constexpr int64_t kWrongSidecarPoints = 50;
// A held-back payload replay is sent by the header poller once no frame came this long.
inline constexpr auto kReplayDeferWait = std::chrono::seconds(2);
// Stall watchdog: the repeat gap of its peer drops, and how far the remote tip may be ahead for a
// rewind.
// A peer's proven tip that is not new and not followed by any stored block this long stops
// holding the remote tip (and the miner's sync gate) up. At most kMaxTipClaims are kept.
inline constexpr auto kTipClaimLife = std::chrono::minutes(3);
inline constexpr size_t kMaxTipClaims = 256;
inline constexpr auto kWatchdogDropGap = std::chrono::minutes(15);
inline constexpr int64_t kWatchdogRollbackMaxLag = 6;
// The overall payload limit of a frame; each command has its own smaller cap.
inline constexpr uint32_t kMaxFramePayload = 16'000'000;
// Payload bytes of frames being read that all peers together hold past each frame's free share
// (kFrameFreeBytes); a frame that finds no room waits for it (frame.h).
inline constexpr uint64_t kFrameBudgetBytes = uint64_t{64} << 20;
// Bytes of blocks, sidecars, compact blocks and transactions one getdata is answered with; the
// entries past it are left unanswered and the getdata is admitted once more for them.
inline constexpr uint64_t kMaxGetdataServeBytes = 64ull << 20;
// Bytes of answers to a getdata queued ahead of what the peer has taken: the next block is read
// only once the queue holds less (one answer more at most). Enough to keep a reading peer's link
// busy between two reads of the store; all a peer that never reads makes the node hold.
inline constexpr size_t kServeAheadBytes = size_t{1} << 20;
// How long a new connection from an address discouraged for not reading is held unread before it
// is admitted (or closed when no inbound place is free), how many are held at most, and how often
// the held ones are looked at.
inline constexpr auto kDiscouragedHoldFor = std::chrono::seconds(5);
inline constexpr size_t kMaxDiscouragedHeld = 256;
inline constexpr auto kDiscouragedReleaseEvery = std::chrono::seconds(1);
// Answers queued ahead of a peer from a discouraged address, and its link's send buffer: it has
// shown it leaves them unread, so it costs the node a small window each time it comes back.
inline constexpr size_t kDiscouragedServeAhead = size_t{64} << 10;
// A repeated "dial skipped" line of one kind and address prints once per this long.
inline constexpr auto kDialSkipLogEvery = std::chrono::minutes(10);
inline constexpr size_t kMaxDialSkipLogEntries = 4'096;
// Addresses that peers announced and that never completed a handshake: at most this many per
// sender's network group (IPv4 /16, IPv6 /32; a full group gives up its oldest for a new one),
// this many in all (the largest group gives up its oldest), each kept kLearntAddrLife at most,
// and one of them dialled per sender's group per kLearntDialGap. They are dialled apart from the
// proven peers: up to kUnprovenDialsAtOnce at a time, each given kUnprovenDialTimeout, the sender
// groups dialled least recently first, so that no group's hanging dials hold back another's.
inline constexpr size_t kMaxLearntPerSourceGroup = 256;
inline constexpr size_t kMaxLearntAddrs = 16'384;
inline constexpr auto kLearntAddrLife = std::chrono::hours(1);
inline constexpr auto kLearntDialGap = std::chrono::seconds(10);
inline constexpr int kUnprovenDialsAtOnce = 8;
inline constexpr auto kUnprovenDialTimeout = std::chrono::seconds(3);
// How often the unproven addresses past kLearntAddrLife are looked for (node clock).
inline constexpr auto kUnprovenExpiryEvery = std::chrono::minutes(1);
// Addresses found to be this node.
inline constexpr size_t kMaxSelfAddrs = 64;
// Dial states (backoff and served-nothing drops) kept at most. Addresses come from peers'
// announcements too, so the table gives up its least useful entry for a new one: first one whose
// backoff has ended, the least recently tried; else the one whose backoff ends first. An address
// being dialled or connected is never given up.
inline constexpr size_t kMaxDialStates = 4'096;
// Host names among the seeds and the connect-only address are looked up this often (by the peer
// maintenance task, never per check); an address they gave counts as theirs this long after the
// last look-up or dial that gave it, and this many such addresses are kept at most.
inline constexpr auto kTrustedNamesRefreshEvery = std::chrono::minutes(10);
inline constexpr auto kTrustedNameAddrLife = std::chrono::hours(1);
inline constexpr size_t kMaxTrustedNameAddrs = 256;

// One connection as its handler task holds it, from registration to close. Only that task touches
// it; the message handlers get it by reference.
struct peerConn {
  std::string remote;
  std::string ip;    // remoteIPOf(remote): what bans and the per-host count key by
  std::string ip24;
  bool trustedSeedPeer = false;
  bool inbound = false;
  bool discouraged = false;  // inbound from an address discouraged for not reading
  std::shared_ptr<net::Conn> conn;
  Context ctx = Context::Background();  // cancelled first on every exit; the header poller runs under it
  std::shared_ptr<peerPolicy> policy;
  std::string closeReason = "unknown";
  std::shared_ptr<peerActivity> activity;  // registered with the peer; null before registration
  bool gotVersion = false;
  bool gotVerack = false;
  bool pendingVerack = false;
  bool pollerStarted = false;
  bool pendingGetHeaders = false;
  std::vector<Hash32> pendingLocator;
  bool pendingGetBlocks = false;
  std::vector<Hash32> pendingBlocksLocator;
  // Whether the frame being handled answers this node's own getdata.
  bool frameRequested = false;
  // A requested block that commits to a ring payload, held until the next frame: when that frame
  // is the block's sidecar (the serving peer sends it right behind), block and payload are stored
  // as one commit.
  std::optional<wire::BlockV1> heldBlock;
  // This connection's record in the node's frame budget, and the handshake's deadline (none once
  // it is complete).
  std::shared_ptr<FrameHolder> frameHolder;
  net::Deadline handshakeDeadline{};
  // The connection's send queue from registration on (null for a connection never registered);
  // kept here because the table lets it go as soon as its writer ends.
  std::shared_ptr<peerSendQueue> sendq;
};

// A message handler of the dispatch table: false ends the connection (closeReason as it set it).
using MsgHandler = std::function<bool(peerConn& pc, ByteSpan payload)>;
inline constexpr int kDefaultRelayPortMin = 8440;
inline constexpr int kDefaultRelayPortMax = 8450;

class Node {
 public:
  ~Node();
  Node(const Node&) = delete;
  Node& operator=(const Node&) = delete;

  params::ChainParams* Params = nullptr;
  store::DB* DB = nullptr;
  chain::Chain* Chain = nullptr;
  std::unique_ptr<mempool::Mempool> MP;
  std::unique_ptr<mempool::MempoolV21> MP21;
  std::string ListenAddr;
  std::string ConnectAddr;
  int MinPeers = 0;
  std::vector<std::string> Seeds;
  std::vector<std::string> DNSSeeds;

  NodeMutex dnsMu;
  std::vector<std::string> dnsSeedCache GUARDED_BY(dnsMu);
  TimePoint dnsSeedNextQuery GUARDED_BY(dnsMu){};

  NodeMutex seedManifestMu;
  std::vector<std::string> seedManifestURLs GUARDED_BY(seedManifestMu);
  std::vector<Bytes> seedManifestPubKeys GUARDED_BY(seedManifestMu);
  std::vector<std::string> seedManifestCache GUARDED_BY(seedManifestMu);
  TimePoint seedManifestNextFetch GUARDED_BY(seedManifestMu){};
  std::string seedManifestCachePath GUARDED_BY(seedManifestMu);

  bool SyncFollowSeed = false;
  bool SyncPruneDetached = false;
  double SyncReorgGate = 0;
  uint64_t SyncReorgMaxLag = 0;

  std::shared_ptr<RelayIdentity> RelayIdent;
  Hash32 NodeID{};
  std::vector<std::string> RelayURLs;
  std::vector<std::string> RelayBootstrapHosts;  // deployment values; empty unless configured
  int RelayPortMin = kDefaultRelayPortMin;
  int RelayPortMax = kDefaultRelayPortMax;
  bool RelayPrefer443 = false;
  bool RelayInsecureSkipVerify = false;
  std::map<std::string, std::string> relayNameByHost;
  std::map<std::string, std::string> relayHostByName;
  std::string relayCachePath;

  NodeMutex natMu;
  bool natAutoMap GUARDED_BY(natMu) = true;
  std::string natStatePath GUARDED_BY(natMu);
  natMappingInfo natCurrent GUARDED_BY(natMu);

  NodeMutex relayMu;
  std::map<std::string, std::shared_ptr<RelayClient>> RelayClients GUARDED_BY(relayMu);
  std::map<std::string, std::chrono::nanoseconds> RelayRTT GUARDED_BY(relayMu);
  int RelayMaxActive = 3;
  std::chrono::nanoseconds RelayCutoverMargin = std::chrono::milliseconds(250);
  std::map<std::string, int> relayFail GUARDED_BY(relayMu);
  std::map<std::string, TimePoint> relayNextTry GUARDED_BY(relayMu);
  // Dilithium2 keys whose gateway maps are accepted; empty: each map's own key.
  std::vector<Bytes> relayTrustedGatewayKeys;
  // Hosts learned from gateway maps, oldest first (bounded by kMaxLearnedGatewayHosts), and the
  // hosts that are never dropped for them (bootstrap, cached at start, configured).
  std::deque<std::string> relayLearnedHosts GUARDED_BY(relayMu);
  std::set<std::string> relayPinnedHosts GUARDED_BY(relayMu);

  NodeMutex peersMu;
  // Shared with the connection's handler and with any writer that took it from here, so a writer
  // never uses a connection its handler has already let go of.
  std::map<std::string, std::shared_ptr<net::Conn>> peers GUARDED_BY(peersMu);
  std::map<std::string, bool> peerInbound GUARDED_BY(peersMu);
  std::map<std::string, std::string> peerIP24 GUARDED_BY(peersMu);
  // Each registered connection's send queue, by connection (a newer connection under the same name
  // has its own). An entry stays until its writer has ended, so a send to a connection that is
  // closing is refused instead of written past its queue.
  std::map<const net::Conn*, std::shared_ptr<peerSendQueue>> sendQueues GUARDED_BY(peersMu);
  // What each registered peer last did, and the inbound peers being evicted (closed, not yet gone).
  std::map<std::string, std::shared_ptr<peerActivity>> peerActivities GUARDED_BY(peersMu);
  std::set<std::string> evicting GUARDED_BY(peersMu);
  std::set<std::string> inFlightDials GUARDED_BY(peersMu);
  std::set<std::string> selfHosts GUARDED_BY(peersMu);
  std::map<std::string, dialState> dialStates GUARDED_BY(peersMu);  // the dial backoff per address
  std::map<std::string, std::shared_ptr<peerPolicy>> peerPolicies GUARDED_BY(peersMu);
  // Peers whose handshake is complete on this side; only they are asked for addresses.
  std::set<std::string> peerEstablished GUARDED_BY(peersMu);
  // This run's identity in the version handshake: random, never 0, never stored. A version that
  // carries it comes from this node itself.
  uint64_t VersionNonce = 0;
  // The version nonce each registered peer sent (0: none). Only a pair of connections with one
  // remote IP is ever matched by it (checkPeerIdentity): anyone can repeat a nonce.
  std::map<std::string, uint64_t> peerNonce GUARDED_BY(peersMu);
  // Addresses (host:port) at which a connection reached this node itself (at most kMaxSelfAddrs).
  std::set<std::string> selfAddrs GUARDED_BY(peersMu);
  // When each "dial skipped" line (kind and address) last printed (at most kMaxDialSkipLogEntries).
  std::map<std::string, TimePoint> dialSkipLoggedAt GUARDED_BY(peersMu);

  // Addresses of inbound peers dropped for not reading (discouraged.h), and the connections from
  // them closed unserved because no inbound place was free.
  DiscouragedAddrs discouraged;
  std::atomic<uint64_t> slowReaderRejects{0};
  // New connections from a discouraged address are held open, unread and without a thread, for
  // kDiscouragedHoldFor before they are served or closed (at most kMaxDiscouragedHeld, the oldest
  // closed first): a peer that dials again the moment it is dropped pays for each round with that
  // wait, and nobody else ever waits. Oldest first, with when each arrived (monotonic clock, as
  // every socket deadline).
  NodeMutex discouragedMu;
  std::deque<std::pair<std::chrono::steady_clock::time_point, std::unique_ptr<net::Conn>>> heldDiscouraged
      GUARDED_BY(discouragedMu);

  NodeMutex txRateMu;
  std::map<std::string, TimePoint> txRateUntil GUARDED_BY(txRateMu);
  uint64_t txRateDrops GUARDED_BY(txRateMu) = 0;

  std::shared_ptr<AddrMan> addrMan;
  // Announced addresses not yet proven by a handshake, by address: the sender's network group and
  // when the address was first announced. Per group: its addresses oldest first and when one of
  // them was last dialled. All of them oldest first.
  struct learntAddr {
    std::string group;
    TimePoint at{};
    uint64_t seq = 0;  // arrival order
  };
  using learntAge = std::pair<uint64_t, std::string>;
  struct learntGroup {
    std::set<learntAge> byAge;
    TimePoint lastDial{};
  };
  NodeMutex learntMu;
  std::map<std::string, learntAddr> learntFrom GUARDED_BY(learntMu);
  std::map<std::string, learntGroup> learntGroups GUARDED_BY(learntMu);
  std::set<learntAge> learntByAge GUARDED_BY(learntMu);
  uint64_t learntSeq GUARDED_BY(learntMu) = 0;
  TimePoint unprovenExpiredAt GUARDED_BY(learntMu){};  // the last look for old unproven addresses
  std::atomic<int> unprovenDialsInFlight{0};
  std::atomic<uint64_t> addrGetAddrSent{0}, addrGetAddrServed{0}, addrAddrReceived{0}, addrAddrSent{0},
      addrAddrStored{0}, addrAddrDropped{0};
  std::atomic<int64_t> addrLastGetReqUnix{0};

  NodeMutex banMu;
  std::map<std::string, TimePoint> bannedIPUntil GUARDED_BY(banMu);
  std::map<std::string, TimePoint> bannedCIDR24Until GUARDED_BY(banMu);
  std::map<std::string, std::map<std::string, TimePoint>> banCIDR24Recent GUARDED_BY(banMu);
  uint64_t hardBansTotal GUARDED_BY(banMu) = 0;
  uint64_t hardBanRejects GUARDED_BY(banMu) = 0;

  NodeMutex syncMu;
  // Heights proven by blocks this node stored (and by callers that know a height for certain).
  int64_t syncRemoteTip GUARDED_BY(syncMu) = 0;
  // Tips peers have shown by headers that link to a known block, meet the difficulty rule and
  // carry their proof of work, by tip hash: height, the chain's work, and when first shown.
  struct peerTipClaim {
    int64_t height = 0;
    hash::U256 work{};
    TimePoint seenAt{};
  };
  std::map<Hash32, peerTipClaim> syncTipClaims GUARDED_BY(syncMu);
  // The best such tip of each peer, by address: it holds the remote tip up, whatever its age, for
  // as long as that peer stays connected (its blocks are still to be had).
  std::map<std::string, peerTipClaim> syncPeerTips GUARDED_BY(syncMu);
  // When the parallel download's driver last asked for headers because the chain stood still, the
  // rounds asked since the chain last moved (the gap doubles with each).
  TimePoint syncResumeAskedAt GUARDED_BY(syncMu){};
  int syncResumeRounds GUARDED_BY(syncMu) = 0;
  // When headers last named blocks the parallel download did not want yet: the chain has not stood
  // still while those are being fetched.
  TimePoint syncLastNamed GUARDED_BY(syncMu){};
  TimePoint syncLastBlock GUARDED_BY(syncMu){};
  TimePoint syncLastHeaders GUARDED_BY(syncMu){};
  int64_t syncBlockCount GUARDED_BY(syncMu) = 0;
  double syncBPS GUARDED_BY(syncMu) = 0;
  // The most chain work a branch claimed that the reorganisation gate rewound toward: a rewind
  // needs a claim of more.
  hash::U256 reorgGateClaimed GUARDED_BY(syncMu){};
  // The tip a claim's rewind left (the best the node had validated, its blocks kept as side
  // blocks) and when the claimed branch is due: it must carry the head past that tip by then, or
  // the kept blocks are connected again. None while the head holds at least that tip's work.
  struct claimRewind {
    chain::BlockIndex kept;
    TimePoint due{};
  };
  std::optional<claimRewind> claimRewound GUARDED_BY(syncMu);
  // How long a claimed branch has to be delivered (kClaimDeliveryTime; shorter in tests).
  std::chrono::milliseconds ClaimDeliveryTime = kClaimDeliveryTime;

  bool ParallelSyncEnable = false;
  int ParallelSyncMaxInFlight = 128;
  std::chrono::nanoseconds ParallelSyncTimeout = std::chrono::seconds(30);
  NodeMutex parallelSyncMu;
  std::shared_ptr<syncmgr::Manager> parallelSyncMgr GUARDED_BY(parallelSyncMu);
  // The header chains the parallel download fetches (each peer's best run) and what each peer proved.
  syncmgr::BestChain bestHeaders;

  bool WatchdogEnable = false;
  std::chrono::nanoseconds WatchdogCheckEvery = std::chrono::seconds(300);
  int64_t WatchdogIBDLag = 0;
  std::chrono::nanoseconds WatchdogLevel1After = std::chrono::minutes(30);
  std::chrono::nanoseconds WatchdogLevel2After = std::chrono::hours(1);
  std::chrono::nanoseconds WatchdogLevel3After = std::chrono::hours(2);
  double WatchdogDropFrac = 0.5;
  int64_t WatchdogRollbackN = 1;
  std::chrono::nanoseconds WatchdogRollbackMin = std::chrono::hours(6);
  // Written only by the watchdog task (and by tests driving its tick).
  TimePoint watchdogLastKick{}, watchdogLastDrop{}, watchdogLastRollback{};
  // The task's own view: the tip height it last saw (-1 before the first) and when the tip last
  // moved.
  int64_t watchdogLastHeight = -1;
  TimePoint watchdogStallStart{};

  // Where every time of the node (buckets, bans, sync rates, rate-limit marks) comes from. Set
  // before Start; outlives the node.
  const kwo::Clock* clock = &SystemClock::Instance();
  // The deadline of one frame write (kWriteTimeout; shorter in tests).
  std::chrono::nanoseconds WriteTimeout = kWriteTimeout;
  // The time a connection has to finish the handshake (kHandshakeTimeout; shorter in tests).
  std::chrono::nanoseconds HandshakeTimeout = kHandshakeTimeout;
  // The repeat gap of "dial skipped" lines (kDialSkipLogEvery; 0 prints every one).
  std::chrono::nanoseconds DialSkipLogEvery = kDialSkipLogEvery;
  // The height whose ring payload is missing and holds back the payloads above it (-1: none), as
  // the payload task last saw it.
  std::atomic<int64_t> MissingPayloadHeight{-1};
  // The answer bytes one getdata is served (kMaxGetdataServeBytes; smaller in tests).
  uint64_t GetdataServeCap = kMaxGetdataServeBytes;
  // The handlers of the commands the message loop passes on once the handshake is complete, by
  // command. A listed command without a handler is dropped. Filled before Start; read-only after.
  std::map<std::string, MsgHandler, std::less<>> msgHandlers;

  // --- setters a host calls between NewNode and Start ---
  void SetAutoNATMapping(bool on) EXCLUDES(natMu);
  // Sets the relay identity; a given identity's NodeID becomes the node's NodeID.
  void SetRelayIdentity(std::shared_ptr<RelayIdentity> id);
  void SetRelayURLs(const std::vector<std::string>& urls);
  void SetRelayPortRange(int minPort, int maxPort);
  void SetRelayPrefer443(bool on) { RelayPrefer443 = on; }
  void SetRelayInsecureSkipVerify(bool on) { RelayInsecureSkipVerify = on; }
  // Hex Dilithium2 public keys of trusted gateways; keys that do not decode to 1,312 bytes are dropped.
  void SetTrustedGatewayKeys(const std::vector<std::string>& hexKeys);
  // Bootstrap gateway hosts (trimmed, blanks dropped), named "KWO-Gateway<i>" unless named already.
  void SetRelayBootstrapHosts(const std::vector<std::string>& hosts);

  // --- relay gateway discovery (relay_discovery.cpp) ---
  // Runs initRelayGatewayDiscovery unless dataDir is blank.
  void SetDataDirForRelayCache(const std::string& dataDir) EXCLUDES(relayMu);
  // Sets the cache path, loads names from the cache and, when RelayURLs is empty, fills it with the
  // ranked expansion of the bootstrap and cached hosts. Before Start.
  void initRelayGatewayDiscovery(const std::string& dataDir) EXCLUDES(relayMu);
  // ws/wss URLs of each host over the port range (default-port URLs first with RelayPrefer443).
  std::vector<std::string> expandRelayHostsToURLs(const std::vector<std::string>& hosts) const;
  // Best first: successes by RTT, then failures. Without an identity: rankRelayURLsByTCPProbe.
  std::vector<std::string> rankRelayURLsByWSProbe(const std::vector<std::string>& urls,
                                                  std::chrono::nanoseconds timeout) EXCLUDES(relayMu);
  std::vector<std::string> rankRelayURLsByTCPProbe(const std::vector<std::string>& urls,
                                                   std::chrono::nanoseconds timeout) EXCLUDES(relayMu);
  std::vector<relayGatewayCacheEntry> loadRelayGatewayCacheEntries() const;
  void saveRelayGatewayCacheEntries(const std::vector<relayGatewayCacheEntry>& entries) const;
  // Learns gateway hosts from the verified maps of client's directory reply.
  void learnGatewaysFromRelay(const std::string& url, const std::shared_ptr<RelayClient>& client) EXCLUDES(relayMu);
  // Pings every connected gateway (2 s each, without the lock) and stores the RTTs.
  void refreshRelayPerf() EXCLUDES(relayMu);

  // --- relay client maintenance (relay_maint.cpp) ---
  // One maintenance pass (the task runs it every 3 s).
  void maintainRelay() EXCLUDES(relayMu);
  // Takes the streams the gateway bridges to this node until the session ends or the node stops.
  void acceptRelayStreamsFor(const std::string& url, const std::shared_ptr<RelayClient>& client) EXCLUDES(relayMu);
  void trimRelayClients() EXCLUDES(relayMu);
  bool maybeCutoverRelay(const std::vector<std::string>& candidates) EXCLUDES(relayMu);
  bool closeRelayURL(const std::string& url, std::chrono::nanoseconds cooldown, const std::string& reason)
      EXCLUDES(relayMu);
  std::chrono::nanoseconds relayScoreLocked(const std::string& url) REQUIRES(relayMu);
  std::vector<std::string> rankedRelayURLsLocked(const std::vector<std::string>& urls) REQUIRES(relayMu);
  // Failure count up, next try 2 s doubling to 60 s from now.
  void relayBackoffLocked(const std::string& url) REQUIRES(relayMu);
  struct RelayStatusView {
    bool enabled = false;
    std::string url;
    int streams = 0;
    bool ok = false;
  };
  RelayStatusView RelayStatus() EXCLUDES(relayMu);
  std::vector<std::string> RelayGatewayURLs() EXCLUDES(relayMu);
  // Closes every gateway session (on stop, so the accept tasks end).
  void closeAllRelayClients() EXCLUDES(relayMu);

  // Opens the listener and launches the tasks; the first listen or connect-dial error. Once.
  Status Start();
  // Closes the listener and every peer connection, raises the stop signal and joins every thread
  // the node started; the listen port is free afterwards. Safe twice, and after a failed Start.
  void Stop();
  // Readable (ended) once the node stops; every periodic task waits on it.
  const Context& StopCh() const { return tasks_.StopSignal(); }
  // Threads of the node still running (the accept loop, handlers and periodic tasks).
  size_t TasksRunning() const { return tasks_.Running(); }
  // The bound listen address once started ("127.0.0.1:40123"); empty without a listener.
  std::string BoundAddr() const EXCLUDES(listenMu_);

  // --- the peer table ---
  // Registers conn under addr (its remote text) with its flags, /24, a fresh write lock and its
  // policy, replacing an earlier entry of the same text. False (and nothing registered) once the
  // node is stopping: the caller closes the connection.
  bool registerPeer(const std::string& addr, std::shared_ptr<net::Conn> conn, bool inbound, const std::string& ip24,
                    std::shared_ptr<peerPolicy> policy) EXCLUDES(peersMu);
  // Removes addr's entries only while they still belong to conn (a newer connection under the same
  // text keeps its own).
  void unregisterPeer(const std::string& addr, const net::Conn* conn) EXCLUDES(peersMu);
  // The activity record registered for addr, or null.
  std::shared_ptr<peerActivity> activityOf(const std::string& addr) EXCLUDES(peersMu);
  // A new block or transaction from addr was taken (it protects the peer from eviction).
  void noteDelivered(const std::string& addr, bool block) EXCLUDES(peersMu);
  // Inbound is full and newcomer is to be admitted: closes the inbound peer chooseEvictionVictim
  // picks. False when every inbound peer is protected.
  bool evictInbound(const std::string& newcomer) EXCLUDES(peersMu);
  // The policy registered for addr, or null.
  std::shared_ptr<peerPolicy> policyOf(const std::string& addr) EXCLUDES(peersMu);

  // Sends one frame: places it in the connection's send queue (sendq.h) and returns; its writer
  // sends it within WriteTimeout or shuts the connection down (its handler then ends and
  // unregisters it). Only the connection's own handler ever waits, for room in its queue; any
  // other caller finding the queue full is refused (ErrSendQueueFull). A connection with no queue
  // (never registered) is written directly. The error of the placing (or of the direct write).
  Status writePeer(const std::string& addr, net::Conn& conn, std::string_view cmd, ByteSpan payload)
      EXCLUDES(peersMu);

  // Waits until every frame placed in any peer's queue so far has been written (or its queue has
  // failed), at most d; whether that happened. For tests that read what the node sent.
  bool FlushSends(std::chrono::nanoseconds d) EXCLUDES(peersMu);

  // Serves one connection until it closes: admission, registration, handshake, the message loop and
  // the exit routine. Runs on a thread of the node; the connection is closed on every path.
  void handleConn(std::shared_ptr<net::Conn> conn, bool inbound) EXCLUDES(peersMu);
  // Serves a connection the caller made (dialled, or one end of a pair in tests) on a node thread;
  // false (conn closed) once the node is stopping.
  bool adoptConnection(std::unique_ptr<net::Conn> conn, bool inbound) { return serve(std::move(conn), inbound); }
  // Sends "getdata" for invs, first marking the block hashes among them as asked for, so that their
  // answers pass the per-command block buckets. Every getdata of the node goes through here.
  Status sendGetData(const std::string& addr, net::Conn& conn, peerPolicy& policy, const std::vector<InvVector>& invs)
      EXCLUDES(peersMu);
  // Sends "getheaders" with payload, first counting it as outstanding at addr, so that its answer
  // passes the headers bucket. Every getheaders of the node goes through here.
  Status sendGetHeaders(const std::string& addr, net::Conn& conn, ByteSpan payload) EXCLUDES(peersMu);
  // Dials addr (5 s, or timeout) and serves the connection on a node thread; the dial error. A dial
  // skipped (own address, backoff, in flight, connected) is no error.
  Status dialAndHandle(const std::string& addr) EXCLUDES(peersMu, dnsMu);
  // dialled (when given) says whether a dial was made: a skip (own address, back-off, a dial in
  // progress, a peer connected already) made none.
  Status dialAndHandle(const std::string& addr, std::chrono::nanoseconds timeout, bool* dialled = nullptr)
      EXCLUDES(peersMu, dnsMu);

  // --- dialing, seeds and peer maintenance ---
  // The name resolver of the seed expansions (the system's unless a test sets one before Start).
  std::shared_ptr<NameResolver> Resolver;
  // (allowed, retry time) of addr under its dial backoff.
  std::pair<bool, TimePoint> canDialNow(const std::string& addr) EXCLUDES(peersMu);
  void recordDialFailure(const std::string& addr) EXCLUDES(peersMu);
  void recordDialSuccess(const std::string& addr) EXCLUDES(peersMu);
  // A dial's connection was made: an attempt, the backoff left as it is until the handshake.
  void recordDialConnected(const std::string& addr) EXCLUDES(peersMu);
  // The handshake with a dialled peer completed: no backoff.
  void clearDialBackoff(const std::string& addr) EXCLUDES(peersMu);
  // A connection dialAndHandle made ended before its handshake (not by Stop): a dial failure, and
  // the address leaves the unproven announcements.
  void recordDialWithoutHandshake(const std::string& addr) EXCLUDES(peersMu, learntMu);
  // A completed handshake: the dial success and the address book's success mark.
  void recordAddrSuccess(const std::string& addr) EXCLUDES(peersMu);
  // addr delivered a block that was stored: its served-nothing drops are forgotten, so the next
  // such drop backs off from the start again.
  void noteServedBlock(const std::string& addr) EXCLUDES(peersMu);
  // The dial state of addr, made when absent (the table bounded by kMaxDialStates).
  dialState& dialStateOf(const std::string& addr) REQUIRES(peersMu);
  // Looks up the host names among the seeds and the connect-only address (through Resolver) when
  // kTrustedNamesRefreshEvery has passed since the last look-up, or force.
  void refreshTrustedNames(bool force = false) EXCLUDES(trustedMu);
  // A dial of a trusted host name reached ip: that address is the name's (see trustedByName).
  void noteTrustedNameAddr(std::string_view ip) EXCLUDES(trustedMu);
  // Up to limit dialable candidates: the book's good then random peers, the seed manifest, the
  // static seeds, the DNS seeds, each consulted only while the list is short. Without unproven,
  // no unproven announcement (isUnprovenAddr) is taken unless connected already (the others are
  // dialled by dialUnprovenAddrs), so that a flood of announcements never crowds out the seeds.
  std::vector<std::string> bootstrapCandidates(int limit, bool withUnproven = true) EXCLUDES(peersMu, dnsMu);
  std::vector<std::string> expandSeeds();
  // Cached for 600 s while non-empty; at most 64 resolved addresses.
  std::vector<std::string> expandDNSSeeds() EXCLUDES(dnsMu);
  // The seed manifest's URLs (trimmed, blanks and repeats dropped), its trusted keys as hex (only
  // well-formed 1312-byte keys kept) and, with a non-blank state directory, its cache file under
  // stateDir/<network>. Called before Start.
  void SetSeedManifest(const std::vector<std::string>& urls, const std::vector<std::string>& hexKeys,
                       const std::string& stateDir) EXCLUDES(seedManifestMu);
  // Seeds ("host:port") of the best verified manifest the URLs serve, kept 15 minutes; the verified
  // cache file when every URL fails. Holds seedManifestMu throughout, so concurrent callers cause
  // one fetch and then share its result.
  std::vector<std::string> refreshSeedManifest() EXCLUDES(seedManifestMu);
  // The seeds of the cache file when it verifies now with the configured keys; else none.
  std::vector<std::string> loadCachedSeedManifest() EXCLUDES(seedManifestMu);
  Status dialRelayPeers(int limit) EXCLUDES(peersMu, dnsMu);
  // The peer maintenance task; ends on stop, every wait included.
  void maintainPeers(const Context& stop) EXCLUDES(peersMu, dnsMu);
  // One pass of it; false when it found no candidate while peers are missing (the task then
  // backs off).
  bool peerMaintenancePass(const Context& stop) EXCLUDES(peersMu, dnsMu);
  // One self-heal pass: closes surplus outbound peers that share a network group.
  void rebalanceOutboundPeers() EXCLUDES(peersMu);
  bool manualConnectMode() const;
  // Peers this node dialled (inbound ones left out).
  int outboundPeerCount() EXCLUDES(peersMu);
  // This node's own address: one of its hosts (loopback, unspecified, interfaces, the listen host)
  // at its listening port, a host remembered with rememberSelfAddr, or an address at which a
  // connection reached this node (its own version nonce came back).
  bool isSelfAddr(std::string_view addr) EXCLUDES(peersMu, listenMu_);
  // Prints a "dial skipped <kind>" line unless the same kind and address printed within
  // DialSkipLogEvery.
  void logDialSkip(std::string_view kind, const std::string& addr, const std::string& extra = "") EXCLUDES(peersMu);
  // Records addresses a peer (of network group source) announced: those the book does not hold
  // yet count against the group's share. Entries past kLearntAddrLife, and the oldest of a full
  // share (or of the largest share when all are full), leave the budget and the address book.
  // Always true: a full budget makes room.
  bool noteLearntAddr(const std::string& addr, const std::string& source) EXCLUDES(learntMu);
  // Up to limit unproven announced addresses, drawn at random (the system's random source) one
  // sender's group after the other, so that no sender's group crowds out another's.
  std::vector<std::string> learntCandidates(int limit) EXCLUDES(learntMu);
  // Up to n unproven announced addresses to dial now, one each of the sender groups whose turn is
  // due (none dialled within kLearntDialGap), those dialled least recently first and the never
  // dialled in random order; the turns are taken here.
  std::vector<std::string> takeUnprovenDialTurns(size_t n) EXCLUDES(learntMu, peersMu);
  // Starts the dials of takeUnprovenDialTurns on node threads (kUnprovenDialTimeout each) until
  // kUnprovenDialsAtOnce are in flight; each ended dial starts the next while peers are missing.
  void dialUnprovenAddrs() EXCLUDES(learntMu, peersMu, dnsMu);
  // An announced address not yet proven by a handshake (in the budget); such addresses are
  // dialled by dialUnprovenAddrs only.
  bool isUnprovenAddr(const std::string& addr) EXCLUDES(learntMu);
  // Unproven addresses announced (or tried) longer than kLearntAddrLife ago leave the budget and
  // the book; looked for once per kUnprovenExpiryEvery of the node's clock.
  void expireUnprovenAddrs() EXCLUDES(learntMu);
  // Takes the entries past kLearntAddrLife out of the budget, appending them to gone.
  void expireLearntLocked(TimePoint now, std::vector<std::string>& gone) REQUIRES(learntMu);
  // A handshake completed with addr: it is no longer an unproven announcement.
  void forgetLearntAddr(const std::string& addr) EXCLUDES(learntMu);
  // An unproven announcement was dialled without a handshake: it leaves the budget and the book.
  void dropLearntAddr(const std::string& addr) EXCLUDES(learntMu);
  // Takes addr out of the budget; whether it was in it.
  bool eraseLearntLocked(const std::string& addr) REQUIRES(learntMu);
  void rememberSelfAddr(std::string_view addr) EXCLUDES(peersMu);
  void rebuildSelfHosts() EXCLUDES(peersMu);

  // --- announcements and submission ---
  // Each send below walks a copy of the peer table taken under peersMu and, outside it, places the
  // frame in each peer's send queue, so none of them waits on a peer (a peer whose queue is full
  // misses the frame); except (a whole peer address, empty for none) is skipped.
  void broadcastInvTx(const Hash32& txid, const std::string& except) EXCLUDES(peersMu);
  void broadcastInvBlock(const Hash32& hash, const std::string& except) EXCLUDES(peersMu);
  // Nothing when txs is empty.
  void BroadcastXolunNativeBlockSidecar(const Hash32& hash, const std::vector<wire::XolunNativeTxV1>& txs)
      EXCLUDES(peersMu);
  // Asks peer to replay a block (and its sidecar) through sendGetData; nothing without a connection.
  void requestBlockWithXolunNativeSidecar(const std::string& peer, net::Conn* conn, const Hash32& hash,
                                          std::string_view reason) EXCLUDES(peersMu);
  void broadcastXolunNativeTx(const wire::XolunNativeTxV1& tx, const std::string& except) EXCLUDES(peersMu);
  // Admit to the pool under the exclusive engine lock, release it, then relay. The pool's refusal
  // unchanged; nothing is sent then.
  Status SubmitTx(const wire::TxV1& tx) EXCLUDES(peersMu);
  Status SubmitXolunNativeTx(const wire::XolunNativeTxV1& tx) EXCLUDES(peersMu);
  // Push pooled privacy transactions to every peer again; the result objects go to RPC clients as
  // they are.
  Result<json::Value> RebroadcastXolunNativeTx(const Hash32& txid) EXCLUDES(peersMu);
  Result<json::Value> RebroadcastXolunNativeMempool() EXCLUDES(peersMu);

  // --- transaction, inventory and address messages (txmsgs.cpp) ---
  // The tip's height; 0 without a chain, a head or its index entry.
  int64_t tipHeight();
  // The cheap structural test of a transparent transaction's witness extensions at height, before
  // any budget is spent.
  Status cheapCheckTx(const wire::TxV1* tx, int64_t height) const;
  // (total, ring) verification costs the peer budgets are charged with; a malformed transaction
  // costs both whole budgets.
  std::pair<uint32_t, uint32_t> estimateVerifyCosts(const wire::TxV1& tx, int64_t height) const;
  // Sends one getaddr to a random peer, at most once per 10 minutes for the node and per peer.
  // Only peers whose handshake is complete are asked.
  void maybeRequestAddrs() EXCLUDES(peersMu);

  // --- compact blocks and sidecars (cmpct.cpp) ---
  // Evicts beyond the count bound, gives up old or twice re-requested records (whole block asked
  // for) and re-requests the missing transactions of the others. Runs for each admitted message.
  void cleanupCmpctPending(const std::string& peer, net::Conn& conn, peerPolicy& policy) EXCLUDES(peersMu);
  // Sidecars that came before their block.
  SidecarCache sidecarCache;
  // Gives up, with a whole-block request, every peer's pending compact block past its age, also
  // for peers that send nothing more (the node's sweep task runs it every kCmpctExpiryEvery).
  void expireCmpctPending() EXCLUDES(peersMu);
  // The node-wide memory budgets of what peers make it hold: payload bytes of frames being read,
  // and pending compact blocks. Replaced (smaller) only before Start, in tests.
  std::shared_ptr<ByteBudget> frameBudget = std::make_shared<ByteBudget>(kFrameBudgetBytes);
  std::shared_ptr<ByteBudget> cmpctBudget = std::make_shared<ByteBudget>(kCmpctPendingMaxBytes);
  // How long a frame waits for room in frameBudget (kFrameBudgetWait; shorter in tests).
  std::chrono::milliseconds FrameBudgetWait = kFrameBudgetWait;
  // Who holds frameBudget, and the deadlines of a started frame (frame.h; shorter in tests).
  FrameHolders frameHolders;
  std::chrono::milliseconds FrameStall = kFrameStall;
  std::chrono::milliseconds FrameGrace = kFrameGrace;
  uint64_t FrameFloorRate = kFrameFloorRate;
  std::chrono::milliseconds FrameLongest = kFrameLongest;
  // Bytes queued for sending to all peers together (sendq.h): the setting, read by Start, and the
  // budget Start makes of it for every peer's send queue.
  uint64_t SendBudgetBytes = kSendBudgetBytes;
  std::shared_ptr<SendBudget> sendBudget;

  // --- block and header messages (blocks.cpp) ---
  // Stores a block that arrived other than as a "block" message (a rebuilt compact block): ban
  // points (10 unparsable, 60 invalid) but never a close; the payload steps of "block" after a
  // store. Nothing before the handshake. policy and conn may be null.
  void processBlockBytes(ByteSpan raw, const std::string& peer, net::Conn* conn, peerPolicy* policy,
                         bool handshakeDone) EXCLUDES(peersMu, syncMu);
  // Sends a held-back payload replay of the peer once it is kReplayDeferWait old (the poller).
  void flushDeferredReplay(const std::string& peer, net::Conn& conn, peerPolicy& policy) EXCLUDES(peersMu);

  // --- header polling and the block-download window (ibd.cpp) ---
  // Runs the poller of one established connection until ctx ends: header requests and the stall
  // and cold-start retries every kPollHeadersEvery, the progress line every kPollProgressEvery.
  // Without a policy the download steps are skipped.
  void startHeaderPoller(const Context& ctx, const std::string& peer, const std::shared_ptr<net::Conn>& conn,
                         const std::shared_ptr<peerPolicy>& policy, bool outbound) EXCLUDES(peersMu);
  // Puts the hash of the peer's proven tip before locator when that tip is above this node's.
  void askFromProvenTip(peerPolicy& policy, std::vector<Hash32>& locator) EXCLUDES(policy.mu);
  // The poller's two tick bodies.
  void pollHeadersTick(const std::string& peer, net::Conn& conn, peerPolicy* policy, bool outbound)
      EXCLUDES(peersMu);
  void pollProgressTick(const std::string& peer) EXCLUDES(syncMu);
  // Asks for the next inventory page (at most once per kGetBlocksGap, whoever calls).
  void ibdSendGetBlocks(const std::string& peer, net::Conn& conn, peerPolicy& policy) EXCLUDES(peersMu);
  // Moves queued block requests into flight, up to kIBDWindow, in one getdata.
  void ibdFlushWindow(const std::string& peer, net::Conn& conn, peerPolicy& policy) EXCLUDES(peersMu);
  // While the download runs and fewer than kIBDHeadersLowWater requests wait, after a full
  // headers answer: the next headers, at most once per kIBDStallAfter until they come.
  void ibdMaybePrefetch(const std::string& peer, net::Conn& conn, peerPolicy& policy) EXCLUDES(peersMu);
  // A headers answer of count headers arrived.
  void ibdNoteHeaders(peerPolicy& policy, int64_t count);
  // Takes the window's turn to send a getdata now (its pace: kIBDGetdataBurst, kIBDGetdataPerS,
  // kIBDGetdataPerWindow); false while the peer would refuse one.
  static bool ibdTakeGetdataTurn(peerPolicy& policy, TimePoint now) REQUIRES(policy.mu);
  // Every kIBDPaceEvery: flushes the windows whose requests wait (held back by the pace).
  void ibdPaceTick() EXCLUDES(peersMu);
  // Every kClaimCheckEvery: connects the kept blocks again when a claim's branch is past due
  // (claim_rewind.cpp).
  void claimRewindTick() EXCLUDES(syncMu);
  // Once the window has drained: the next page, or the end of the download from this peer.
  void ibdMaybePage(const std::string& peer, net::Conn& conn, peerPolicy& policy) EXCLUDES(peersMu, syncMu);
  // Queue operation of the inv and headers handlers for the peer's own window: wanted are requests
  // for blocks the chain lacks (type block from inv pages, compact block from headers), skipping
  // hashes in flight, at most kIBDQueueMax waiting, once each; the caller flushes afterwards.
  void ibdQueueBlocks(const std::string& peer, peerPolicy& policy, const std::vector<InvVector>& wanted)
      EXCLUDES(peersMu, parallelSyncMu);
  // With the parallel download running: offers a run of proven headers (each with its height,
  // linked to a stored block, work: the cumulative work at its end) as proof of peer and, unless
  // the peer is inbound or judged lately (never asked for blocks) or the run branches deeper than
  // the node reorganises, as a run to fetch beside the others; the fetched blocks it names go to
  // the Manager (a block stored or waiting for its parent already is left out), and when fetched
  // blocks leave, the Manager is handed what is fetched now. Returns true; false when the download
  // does not run (the caller queues to the peer's window).
  bool parallelQueueProven(const std::string& peer, bool inbound, const std::vector<syncmgr::Wanted>& run,
                           const hash::U256& work) EXCLUDES(peersMu, parallelSyncMu);
  // Whether taking run (proven headers linked to a stored block) would detach more blocks than
  // the node reorganises: its branch point is its highest block on the active chain (below its
  // first block, through stored side blocks, when none is).
  bool branchesTooDeep(const std::vector<syncmgr::Wanted>& run) REQUIRES_SHARED(Chain->engineMu);
  // Whether addr was dropped lately for holding back the block the download waited on.
  bool judgedLately(const std::string& addr) EXCLUDES(peersMu);
  // Hands a change of what is fetched (or a run's fetched blocks) to the Manager, leaving out
  // blocks stored or waiting for their parent.
  void handToManager(syncmgr::Manager& mgr, const syncmgr::BestChain::Offer& offer) EXCLUDES(peersMu, parallelSyncMu);
  // Works out what is fetched again as the tip moves (runs it passed, or whose branch point now
  // lies past the reorg limit, leave), after a peer left or a chain was refused.
  void parallelRefreshFetched() EXCLUDES(peersMu, parallelSyncMu);
  // With the parallel download running, an inv naming blocks (block entries) queues nothing: when
  // one is neither stored nor wanted, the announcer is asked for headers instead (at most once per
  // kInvHeadersGap; within it the inv costs no look-up), whose proven answer queues them. True
  // when the download runs.
  bool parallelAskHeadersForInv(peerConn& pc, const std::vector<InvVector>& blocks) EXCLUDES(peersMu, parallelSyncMu);
  // A headers frame of an outbound peer began while a getheaders of this node's to it is unanswered:
  // the parallel download's Manager is told (OnAnswerBegun, with the oldest such request's time).
  // Whether it was; parallelAnswerEnded then follows once the frame is read or its read failed.
  bool parallelAnswerBegun(peerConn& pc) EXCLUDES(parallelSyncMu);
  void parallelAnswerEnded(peerConn& pc) EXCLUDES(parallelSyncMu);
  // The inventory type a headers answer requests its missing blocks with: whole blocks while the
  // peer's download runs, compact blocks otherwise.
  uint32_t ibdHeadersRequestType(peerPolicy& policy);
  // An inv arrived with blockEntries block entries: it answers an outstanding getblocks, if any.
  void ibdNoteInv(peerPolicy& policy, int64_t blockEntries);
  // A block that parsed arrived from peer (requested: it answered this node's request of that
  // peer): it leaves the window and the parallel download, which counts the peer's delivery.
  void ibdBlockArrived(const std::string& peer, peerPolicy& policy, const Hash32& hash, bool requested)
      EXCLUDES(peersMu, parallelSyncMu);
  // After a reorganisation toward a seed's chain: an empty window and a fresh page request.
  void ibdResetWindow(const std::string& peer, net::Conn& conn, peerPolicy& policy) EXCLUDES(peersMu);

  // --- parallel block download ---
  // The running Manager, or null (it exists only with WatchdogEnable and ParallelSyncEnable).
  std::shared_ptr<syncmgr::Manager> parallelSyncManager() EXCLUDES(parallelSyncMu);
  // A request of the parallel download the peer proved it could answer expired: last command
  // "sync_timeout" and a log line. Never ban points: a slow peer is asked less, not banned.
  void penalizeSlowPeer(const std::string& addr) EXCLUDES(peersMu);
  // Peers for the Manager: every connected outbound peer past its handshake and not judged lately,
  // with what it proved.
  std::vector<std::unique_ptr<syncmgr::Peer>> parallelSyncPeers() EXCLUDES(peersMu);
  // A peer that held back the block the download waited on from it past the drop time while
  // others delivered: closed, not dialled again before a back-off that doubles with each such
  // drop (dialState::unserving), and asked for nothing for kJudgedDistrust after.
  void dropUnservingPeer(const std::string& addr) EXCLUDES(peersMu);
  // Creates the Manager (once) and launches the 1 s driver task.
  void startParallelSyncLoop() EXCLUDES(parallelSyncMu);
  // One pass of the driver: Fill with the outbound peers (asking nothing new while the waiting area
  // is three quarters full), and, once the chain has stood still below a tip a peer has proven,
  // headers asked again (their answers queue what is missing).
  // Runs on the driver task only: Fill holds the Manager's lock while it sends.
  void parallelSyncTick() EXCLUDES(peersMu, parallelSyncMu, syncMu);
  // Whether peer's last getheaders is still unanswered while a frame of the peer's is arriving
  // (not for longer than kHeadersAnswerOverdue): asked again, it would answer twice.
  bool headersAnswerOnItsWay(const std::string& peer) EXCLUDES(peersMu);
  // Whether any of peers has had a frame arriving for kStreamingMin or more.
  static bool anyLinkStreaming(const std::vector<std::unique_ptr<syncmgr::Peer>>& peers, TimePoint now);
  // A getdata that never waits for room in the peer's send queue: ErrSendQueueFull instead.
  Status sendGetDataNoWait(const std::string& addr, net::Conn& conn, peerPolicy& policy,
                           const std::vector<InvVector>& invs) EXCLUDES(peersMu);
  // Records addr's proven tip (height, work) for the remote tip (syncPeerTips).
  void notePeerProvenTip(const std::string& addr, int64_t height, const hash::U256& work) EXCLUDES(syncMu);

  // --- stall watchdog (watchdog.cpp) ---
  // Replaces out-of-range watchdog settings in place (so status views show the values in force)
  // and starts the stall clock at now with no height seen. Called by startWatchdog.
  void watchdogBegin(TimePoint now);
  // watchdogBegin, then the task: watchdogTick every WatchdogCheckEvery until the stop signal.
  void startWatchdog();
  // One check of the task at now: restarts the stall clock when the tip moved or no peer is
  // connected, else escalates by the stall's length. Takes the engine lock itself, never while a
  // node lock is held, and sends or closes only after every lock is released.
  void watchdogTick(TimePoint now) EXCLUDES(peersMu, syncMu);
  // Entries of the peer table, inbound and outbound.
  int peerCount() EXCLUDES(peersMu) { return PeerCount(); }
  // One "getheaders" with the chain's locator to every peer; nothing when the locator cannot be
  // built. Write errors are ignored.
  void broadcastGetHeaders() EXCLUDES(peersMu);
  // Closes a random share of the outbound peers (rounded, at least one, never the last one) so
  // that the dialer replaces them; nothing for a fraction <= 0.
  void dropOutboundFrac(double fraction) EXCLUDES(peersMu);
  // Whether the remote tip is known and at most kWatchdogRollbackMaxLag blocks above height.
  bool watchdogSafeToRollback(int64_t height) EXCLUDES(syncMu);

  // --- port mapping (nat.cpp) ---
  // The state file becomes dataDir/<network>/nat_mapping_cache.json; a blank dataDir leaves none.
  void SetNATStateDir(const std::string& dataDir) EXCLUDES(natMu);
  // What the mapping task would map (internal address, port), or nothing: mapping off, no listen
  // address, a port of 0 or not a number, or no private address to stand in for the host.
  std::optional<std::pair<std::string, uint16_t>> natMappingTarget() EXCLUDES(natMu);
  // Called by Start: launches natMappingLoop for natMappingTarget, when there is one.
  void startAutoNATMapping() EXCLUDES(natMu);
  // Passes until stop, each followed by the wait it returns.
  void natMappingLoop(const std::string& internalIP, uint16_t port, const Context& stop)
      EXCLUDES(natMu, peersMu);
  // One pass: asks the router for a 30 min lease; on success stores natCurrent, makes the external
  // address a self address and writes the state file. The wait before the next pass.
  std::chrono::nanoseconds natMappingPass(const std::string& internalIP, uint16_t port) EXCLUDES(natMu, peersMu);

  // --- status views ---
  std::vector<std::string> PeerAddrs() EXCLUDES(peersMu);
  int PeerCount() EXCLUDES(peersMu);
  std::vector<PeerSnapshot> PeersSnapshot() EXCLUDES(peersMu, txRateMu);
  p2p::SyncSnapshot SyncSnapshot() EXCLUDES(syncMu, peersMu);
  void noteRemoteTip(int64_t height) EXCLUDES(syncMu);
  // A peer showed a proven tip (hash, height, cumulative work). It counts toward the remote tip
  // while its work beats the local tip's, until neither it was new nor a block was stored for
  // kTipClaimLife; showing the same tip again renews nothing.
  void notePeerTipClaim(const Hash32& tip, int64_t height, const hash::U256& work) EXCLUDES(syncMu);
  void noteSyncedBlock(int64_t height) EXCLUDES(syncMu);

  // --- transaction rate-limit marks ---
  // Marks addr as rate-limited for d and counts a drop. No handler calls it yet.
  void noteTxRateLimit(const std::string& addr, std::chrono::nanoseconds d) EXCLUDES(txRateMu);
  // (drops, peers with an unexpired mark); expired marks are dropped.
  std::pair<uint64_t, uint64_t> TxRateLimitStats() EXCLUDES(txRateMu);
  // {"peer", "tokens", "last_cmd", "last_ban_trigger"} per policy, by tokens then address.
  std::vector<json::Value> PeerVerifyBudgets() EXCLUDES(peersMu);

  // --- hard bans and trusted seeds ---
  void recordHardBan(const std::string& ip, const std::string& ip24, const std::string& trigger) EXCLUDES(banMu);
  bool isHardBanned(const std::string& ip, const std::string& ip24) EXCLUDES(banMu);
  // Counts a connection refused because of a ban.
  void noteHardBanReject() EXCLUDES(banMu);
  HardBanStatsView HardBanStats() EXCLUDES(banMu);
  // Whether addr's host is one of the seeds or the connect-only address: an IP written as such
  // (an IPv4-mapped IPv6 address as its IPv4 address), or an address a host name among them was
  // found at (refreshTrustedNames, noteTrustedNameAddr). Never looks a name up itself.
  bool isTrustedSeedPeer(std::string_view addr) const EXCLUDES(trustedMu);
  // Addresses the trusted host names resolved to or were dialled at, each with when it was last
  // confirmed; a leaf lock (taken under peersMu by the eviction).
  mutable Mutex trustedMu;
  std::map<std::string, TimePoint> trustedByName GUARDED_BY(trustedMu);
  TimePoint trustedNamesAt GUARDED_BY(trustedMu){};

 private:
  friend std::unique_ptr<Node> NewNode(params::ChainParams*, store::DB*, chain::Chain*, std::string, std::string,
                                       std::vector<std::string>, int);
  Node() = default;
  // A task that runs tick every period until the stop signal.
  void startLoop(std::string name, std::chrono::nanoseconds period, void (Node::*tick)());
  void acceptLoop();
  // The steps of handleConn.
  bool admit(peerConn& pc) EXCLUDES(peersMu, banMu);
  void messageLoop(peerConn& pc) EXCLUDES(peersMu);
  // One admitted frame; false ends the loop.
  bool dispatch(peerConn& pc, std::string_view cmd, ByteSpan payload) EXCLUDES(peersMu);
  bool onVersion(peerConn& pc, ByteSpan payload) EXCLUDES(peersMu);
  bool onVerack(peerConn& pc) EXCLUDES(peersMu);
  // A getheaders or getblocks received before the handshake, kept for answering at verack.
  void rememberPending(peerConn& pc, std::string_view cmd, ByteSpan payload);
  void answerPending(peerConn& pc) EXCLUDES(peersMu);
  // The handlers of blocks.cpp, entered into msgHandlers by NewNode.
  void installBlockHandlers();
  bool onBlockMsg(peerConn& pc, ByteSpan payload) EXCLUDES(peersMu, syncMu);
  // pc answered this node's request for hash with something other than that block: the block is
  // asked of another peer at once, and pc is dropped (false, closeReason set) with a log line.
  bool wrongAnswer(peerConn& pc, const Hash32& hash, std::string_view why) EXCLUDES(peersMu, parallelSyncMu);
  // Stores a received block, with its payload when that came with it, and takes the steps after
  // the store (announcement, payload replay, the download window); downloaded: it answers this
  // node's getdata. False ends the connection.
  bool acceptBlock(peerConn& pc, const wire::BlockV1& b, chain::RingPayload* sidecar, bool downloaded)
      EXCLUDES(peersMu, syncMu);
  // acceptBlock for one block sent by from (pc's peer, or the sender of a block that waited for
  // its parent: that one is charged and credited); stored: its hash when it was stored. False
  // ends pc's connection.
  bool acceptOne(peerConn& pc, const wire::BlockV1& b, chain::RingPayload* sidecar, bool downloaded,
                 const std::string& from, std::optional<Hash32>* stored) EXCLUDES(peersMu, syncMu);
  // Whether a store refusal is the sender's fault (it costs ban points), and whether it refuses
  // the block whoever sends it (its chain fails from it up).
  static bool senderAtFault(const Error& err);
  static bool refusedForGood(const Error& err);
  // A block of the parallel download whose parent is not stored waits in downloadOrphans, once
  // its header passes the checks that need no parent.
  enum class holdResult {
    notHeld,       // store it now (its parent is known, or it fails a check: the store refuses it)
    held,          // waits for its parent
    parentStored,  // held, but its parent was stored meanwhile: take the parent's children now
  };
  holdResult holdUnconnected(peerConn& pc, const wire::BlockV1& b, chain::RingPayload* sidecar)
      EXCLUDES(peersMu, parallelSyncMu);
  // Blocks the waiting area let go: asked again first. Their senders owe nothing: the download
  // asked for them.
  void letGoUnconnected(const std::vector<OrphanBlocks::letGo>& gone) EXCLUDES(peersMu, parallelSyncMu);
  OrphanBlocks downloadOrphans;
  // Hands the held block to acceptBlock with sidecar (null: none came); false ends the connection.
  bool releaseHeldBlock(peerConn& pc, chain::RingPayload* sidecar) EXCLUDES(peersMu, syncMu);
  bool onHeadersMsg(peerConn& pc, ByteSpan payload) EXCLUDES(peersMu, syncMu);
  bool onGetLocatorMsg(peerConn& pc, ByteSpan payload, bool blocks) EXCLUDES(peersMu);
  // Answers a locator: up to 2,000 headers, or (blocks) an inv of up to 500 block entries; an
  // empty answer is sent as an empty list. Look-up errors send nothing.
  void serveLocator(peerConn& pc, const std::vector<Hash32>& locator, bool blocks) EXCLUDES(peersMu);
  // The reorganisation gate past its progress test: false when the message is to be dropped.
  bool reorgGate(peerConn& pc, const std::vector<Header80>& hs, int64_t remote) EXCLUDES(peersMu, syncMu);
  // Whether a branch forking at forkHeight would detach more than the reorganisation limit from
  // the best validated tip (tip is the head); logged when it does.
  bool forksPastLimit(const chain::BlockIndex& tip, int64_t forkHeight, const std::string& peer) EXCLUDES(syncMu);
  // --- rewinds for a claim (claim_rewind.cpp) ---
  // The best tip the node has validated: the tip a claim's rewind left while it is outstanding and
  // heavier, else tip. The reorganisation limit counts from it.
  chain::BlockIndex bestValidatedTip(const chain::BlockIndex& tip) EXCLUDES(syncMu);
  // Records a rewind for a claim from tip (caller holds the engine lock exclusively): the best
  // validated tip is kept, and the claimed branch is due ClaimDeliveryTime from now.
  void noteClaimRewind(const chain::BlockIndex& tip) EXCLUDES(syncMu);
  // With the engine lock held exclusively: once the head holds the kept tip's work the rewind is
  // over; else when a block was refused (refused) or the branch is past due, the kept blocks are
  // connected again.
  void settleClaimRewind(bool refused) REQUIRES(Chain->engineMu) EXCLUDES(syncMu);
  // One block stored under an exclusive hold, with what the steps after the hold need.
  struct storedBlock {
    std::optional<Error> err;
    Hash32 hash{};
    std::optional<chain::BlockIndex> bi;
    std::optional<std::string> commitment;
    bool payloadMissing = false;  // committed, not stored, and not refused before
  };
  storedBlock storeReceivedBlock(const wire::BlockV1& b, chain::RingPayload* sidecar = nullptr);
  // --- grouped syncs of a download (durable.cpp) ---
  // While blocks arrive as answers to this node's getdata, the store's commits skip their own sync
  // and a durable point is taken at least every kDurableEvery, at the end of each download window,
  // once the download has gone quiet for kDurableEvery, and when the node stops. A killed process
  // loses no commit (each reaches the operating system whole and in order); a lost machine goes
  // back at most to the last durable point, which is a consistent chain like any commit boundary.
  void deferSyncsForDownload() EXCLUDES(durableMu);
  void afterDownloadedBlock(bool windowEnded) EXCLUDES(durableMu);
  void durableTick() EXCLUDES(durableMu);
  void endGroupedSyncs() EXCLUDES(durableMu);
  NodeMutex durableMu;
  bool syncsDeferred GUARDED_BY(durableMu) = false;
  TimePoint lastDurable GUARDED_BY(durableMu){};
  TimePoint lastDownloaded GUARDED_BY(durableMu){};
  void noteStored(const storedBlock& s) EXCLUDES(syncMu);
  // Whether s lies below the best proven remote tip: a block of a download, which the peers ahead
  // of it already have. Announcing each would be a stream of inv messages past their budgets (a
  // serving peer closes the connection for it) for nothing.
  bool belowRemoteTip(const storedBlock& s) EXCLUDES(syncMu);
  // Raises the peer's proven tip to height (peerPolicy::provenTip).
  static void noteProvenTip(peerPolicy& policy, int64_t height, const Hash32* header = nullptr);
  // Announces a block just stored from peer `from` to the peers that may lack it: none while it is
  // a block of a download below the best proven tip, and never to `from` nor to a peer whose
  // proven tip reaches the block's height.
  void announceStoredBlock(const storedBlock& s, const std::string& from, bool downloaded)
      EXCLUDES(peersMu, syncMu);
  // --- the missing ring payload (payload_mend.cpp) ---
  // The pending height's block and whether its payload is stored by now.
  struct pendingPayload {
    int64_t height = 0;
    Hash32 hash{};
    bool stored = false;
  };
  std::optional<pendingPayload> pendingPayloadNow();
  // Runs payloadMendTick at start and every kPayloadMendEvery until the stop signal.
  void startPayloadMend();
  // One round: applies a pending payload that has come, else every kPayloadAskRounds rounds asks
  // up to kPayloadAskPeers peers for the missing payloads from the pending height (the first ask
  // one round after a height turned pending where none was); see payload_mend.cpp.
  void payloadMendTick() EXCLUDES(peersMu, mendMu);
  // Up to kPayloadAskBlocks canonical blocks from height up whose committed payload is missing.
  std::vector<Hash32> missingPayloadsFrom(int64_t height);
  // What the asks for missing payloads showed of one peer.
  struct payloadMendPeer {
    int misses = 0;     // asks since its last payload that brought none
    int delivered = 0;  // payloads it delivered
    int64_t lastAskRound = 0;
    bool asked = false;  // asked in the last ask
    bool deliveredSinceAsk = false;
    std::vector<Hash32> askedFor;  // the blocks of the last ask
  };
  struct payloadMend {
    Hash32 hash{};        // the pending block (zero: none pending)
    int64_t round = 0;    // rounds of the task while payloads are missing
    int roundsLeft = 0;   // rounds until the next ask
    std::map<std::string, payloadMendPeer> peers;  // by peer address
    std::set<std::string> refusedHosts;            // hosts whose sidecar failed; not asked again
  };
  NodeMutex mendMu;
  payloadMend mend_ GUARDED_BY(mendMu);
  // How a sidecar a peer sent fits the block it names.
  enum class sidecarFit { unknownBlock, uncommitted, wrong, undecodable, fits };
  // A sidecar of pc for block was judged (wrong or undecodable; fits: its block commits to it):
  // what the mend asks next follows from it, and a wrong one that answers this node's request
  // (answer, or the mend's ask of pc for block) costs kWrongSidecarPoints. False (closeReason set)
  // when that ends the connection.
  bool judgeSidecar(peerConn& pc, const Hash32& block, sidecarFit fit, bool answer) EXCLUDES(mendMu);
  // Applies the payload of hash when it is the tip, or the block at the pending height (the
  // application then resumes from there), then drains the replay queue into the pool; the
  // application error, with final set when the engine marked the payload failed.
  std::optional<Error> applyPayloadAtTip(const Hash32& hash, bool* final);
  void afterStoredPayloadStep(const std::string& peer, net::Conn* conn, const Hash32& hash,
                              const std::optional<std::string>& commitment) EXCLUDES(peersMu);
  // The frame after a block with a held-back replay: its own sidecar drops the replay, anything
  // else sends it first.
  void settleDeferredReplay(peerConn& pc, std::string_view cmd, ByteSpan payload) EXCLUDES(peersMu);
  void handshakeDone(peerConn& pc);
  void exitConn(peerConn& pc) EXCLUDES(peersMu, banMu);
  // Whether a block or compact block payload names a block the peer already delivered on request
  // or the chain already holds.
  bool repeatedBlock(peerPolicy& policy, ByteSpan payload) EXCLUDES(policy.mu);
  Bytes ownVersion() const;
  // The identity steps of an accepted version: false (closeReason set) for a connection to this
  // node itself, or for the connection taken in of two nodes that dialled each other when this
  // node's nonce is the lower one.
  bool checkPeerIdentity(peerConn& pc, uint64_t nonce) EXCLUDES(peersMu);
  void cleanupCmpctPending(peerConn& pc) EXCLUDES(peersMu);
  void startHeaderPoller(peerConn& pc);
  void ibdSendGetBlocks(peerConn& pc);
  // The handlers of txmsgs.cpp and cmpct.cpp, entered into msgHandlers by NewNode.
  void installRelayHandlers();
  bool onInvMsg(peerConn& pc, ByteSpan payload) EXCLUDES(peersMu);
  bool onGetDataMsg(peerConn& pc, ByteSpan payload) EXCLUDES(peersMu);
  // Sends the answer to one getdata entry (nothing for an unknown object); the bytes sent.
  uint64_t serveInv(peerConn& pc, const InvVector& v) EXCLUDES(peersMu);
  // Waits until the answers queued for the peer are down to kServeAheadBytes, so that the next one
  // is read only as the peer takes the last ones; false (closeReason set) when the queue failed,
  // for a peer that did not read within the write deadline or a link that went.
  bool awaitServeRoom(peerConn& pc);
  // A connection that ended with its send queue failed for not reading: an inbound peer's own
  // address is discouraged for a while (unless neverDiscouraged).
  void noteSlowReader(peerConn& pc);
  // Peers never discouraged, whatever they do: loopback, a peer arriving from this host's own
  // address (a local proxy; local is the connection's own end), trusted seeds and the configured
  // connect peer, and anything without an IP (a relay stream).
  bool neverDiscouraged(const std::string& remote, const std::string& local) const;
  // Whether a new inbound connection (remote, local) comes from a discouraged address.
  bool discouragedPeer(const std::string& remote, const std::string& local);
  // Whether an inbound place is free (an evicted peer's place already counts as taken).
  bool inboundPlaceFree() EXCLUDES(peersMu);
  // Holds a connection from a discouraged address (see heldDiscouraged); closes the oldest past
  // kMaxDiscouragedHeld.
  void holdDiscouraged(std::unique_ptr<net::Conn> c) EXCLUDES(discouragedMu);
  // The held connections older than kDiscouragedHoldFor are served while an inbound place is free
  // and closed otherwise (all closed with everything set).
  void releaseDiscouraged(bool everything = false) EXCLUDES(discouragedMu);
  // A peer from a discouraged address gets a small window of answers (kDiscouragedServeAhead).
  void serveSparingly(peerConn& pc);
  // Closes a held connection that gets no place, and counts it.
  void closeDiscouraged(net::Conn& c, const char* why);
  bool onTxMsg(peerConn& pc, ByteSpan payload) EXCLUDES(peersMu);
  bool onXolunNativeTxMsg(peerConn& pc, ByteSpan payload) EXCLUDES(peersMu);
  bool onAddrMsg(peerConn& pc, ByteSpan payload);
  bool onGetAddrMsg(peerConn& pc) EXCLUDES(peersMu);
  bool onCmpctBlockMsg(peerConn& pc, ByteSpan payload) EXCLUDES(peersMu, syncMu);
  // A compact block of the download window with nothing of it at hand is fetched whole through
  // the window: asking for every transaction costs the serving peer one getblocktxn per block,
  // more than its message budget carries during a download, where whole-block requests go out
  // many at a time. False (nothing done) for a block not in flight from this peer.
  bool refetchWhole(peerConn& pc, peerPolicy& policy, const Hash32& hash) EXCLUDES(peersMu);
  bool onGetBlockTxnMsg(peerConn& pc, ByteSpan payload) EXCLUDES(peersMu);
  bool onBlockTxnMsg(peerConn& pc, ByteSpan payload) EXCLUDES(peersMu, syncMu);
  bool onGetTxProofMsg(peerConn& pc, ByteSpan payload) EXCLUDES(peersMu);
  bool onSidecarMsg(peerConn& pc, ByteSpan payload) EXCLUDES(peersMu);
  // Stores a sidecar for a block this node holds and applies it when the block is the tip: the
  // application error. *fit says how it fits the block; nothing is done unless it fits.
  std::optional<Error> storeSidecarLocked(const Hash32& hash, const chain::RingPayload& txs, sidecarFit* fit)
      REQUIRES(Chain->engineMu);
  // Runs handleConn for c on a node thread; false (c closed) once the node is stopping.
  bool serve(std::unique_ptr<net::Conn> c, bool inbound);
  // Periodic work of later subsystems; nothing to do until they arrive.
  void relayMaintenanceTick() { maintainRelay(); }
  // A copy of the peer table, taken under peersMu, for the sends above.
  std::vector<std::pair<std::string, std::shared_ptr<net::Conn>>> peerTableCopy() EXCLUDES(peersMu);
  void broadcast(std::string_view cmd, ByteSpan payload, const std::string& except) EXCLUDES(peersMu);

  ThreadGroup tasks_;
  mutable Mutex listenMu_;
  std::unique_ptr<net::Listener> listener_ GUARDED_BY(listenMu_);
  std::string boundAddr_ GUARDED_BY(listenMu_);
  bool stopping_ GUARDED_BY(peersMu) = false;
  std::atomic<bool> started_{false};
};

// Sorting of the chain engine's store errors by their text: harmless ones (no error is not), and
// ones that cost the sender ban points (every error that is not harmless is one of them).
bool isBenignStoreBlockErr(const std::optional<Error>& err);
bool isLikelyInvalidBlockErr(const std::optional<Error>& err);
// Whether a pool refusal says the transaction is invalid: false for no error and for one whose text
// holds a phrase of the pool's own reasons (exact case).
bool isLikelyInvalidTxErr(const std::optional<Error>& err);

// Builds a node; never fails. minPeers below 0 becomes 8; an empty seed list takes the chain's.
// Also sets the process-wide verification budgets from p (writing a derived refill rate back into
// p unless marked overridden).
std::unique_ptr<Node> NewNode(params::ChainParams* p, store::DB* db, chain::Chain* c, std::string listenAddr,
                              std::string connectAddr, std::vector<std::string> seeds, int minPeers);

// The host of a seed entry or peer address, white space trimmed: "1.2.3.4:9000" gives "1.2.3.4".
std::string seedHostOf(std::string_view addr);
// "a.b.c" of an IPv4 (or IPv4-mapped) host; empty for IPv6, names and relay streams.
std::string ip24Of(std::string_view addr);

// Entries trimmed; blanks and repeats dropped; first occurrences keep their places.
std::vector<std::string> uniqueURLs(const std::vector<std::string>& urls);
// The gateway cache file's entries: "gateways" with a non-blank host, then the hosts of "urls";
// nothing for text that is not such an object.
std::vector<relayGatewayCacheEntry> parseRelayGatewayCache(std::string_view text);
// The host name of a URL (no scheme, port, brackets or path); empty when it has none.
std::string relayURLHostName(std::string_view url);

}  // namespace kwo::p2p
