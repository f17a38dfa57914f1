#include "http/budget.h"

#include <algorithm>

namespace kwo::http {

ByteBudget::ByteBudget(uint64_t total, uint64_t perKey)
    : total_(total), perKey_(perKey == 0 || perKey > total ? total : perKey) {}

ByteBudget::Short ByteBudget::Take(const std::string& key, uint64_t n) {
  MutexLock lock(mu_);
  auto it = byKey_.find(key);
  const uint64_t mine = it == byKey_.end() ? 0 : it->second;
  const uint64_t keyBound = std::max(perKey_, std::min(kFloor, total_));
  if (n > keyBound || mine > keyBound - n) return Short::Key;
  if (n > total_ || used_ > total_ - n) return Short::Total;
  used_ += n;
  if (it == byKey_.end()) {
    byKey_.emplace(key, n);
  } else {
    it->second += n;
  }
  return Short::None;
}

ByteBudget::Room ByteBudget::RoomFor(const std::string& key) const {
  MutexLock lock(mu_);
  auto it = byKey_.find(key);
  const uint64_t mine = it == byKey_.end() ? 0 : it->second;
  const uint64_t keyBound = std::max(perKey_, std::min(kFloor, total_));
  return Room{.total = used_ >= total_ ? 0 : total_ - used_, .key = mine >= keyBound ? 0 : keyBound - mine};
}

void ByteBudget::Force(const std::string& key, uint64_t n) {
  MutexLock lock(mu_);
  used_ += n;
  byKey_[key] += n;
}

void ByteBudget::Give(const std::string& key, uint64_t n) {
  {
    MutexLock lock(mu_);
    auto it = byKey_.find(key);
    if (it == byKey_.end()) return;
    n = std::min(n, it->second);
    it->second -= n;
    used_ -= n;
    if (it->second == 0) byKey_.erase(it);
  }
  if (onFreed_ && n > 0) onFreed_(key);
}

uint64_t ByteBudget::Used() const {
  MutexLock lock(mu_);
  return used_;
}

uint64_t ByteBudget::UsedBy(const std::string& key) const {
  MutexLock lock(mu_);
  auto it = byKey_.find(key);
  return it == byKey_.end() ? 0 : it->second;
}

}  // namespace kwo::http
