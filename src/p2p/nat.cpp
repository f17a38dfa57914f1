// Port mapping: the network halves (SSDP, HTTP and SOAP, NAT-PMP, the default gateway) and the
// node's mapping task. The readers of what comes back are in nat_parse.cpp.
#include "p2p/nat.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <net/if.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <limits>
#include <optional>

#include "base/atomic_file.h"
#include "base/strings.h"
#include "base/timefmt.h"
#include "net/addr.h"
#include "p2p/nat_parse.h"
#include "p2p/node.h"

namespace kwo::p2p {
namespace {

using Steady = std::chrono::steady_clock;

// A descriptor closed on every exit.
class Fd {
 public:
  // Takes ownership of fd; a negative number is allowed and closes nothing, so the result of a
  // failed call can be wrapped first and tested afterwards.
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  // Copying is barred because two owners would close the same number twice, and the second close
  // could hit a descriptor opened in between.
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }

 private:
  int fd_;
};

// A lease in whole seconds, the unit both protocols ask for, cut to what 32 bits hold. 30 minutes
// gives 1800; a negative lease or one under a second gives 0.
uint32_t leaseSeconds(std::chrono::nanoseconds lease) {
  const auto s = std::chrono::duration_cast<std::chrono::seconds>(lease).count();
  if (s <= 0) return 0;
  return uint32_t(std::min<int64_t>(s, std::numeric_limits<uint32_t>::max()));
}

// The time left in the form poll takes. A passed deadline gives 0, which makes poll return at once
// instead of waiting for ever as a negative value would; the upper bound keeps the conversion to
// int in range.
int msLeft(Steady::time_point deadline) {
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Steady::now()).count();
  return left <= 0 ? 0 : int(std::min<int64_t>(left, 60'000));
}

// The local or remote end of an IPv4 socket as host:port, for error texts only. Failure yields "?"
// rather than an error, so that reporting one fault can't raise another.
std::string sockName(int fd, bool peer) {
  sockaddr_in sa{};
  socklen_t len = sizeof sa;
  const int rc = peer ? ::getpeername(fd, reinterpret_cast<sockaddr*>(&sa), &len)
                      : ::getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len);
  if (rc != 0 || sa.sin_family != AF_INET) return "?";
  char buf[INET_ADDRSTRLEN] = {0};
  ::inet_ntop(AF_INET, &sa.sin_addr, buf, sizeof buf);
  return net::JoinHostPort(buf, ntohs(sa.sin_port));
}

// The error of one datagram operation on a connected socket, in the form "read udp L->R: ...".
Error udpError(std::string_view op, int fd, std::string_view what) {
  // The caller passes the error already turned into text, because the socket calls inside sockName
  // may overwrite errno.
  return Error(std::string(op) + " udp " + sockName(fd, false) + "->" + sockName(fd, true) + ": " + std::string(what));
}

// Waits until fd is ready for events before deadline; false on time-out or a poll failure.
bool waitReady(int fd, short events, Steady::time_point deadline) {
  // The time left is worked out anew on each turn, so signals that interrupt poll don't lengthen
  // the wait. True also covers a hang-up or a socket error: the caller's next read then reports
  // the end or the error itself.
  for (;;) {
    pollfd p{fd, events, 0};
    const int rc = ::poll(&p, 1, msLeft(deadline));
    if (rc > 0) return true;
    if (rc == 0) return false;
    if (errno != EINTR) return false;
  }
}

// ---- SSDP ----

// The description URLs of every answer that arrives before deadline, in arrival order, repeats
// included; a URL whose host is not the answer's sender is left out.
Result<std::vector<std::string>> ssdpDiscover(Steady::time_point deadline) {
  // Non-blocking, because a datagram that poll announced can still be dropped before it is read; a
  // blocking recvfrom would then wait past the deadline.
  Fd fd(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (fd.get() < 0) return Fail(Error(std::string("listen udp4: socket: ") + std::strerror(errno)));
  sockaddr_in group{};
  group.sin_family = AF_INET;
  group.sin_port = htons(1900);
  ::inet_pton(AF_INET, "239.255.255.250", &group.sin_addr);
  const std::string req = ssdpSearchRequest();
  // A full send buffer is waited out and an interrupted call repeated; any other failure, such as
  // no route to the group, ends the search with an error.
  for (;;) {
    if (::sendto(fd.get(), req.data(), req.size(), 0, reinterpret_cast<sockaddr*>(&group), sizeof group) >= 0) break;
    if (errno == EINTR) continue;
    if ((errno == EAGAIN || errno == EWOULDBLOCK) && waitReady(fd.get(), POLLOUT, deadline)) continue;
    return Fail(Error(std::string("write udp4 239.255.255.250:1900: ") + std::strerror(errno)));
  }
  std::vector<std::string> urls;
  char buf[kSSDPBuffer];
  // Several devices may answer, so the loop doesn't stop at the first one: a normal search lasts
  // the whole window. No answer at all is an empty list, not an error.
  while (waitReady(fd.get(), POLLIN, deadline)) {
    sockaddr_in from{};
    socklen_t len = sizeof from;
    const ssize_t n = ::recvfrom(fd.get(), buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &len);
    if (n < 0) {
      if (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK) continue;
      // A hard receive error ends the search but keeps the URLs gathered so far.
      break;
    }
    char sender[INET_ADDRSTRLEN] = {0};
    ::inet_ntop(AF_INET, &from.sin_addr, sender, sizeof sender);
    for (auto& u : ssdpLocations(std::string_view(buf, size_t(n)))) {
      // Anyone on the LAN can answer; a description is fetched only from the device that answered.
      if (locationNamesSender(u, sender)) urls.push_back(std::move(u));
    }
  }
  return urls;
}

// ---- the route programs ----

}  // namespace

std::optional<std::string> runBounded(const std::string& program, const std::vector<std::string>& args,
                                      std::chrono::nanoseconds timeout, size_t cap) {
  // Starts the child with its output on a pipe, reads until end of file or the deadline, then
  // reaps it. The steps depend on their order: close the write end, drain, kill if late, wait.
  int out[2];
  // O_CLOEXEC keeps both ends out of other programs the process may start at the same moment; a
  // stray copy of the write end would hold back the end of file.
  if (::pipe2(out, O_CLOEXEC) != 0) return std::nullopt;
  std::vector<std::string> argvText{program};
  argvText.insert(argvText.end(), args.begin(), args.end());
  // argv points into the strings of argvText, which therefore must not change any more until the
  // child has been started.
  std::vector<char*> argv;
  for (auto& a : argvText) argv.push_back(a.data());
  argv.push_back(nullptr);
  std::string envPath = "PATH=/usr/sbin:/sbin:/usr/bin:/bin", envLang = "LC_ALL=C";
  char* envp[] = {envPath.data(), envLang.data(), nullptr};
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  // The duplicate on descriptor 1 does not inherit the close-on-exec flag, so it survives into the
  // program while the original pipe ends close there.
  posix_spawn_file_actions_adddup2(&fa, out[1], 1);
  posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
  pid_t pid = -1;
  const int rc = ::posix_spawn(&pid, program.c_str(), &fa, nullptr, argv.data(), envp);
  // The parent's own copy of the write end has to go before reading: while it is open, read never
  // sees the end of the output and each run would last until the time-out.
  posix_spawn_file_actions_destroy(&fa);
  ::close(out[1]);
  // Owned before the result of the spawn is tested, so the read end is closed on that early return
  // as well.
  Fd rd(out[0]);
  if (rc != 0) return std::nullopt;
  const auto deadline = Steady::now() + std::chrono::duration_cast<Steady::duration>(timeout);
  std::string text;
  bool timedOut = false;
  char buf[4096];
  for (;;) {
    // A poll failure counts as a time-out too, so the child is killed below instead of being
    // waited for while it may still run.
    if (!waitReady(rd.get(), POLLIN, deadline)) {
      timedOut = true;
      break;
    }
    const ssize_t n = ::read(rd.get(), buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    // Reading goes on past the cap, since a child facing a full pipe would block and never exit.
    // With a cap of 65536 and 65000 bytes held, a read of 4096 adds 536 and drops the rest.
    if (text.size() < cap) text.append(buf, std::min(size_t(n), cap - text.size()));
  }
  // The kill comes before waitpid, which has no time limit of its own and would otherwise wait for
  // as long as the child chose to run.
  if (timedOut) ::kill(pid, SIGKILL);
  int status = 0;
  // Reaps the child on the successful and the failed path alike, so no zombie stays behind; a
  // signal only restarts the wait.
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  // Output already read is thrown away unless the program ended by itself with status 0, so
  // callers don't parse half an answer.
  if (timedOut || !WIFEXITED(status) || WEXITSTATUS(status) != 0) return std::nullopt;
  return text;
}

namespace {

// The program's file in the standard system directories, sbin before bin; empty when absent.
std::string systemProgram(const std::string& name) {
  for (const char* dir : {"/usr/sbin/", "/sbin/", "/usr/bin/", "/bin/"}) {
    const std::string p = dir + name;
    if (::access(p.c_str(), X_OK) == 0) return p;
  }
  return "";
}

// Reads up to cap bytes without asking for the file's size, because files under /proc report a
// size of 0. A file that can't be opened gives the same empty text as an empty one.
std::string readCapped(const std::string& path, size_t cap) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return "";
  std::string text(cap, '\0');
  in.read(text.data(), std::streamsize(cap));
  text.resize(size_t(in.gcount()));
  return text;
}

}  // namespace

// ---- records ----

json::Value natMappingInfo::ToJSON() const {
  json::Value v = json::Value::object();
  if (!ExternalIP.empty()) v["external_ip"] = ExternalIP;
  if (!InternalIP.empty()) v["internal_ip"] = InternalIP;
  // Ports and protocol are written even when they are zero or empty, so a reader finds these
  // members in a failed probe's mapping too.
  v["external_port"] = ExternalPort;
  v["internal_port"] = InternalPort;
  v["protocol"] = Protocol;
  // A mapping that was never made carries the zero time.
  v["expires_at"] = ExpiresAt == std::chrono::system_clock::time_point{} ? std::string("0001-01-01T00:00:00Z")
                                                                         : FormatRFC3339NanoLocal(ExpiresAt);
  if (!Gateway.empty()) v["gateway"] = Gateway;
  if (!ServiceURL.empty()) v["service_url"] = ServiceURL;
  return v;
}

json::Value NATProbeResult::ToJSON() const {
  json::Value v = json::Value::object();
  if (!InternalIP.empty()) v["internal_ip"] = InternalIP;
  v["listen_port"] = ListenPort;
  v["success"] = Success;
  if (!Method.empty()) v["method"] = Method;
  // Written for a failed probe as well, then as an empty mapping with ports 0 and the zero time;
  // "success" tells the two apart.
  v["mapping"] = Mapping.ToJSON();
  if (!Error.empty()) v["error"] = Error;
  return v;
}

// ---- mapping ----

uint16_t natListenPort(std::string_view text) {
  // from_chars takes no leading plus sign, so one is removed here.
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  int64_t v = 0;
  auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  // The pointer test refuses trailing text: "80x" gives 0, while "+80" gives 80 and "70000" is
  // lowered to 65535. Callers treat 0 as no usable port.
  if (text.empty() || ec != std::errc() || ptr != text.data() + text.size() || v <= 0) return 0;
  return uint16_t(std::min<int64_t>(v, 65535));
}

// UPnP goes first, and NAT-PMP is tried only after it failed. The errors of both are dropped for
// one common error; ProbeNAT makes the same two calls itself because it reports the method and the
// last error.
Result<natMappingInfo> tryNATMap(const std::string& internalIP, uint16_t port, std::chrono::nanoseconds lease) {
  if (auto m = tryUPnPIGD(internalIP, port, lease)) return m;
  if (auto m = tryNATPMP(internalIP, port, lease)) return m;
  return Fail(ErrNoNATMapper);
}

// Walks the answers in arrival order and returns the first mapping a device accepts. A device that
// fails at one step, be it fetch, parse, service search or mapping, is passed over for the next,
// so one broken device doesn't hide a working router.
Result<natMappingInfo> tryUPnPIGD(const std::string& internalIP, uint16_t port, std::chrono::nanoseconds lease) {
  auto urls = ssdpDiscover(Steady::now() + kSSDPWindow);
  if (!urls) return Fail(urls.error());
  httpclient::Client client(httpclient::Options{
      .timeout = kUPnPHTTPTimeout, .maxReplyBytes = kUPnPBodyLimit, .truncateReply = true});
  const Context bg = Context::Background();
  const std::string portText = std::to_string(port);
  for (const auto& loc : *urls) {
    // Redirects stay off: the description is read only from the address that answered.
    httpclient::Request get;
    get.url = loc;
    auto resp = client.Do(bg, get);
    if (!resp) continue;
    auto desc = parseDeviceDescription(resp->body);
    if (!desc) continue;
    auto svc = findWANIPService(desc->Device);
    if (!svc) continue;
    // The control URL is usually just a path; it is resolved against the description's own
    // address, so the SOAP calls go to the host and port the description came from.
    const std::string controlURL = resolveControlURL(loc, svc->ControlURL);
    std::string externalIP;
    // The external address is wanted but not required: without it ExternalIP stays empty, the
    // mapping is still requested, and natMappingPass then records no address of its own.
    if (auto ext = upnpSOAP(client, controlURL, svc->ServiceType, "GetExternalIPAddress", {})) {
      if (auto it = ext->find("NewExternalIPAddress"); it != ext->end()) externalIP = it->second;
    }
    // The same port is asked for outside and inside, and the lease travels as decimal seconds,
    // "1800" for kNATLease. Success is read from the HTTP status; the answer's elements are not
    // used.
    auto added = upnpSOAP(client, controlURL, svc->ServiceType, "AddPortMapping",
                          {{"NewRemoteHost", ""},
                           {"NewExternalPort", portText},
                           {"NewProtocol", "TCP"},
                           {"NewInternalPort", portText},
                           {"NewInternalClient", internalIP},
                           {"NewEnabled", "1"},
                           {"NewPortMappingDescription", kUPnPDescription},
                           {"NewLeaseDuration", std::to_string(leaseSeconds(lease))}});
    if (!added) continue;
    natMappingInfo m;
    m.ExternalIP = externalIP;
    m.InternalIP = internalIP;
    m.ExternalPort = port;
    m.InternalPort = port;
    m.Protocol = "TCP";
    m.ExpiresAt = std::chrono::system_clock::now() + std::chrono::duration_cast<std::chrono::system_clock::duration>(lease);
    m.ServiceURL = controlURL;
    return m;
  }
  return Fail(ErrUPnPIGDNotFound);
}

// Fails on a transport error or a status of 300 and above, so a SOAP fault sent with status 500 is
// an error and its body isn't read. Below 300 the call succeeds even when the body yields no
// elements; callers look up what they need and allow for its absence.
Result<std::map<std::string, std::string>> upnpSOAP(httpclient::Client& client, const std::string& controlURL,
                                                     const std::string& serviceType, const std::string& action,
                                                     const std::vector<std::pair<std::string, std::string>>& args) {
  httpclient::Request req;
  req.method = "POST";
  req.url = controlURL;
  req.body = soapRequestBody(serviceType, action, args);
  // The action header names the service type and the action, joined by "#" and enclosed in double
  // quotes that are part of the value.
  req.headers = {{"Content-Type", "text/xml; charset=\"utf-8\""},
                 {"SOAPAction", "\"" + serviceType + "#" + action + "\""}};
  auto resp = client.Do(Context::Background(), req);
  if (!resp) return Fail(resp.error());
  if (resp->status >= 300) return Fail(Error("soap http " + resp->statusLine));
  return scanSOAPAnswer(resp->body);
}

// Asks the default gateway for the mapping, then for its external address, over one socket. Both
// exchanges share a single deadline, so a slow first answer leaves less time for the second, and
// each request is sent once without a repeat.
Result<natMappingInfo> tryNATPMP(const std::string& internalIP, uint16_t port, std::chrono::nanoseconds lease) {
  const std::string gateway = defaultGatewayIPv4();
  if (gateway.empty()) return Fail(ErrNoDefaultGateway);
  const auto deadline = Steady::now() + kNATPMPDeadline;
  sockaddr_in gw{};
  gw.sin_family = AF_INET;
  gw.sin_port = htons(kNATPMPPort);
  const std::string target = net::JoinHostPort(gateway, kNATPMPPort);
  if (::inet_pton(AF_INET, gateway.c_str(), &gw.sin_addr) != 1) {
    return Fail(Error("dial udp4 " + target + ": not an IPv4 address"));
  }
  Fd fd(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (fd.get() < 0) return Fail(Error("dial udp4 " + target + ": socket: " + std::strerror(errno)));
  // Connecting a UDP socket sends nothing. It limits what recv returns to datagrams from the
  // gateway's address and port, and lets a refused port show up as an error instead of a silent
  // time-out.
  if (::connect(fd.get(), reinterpret_cast<sockaddr*>(&gw), sizeof gw) != 0) {
    return Fail(Error("dial udp4 " + target + ": connect: " + std::strerror(errno)));
  }
  // One request and its answer; the answer's bytes (at most max).
  auto exchange = [&](ByteSpan req, size_t max) -> Result<Bytes> {
    for (;;) {
      if (::send(fd.get(), req.data(), req.size(), 0) >= 0) break;
      if (errno == EINTR) continue;
      if ((errno == EAGAIN || errno == EWOULDBLOCK) && waitReady(fd.get(), POLLOUT, deadline)) continue;
      return Fail(udpError("write", fd.get(), errno == EAGAIN ? "i/o timeout" : std::strerror(errno)));
    }
    // Room for max bytes; a longer datagram is cut to that. Both readers need 12 bytes, so max
    // must not go below 12.
    Bytes buf(max);
    for (;;) {
      if (!waitReady(fd.get(), POLLIN, deadline)) return Fail(udpError("read", fd.get(), "i/o timeout"));
      const ssize_t n = ::recv(fd.get(), buf.data(), buf.size(), 0);
      if (n >= 0) {
        buf.resize(size_t(n));
        return buf;
      }
      if (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK) continue;
      return Fail(udpError("read", fd.get(), std::string("recvfrom: ") + std::strerror(errno)));
    }
  };
  const auto mapReq = natpmpMapRequest(port, leaseSeconds(lease));
  // The mapping comes first, since the address is of no use without it. Either failure fails the
  // whole attempt.
  auto mapAns = exchange(mapReq, 16);
  if (!mapAns) return Fail(mapAns.error());
  const auto mapped = natpmpMappedPort(*mapAns);
  if (!mapped) return Fail(ErrNATPMPMapFailed);
  const auto addrReq = natpmpAddrRequest();
  auto addrAns = exchange(addrReq, 12);
  if (!addrAns) return Fail(addrAns.error());
  const auto external = natpmpExternalIP(*addrAns);
  if (!external) return Fail(ErrNATPMPExtIPFailed);
  natMappingInfo m;
  m.ExternalIP = *external;
  m.InternalIP = internalIP;
  // The router may grant another external port than the one asked for, so its answer is recorded
  // here, while InternalPort keeps the port the node listens on.
  m.ExternalPort = *mapped;
  m.InternalPort = port;
  m.Protocol = "TCP";
  m.ExpiresAt = std::chrono::system_clock::now() + std::chrono::duration_cast<std::chrono::system_clock::duration>(lease);
  m.Gateway = gateway;
  return m;
}

std::string defaultGatewayIPv4(const std::string& routeTablePath) {
  // A non-blank value wins outright and is returned without a check; tryNATPMP refuses it later if
  // it is not a dotted IPv4 address, with no fall-back to the other sources.
  if (const char* env = std::getenv("KWO_GATEWAY_IPV4")) {
    if (const std::string_view v = TrimSpace(env); !v.empty()) return std::string(v);
  }
  // The route table costs one file read, so it is tried before any child process is started.
  if (std::string gw = gatewayFromRouteTable(readCapped(routeTablePath, kRouteProgramOutputCap)); !gw.empty()) {
    return gw;
  }
  const std::pair<const char*, std::vector<std::string>> programs[] = {
      {"ip", {"route", "show", "default"}}, {"route", {"-n"}}, {"netstat", {"-rn"}}};
  for (const auto& [name, args] : programs) {
    const std::string path = systemProgram(name);
    if (path.empty()) continue;
    auto out = runBounded(path, args, kRouteProgramTimeout, kRouteProgramOutputCap);
    // A program that is absent, fails, runs late or prints nothing useful only passes the turn to
    // the next one.
    if (!out || TrimSpace(*out).empty()) continue;
    if (std::string gw = parseGatewayFromText(*out); !gw.empty()) return gw;
  }
  return "";
}

std::string localPrivateIPv4() {
  auto addrs = net::InterfaceAddrs();
  if (!addrs) return "";
  // The system lists addresses by family; the interfaces are walked in index order, each one's
  // addresses in the order listed.
  std::stable_sort(addrs->begin(), addrs->end(), [](const net::InterfaceAddr& a, const net::InterfaceAddr& b) {
    return ::if_nametoindex(a.name.c_str()) < ::if_nametoindex(b.name.c_str());
  });
  for (const auto& a : *addrs) {
    if (!a.up || a.loopback) continue;
    if (a.ip.Is4() && a.ip.IsPrivate()) return a.ip.String();
  }
  return "";
}

// Fields are filled as they become known, so a failed probe still reports the port and the
// internal address it got as far as.
NATProbeResult ProbeNAT(std::string_view listenAddr, std::chrono::nanoseconds lease) {
  NATProbeResult r;
  auto hp = net::SplitHostPort(TrimSpace(listenAddr));
  if (!hp) {
    r.Error = hp.error().message();
    return r;
  }
  const uint16_t port = natListenPort(hp->port);
  if (port == 0) {
    r.Error = ErrInvalidListenPort.text;
    return r;
  }
  r.ListenPort = port;
  std::string host = hp->host;
  const auto ip = net::ParseIP(host);
  // Host names are not resolved. Text that is no IP address, an empty host as in ":9000", a
  // loopback or an unspecified address are all replaced by the private address of this machine,
  // since a router needs a LAN address to forward to.
  if (!ip || ip->IsLoopback() || ip->IsUnspecified()) {
    host = localPrivateIPv4();
    if (host.empty()) {
      r.Error = ErrNoPrivateIPv4.text;
      return r;
    }
  }
  r.InternalIP = host;
  if (auto m = tryUPnPIGD(host, port, lease)) {
    r.Success = true;
    r.Method = "upnp";
    r.Mapping = std::move(*m);
    return r;
  }
  auto m = tryNATPMP(host, port, lease);
  if (!m) {
    // Only the NAT-PMP error is reported; the reason UPnP failed is not kept.
    r.Error = m.error().message();
    return r;
  }
  r.Success = true;
  r.Method = "nat-pmp";
  r.Mapping = std::move(*m);
  return r;
}

// ---- the node's mapping task ----

void Node::SetNATStateDir(const std::string& dataDir) {
  // A blank directory leaves the path as it was; while that is empty, natMappingPass writes no
  // state file.
  if (TrimSpace(dataDir).empty()) return;
  const std::string net = Params != nullptr ? std::string(Params->Net) : std::string();
  // natMu guards the path because the mapping task reads it from its own thread of control.
  NodeLock lock(natMu);
  natStatePath = (std::filesystem::path(dataDir) / net / kNATStateFile).string();
}

std::optional<std::pair<std::string, uint16_t>> Node::natMappingTarget() {
  {
    // The lock covers just the flag; parsing and listing the interfaces below run without it.
    NodeLock lock(natMu);
    if (!natAutoMap) return std::nullopt;
  }
  if (ListenAddr.empty()) return std::nullopt;
  auto hp = net::SplitHostPort(ListenAddr);
  if (!hp) return std::nullopt;
  const uint16_t port = natListenPort(hp->port);
  if (port == 0) return std::nullopt;
  std::string host = hp->host;
  const auto ip = net::ParseIP(host);
  if (!ip || ip->IsLoopback() || ip->IsUnspecified()) host = localPrivateIPv4();
  if (host.empty()) return std::nullopt;
  return std::make_pair(host, port);
}

void Node::startAutoNATMapping() {
  // The target is chosen once, here: the task keeps renewing for this address and port even if the
  // machine's address changes. ListenAddr and the flag must therefore be set before this call.
  auto target = natMappingTarget();
  if (!target) return;
  tasks_.Start("nat-mapping",
               [this, t = *target](const Context& stop) { natMappingLoop(t.first, t.second, stop); });
}

void Node::natMappingLoop(const std::string& internalIP, uint16_t port, const Context& stop) {
  // The stop signal is looked at between passes and during the wait, not inside a pass, so
  // stopping can take as long as one round of discovery and requests.
  while (!stop.Done()) {
    if (stop.WaitFor(natMappingPass(internalIP, port))) return;
  }
}

// Makes or renews the mapping once and returns how long to wait. Renewal falls at half the 30
// minute lease: if the pass at minute 15 fails, the retries at about 20 and 25 still come before
// the lease ends.
std::chrono::nanoseconds Node::natMappingPass(const std::string& internalIP, uint16_t port) {
  auto m = tryNATMap(internalIP, port, kNATLease);
  if (!m) return kNATRetryAfterFailure;
  std::string path;
  {
    // The result is stored and the path copied under the lock, which is released before the file
    // is written. A failed pass returns earlier and leaves natCurrent unchanged.
    NodeLock lock(natMu);
    natCurrent = *m;
    path = natStatePath;
  }
  if (!m->ExternalIP.empty()) rememberSelfAddr(net::JoinHostPort(m->ExternalIP, m->ExternalPort));
  if (!TrimSpace(path).empty()) {
    // The file is a report for operators; a failure to write it changes nothing for the node.
    if (MkdirAll(std::filesystem::path(path).parent_path().string(), 0755)) {
      (void)WriteFileAtomic(path, json::MarshalIndent(m->ToJSON(), "", "  "), 0644);
    }
  }
  return kNATRenewAfterSuccess;
}

}  // namespace kwo::p2p
