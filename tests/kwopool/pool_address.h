// Ring addresses of the main network for pool tests: one per seed byte.
#pragma once

#include <string>

#include "addr/addr.h"
#include "params/params.h"

namespace kwo::kwopool::testing {

inline std::string RingAddr(uint8_t seed) {
  static const params::ChainParams mainnet = params::Active(std::string(params::Mainnet));
  addr::RingAddress a;
  a.MLKEMPub.assign(1184, seed);
  a.MLKEMPub[0] = uint8_t(seed ^ 0x5a);
  auto text = addr::EncodeRingAddress(&mainnet, a);
  return text ? *text : std::string();
}

}  // namespace kwo::kwopool::testing
