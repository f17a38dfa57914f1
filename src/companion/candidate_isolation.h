// Candidate crash isolation: the one-shot child does not build directly. It picks the outputs that
// could pay the transfer alone, orders them, and tries at most four, each in a candidate child of
// its own, until one yields a raw transaction. A prover crash, a time-out, a verifier rejection and
// an ordinary refusal are told apart, and one error text says how far the run got and why it
// stopped. A failing candidate child prints a diagnostics document about the chosen output and the
// ring pool, whose telling parts are folded into that text.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/json.h"
#include "companion/build_child.h"
#include "companion/scan_request.h"
#include "wallet/store/store.h"

namespace kwo::companion {

inline constexpr size_t kCandidateCap = 4;

// The counters of one run that its texts report.
struct clientCandidateCounts {
  uint64_t candidates = 0;       // proof-spendable outputs that alone cover the need
  uint64_t proofSpendable = 0;   // after exclusions
  uint64_t decrypted = 0;
  uint64_t canonical = 0;        // canonical ring outputs of the feed
  uint64_t quotedFee = 0;
  uint64_t transferable = 0;     // sum of the proof-spendable amounts
  uint64_t totalDecrypted = 0;   // sum of the decrypted amounts
};

// Stable order: greater height first, then greater global index, then greater amount; the first
// kCandidateCap are the plan.
std::vector<wallet::store::OwnedOutput> clientPlanCandidates(std::vector<wallet::store::OwnedOutput> candidates);

// Tries the planned global indexes in order, each in a candidate child run on a copy of req
// (program: empty for our own executable). Success, or the error text of how the run ended.
Result<clientIsolatedBuild> clientRunCandidatePlan(const clientTransferRequest& req, std::span<const uint64_t> plan,
                                                   const clientCandidateCounts& counts, const std::string& program = "");

// The whole build of the one-shot child: with "selected_gidx" in this process, else planned
// candidates in candidate children.
Result<clientIsolatedBuild> buildClientTransferWithCandidateCrashIsolation(const clientTransferRequest& req,
                                                                         const std::string& program = "");

// The public-input digest of a request (24 hex digits).
std::string clientQuoteBuildPublicInputHashR1C19L(const clientTransferRequest& req);

// The diagnostics document of a failed candidate build.
json::Value clientTransferCandidateDiagnostics(const Error& buildErr, const clientTransferRequest& req);

}  // namespace kwo::companion
