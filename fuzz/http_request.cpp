// Raw bytes as one client connection to the HTTP layer: request heads, fixed and chunked bodies,
// pipelined requests and bodies over the ceiling, streamed answers and a peer that is gone while
// its handler runs. Whatever arrives, every reply is a whole HTTP response, no body handed to the
// handler exceeds the ceiling, a body is read once, a failed stream write ends the request's
// context and the context always ends with the answer.
#include <memory>
#include <string>
#include <vector>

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
  std::vector<Context> contexts;
  http::Handler handler = [&](http::Request& r) -> http::Response {
    ++calls;
    FUZZ_CHECK(!r.Method().empty());
    contexts.push_back(r.Ctx());
    FUZZ_CHECK(!r.Ctx().Done());
    if (r.Target().starts_with("/stream")) {
      // Pieces flushed one by one; the server adds the last chunk.
      http::Stream& s = r.StartStream(200, {{"Content-Type", "text/plain"}});
      FUZZ_CHECK(&r.StartStream(500, {}) == &s);
      for (const char* piece : {"one", "two", "three"}) {
        s.Write(piece);
        FUZZ_CHECK(s.Flush() || r.Ctx().Done());
      }
      s.Write("unflushed");
      return http::Response{.status = 500, .headers = {}, .body = "ignored"};
    }
    if (r.Target().starts_with("/gone")) {
      // The peer goes away while the handler runs: a stream write fails and ends the context.
      if (!r.ReadBody()) return http::Response{.status = 400, .headers = {}, .body = {}};
      http::Stream& s = r.StartStream(200, {});
      conn->Close();
      s.Write("late");
      if (s.Flush()) {
        FUZZ_CHECK(r.Method() == "HEAD");  // nothing is sent after the head of a HEAD answer
      } else {
        FUZZ_CHECK(r.Ctx().Done() && !s.Err());
      }
      return {};
    }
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
  for (const Context& c : contexts) FUZZ_CHECK(c.Done());

  const Bytes& out = conn->Written();
  const std::string_view text(reinterpret_cast<const char*>(out.data()), out.size());
  if (!text.empty()) FUZZ_CHECK(text.starts_with("HTTP/1."));
  // Something written means a complete reply head; nothing is written without a request head.
  FUZZ_CHECK(text.empty() || text.find("\r\n\r\n") != std::string_view::npos);
  return 0;
}
