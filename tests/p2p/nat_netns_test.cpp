// Port mapping against a small home network: a "home" namespace (10.77.0.2/24, default route via
// 10.77.0.1) joined by a veth pair to a "router" namespace (10.77.0.1/24, and 10.77.0.3/24 as a
// second host on the LAN). In the router the test runs its fakes: an SSDP responder that joins the
// multicast group on its veth, an HTTP server for the device description and the SOAP control
// URL, and a NAT-PMP responder on UDP 10.77.0.1:5351; each records what it receives. Probes that
// read the route table run in a helper process under "ip netns exec" in the home namespace;
// steps that do not run on threads that entered it. Nothing is sent in any other namespace.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "support/build_paths.h"
#include "base/json.h"
#include "http/server.h"
#include "httpclient/client.h"
#include "netns_rig.h"
#include "p2p/nat.h"
#include "p2p/nat_parse.h"
#include "p2p/node.h"
#include "rig.h"
#include "support/tempdir.h"

using namespace kwo;
using namespace kwo::p2p;
using namespace kwo::p2p::testing;

namespace {

// Indexes of the rig's two namespaces, as given to RunIn and Name; the fixture builds the rig with
// 2, so only 0 and 1 are valid in its tests.
constexpr int kHome = 0, kRouter = 1;
// The stranger address sits on the router's own interface, so a fetch from it would succeed and be
// recorded; its absence from the record therefore shows that no fetch was tried.
const std::string kHomeIP = "10.77.0.2", kRouterIP = "10.77.0.1", kStrangerIP = "10.77.0.3";
// The two protocols report different external addresses, so a result shows which one produced it.
// kPMPExternal is also written out as bytes in pmpLoop, and the two must be changed together.
const std::string kWANIP = "203.0.113.9", kPMPExternal = "198.51.100.77";
// Differs from the requested port 33444, so finding 40000 in a result proves that the port was
// read from the answer and not copied from the request.
constexpr uint16_t kPMPMappedPort = 40000;
const std::string kPPPType = "urn:schemas-upnp-org:service:WANPPPConnection:1";
const std::string kIPType = "urn:schemas-upnp-org:service:WANIPConnection:1";

// The description of a gateway whose WAN connection sits two devices deep; the PPP connection
// comes first in depth-first order, an IP connection of a later device is not taken.
const std::string kDescription = R"(<?xml version="1.0"?>
<root xmlns="urn:schemas-upnp-org:device-1-0">
 <device>
  <deviceType>urn:schemas-upnp-org:device:InternetGatewayDevice:1</deviceType>
  <serviceList><service><serviceType>urn:schemas-upnp-org:service:Layer3Forwarding:1</serviceType>
   <controlURL>/l3f</controlURL></service></serviceList>
  <deviceList>
   <device><deviceType>urn:schemas-upnp-org:device:WANDevice:1</deviceType>
    <deviceList><device><deviceType>urn:schemas-upnp-org:device:WANConnectionDevice:1</deviceType>
     <serviceList><service><serviceType>)" + kPPPType + R"(</serviceType><controlURL>ctl/ppp</controlURL></service></serviceList>
    </device></deviceList>
   </device>
   <device><serviceList><service><serviceType>)" + kIPType + R"(</serviceType><controlURL>/ip</controlURL></service></serviceList></device>
  </deviceList>
 </device>
</root>)";

// One HTTP request as the router saw it, held as string copies so that a test can look at it after
// the request has ended.
struct Seen {
  std::string method, target, host, contentType, soapAction, body;
};

// One canned HTTP answer. Brace lists such as {503, "busy", {}} fill the fields in this order, so
// reordering them would break the tests' route tables.
struct Reply {
  int status = 200;
  std::string body;
  std::vector<std::pair<std::string, std::string>> headers;
};

