#include "product/store/lease_holder.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <vector>

#include "base/gofmt.h"
#include "base/strings.h"

namespace kwo::product::store {
namespace {

constexpr std::string_view kHostField = "host";
constexpr std::string_view kStartField = "start";

// The text of a small /proc file; *missing tells whether it was absent (the process is gone).
std::string readSmallFile(const std::string& path, bool* missing) {
  if (missing != nullptr) *missing = false;
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    if (missing != nullptr) *missing = errno == ENOENT || errno == ESRCH;
    return "";
  }
  std::string out;
  char buf[1024];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof(buf));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0 || out.size() > 64 * 1024) break;
    out.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return out;
}

template <class T>
bool parseNumber(std::string_view text, T* out) {
  if (text.empty()) return false;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), *out);
  return ec == std::errc() && end == text.data() + text.size();
}

// A process's state letter and start time (clock ticks after boot) from its stat line; the
// command name may hold blanks and parentheses, so the fields are counted after the last ')'.
struct ProcStat {
  char state = 0;
  uint64_t startTicks = 0;
};
bool parseStat(std::string_view line, ProcStat* out) {
  const size_t close = line.rfind(')');
  if (close == std::string_view::npos) return false;
  std::vector<std::string_view> fields;
  std::string_view rest = line.substr(close + 1);
  while (!rest.empty()) {
    const size_t start = rest.find_first_not_of(" \n");
    if (start == std::string_view::npos) break;
    rest.remove_prefix(start);
    const size_t end = rest.find_first_of(" \n");
    fields.push_back(rest.substr(0, end));
    if (end == std::string_view::npos) break;
    rest.remove_prefix(end);
  }
  // fields[0] is the state (the third field of the line); the start time is the 22nd field.
  if (fields.size() < 20 || fields[0].size() != 1) return false;
  out->state = fields[0][0];
  return parseNumber(fields[19], &out->startTicks);
}

uint64_t selfStartTicks() {
  ProcStat st;
  return parseStat(readSmallFile("/proc/self/stat", nullptr), &st) ? st.startTicks : 0;
}

std::string hostKey() {
  const std::string boot(TrimSpace(readSmallFile("/proc/sys/kernel/random/boot_id", nullptr)));
  char link[128] = {};
  const ssize_t n = readlink("/proc/self/ns/pid", link, sizeof(link) - 1);
  if (boot.empty() || n <= 0) return "";
  // "pid:[4026531836]": the namespace's inode number.
  std::string ns;
  for (ssize_t i = 0; i < n; ++i) {
    if (link[i] >= '0' && link[i] <= '9') ns.push_back(link[i]);
  }
  if (ns.empty() || boot.find(':') != std::string::npos) return "";
  return boot + "." + ns;
}

}  // namespace

const std::string& ThisHostLeaseKey() {
  static const std::string key = hostKey();
  return key;
}

std::string LocalLeaseOwner(std::string_view jobID) {
  const std::string plain = Sprintf("pid:%d:%s", static_cast<int>(getpid()), jobID);
  // Read each time, never kept: a forked child is a process of its own, with its own start.
  const uint64_t start = selfStartTicks();
  if (ThisHostLeaseKey().empty() || start == 0) return plain;
  return Sprintf("%s:%s:%s:%s:%d", plain, kHostField, ThisHostLeaseKey(), kStartField, start);
}

bool ParseLeaseOwner(std::string_view owner, LeaseOwnerParts* out) {
  std::vector<std::string_view> f;
  for (size_t from = 0;;) {
    const size_t colon = owner.find(':', from);
    f.push_back(owner.substr(from, colon == std::string_view::npos ? std::string_view::npos : colon - from));
    if (colon == std::string_view::npos) break;
    from = colon + 1;
  }
  if (f.size() != 7 || f[0] != "pid" || f[3] != kHostField || f[5] != kStartField) return false;
  LeaseOwnerParts p;
  if (!parseNumber(f[1], &p.pid) || p.pid <= 0 || !parseNumber(f[6], &p.startTicks)) return false;
  p.jobID = std::string(f[2]);
  p.hostKey = std::string(f[4]);
  if (p.hostKey.empty()) return false;
  if (out != nullptr) *out = std::move(p);
  return true;
}

bool LeaseHolderGoneFromThisHost(std::string_view owner) {
  LeaseOwnerParts p;
  if (!ParseLeaseOwner(owner, &p)) return false;
  if (ThisHostLeaseKey().empty() || p.hostKey != ThisHostLeaseKey()) return false;
  if (p.pid == static_cast<int64_t>(getpid())) return false;  // this very process is running
  bool missing = false;
  const std::string line = readSmallFile(Sprintf("/proc/%d/stat", p.pid), &missing);
  if (line.empty()) return missing;
  ProcStat st;
  if (!parseStat(line, &st)) return false;
  if (st.state == 'Z' || st.state == 'X') return true;
  return st.startTicks != p.startTicks;
}

}  // namespace kwo::product::store
