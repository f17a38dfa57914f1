// The chain engine's consistency check: what must hold between the block index, the canonical
// keys, the applied ring payloads and the privacy chain state after every engine operation. A
// failure names the first broken invariant by one of the identities below, with the height, hash
// or count that shows it in the message. The check itself is Chain::CheckState (chain.h).
#pragma once

#include "base/error.h"

namespace kwo::chain {

inline const ErrorId ErrCheckHead{"head has no block index record"};
inline const ErrorId ErrCheckCanonical{"canonical key disagrees with the block index"};
inline const ErrorId ErrCheckCanonAboveHead{"canonical key above the head"};
inline const ErrorId ErrCheckMarkerNotCanonical{"applied marker on a block that is not canonical"};
inline const ErrorId ErrCheckFailedNotCanonical{"failed marker on a block that is not canonical"};
inline const ErrorId ErrCheckFailedApplied{"payload marked both failed and applied"};
inline const ErrorId ErrCheckUndoNotCanonical{"privacy undo record of a block that is not canonical"};
inline const ErrorId ErrCheckAppliedUnmarked{"payload applied without its marker"};
inline const ErrorId ErrCheckMarkerWithoutUndo{"applied marker without privacy undo record"};
inline const ErrorId ErrCheckPayloadNotApplied{"canonical payload neither settled nor pending"};
inline const ErrorId ErrCheckAppliedAbovePending{"payload settled above the pending height"};
inline const ErrorId ErrCheckPendingStale{"pending height names no waiting payload"};
inline const ErrorId ErrCheckOutputCount{"privacy output count differs from the outputs present"};
inline const ErrorId ErrCheckUndoOutputs{"privacy undo records do not account for the outputs"};
inline const ErrorId ErrCheckCommitmentIndex{"commitment index names a missing output"};
inline const ErrorId ErrCheckKeyImageMissing{"applied key image missing from the key-image set"};
inline const ErrorId ErrCheckKeyImageTwice{"key image spent twice on the canonical chain"};
inline const ErrorId ErrCheckKeyImageUnspent{"key image present that nothing applied spent"};

}  // namespace kwo::chain
