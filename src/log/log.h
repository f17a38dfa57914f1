// The process logger: one line per call on standard error, "YYYY/MM/DD HH:MM:SS " before the text.
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "base/gofmt.h"

namespace kwo::log {

// Writes one line (a newline is added unless the text ends in one).
void Print(std::string_view line);

template <class... A>
void Printf(std::string_view format, const A&... args) {
  Print(Sprintf(format, args...));
}

// One informational line: "INFO: " before the formatted text.
template <class... A>
void Infof(std::string_view format, const A&... args) {
  Print("INFO: " + Sprintf(format, args...));
}

// Logs and ends the process with status 1.
[[noreturn]] void Fatal(std::string_view line);
template <class... A>
[[noreturn]] void Fatalf(std::string_view format, const A&... args) {
  Fatal(Sprintf(format, args...));
}

// Tests capture output by replacing the sink; nullptr restores standard error.
using Sink = std::function<void(const std::string&)>;
void SetSinkForTest(Sink sink);

}  // namespace kwo::log
