// A private vault directory for one test: KWO_COMPANION_VAULT_DIR names a not yet existing
// directory two levels below a fresh temporary one, so saves must create it with its parents.
#pragma once

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>

#include "support/tempdir.h"

namespace kwo::companion::testing {

class VaultEnv {
 public:
  VaultEnv() : dir_(tmp_ / "home/vault") { ::setenv("KWO_COMPANION_VAULT_DIR", dir_.c_str(), 1); }
  ~VaultEnv() { ::unsetenv("KWO_COMPANION_VAULT_DIR"); }
  const std::string& dir() const { return dir_; }
  std::string file(std::string_view name) const { return (std::filesystem::path(dir_) / name).string(); }

  // Every file of the directory and its bytes.
  std::map<std::string, std::string> snapshot() const {
    std::map<std::string, std::string> out;
    if (!std::filesystem::exists(dir_)) return out;
    for (const auto& e : std::filesystem::directory_iterator(dir_)) out[e.path().filename()] = read(e.path());
    return out;
  }
  static std::string read(const std::filesystem::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::ostringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }
  static unsigned mode(const std::string& p) {
    return unsigned(std::filesystem::status(p).permissions()) & 0777u;
  }

 private:
  kwo::testing::TempDir tmp_;
  std::string dir_;
};

}  // namespace kwo::companion::testing
