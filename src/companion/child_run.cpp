/*
 * Runs one child process from pipe set-up to wait status and turns the way it ended into an
 * outcome. clientRunCommandWithTimeout prepares arguments and environment, spawns the child, drops
 * its own copies of the child's pipe ends, then polls the pipes together with a pidfd, so that the
 * child's exit is one more event in the same loop. A run keeps its state in locals; the one thing
 * shared between threads is the cached executable path, which a mutex guards.
 */
#include "companion/child_run.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <string.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <filesystem>
#include <thread>
#include <vector>

#include "base/gofmt.h"
#include "base/mutex.h"

extern char** environ;

namespace kwo::companion {
namespace {

using SteadyClock = std::chrono::steady_clock;

// A descriptor closed when it goes out of scope.
class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() { reset(); }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }
  bool open() const { return fd_ >= 0; }
  // Closes what is held before taking the new descriptor. The -1 left by a plain reset stops the
  // destructor from closing the number again, when it may already belong to something else.
  void reset(int fd = -1) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = fd;
  }

 private:
  int fd_ = -1;
};

// SIGPIPE blocked on this thread while it writes to the child: a child that stops reading its
// input must not end the companion. The signal a failed write raises is taken back before the mask
// is restored.
class PipeSignalBlock {
 public:
  PipeSignalBlock() {
    sigset_t s;
    sigemptyset(&s);
    sigaddset(&s, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &s, &old_);
  }
  ~PipeSignalBlock() {
    sigset_t s;
    sigemptyset(&s);
    sigaddset(&s, SIGPIPE);
    const timespec zero{0, 0};
    // The zero time-out makes this a poll that returns at once; any result other than SIGPIPE ends
    // the loop.
    while (sigtimedwait(&s, nullptr, &zero) == SIGPIPE) {
    }
    pthread_sigmask(SIG_SETMASK, &old_, nullptr);
  }
  PipeSignalBlock(const PipeSignalBlock&) = delete;
  PipeSignalBlock& operator=(const PipeSignalBlock&) = delete;

 private:
  sigset_t old_;
};

// Our environment with the two build entries set (an inherited entry of the same name is replaced).
std::vector<std::string> childEnvironment() {
  std::vector<std::string> env;
  // The "=" is part of the prefix so that a longer variable name that merely starts the same way
  // is kept.
  const std::string stackPrefix = std::string(kChildMinThreadStackEnv) + "=";
  const std::string safePrefix = std::string(kChildWindowsStackSafeEnv) + "=";
  for (char** e = environ; e != nullptr && *e != nullptr; ++e) {
    std::string_view entry(*e);
    if (entry.starts_with(stackPrefix) || entry.starts_with(safePrefix)) continue;
    env.emplace_back(entry);
  }
  env.push_back(stackPrefix + std::string(kChildMinThreadStackValue));
  env.push_back(safePrefix + std::string(kChildWindowsStackSafeValue));
  return env;
}

// The result points into the strings of v, so v must stay alive and unchanged while it is in use.
// The closing null ends the array, as posix_spawn expects.
std::vector<char*> pointers(std::vector<std::string>& v) {
  std::vector<char*> out;
  out.reserve(v.size() + 1);
  for (auto& s : v) out.push_back(s.data());
  out.push_back(nullptr);
  return out;
}

bool setNonBlocking(int fd) {
  const int flags = fcntl(fd, F_GETFL);
  return flags >= 0 && fcntl(fd, F_SETFL, flags | O_NONBLOCK) == 0;
}

// Reads what is there now; false at end of stream or on a read error.
bool drain(int fd, std::string& into, size_t keep, bool tail) {
  char buf[65536];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n > 0) {
      if (tail) {
        into.append(buf, size_t(n));
        // Trimmed in steps so a chatty child costs amortised constant time per byte.
        if (into.size() > 2 * keep) into.erase(0, into.size() - keep);
      } else if (into.size() < keep) {
        // Bytes past the limit are still read and then dropped; if reading stopped, the child
        // would block on a full pipe.
        into.append(buf, std::min(size_t(n), keep - into.size()));
      }
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    // True means empty for now but still open; end of stream, where read returns 0, falls through
    // to false and the caller closes the descriptor.
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return true;
    return false;
  }
}

int msUntil(SteadyClock::time_point deadline) {
  // Rounded up, so 0.4 ms left gives 1 and poll does not spin on zero waits just before the
  // deadline.
  const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - SteadyClock::now()).count();
  if (left <= 0) return 0;
  // Long waits are cut into slices: with 90 s left, poll waits 60 s, the caller sees the deadline
  // has not passed, and it waits again for the rest.
  return left > 60'000 ? 60'000 : int(left);
}