// The fakes of the router namespace.
class Router {
 public:
  // A socket belongs to the namespace of the thread that creates it, so all sockets are opened
  // inside RunIn, while the loops can then run on ordinary threads. Everything is bound before the
  // constructor returns, so an early datagram waits in the socket's queue even if its loop has not
  // started.
  explicit Router(NetnsRig& rig) {
    EXPECT_TRUE(rig.RunIn(kRouter, [&] {
      ssdp_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
      int one = 1;
      ::setsockopt(ssdp_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
      sockaddr_in any{};
      any.sin_family = AF_INET;
      any.sin_port = htons(1900);
      EXPECT_EQ(::bind(ssdp_, reinterpret_cast<sockaddr*>(&any), sizeof any), 0);
      // Naming the interface by its address puts the membership on the veth end, without leaving
      // the choice to the routing table.
      ip_mreq join{};
      ::inet_pton(AF_INET, "239.255.255.250", &join.imr_multiaddr);
      ::inet_pton(AF_INET, kRouterIP.c_str(), &join.imr_interface);
      EXPECT_EQ(::setsockopt(ssdp_, IPPROTO_IP, IP_ADD_MEMBERSHIP, &join, sizeof join), 0);

      pmp_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
      sockaddr_in gw{};
      gw.sin_family = AF_INET;
      gw.sin_port = htons(kNATPMPPort);
      ::inet_pton(AF_INET, kRouterIP.c_str(), &gw.sin_addr);
      EXPECT_EQ(::bind(pmp_, reinterpret_cast<sockaddr*>(&gw), sizeof gw), 0);

      auto ln = http::ListenTCP("0.0.0.0:5000");
      // A failed assertion leaves just this lambda, with http_ still null; the destructor checks
      // for that.
      ASSERT_TRUE(ln);
      http_ = std::make_unique<http::Server>([this](http::Request& r) { return serve(r); }, http::Options{});
      http_->Start(std::move(*ln));
    }));
    threads_.emplace_back([this] { ssdpLoop(); });
    threads_.emplace_back([this] { pmpLoop(); });
  }
  // The order matters. The loops notice the flag within one 50 ms poll, and they are joined before
  // their sockets are closed, so no loop can touch a closed or reused descriptor. The server is
  // stopped here because http_ is declared before mu_ and the records, which its handler uses and
  // which would otherwise be destroyed first.
  ~Router() {
    stop_ = true;
    for (auto& t : threads_) t.join();
    if (http_) http_->Stop();
    ::close(ssdp_);
    ::close(pmp_);
  }

  // Answers sent to every M-SEARCH, in order.
  void SetSSDPAnswers(std::vector<std::string> a) {
    std::lock_guard l(mu_);
    answers_ = std::move(a);
  }
  // Replies by request target; a list is used up one reply per request (the last one stays).
  void Route(const std::string& target, std::vector<Reply> replies) {
    // Replaces the whole list for the target, including replies not yet used. An empty list
    // answers 404, just like a target that was never set.
    std::lock_guard l(mu_);
    routes_[target] = std::move(replies);
  }
  // mapResult becomes the result code of the mapping answer and addrOpcode the second byte of the
  // address answer. The defaults, 0 and 128, are the values that let a mapping succeed.
  void SetPMP(uint16_t mapResult, uint8_t addrOpcode) {
    std::lock_guard l(mu_);
    mapResult_ = mapResult;
    addrOpcode_ = addrOpcode;
  }
  // Like the two getters below, returns a copy made under the lock, so the caller can walk it
  // while the fakes keep recording.
  std::vector<std::string> SSDPSeen() {
    std::lock_guard l(mu_);
    return ssdpSeen_;
  }
  std::vector<Bytes> PMPSeen() {
    std::lock_guard l(mu_);
    return pmpSeen_;
  }
  std::vector<Seen> HTTPSeen() {
    std::lock_guard l(mu_);
    return httpSeen_;
  }

 private:
  // Runs on the server's threads. Each request is recorded, including those that end in a 404, so
  // tests can count exactly what was asked for.
  http::Response serve(http::Request& r) {
    Seen s{r.Method(), r.Target(), r.Header("Host"), r.Header("Content-Type"), r.Header("SOAPAction"), ""};
    // The body is read before the lock is taken, so a slow sender does not hold up the other fakes
    // or the test thread.
    if (auto b = r.ReadBody()) s.body = *b;
    std::lock_guard l(mu_);
    httpSeen_.push_back(s);
    auto it = routes_.find(r.Target());
    if (it == routes_.end() || it->second.empty()) return http::Response{.status = 404, .headers = {}, .body = "none"};
    // With {503, 200} the first request gets 503 and removes it; the second and all later ones get
    // 200, since a single remaining reply is not erased.
    Reply rep = it->second.front();
    if (it->second.size() > 1) it->second.erase(it->second.begin());
    return http::Response{.status = rep.status, .headers = rep.headers, .body = rep.body};
  }

  bool readable(int fd) {
    pollfd p{fd, POLLIN, 0};
    // The 50 ms limit is what lets the loops look at stop_ again when nothing arrives; without a
    // limit the destructor's join could wait forever.
    return ::poll(&p, 1, 50) > 0;
  }

  void ssdpLoop() {
    char buf[4096];
    while (!stop_) {
      if (!readable(ssdp_)) continue;
      sockaddr_in from{};
      socklen_t len = sizeof from;
      const ssize_t n = ::recvfrom(ssdp_, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &len);
      if (n < 0) continue;
      std::vector<std::string> answers;
      {
        // The search is recorded before any answer goes out, so whoever has received an answer can
        // rely on the search being in SSDPSeen. The answers are copied so that sending happens
        // without the lock.
        std::lock_guard l(mu_);
        ssdpSeen_.emplace_back(buf, size_t(n));
        answers = answers_;
      }
      for (const auto& a : answers) ::sendto(ssdp_, a.data(), a.size(), 0, reinterpret_cast<sockaddr*>(&from), len);
    }
  }

  void pmpLoop() {
    uint8_t buf[64];
    while (!stop_) {
      if (!readable(pmp_)) continue;
      sockaddr_in from{};
      socklen_t len = sizeof from;
      const ssize_t n = ::recvfrom(pmp_, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &len);
      // The opcode is the second byte, so a shorter datagram, or a failed receive, is dropped
      // without being recorded.
      if (n < 2) continue;
      Bytes answer;
      {
        std::lock_guard l(mu_);
        pmpSeen_.emplace_back(buf, buf + n);
        // Opcode 2 asks for a TCP mapping; whatever else arrives is answered as an address
        // request.
        if (buf[1] == 2) {
          // A mapping answer of 16 bytes, numbers with the high byte first: version 0, opcode 128
          // + 2, the result code, 9 seconds of uptime, the internal port echoed from the request,
          // the mapped port 40000 (0x9c40) and a lifetime of 0x0708, which is 1800 s.
          answer = {0, 130, uint8_t(mapResult_ >> 8), uint8_t(mapResult_), 0, 0, 0, 9, buf[4], buf[5],
                    uint8_t(kPMPMappedPort >> 8), uint8_t(kPMPMappedPort & 0xff), 0, 0, 0x07, 0x08};
        } else {
          // An address answer of 12 bytes; the last four are kPMPExternal.
          answer = {0, addrOpcode_, 0, 0, 0, 0, 0, 9, 198, 51, 100, 77};
        }
      }
      ::sendto(pmp_, answer.data(), answer.size(), 0, reinterpret_cast<sockaddr*>(&from), len);
    }
  }

  int ssdp_ = -1, pmp_ = -1;
  std::unique_ptr<http::Server> http_;
  std::vector<std::thread> threads_;
  // Atomic because the loops read it without holding mu_.
  std::atomic<bool> stop_{false};
  // Guards all the fields below it. The test thread, both UDP loops and the server's threads share
  // them.
  std::mutex mu_;
  std::vector<std::string> answers_;
  std::map<std::string, std::vector<Reply>> routes_;
  uint16_t mapResult_ = 0;
  uint8_t addrOpcode_ = 128;
  std::vector<std::string> ssdpSeen_;
  std::vector<Bytes> pmpSeen_;
  std::vector<Seen> httpSeen_;
};

// The header name is in mixed case here, so every test that finds the gateway also needs header
// names to be matched without regard to case.
std::string SSDPAnswer(const std::string& location) {
  return "HTTP/1.1 200 OK\r\nCACHE-CONTROL: max-age=120\r\nST: urn:schemas-upnp-org:device:InternetGatewayDevice:1\r\n"
         "Location: " + location + "\r\n\r\n";
}

// inner goes in as raw markup and may be empty, which gives a well-formed answer without values;
// that is all an AddPortMapping needs.
std::string SOAPAnswer(const std::string& action, const std::string& inner) {
  return R"(<?xml version="1.0"?><s:Envelope xmlns:s="http://schemas.xmlsoap.org/soap/envelope/"><s:Body><u:)" + action +
         R"(Response xmlns:u=")" + kPPPType + R"(">)" + inner + "</u:" + action + "Response></s:Body></s:Envelope>";
}

class NATNetnsTest : public ::testing::Test {
 protected:
  // A skip or a failed assertion in here keeps the test body from running, but TearDown still
  // runs; it copes because resetting an empty pointer does nothing.
  void SetUp() override {
    if (std::string why = NetnsRig::Unavailable(); !why.empty()) GTEST_SKIP() << why;
    ::unsetenv("KWO_GATEWAY_IPV4");
    rig = std::make_unique<NetnsRig>(2);
    ASSERT_EQ(rig->Error(), "");
    const std::string& home = rig->Name(kHome);
    const std::string& router = rig->Name(kRouter);
    // The rig's 198.18 link becomes the home LAN.
    ASSERT_EQ(NetnsRig::Run({"ip", "-n", home, "addr", "flush", "dev", "kwo0a"}), 0);
    ASSERT_EQ(NetnsRig::Run({"ip", "-n", router, "addr", "flush", "dev", "kwo0b"}), 0);
    ASSERT_EQ(NetnsRig::Run({"ip", "-n", home, "addr", "add", kHomeIP + "/24", "dev", "kwo0a"}), 0);
    ASSERT_EQ(NetnsRig::Run({"ip", "-n", router, "addr", "add", kRouterIP + "/24", "dev", "kwo0b"}), 0);
    ASSERT_EQ(NetnsRig::Run({"ip", "-n", router, "addr", "add", kStrangerIP + "/24", "dev", "kwo0b"}), 0);
    // This route is what the helper finds when it reads the namespace's route table for the
    // NAT-PMP gateway.
    ASSERT_EQ(NetnsRig::Run({"ip", "-n", home, "route", "add", "default", "via", kRouterIP}), 0);
    router_ = std::make_unique<Router>(*rig);
  }
  void TearDown() override {
    // The fakes go first, so their threads and sockets are finished before the rig that holds
    // their namespace.
    router_.reset();
    rig.reset();
  }

