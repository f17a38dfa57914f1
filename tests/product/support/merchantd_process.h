// A `kwo merchantd` process for tests (a KwoProcess): unless asked otherwise with a free loopback
// port and a data encryption key file.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "product/support/kwo_process.h"

namespace kwo::product::testing {

// The release a running merchantd names in its answers.
inline constexpr const char* kRelease = "kwoR1-solvane-halvern-xolun";

struct MerchantdLaunch {
  std::vector<std::string> args;
  std::vector<std::pair<std::string, std::string>> env;
  // Add "-http 127.0.0.1:<free port>" and a data key file; a test of those options turns them off.
  bool freePort = true;
  bool dataKey = true;
};

inline MerchantdLaunch Launch(std::vector<std::string> args = {},
                              std::vector<std::pair<std::string, std::string>> env = {}) {
  MerchantdLaunch l;
  l.args = std::move(args);
  l.env = std::move(env);
  return l;
}

class MerchantdProcess : public KwoProcess {
 public:
  explicit MerchantdProcess(MerchantdLaunch launch);

  // Waits until the process printed its listening line (true) or ended (false).
  bool WaitListening() { return WaitReady(); }

  std::string URL(const std::string& pathAndQuery) const { return "http://" + addr_ + pathAndQuery; }
  const std::string& addr() const { return addr_; }

 private:
  std::string addr_;
};

}  // namespace kwo::product::testing
