// Entry of the kwo executable: the release-profile gate, the release marker, then the command.
#include <string>
#include <vector>

#include "cmd/kwo/dispatch.h"
#include "cmd/kwo/kwo_r1_profile_gate.h"
#include "cmd/kwo/r1c22b_deploy_marker_embedfix.h"

int main(int argc, char** argv) {
  kwo::cmd::RunReleaseProfileGate();
  kwo::cmd::EmbedReleaseMarker();
  const std::vector<std::string> args(argv, argv + argc);
  return kwo::cmd::Dispatch(args);
}