  // The usual gateway: the description at /igd/desc.xml, both SOAP actions answered.
  void ServeGateway(const std::string& descTarget = "/igd/desc.xml") {
    router_->SetSSDPAnswers({SSDPAnswer("http://" + kRouterIP + ":5000" + descTarget)});
    router_->Route(descTarget, {{200, kDescription, {{"Content-Type", "text/xml"}}}});
    // Until AnswerSOAP fills this target it answers 404. Calling ServeGateway after AnswerSOAP
    // would wipe the SOAP replies again.
    router_->Route("/igd/ctl/ppp", {});
  }
  // Good for one mapping pass only: the address reply is used up by the first POST, and from then
  // on every POST gets the AddPortMapping reply.
  void AnswerSOAP(const std::string& target) {
    // The GET answers the address, the add answers empty; distinguished by order.
    router_->Route(target, {{200, SOAPAnswer("GetExternalIPAddress", "<NewExternalIPAddress>" + kWANIP +
                                                                        "</NewExternalIPAddress>"), {}},
                            {200, SOAPAnswer("AddPortMapping", ""), {}}});
  }

  // Runs the helper in the home namespace; its one output line. extraEnv entries are NAME=value.
  std::string Helper(std::vector<std::string> args, std::vector<std::string> extraEnv = {}) {
    std::vector<std::string> full = {"ip", "netns", "exec", rig->Name(kHome), ::kwo::testing::BinDir() + "/nat_probe_helper"};
    full.insert(full.end(), args.begin(), args.end());
    // The pointers lead into the strings of full, and those of envp into envText, so neither
    // vector may change between here and the spawn.
    std::vector<char*> argv;
    for (auto& a : full) argv.push_back(a.data());
    argv.push_back(nullptr);
    std::vector<std::string> envText;
    for (char** e = environ; *e != nullptr; e++) {
      // A gateway override inherited from the caller is left out, so the helper sees the variable
      // only when a test passes it in extraEnv.
      if (std::string_view(*e).starts_with("KWO_GATEWAY_IPV4=")) continue;
      envText.emplace_back(*e);
    }
    envText.insert(envText.end(), extraEnv.begin(), extraEnv.end());
    std::vector<char*> envp;
    for (auto& e : envText) envp.push_back(e.data());
    envp.push_back(nullptr);
    int out[2];
    // Close-on-exec keeps both pipe ends out of the child; the copy that adddup2 makes on
    // descriptor 1 does not carry the flag, so standard output alone reaches the pipe.
    if (::pipe2(out, O_CLOEXEC) != 0) return "pipe failed";
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, out[1], 1);
    pid_t pid = -1;
    const int rc = ::posix_spawnp(&pid, "ip", &fa, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&fa);
    ::close(out[1]);
    // The parent's write end is closed by now, so read returns 0 once the helper has ended, and
    // that ends the loop. If the spawn failed, nothing is read and the text stays empty.
    std::string text;
    char buf[4096];
    ssize_t n;
    while (rc == 0 && (n = ::read(out[0], buf, sizeof buf)) > 0) text.append(buf, size_t(n));
    ::close(out[0]);
    // Collects the child so that no zombie is left. Its exit status is not looked at; a test sees
    // a failed helper by its output.
    if (rc == 0) ::waitpid(pid, nullptr, 0);
    while (!text.empty() && text.back() == '\n') text.pop_back();
    return text;
  }

