// Refusals of retired command names: archived commands name their replacement, removed tools
// point at the wallet flows that took their place.
#include <cstdio>
#include <cstdlib>

#include "base/gofmt.h"
#include "cmd/kwo/dispatch.h"

namespace kwo::cmd {
namespace {

[[noreturn]] void Refuse(const std::string& line) {
  std::fflush(stdout);
  std::fwrite(line.data(), 1, line.size(), stderr);
  std::fflush(stderr);
  std::exit(2);
}

}  // namespace

void cmdArchivedDisabled(std::string_view cmd, std::string_view replacement) {
  Refuse(Sprintf("%s is disabled in single-XolunNative production mode; use %s instead\n", cmd, replacement));
}

void removedToolDisabled(std::string_view name) {
  Refuse(Sprintf("%s is disabled in PQ-only production mode; use Xolun-v3/ML-KEM wallet flows instead\n", name));
}

}  // namespace kwo::cmd
