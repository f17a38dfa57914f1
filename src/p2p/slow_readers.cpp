// The refusals of peers that stopped reading (see slow_readers.h).
#include "p2p/slow_readers.h"

#include <algorithm>
#include <iterator>

namespace kwo::p2p {
namespace {

using TimePoint = SlowReaderRefusals::TimePoint;

template <class D>
std::chrono::system_clock::duration sys(D d) {
  return std::chrono::duration_cast<std::chrono::system_clock::duration>(d);
}

// Makes room for one more entry in m (at most max entries): the forgotten ones go, then the one
// that would be forgotten first. A crowd of new addresses thus pushes out the oldest records, and
// never grows the table.
template <class M, class KeepOf>
void makeRoom(M& m, size_t max, TimePoint now, KeepOf keepOf) {
  if (m.size() < max) return;
  std::erase_if(m, [&](const auto& e) { return keepOf(e.second) <= now; });
  if (m.size() < max) return;
  auto first = std::min_element(m.begin(), m.end(),
                                [&](const auto& a, const auto& b) { return keepOf(a.second) < keepOf(b.second); });
  m.erase(first);
}

}  // namespace

std::chrono::seconds SlowReaderRefusals::refusalFor(int drops) {
  const int doublings = std::clamp(drops - 1, 0, kSlowReaderMaxDoublings);
  return std::chrono::duration_cast<std::chrono::seconds>(kSlowReaderRefuseFor) * (int64_t{1} << doublings);
}

SlowReaderRefusals::Noted SlowReaderRefusals::NoteDropped(const std::string& ip, const std::string& group,
                                                          TimePoint now) {
  Noted out;
  MutexLock lock(mu_);
  auto a = addrs_.find(ip);
  if (a == addrs_.end()) {
    makeRoom(addrs_, kMaxSlowReaderAddrs, now, [](const entry& e) { return e.keep; });
    a = addrs_.emplace(ip, entry{}).first;
  }
  entry& e = a->second;
  if (e.keep <= now) e = entry{};
  ++e.drops;
  out.address = refusalFor(e.drops);
  e.until = std::max(e.until, now + sys(out.address));
  e.keep = e.until + sys(kSlowReaderMemory);
  if (group.empty()) return out;

  auto groupKeep = [](const groupEntry& g) {
    TimePoint k = g.refusal.keep;
    for (const auto& [addr, at] : g.recent) k = std::max(k, at + sys(kSlowReaderGroupWindow));
    return k;
  };
  auto it = groups_.find(group);
  if (it == groups_.end()) {
    makeRoom(groups_, kMaxSlowReaderGroups, now, groupKeep);
    it = groups_.emplace(group, groupEntry{}).first;
  }
  groupEntry& g = it->second;
  if (g.refusal.keep <= now) g.refusal = entry{};
  std::erase_if(g.recent, [&](const auto& r) { return now - r.second >= sys(kSlowReaderGroupWindow); });
  g.recent[ip] = now;
  out.groupAddrs = g.recent.size();
  // recent never holds more than the threshold: reaching it refuses the group and starts over.
  if (g.recent.size() >= kSlowReaderGroupAddrs) {
    g.recent.clear();
    if (g.refusal.until <= now) {
      ++g.refusal.drops;
      out.group = refusalFor(g.refusal.drops);
      g.refusal.until = now + sys(out.group);
      g.refusal.keep = g.refusal.until + sys(kSlowReaderMemory);
    }
  }
  return out;
}

bool SlowReaderRefusals::Refused(const std::string& ip, const std::string& group, TimePoint now) {
  MutexLock lock(mu_);
  if (auto a = addrs_.find(ip); a != addrs_.end()) {
    if (now < a->second.until) return true;
    if (a->second.keep <= now) addrs_.erase(a);
  }
  if (group.empty()) return false;
  auto g = groups_.find(group);
  return g != groups_.end() && now < g->second.refusal.until;
}

std::pair<size_t, size_t> SlowReaderRefusals::Size() const {
  MutexLock lock(mu_);
  return {addrs_.size(), groups_.size()};
}

}  // namespace kwo::p2p