  // Runs fn on a thread inside the home namespace.
  void AtHome(const std::function<void()>& fn) { ASSERT_TRUE(rig->RunIn(kHome, fn)); }

  std::unique_ptr<NetnsRig> rig;
  std::unique_ptr<Router> router_;
};

const auto kLease = std::chrono::milliseconds(1'800'900);  // 1800.9 s: asked for as 1800 s

// The whole UPnP path in one probe: one search, then the description, the address query and the
// add. It is checked from both ends, by the JSON the helper prints and by what the router
// recorded.
TEST_F(NATNetnsTest, UPnPMapsThePortThroughTheGateway) {
  ServeGateway();
  AnswerSOAP("/igd/ctl/ppp");
  const json::Value r = json::Value::parse(Helper({"probe", "0.0.0.0:33444", std::to_string(kLease.count())}));
  EXPECT_EQ(r["success"], true) << r.dump();
  EXPECT_EQ(r["method"], "upnp");
  EXPECT_EQ(r["internal_ip"], kHomeIP);
  EXPECT_EQ(r["listen_port"], 33444);
  const json::Value& m = r["mapping"];
  EXPECT_EQ(m["external_ip"], kWANIP);
  EXPECT_EQ(m["internal_ip"], kHomeIP);
  // The add answer carries no port, so the external port reported is the one that was asked for.
  EXPECT_EQ(m["external_port"], 33444);
  EXPECT_EQ(m["internal_port"], 33444);
  EXPECT_EQ(m["protocol"], "TCP");
  // The nested PPP connection, its relative control URL resolved against the description's URL.
  EXPECT_EQ(m["service_url"], "http://" + kRouterIP + ":5000/igd/ctl/ppp");
  // The gateway field belongs to NAT-PMP results, just as service_url belongs to UPnP ones.
  EXPECT_FALSE(m.contains("gateway"));

  const auto searches = router_->SSDPSeen();
  ASSERT_EQ(searches.size(), 1u);
  EXPECT_EQ(searches[0],
            "M-SEARCH * HTTP/1.1\r\nHOST: 239.255.255.250:1900\r\nMAN: \"ssdp:discover\"\r\nMX: 2\r\n"
            "ST: urn:schemas-upnp-org:device:InternetGatewayDevice:1\r\n\r\n");
  EXPECT_EQ(searches[0].size(), 137u);

  const auto seen = router_->HTTPSeen();
  // Exactly three requests in this order: the external address is asked for before the mapping is
  // added, and the fake's replies are lined up to match.
  ASSERT_EQ(seen.size(), 3u);
  EXPECT_EQ(seen[0].method + " " + seen[0].target, "GET /igd/desc.xml");
  EXPECT_EQ(seen[1].method + " " + seen[1].target, "POST /igd/ctl/ppp");
  EXPECT_EQ(seen[1].soapAction, "\"" + kPPPType + "#GetExternalIPAddress\"");
  EXPECT_EQ(seen[1].body,
            R"(<?xml version="1.0"?><s:Envelope xmlns:s="http://schemas.xmlsoap.org/soap/envelope/" )"
            R"(s:encodingStyle="http://schemas.xmlsoap.org/soap/encoding/"><s:Body><u:GetExternalIPAddress xmlns:u=")" +
                kPPPType + R"("></u:GetExternalIPAddress></s:Body></s:Envelope>)");
  const Seen& add = seen[2];
  EXPECT_EQ(add.method + " " + add.target, "POST /igd/ctl/ppp");
  EXPECT_EQ(add.contentType, "text/xml; charset=\"utf-8\"");
  EXPECT_EQ(add.soapAction, "\"" + kPPPType + "#AddPortMapping\"");
  // Compared as one string, so the order of the arguments counts as well as their values. The
  // lease of 1,800,900 ms appears as 1800, cut to whole seconds.
  EXPECT_EQ(add.body,
            R"(<?xml version="1.0"?><s:Envelope xmlns:s="http://schemas.xmlsoap.org/soap/envelope/" )"
            R"(s:encodingStyle="http://schemas.xmlsoap.org/soap/encoding/"><s:Body><u:AddPortMapping xmlns:u=")" +
                kPPPType +
                R"("><NewRemoteHost></NewRemoteHost><NewExternalPort>33444</NewExternalPort><NewProtocol>TCP</NewProtocol>)"
                R"(<NewInternalPort>33444</NewInternalPort><NewInternalClient>10.77.0.2</NewInternalClient>)"
                R"(<NewEnabled>1</NewEnabled><NewPortMappingDescription>KWO</NewPortMappingDescription>)"
                R"(<NewLeaseDuration>1800</NewLeaseDuration></u:AddPortMapping></s:Body></s:Envelope>)");
  // Once UPnP has succeeded, NAT-PMP is not tried at all.
  EXPECT_TRUE(router_->PMPSeen().empty());
}

