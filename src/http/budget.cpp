#include "http/budget.h"

#include <algorithm>

namespace kwo::http {

ByteBudget::ByteBudget(uint64_t total, uint64_t perKey)
    : total_(total), perKey_(perKey == 0 || perKey > total ? total : perKey) {}

ByteBudget::Short ByteBudget::Take(const std::string& key, uint64_t n) {
  MutexLock lock(mu_);
  auto it = byKey_.find(key);
  const uint64_t mine = it == byKey_.end() ? 0 : it->second.used;
  const uint64_t keyBound = std::max(perKey_, std::min(kFloor, total_));
  if (n > keyBound || mine > keyBound - n) return Short::Key;
  const uint64_t inUse = used_ > owed_ ? used_ - owed_ : 0;
  if (n > total_ || inUse > total_ - n) return Short::Total;
  used_ += n;
  if (it == byKey_.end()) it = byKey_.emplace(key, Use{}).first;
  it->second.used += n;
  publish();
  return Short::None;
}

ByteBudget::Room ByteBudget::RoomFor(const std::string& key) const {
  MutexLock lock(mu_);
  auto it = byKey_.find(key);
  const uint64_t mine = it == byKey_.end() ? 0 : it->second.used;
  const uint64_t keyBound = std::max(perKey_, std::min(kFloor, total_));
  const uint64_t inUse = used_ > owed_ ? used_ - owed_ : 0;
  return Room{.total = inUse >= total_ ? 0 : total_ - inUse, .key = mine >= keyBound ? 0 : keyBound - mine};
}

void ByteBudget::Force(const std::string& key, uint64_t n) {
  MutexLock lock(mu_);
  used_ += n;
  byKey_.try_emplace(key).first->second.used += n;
  publish();
}

void ByteBudget::Give(const std::string& key, uint64_t n) {
  {
    MutexLock lock(mu_);
    auto it = byKey_.find(key);
    if (it == byKey_.end()) return;
    Use& use = it->second;
    n = std::min(n, use.used);
    use.used -= n;
    used_ -= n;
    // Bytes owed are the first given back: the room they stood for was taken already.
    const uint64_t settled = std::min(n, use.owed);
    use.owed -= settled;
    owed_ -= settled;
    if (use.used == 0) byKey_.erase(it);
    publish();
  }
  if (onFreed_ && n > 0) onFreed_(key);
}

void ByteBudget::Owe(const std::string& key, uint64_t n) {
  MutexLock lock(mu_);
  auto it = byKey_.find(key);
  if (it == byKey_.end()) return;
  n = std::min(n, it->second.holds());
  it->second.owed += n;
  owed_ += n;
  publish();
}

uint64_t ByteBudget::Used() const {
  MutexLock lock(mu_);
  return used_;
}

uint64_t ByteBudget::UsedBy(const std::string& key) const {
  MutexLock lock(mu_);
  auto it = byKey_.find(key);
  return it == byKey_.end() ? 0 : it->second.used;
}

}  // namespace kwo::http
