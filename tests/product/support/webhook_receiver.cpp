/*
 * Runs an HTTP server on an ephemeral loopback port that answers from a script and keeps both the
 * parsed requests and the raw bytes behind them. The listener is wrapped so that an accepted
 * connection becomes a TeeConn, which hands incoming bytes to a sink that appends them to one
 * shared string. The server then calls handle, which records the request and picks its reply under
 * the same mutex. Tests get copies, so they can look while the server is still running.
 */
#include "product/support/webhook_receiver.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <thread>

#include "net/layer.h"

namespace kwo::product::testing {

namespace {

// Hands every byte a connection reads to a sink as well. The server's loop reads the socket itself
// and passes the bytes through this layer, which changes none of them.
class TeeConn : public net::Conn, public net::MemoryLayer {
 public:
  TeeConn(std::unique_ptr<net::Conn> inner, std::function<void(std::string_view)> sink)
      : inner_(std::move(inner)), sink_(std::move(sink)) {}
  Result<size_t> Read(std::span<uint8_t> buf) override {
    // Bytes waiting in in_ went to the sink in Feed already, so they are handed out from here
    // without being recorded again.
    if (!in_.empty()) return Unseal(buf);
    auto n = inner_->Read(buf);
    // Only the first n bytes of buf were filled by this read; a failed or empty read records
    // nothing.
    if (n && *n > 0) sink_(std::string_view(reinterpret_cast<const char*>(buf.data()), *n));
    return n;
  }
  Status Write(ByteSpan b) override { return inner_->Write(b); }
  void Close() override { inner_->Close(); }
  void SetReadDeadline(net::Deadline d) override { inner_->SetReadDeadline(d); }
  void SetWriteDeadline(net::Deadline d) override { inner_->SetWriteDeadline(d); }
  std::string RemoteAddr() const override { return inner_->RemoteAddr(); }
  std::string LocalAddr() const override { return inner_->LocalAddr(); }
  int PollFd() const override { return inner_->PollFd(); }

  void Feed(ByteSpan raw) override {
    sink_(std::string_view(reinterpret_cast<const char*>(raw.data()), raw.size()));
    in_.insert(in_.end(), raw.begin(), raw.end());
  }
  bool CanStep() override { return true; }
  // The layer has no handshake of its own, so there is nothing to do before data flows.
  Result<bool> StepHandshake() override { return true; }
  Result<size_t> Ready() override { return in_.size(); }
  // Moves at most out.size() bytes from the front: with 10 held and room for 4, it copies 4 and
  // keeps 6. With nothing held it returns 0.
  Result<size_t> Unseal(std::span<uint8_t> out) override {
    const size_t n = std::min(out.size(), in_.size());
    std::copy_n(in_.begin(), n, out.begin());
    in_.erase(in_.begin(), in_.begin() + std::ptrdiff_t(n));
    return n;
  }
  Status Seal(ByteSpan plain) override {
    out_.insert(out_.end(), plain.begin(), plain.end());
    return Ok();
  }
  // The view points into out_, so a later Seal or Consume can invalidate it.
  ByteSpan Outgoing() override { return ByteSpan(out_); }
  // n must not exceed what Outgoing showed, as the range is erased unchecked.
  void Consume(size_t n) override { out_.erase(out_.begin(), out_.begin() + std::ptrdiff_t(n)); }
  size_t Held() override { return in_.size() + out_.size(); }
  size_t StateToMake() override { return 0; }
  void EndOrderly() override {}

 private:
  std::unique_ptr<net::Conn> inner_;
  std::function<void(std::string_view)> sink_;
  Bytes in_, out_;
};

}  // namespace

class WebhookReceiver::Recording : public http::Listener {
 public:
  Recording(std::unique_ptr<http::Listener> inner, std::function<void(std::string_view)> sink)
      : inner_(std::move(inner)), sink_(std::move(sink)) {}
  Result<std::unique_ptr<net::Conn>> Accept() override {
    auto c = inner_->Accept();
    // A failed accept goes back unchanged, since there is no connection to wrap.
    if (!c) return c;
    return std::unique_ptr<net::Conn>(std::make_unique<TeeConn>(std::move(*c), sink_));
  }
  void Close() override { inner_->Close(); }
  std::string Addr() const override { return inner_->Addr(); }

