// Network namespaces for node-to-node tests: each node gets a namespace and addresses of its own, as
// on a real network (two nodes on one loopback with two ports are peers too; steering_test.cpp and
// the node process tests cover that set-up). The rig makes namespaces
// "kwo-p2p-<pid>-<i>", joins neighbours i and i+1 by a veth pair with the addresses 198.18.i.1/24
// and 198.18.i.2/24 (nothing outside 198.18.0.0/15 is ever used), and deletes them (and with them
// the links) when it goes, whatever the test's outcome. AddLocal gives a namespace more addresses
// of its own on its loopback device (from 198.18.0.0/15 and the IPv6 documentation prefix
// 2001:db8::/32 only), for a node and the peers of many hosts that dial it from inside it. At start it deletes the namespaces of
// earlier runs whose process no longer exists, so a run killed by a time-out leaves nothing
// behind for long. It needs root and the "ip" program; tests skip without them. The test command
// runs the program under `unshare -n`.
//
// Use: `NetnsRig rig(3);` makes three namespaces in a line, 0 - 1 - 2 (A - B - C over two veth
// pairs); check rig.Error() is empty. Node i listens on Addr(i, j) (its address toward neighbour
// j) and its neighbour dials that; start a node, and make every dial, inside rig.RunIn(i, ...),
// so its sockets and threads live in namespace i. Declare the rig before the nodes, so the nodes
// stop before their namespaces go. Any node (TestNode) can be loaded with a fixture chain first:
// TestNode::Extend, or ServingChain (rig.h) for blocks that commit to ring payloads.
#pragma once

#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <functional>
#include <iostream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "../support/time_scale.h"

extern char** environ;

namespace kwo::p2p::testing {

class NetnsRig {
 public:
  static constexpr const char* kPrefix = "kwo-p2p-";

  // Why the rig cannot run here, or empty.
  static std::string Unavailable() {
    if (::geteuid() != 0) return "network namespaces need root";
    if (Run({"ip", "-V"}) != 0) return "the ip program is missing";
    return "";
  }

  explicit NetnsRig(int count) {
    RemoveStale();
    for (int i = 0; i < count; ++i) {
      const std::string ns = kPrefix + std::to_string(::getpid()) + "-" + std::to_string(i);
      if (Run({"ip", "netns", "add", ns}) != 0) {
        error_ = "ip netns add " + ns + " failed";
        return;
      }
      names_.push_back(ns);
      if (Run({"ip", "-n", ns, "link", "set", "lo", "up"}) != 0) error_ = "lo up in " + ns + " failed";
    }
    for (int i = 0; i + 1 < count && error_.empty(); ++i) Join(i);
  }
  ~NetnsRig() {
    for (const auto& ns : names_) (void)Run({"ip", "netns", "del", ns});
  }
  NetnsRig(const NetnsRig&) = delete;
  NetnsRig& operator=(const NetnsRig&) = delete;

  // Empty when every namespace and link was made.
  const std::string& Error() const { return error_; }
  const std::string& Name(int i) const { return names_.at(size_t(i)); }
  // The address of namespace i on its link to namespace j (a neighbour).
  static std::string Addr(int i, int j) {
    const int link = std::min(i, j);
    return "198.18." + std::to_string(link) + "." + (i < j ? "1" : "2");
  }

  // Adds cidr (an IPv4 prefix: every address in it becomes local, as 127.0.0.0/8 is; an IPv6
  // address: that one, usable at once) to the loopback device of namespace i.
  bool AddLocal(int i, const std::string& cidr) {
    if (cidr.find(':') == std::string::npos) return Run({"ip", "-n", Name(i), "addr", "add", cidr, "dev", "lo"}) == 0;
    return Run({"ip", "-n", Name(i), "-6", "addr", "add", cidr, "dev", "lo", "nodad"}) == 0;
  }

  // Runs fn on a thread inside namespace i and waits for it. Every thread fn starts (a node's
  // accept loop, handlers and dials) stays in that namespace, as does every socket it opens.
  bool RunIn(int i, const std::function<void()>& fn) {
    bool entered = false;
    std::thread t([&] {
      const std::string path = "/run/netns/" + Name(i);
      const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
      if (fd < 0) return;
      entered = ::setns(fd, CLONE_NEWNET) == 0;
      ::close(fd);
      if (entered) fn();
    });
    t.join();
    return entered;
  }

  // Names of the namespaces that carry the rig's prefix.
  static std::vector<std::string> Listed() {
    std::vector<std::string> out;
    FILE* f = ::popen("ip netns list 2>/dev/null", "r");
    if (f == nullptr) return out;
    char line[256];
    while (std::fgets(line, sizeof line, f) != nullptr) {
      std::string s(line);
      s = s.substr(0, s.find_first_of(" \n"));
      if (s.rfind(kPrefix, 0) == 0) out.push_back(s);
    }
    ::pclose(f);
    return out;
  }

  // Runs a program (looked up on PATH) with its output dropped; its exit status, -1 on failure.
  static int Run(std::vector<std::string> args) {
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
    pid_t pid = -1;
    const int rc = ::posix_spawnp(&pid, argv[0], &fa, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&fa);
    if (rc != 0) return -1;
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0) {
      if (errno != EINTR) return -1;
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }

 private:

  // Namespaces of processes that have ended.
  static void RemoveStale() {
    for (const auto& ns : Listed()) {
      const std::string rest = ns.substr(std::string(kPrefix).size());
      const pid_t pid = pid_t(std::atoi(rest.c_str()));
      if (pid <= 0 || (::kill(pid, 0) != 0 && errno == ESRCH)) (void)Run({"ip", "netns", "del", ns});
    }
  }

