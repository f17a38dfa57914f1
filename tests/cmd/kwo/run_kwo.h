// Runs the built kwo executable as a child process and collects what it wrote.
#pragma once

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "support/build_paths.h"
#include "support/file_bytes.h"

extern char** environ;

namespace kwo::cmdtest {

struct RunResult {
  int status = -1;  // exit status, or -1 when the process did not exit normally
  std::string out;
  std::string err;
};

inline std::string KwoBinary() {
  const char* dir = std::getenv("KWO_BIN_DIR");
  return (dir && *dir ? std::string(dir) : ::kwo::testing::BinDir()) + "/kwo";
}

// The lines of text, which must end with a newline.
inline std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> out;
  size_t start = 0;
  for (size_t nl; (nl = text.find('\n', start)) != std::string::npos; start = nl + 1) {
    out.push_back(text.substr(start, nl - start));
  }
  EXPECT_EQ(start, text.size()) << "text does not end with a newline";
  return out;
}

// The bytes of the file at path; empty when it cannot be read.
inline std::string ReadAll(const std::string& path) { return ::kwo::testing::Slurp(path); }

// args exclude the program name; env entries ("NAME=value") are added to this process's
// environment (a later entry replaces an earlier one of the same name); standard input reads the
// file at stdin_path.
inline RunResult RunKwo(const std::vector<std::string>& args, const std::vector<std::string>& env = {},
                        const std::string& stdin_path = "/dev/null") {
  char out_path[] = "/tmp/kwo-test-out-XXXXXX";
  char err_path[] = "/tmp/kwo-test-err-XXXXXX";
  const int out_fd = mkstemp(out_path);
  const int err_fd = mkstemp(err_path);
  RunResult r;
  if (out_fd < 0 || err_fd < 0) return r;

  const std::string bin = KwoBinary();
  std::vector<std::string> argv_s{bin};
  argv_s.insert(argv_s.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (auto& a : argv_s) argv.push_back(a.data());
  argv.push_back(nullptr);

  std::vector<std::string> env_s;
  for (char** e = environ; *e; ++e) {
    std::string entry(*e);
    bool replaced = false;
    for (const auto& add : env) {
      if (entry.substr(0, entry.find('=') + 1) == add.substr(0, add.find('=') + 1)) replaced = true;
    }
    if (!replaced) env_s.push_back(entry);
  }
  env_s.insert(env_s.end(), env.begin(), env.end());
  std::vector<char*> envp;
  for (auto& e : env_s) envp.push_back(e.data());
  envp.push_back(nullptr);

  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 0, stdin_path.c_str(), O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&fa, out_fd, 1);
  posix_spawn_file_actions_adddup2(&fa, err_fd, 2);
  pid_t pid = -1;
  const int rc = posix_spawn(&pid, bin.c_str(), &fa, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&fa);
  if (rc == 0) {
    int ws = 0;
    while (waitpid(pid, &ws, 0) < 0) {
    }
    if (WIFEXITED(ws)) r.status = WEXITSTATUS(ws);
  }
  close(out_fd);
  close(err_fd);
  r.out = ReadAll(out_path);
  r.err = ReadAll(err_path);
  unlink(out_path);
  unlink(err_path);
  return r;
}

}  // namespace kwo::cmdtest
