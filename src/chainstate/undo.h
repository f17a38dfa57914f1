// The privacy undo record of one connected block: the output count before it, the global indexes
// it created, the key images it marked spent and the spent flags it changed.
#pragma once

#include <cstdint>
#include <vector>

#include "base/bytes.h"
#include "base/error.h"

namespace kwo::chainstate {

inline const ErrorId ErrShortUndo{"short undo"};
inline const ErrorId ErrBadUndoVersion{"bad undo version"};
inline const ErrorId ErrUndoTooLarge{"undo too large"};
inline const ErrorId ErrShortUndoCreated{"short undo created"};
inline const ErrorId ErrShortUndoKI{"short undo ki"};
inline const ErrorId ErrShortUndoSpent{"short undo spent"};
inline const ErrorId ErrTrailingUndoBytes{"trailing undo bytes"};

inline constexpr uint8_t kUndoV21Version = 0x21;
inline constexpr uint64_t kMaxUndoListEntries = 1'048'576;

struct SpentDelta {
  uint64_t Gidx = 0;
  bool PrevSpent = false;
  friend bool operator==(const SpentDelta&, const SpentDelta&) = default;
};

struct UndoV21 {
  uint64_t OutCountBefore = 0;
  std::vector<uint64_t> CreatedOutIdx;
  std::vector<Hash32> AddedKeyImages;
  std::vector<SpentDelta> SpentOutDelta;
  friend bool operator==(const UndoV21&, const UndoV21&) = default;
};

// 0x21 | OutCountBefore (8 BE) | CompactSize n, n x 8 BE | CompactSize m, m x 32 |
// CompactSize k, k x (8 BE index, 1 flag).
Bytes EncodeUndoV21(const UndoV21& u);
Result<UndoV21> DecodeUndoV21(ByteSpan b);

}  // namespace kwo::chainstate