TEST_F(NATNetnsTest, DiscoveryFetchesOnlyFromTheAnsweringDeviceWithoutRedirects) {
  // Answers in order: a LOCATION on another host of the LAN, one that redirects, then the same
  // LOCATION twice, whose first fetch fails.
  router_->SetSSDPAnswers({SSDPAnswer("http://" + kStrangerIP + ":5000/igd/desc.xml"),
                           SSDPAnswer("http://" + kRouterIP + ":5000/moved"),
                           SSDPAnswer("http://" + kRouterIP + ":5000/igd/flaky"),
                           SSDPAnswer("http://" + kRouterIP + ":5000/igd/flaky")});
  // The redirect leads to a valid description, so following it would succeed and show up as a GET
  // of /igd/desc.xml.
  router_->Route("/moved", {{302, "", {{"Location", "/igd/desc.xml"}}}});
  router_->Route("/igd/desc.xml", {{200, kDescription, {}}});
  // The first fetch gets 503 and the second 200, so the probe succeeds only if a repeated LOCATION
  // is fetched again after a failure.
  router_->Route("/igd/flaky", {{503, "busy", {}}, {200, kDescription, {}}});
  AnswerSOAP("/igd/ctl/ppp");
  const json::Value r = json::Value::parse(Helper({"probe", kHomeIP + ":33444", std::to_string(kLease.count())}));
  EXPECT_EQ(r["method"], "upnp") << r.dump();
  EXPECT_EQ(r["mapping"]["service_url"], "http://" + kRouterIP + ":5000/igd/ctl/ppp");
  std::vector<std::string> gets;
  for (const auto& s : router_->HTTPSeen()) {
    if (s.method == "GET") gets.push_back(s.host + s.target);
  }
  const std::string at = kRouterIP + ":5000";
  EXPECT_EQ(gets, (std::vector<std::string>{at + "/moved", at + "/igd/flaky", at + "/igd/flaky"}));
}

