// The two build child commands the companion starts from its own executable. A child reads one
// transfer request from standard input, builds on a thread with a 512 MiB stack (the lattice prover
// recurses deeply) and writes exactly one JSON line to standard output; status 1 on failure. A fatal
// signal (the prover's crash) is reported on standard error by a handler running on an alternate
// stack, then re-raised, so the parent sees both the text and the signal.
#pragma once

#include <cstdint>
#include <functional>
#include <span>
#include <string>

#include "base/error.h"
#include "base/json.h"
#include "companion/scan_request.h"

namespace kwo::companion {

inline constexpr std::string_view kOneShotCommand = "client-build-transfer-oneshot";
inline constexpr std::string_view kCandidateCommand = "client-build-transfer-candidate-oneshot";
inline constexpr size_t kBuildThreadStack = size_t(512) << 20;

// What a successful build gives.
struct clientIsolatedBuild {
  std::string rawTxHex;
  std::string txid;
  std::string wtxid;
  uint64_t fee = 0;
  uint64_t selectedGIDX = 0;
};

// Handlers for SIGSEGV, SIGBUS, SIGILL, SIGFPE and SIGABRT that write "fatal error: <name>", the
// instruction pointer as "rip 0x…" and our frame lines to standard error with async-signal-safe
// calls only, then end the process by the same signal. Installs an alternate signal stack for the
// calling thread (a stack overflow leaves no room on the thread's own stack).
void installFatalSignalHandlers();
// An alternate signal stack for the calling thread (each thread needs its own).
void installAltSignalStack();

// Runs fn on a new thread with kBuildThreadStack of stack and its own alternate signal stack,
// and waits for it.
Status runOnBuildThread(const std::function<void()>& fn);

// The success answer; candidate chooses the candidate form.
json::Value clientBuildTransferSuccessResponseR1C20G(std::string_view rawHex, std::string_view txid,
                                                     std::string_view wtxid, uint64_t fee, uint64_t selectedGIDX,
                                                     const clientTransferRequest& req, bool candidate);

// The cleaned raw hex: trimmed, one leading "0x" removed, trimmed again, every line feed, carriage
// return and space removed.
std::string clientCleanRawTxHex(std::string_view raw);

using clientTransferBuilder = std::function<Result<clientIsolatedBuild>(const clientTransferRequest&)>;
// The failing candidate's diagnostics members, from its build error and request.
using clientCandidateDiagnostics = std::function<json::Value(const Error&, const clientTransferRequest&)>;

// The bodies of the two commands over their builders; the return value is the exit status.
int clientBuildTransferOneShotMain(const clientTransferBuilder& build);
int clientBuildTransferCandidateMain(const clientTransferBuilder& build, const clientCandidateDiagnostics& diag);

}  // namespace kwo::companion
