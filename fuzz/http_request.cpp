// Raw bytes as one client connection to the HTTP layer: request heads, fixed and chunked bodies,
// pipelined requests and bodies over the ceiling. Whatever arrives, every reply is a whole HTTP
// response, no body handed to the handler exceeds the ceiling and a body is read once.
#include <memory>
#include <string>

#include "fuzz.h"
#include "http/server.h"
#include "net/conn.h"

using namespace kwo;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  http::Options opts;
  opts.maxBody = 512;
  opts.maxHeaderBytes = 1024;
  auto conn = std::make_shared<net::BufferConn>(fuzz::Input(data, size));
  size_t calls = 0;
  http::Handler handler = [&](http::Request& r) -> http::Response {
    ++calls;
    FUZZ_CHECK(!r.Method().empty());
    if (r.Target().starts_with("/refuse")) return http::Response{.status = 401, .headers = {}, .body = {}};
    if (r.Target().starts_with("/take")) {
      auto t = r.TakeOver();
      FUZZ_CHECK(t.conn.get() == conn.get());
      return {};
    }
    auto body = r.ReadBody();
    if (!body) {
      FUZZ_CHECK(body.error().Is(http::ErrBodyTooLarge) || body.error().Is(http::ErrBodyRead));
      return http::Response{.status = 400, .headers = {}, .body = {}};
    }
    FUZZ_CHECK(body->size() <= opts.maxBody);
    // A second call gives the same body without reading again.
    auto again = r.ReadBody();
    FUZZ_CHECK(again && *again == *body);
    return http::Response{.status = 200, .headers = {{"X-Len", std::to_string(body->size())}}, .body = *body};
  };
  http::ServeConn(conn, handler, opts);

  const Bytes& out = conn->Written();
  const std::string_view text(reinterpret_cast<const char*>(out.data()), out.size());
  if (!text.empty()) FUZZ_CHECK(text.starts_with("HTTP/1."));
  // Something written means a complete reply head; nothing is written without a request head.
  FUZZ_CHECK(text.empty() || text.find("\r\n\r\n") != std::string_view::npos);
  return 0;
}
