// A webhook receiver on the real HTTP server layer at 127.0.0.1 on an ephemeral port. Replies are
// scripted (status, delay, body size; the last one repeats); every request is recorded with its
// headers and body, and the raw bytes of every connection are kept, so tests can read the header
// lines exactly as they were sent.
#pragma once

#include <chrono>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "base/mutex.h"
#include "base/thread_annotations.h"
#include "http/server.h"

namespace kwo::product::testing {

struct ReceiverReply {
  int status = 204;
  std::chrono::milliseconds delay{0};
  size_t bodyBytes = 0;   // a body of this many 'x'
  std::string location{};  // a "Location" header when not empty
};

struct ReceivedWebhook {
  std::string target;
  std::map<std::string, std::string> headers;  // the X-Kwo-* headers and Content-Type
  std::string body;
};

class WebhookReceiver {
 public:
  WebhookReceiver();
  ~WebhookReceiver();
  WebhookReceiver(const WebhookReceiver&) = delete;
  WebhookReceiver& operator=(const WebhookReceiver&) = delete;

  // "http://127.0.0.1:<port>" + path.
  std::string URL(const std::string& path = "/hook") const;
  void Script(std::vector<ReceiverReply> replies) EXCLUDES(mu_);
  std::vector<ReceivedWebhook> Requests() const EXCLUDES(mu_);
  // The header lines of every request head received so far, as sent ("Name: value").
  std::vector<std::string> RawHeaderLines() const EXCLUDES(mu_);

 private:
  class Recording;
  http::Response handle(http::Request& r) EXCLUDES(mu_);

  mutable Mutex mu_;
  std::vector<ReceiverReply> script_ GUARDED_BY(mu_);
  size_t served_ GUARDED_BY(mu_) = 0;
  std::vector<ReceivedWebhook> requests_ GUARDED_BY(mu_);
  std::shared_ptr<std::string> raw_ GUARDED_BY(mu_);
  std::unique_ptr<http::Server> server_;
};

}  // namespace kwo::product::testing
