// The release-marker block: eight marker lines that release tooling finds in the executable file.
#pragma once

#include <string>
#include <string_view>

namespace kwo::cmd {

// The whole block (351 bytes, each line ended by a newline).
std::string_view ReleaseMarkerBlock();

// Holds the block after start-up so that it is kept whole in the executable; nothing reads it.
extern std::string r1c22bCompanionMarkerEmbedfixSink;

// Assigns the block to the sink (run once, after the profile gate).
void EmbedReleaseMarker();

}  // namespace kwo::cmd