TEST_F(NATNetnsTest, SOAPAnswers) {
  ServeGateway();
  // The tag mismatch at Bad comes after two complete values. Those are kept, with the blanks
  // around the address trimmed, and the call still succeeds.
  router_->Route("/broken", {{200, "<s:Envelope><s:Body><u:R><NewExternalIPAddress> 192.0.2.1 </NewExternalIPAddress>"
                                   "<NewLeaseDuration>60</NewLeaseDuration><Bad></Worse></u:R>", {}}});
  router_->Route("/fail", {{500, "<s:Envelope/>", {}}});
  // The client is created inside the lambda, so the connections it opens belong to the home
  // namespace. No route table is read here, so a thread is enough and no helper process is needed.
  AtHome([&] {
    httpclient::Client client;
    auto got = upnpSOAP(client, "http://" + kRouterIP + ":5000/broken", kIPType, "GetExternalIPAddress", {});
    ASSERT_TRUE(got) << got.error().message();
    EXPECT_EQ(*got, (std::map<std::string, std::string>{{"NewExternalIPAddress", "192.0.2.1"},
                                                         {"NewLeaseDuration", "60"}}));
    auto failed = upnpSOAP(client, "http://" + kRouterIP + ":5000/fail", kIPType, "AddPortMapping", {});
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().message(), "soap http 500 Internal Server Error");
  });
}

