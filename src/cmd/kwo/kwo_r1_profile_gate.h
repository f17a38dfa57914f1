// The start-up gate: before any command runs, the compiled network parameters must match the
// release profile and the genesis constants this executable was released with.
#pragma once

#include "base/error.h"
#include "params/params.h"

namespace kwo::cmd {

// "KWO R1 node profile mismatch: chain=%s port=%d hrp=%s" or "KWO R1 genesis constants mismatch".
Status CheckReleaseProfile(const params::ChainParams& p);

// Checks Active("mainnet"); a mismatch writes the message to standard error and ends the
// process with status 2.
void RunReleaseProfileGate();

}  // namespace kwo::cmd