 private:
  std::unique_ptr<http::Listener> inner_;
  std::function<void(std::string_view)> sink_;
};

WebhookReceiver::WebhookReceiver() {
  {
    // The string has to exist before Start, because the sink dereferences raw_ on the first bytes
    // read.
    MutexLock l(mu_);
    raw_ = std::make_shared<std::string>();
  }
  server_ = std::make_unique<http::Server>([this](http::Request& r) { return handle(r); }, http::Options{});
  auto l = http::ListenTCP("127.0.0.1:0");
  if (!l) {
    ADD_FAILURE() << "receiver listen: " << l.error().message();
    // The server is then never started, though the destructor still calls Stop on it.
    return;
  }
  server_->Start(std::make_unique<Recording>(std::move(*l), [this](std::string_view b) {
    MutexLock lk(mu_);
    raw_->append(b);
  }));
}

// Stopping comes first because the handler and the sink hold this and use the members.
WebhookReceiver::~WebhookReceiver() { server_->Stop(); }

std::string WebhookReceiver::URL(const std::string& path) const { return "http://" + server_->Addr() + path; }

void WebhookReceiver::Script(std::vector<ReceiverReply> replies) {
  MutexLock l(mu_);
  // The new script starts at its first reply; requests recorded earlier are kept.
  script_ = std::move(replies);
  served_ = 0;
}

std::vector<ReceivedWebhook> WebhookReceiver::Requests() const {
  MutexLock l(mu_);
  return requests_;
}

std::vector<std::string> WebhookReceiver::RawHeaderLines() const {
  std::string raw;
  {
    MutexLock l(mu_);
    // Copied under the lock and split after it, so a long parse does not hold up the sink.
    raw = *raw_;
  }
  std::vector<std::string> out;
  size_t i = 0;
  while (i < raw.size()) {
    size_t j = raw.find("\r\n", i);
    if (j == std::string::npos) break;
    std::string line = raw.substr(i, j - i);
    // A request line has no ": " and is dropped. A JSON body has no line end of its own, so it
    // runs into the next request line, as in {"a":1}POST /hook HTTP/1.1, and the brace drops that
    // piece.
    if (line.find(": ") != std::string::npos && line.find('{') == std::string::npos) out.push_back(line);
    i = j + 2;
  }
  return out;
}

http::Response WebhookReceiver::handle(http::Request& r) {
  ReceivedWebhook rec;
  rec.target = r.Target();
  // Absent headers get no map entry, so a test can tell a missing header from an empty one.
  for (const char* h : {"Content-Type", "X-Kwo-Event-Id", "X-Kwo-Sequence", "X-Kwo-Delivery-Id", "X-Kwo-Timestamp",
                        "X-Kwo-Signature"})
    if (r.HasHeader(h)) rec.headers[h] = r.Header(h);
  auto body = r.ReadBody();
  if (body) rec.body = *body;
  ReceiverReply reply;
  {
    MutexLock l(mu_);
    requests_.push_back(rec);
    // The index stops at the last reply: a script of two serves 0, 1, 1, 1. With no script the
    // default reply stands, a 204 without a body.
    if (!script_.empty()) reply = script_[std::min(served_++, script_.size() - 1)];
  }
  // The lock is already released, so a slow reply does not block other requests or the test's own
  // reads.
  if (reply.delay.count() > 0) std::this_thread::sleep_for(reply.delay);
  http::Response resp{reply.status, {}, std::string(reply.bodyBytes, 'x')};
  if (!reply.location.empty()) resp.headers.emplace_back("Location", reply.location);
  return resp;
}

}  // namespace kwo::product::testing
