// Whole files as bytes, and their SHA-256 in lower-case hex, for tests that serve, download or
// verify files.
#pragma once

#include <openssl/evp.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <string_view>

namespace kwo::testing {

// Lower-case hex SHA-256 of b (OpenSSL's, so the code under test is not checked against itself).
inline std::string Sha256Hex(std::string_view b) {
  unsigned char d[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  EVP_Digest(b.data(), b.size(), d, &n, EVP_sha256(), nullptr);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string s;
  for (unsigned i = 0; i < n; ++i) s += {kHex[d[i] >> 4], kHex[d[i] & 15]};
  return s;
}

// The bytes of the file at path; empty when it cannot be read.
inline std::string Slurp(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

// Writes bytes as the whole file at path, making its folders first.
inline void Put(const std::string& path, std::string_view bytes) {
  std::filesystem::create_directories(std::filesystem::path(path).parent_path());
  std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
}

}  // namespace kwo::testing
