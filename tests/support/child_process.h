// A helper program started by a test, with pipes on its stdin and stdout. Helpers print '+' when
// they are ready, so a test can kill them at a known point.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <string_view>
#include <vector>

#include "support/build_paths.h"

extern char** environ;

namespace kwo::testing {

class ChildProcess {
 public:
  // program is a file name in the build's bin folder, or an absolute path (a system program).
  ChildProcess(const std::string& program, std::vector<std::string> args) {
    const std::string bin = program.starts_with('/') ? program : ::kwo::testing::BinDir() + "/" + program;
    args.insert(args.begin(), bin);
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    int in[2], out[2];
    if (pipe2(in, O_CLOEXEC) != 0) return;
    if (pipe2(out, O_CLOEXEC) != 0) {
      close(in[0]);
      close(in[1]);
      return;
    }
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, in[0], 0);
    posix_spawn_file_actions_adddup2(&fa, out[1], 1);
    if (posix_spawn(&pid_, bin.c_str(), &fa, nullptr, argv.data(), environ) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&fa);
    close(in[0]);
    close(out[1]);
    stdin_ = in[1];
    stdout_ = out[0];
  }
  ~ChildProcess() {
    Kill();
    CloseStdin();
    if (stdout_ >= 0) close(stdout_);
  }
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  bool started() const { return pid_ > 0; }
  pid_t pid() const { return pid_; }
  // Waits for the child's '+' (ready); false when it ended first.
  bool WaitReady() {
    char c = 0;
    return stdout_ >= 0 && read(stdout_, &c, 1) == 1 && c == '+';
  }
  void CloseStdin() {
    if (stdin_ >= 0) close(stdin_);
    stdin_ = -1;
  }
  std::string ReadAll() {
    std::string s;
    char buf[512];
    ssize_t n;
    while (stdout_ >= 0 && (n = read(stdout_, buf, sizeof buf)) > 0) s.append(buf, size_t(n));
    return s;
  }
  // One line of the child's output without its '\n'; what there is when the output ends first.
  std::string ReadLine() {
    std::string s;
    char c = 0;
    while (stdout_ >= 0 && read(stdout_, &c, 1) == 1 && c != '\n') s += c;
    return s;
  }
  // Reads the child's output until it holds marker; false when the output ended first.
  bool ReadUntil(std::string_view marker) {
    std::string s;
    char c = 0;
    while (s.find(marker) == std::string::npos) {
      if (stdout_ < 0 || read(stdout_, &c, 1) != 1) return false;
      s += c;
    }
    return true;
  }
  // Ends the child with SIGKILL (no clean-up of any kind) and reaps it.
  void Kill() {
    if (pid_ <= 0) return;
    kill(pid_, SIGKILL);
    Wait();
  }
  // The raw wait status (-1 when there was no child).
  int Wait() {
    int status = -1;
    if (pid_ > 0) waitpid(pid_, &status, 0);
    pid_ = -1;
    return status;
  }
  // The exit code, or -1 when the child did not exit normally.
  int WaitExitCode() {
    const int st = Wait();
    return st >= 0 && WIFEXITED(st) ? WEXITSTATUS(st) : -1;
  }

 private:
  pid_t pid_ = -1;
  int stdin_ = -1;
  int stdout_ = -1;
};

}  // namespace kwo::testing
