// Inbound peers dropped because they stopped reading what they asked for, and the refusal of their
// next connections. Such a peer costs the node a handshake and answers it never takes each time it
// comes back, and it can come back the moment it is dropped; refusing it at accept makes the
// round cost it a connection and the node nothing. One drop refuses the address for a while; each
// further drop the table still remembers doubles that. When several addresses of one network group
// are dropped within a short window (a crowd taking turns from many addresses), the whole group is
// refused for a while too. Peers already connected are never touched: only new connections are.
//
// The table is bounded (addresses and groups; the entry that ends first makes room) and every
// entry expires. Times come from the caller (the node's clock), so tests move time.
#pragma once

#include <chrono>
#include <cstddef>
#include <map>
#include <string>
#include <utility>

#include "base/mutex.h"
#include "base/thread_annotations.h"
#include "base/timefmt.h"

namespace kwo::p2p {

// The first refusal of an address (and of a group); each further drop doubles it, up to
// kSlowReaderMaxDoublings times.
inline constexpr auto kSlowReaderRefuseFor = std::chrono::minutes(10);
inline constexpr int kSlowReaderMaxDoublings = 4;
// How long past its refusal an entry still counts its drops.
inline constexpr auto kSlowReaderMemory = std::chrono::hours(1);
// Distinct addresses of one group dropped within the window that refuse the group.
inline constexpr size_t kSlowReaderGroupAddrs = 4;
inline constexpr auto kSlowReaderGroupWindow = std::chrono::minutes(10);
// Entries held at most.
inline constexpr size_t kMaxSlowReaderAddrs = 4'096;
inline constexpr size_t kMaxSlowReaderGroups = 1'024;

class SlowReaderRefusals {
 public:
  using TimePoint = std::chrono::system_clock::time_point;
  // What a drop refused from now on; zero durations where nothing new was refused.
  struct Noted {
    std::chrono::seconds address{0};
    std::chrono::seconds group{0};
    size_t groupAddrs = 0;  // distinct addresses of the group dropped within the window
  };

  // A peer at ip (of network group group) was dropped at now for not reading.
  Noted NoteDropped(const std::string& ip, const std::string& group, TimePoint now) EXCLUDES(mu_);
  // Whether a new connection from ip (of group) is refused at now.
  bool Refused(const std::string& ip, const std::string& group, TimePoint now) EXCLUDES(mu_);
  // Entries held (addresses, groups).
  std::pair<size_t, size_t> Size() const EXCLUDES(mu_);

 private:
  struct entry {
    TimePoint until{};  // refused before this
    TimePoint keep{};   // forgotten from this on
    int drops = 0;      // drops while remembered
  };
  struct groupEntry {
    entry refusal;
    std::map<std::string, TimePoint> recent;  // addresses dropped within the window, and when
  };
  // Refusal length after `drops` drops.
  static std::chrono::seconds refusalFor(int drops);
  mutable Mutex mu_;
  std::map<std::string, entry> addrs_ GUARDED_BY(mu_);
  std::map<std::string, groupEntry> groups_ GUARDED_BY(mu_);
};

}  // namespace kwo::p2p
