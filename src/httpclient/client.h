// Outbound HTTP: one request per call, bounded in time and size, cancellable through a Context.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/mutex.h"
#include "base/thread_annotations.h"
#include "net/addr.h"

namespace kwo::httpclient {

inline const ErrorId ErrReplyTooLarge{"http reply exceeds the size limit"};
inline const ErrorId ErrTimeout{"http exchange timed out"};
inline const ErrorId ErrTransport{"http transport error"};

struct Request {
  std::string method = "GET";
  std::string url;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  // Redirects are refused unless a caller asks for them: a node or webhook target must not be able
  // to steer the request elsewhere.
  bool followRedirects = false;
  // How many redirects are followed at most when they are.
  long maxRedirects = 5;
};

struct Response {
  long status = 0;
  // The final response's status line after the protocol word, as sent: "503 Service Unavailable".
  std::string statusLine;
  // The final response's header fields in the order received, names as sent.
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;

  // The first value of a header, names compared without letter case; empty when absent.
  std::string Header(std::string_view name) const;
};

struct Options {
  // Covers the whole exchange: connecting, sending and reading the complete reply.
  std::chrono::milliseconds timeout{std::chrono::seconds(10)};
  size_t maxReplyBytes = size_t{64} << 20;
  // Past maxReplyBytes the reply is cut there and the exchange still succeeds (the status
  // decides), instead of failing with ErrReplyTooLarge: for callers that discard the body.
  bool truncateReply = false;
  // Ignore the proxy variables of the environment: the request goes straight to its target.
  bool noProxy = false;
  // Asked for every address a connection is about to be opened to, after name resolution, so a
  // name that resolves differently later cannot slip past. A refusal fails the exchange with that
  // error and no connection is made.
  std::function<Status(const net::IP&)> allowAddress = nullptr;
};

// Safe for concurrent use. Transfer handles are pooled, so keep-alive connections are reused across
// calls instead of a new connection per call.
class Client {
 public:
  explicit Client(Options opts = {});
  ~Client();
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  const Options& options() const { return opts_; }

  // One exchange. A non-2xx status is not an error; a transport failure, the time-out, an oversized
  // reply or the end of ctx is.
  Result<Response> Do(const Context& ctx, const Request& req);

 private:
  struct Slot;
  Slot* take();
  void give(Slot* s);

  Options opts_;
  Mutex mu_;
  std::vector<Slot*> idle_ GUARDED_BY(mu_);
};

}  // namespace kwo::httpclient