TEST_F(NATNetnsTest, NATPMPWithoutAGatewayDevice) {
  // No SSDP answer: after the discovery window the gateway of the home route table is asked.
  const json::Value r = json::Value::parse(Helper({"probe", "0.0.0.0:33444", std::to_string(kLease.count())}));
  EXPECT_EQ(r["success"], true) << r.dump();
  EXPECT_EQ(r["method"], "nat-pmp");
  EXPECT_EQ(r["internal_ip"], kHomeIP);
  const json::Value& m = r["mapping"];
  EXPECT_EQ(m["gateway"], kRouterIP);
  EXPECT_EQ(m["external_ip"], kPMPExternal);
  // The gateway may grant another port than the one requested; the result holds the granted one,
  // while internal_port stays 33444.
  EXPECT_EQ(m["external_port"], kPMPMappedPort);
  EXPECT_EQ(m["internal_port"], 33444);
  EXPECT_FALSE(m.contains("service_url"));
  const auto pmp = router_->PMPSeen();
  // The mapping is requested first and the external address second.
  ASSERT_EQ(pmp.size(), 2u);
  EXPECT_EQ(pmp[0], (Bytes{0, 2, 0, 0, 0x82, 0xa4, 0x82, 0xa4, 0, 0, 0x07, 0x08}));  // 33444, 1800 s
  EXPECT_EQ(pmp[1], (Bytes{0, 0}));

  struct Case {
    uint16_t mapResult;
    uint8_t addrOpcode;
    std::string want;
  } cases[] = {{2, 128, "error: nat-pmp map failed"}, {0, 129, "error: nat-pmp extip failed"}};
  // Result code 2 fails the mapping step. With 129 the mapping is accepted, but the address answer
  // has the wrong opcode, since 128 is expected. The natpmp mode goes straight to the gateway,
  // without waiting for discovery.
  for (const auto& c : cases) {
    router_->SetPMP(c.mapResult, c.addrOpcode);
    EXPECT_EQ(Helper({"natpmp", kHomeIP, "33444", "60000"}), c.want);
  }
  // The route table gives the gateway; the environment variable overrides it.
  EXPECT_EQ(Helper({"gateway"}), kRouterIP);
  // The blanks around the value are trimmed.
  EXPECT_EQ(Helper({"gateway"}, {"KWO_GATEWAY_IPV4= 10.77.0.3 "}), kStrangerIP);
}

// The Net value names the subdirectory that the mapping file is written to, so the tests below
// look for natnet under the state directory.
params::ChainParams NATParams() {
  params::ChainParams p;
  p.Net = "natnet";
  return p;
}

TEST_F(NATNetnsTest, MappingTargetOfTheListenAddress) {
  params::ChainParams p = NATParams();
  struct Case {
    std::string listen;
    bool on;
    std::string want;  // "ip:port", empty for none
  } cases[] = {
      {"0.0.0.0:0", true, ""},
      {"0.0.0.0:33444", true, kHomeIP + ":33444"},
      {"gateway.example:33444", true, kHomeIP + ":33444"},
      {"127.0.0.1:33444", true, kHomeIP + ":33444"},
      {"192.0.2.5:70000", true, "192.0.2.5:65535"},
      {"0.0.0.0:x", true, ""},
      {"nohost", true, ""},
      {"0.0.0.0:33444", false, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.listen);
    auto n = NewNode(&p, nullptr, nullptr, c.listen, "", {}, 0);
    n->SetAutoNATMapping(c.on);
    // The home address is looked up in the calling thread's namespace, so the call has to be made
    // from there.
    AtHome([&] {
      auto t = n->natMappingTarget();
      EXPECT_EQ(t ? t->first + ":" + std::to_string(t->second) : "", c.want);
    });
  }
}

TEST_F(NATNetnsTest, PassStoresWritesAndLearnsTheSelfAddress) {
  ServeGateway();
  AnswerSOAP("/igd/ctl/ppp");
  kwo::testing::TempDir dir;
  params::ChainParams p = NATParams();
  auto n = NewNode(&p, nullptr, nullptr, "", "", {}, 0);
  n->SetNATStateDir(dir.path());
  std::chrono::nanoseconds wait{};
  AtHome([&] { wait = n->natMappingPass(kHomeIP, 33444); });
  // A pass returns how long to wait before the next one: 15 minutes after success, five after a
  // failure.
  EXPECT_EQ(wait, std::chrono::minutes(15));
  natMappingInfo cur;
  {
    // The record is copied under natMu, and the block lets go of the lock before the node is
    // called again below.
    NodeLock lock(n->natMu);
    cur = n->natCurrent;
  }
  EXPECT_EQ(cur.ExternalIP, kWANIP);
  EXPECT_EQ(cur.ServiceURL, "http://" + kRouterIP + ":5000/igd/ctl/ppp");
  EXPECT_TRUE(n->isSelfAddr(kWANIP + ":33444"));
  EXPECT_FALSE(n->isSelfAddr(kWANIP + ":1")) << "another node behind the same router";

  const std::string path = dir / "natnet/nat_mapping_cache.json";
  std::ifstream in(path);
  const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // The file holds the same record as memory, indented by two spaces and with nothing after it.
  EXPECT_EQ(text, json::MarshalIndent(cur.ToJSON(), "", "  "));
  EXPECT_NE(text.find("\n  \"external_ip\": \"203.0.113.9\""), std::string::npos) << text;
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0644u);
  ASSERT_EQ(::stat((dir / "natnet").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0755u);
  // Only the file itself: the temporary file was renamed over it.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir / "natnet"), std::filesystem::directory_iterator()), 1);
}

