// The console: the peer network's and relay's event lines ("peer accepted remote=... local=...",
// "dial failed addr=..."). Each line reaches standard output whole, in one write under one lock, so
// lines from many connection threads never interleave. Tests capture the lines by replacing the sink.
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "base/gofmt.h"

namespace kwo::console {

// Writes one line; a newline is added unless the text ends in one.
void Line(std::string_view text);

template <class... A>
void Linef(std::string_view format, const A&... args) {
  Line(Sprintf(format, args...));
}

// Receives each line with its newline. nullptr restores standard output.
using Sink = std::function<void(const std::string&)>;
void SetSinkForTest(Sink sink);

}  // namespace kwo::console
