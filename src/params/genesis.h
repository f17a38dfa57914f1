// Genesis constants of the one network, computed once by scripts/genesis_gen.cpp from the
// genesis coinbase ("KWO R1 Solvane Halvern Xolun genesis", 50 coins to the script 0x51) and
// the genesis header (version 1, zero previous hash, time 1736640000, bits 0x1e0fffff).
// They are fixed for the chain: changing any of them makes a different network.
// tests/params recomputes every value from scratch and must agree.
#pragma once

#include <cstdint>
#include <string_view>

namespace kwo::params {

inline constexpr uint32_t kGenesisTime = 1736640000;
inline constexpr uint32_t kGenesisBits = 0x1e0fffff;
inline constexpr uint32_t kGenesisNonce = 212185;
inline constexpr std::string_view kGenesisCoinbaseTxHex =
    "01000000010000000000000000000000000000000000000000000000000000000000000000ffffffff244b574f20523120536f"
    "6c76616e652048616c7665726e20586f6c756e2067656e65736973ffffffff0100f2052a01000000015100000000";
inline constexpr std::string_view kGenesisMerkleRootHex =
    "87603646a19179333aadd4e84a37e9d0d1a3e9a0eb83baa53583ad234864c6c0";
inline constexpr std::string_view kGenesisHashHex =
    "5394e5a47f90a91a90b996764b078d3b0e042763b8a4dd555ead133c860b0000";

}  // namespace kwo::params
