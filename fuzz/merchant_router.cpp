// One client connection to the merchant front: method, path, query, headers and body of each
// request go through the server layer, the multiplexer, the rate limit, the host and origin gate
// and the route handlers, over a service on a temporary store (made once per run) whose node is a
// closed loopback port. The service's clock moves a window ahead per input, so no input starts
// with spent buckets. Whatever arrives: every reply is a whole HTTP response, and every reply
// that says it is JSON is one indented JSON value with a closing newline.
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "base/timefmt.h"
#include "fuzz.h"
#include "http/server.h"
#include "net/conn.h"
#include "product/service/service.h"
#include "product/store/ids.h"
#include "product/web/auth.h"
#include "product/web/front.h"

using namespace kwo;

namespace {

struct World {
  ManualClock clock{std::chrono::system_clock::time_point(std::chrono::seconds(1767323045))};
  std::unique_ptr<product::service::Service> svc;
  std::unique_ptr<product::web::Front> front;
  http::Handler handler;
  std::string ownerID, sessionID;
};

// A console owner whose session the seeds present, so the console routes read their bodies
// instead of stopping at the login gate.
constexpr std::string_view kConsoleToken = "fuzz-console-session";

void addConsoleOwner(World& wd) {
  auto& st = wd.svc->Store();
  const auto now = wd.clock.Now();
  product::store::Merchant m{product::store::newID("mrc"), "Fuzz Shop", "active", now, now};
  FUZZ_CHECK(st.CreateMerchant(m).has_value());
  product::store::User u;
  u.ID = product::store::newID("usr");
  u.MerchantID = m.ID;
  u.Email = "owner@merchant.example";
  u.DisplayName = u.Email;
  u.Role = "owner";
  u.State = "active";
  u.CreatedAt = u.UpdatedAt = now;
  FUZZ_CHECK(st.CreateUser(u, "00", "00", "").has_value());
  product::store::UserSession s;
  s.ID = product::store::newID("sess");
  s.UserID = u.ID;
  s.MerchantID = m.ID;
  s.State = "active";
  s.CreatedAt = s.LastSeenAt = s.StepUpAt = now;
  s.ExpiresAt = now + std::chrono::hours(12);
  FUZZ_CHECK(st.CreateSession(s, product::web::hashSecret(kConsoleToken)).has_value());
  wd.ownerID = u.ID;
  wd.sessionID = s.ID;
}

World& world() {
  static World* w = [] {
    auto* wd = new World;
    static std::string dir = fuzz::MakeScratchFile("merchant-router");
    ::unlink(dir.c_str());
    // The store's directory goes with the process (the database stays open until then).
    std::atexit([] {
      std::error_code ec;
      std::filesystem::remove_all(dir, ec);
    });
    product::service::Config c;
    c.DBPath = dir + "/merchantd.sqlite";
    c.WalletsRoot = dir + "/wallets";
    c.RPCURL = "http://127.0.0.1:1";
    c.RPCTimeout = std::chrono::seconds(1);
    c.ListenAddr = "127.0.0.1:0";
    c.DataEncryptionKey = std::string(64, 'c');
    c.AdminToken = "fuzz-admin-token";
    c.ScannerToken = "fuzz-scanner-token";
    c.AllowedHosts = "merchant.example";
    c.clock = &wd->clock;
    auto s = product::service::NewService(c);
    FUZZ_CHECK(s.has_value());
    wd->svc = std::move(*s);
    wd->front = std::make_unique<product::web::Front>(*wd->svc);
    // The event stream answers until its client goes away, which a buffer never does: its requests
    // stop here (its own tests drive it over sockets).
    wd->handler = [inner = wd->front->Handler()](http::Request& r) -> http::Response {
      if (r.Path() == "/api/v1/stream") {
        http::Response w;
        w.status = 204;
        return w;
      }
      return inner(r);
    };
    addConsoleOwner(*wd);
    return wd;
  }();
  return *w;
}

// Each reply in the written bytes: its head, then its body by Content-Length.
void checkReplies(std::string_view out) {
  while (!out.empty()) {
    FUZZ_CHECK(out.starts_with("HTTP/1."));
    const size_t end = out.find("\r\n\r\n");
    FUZZ_CHECK(end != std::string_view::npos);
    const std::string_view head = out.substr(0, end + 2);
    out.remove_prefix(end + 4);
    size_t len = 0;
    bool json = false;
    for (size_t at = head.find("\r\n"); at + 2 < head.size(); at = head.find("\r\n", at + 2)) {
      const std::string_view line = head.substr(at + 2, head.find("\r\n", at + 2) - at - 2);
      if (line.starts_with("Content-Length: ")) len = std::stoul(std::string(line.substr(16)));
      if (line == "Content-Type: application/json") json = true;
    }
    // A reply to HEAD announces a length it does not send; what follows is then the next head.
    if (len > out.size() || (len > 0 && out.substr(0, len).starts_with("HTTP/1."))) len = 0;
    const std::string_view body = out.substr(0, len);
    out.remove_prefix(len);
    if (json && !body.empty()) {
      FUZZ_CHECK(body.ends_with("\n"));
      FUZZ_CHECK(!nlohmann::json::parse(body, nullptr, false).is_discarded());
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  World& w = world();
  w.clock.Advance(std::chrono::seconds(61));
  // A fresh step-up for every input, and the owner active again should an input have locked it
  // (a revoked session stays revoked: later inputs then meet the login gate).
  (void)w.svc->Store().UpdateUserState(w.ownerID, "active");
  (void)w.svc->Store().TouchSession(w.sessionID, w.clock.Now() + std::chrono::hours(12), w.clock.Now());
  http::Options opts;
  opts.maxBody = 16u << 20;
  auto conn = std::make_shared<net::BufferConn>(fuzz::Input(data, size), "127.0.0.1:40000");
  http::ServeConn(conn, w.handler, opts);
  const Bytes& out = conn->Written();
  checkReplies(std::string_view(reinterpret_cast<const char*>(out.data()), out.size()));
  return 0;
}
