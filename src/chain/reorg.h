// Errors of reorganisation and rewinding (the operations are methods of Chain, chain.h).
#pragma once

#include "base/error.h"

namespace kwo::chain {

inline const ErrorId ErrMissingOldTip{"missing old tip"};
inline const ErrorId ErrBrokenPrev{"broken prev"};
inline const ErrorId ErrReorgTooDeep{"reorg too deep"};
inline const ErrorId ErrReorgCrossesCheckpoint{"reorg crosses checkpoint"};
inline const ErrorId ErrNewChainMissingCheckpoint{"new chain missing checkpoint"};
inline const ErrorId ErrRewindTargetNegative{"rewind target < 0"};
inline const ErrorId ErrMissingCanonicalTarget{"missing canonical target"};
inline const ErrorId ErrMissingTargetBI{"missing target bi"};
inline const ErrorId ErrBrokenPrevDuringRewind{"broken prev during rewind"};

}  // namespace kwo::chain
