// The server side of client-signed transfers: the pre-approval a page asks for before its
// companion signs (intent), the submission of the signed transaction to the node with its
// acknowledgement ledger, the record of a transaction the client broadcast itself, the ledger
// listing, and the removed migration route. The service never sees a wallet's keys; what it
// checks is that a submission matches a pre-approval, and it uses each pre-approval once.
//
// Threads: each request on its own handler thread; nothing here takes a lock. The one-shot use of
// an intent is decided by the store (a conditional update), so concurrent submits of one intent
// send at most one transaction.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "http/server.h"
#include "product/service/client_intents.h"
#include "product/store/public_value.h"
#include "product/web/front.h"

namespace kwo::product::web {

// The largest submit body read: far above the base64 form of the largest transaction consensus
// allows. Intent and record bodies go through the 1 MiB window of the shared body reader.
inline constexpr uint64_t kClientSubmitMaxBodyBytes = uint64_t{32} << 20;
// The server's body ceiling of the merchant service's routes, by request target: the submit route
// reads its own window and answers a longer body itself (a JSON refusal, not the server's bare
// 413), so its ceiling is twice that window; every other route keeps the service-wide one. No
// route is without one: a client announcing any larger length is answered 413 on the head.
inline constexpr uint64_t kMerchantMaxBodyBytes = uint64_t{16} << 20;
inline constexpr uint64_t kClientSubmitServerCeiling = 2 * kClientSubmitMaxBodyBytes;
uint64_t merchantMaxBodyFor(std::string_view target);
// Every client transaction is proved over rings of this many members.
inline constexpr int64_t kClientRingSize = 64;
// The fresh limit of the status read that follows a submit whose node call timed out.
inline constexpr std::chrono::seconds kSubmitTimeoutCheckLimit{15};

// The submit body. Every member is optional in JSON; "raw_tx_hex" is read only so that a body
// carrying it is still valid JSON of the right shape: it is never used.
struct ClientTransferSubmitRequest {
  std::string RawTxHex;
  std::string RawTxB64;
  std::string WalletID;
  std::string ToAddress;
  uint64_t Amount = 0;
  std::string Memo;
  std::string FeeMode;
  double FeeSafety = 0;
  uint64_t MaxAutoFee = 0;
  std::string IdempotencyKey;
  bool ClientSigned = false;
  std::string ClientSigner;
  std::string IntentID;
  std::string IntentHash;
  std::string BuiltTxID;
  std::string BuiltWTxID;
  uint64_t BuiltFee = 0;
  uint64_t BuiltVWeight = 0;
};

// The whole body as one JSON object; an error carries the parser's (or the type check's) text.
Result<ClientTransferSubmitRequest> decodeClientTransferSubmitRequest(std::string_view body);
// The record route's body (through the 1 MiB window), mapped onto the service's record request:
// "txid" as the built txid, "fee" and "vweight" as the built fee and weight.
Result<service::ClientSignedTransferRecordRequest> decodeClientTransferRecordRequest(std::string_view body);
Result<service::CreateClientTransferIntentRequest> decodeClientTransferIntentRequest(std::string_view body);

// The transaction of a submit as lower-case hex, from "raw_tx_b64" only (trimmed; standard
// alphabet with padding; CR and LF inside skipped). The error texts are the answer's "error".
Result<std::string> decodeClientTransferRawTxR1C21C(const ClientTransferSubmitRequest& req);

// What a transaction's bytes are spent on, from its hex: sizes, counts and the proof artifact's
// own size profile when it carries one. Never fails: what could not be read is named in "error"
// or "profile_error".
store::PublicValue::Map r1c21CArtifactSizeBreakdown(std::string_view hex);

// The recipient trimmed; longer than 28 bytes: its first 14 bytes, "…" and its last 10 bytes.
std::string shortAddressR1C21C(std::string_view address);

// How a node's refusal of a submitted transaction is reported.
struct NodeRefusalClass {
  bool conflict = false;
  std::string_view status, keyReason, rootCause, nextSafeStep;
};
NodeRefusalClass classifyClientSubmitNodeError(std::string_view errorText);

// The policy gate of console users (API-key callers pass): "transfer.write", a recent step-up under
// the merchant's re-authentication age, and an active beneficiary when the policy requires the
// allow-list. Writes the refusal into w and returns false.
bool requireClientTransferSessionPolicy(Front& f, http::Response& w, const http::Request& r, const MerchantAuth& who,
                                        std::string_view toAddress);

http::Response handleClientTransferIntent(Front& f, http::Request& r);
http::Response handleClientTransferSubmit(Front& f, http::Request& r);
http::Response handleClientTransferSubmitACKs(Front& f, http::Request& r);
http::Response handleClientTransferRecord(Front& f, http::Request& r);
http::Response handleRemovedV19MigrationImportCredit(Front& f, http::Request& r);

}  // namespace kwo::product::web