std::string startError(const std::string& program, int err) {
  return Sprintf("fork/exec %s: %s", program, std::string(strerrordesc_np(err) ? strerrordesc_np(err) : "error"));
}

Mutex selfPathMu;
// The outer optional is empty until the first call; the Result inside then holds that call's path
// or error.
std::optional<Result<std::string>> selfPath GUARDED_BY(selfPathMu);

}  // namespace

Result<std::string> selfExecutablePath() {
  MutexLock lock(selfPathMu);
  if (!selfPath) {
    std::error_code ec;
    auto p = std::filesystem::read_symlink("/proc/self/exe", ec);
    if (ec) {
      selfPath.emplace(Fail("readlink /proc/self/exe: " + ec.message()));
    } else {
      selfPath.emplace(p.string());
    }
  }
  return *selfPath;
}

std::string clientExitText(int waitStatus) {
  if (WIFEXITED(waitStatus)) return Sprintf("exit status %d", WEXITSTATUS(waitStatus));
  if (WIFSIGNALED(waitStatus)) {
    const char* d = sigdescr_np(WTERMSIG(waitStatus));
    std::string name = d != nullptr ? d : Sprintf("signal %d", WTERMSIG(waitStatus));
    if (!name.empty() && name[0] >= 'A' && name[0] <= 'Z') name[0] = char(name[0] - 'A' + 'a');
    return "signal: " + name;
  }
  return Sprintf("wait status %d", waitStatus);
}

