#include "chain/engine_calls.h"

namespace kwo::chain {

namespace {

std::optional<BlockIndex> headIndexHeld(const Chain& c) REQUIRES_SHARED(c.engineMu) {
  // A thread staging writes sees its own head, which the others do not: it reads the store.
  const bool shared = c.DB != nullptr && !c.DB->Staging();
  const uint64_t writes = shared ? c.DB->Writes() : 0;
  if (shared) {
    MutexLock lock(c.seenHeadMu);
    if (c.seenHead && c.seenHead->writes == writes) return c.seenHead->bi;
  }
  auto head = c.Head();
  if (!head) return std::nullopt;
  std::optional<BlockIndex> out;
  if (*head != Hash32{}) {
    auto bi = c.GetBI(*head);
    if (!bi) return std::nullopt;
    out = *bi;
  }
  // Read after the count: anything written since has moved the count on, so this is never kept
  // as newer than it is.
  if (shared) {
    MutexLock lock(c.seenHeadMu);
    c.seenHead = Chain::SeenHead{writes, out};
  }
  return out;
}

Hash32 headHashHeld(const Chain& c) REQUIRES_SHARED(c.engineMu) {
  auto head = c.Head();
  return head ? *head : Hash32{};
}

// Runs f under a shared hold taken only when it is free at once; nothing when it is not.
template <class T, class F>
std::optional<T> tryShared(const Chain& c, F f) NO_THREAD_SAFETY_ANALYSIS {
  if (!c.engineMu.TryLockShared()) return std::nullopt;
  std::optional<T> out;
  try {
    out.emplace(f());
  } catch (...) {
    c.engineMu.UnlockShared();
    throw;
  }
  c.engineMu.UnlockShared();
  return out;
}

}  // namespace

std::optional<BlockIndex> HeadIndex(const Chain& c) {
  ReaderLock lock(c.engineMu);
  return headIndexHeld(c);
}

int64_t HeadHeightOr(const Chain& c, int64_t none) {
  auto bi = HeadIndex(c);
  return bi ? bi->Height : none;
}

std::optional<std::optional<BlockIndex>> TryHeadIndex(const Chain& c) {
  return tryShared<std::optional<BlockIndex>>(c, [&]() REQUIRES_SHARED(c.engineMu) { return headIndexHeld(c); });
}

std::optional<Hash32> TryHeadHash(const Chain& c) {
  return tryShared<Hash32>(c, [&]() REQUIRES_SHARED(c.engineMu) { return headHashHeld(c); });
}

}  // namespace kwo::chain
