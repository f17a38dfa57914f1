// A `kwo <command>` process for tests: the build's kwo started in a working directory of its own,
// with environment additions; standard output and error go to a log file there, shown when the
// test has failed. The command is ready once its log holds its ready line. The destructor kills a
// process still running, so none outlives its test.
#pragma once

#include <sys/types.h>

#include <string>
#include <utility>
#include <vector>

#include "support/tempdir.h"

namespace kwo::product::testing {

using EnvList = std::vector<std::pair<std::string, std::string>>;

class KwoProcess {
 public:
  KwoProcess(std::string command, std::string readyLine);
  virtual ~KwoProcess();
  KwoProcess(const KwoProcess&) = delete;
  KwoProcess& operator=(const KwoProcess&) = delete;

  // Starts `kwo <command> args...` (once); env entries replace inherited ones of the same name.
  void Start(const std::vector<std::string>& args, const EnvList& env = {});

  // Waits until the log holds the ready line (true) or the process ended (false).
  bool WaitReady();
  // SIGTERM, then the exit status (-1 when it did not exit normally). A process still running after
  // a minute gets SIGKILL, so a hung stop fails the test instead of hanging it.
  int Terminate();
  // Waits for a process that ends by itself; the exit status as above.
  int Wait();

  std::string Output() const;
  const kwo::testing::TempDir& dir() const { return dir_; }
  pid_t pid() const { return pid_; }

 private:
  int reap(bool killAfterGrace);

  kwo::testing::TempDir dir_;
  std::string command_, ready_, log_;
  pid_t pid_ = -1;
  int status_ = -1;
};

// A TCP port on 127.0.0.1 that was free a moment ago.
int FreeLoopbackPort();

}  // namespace kwo::product::testing