  void Join(int i) {
    const std::string a = "kwo" + std::to_string(i) + "a", b = "kwo" + std::to_string(i) + "b";
    const std::string& nsA = names_[size_t(i)];
    const std::string& nsB = names_[size_t(i) + 1];
    const bool ok = Run({"ip", "link", "add", a, "netns", nsA, "type", "veth", "peer", "name", b, "netns", nsB}) == 0 &&
                    Run({"ip", "-n", nsA, "addr", "add", Addr(i, i + 1) + "/24", "dev", a}) == 0 &&
                    Run({"ip", "-n", nsB, "addr", "add", Addr(i + 1, i) + "/24", "dev", b}) == 0 &&
                    Run({"ip", "-n", nsA, "link", "set", a, "up"}) == 0 &&
                    Run({"ip", "-n", nsB, "link", "set", b, "up"}) == 0;
    if (!ok) error_ = "veth between " + nsA + " and " + nsB + " failed";
  }

  std::vector<std::string> names_;
  std::string error_;
};

// A program (usually `kwo node`) run by a test, in namespace ns of a rig (empty: the test's own
// namespace), with standard output and error together in a log file. Waits have a deadline only
// so that a broken program fails the test instead of hanging it; each is stretched by
// KWO_TEST_TIME_SCALE (support/time_scale.h), as a loaded machine starts and stops nodes slowly. The process is killed (SIGKILL)
// and reaped when the object goes; the log is printed when the test failed, and kept on disk.
// Use it for nodes: `RigProcess a(rig.Name(0), {kwo, "node", ...}, dir + "/a.log");`.
class RigProcess {
 public:
  RigProcess(const std::string& ns, std::vector<std::string> argv, std::string logPath,
             const std::vector<std::string>& env = {})
      : log_(std::move(logPath)) {
    if (!ns.empty()) argv.insert(argv.begin(), {"ip", "netns", "exec", ns});
    std::vector<char*> av;
    for (auto& a : argv) av.push_back(a.data());
    av.push_back(nullptr);
    // An entry of env replaces the inherited one of the same name (the first of two would win).
    std::vector<std::string> envS;
    for (char** e = environ; *e != nullptr; ++e) {
      const std::string entry(*e);
      const std::string name = entry.substr(0, entry.find('=') + 1);
      bool replaced = false;
      for (const auto& add : env) replaced = replaced || add.rfind(name, 0) == 0;
      if (!replaced) envS.push_back(entry);
    }
    envS.insert(envS.end(), env.begin(), env.end());
    std::vector<char*> ev;
    for (auto& e : envS) ev.push_back(e.data());
    ev.push_back(nullptr);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&fa, 1, log_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_APPEND, 0644);
    posix_spawn_file_actions_adddup2(&fa, 1, 2);
    // Its own process group, so a signal to the group reaches a script and the node it started.
    posix_spawnattr_t at;
    posix_spawnattr_init(&at);
    posix_spawnattr_setflags(&at, POSIX_SPAWN_SETPGROUP);
    posix_spawnattr_setpgroup(&at, 0);
    if (::posix_spawnp(&pid_, av[0], &fa, &at, av.data(), ev.data()) != 0) pid_ = -1;
    posix_spawnattr_destroy(&at);
    posix_spawn_file_actions_destroy(&fa);
  }
  ~RigProcess() {
    if (pid_ > 0 && !exited_) {
      ::kill(-pid_, SIGKILL);
      (void)Wait(std::chrono::seconds(30));
    }
    if (::testing::Test::HasFailure()) std::cerr << "---- log " << log_ << " ----\n" << Log() << "----\n";
  }
  RigProcess(const RigProcess&) = delete;
  RigProcess& operator=(const RigProcess&) = delete;

  bool Started() const { return pid_ > 0; }
  pid_t Pid() const { return pid_; }
  std::string Log() const {
    std::ifstream f(log_, std::ios::binary);
    std::stringstream ss;
    ss << f.rdbuf();
    return ss.str();
  }
  // Whether the log shows text before the deadline (false at once when the process has ended
  // without it).
  bool WaitForLine(const std::string& text, std::chrono::seconds limit = std::chrono::seconds(60)) {
    const auto end = std::chrono::steady_clock::now() + kwo::testing::Scaled(limit);
    while (std::chrono::steady_clock::now() < end) {
      if (Log().find(text) != std::string::npos) return true;
      if (exited_ || Reap(false)) return Log().find(text) != std::string::npos;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return false;
  }
  // A signal to the process group.
  void Signal(int sig) const {
    if (pid_ > 0 && !exited_) ::kill(-pid_, sig);
  }
  // The exit status (128+signal after a signal), or -1 when it has not ended by the deadline.
  int Wait(std::chrono::seconds limit = std::chrono::seconds(30)) {
    const auto end = std::chrono::steady_clock::now() + kwo::testing::Scaled(limit);
    while (!exited_ && !Reap(false)) {
      if (std::chrono::steady_clock::now() >= end) return -1;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return status_;
  }

 private:
  bool Reap(bool block) {
    if (pid_ <= 0) return false;
    int ws = 0;
    const pid_t r = ::waitpid(pid_, &ws, block ? 0 : WNOHANG);
    if (r != pid_) return false;
    exited_ = true;
    status_ = WIFEXITED(ws) ? WEXITSTATUS(ws) : 128 + WTERMSIG(ws);
    return true;
  }
  pid_t pid_ = -1;
  bool exited_ = false;
  int status_ = -1;
  std::string log_;
};

}  // namespace kwo::p2p::testing
