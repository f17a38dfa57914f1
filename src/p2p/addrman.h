// The address book: what the node has learned about peer addresses, one JSON record per address
// in the node's store so that it survives restarts. It answers the dialer (which addresses worked
// most recently) and the getaddr handler (a random sample), and never holds one of the node's own
// addresses. Also the two small address functions the network code shares: the dialable test and
// the network-group key.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <set>
#include <tuple>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/mutex.h"
#include "base/thread_annotations.h"
#include "base/timefmt.h"

namespace kwo::store {
class DB;
}

namespace kwo::p2p {

// One stored address; the JSON members follow the field order, and those marked "omitted when
// zero" are left out when they are zero.
struct PeerRecord {
  std::string Address;       // "address"
  std::string Source;        // "source", omitted when empty
  int64_t LastSeen = 0;      // "last_seen"
  int64_t LastSuccess = 0;   // "last_success"
  int64_t LastTry = 0;       // "last_try", omitted when zero
  int FailCount = 0;         // "fail_count", omitted when zero
  int Attempts = 0;          // "attempts", omitted when zero
  int BanScore = 0;          // "ban_score"
  int NewBucket = 0;         // "new_bucket", omitted when zero
  int TriedBucket = 0;       // "tried_bucket", omitted when zero
};

// The JSON text stored for a record, and the record read back from one (missing members zero).
std::string EncodePeerRecord(const PeerRecord& r);
bool DecodePeerRecord(std::string_view text, PeerRecord* out);

// Host and port, the host an IP literal of a global unicast address (private ranges included).
bool isDialableIPPort(std::string_view address);
// "v4:a.b.0.0/16", "v6:x:y::/32" or a lower-cased name; "" for an empty host.
std::string netGroupKey(std::string_view address);
// 32-bit FNV-1a over each trimmed, lower-cased part followed by a zero byte.
uint32_t bucketHash(const std::vector<std::string_view>& parts);
// Fills the source group and the two buckets where they are unset.
void classifyBuckets(PeerRecord* r);
// Up to max members of groups in a random order (the system's random source) that takes one
// member of each group in turn: the groups shuffled, a random max (at most) of each group's
// members in random order, then round by round.
std::vector<std::string> shuffledAcrossGroups(std::vector<std::vector<std::string>> groups, size_t max);

class AddrMan {
 public:
  // Most entries the book keeps: a new address beyond it first evicts the most-failed entry, so
  // floods of announced addresses cannot grow the store without bound.
  static constexpr size_t kMaxEntries = 20000;

  AddrMan(store::DB* db, std::function<bool(std::string_view)> isSelf, size_t maxEntries = kMaxEntries);

  std::pair<PeerRecord, bool> GetPeer(std::string_view address) const;
  void SavePeer(PeerRecord r);
  void AddCandidate(std::string_view address);
  void AddAddress(std::string_view address) { AddCandidate(address); }
  void MarkAttempt(std::string_view address);
  void MarkFailure(std::string_view address);
  void MarkSuccess(std::string_view address);
  // Up to limit eligible addresses drawn at random (the system's random source), one address
  // group after the other in random order, so that many addresses of a few groups crowd out none
  // of another: good peers are those that once completed a handshake, random peers any. Drawn
  // from the index in memory; at most 20 x limit entries are read from the store.
  std::vector<std::string> GetGoodPeers(int limit) const;
  std::vector<std::string> GetRandomPeers(int limit) const;
  int PurgeSelf();
  // Deletes the entry of address (an announcement that was never proven).
  void Forget(std::string_view address);
  // A dial of address failed. An address that once completed a handshake counts the failure
  // (MarkFailure); one that never did leaves the book, and an address the book does not hold stays
  // out: only a new announcement brings either back.
  void MarkDialFailed(std::string_view address);
  // Deletes the entries that never completed a handshake and were last announced or tried maxAge
  // ago or longer (by the book's clock); how many.
  size_t ExpireUnproven(std::chrono::seconds maxAge);

  // Entries held, as counted at construction and kept since (no store scan).
  size_t Size() const;
  // The clock the records' times come from (the system clock unless a test sets one).
  void SetClock(const Clock* c) { clock_ = c; }

 private:
  bool own(std::string_view address) const { return isSelf_ && isSelf_(address); }
  // Read-modify-write of one entry under mu_; fn changes the record read.
  void update(std::string_view address, bool needDialable, const std::function<void(PeerRecord&)>& fn);
  void updateLocked(const std::string& address, const std::function<void(PeerRecord&)>& fn) REQUIRES(mu_);
  void saveLocked(PeerRecord r) REQUIRES(mu_);
  void evictOneLocked(std::string_view keep) REQUIRES(mu_);
  // The draw of GetGoodPeers (onlyTried) and GetRandomPeers.
  std::vector<std::string> drawAcrossGroups(int limit, bool onlyTried) const EXCLUDES(mu_);
  void unindexLocked(const std::string& key) REQUIRES(mu_);
  // Deletes the entries of keys from the store and the index; how many went.
  size_t deleteLocked(const std::vector<std::string>& keys) REQUIRES(mu_);

  int64_t now() const { return clock_->UnixSeconds(); }

  store::DB* db_;
  const Clock* clock_;
  std::function<bool(std::string_view)> isSelf_;
  size_t max_;
  // Serialises the read-modify-write updates so that two updates of one address never lose one;
  // these records are not chain state, so the engine lock is not involved.
  mutable Mutex mu_;
  // Eviction order of the stored entries: most failures first, then the oldest "last_seen", then
  // the key; with each key's current place. Built once at construction, so a full book finds its
  // victim without reading the store.
  using EvictKey = std::tuple<int, int64_t, std::string>;  // (-fail_count, last_seen, key)
  std::set<EvictKey> evictOrder_ GUARDED_BY(mu_);
  std::map<std::string, EvictKey, std::less<>> evictPlace_ GUARDED_BY(mu_);
  // The keys of each address group, the group of each key, and the keys whose address once
  // completed a handshake.
  std::map<std::string, std::set<std::string>> byGroup_ GUARDED_BY(mu_);
  std::map<std::string, std::string, std::less<>> groupOf_ GUARDED_BY(mu_);
  std::set<std::string, std::less<>> tried_ GUARDED_BY(mu_);
  void indexLocked(const std::string& key, const PeerRecord* r) REQUIRES(mu_);
};

std::unique_ptr<AddrMan> NewAddrMan(store::DB* db, std::function<bool(std::string_view)> isSelf);

}  // namespace kwo::p2p
