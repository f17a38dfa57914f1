// Addresses of inbound peers that were dropped because they stopped reading what they asked for.
// Such a peer costs the node a handshake and the answers it never takes each time it comes back,
// so its address is discouraged for a while: its next connections are held unread for a few
// seconds before they are looked at (a cost to the one that redials, kept out of the node's
// threads), admitted only while an inbound place is free (never by evicting another peer), served
// a small window of answers, and evicted first when places run short. One drop discourages the address for kDiscourageFor; each
// further drop the table still remembers doubles that.
//
// What is discouraged is the peer's own address, an IPv6 /64 counted as one address (one host
// holds a whole /64): never its network group, so no crowd of addresses can get its neighbours
// refused. Group diversity is the eviction's business (evict.h). The caller decides which peers
// are never marked (loopback and local proxies, trusted and configured peers, outbound links).
//
// The table is bounded (the entry that ends first makes room) and every entry expires. Times come
// from the caller (the node's clock), so tests move time.
#pragma once

#include <chrono>
#include <cstddef>
#include <map>
#include <string>
#include <string_view>

#include "base/mutex.h"
#include "base/thread_annotations.h"
#include "base/timefmt.h"

namespace kwo::p2p {

// The first discouragement of an address; each further drop doubles it, up to
// kDiscourageMaxDoublings times.
inline constexpr auto kDiscourageFor = std::chrono::minutes(10);
inline constexpr int kDiscourageMaxDoublings = 4;
// How long past its discouragement an entry still counts its drops.
inline constexpr auto kDiscourageMemory = std::chrono::hours(1);
// Entries held at most.
inline constexpr size_t kMaxDiscouragedAddrs = 4'096;

// The key an address is discouraged under: the IPv4 address itself (also when IPv4-mapped), the
// /64 of an IPv6 address; empty for text that is no IP (a relay stream), which is never marked.
std::string discourageKey(std::string_view ip);

class DiscouragedAddrs {
 public:
  using TimePoint = std::chrono::system_clock::time_point;

  // A peer at ip was dropped at now for not reading; how long its address is discouraged from now
  // on (zero when ip is no IP).
  std::chrono::seconds NoteDropped(std::string_view ip, TimePoint now) EXCLUDES(mu_);
  // Whether a connection from ip is discouraged at now.
  bool Discouraged(std::string_view ip, TimePoint now) EXCLUDES(mu_);
  size_t Size() const EXCLUDES(mu_);

 private:
  struct entry {
    TimePoint until{};  // discouraged before this
    TimePoint keep{};   // forgotten from this on
    int drops = 0;      // drops while remembered
  };
  // Discouragement after `drops` drops.
  static std::chrono::seconds lengthFor(int drops);
  mutable Mutex mu_;
  std::map<std::string, entry, std::less<>> addrs_ GUARDED_BY(mu_);
};

}  // namespace kwo::p2p
