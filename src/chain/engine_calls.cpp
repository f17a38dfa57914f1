#include "chain/engine_calls.h"

namespace kwo::chain {

std::optional<BlockIndex> HeadIndex(const Chain& c) {
  ReaderLock lock(c.engineMu);
  auto head = c.Head();
  if (!head || *head == Hash32{}) return std::nullopt;
  auto bi = c.GetBI(*head);
  if (!bi || !bi->has_value()) return std::nullopt;
  return **bi;
}

int64_t HeadHeightOr(const Chain& c, int64_t none) {
  auto bi = HeadIndex(c);
  return bi ? bi->Height : none;
}

}  // namespace kwo::chain