TEST_F(NATNetnsTest, FailedPassWaitsFiveMinutesAndWritesNothing) {
  // No SSDP answer, and a gateway that does not speak NAT-PMP.
  ::setenv("KWO_GATEWAY_IPV4", kStrangerIP.c_str(), 1);
  kwo::testing::TempDir dir;
  params::ChainParams p = NATParams();
  auto n = NewNode(&p, nullptr, nullptr, "", "", {}, 0);
  n->SetNATStateDir(dir.path());
  std::chrono::nanoseconds wait{};
  AtHome([&] { wait = n->natMappingPass(kHomeIP, 33444); });
  ::unsetenv("KWO_GATEWAY_IPV4");
  EXPECT_EQ(wait, std::chrono::minutes(5));
  // Not even the network's directory is created when there is no mapping to store.
  EXPECT_FALSE(std::filesystem::exists(dir / "natnet"));
  NodeLock lock(n->natMu);
  EXPECT_EQ(n->natCurrent.Protocol, "");
}

TEST_F(NATNetnsTest, LoopEndsOnTheStopSignal) {
  ServeGateway();
  AnswerSOAP("/igd/ctl/ppp");
  params::ChainParams p = NATParams();
  auto n = NewNode(&p, nullptr, nullptr, "", "", {}, 0);
  // Stopped before it starts: no pass at all.
  Context stopped = Context::WithCancel(Context::Background());
  stopped.Cancel();
  // Runs to its end on a signal that is already cancelled, so the loop must look at the signal
  // before its first pass.
  AtHome([&] { n->natMappingLoop(kHomeIP, 33444, stopped); });
  EXPECT_TRUE(router_->SSDPSeen().empty());
  // Running: one pass, then the 15 min wait, which the stop signal ends.
  Context stop = Context::WithCancel(Context::Background());
  // Needs a thread of its own, since the loop does not return until the signal comes and the test
  // has to send it meanwhile.
  std::thread loop([&] { AtHome([&] { n->natMappingLoop(kHomeIP, 33444, stop); }); });
  // Three requests make one full pass: description, address query and add.
  EXPECT_TRUE(WaitUntil([&] { return router_->HTTPSeen().size() == 3; }));
  stop.Cancel();
  // Returns promptly only because the cancel cuts the 15-minute wait short.
  loop.join();
  NodeLock lock(n->natMu);
  EXPECT_EQ(n->natCurrent.ExternalIP, kWANIP);
}

// Outside the fixture because it must have no LAN: a rig of one namespace, with no veth and no
// router.
TEST(NATLoopbackOnlyTest, NoPrivateAddressInANamespaceWithOnlyLoopback) {
  if (std::string why = NetnsRig::Unavailable(); !why.empty()) GTEST_SKIP() << why;
  NetnsRig rig(1);
  ASSERT_EQ(rig.Error(), "");
  ASSERT_TRUE(rig.RunIn(0, [] {
    EXPECT_EQ(localPrivateIPv4(), "");
    // The blanks around the address are trimmed and port 70000 is cut to 65535 before the missing
    // interface ends the probe.
    const NATProbeResult r = ProbeNAT(" 0.0.0.0:70000 ", std::chrono::minutes(30));
    // A failed probe still prints a mapping object with its zero values, an unset time appearing
    // as year 1, while empty strings such as internal_ip are left out.
    EXPECT_EQ(json::Marshal(r.ToJSON()),
              R"({"listen_port":65535,"success":false,"mapping":{"external_port":0,"internal_port":0,"protocol":"",)"
              R"("expires_at":"0001-01-01T00:00:00Z"},"error":"no private IPv4 interface detected"})");
  }));
}

}  // namespace
