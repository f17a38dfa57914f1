// The node's JSON-RPC client: one request per call, typed calls for wallets and services.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/bytes.h"
#include "base/context.h"
#include "base/error.h"
#include "httpclient/client.h"
#include "wallet/decoy/decoy.h"
#include "wire/xolun/artifact.h"
#include "wire/xolun/compact_ref.h"
#include "wire/xolun/native_tx.h"

namespace kwo::rpcclient {

inline const ErrorId ErrRPC{"rpc error"};
inline const ErrorId ErrURLEmpty{"rpc url is empty"};
inline const ErrorId ErrNodeNotReady{"node not ready"};
inline const ErrorId ErrUnexpectedBlockCount{"unexpected getblockcount result type"};
inline const ErrorId ErrBadTxID{"bad txid in output record"};
inline const ErrorId ErrBadOneTimePub{"bad one_time_pub in output record"};
inline const ErrorId ErrBadCommitment{"bad commitment in output record"};
inline const ErrorId ErrBadECDHInfo{"bad ecdh_info in output record"};
inline const ErrorId ErrBadDecoyTxID{"bad decoy txid"};
inline const ErrorId ErrNilClient{"nil rpc client"};
inline const ErrorId ErrBadHex32{"bad 32-byte hex"};
inline const ErrorId ErrTrailingData{"unexpected trailing data in raw xolunnative tx"};
inline const ErrorId ErrDecode{"rpc reply decoding failed"};
// An "estimatefee" reply whose minimum relay rate no real node can have (mempool::kMaxMinRelayFeeRate).
inline const ErrorId ErrAbsurdFeeRate{"node reply names an absurd fee rate"};
// The node refused the request's credentials (HTTP 401): no token, or not the node's.
inline const ErrorId ErrUnauthorized{"unauthorized (pass -rpc-token-file)"};
// The 401 of a request: with no token the hint to pass one; with a token, that the node refused
// it (another hint to pass one would send the operator looking for the wrong fault).
inline Error UnauthorizedError(bool tokenGiven) {
  if (!tokenGiven) return Error(ErrUnauthorized);
  return Error(ErrUnauthorized, "unauthorized: the node refused the RPC token (check that it is the node's token)");
}
// Carries an RPCError's code (as decimal text) as the cause of the ErrRPC error, so the code survives
// any wrapping the caller adds.
inline const ErrorId ErrRPCCode{"rpc error code"};

// Replies above this are refused: the largest legitimate one (2,048 output records, or a pooled
// transaction of the largest size as hex) is far smaller.
inline constexpr size_t kMaxReplyBytes = size_t{64} << 20;

// The error object of a reply.
struct RPCError {
  int64_t Code = 0;
  std::string Message;
  std::string Text() const;
};
// The RPCError carried by err or any cause it wraps.
std::optional<RPCError> FindRPCError(const Error& err);

struct TxStatus {
  std::string State, Location, TxID, Reason;
  uint64_t Height = 0;
  int64_t Confirmations = 0;
  std::string BlockHash;
  uint64_t Fee = 0;
  uint32_t Weight = 0;
  uint64_t VWeight = 0;
};
struct SendRawResult {
  bool Accepted = false;
  std::string State, TxID, WTxID;
};
struct OutputRecord {
  uint64_t GIDX = 0, Height = 0;
  std::string TxID;
  uint32_t Vout = 0;
  std::string OneTimePub, Commitment, ECDHInfo;
  wire::TxOutXolunNative Output;  // decoded, never serialised
  Hash32 TxID32{};                // decoded, never serialised
};
struct OutputsRangeResult {
  uint64_t Start = 0, Limit = 0, TotalOuts = 0, TipHeight = 0;
  std::vector<OutputRecord> Outputs;
};
// A record's members as the node wrote them, the texts borrowed from the reply (or from the
// records that hold them): for callers that pass records on without decoding them.
struct OutputRecordText {
  uint64_t GIDX = 0, Height = 0;
  uint32_t Vout = 0;
  std::string_view TxID, OneTimePub, Commitment, ECDHInfo;
};
struct OutputsRangeText {
  uint64_t Start = 0, Limit = 0, TotalOuts = 0, TipHeight = 0;
  std::vector<OutputRecordText> Outputs;
};
// The members of a ring payload summary that a wallet's spend scan reads.
struct RingPayloadReply {
  bool Present = false;      // "payload_present" is true
  std::optional<Bytes> Raw;  // "payload_raw", decoded; always there when Present
};
struct SyncHint {
  uint64_t OutCount = 0, TipHeight = 0;
  std::string BestBlockHash;
};
struct FeeQuote {
  int64_t MinRelayPerKB = 0, TargetP75PerKB = 0, MempoolBytes = 0;
  double CongestionMult = 0;
  int64_t FinalPerKB = 0;
  uint64_t MinRelayFeerate = 0;
  uint32_t RingCostToWeight = 0;
  uint64_t RingMaxTxVWeight = 0, RingMaxTxCost = 0;
};
struct RingPolicy {
  uint32_t CostToWeight = 0;
  uint64_t MaxTxVWeight = 0, MaxTxCost = 0;
};
struct EstimateFeeResult {
  int64_t FeePerKB = 0;
  FeeQuote Quote;
  uint64_t MinRelayFeerate = 0;
  RingPolicy Ring;
};

void from_json(const nlohmann::json& j, TxStatus& v);
void from_json(const nlohmann::json& j, SendRawResult& v);
void from_json(const nlohmann::json& j, OutputRecord& v);
void from_json(const nlohmann::json& j, OutputsRangeResult& v);
void from_json(const nlohmann::json& j, SyncHint& v);
void from_json(const nlohmann::json& j, FeeQuote& v);
void from_json(const nlohmann::json& j, RingPolicy& v);
void from_json(const nlohmann::json& j, EstimateFeeResult& v);

// Decodes a reply body as the envelope: its error as an ErrRPC error, else its result into dest (set
// to a discarded value when the reply has no result or a null one).
Status DecodeReply(std::string_view body, nlohmann::json* dest);

// Decodes a result into a typed record; a mismatch is an ErrDecode error.
template <class T>
Status DecodeResult(const nlohmann::json& raw, T& dest) {
  if (raw.is_discarded()) return Ok();
  try {
    raw.get_to(dest);
  } catch (const std::exception& e) {
    return Fail(Error(ErrDecode, std::string("rpc result: ") + e.what()));
  }
  return Ok();
}

// The decoy list of a "getdecoys" result, in reply order.
Result<std::vector<wallet::decoy::DecoyRef>> DecodeDecoys(const nlohmann::json& raw);

// Decodes the hex members of rec into its Output and TxID32.
Status decodeOutputRecord(OutputRecord& rec);

// A "getoutputsrange" reply body, its records decoded (on a record that fails, *partial gets the
// result as read). Replies of the node's own plain shape are read in one pass (reply_reader.h).
Result<OutputsRangeResult> DecodeOutputsRangeReply(std::string_view body, OutputsRangeResult* partial = nullptr);
// A "getoutputsrange" reply body checked as DecodeOutputsRangeReply checks it (the same errors), with
// only the records' members kept: views into body for the node's plain shape; for any other shape
// views into *owned, which then holds the records as decoded. Costs no copy of the records' texts
// for the node's own replies.
Result<OutputsRangeText> CheckOutputsRangeReply(std::string_view body, OutputsRangeResult* owned);
// A "getxolunnativepayloadbyheight" reply body as the spend scan reads it: a result that is no
// object, a present payload without "payload_raw" or with bad hex is an ErrDecode error.
Result<RingPayloadReply> DecodeRingPayloadReply(std::string_view body);

class Client {
 public:
  // Trims url and token; a time-out of 0 or less becomes 10 s.
  static std::shared_ptr<Client> New(std::string url, std::string token, std::chrono::nanoseconds timeout);

