// A TLS client for tests that decides where its records end. What it seals is kept, a record per
// piece, until Send puts everything kept on the socket in one write, so a test can cut a request
// into any records it likes, pile thousands of them into one read of the server's, ask for key
// updates, or end with close_notify. It trusts any certificate: it tests the server, not itself.
#pragma once

#include <openssl/ssl.h>

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <string_view>

#include "base/bytes.h"

namespace kwo::relay::testing {

class RecordClient {
 public:
  // Over a connected socket, which it owns from here on.
  explicit RecordClient(int fd) : fd_(fd) {
    ctx_ = SSL_CTX_new(TLS_client_method());
    SSL_CTX_set_min_proto_version(ctx_, TLS1_3_VERSION);
    ssl_ = SSL_new(ctx_);
    rbio_ = BIO_new(BIO_s_mem());
    wbio_ = BIO_new(BIO_s_mem());
    BIO_set_mem_eof_return(rbio_, -1);
    SSL_set_bio(ssl_, rbio_, wbio_);
    SSL_set_connect_state(ssl_);
  }
  ~RecordClient() {
    SSL_free(ssl_);
    SSL_CTX_free(ctx_);
    if (fd_ >= 0) ::close(fd_);
  }
  RecordClient(const RecordClient&) = delete;
  RecordClient& operator=(const RecordClient&) = delete;

  // The client's first flight (its ClientHello record), kept for Send; or sent at once.
  void MakeHello() {
    (void)SSL_do_handshake(ssl_);
    take();
  }
  bool SendHello() {
    MakeHello();
    return Send();
  }

  // The whole handshake, waiting at most `wait` for the server.
  bool Handshake(std::chrono::milliseconds wait) {
    const auto until = std::chrono::steady_clock::now() + wait;
    for (;;) {
      const int r = SSL_do_handshake(ssl_);
      take();
      if (!Send()) return false;
      if (r == 1) return true;
      if (SSL_get_error(ssl_, r) != SSL_ERROR_WANT_READ || fill(until) != Fill::Bytes) return false;
    }
  }

  // Seals plain as records of at most `record` bytes each, kept for Send.
  void Seal(std::string_view plain, size_t record) {
    for (size_t at = 0; at < plain.size(); at += record) {
      const std::string_view piece = plain.substr(at, record);
      size_t n = 0;
      (void)SSL_write_ex(ssl_, piece.data(), piece.size(), &n);
      take();
    }
  }
  // A key update (asking the server for one of its own when `answer`), kept for Send.
  void KeyUpdate(bool answer) {
    (void)SSL_key_update(ssl_, answer ? SSL_KEY_UPDATE_REQUESTED : SSL_KEY_UPDATE_NOT_REQUESTED);
    (void)SSL_do_handshake(ssl_);
    take();
  }
  // close_notify, kept for Send.
  void CloseNotify() {
    (void)SSL_shutdown(ssl_);
    take();
  }
  // Everything kept, in one write.
  bool Send() {
    size_t sent = 0;
    while (sent < kept_.size()) {
      const ssize_t n = ::send(fd_, kept_.data() + sent, kept_.size() - sent, MSG_NOSIGNAL);
      if (n <= 0) return false;
      sent += size_t(n);
    }
    kept_.clear();
    return true;
  }
  size_t Kept() const { return kept_.size(); }

  // What the server sent until it ended (close_notify, its socket's end or a broken stream) or
  // `wait` passed; `ended` tells which.
  struct Heard {
    std::string plain;
    bool ended = false;
  };
  Heard ReadAll(std::chrono::milliseconds wait) {
    Heard h;
    const auto until = std::chrono::steady_clock::now() + wait;
    for (;;) {
      char buf[16384];
      const int r = SSL_read(ssl_, buf, sizeof buf);
      take();
      if (r > 0) {
        h.plain.append(buf, size_t(r));
        continue;
      }
      if (SSL_get_error(ssl_, r) != SSL_ERROR_WANT_READ) {
        h.ended = true;
        return h;
      }
      switch (fill(until)) {
        case Fill::Bytes:
          continue;
        case Fill::End:
          h.ended = true;
          return h;
        case Fill::Late:
          return h;
      }
    }
  }

  int Fd() const { return fd_; }

 private:
  // What OpenSSL made, kept for Send.
  void take() {
    char* p = nullptr;
    const long n = BIO_get_mem_data(wbio_, &p);
    if (n <= 0) return;
    kept_.append(p, size_t(n));
    (void)BIO_reset(wbio_);
  }
  // The socket's next bytes into OpenSSL: Bytes, or End at its end (or an error), or Late once
  // `until` has passed with nothing come.
  enum class Fill { Bytes, End, Late };
  Fill fill(std::chrono::steady_clock::time_point until) {
    for (;;) {
      const auto left = until - std::chrono::steady_clock::now();
      if (left <= std::chrono::steady_clock::duration::zero()) return Fill::Late;
      // Whole milliseconds rounded up: a wait never ends before `until`.
      const auto ms = std::chrono::ceil<std::chrono::milliseconds>(left);
      pollfd p{.fd = fd_, .events = POLLIN, .revents = 0};
      const int ready = ::poll(&p, 1, int(ms.count()));
      if (ready < 0) return Fill::End;
      if (ready == 0) continue;
      char buf[16384];
      const ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
      if (n <= 0) return Fill::End;
      BIO_write(rbio_, buf, int(n));
      return Fill::Bytes;
    }
  }

  int fd_;
  SSL_CTX* ctx_ = nullptr;
  SSL* ssl_ = nullptr;
  BIO* rbio_ = nullptr;
  BIO* wbio_ = nullptr;
  std::string kept_;
};

}  // namespace kwo::relay::testing
