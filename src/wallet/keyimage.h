// The key image of an owned output: the hash of the linking tag that any spend of the output
// reveals, so that the wallet can recognise its own outputs among the inputs of the chain's
// transactions (a wallet restored from its words has no record of what it spent before).
//
// The lattice library's interface offers no call that returns a linking tag by itself; it puts
// one into every transfer proof it makes. So the key image is read from a proof of a throwaway
// transfer of the output back to the wallet, over a ring of the output and 63 filler members made
// here (the linking tag depends on the spent note's witness alone, never on the ring or the
// outputs). The proof never leaves the process. With the stand-in library a derivation costs
// about one proof (about 1 ms).
#pragma once

#include <string>

#include "base/bytes.h"
#include "base/error.h"
#include "wallet/store/store.h"

namespace kwo::wallet {

// The key image of o, a v3 output of the wallet whose ring address is ownAddress. Fails for an
// output without a v3 witness or one whose witness does not open its commitment.
Result<Hash32> DeriveOutputKeyImage(const store::OwnedOutput& o, const std::string& ownAddress);

}  // namespace kwo::wallet