  std::string URL;
  std::string Token;
  std::chrono::nanoseconds Timeout{};

  // One request; the result is decoded into dest through decode when present and not empty.
  Status Call(const Context& ctx, const std::string& method, const nlohmann::json& params,
              nlohmann::json* dest = nullptr);
  // One request; the reply body as sent, for readers of their own (a refused token is
  // ErrUnauthorized).
  Result<std::string> CallText(const Context& ctx, const std::string& method, const nlohmann::json& params);
  template <class T>
  Status CallInto(const Context& ctx, const std::string& method, const nlohmann::json& params, T& dest) {
    nlohmann::json raw;
    KWO_TRY(Call(ctx, method, params, &raw));
    return DecodeResult(raw, dest);
  }

  Status WaitReady(const Context& ctx, std::chrono::nanoseconds interval);
  Result<uint64_t> GetBlockCount(const Context& ctx);
  Result<uint64_t> GetXolunNativeOutCount(const Context& ctx);
  // "getwalletsynchint" without parameters: the node's output count, tip height and best hash.
  Result<SyncHint> GetWalletSyncHint(const Context& ctx);
  Result<OutputsRangeResult> GetOutputsRange(const Context& ctx, uint64_t start, uint64_t limit,
                                             OutputsRangeResult* partial = nullptr);
  // The "getoutputsrange" reply as sent, for readers of their own (CheckOutputsRangeReply).
  Result<std::string> GetOutputsRangeReply(const Context& ctx, uint64_t start, uint64_t limit);
  Result<OutputRecord> GetOutputByGIDX(const Context& ctx, uint64_t gidx);
  // "getxolunnativepayloadbyheight" with the raw payload; an unknown height is the node's
  // "invalid params" error.
  Result<RingPayloadReply> GetRingPayloadByHeight(const Context& ctx, uint64_t height);
  Result<std::vector<wallet::decoy::DecoyRef>> GetDecoys(const Context& ctx, int count,
                                                         std::optional<std::span<const uint64_t>> exclude);
  Status SendRawXolunNativeTransaction(const Context& ctx, const std::string& rawHex, SendRawResult& out);
  Status GetTxStatus(const Context& ctx, const Hash32& txid, TxStatus& out);
  Status EstimateFee(const Context& ctx, EstimateFeeResult& out);

 private:
  std::unique_ptr<httpclient::Client> http_;
};

uint64_t SuggestedFeeFromVWeight(const EstimateFeeResult& r, uint64_t vweight, double safety);

class RPCOutputResolver final : public wire::XolunOutputByGidxResolver {
 public:
  explicit RPCOutputResolver(std::shared_ptr<Client> c) : C(std::move(c)) {}
  Result<std::optional<wire::TxOutXolunNative>> GetOutputByGidx(uint64_t gidx) override;
  std::shared_ptr<Client> C;
};

class RPCDecoySelector final : public wallet::decoy::Selector {
 public:
  explicit RPCDecoySelector(std::shared_ptr<Client> c) : C(std::move(c)) {}
  Result<std::vector<wallet::decoy::DecoyRef>> SelectDecoys(int count, std::span<const uint64_t> exclude) override;
  std::shared_ptr<Client> C;
};

Result<Hash32> ParseHex32(std::string_view s);
Result<wire::XolunNativeTxV1> ParseRingTx(std::string_view rawHex);

}  // namespace kwo::rpcclient
