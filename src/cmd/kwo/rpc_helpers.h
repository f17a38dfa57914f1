// The node's JSON-RPC answers as the operator commands read them (peers, mempool, shell): one
// generic call, the records that mirror "getstatus", "getmempool" and "getpeers", and the shell's
// status view.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/error.h"
#include "cli/flagset.h"

namespace kwo::cmd {

inline const ErrorId ErrRPCReplyDecode{"rpc reply decoding failed"};

struct feeQuote {
  int64_t MinRelayPerKB = 0, TargetP75PerKB = 0, MempoolBytes = 0;
  double CongestionMult = 0;
  int64_t FinalPerKB = 0;
};
struct peerBudgetRow {
  std::string Peer;
  uint64_t Tokens = 0;
  std::string LastCmd, LastBanTrigger;
};
struct peerVerifyBudget {
  uint64_t Max = 0, RefillPerS = 0;
  std::vector<peerBudgetRow> Peers;
};
struct nodeResourceConfig {
  uint64_t VerifyBudgetMax = 0, VerifyBudgetRefillPerS = 0;
  std::string MaxSource, RefillSource;
  uint32_t RingQuotaPct = 0;
  uint64_t RingBudgetMax = 0, RingBudgetRefillPerS = 0;
  std::string RingQuotaSource;
  uint32_t RingCostBase = 0, RingCostUnit = 0;
  std::string RingCostBaseSource, RingCostUnitSource;
};
struct deploymentRow {
  std::string Name;
  uint8_t Bit = 0;
  std::string State, Progress;
  int64_t Count = 0, Threshold = 0, WindowStart = 0, WindowEnd = 0, Remaining = 0;
};
struct adoptionStats {
  int64_t WindowSize = 0, BlocksCounted = 0, StartHeight = 0, EndHeight = 0, TxTotal = 0, TxHybrid = 0;
  double TxHybridRate = 0;
  int64_t InputsTotal = 0, InputsHybrid = 0;
  double InputsHybridRate = 0;
  int64_t VerifyCostTotal = 0, KwoCostTotal = 0;
  double KwoCostShare = 0;
  int64_t RingTxTotal = 0;
  double RingTxRate = 0;
  int64_t RingInputsTotal = 0;
  double RingInputsRate = 0;
  int64_t RingCostTotal = 0;
  double RingCostShare = 0, VerifyCostPerBlock = 0;
  int64_t VerifyBudgetMax = 0;
  double VerifyBudgetUsage = 0;
};
struct ringVerifyBucket {
  uint32_t M = 0;
  uint64_t Samples = 0, OK = 0, Fail = 0;
  double AvgMS = 0, MaxMS = 0, CostRatio = 0;
};
struct ringVerifyAnomaly {
  uint32_t M = 0;
  double MaxMS = 0, ThresholdMS = 0;
  std::string Message;
};
struct shadowRingVerify {
  uint64_t Samples = 0, OK = 0, Fail = 0;
  double AvgMS = 0;
  std::vector<ringVerifyBucket> Buckets;
  std::optional<ringVerifyAnomaly> Anomaly;
};

struct statusResult {
  std::string Status;
  int64_t Height = 0;
  std::string BestBlockHash;
  int64_t FeePerKB = 0;
  feeQuote FeeQuote;
  std::string Net;
  std::optional<peerVerifyBudget> PeerVerifyBudget;
  std::optional<nodeResourceConfig> NodeResourceConfig;
  std::vector<deploymentRow> Deployments;
  std::optional<adoptionStats> Adoption;
  std::optional<shadowRingVerify> ShadowRingVerify;
};

struct mempoolStatsRPC {
  int64_t Txs = 0, Bytes = 0;
  uint64_t EvictedTotal = 0, RejectedLowFeeTotal = 0;
};

struct peerSnapshotRPC {
  std::string Addr;
  bool Inbound = false;
  int64_t BanScore = 0;
  std::string LastCmd, LastBanTrigger;
  bool TxRateLimited = false;
};

// Decoders of the "result" value into each record: absent or null members stay at their zero
// value, a member of the wrong kind is an error (thrown, caught by decodeRPCReply).
void fromJSON(const nlohmann::json& j, statusResult& out);
void fromJSON(const nlohmann::json& j, mempoolStatsRPC& out);
void fromJSON(const nlohmann::json& j, std::vector<peerSnapshotRPC>& out);

// Reads a reply body: a body that is not JSON or does not fit the record is ErrRPCReplyDecode;
// an error object becomes an error with its message alone.
template <class T>
Result<T> decodeRPCReply(std::string_view body);

// The request body for method with params, members in ascending order of their names.
std::string rpcRequestBody(std::string_view method, const nlohmann::json& params);

// The two forms an -rpc option takes: host:port, or the node's URL ("http://host:port/").
// A client's node URL: host:port gets "http://"; a URL (anything with "://") stays as given; both
// trimmed, and blank stays blank. Anything else (a bare port, a host without its port) is refused
// with a message that shows both forms, rather than reaching some other address.
Result<std::string> rpcClientURL(std::string_view rpc);
// A listener's address: host:port as given (trimmed); the URL form gives its host:port (a
// trailing "/" allowed). Another scheme, a path, a query or user info name no plain-HTTP
// listener and are refused. Blank stays blank (no listener).
Result<std::string> rpcListenAddr(std::string_view rpc);

// The token source options every command that talks to the node takes beside its token value:
// -rpc-token-file (the token on the command line shows in the process list) and -rpc-token-env
// (default KWO_RPC_TOKEN), resolved with resolveSecretFlag.
void defineTokenSourceFlags(cli::FlagSet& fs, std::string& tokenFile, std::string& tokenEnv);

// One POST of the request to url; a zero timeout waits without limit. A 401 status (the node
// refused the token) is rpcclient::ErrUnauthorized, "unauthorized (pass -rpc-token-file)"; for
// every other status the body alone decides.
Result<std::string> rpcPost(const std::string& url, std::string_view token, std::string_view method,
                            const nlohmann::json& params, std::chrono::nanoseconds timeout);

template <class T>
Result<T> rpcCallAuth(const std::string& url, std::string_view token, std::string_view method,
                      const nlohmann::json& params, std::chrono::nanoseconds timeout) {
  auto body = rpcPost(url, token, method, params, timeout);
  if (!body) return std::unexpected(body.error());
  return decodeRPCReply<T>(*body);
}

// A text bar: "[", filled cells "|", the rest "."; a critical bar ends in "!!]".
std::string renderProgressBar(double pct, int width, bool critical);

// The shell's status view of one decoded reply.
std::string renderStatusView(const statusResult& s);

// The shell's command list on standard output.
void printShellHelp();

}  // namespace kwo::cmd
