// Client-signed transfers: the pre-approval a page asks for before its companion signs, the check
// of a submission against it, the one-shot claim that keeps a pre-approval from paying twice, and
// the ledger record of what the client reports. The service never holds the client's keys, so a
// recorded transfer carries the client's claimed recipient and amount, not chain-verified ones.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/json.h"
#include "product/store/values.h"

namespace kwo::product::service {

inline const ErrorId ErrIntentFieldsRequired{"wallet_id, to_address and amount required for transfer intent"};
inline const ErrorId ErrRecipientNotAllowlisted{"recipient not active in beneficiary allowlist"};
inline const ErrorId ErrIntentRefRequired{"transfer_intent_id and transfer_intent_hash required"};
inline const ErrorId ErrTransferIntentNotFound{"transfer intent not found"};
inline const ErrorId ErrTransferIntentNotApproved{"transfer intent is not approved or already used"};
inline const ErrorId ErrTransferIntentExpired{"transfer intent expired"};
inline const ErrorId ErrTransferIntentHashMismatch{"transfer intent hash mismatch"};
inline const ErrorId ErrTransferIntentPayload{"transfer submit payload does not match preapproved intent"};
inline const ErrorId ErrTransferIntentFeeCap{"transfer fee cap exceeds preapproved intent"};
inline const ErrorId ErrTransferIntentBuiltFee{"built fee exceeds preapproved intent fee cap"};
inline const ErrorId ErrClientRecordWalletRequired{"wallet_id required to record client-signed transfer"};
inline const ErrorId ErrClientRecordNoTxID{"accepted client-signed transfer did not return txid"};
inline const ErrorId ErrTxIDRequired{"txid required"};

// A pre-approval lives this long.
inline constexpr int64_t kTransferIntentLifetimeSec = 900;

struct CreateClientTransferIntentRequest {
  std::string WalletID;
  std::string ToAddress;
  uint64_t Amount = 0;
  std::string Memo;
  uint64_t MaxAutoFee = 0;
};

// Filled by the submit and record routes from their bodies.
struct ClientSignedTransferRecordRequest {
  std::string WalletID;
  std::string ToAddress;
  uint64_t Amount = 0;
  std::string Memo;
  std::string FeeMode;
  double FeeSafety = 0;
  uint64_t MaxAutoFee = 0;
  std::string IdempotencyKey;
  std::string RawTxHex;
  std::string RawTxB64;
  std::string BuiltTxID;
  std::string BuiltWTxID;
  uint64_t BuiltFee = 0;
  uint64_t BuiltVWeight = 0;
  std::string ClientSigner;
  std::string IntentID;
  std::string IntentHash;
};

// SHA-256 of "kwo-transfer-intent-v1|merchant|wallet|address|amount|memo|feecap|expiry|nonce" (the
// five texts trimmed, expiry in signed Unix seconds) as 64 lower-case hex digits.
std::string transferIntentHash(std::string_view merchantID, std::string_view walletID, std::string_view toAddress,
                               uint64_t amount, std::string_view memo, uint64_t feeCap, store::Time expiresAt,
                               std::string_view nonce);

}  // namespace kwo::product::service
