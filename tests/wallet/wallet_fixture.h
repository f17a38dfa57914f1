// A wallet directory in a fresh temporary folder, made from fixed entropy, for the wallet tests.
#pragma once

#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <string>

#include "params/params.h"
#include "support/tempdir.h"
#include "wallet/ringwallet.h"

namespace kwo::wallet {

inline Bytes TestEntropy(uint8_t salt) {
  Bytes e(32);
  for (size_t i = 0; i < 32; ++i) e[i] = uint8_t(i * 11 + salt);
  return e;
}

inline const params::ChainParams& MainParams() {
  static const params::ChainParams p = params::Active(std::string(params::Mainnet));
  return p;
}

inline std::string ReadText(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

inline void WriteText(const std::string& path, const std::string& text) {
  std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
}

}  // namespace kwo::wallet
