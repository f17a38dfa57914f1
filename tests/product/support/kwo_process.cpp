/*
 * Runs the built kwo binary as a child process and follows it through its log file and waitpid.
 * Start spawns it, WaitReady polls the log, and Terminate, Wait and the destructor all end in
 * reap. pid_ is positive only while a child is still to be reaped; WaitReady and reap both store
 * the raw wait status and reset pid_, so a later call sends no signal and returns the stored
 * result.
 */
#include "support/build_paths.h"
#include "product/support/kwo_process.h"

#include "support/time_scale.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <iostream>
#include <sstream>
#include <thread>

extern char** environ;

namespace kwo::product::testing {

int FreeLoopbackPort() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  int port = 0;
  // Port 0 in the zeroed address lets the kernel pick a free port, which getsockname then reads
  // back; on failure the result stays 0.
  if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) == 0)
    port = ntohs(a.sin_port);
  ::close(fd);
  return port;
}

KwoProcess::KwoProcess(std::string command, std::string readyLine)
    : command_(std::move(command)), ready_(std::move(readyLine)) {
  log_ = dir_ / (command_ + ".log");
}

void KwoProcess::Start(const std::vector<std::string>& extra, const EnvList& env) {
  const std::string bin = ::kwo::testing::BinDir() + "/kwo";
  std::vector<std::string> args = {bin, command_};
  args.insert(args.end(), extra.begin(), extra.end());

  std::vector<std::string> envs;
  for (char** e = environ; *e != nullptr; ++e) {
    const std::string kv(*e);
    bool replaced = false;
    // The "=" belongs to the prefix: an entry A drops the inherited "A=1" but keeps "AB=1".
    for (const auto& [k, v] : env) replaced = replaced || kv.starts_with(k + "=");
    if (!replaced) envs.push_back(kv);
  }
  for (const auto& [k, v] : env) envs.push_back(k + "=" + v);

  std::vector<char*> argv, envp;
  // argv and envp point into args and envs, so neither vector may change from here until the
  // spawn.
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  for (auto& e : envs) envp.push_back(e.data());
  envp.push_back(nullptr);

  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  // The actions run in the order added: descriptor 2 becomes a copy of 1 only after 1 is the log,
  // so both streams share one file.
  posix_spawn_file_actions_addopen(&fa, 1, log_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_APPEND, 0600);
  posix_spawn_file_actions_adddup2(&fa, 1, 2);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addchdir_np(&fa, dir_.path().c_str());
  if (posix_spawn(&pid_, bin.c_str(), &fa, nullptr, argv.data(), envp.data()) != 0) {
    pid_ = -1;
    ADD_FAILURE() << "cannot start " << bin;
  }
  posix_spawn_file_actions_destroy(&fa);
}

KwoProcess::~KwoProcess() {
  if (pid_ > 0) {
    ::kill(pid_, SIGKILL);
    // Reaping comes before the log is printed, so the output shown is complete.
    reap(false);
  }
  if (::testing::Test::HasFailure()) std::cerr << command_ << " output:\n" << Output() << std::endl;
}

std::string KwoProcess::Output() const {
  std::ifstream in(log_);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

bool KwoProcess::WaitReady() {
  while (pid_ > 0) {
    if (Output().find(ready_) != std::string::npos) return true;
    int st = 0;
    if (::waitpid(pid_, &st, WNOHANG) == pid_) {
      pid_ = -1;
      status_ = st;
      return false;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return false;
}

int KwoProcess::reap(bool killAfterGrace) {
  if (pid_ > 0) {
    int st = 0;
    const auto giveUp = std::chrono::steady_clock::now() + kwo::testing::Scaled(std::chrono::minutes(1));
    for (;;) {
      const pid_t r = ::waitpid(pid_, &st, killAfterGrace ? WNOHANG : 0);
      if (r == pid_) break;
      if (std::chrono::steady_clock::now() > giveUp) {
        ADD_FAILURE() << command_ << " did not stop; killed";
        ::kill(pid_, SIGKILL);
        // After SIGKILL the next waitpid blocks until the child is gone.
        killAfterGrace = false;
        continue;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    status_ = st;
    pid_ = -1;
  }
  // An exit with code 3 gives 3; death by a signal, or no stored status, gives -1.
  return status_ >= 0 && WIFEXITED(status_) ? WEXITSTATUS(status_) : -1;
}

int KwoProcess::Terminate() {
  if (pid_ > 0) ::kill(pid_, SIGTERM);
  return reap(true);
}

int KwoProcess::Wait() { return reap(true); }

}  // namespace kwo::product::testing
