// A trusted-proxy list, a peer address and a request head from the input: the client IP, the
// session cookie and the bearer token the merchant service would read from them. The client IP is
// the peer's host unless the peer is a trusted proxy, and then only a canonical address from the
// forwarded chain; a token is never padded with blanks; a cookie value never spans two cookies.
#include <cstdlib>
#include <string>

#include "base/strings.h"
#include "fuzz.h"
#include "http/server.h"
#include "net/addr.h"
#include "net/conn.h"
#include "product/web/answer.h"
#include "product/web/client.h"

using namespace kwo;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string in(reinterpret_cast<const char*>(data), size);
  const size_t a = in.find('\n');
  if (a == std::string::npos) return 0;
  const size_t b = in.find('\n', a + 1);
  if (b == std::string::npos) return 0;
  const std::string trusted = in.substr(0, a);
  const std::string peer = in.substr(a + 1, b - a - 1);
  if (trusted.find('\0') != std::string::npos) return 0;
  ::setenv("KWO_TRUSTED_PROXY_CJDRS", trusted.c_str(), 1);

  const std::string raw = "GET / HTTP/1.1\r\n" + in.substr(b + 1) + "\r\n\r\n";
  auto conn = std::make_shared<net::BufferConn>(ByteSpan(reinterpret_cast<const uint8_t*>(raw.data()), raw.size()),
                                                peer);
  http::Options opts;
  opts.maxHeaderBytes = 4096;
  http::ServeConn(conn, [&](http::Request& r) -> http::Response {
    const std::string ip = product::web::requestIP(r);
    const std::string direct = product::web::remoteIPOnly(r);
    const bool viaProxy = product::web::requestFromTrustedProxy(r);
    if (!viaProxy) FUZZ_CHECK(ip == direct);
    if (ip != direct) {
      auto parsed = net::ParseIP(ip);
      FUZZ_CHECK(parsed && parsed->String() == ip);
    }

    const std::string token = product::web::subtleToken(r);
    FUZZ_CHECK(TrimSpace(token) == token);
    const std::string key(TrimSpace(r.Header("X-API-Key")));
    if (!key.empty()) FUZZ_CHECK(token == key);

    if (auto cookie = r.Cookie("kwo_dashboard_session")) FUZZ_CHECK(cookie->find(';') == std::string::npos);
    return {};
  }, opts);
  return 0;
}
