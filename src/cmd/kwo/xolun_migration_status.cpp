// xolun-migration-status: the activation and sunset heights of the privacy rules at one height,
// judged by the same rules the chain applies.
#include "base/gofmt.h"
#include "cli/flagset.h"
#include "cmd/kwo/check_cmds.h"
#include "cmd/kwo/commands.h"
#include "params/params.h"

namespace kwo::cmd {

// Prints key=value lines that pair the chain's own verdict at one height with the configured
// height behind it. The command parses -net and -height, looks up the network's parameters and
// hands both to the printer, which takes its stream as an argument.
void printMigrationStatus(std::FILE* out, const params::ChainParams& p, int64_t height) {
  // d refers into p; the temporary that runXolunMigrationStatus passes lives until this call
  // returns.
  const params::Deployments& d = p.Deploy;
  putLine(out, "network=" + p.Net);
  putLine(out, Sprintf("height=%d", height));
  putLine(out, Sprintf("kwo_active=%v activation=%d", p.IsFeatureActive(height, params::Feature::KWO), d.KWO));
  putLine(out, Sprintf("xolunnative_v2_active=%v activation=%d", p.IsFeatureActive(height, params::Feature::Ring), d.Ring));
  putLine(out, Sprintf("xolun_v3_active=%v activation=%d", p.IsFeatureActive(height, params::Feature::XolunV3), d.XolunV3));
  // Asks a separate rule from xolunnative_v2_active, so neither line can be derived from the
  // other.
  putLine(out, Sprintf("xolunnative_v2_allowed=%v sunset=%d", p.IsXolunNativeAllowed(height),
                       d.XolunNativeSunset));
  // These last two lines are fixed text, the same for every network and height.
  putLine(out, "active_backend=xolun_mlkem_plus_mandatory_xolunnative_verifier");
  putLine(out, "pq_only_privacy_backend=true");
}

int runXolunMigrationStatus(std::span<const std::string> args, const CmdStreams& io) {
  cli::FlagSet fs("xolun-migration-status");
  fs.SetOutput(io.err);
  std::string net;
  int64_t height = 0;
  // Without flags the report is for mainnet at height 0.
  fs.StringVar(net, "net", "mainnet", "network");
  fs.IntVar(height, "height", 0, "height to evaluate");
  fs.ParseOrExit(args);
  printMigrationStatus(io.out, params::Active(net), height);
  return 0;
}

int cmdXolunMigrationStatus(std::span<const std::string> args) { return runXolunMigrationStatus(args, CmdStreams{}); }

}  // namespace kwo::cmd
