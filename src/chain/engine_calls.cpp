#include "chain/engine_calls.h"

namespace kwo::chain {

namespace {

std::optional<BlockIndex> headIndexHeld(const Chain& c) REQUIRES_SHARED(c.engineMu) {
  auto head = c.Head();
  if (!head || *head == Hash32{}) return std::nullopt;
  auto bi = c.GetBI(*head);
  if (!bi || !bi->has_value()) return std::nullopt;
  return **bi;
}

Hash32 headHashHeld(const Chain& c) REQUIRES_SHARED(c.engineMu) {
  auto head = c.Head();
  return head ? *head : Hash32{};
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
  if (!c.engineMu.TryLockShared()) return std::nullopt;
  std::optional<BlockIndex> bi;
  try {
    bi = headIndexHeld(c);
  } catch (...) {
    c.engineMu.UnlockShared();
    throw;
  }
  c.engineMu.UnlockShared();
  return bi;
}

std::optional<Hash32> TryHeadHash(const Chain& c) {
  if (!c.engineMu.TryLockShared()) return std::nullopt;
  Hash32 head{};
  try {
    head = headHashHeld(c);
  } catch (...) {
    c.engineMu.UnlockShared();
    throw;
  }
  c.engineMu.UnlockShared();
  return head;
}

}  // namespace kwo::chain
