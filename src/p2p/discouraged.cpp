// The addresses discouraged for not reading (see discouraged.h).
#include "p2p/discouraged.h"

#include <algorithm>

#include "net/addr.h"

namespace kwo::p2p {
namespace {

using TimePoint = DiscouragedAddrs::TimePoint;

// std::max in NoteDropped needs both arguments in the clock's own duration type.
template <class D>
std::chrono::system_clock::duration sys(D d) {
  return std::chrono::duration_cast<std::chrono::system_clock::duration>(d);
}

}  // namespace

std::string discourageKey(std::string_view ip) { return net::AddressKey(ip); }

std::chrono::seconds DiscouragedAddrs::lengthFor(int drops) {
  // Drops 1, 2 and 3 give 10, 20 and 40 minutes; from the fifth on it stays at 160. The clamp also
  // keeps the shift count from going negative.
  const int doublings = std::clamp(drops - 1, 0, kDiscourageMaxDoublings);
  return std::chrono::duration_cast<std::chrono::seconds>(kDiscourageFor) * (int64_t{1} << doublings);
}

std::chrono::seconds DiscouragedAddrs::NoteDropped(std::string_view ip, TimePoint now) {
  const std::string key = discourageKey(ip);
  if (key.empty()) return std::chrono::seconds(0);
  MutexLock lock(mu_);
  auto a = addrs_.find(key);
  if (a == addrs_.end()) {
    // A crowd of new addresses pushes out the records that end first, and never grows the table.
    if (addrs_.size() >= kMaxDiscouragedAddrs) {
      std::erase_if(addrs_, [&](const auto& e) { return e.second.keep <= now; });
    }
    // Still full after the expired records went: the one with the earliest keep goes, even if its
    // address is still discouraged.
    if (addrs_.size() >= kMaxDiscouragedAddrs) {
      addrs_.erase(std::min_element(addrs_.begin(), addrs_.end(),
                                    [](const auto& x, const auto& y) { return x.second.keep < y.second.keep; }));
    }
    a = addrs_.emplace(key, entry{}).first;
  }
  entry& e = a->second;
  // No timer removes expired records, so one may still be found here; its old drops must not
  // count.
  if (e.keep <= now) e = entry{};
  ++e.drops;
  const std::chrono::seconds length = lengthFor(e.drops);
  // The end never moves back, even when now is earlier than at the last drop.
  e.until = std::max(e.until, now + sys(length));
  e.keep = e.until + sys(kDiscourageMemory);
  return length;
}

bool DiscouragedAddrs::Discouraged(std::string_view ip, TimePoint now) {
  const std::string key = discourageKey(ip);
  if (key.empty()) return false;
  MutexLock lock(mu_);
  auto a = addrs_.find(key);
  if (a == addrs_.end()) return false;
  if (now < a->second.until) return true;
  // Between until and keep the record stays, so that a new drop still doubles.
  if (a->second.keep <= now) addrs_.erase(a);
  return false;
}

size_t DiscouragedAddrs::Size() const {
  MutexLock lock(mu_);
  return addrs_.size();
}

}  // namespace kwo::p2p
