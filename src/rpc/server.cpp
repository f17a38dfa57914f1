#include "rpc/server.h"

#include <charconv>
#include <cstdint>

#include "base/console.h"
#include "base/strings.h"
#include "net/addr.h"
#include "rpc/methods.h"

namespace kwo::rpc {

namespace {

http::Response Empty(int status) { return http::Response{.status = status, .headers = {}, .body = {}}; }

bool EqualFold7Bearer(std::string_view h) {
  static constexpr std::string_view kBearer = "bearer ";
  if (h.size() < kBearer.size()) return false;
  for (size_t i = 0; i < kBearer.size(); ++i) {
    char c = h[i];
    if (c >= 'A' && c <= 'Z') c = char(c - 'A' + 'a');
    if (c != kBearer[i]) return false;
  }
  return true;
}

// Whether the call announces a body of at most 4 KiB (a chunked one never counts as small).
bool smallBody(const http::Request& r) {
  const std::string len = r.Header("Content-Length");
  uint64_t n = 0;
  const auto [end, ec] = std::from_chars(len.data(), len.data() + len.size(), n);
  return ec == std::errc() && end == len.data() + len.size() && !len.empty() && n <= 4096 &&
         !r.HasHeader("Transfer-Encoding");
}

}  // namespace

std::unique_ptr<Server> New(std::string addr, chain::Chain* ch, mempool::Mempool* mp, mempool::MempoolV21* mp21,
                            store::DB* db, std::string token) {
  auto s = std::make_unique<Server>();
  s->Chain = ch;
  s->DB = db;
  s->Addr = std::move(addr);
  s->Token = std::string(TrimSpace(token));
  s->ReadOnly = s->Token.empty();
  s->MP = mp;
  s->MP21 = mp21;
  return s;
}

Server::~Server() { Stop(); }

bool isLoopbackAddr(std::string_view addr) {
  auto hp = net::SplitHostPort(addr);
  if (!hp) return false;
  if (auto ip = net::ParseIP(hp->host)) return ip->IsLoopback();
  return hp->host == "localhost";
}

Status Server::Start() {
  if (TrimSpace(Addr).empty()) return Fail(ErrAddrEmpty);
  const bool loopback = isLoopbackAddr(Addr);
  if (ReadOnly && !loopback && !AllowPublicReadOnly) return Fail(ErrReadOnlyNonLoopback);
  auto listener = http::ListenTCP(Addr);
  if (!listener) return Fail(listener.error());
  if (!ReadOnly && !loopback) {
    // The token crosses the network in clear text; say so once, without the token.
    console::Linef("rpc warning addr=%s token sent without TLS", Addr);
  }
  http::Options opts = httpOptions;
  // Every call begins on the event loop: refusals, malformed calls and the methods that answer from
  // memory cost no handoff to another thread; any other call goes to the pool (dispatch).
  if (!opts.quickRoute) opts.quickRoute = [](std::string_view, std::string_view) { return true; };
  httpSrv = std::make_unique<http::Server>([this](http::Request& r) { return handle(r); }, std::move(opts));
  httpSrv->Start(std::move(*listener));
  return {};
}

void Server::Stop() {
  if (httpSrv) httpSrv->Stop();
}

std::string Server::ListenAddr() const { return httpSrv ? httpSrv->Addr() : std::string(); }

bool Server::authOK(const http::Request& r) const {
  if (ReadOnly) return true;
  std::string candidate;
  const std::string auth = r.Header("Authorization");
  if (EqualFold7Bearer(auth)) candidate = std::string(TrimSpace(std::string_view(auth).substr(7)));
  if (candidate.empty()) candidate = std::string(TrimSpace(r.Header("X-RPC-Token")));
  if (candidate.empty() || candidate.size() != Token.size()) return false;
  // Every byte is compared, so the time taken says nothing about where a guess went wrong.
  uint8_t acc = 0;
  for (size_t i = 0; i < Token.size(); ++i) acc |= uint8_t(candidate[i] ^ Token[i]);
  return acc == 0;
}

http::Response Server::write(std::string_view id, const json::Value* result, const RpcErr* err) {
  return http::Response{.status = 200,
                        .headers = {{"Content-Type", "application/json"}},
                        .body = EncodeReply(id, result, err)};
}

http::Response Server::handle(http::Request& r) {
  if (r.Method() != "POST") return Empty(405);
  if (!authOK(r)) return Empty(401);
  // Without a token any web page the user opens could drive the server from the browser; a browser
  // always names the page's origin, other clients need not.
  if (ReadOnly && r.HasHeader("Origin")) return Empty(403);
  // The loop reads and parses only small calls (a tip read is one): a large body is read and
  // parsed once, on the pool.
  if (r.OnLoop() && !smallBody(r)) return http::ToPool();
  auto body = r.ReadBody();
  if (!body) return Empty(400);
  auto req = ParseRequest(*body);
  if (!req) {
    const RpcErr err{kParseError, "parse error"};
    return write("null", nullptr, &err);
  }
  if (req->jsonrpc != "2.0") {
    const RpcErr err{kInvalidRequest, "invalid request"};
    return write(req->id, nullptr, &err);
  }
  return dispatch(*req, r.OnLoop());
}

http::Response Server::dispatch(const RpcReq& req, bool onLoop) {
  const Method* m = FindMethod(req.method);
  if (ReadOnly && (m == nullptr || !m->readOnly)) {
    // A writing call is told how to allow it; a name the node does not know gets the bare refusal.
    const RpcErr err{kMethodNotFound, m == nullptr ? std::string(kReadOnlyRefusal) : std::string(kReadOnlyWriteRefusal)};
    return write(req.id, nullptr, &err);
  }
  if (m == nullptr || m->fn == nullptr) {
    const RpcErr err{kMethodNotFound, "method not found"};
    return write(req.id, nullptr, &err);
  }
  if (onLoop) {
    std::optional<Reply> now;
    if (m->now != nullptr) now = m->now(*this, Params(req.params));
    if (!now) return http::ToPool();
    if (!*now) return write(req.id, nullptr, &now->error());
    return write(req.id, &**now, nullptr);
  }
  if (const TextMethodFn text = FindTextMethod(req.method)) {
    http::Response w{.status = 200, .headers = {{"Content-Type", "application/json"}}, .body = {}};
    AppendResultHead(&w.body, req.id);
    if (auto r = text(*this, Params(req.params), &w.body); !r) return write(req.id, nullptr, &r.error());
    w.body += kReplyTail;
    return w;
  }
  const Reply reply = m->fn(*this, Params(req.params));
  if (!reply) return write(req.id, nullptr, &reply.error());
  return write(req.id, &*reply, nullptr);
}

}  // namespace kwo::rpc
