// The local transfer builder: one transfer request turned into a signed, proven privacy transfer
// without a node. The wallet's outputs come from the posted feed, ring members come from the same
// feed, and the fee starts at the quote and is raised to the relay fee of the built transaction
// until the two agree (at most five builds). Nothing is written and nothing is broadcast.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "base/bytes.h"
#include "base/error.h"
#include "companion/fee_quote.h"
#include "companion/local_chain.h"
#include "companion/scan_request.h"
#include "wire/xolun/native_tx.h"

namespace kwo::companion {

// At most this many proofs per request: each build is one lattice proof.
inline constexpr int kMaxFeeBuilds = 5;

struct clientBuiltTransfer {
  std::string RawTxHex;  // SerializeFull, lower-case hex
  std::string TxID;      // 64 lower-case hex digits, internal byte order
  std::string WTxID;
  uint64_t Fee = 0;
};

// What a caller may put around the builder's steps. The relay-fee rule is replaceable so a test
// can script a fee that moves between builds; every other step always runs for real.
struct clientBuildSeams {
  // Empty: clientRequiredRelayFeeForTx.
  std::function<clientRelayFeeResult(const wire::XolunNativeTxV1*)> relayFee;
  // Called just before each trial build (each proof) with the store it spends from.
  std::function<void(clientEphemeralWalletStore&)> beforeBuild;
};

// The wallet's signing key from its hex form: exactly the 2528 bytes of a packed private key, else
// "bad kwo private key".
Result<Bytes> clientSigningKeyFromHex(std::string_view hex);

// The request is copied; the caller's copy is not changed. Errors carry the message that reaches
// the page unchanged.
Result<clientBuiltTransfer> buildClientTransfer(const clientTransferRequest& request,
                                                const clientBuildSeams& seams = {});

}  // namespace kwo::companion
