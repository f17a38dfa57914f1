// A `kwo merchantd` process for tests: started from the build's kwo with its own working directory,
// environment additions and (unless asked otherwise) a free loopback port and a data encryption
// key file. Standard output and error go to a log file in the working directory, shown when the
// test has failed. The destructor kills a process still running, so none outlives its test.
#pragma once

#include <sys/types.h>

#include <string>
#include <utility>
#include <vector>

#include "support/tempdir.h"

namespace kwo::product::testing {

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

class MerchantdProcess {
 public:
  explicit MerchantdProcess(MerchantdLaunch launch);
  ~MerchantdProcess();
  MerchantdProcess(const MerchantdProcess&) = delete;
  MerchantdProcess& operator=(const MerchantdProcess&) = delete;

  // Waits until the process printed its listening line (true) or ended (false).
  bool WaitListening();
  // SIGTERM, then the exit status (-1 when it did not exit normally). A process still running after
  // a minute gets SIGKILL, so a hung stop fails the test instead of hanging it.
  int Terminate();
  // Waits for a process that ends by itself; the exit status as above.
  int Wait();

  std::string Output() const;
  std::string URL(const std::string& pathAndQuery) const { return "http://" + addr_ + pathAndQuery; }
  const std::string& addr() const { return addr_; }
  const kwo::testing::TempDir& dir() const { return dir_; }
  pid_t pid() const { return pid_; }

 private:
  int reap(bool killAfterGrace);

  kwo::testing::TempDir dir_;
  std::string addr_;
  std::string log_;
  pid_t pid_ = -1;
  int status_ = -1;
};

// A TCP port on 127.0.0.1 that was free a moment ago.
int FreeLoopbackPort();

}  // namespace kwo::product::testing
