// Ring recipients and the ring coinbase mint: a ring address turned into one output of a privacy
// transfer, and the version-3 transaction without inputs that pays a block's minted amount to a
// miner's ring address. Pure functions of their arguments (the mint draws a fresh witness); they
// touch neither the wallet file nor the wallet database and may run on any thread.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.h"
#include "wallet/txbuilder/txbuilder.h"
#include "wire/xolun/native_tx.h"

namespace kwo::wallet {

inline const ErrorId ErrRecipientRequiresMLKEM{"recipient requires Xolun-v4 ML-KEM address"};

using txbuilder::Recipient;

// The output mask of index for the address text exactly as given (not trimmed or lower-cased);
// only the low 8 bits of the index enter the digest.
Hash32 ringOutputMask(std::string_view address, uint32_t index);

// The address is decoded under the main network's parameters whatever network the caller serves.
// Every failure returns the error (the caller gets no recipient). The memo is accepted and not
// carried: an output built from a recipient has no memo.
Result<Recipient> BuildRecipientForRingAddressWithMemo(std::string_view address, uint64_t amount, uint32_t index,
                                                       std::string_view memo);
Result<Recipient> BuildRecipientForRingAddress(std::string_view address, uint64_t amount, uint32_t index);
// The given mask is used unchanged; index and memo do not enter the result.
Result<Recipient> BuildRecipientForRingAddressWithMaskAndMemo(std::string_view address, uint64_t amount,
                                                              uint32_t index, const Hash32& mask,
                                                              std::string_view memo);
Result<Recipient> BuildRecipientForRingAddressWithMask(std::string_view address, uint64_t amount, uint32_t index,
                                                       const Hash32& mask);

// Version 3, no inputs, fee 0, the coinbase mint artifact as RangeProof and the outputs the
// artifact declares. Two calls give two different mints.
Result<wire::XolunNativeTxV1> BuildRingCoinbaseMintTx(std::string_view address, uint64_t minted);

}  // namespace kwo::wallet
