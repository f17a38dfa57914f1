// The pool's own consistency check: what must hold between its entries, its totals, its key-image
// map and its remembered rejections after every operation. A failure names the first broken
// invariant by one of the identities below, with the numbers that show it in the message.
//
// The check walks every entry (no encoding, no hashing), so it costs a few microseconds per pooled
// transaction; tests and the stateful fuzz target run it after every step.
#pragma once

#include "base/error.h"

namespace kwo::mempool {

inline const ErrorId ErrCheckEntryKey{"pool entry stored under another txid"};
inline const ErrorId ErrCheckEntryFields{"pool entry disagrees with its transaction"};
inline const ErrorId ErrCheckTotalBytes{"pool byte total differs from its entries"};
inline const ErrorId ErrCheckTotalWeight{"pool weight total differs from its entries"};
inline const ErrorId ErrCheckTotalVWeight{"pool virtual weight total differs from its entries"};
inline const ErrorId ErrCheckKeyImageUnmapped{"pooled key image not mapped to its transaction"};
inline const ErrorId ErrCheckKeyImageStale{"key-image map names a transaction that does not spend it"};
inline const ErrorId ErrCheckCapacity{"pool above its capacity"};
inline const ErrorId ErrCheckRejectBound{"remembered rejections above their bound"};
inline const ErrorId ErrCheckRejectOrder{"remembered rejections out of step with their age order"};

}  // namespace kwo::mempool
