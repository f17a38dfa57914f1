// The main network's parameters and ring addresses of fixed keys on it, for the command tests.
#pragma once

#include <cstdint>
#include <string>

#include "addr/addr.h"
#include "base/bytes.h"
#include "params/params.h"
#include "stealth/stealth.h"

namespace kwo::cmdtest {

inline const params::ChainParams& Main() {
  static const params::ChainParams p = params::Active(std::string(params::Mainnet));
  return p;
}

// The main network's ring address of the key derived from 64 bytes of seed.
inline std::string RingAddress(uint8_t seed = 0x42) {
  const Bytes key = stealth::MLKEM768KeypairFromSeed(Bytes(64, seed)).value().public_key;
  return addr::EncodeRingAddress(&Main(), addr::RingAddress{key}).value();
}

}  // namespace kwo::cmdtest