clientChildOutcome clientRunCommandWithTimeout(const clientChildCommand& cmd, int timeoutSeconds) {
  clientChildOutcome out;
  int inPipe[2], outPipe[2], errPipe[2];
  // Close-on-exec keeps the raw pipe ends out of the child, which gets only the copies at 0, 1 and
  // 2. Had it inherited the write end of its own input, it would never see that input end.
  if (pipe2(inPipe, O_CLOEXEC) != 0) {
    out.err = Error(startError(cmd.program, errno));
    return out;
  }
  Fd inR(inPipe[0]), inW(inPipe[1]);
  if (pipe2(outPipe, O_CLOEXEC) != 0) {
    out.err = Error(startError(cmd.program, errno));
    return out;
  }
  Fd outR(outPipe[0]), outW(outPipe[1]);
  if (pipe2(errPipe, O_CLOEXEC) != 0) {
    out.err = Error(startError(cmd.program, errno));
    return out;
  }
  Fd errR(errPipe[0]), errW(errPipe[1]);

  std::vector<std::string> argvText{cmd.program, cmd.command};
  std::vector<std::string> envText = childEnvironment();
  std::vector<char*> argv = pointers(argvText);
  std::vector<char*> envp = pointers(envText);

  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, inR.get(), 0);
  posix_spawn_file_actions_adddup2(&fa, outW.get(), 1);
  posix_spawn_file_actions_adddup2(&fa, errW.get(), 2);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  // The child starts with no blocked signal and the default action for a broken pipe, whatever
  // this thread holds.
  sigset_t none, def;
  sigemptyset(&none);
  sigemptyset(&def);
  sigaddset(&def, SIGPIPE);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setsigdefault(&attr, &def);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  pid_t pid = -1;
  const int rc = posix_spawn(&pid, cmd.program.c_str(), &fa, &attr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&fa);
  posix_spawnattr_destroy(&attr);
  if (rc != 0) {
    out.err = Error(startError(cmd.program, rc));
    return out;
  }
  out.pid = pid;
  // Our copies of the child's ends must go now: while we held a write end of its output pipes, our
  // reads would never reach end of stream.
  inR.reset();
  outW.reset();
  errW.reset();

  // A pidfd turns readable when the process ends, which lets poll wait for the exit alongside the
  // pipes.
  const int pidfdRaw = int(syscall(SYS_pidfd_open, pid, 0));
  Fd pidfd(pidfdRaw >= 0 ? pidfdRaw : -1);
  if (!pidfd.open() || !setNonBlocking(inW.get()) || !setNonBlocking(outR.get()) || !setNonBlocking(errR.get())) {
    // Saved first, because kill and waitpid may overwrite errno. A child that cannot be watched is
    // killed and reaped before returning.
    const int e = errno;
    ::kill(pid, SIGKILL);
    int st = 0;
    while (waitpid(pid, &st, 0) < 0 && errno == EINTR) {
    }
    out.err = Error(Sprintf("watch child: %s", std::string(strerrordesc_np(e) ? strerrordesc_np(e) : "error")));
    return out;
  }

  PipeSignalBlock blockPipe;
  size_t written = 0;
  if (cmd.input.empty()) inW.reset();
  bool reaped = false, killed = false;
  int waitStatus = 0;
  SteadyClock::time_point deadline{};
  if (timeoutSeconds > 0) deadline = SteadyClock::now() + std::chrono::seconds(timeoutSeconds);

  // Reaping alone does not end the loop, since output may still sit in the pipes after the child
  // is gone.
  while (!reaped || outR.open() || errR.open()) {
    pollfd fds[4];
    int n = 0;
    int inIdx = -1, outIdx = -1, errIdx = -1, pidIdx = -1;
    if (inW.open()) fds[inIdx = n++] = {inW.get(), POLLOUT, 0};
    if (outR.open()) fds[outIdx = n++] = {outR.get(), POLLIN, 0};
    if (errR.open()) fds[errIdx = n++] = {errR.get(), POLLIN, 0};
    if (!reaped) fds[pidIdx = n++] = {pidfd.get(), POLLIN, 0};
    const int wait = timeoutSeconds > 0 ? msUntil(deadline) : -1;
    const int r = ::poll(fds, nfds_t(n), wait);
    if (r < 0) {
      // The next round recomputes the wait from the fixed deadline, so interruptions do not
      // lengthen the time-out.
      if (errno == EINTR) continue;
      break;
    }
    if (r == 0) {
      if (timeoutSeconds <= 0 || SteadyClock::now() < deadline) continue;
      // With a time-out of 30 s, the first expiry kills the child and moves the deadline to about
      // 35 s; the second ends the loop. A reaped child is not signalled, because its process id
      // may have been reused.
      if (killed || reaped) break;  // the grace has passed, or only a holder of our pipes is left  // the grace has passed
      ::kill(pid, SIGKILL);
      killed = true;
      out.timedOut = true;
      inW.reset();
      deadline = SteadyClock::now() + std::chrono::seconds(kChildKillGraceSeconds);
      continue;
    }
    if (inIdx >= 0 && fds[inIdx].revents != 0) {
      if (fds[inIdx].revents & (POLLERR | POLLHUP)) {
        inW.reset();
      } else {
        const size_t chunk = std::min<size_t>(cmd.input.size() - written, 1 << 20);
        const ssize_t w = ::write(inW.get(), cmd.input.data() + written, chunk);
        if (w > 0) {
          written += size_t(w);
          if (written == cmd.input.size()) inW.reset();
        } else if (w < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) {
          // The child closed its input early; what it does with less is its own answer.
          inW.reset();
        }
      }
    }
    if (outIdx >= 0 && fds[outIdx].revents != 0 && !drain(outR.get(), out.stdoutText, kChildStdoutLimit, false))
      outR.reset();
    if (errIdx >= 0 && fds[errIdx].revents != 0 && !drain(errR.get(), out.stderrText, kChildStderrTail, true))
      errR.reset();
    if (pidIdx >= 0 && fds[pidIdx].revents != 0) {
      const pid_t w = waitpid(pid, &waitStatus, WNOHANG);
      if (w == pid) {
        reaped = true;
        inW.reset();
      }
    }
  }
  // While reading, drain lets this text grow to twice the limit, so the promised size is enforced
  // here.
  if (out.stderrText.size() > kChildStderrTail) out.stderrText.erase(0, out.stderrText.size() - kChildStderrTail);

  if (!reaped) {
    const pid_t w = waitpid(pid, &waitStatus, WNOHANG);
    reaped = w == pid;
  }
  if (!reaped) {
    // Reaped later so it leaves no zombie; the answer does not wait for it.
    std::thread([pid] {
      int st = 0;
      while (waitpid(pid, &st, 0) < 0 && errno == EINTR) {
      }
    }).detach();
    out.err = Error(ErrChildKillNoExit);
    return out;
  }
  if (WIFEXITED(waitStatus)) out.exitStatus = WEXITSTATUS(waitStatus);
  if (WIFSIGNALED(waitStatus)) out.termSignal = WTERMSIG(waitStatus);
  // A killed child normally reports "signal: killed" with timedOut set. One that exits with 0 just
  // before the kill lands has timedOut set and no err, so callers need to look at both.
  if (!(WIFEXITED(waitStatus) && WEXITSTATUS(waitStatus) == 0)) out.err = Error(clientExitText(waitStatus));
  return out;
}

}  // namespace kwo::companion
