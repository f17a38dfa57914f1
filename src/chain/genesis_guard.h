// The start-up check that the network's genesis hash, genesis merkle root and genesis coinbase
// belong together, so that a node never starts with a genesis block it would refuse.
#pragma once

#include <string_view>

#include "base/error.h"
#include "params/params.h"

namespace kwo::chain {

// One leading "0x" dropped, white space trimmed, exactly 32 bytes in text order.
inline Result<Hash32> decodeHashLEHex(std::string_view s) { return params::decodeHashLEHex(s); }
inline Result<Hash32> decodeHashHex(std::string_view s) { return decodeHashLEHex(s); }

// Success without parameters. Otherwise every genesis text must decode, and the merkle root of
// the coinbase and the hash of the genesis header must equal the configured ones.
Status AssertGenesisParams(const params::ChainParams* p);

}  // namespace kwo::chain
