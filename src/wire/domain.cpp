/*
 * Hashes a label followed by its payload, with the second form adding a zero byte to mark where
 * the label ends.
 */
#include "wire/domain.h"

#include "hash/hash.h"

namespace kwo::wire {

Hash32 hash256dDomain(ByteSpan label, ByteSpan payload) { return hash::Hash256d(label, payload); }

Hash32 HashXolunDomain(std::string_view label, ByteSpan payload) {
  Bytes head(label.begin(), label.end());
  head.push_back(0x00);
  return hash::Hash256d(head, payload);
}

}  // namespace kwo::wire
