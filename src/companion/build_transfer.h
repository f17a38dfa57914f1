// The companion's side of a transfer build: the two runners that start a build child of our own
// executable and turn its end into an answer, and the crash log of a failed build. The request,
// which holds the mnemonic, travels only through the child's standard input: it is never logged,
// never written to a crash log and never put into an answer.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/json.h"
#include "companion/scan_request.h"

namespace kwo::companion {

// The program the runners start: an explicit path (tests), else our own executable.
Result<std::string> clientBuildChildProgram(const std::string& program);

struct clientOneShotAnswer {
  json::Value answer;
  int status = 0;
};
// Runs the one-shot child on an encoded request and composes the 200/502/504 answer.
clientOneShotAnswer runBuildTransferSubprocess(std::string_view encodedRequest, const std::string& program = "",
                                               int timeoutSeconds = 0);

struct clientCandidateRun {
  json::Value answer;       // the child's object with the candidate members set
  std::string stderrText;   // the whole kept standard error
  std::optional<Error> err; // the run's error
  int termSignal = 0;       // the signal that ended the child, 0 when none did
};
// The candidate child gets req with selected_gidx set to selectedGidx.
clientCandidateRun runBuildTransferCandidateSubprocessWithTimeout(const clientTransferRequest& req, uint64_t selectedGidx,
                                                                 int timeoutSeconds, std::string_view mode,
                                                                 const std::string& program = "");

// Writes the crash log of a failed one-shot run; the path, or empty when nothing could be written.
std::string writeBuildTransferCrashLog(std::string_view stderrText, std::string_view stdoutText,
                                       const std::optional<Error>& runErr);

// The request as JSON, as the children read it.
json::Value clientTransferRequestJSON(const clientTransferRequest& req);
// The same document as JSON text, written record by record: the output list never exists as one
// decoded tree.
// With selectedGidx, it stands for the request's selected_gidx (a candidate's request without a
// copy of the records).
std::string clientTransferRequestText(const clientTransferRequest& req,
                                      std::optional<uint64_t> selectedGidx = std::nullopt);

}  // namespace kwo::companion
