// Reading what a build child left behind: whether its standard error shows a hard native crash and
// the few lines that say which, the class of a build error, the tests on a candidate child's answer
// object, and the short hashes its diagnostics use. Pure functions over text and JSON: they see
// whatever a crashing child managed to print, so they must take any input.
#pragma once

#include <string>
#include <string_view>

#include "base/bytes.h"
#include "base/json.h"

namespace kwo::companion {

// The frame lines our own fatal-signal handler prints after "fatal error: <signal>" and "rip 0x…":
// the handler's entry and the build thread it ended.
inline constexpr std::string_view kFatalHandlerFrame = "kwo_companion_fatal_signal_start";
inline constexpr std::string_view kBuildThreadFrame = "kwo_companion_build_thread_exit";

// Standard error, trimmed, is not empty and holds any crash marker (case-sensitive substrings).
bool clientIsHardNativeCrash(std::string_view stderrText);
// Up to six crash lines joined by " | " (the last 480 bytes); without one, the last 240 bytes of
// the whole text, trimmed.
std::string clientSummarizeNativeCrash(std::string_view stderrText);

// The class of a build error's text; "none" without an error.
std::string clientTransferErrorClass(const std::string* errorText);

// Tests on a candidate child's answer object (anything that is not an object gives false/empty).
bool clientCandidateTimedOut(const json::Value& answer);
bool clientCandidateVerifierReject(const json::Value& answer);
std::string clientMapKeysCSV(const json::Value& answer);
std::string clientCandidateDiagSummary(const json::Value& answer);

// A number of a child's answer as an unsigned integer (negative and non-finite values give 0).
uint64_t clientAnswerUnsigned(const json::Value& v);

// The first 12 bytes of SHA-256 as 24 hex digits; empty for empty input.
std::string clientDiagHashHex(ByteSpan b);

}  // namespace kwo::companion
