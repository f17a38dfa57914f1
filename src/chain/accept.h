// Block acceptance: the errors StoreBlock and the canonical connection report, and the pure checks
// of a block's transparent transactions (ring-input key images from witness-extension records, the
// refusal of transparent spends). The operations themselves are methods of Chain (chain.h).
#pragma once

#include <cstdint>
#include <vector>

#include "base/bytes.h"
#include "base/error.h"
#include "wire/tx.h"

namespace kwo::chain {

inline const ErrorId ErrKeyImageSpent{"keyimage already spent"};
inline const ErrorId ErrKeyImageBlockDup{"duplicate keyimage in block"};
inline const ErrorId ErrKeyImageMalformed{"malformed ring extension"};
inline const ErrorId ErrTransparentNonCoinbaseRejected{
    "transparent non-coinbase tx rejected on xolunnative verified path"};

inline const ErrorId ErrBlockOverweight{"block overweight"};
inline const ErrorId ErrUnknownPrev{"unknown prev"};
inline const ErrorId ErrGenesisNotConfigured{"genesis not configured"};
inline const ErrorId ErrGenesisHeaderMismatch{"genesis header mismatch"};
inline const ErrorId ErrGenesisMerkleMismatch{"genesis merkle mismatch"};
inline const ErrorId ErrGenesisHashMismatch{"genesis hash mismatch"};
inline const ErrorId ErrEmptyGenesis{"empty genesis"};
inline const ErrorId ErrGenesisCoinbaseMismatch{"genesis coinbase mismatch"};
inline const ErrorId ErrTimeTooOld{"time too old"};
inline const ErrorId ErrUnexpectedBits{"unexpected bits"};
inline const ErrorId ErrMerkleMismatch{"merkle mismatch"};
// Two transactions of one block with the same id: such a block shares its merkle root (and so its
// hash) with the block that lists the transaction once.
inline const ErrorId ErrDuplicateTxInBlock{"duplicate txid in block"};
// No rule reads a coinbase's witness items or witness extension, and neither is covered by the
// block's merkle root or hash: anything there could be put in or swapped by whoever relays the
// block, so the coinbase must carry none.
inline const ErrorId ErrCoinbaseWitnessNotEmpty{"coinbase witness must be empty"};
inline const ErrorId ErrMissingHeadBI{"missing head bi"};
// "checkpoint mismatch at height %d"
inline const ErrorId ErrCheckpointMismatch{"checkpoint mismatch"};
inline const ErrorId ErrBrokenPrevMTP{"broken prev while computing mtp"};
inline const ErrorId ErrTooManyTLVs{"too many tlvs"};
inline const ErrorId ErrDuplicateTLVType{"duplicate tlv type"};

inline constexpr size_t kMaxRingExtBytes = 256'000;
inline constexpr size_t kMaxRingExtRecords = 64;
inline constexpr size_t kMedianTimeSpan = 11;

// The key images of the ring records of every non-coinbase input, in transaction, input and record
// order; a key image met twice gives ErrKeyImageBlockDup, a bad blob
// "ring ext invalid (tx=%d in=%d): %w".
Result<std::vector<Hash32>> collectRingKeyImages(const std::vector<wire::TxV1>& txs);
// The key images of one witness-extension blob's ring records (type 64).
Result<std::vector<Hash32>> collectRingKeyImagesFromWitnessExt(ByteSpan blob);

// ErrCoinbaseWitnessNotEmpty for the first coinbase-shaped transaction with witness items or a
// non-empty witness extension.
Status RejectCoinbaseWitness(const std::vector<wire::TxV1>& txs);

// Only a coinbase at position 0 passes: "transparent tx[%d]: %w" for the first other transaction.
Status RejectArchivedTransparentBlock(const std::vector<wire::TxV1>& txs);
// ErrTransparentNonCoinbaseRejected, "%w: transparent tx version=%d; use Xolun-v3 native payload",
// unless coinbase.
Status RejectArchivedTransparentNonCoinbase(int32_t version, bool coinbase);

// The height as an unsigned LEB128 number (the value of a ring-input key-image record).
Bytes encodeHeightVar(uint64_t height);

// The value of a transaction index row: block hash (32), position in the block (4, LE), height
// (8, BE).
Bytes encodeTxLocation(const Hash32& block, uint32_t pos, int64_t height);

// The transparent fee-rate sample of a block: fees * 1024 / max(ceil(weight / 4), 1), the product
// saturating at the int64 range instead of overflowing.
int64_t transparentFeeRate(int64_t fees, uint32_t weight);

}  // namespace kwo::chain
