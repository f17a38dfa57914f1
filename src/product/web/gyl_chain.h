// The public chain view's data: the newest blocks as privacy-safe metadata and transaction
// fingerprints, chain statistics with a health state, the three animated candidate rows, and the
// newest public transfer rows of the store (without amounts, fees or internal ids: the view is
// public and spans every merchant). The pure steps (decoding, statistics, candidates) take no
// service; the loads ask the node through a context source so every call gets its own limit.
//
// A summary costs up to 123 node calls, so the front keeps each built answer for 2 s per window
// (GylSummaryCache): requests within that time share one build.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/json.h"
#include "base/mutex.h"
#include "base/thread_annotations.h"
#include "product/service/service.h"

namespace kwo::product::web {

inline constexpr std::string_view kGylPrivacyNote = "Privacy-safe view: metadata, tx fingerprints, and chain rhythm only.";
inline constexpr std::string_view kGylMetadataOnlyNote =
    "Metadata only; this block could not be fully decoded in the public renderer.";
inline constexpr int kGylDefaultWindow = 48;
inline constexpr int kGylMinWindow = 12;
inline constexpr int kGylMaxWindow = 120;
inline constexpr int kGylTransferLimit = 8;
// Block loads of one summary that may be in flight at once.
inline constexpr size_t kGylParallelLoads = 8;
inline constexpr std::chrono::seconds kGylSummaryReuse{2};

struct GylTxSummary {
  std::string txid;
  std::string kind;
  int32_t version = 0;
  int64_t inputs = 0, outputs = 0;
  uint32_t weight = 0;
  bool memoHint = false, witness = false, coinbase = false;
};

struct GylBlockSummary {
  int64_t height = 0;
  std::string hash, prevHash;
  int64_t timeUnix = 0;
  int64_t txCount = 0;
  uint32_t weight = 0, bits = 0, nonce = 0;
  std::string coinbaseTxid;
  int64_t intervalSec = 0;
  int64_t approxSize = 0;
  std::string parseError;
  std::vector<GylTxSummary> transactions;
  double busyScore = 0;
  std::string privacyNote;
  std::string confirmationOf;
};

struct GylStats {
  uint64_t height = 0;
  std::string bestHash;
  double avgIntervalSec = 0, avgTxPerBlock = 0, avgWeight = 0;
  int64_t mempoolBytes = 0, feePerKB = 0, feeFinalPerKB = 0;
  double congestionMult = 0;
  std::string health;
  double lastBlockAgeSec = 0;
  int64_t publicTxVisible = 0;
};

struct GylCandidate {
  std::string id, label, phase;
  double progress = 0;
  int64_t txHint = 0, radius = 0;
  std::string cue, accentTone;
};

// A public transfer row. The store's id, amount and fee stay private.
struct GylRecentTransfer {
  std::string txid, state, lastStatus;
  int64_t confirmedUnix = 0, updatedUnix = 0;
  std::string privacyCaption;
};

struct GylChainResponse {
  int window = 0;
  std::chrono::system_clock::time_point generatedAt{};
  GylStats stats;
  std::vector<GylCandidate> candidates;
  std::vector<GylBlockSummary> blocks;
  std::vector<GylRecentTransfer> recentTransfers;
};

// What the statistics read of the node's fee estimate.
struct GylFeeEstimate {
  int64_t feePerKB = 0, mempoolBytes = 0, finalPerKB = 0;
  double congestionMult = 0;
};

json::Value ToJSON(const GylTxSummary& t);
json::Value ToJSON(const GylBlockSummary& b);
json::Value ToJSON(const GylStats& s);
json::Value ToJSON(const GylCandidate& c);
json::Value ToJSON(const GylRecentTransfer& t);
json::Value ToJSON(const GylChainResponse& r);

// The window a request asked for: absent, blank or not a decimal integer gives 48.
int gylRequestedWindow(std::string_view raw);
// Below 1 becomes 48; then held to 12..120.
int gylClampWindow(int window);
// A decimal 64-bit integer with an optional sign, nothing else.
std::optional<int64_t> parseDecimalInt64(std::string_view s);

// Decodes hex text of a whole block into its row (height and hash left empty).
Result<GylBlockSummary> parseGylBlockRaw(std::string_view rawHex);
// The row of a reply that did not decode.
GylBlockSummary gylMetadataOnly(int64_t height, std::string_view hash, const Error& err);
// Sets each block's interval and the hash it confirms from the next older block in the list.
void linkGylBlocks(std::vector<GylBlockSummary>& blocks);
GylStats buildGylStats(uint64_t height, std::string_view bestHash, const std::vector<GylBlockSummary>& blocks,
                       const GylFeeEstimate& fee, std::chrono::system_clock::time_point now);
std::vector<GylCandidate> buildGylCandidates(const GylStats& stats);
GylRecentTransfer gylRecentTransferOf(const store::Transfer& t);

// Decoding of the node's replies, shared by the loads and the fuzz target.
struct GylBlockReply {
  int64_t height = 0;
  std::string hash, raw;
};
Result<GylBlockReply> decodeGylBlockReply(const nlohmann::json& result);
Result<GylFeeEstimate> decodeGylFeeEstimate(const nlohmann::json& result);

// A fresh context for each node call.
using NodeContextSource = std::function<Context()>;

// The node and store side of the view.
class GylChainSource {
 public:
  GylChainSource(service::Service& svc, NodeContextSource ctx) : svc_(svc), ctx_(std::move(ctx)) {}

  Result<GylChainResponse> buildGylChainResponse(int window);
  Result<GylBlockSummary> loadGylBlockByHeight(int64_t height);
  Result<GylBlockSummary> loadGylBlockByHash(std::string_view hash);
  Result<std::vector<GylRecentTransfer>> buildRecentGylTransfers(int64_t limit);

 private:
  service::Service& svc_;
  NodeContextSource ctx_;
};

// Built summaries kept per clamped window for kGylSummaryReuse. While one build runs, requests for
// the same window wait for it and get its answer, success or error; a failed build keeps nothing.
class GylSummaryCache {
 public:
  using Builder = std::function<Result<GylChainResponse>()>;
  Result<GylChainResponse> Get(int window, std::chrono::system_clock::time_point now, const Builder& build)
      EXCLUDES(mu_);

 private:
  struct Slot {
    bool building = false;
    uint64_t generation = 0;
    std::optional<Result<GylChainResponse>> last;
    std::chrono::system_clock::time_point builtAt{};
  };
  Mutex mu_;
  std::condition_variable cv_;
  std::map<int, Slot> slots_ GUARDED_BY(mu_);
};

}  // namespace kwo::product::web
