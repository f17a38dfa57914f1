/*
 * Keeps a bounded book of peer addresses as JSON records in the database, with an in-memory index
 * beside it for eviction order, network group and whether a peer ever succeeded. The Mark methods
 * and AddCandidate load a record, change it and save it under mu_; saving evicts if needed, writes
 * the database and only then updates the index, so a failed write leaves that entry's index as it
 * was. Draws copy the keys under the lock, mix them across groups, then read and filter the
 * records without it. Methods ending in Locked expect mu_ to be held already.
 */
#include "p2p/addrman.h"

#include <algorithm>
#include <climits>
#include <cstdio>

#include "base/json.h"
#include "base/json_read.h"
#include "base/rand.h"
#include "base/strings.h"
#include "dbkeys/dbkeys.h"
#include "net/addr.h"
#include "store/store.h"

namespace kwo::p2p {

namespace {

std::string trimmed(std::string_view s) { return std::string(TrimSpace(s)); }

// The address a stored entry stands for: its record's, else the key's.
std::string entryAddress(const std::string& key, const PeerRecord& r) {
  std::string a = trimmed(r.Address);
  // The key must be at least as long as the prefix, since substr throws past the end.
  if (a.empty()) a = trimmed(std::string_view(key).substr(dbkeys::kPeerPrefix.size()));
  return a;
}

bool decodeBytes(const Bytes& v, PeerRecord* out) {
  if (v.empty()) return false;
  return DecodePeerRecord(std::string_view(reinterpret_cast<const char*>(v.data()), v.size()), out);
}

}  // namespace

// Empty and zero optional fields are left out; DecodePeerRecord then keeps the defaults for them.
std::string EncodePeerRecord(const PeerRecord& r) {
  json::Value v = json::Value::object();
  v["address"] = r.Address;
  if (!r.Source.empty()) v["source"] = r.Source;
  v["last_seen"] = r.LastSeen;
  v["last_success"] = r.LastSuccess;
  if (r.LastTry != 0) v["last_try"] = r.LastTry;
  if (r.FailCount != 0) v["fail_count"] = r.FailCount;
  if (r.Attempts != 0) v["attempts"] = r.Attempts;
  v["ban_score"] = r.BanScore;
  if (r.NewBucket != 0) v["new_bucket"] = r.NewBucket;
  if (r.TriedBucket != 0) v["tried_bucket"] = r.TriedBucket;
  return json::Marshal(v);
}

// A missing or null field keeps its default, while a value that cannot convert, such as text in a
// number field, rejects the whole record. The caller's record is written only on success.
bool DecodePeerRecord(std::string_view text, PeerRecord* out) {
  auto v = json::ReadBoundedOrDiscarded<nlohmann::json>(text);
  if (v.is_discarded() || !v.is_object()) return false;
  PeerRecord r;
  try {
    auto str = [&](const char* k, std::string* f) {
      if (auto it = v.find(k); it != v.end() && !it->is_null()) *f = it->get<std::string>();
    };
    auto i64 = [&](const char* k, int64_t* f) {
      if (auto it = v.find(k); it != v.end() && !it->is_null()) *f = it->get<int64_t>();
    };
    auto i32 = [&](const char* k, int* f) {
      if (auto it = v.find(k); it != v.end() && !it->is_null()) {
        // Read wide first, so a number too large for int is rejected instead of being cut down.
        int64_t x = it->get<int64_t>();
        if (x < INT_MIN || x > INT_MAX) throw std::out_of_range("int");
        *f = int(x);
      }
    };
    str("address", &r.Address);
    str("source", &r.Source);
    i64("last_seen", &r.LastSeen);
    i64("last_success", &r.LastSuccess);
    i64("last_try", &r.LastTry);
    i32("fail_count", &r.FailCount);
    i32("attempts", &r.Attempts);
    i32("ban_score", &r.BanScore);
    i32("new_bucket", &r.NewBucket);
    i32("tried_bucket", &r.TriedBucket);
  } catch (const std::exception&) {
    return false;
  }
  *out = std::move(r);
  return true;
}

// Host names fail here because only a literal IP parses; nothing is resolved.
bool isDialableIPPort(std::string_view address) {
  auto hp = net::SplitHostPort(address);
  if (!hp) return false;
  auto ip = net::ParseIP(hp->host);
  if (!ip) return false;
  return !ip->IsUnspecified() && !ip->IsLoopback() && !ip->IsMulticast() && !ip->IsLinkLocalUnicast() &&
         !ip->IsLimitedBroadcast();
}

std::string netGroupKey(std::string_view address) {
  std::string_view t = TrimSpace(address);
  std::string host;
  if (auto hp = net::SplitHostPort(t)) {
    host = hp->host;
  } else {
    host = std::string(t);
  }
  if (host.empty()) return "";
  if (auto ip = net::ParseIP(host)) {
    const auto& b = ip->Bytes16();
    char buf[64];
    // An IPv4 address sits in the last four of the sixteen bytes, so its first two are at 12 and
    // 13.
    if (ip->Is4()) {
      std::snprintf(buf, sizeof buf, "v4:%d.%d.0.0/16", int(b[12]), int(b[13]));
    } else {
      std::snprintf(buf, sizeof buf, "v6:%x:%x::/32", unsigned(b[0]) << 8 | b[1], unsigned(b[2]) << 8 | b[3]);
    }
    return buf;
  }
  return ToLowerASCII(host);
}

uint32_t bucketHash(const std::vector<std::string_view>& parts) {
  uint32_t h = 2166136261u;
  auto feed = [&](unsigned char c) {
    h ^= c;
    h *= 16777619u;
  };
  for (std::string_view p : parts) {
    for (char c : ToLowerASCII(TrimSpace(p))) feed(static_cast<unsigned char>(c));
    // The zero byte closes each part, so "ab","c" and "a","bc" feed different bytes.
    feed(0);
  }
  return h;
}

std::vector<std::string> shuffledAcrossGroups(std::vector<std::vector<std::string>> groups, size_t max) {
  // No group gives more than max, so only that many places of each are drawn (each draw is a
  // call into the system's random source).
  for (auto& g : groups) {
    const size_t take = std::min(max, g.size());
    // A partial shuffle: place i takes a random element from i to the end, so the first take
    // places are a fair sample without repeats.
    for (size_t i = 0; i < take; i++) std::swap(g[i], g[i + size_t(RandomBelow(uint64_t(g.size() - i)))]);
    g.resize(take);
  }
  SecureShuffle(groups);
  std::vector<std::string> out;
  // Each round takes one address from every group that still has one, so a large group cannot
  // crowd out small ones: groups of 3 and 1 in that order give A0, B0, A1, A2.
  for (size_t round = 0; out.size() < max; round++) {
    bool any = false;
    for (auto& g : groups) {
      if (round >= g.size()) continue;
      any = true;
      out.push_back(std::move(g[round]));
      if (out.size() >= max) break;
    }
    if (!any) break;
  }
  return out;
}

void classifyBuckets(PeerRecord* r) {
  // Must come before the new bucket, whose hash includes the source.
  if (r->Source.empty()) r->Source = netGroupKey(r->Address);
  // The masks keep buckets within 0 to 1023 and 0 to 255. A bucket of 0 counts as unset and is
  // hashed again on each save, with the same result for the same inputs.
  if (r->NewBucket <= 0) r->NewBucket = int(bucketHash({r->Address, r->Source, "new"}) & 1023);
  if (r->TriedBucket <= 0) r->TriedBucket = int(bucketHash({r->Address, "tried"}) & 255);
}

AddrMan::AddrMan(store::DB* db, std::function<bool(std::string_view)> isSelf, size_t maxEntries)
    : db_(db), clock_(&SystemClock::Instance()), isSelf_(std::move(isSelf)), max_(maxEntries) {
  // Without a database the book stays empty and the public methods return early.
  if (!db_) return;
  MutexLock l(mu_);
  // The one full read of the book: its size and eviction order, kept current from here on.
  std::vector<std::pair<std::string, std::optional<PeerRecord>>> seen;
  (void)db_->IterPrefix(dbkeys::kPeerPrefix, [&](const std::string& k, const Bytes& v) {
    PeerRecord r;
    if (decodeBytes(v, &r)) {
      seen.emplace_back(k, std::move(r));
    } else {
      seen.emplace_back(k, std::nullopt);
    }
    return true;
  });
  for (auto& [k, r] : seen) indexLocked(k, r ? &*r : nullptr);
}

// Does nothing for an unknown key, so indexLocked can call it for new and existing entries alike.
void AddrMan::unindexLocked(const std::string& key) {
  if (auto it = evictPlace_.find(key); it != evictPlace_.end()) {
    // The set is searched by the whole stored tuple, so this must run before evictPlace_ drops its
    // copy.
    evictOrder_.erase(it->second);
    evictPlace_.erase(it);
  }
  if (auto g = groupOf_.find(key); g != groupOf_.end()) {
    if (auto b = byGroup_.find(g->second); b != byGroup_.end()) {
      b->second.erase(key);
      if (b->second.empty()) byGroup_.erase(b);
    }
    groupOf_.erase(g);
  }
  tried_.erase(key);
}

void AddrMan::indexLocked(const std::string& key, const PeerRecord* r) {
  // The old tuple must go first: new counts or times would otherwise leave a second entry for this
  // key in the eviction order.
  unindexLocked(key);
  // An unreadable entry is the first to go.
  EvictKey ek = r ? EvictKey{-r->FailCount, r->LastSeen, key} : EvictKey{INT_MIN, INT64_MIN, key};
  evictOrder_.insert(ek);
  evictPlace_.emplace(key, std::move(ek));
  // An unreadable record has no address to offer, so the group comes from the key.
  std::string group = netGroupKey(r ? entryAddress(key, *r) : key.substr(dbkeys::kPeerPrefix.size()));
  byGroup_[group].insert(key);
  groupOf_.emplace(key, std::move(group));
  if (r && r->LastSuccess != 0) tried_.insert(key);
}

size_t AddrMan::Size() const {
  MutexLock l(mu_);
  return evictPlace_.size();
}

// Takes no lock, so updateLocked can call it while holding mu_. An absent or unreadable record
// comes back as a fresh one with only the address set, and false.
std::pair<PeerRecord, bool> AddrMan::GetPeer(std::string_view address) const {
  std::string a = trimmed(address);
  PeerRecord only;
  only.Address = a;
  if (!db_ || a.empty()) return {only, false};
  auto got = db_->Get(dbkeys::Peer(a));
  if (!got || !got->has_value()) return {only, false};
  PeerRecord r;
  if (!decodeBytes(**got, &r)) return {only, false};
  if (TrimSpace(r.Address).empty()) r.Address = a;
  return {r, true};
}

void AddrMan::SavePeer(PeerRecord r) {
  if (!db_) return;
  MutexLock l(mu_);
  saveLocked(std::move(r));
}

// The order starts with the most failures, then the oldest LastSeen: the count is stored negated,
// so 3 failures sort as -3, ahead of 0.
void AddrMan::evictOneLocked(std::string_view keep) {
  for (auto it = evictOrder_.begin(); it != evictOrder_.end(); ++it) {
    const std::string& key = std::get<2>(*it);
    if (key == keep) continue;
    if (!db_->Del(key)) return;  // nothing removed: the bound waits for the next addition
    // The copy matters: key refers into the set element that unindexLocked erases.
    unindexLocked(std::string(key));
    return;
  }
}

void AddrMan::saveLocked(PeerRecord r) {
  r.Address = trimmed(r.Address);
  if (r.Address.empty() || !isDialableIPPort(r.Address) || own(r.Address)) return;
  classifyBuckets(&r);
  r.BanScore = std::clamp(r.BanScore, 0, 10000);
  std::string key = dbkeys::Peer(r.Address);
  // Only a new key needs room; rewriting a known one does not grow the book.
  if (!evictPlace_.contains(key)) {
    // Loops because a book loaded at start may already exceed max_; a max_ of 0 means no bound.
    while (max_ > 0 && evictPlace_.size() >= max_) {
      size_t before = evictPlace_.size();
      evictOneLocked(key);
      // No entry could be removed, so give up instead of spinning; the new entry is still saved.
      if (evictPlace_.size() == before) break;
    }
  }
  std::string text = EncodePeerRecord(r);
  if (!db_->Put(key, ByteSpan(reinterpret_cast<const uint8_t*>(text.data()), text.size()))) return;
  indexLocked(key, &r);
}

// The callback runs under mu_, so it must not call back into methods that take the lock.
void AddrMan::update(std::string_view address, bool needDialable, const std::function<void(PeerRecord&)>& fn) {
  std::string a = trimmed(address);
  if (!db_ || a.empty()) return;
  if (needDialable && !isDialableIPPort(a)) return;
  if (own(a)) return;
  MutexLock l(mu_);
  updateLocked(a, fn);
}

void AddrMan::updateLocked(const std::string& address, const std::function<void(PeerRecord&)>& fn) {
  PeerRecord r = GetPeer(address).first;
  fn(r);
  // Set after the callback, so a change cannot move the record to another key.
  r.Address = address;
  classifyBuckets(&r);
  saveLocked(std::move(r));
}

void AddrMan::AddCandidate(std::string_view address) {
  int64_t t = now();
  update(address, true, [&](PeerRecord& r) {
    // Only moves forward, so an old clock reading cannot make a peer look staler.
    if (r.LastSeen < t) r.LastSeen = t;
  });
}

void AddrMan::MarkAttempt(std::string_view address) {
  int64_t t = now();
  update(address, true, [&](PeerRecord& r) {
    r.LastSeen = r.LastTry = t;
    r.Attempts++;
  });
}

namespace {

void countFailure(PeerRecord& r, int64_t t) {
  r.LastSeen = r.LastTry = t;
  r.Attempts++;
  r.FailCount++;
  // Failures alone stop short of the 100 at which draws drop a peer: from 0 the score climbs to
  // 95, and from 94 to 99.
  if (r.BanScore < 95) r.BanScore += 5;
}

}  // namespace

void AddrMan::MarkFailure(std::string_view address) {
  int64_t t = now();
  update(address, true, [&](PeerRecord& r) { countFailure(r, t); });
}

void AddrMan::MarkSuccess(std::string_view address) {
  int64_t t = now();
  // Skips the early dialable test, but saveLocked still applies it before storing. A nonzero
  // LastSuccess is what puts the peer among the tried ones.
  update(address, false, [&](PeerRecord& r) {
    r.LastSeen = r.LastSuccess = t;
    r.FailCount = 0;
    if (r.BanScore > 0) r.BanScore--;
  });
}

std::vector<std::string> AddrMan::drawAcrossGroups(int limit, bool onlyTried) const {
  std::vector<std::string> out;
  if (limit <= 0 || !db_) return out;
  std::vector<std::vector<std::string>> groups;
  {
    MutexLock l(mu_);
    for (const auto& [group, keys] : byGroup_) {
      std::vector<std::string> g;
      for (const auto& k : keys) {
        if (!onlyTried || tried_.contains(k)) g.push_back(k);
      }
      if (!g.empty()) groups.push_back(std::move(g));
    }
  }
  // Caps database reads when many records turn out unusable: a limit of 8 reads at most 160.
  const size_t maxReads = size_t(limit) * 20;
  const std::vector<std::string> order = shuffledAcrossGroups(std::move(groups), maxReads);
  std::set<std::string> seen;
  for (size_t i = 0; i < order.size() && out.size() < size_t(limit); i++) {
    auto got = db_->Get(order[i]);
    // The lock is no longer held, so an entry may have been deleted since its key was copied.
    if (!got || !got->has_value()) continue;
    PeerRecord r;
    if (!decodeBytes(**got, &r)) continue;
    std::string a = entryAddress(order[i], r);
    if (a.empty() || r.BanScore >= 100 || !isDialableIPPort(a) || own(a)) continue;
    // Two keys can yield the same address, because a record's own address takes precedence over
    // its key.
    if (seen.insert(a).second) out.push_back(std::move(a));
  }
  return out;
}

std::vector<std::string> AddrMan::GetGoodPeers(int limit) const { return drawAcrossGroups(limit, true); }

std::vector<std::string> AddrMan::GetRandomPeers(int limit) const { return drawAcrossGroups(limit, false); }

void AddrMan::Forget(std::string_view address) {
  std::string a = trimmed(address);
  if (!db_ || a.empty()) return;
  const std::string key = dbkeys::Peer(a);
  MutexLock l(mu_);
  if (db_->Del(key)) unindexLocked(key);
}

void AddrMan::MarkDialFailed(std::string_view address) {
  std::string a = trimmed(address);
  if (!db_ || a.empty() || !isDialableIPPort(a) || own(a)) return;
  const std::string key = dbkeys::Peer(a);
  const int64_t t = now();
  MutexLock l(mu_);
  // A failed dial must not add an address, which updateLocked would do for an unknown one.
  if (!evictPlace_.contains(key)) return;
  // A peer that never succeeded is dropped at its first failed dial; a tried one only has the
  // failure counted.
  if (!tried_.contains(key)) {
    if (db_->Del(key)) unindexLocked(key);
    return;
  }
  updateLocked(a, [&](PeerRecord& r) { countFailure(r, t); });
}

size_t AddrMan::ExpireUnproven(std::chrono::seconds maxAge) {
  if (!db_) return 0;
  const int64_t cutoff = now() - maxAge.count();
  MutexLock l(mu_);
  // Collected first, since deleting changes the map being walked.
  std::vector<std::string> doomed;
  for (const auto& [key, place] : evictPlace_) {
    // The tuple's second item is LastSeen; unreadable entries hold the minimum there and are never
    // tried, so they expire too.
    if (std::get<1>(place) <= cutoff && !tried_.contains(key)) doomed.push_back(key);
  }
  return deleteLocked(doomed);
}

// Counts only the keys the database really deleted; the others stay indexed and can be tried
// again.
size_t AddrMan::deleteLocked(const std::vector<std::string>& keys) {
  size_t n = 0;
  for (const auto& k : keys) {
    if (!db_->Del(k)) continue;
    unindexLocked(k);
    n++;
  }
  return n;
}

int AddrMan::PurgeSelf() {
  if (!db_ || !isSelf_) return 0;
  MutexLock l(mu_);
  std::vector<std::string> doomed;
  (void)db_->IterPrefix(dbkeys::kPeerPrefix, [&](const std::string& k, const Bytes& v) {
    PeerRecord r;
    // With a blank record, entryAddress falls back to the key, so unreadable entries are checked
    // as well.
    if (!decodeBytes(v, &r)) r = PeerRecord{};
    std::string a = entryAddress(k, r);
    if (!a.empty() && own(a)) doomed.push_back(k);
    return true;
  });
  return int(deleteLocked(doomed));
}

std::unique_ptr<AddrMan> NewAddrMan(store::DB* db, std::function<bool(std::string_view)> isSelf) {
  return std::make_unique<AddrMan>(db, std::move(isSelf));
}

}  // namespace kwo::p2p
