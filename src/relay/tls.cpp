#include "relay/tls.h"

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <arpa/inet.h>

#include <algorithm>
#include <cstring>

#include "base/mutex.h"
#include "net/layer.h"
#include "net/tcp.h"

namespace kwo::relay {
namespace {

Error SSLError(std::string_view what) {
  unsigned long e = ERR_get_error();
  char buf[256] = {0};
  if (e) ERR_error_string_n(e, buf, sizeof buf);
  ERR_clear_error();
  return Error(ErrTLS, "tls: " + std::string(what) + (e ? std::string(": ") + buf : std::string()));
}

// What a server connection's TLS state costs once made, counted whole for as long as it lives: in
// the handshake (the SSL object, its handshake buffers and keys) and after it, between records
// (their buffers are given back then). Measured with OpenSSL 3.0 and an RSA-2048 certificate at
// 48.6 KiB and 19.2 KiB a connection (bench/relay/tls_state_bench.cpp), rounded up.
constexpr size_t kHandshakeStateBytes = 52u << 10;
constexpr size_t kStateBytes = 20u << 10;
// A TLS record's header, the largest first record a client may send (a plaintext record), and the
// largest record of any kind (a TLS 1.2 record with its encryption's overhead).
constexpr size_t kRecordHeader = 5;
constexpr size_t kMaxPlainRecord = 16384;
constexpr size_t kMaxRecord = 16384 + 2048;
// OpenSSL's buffer for one record, held while plain bytes it opened wait to be read (given back
// once they are): a record's room, its overhead and alignment (16.3 KiB with OpenSSL 3.0), rounded up.
constexpr size_t kRecordBufferBytes = 17u << 10;
// Handshake messages a client may send once the handshake is done (key updates, renegotiations,
// which this server refuses): a client needs a few over a connection's life; past this many the
// connection is taken for one that only makes the server work, and ended.
constexpr unsigned kPostHandshakeMessages = 32;

// The bytes between the socket and OpenSSL, in buffers of our own, each counted by what it holds
// (its capacity) and given back as soon as it is empty. OpenSSL is handed input a whole record at a
// time: fed a begun record, it would keep it in a record buffer of its own that it cannot give back
// until the record ends and that nobody counts, so a client could make every quiet connection hold
// one for the price of a few bytes.
class Wire {
 public:
  void Feed(ByteSpan raw) {
    compact();
    if (in_.capacity() == 0 && raw.size() >= kSpareFrom) {
      // A large record arriving: the thread's spare buffer takes it when it is near its size.
      Bytes& spare = spareRecordBuffer();
      if (spare.capacity() >= raw.size() && spare.capacity() <= 2 * raw.size()) in_.swap(spare);
    }
    in_.insert(in_.end(), raw.begin(), raw.end());
    scan();
  }
  // Bytes of whole records not yet handed to OpenSSL, and all bytes not yet handed.
  size_t Whole() const { return wholeTo_ - at_; }
  size_t Unread() const { return in_.size() - at_; }
  ByteSpan Input() const { return ByteSpan(in_.data() + at_, in_.size() - at_); }
  size_t Read(uint8_t* out, size_t n) {
    n = std::min(n, Whole());
    if (n == 0) return 0;
    std::memcpy(out, in_.data() + at_, n);
    at_ += n;
    if (at_ == in_.size()) {
      giveBack(in_);
      at_ = wholeTo_ = scanAt_ = 0;
    }
    return n;
  }

  void Write(const uint8_t* p, size_t n) {
    // A flight comes in a few writes, a record or a message each: room for a usual one at once
    // rather than a copy at each doubling.
    if (out_.capacity() == 0) out_.reserve(std::max(n, kOutFirst));
    out_.insert(out_.end(), p, p + n);
  }
  ByteSpan Outgoing() const { return ByteSpan(out_.data() + sent_, out_.size() - sent_); }
  void Consume(size_t n) {
    sent_ += std::min(n, out_.size() - sent_);
    if (sent_ == out_.size()) {
      Bytes().swap(out_);
      sent_ = 0;
    }
  }
  Bytes TakeOutgoing() {
    Bytes b(out_.begin() + ptrdiff_t(sent_), out_.end());
    Bytes().swap(out_);
    sent_ = 0;
    return b;
  }

  size_t Held() const { return in_.capacity() + out_.capacity(); }

 private:
  // The buffer of a large record just read, kept for the thread's next: a flood of large first
  // flights would otherwise cost each connection a large allocation and its release, which the
  // allocator serves from its slow path. One a thread, never larger than two records.
  static constexpr size_t kSpareFrom = kMaxPlainRecord / 2;
  static constexpr size_t kSpareAtMost = 2 * (kMaxRecord + kRecordHeader);
  static constexpr size_t kOutFirst = 4096;
  static Bytes& spareRecordBuffer() {
    thread_local Bytes spare;
    return spare;
  }
  // Frees b (its memory kept as the thread's spare when it has none and b is of a record's size).
  static void giveBack(Bytes& b) {
    Bytes& spare = spareRecordBuffer();
    if (spare.capacity() == 0 && b.capacity() >= kSpareFrom && b.capacity() <= kSpareAtMost) {
      b.clear();
      b.swap(spare);
    } else {
      Bytes().swap(b);
    }
  }

  // Drops what OpenSSL has read, so the buffer holds at most the records still to be read.
  void compact() {
    if (at_ == 0) return;
    in_.erase(in_.begin(), in_.begin() + ptrdiff_t(at_));
    wholeTo_ -= at_;
    scanAt_ -= at_;
    at_ = 0;
  }
  // Moves the end of whole records over those that are complete now (each byte looked at once).
  void scan() {
    while (in_.size() - scanAt_ >= kRecordHeader) {
      const size_t len = (size_t(in_[scanAt_ + 3]) << 8) | in_[scanAt_ + 4];
      if (len > kMaxRecord) {
        // No record TLS allows: OpenSSL gets it all and refuses it.
        scanAt_ = wholeTo_ = in_.size();
        return;
      }
      if (in_.size() - scanAt_ - kRecordHeader < len) return;
      scanAt_ += kRecordHeader + len;
      wholeTo_ = scanAt_;
    }
  }

  Bytes in_;
  size_t at_ = 0;       // handed to OpenSSL up to here
  size_t wholeTo_ = 0;  // whole records end here
  size_t scanAt_ = 0;   // the next record's header
  Bytes out_;
  size_t sent_ = 0;
};

// The BIO that connects an SSL object to its Wire: reads give whole records only (a retry while
// none is whole), writes append. Called inside OpenSSL's calls, under the connection's lock.
int wireRead(BIO* b, char* out, int len) {
  BIO_clear_retry_flags(b);
  const size_t n = static_cast<Wire*>(BIO_get_data(b))->Read(reinterpret_cast<uint8_t*>(out), size_t(std::max(len, 0)));
  if (n == 0) {
    BIO_set_retry_read(b);
    return -1;
  }
  return int(n);
}

int wireWrite(BIO* b, const char* in, int len) {
  BIO_clear_retry_flags(b);
  try {
    static_cast<Wire*>(BIO_get_data(b))->Write(reinterpret_cast<const uint8_t*>(in), size_t(std::max(len, 0)));
  } catch (...) {
    return -1;  // no memory: the connection fails, nothing leaves OpenSSL's call by exception
  }
  return len;
}

long wireCtrl(BIO* b, int cmd, long, void*) {
  switch (cmd) {
    case BIO_CTRL_FLUSH:
      return 1;
    case BIO_CTRL_PENDING:
      return long(static_cast<Wire*>(BIO_get_data(b))->Whole());
    default:
      return 0;
  }
}

int wireCreate(BIO* b) {
  BIO_set_init(b, 1);
  return 1;
}

// Made once, kept for the process; null when OpenSSL had no memory for it.
const BIO_METHOD* wireMethod() {
  static BIO_METHOD* const method = [] {
    BIO_METHOD* m = BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK, "kwo wire");
    if (m == nullptr) return m;
    BIO_meth_set_read(m, wireRead);
    BIO_meth_set_write(m, wireWrite);
    BIO_meth_set_ctrl(m, wireCtrl);
    BIO_meth_set_create(m, wireCreate);
    return m;
  }();
  return method;
}

class TLSConn final : public net::Conn, public net::MemoryLayer {
 public:
  TLSConn(std::shared_ptr<net::Conn> inner, SSL* ssl) : inner_(std::move(inner)) {
    if (!attach(ssl)) SSL_free(ssl);
  }
  // The server side of an accepted connection: its TLS state is made once the client's first
  // record is whole, so a connection that sends nothing, or only part of a record, costs only this
  // object and the bytes it sent.
  TLSConn(std::shared_ptr<net::Conn> inner, SSL_CTX* ctx) : inner_(std::move(inner)), serverCtx_(ctx) {
    SSL_CTX_up_ref(ctx);
  }
  ~TLSConn() override {
    SSL_free(ssl_);
    if (serverCtx_ != nullptr) SSL_CTX_free(serverCtx_);
  }
  bool Encrypted() const override { return true; }

  // Counts what a client sends once the handshake is done; installed on the server's context.
  static void OnMessage(int writing, int, int contentType, const void*, size_t, SSL* ssl, void*) {
    if (writing != 0 || contentType != SSL3_RT_HANDSHAKE) return;
    auto* self = static_cast<TLSConn*>(SSL_get_app_data(ssl));
    if (self != nullptr && self->shaken_ && ++self->lateMessages_ > kPostHandshakeMessages) self->abused_ = true;
  }

  Status Handshake() {
    for (;;) {
      int r = 0, err = 0;
      {
        MutexLock lock(smu_);
        r = SSL_do_handshake(ssl_);
        err = SSL_get_error(ssl_, r);
        if (r == 1) shaken_ = true;
      }
      KWO_TRY(flush());
      if (r == 1) return Ok();
      if (err != SSL_ERROR_WANT_READ) return Fail(SSLError("handshake failed"));
      KWO_TRY(fill());
    }
  }

  // Whether bytes after the handshake are held already (they came with its last flight), so the
  // socket may never turn readable for them.
  bool HasInput() EXCLUDES(smu_) {
    MutexLock lock(smu_);
    return ssl_ != nullptr && (wire_.Unread() > 0 || SSL_pending(ssl_) > 0);
  }
  bool HasBufferedInput() override EXCLUDES(smu_) { return HasInput(); }

  Result<size_t> Read(std::span<uint8_t> buf) override {
    for (;;) {
      int r = 0, err = 0;
      {
        MutexLock lock(smu_);
        if (!made()) return Fail(noState());
        r = SSL_read(ssl_, buf.data(), int(std::min<size_t>(buf.size(), 1 << 30)));
        err = SSL_get_error(ssl_, r);
        if (abused_) return Fail(abuse());
      }
      KWO_TRY(flush());
      if (r > 0) return size_t(r);
      if (err == SSL_ERROR_ZERO_RETURN) return Fail(net::ErrEOF);
      if (err != SSL_ERROR_WANT_READ) return Fail(SSLError("read"));
      KWO_TRY(fill());
    }
  }

  Status Write(ByteSpan b) override EXCLUDES(wmu_, smu_) {
    if (b.empty()) return Ok();
    MutexLock w(wmu_);
    Bytes out;
    {
      MutexLock lock(smu_);
      if (!made()) return Fail(noState());
      size_t written = 0;
      if (SSL_write_ex(ssl_, b.data(), b.size(), &written) != 1 || written != b.size()) return Fail(SSLError("write"));
      out = drain();
    }
    return inner_->Write(out);
  }

  // ---- MemoryLayer: driven by the event loop that owns the socket ----

  void Feed(ByteSpan raw) override EXCLUDES(smu_) {
    MutexLock lock(smu_);
    // Before the state exists the bytes wait here until the first record is whole (the loop reads
    // at most a record's worth more while it is not).
    wire_.Feed(raw);
  }

  bool CanStep() override EXCLUDES(smu_) {
    MutexLock lock(smu_);
    return ssl_ != nullptr || firstRecordWhole();
  }

  Result<bool> StepHandshake() override EXCLUDES(smu_) {
    MutexLock lock(smu_);
    if (ssl_ == nullptr) {
      if (serverCtx_ == nullptr) return Fail(noState());
      if (!firstRecordWhole()) return false;
      if (!firstRecordIsHello()) return Fail(Error(ErrTLS, "tls: not a TLS handshake"));
    }
    if (!made()) return Fail(noState());
    if (SSL_is_init_finished(ssl_)) return true;
    const int r = SSL_do_handshake(ssl_);
    if (r == 1) {
      shaken_ = true;
      return true;
    }
    if (SSL_get_error(ssl_, r) == SSL_ERROR_WANT_READ) return false;
    return Fail(SSLError("handshake failed"));
  }

  Result<size_t> Ready() override EXCLUDES(smu_) {
    MutexLock lock(smu_);
    if (ssl_ == nullptr) return size_t{0};
    if (const int p = SSL_pending(ssl_); p > 0) return size_t(p);
    // The peer's close_notify, taken already by an earlier look: nothing more will come.
    if ((SSL_get_shutdown(ssl_) & SSL_RECEIVED_SHUTDOWN) != 0) return Fail(net::ErrEOF);
    if (wire_.Whole() == 0) return size_t{0};
    // A look that opens the next whole record (and handles what comes between records) without
    // taking any of it.
    char b = 0;
    const int r = SSL_peek(ssl_, &b, 1);
    if (abused_) return Fail(abuse());
    if (r > 0) return size_t(std::max(SSL_pending(ssl_), 1));
    return layerError(r);
  }

  Result<size_t> Unseal(std::span<uint8_t> out) override EXCLUDES(smu_) {
    MutexLock lock(smu_);
    if (ssl_ == nullptr) return size_t{0};
    const int r = SSL_read(ssl_, out.data(), int(std::min<size_t>(out.size(), 1 << 30)));
    if (abused_) return Fail(abuse());
    if (r > 0) return size_t(r);
    return layerError(r);
  }

  Status Seal(ByteSpan plain) override EXCLUDES(smu_) {
    if (plain.empty()) return Ok();
    MutexLock lock(smu_);
    if (!made()) return Fail(noState());
    size_t written = 0;
    if (SSL_write_ex(ssl_, plain.data(), plain.size(), &written) != 1 || written != plain.size())
      return Fail(SSLError("write"));
    return Ok();
  }

  ByteSpan Outgoing() override EXCLUDES(smu_) {
    MutexLock lock(smu_);
    return wire_.Outgoing();
  }

  void Consume(size_t n) override EXCLUDES(smu_) {
    MutexLock lock(smu_);
    wire_.Consume(n);
  }

  size_t Held() override EXCLUDES(smu_) {
    MutexLock lock(smu_);
    if (ssl_ == nullptr) return wire_.Held();
    return (shaken_ ? kStateBytes : kHandshakeStateBytes) + wire_.Held() + (SSL_pending(ssl_) > 0 ? kRecordBufferBytes : 0);
  }

  size_t StateToMake() override EXCLUDES(smu_) {
    MutexLock lock(smu_);
    return ssl_ == nullptr && serverCtx_ != nullptr ? kHandshakeStateBytes : 0;
  }

  void EndOrderly() override EXCLUDES(smu_) {
    MutexLock lock(smu_);
    if (ssl_ == nullptr || !SSL_is_init_finished(ssl_) || ended_) return;
    ended_ = true;
    // Only the alert is made here: the peer's own close_notify is not waited for.
    (void)SSL_shutdown(ssl_);
    ERR_clear_error();
  }

  void Close() override { inner_->Close(); }
  void SetReadDeadline(net::Deadline d) override { inner_->SetReadDeadline(d); }
  void SetWriteDeadline(net::Deadline d) override { inner_->SetWriteDeadline(d); }
  std::string RemoteAddr() const override { return inner_->RemoteAddr(); }
  std::string LocalAddr() const override { return inner_->LocalAddr(); }
  // The socket under the encryption, for waiting until it is readable: HasBufferedInput tells
  // what arrived already and is held here.
  int PollFd() const override { return inner_->PollFd(); }

 private:
  // Joins ssl to the wire; false when there was no memory for its BIOs.
  bool attach(SSL* ssl) {
    const BIO_METHOD* m = wireMethod();
    BIO* rbio = m != nullptr ? BIO_new(m) : nullptr;
    BIO* wbio = m != nullptr ? BIO_new(m) : nullptr;
    if (rbio == nullptr || wbio == nullptr) {
      BIO_free(rbio);
      BIO_free(wbio);
      return false;
    }
    BIO_set_data(rbio, &wire_);
    BIO_set_data(wbio, &wire_);
    SSL_set_bio(ssl, rbio, wbio);
    SSL_set_app_data(ssl, this);
    ssl_ = ssl;
    return true;
  }
  // The server state, made on first need (with the bytes that waited for it); false when there is
  // no memory for it.
  bool made() REQUIRES(smu_) {
    if (ssl_ != nullptr) return true;
    if (serverCtx_ == nullptr) return false;
    SSL* ssl = SSL_new(serverCtx_);
    if (ssl == nullptr) return false;
    SSL_set_accept_state(ssl);
    if (!attach(ssl)) {
      SSL_free(ssl);
      return false;
    }
    return true;
  }
  static Error noState() { return Error(ErrTLS, "tls: no memory for the connection"); }
  static Error abuse() { return Error(ErrTLS, "tls: too many handshake messages after the handshake"); }

  // Whether the client's first record has come whole (or its header already shows it is no
  // record this server takes, which the step then refuses).
  bool firstRecordWhole() REQUIRES(smu_) {
    const ByteSpan first = wire_.Input();
    if (first.size() < kRecordHeader) return false;
    if (!firstRecordIsHello()) return true;
    return first.size() >= kRecordHeader + ((size_t(first[3]) << 8) | first[4]);
  }
  // A handshake record of TLS's record versions, of a length a plaintext record may have.
  bool firstRecordIsHello() REQUIRES(smu_) {
    const ByteSpan first = wire_.Input();
    const size_t len = (size_t(first[3]) << 8) | first[4];
    return first[0] == SSL3_RT_HANDSHAKE && first[1] == 3 && len > 0 && len <= kMaxPlainRecord;
  }

  Bytes drain() REQUIRES(smu_) {
    return wire_.TakeOutgoing();
  }
  // Sends whatever OpenSSL produced (handshake records, alerts, key updates) in order.
  Status flush() EXCLUDES(wmu_, smu_) {
    MutexLock w(wmu_);
    Bytes out;
    {
      MutexLock lock(smu_);
      out = drain();
    }
    if (out.empty()) return Ok();
    return inner_->Write(out);
  }
  // Moves the next bytes from the socket into OpenSSL; only the reading thread calls this.
  Status fill() EXCLUDES(smu_) {
    uint8_t piece[kReadPiece];
    auto n = KWO_TRY(inner_->Read(piece));
    MutexLock lock(smu_);
    if (!made()) return Fail(noState());
    wire_.Feed(ByteSpan(piece, n));
    return Ok();
  }

  // A layer call that gave no bytes: 0 while a record is still to come, or why the stream ended.
  Result<size_t> layerError(int r) REQUIRES(smu_) {
    switch (SSL_get_error(ssl_, r)) {
      case SSL_ERROR_WANT_READ:
        return size_t{0};
      case SSL_ERROR_ZERO_RETURN:
        return Fail(net::ErrEOF);
      default:
        return Fail(SSLError("read"));
    }
  }

  std::shared_ptr<net::Conn> inner_;
  Mutex smu_;  // the SSL object and its memory buffers
  Mutex wmu_;  // socket writes, so records leave in the order they were made
  SSL* ssl_ PT_GUARDED_BY(smu_) = nullptr;
  SSL_CTX* serverCtx_ = nullptr;  // held for a server connection whose state is made on first need
  // The socket's bytes both ways, under smu_ (OpenSSL reads and writes it inside its calls, which
  // hold smu_); from before the state exists, so a server's first bytes wait there.
  Wire wire_;
  // Set and read under smu_ (OnMessage runs inside OpenSSL's calls, which hold it).
  bool shaken_ = false;   // the handshake is done
  bool ended_ = false;    // close_notify made
  bool abused_ = false;   // more handshake messages after the handshake than a client needs
  unsigned lateMessages_ = 0;
  // One read from the socket: on the reader's stack, so a quiet connection holds no read buffer.
  static constexpr size_t kReadPiece = 16384;
};

bool IsIPLiteral(std::string_view host, unsigned char* out, int* family) {
  std::string h(host);
  if (inet_pton(AF_INET, h.c_str(), out) == 1) {
    *family = AF_INET;
    return true;
  }
  if (inet_pton(AF_INET6, h.c_str(), out) == 1) {
    *family = AF_INET6;
    return true;
  }
  return false;
}

}  // namespace

TLSConfig tlsConfOrDefault(const TLSConfig* cfg) {
  TLSConfig c = cfg ? *cfg : TLSConfig{};
  if (c.MinVersion == 0) c.MinVersion = TLS1_2_VERSION;
  return c;
}

Result<std::unique_ptr<net::Conn>> TLSClient(std::shared_ptr<net::Conn> inner, std::string_view host, const TLSConfig& cfg) {
  std::unique_ptr<SSL_CTX, decltype(&SSL_CTX_free)> ctx(SSL_CTX_new(TLS_client_method()), SSL_CTX_free);
  if (!ctx) return Fail(SSLError("context"));
  SSL_CTX_set_min_proto_version(ctx.get(), cfg.MinVersion ? cfg.MinVersion : TLS1_2_VERSION);
  std::string name = cfg.TLSServerName.empty() ? std::string(host) : cfg.TLSServerName;
  if (!cfg.InsecureSkipVerify) {
    SSL_CTX_set_verify(ctx.get(), SSL_VERIFY_PEER, nullptr);
    int ok = cfg.RootCAFile.empty() ? SSL_CTX_set_default_verify_paths(ctx.get())
                                    : SSL_CTX_load_verify_locations(ctx.get(), cfg.RootCAFile.c_str(), nullptr);
    if (ok != 1) return Fail(SSLError("loading roots"));
  }
  SSL* ssl = SSL_new(ctx.get());
  if (!ssl) return Fail(SSLError("new connection"));
  auto conn = std::make_unique<TLSConn>(std::move(inner), ssl);
  unsigned char ip[16];
  int family = 0;
  bool isIP = IsIPLiteral(name, ip, &family);
  // SNI carries names only, never IP literals.
  if (!isIP && !name.empty()) SSL_set_tlsext_host_name(ssl, name.c_str());
  if (!cfg.InsecureSkipVerify) {
    X509_VERIFY_PARAM* param = SSL_get0_param(ssl);
    if (isIP) {
      if (X509_VERIFY_PARAM_set1_ip(param, ip, family == AF_INET ? 4 : 16) != 1) return Fail(SSLError("ip check"));
    } else {
      X509_VERIFY_PARAM_set_hostflags(param, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
      if (X509_VERIFY_PARAM_set1_host(param, name.c_str(), name.size()) != 1) return Fail(SSLError("host check"));
    }
  }
  SSL_set_connect_state(ssl);
  KWO_TRY(conn->Handshake());
  return std::unique_ptr<net::Conn>(std::move(conn));
}

Result<std::shared_ptr<TLSServerContext>> TLSServerContext::FromPEM(const std::string& certFile, const std::string& keyFile) {
  SSL_CTX* ctx = SSL_CTX_new(TLS_server_method());
  if (!ctx) return Fail(SSLError("context"));
  SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION);
  // A server holds thousands of connections that are mostly quiet: their record buffers are given
  // back between records instead of kept for each.
  SSL_CTX_set_mode(ctx, SSL_MODE_RELEASE_BUFFERS | SSL_MODE_NO_AUTO_CHAIN);
  SSL_CTX_set_msg_callback(ctx, &TLSConn::OnMessage);
  if (SSL_CTX_use_certificate_chain_file(ctx, certFile.c_str()) != 1 ||
      SSL_CTX_use_PrivateKey_file(ctx, keyFile.c_str(), SSL_FILETYPE_PEM) != 1 || SSL_CTX_check_private_key(ctx) != 1) {
    auto err = SSLError("loading certificate and key");
    SSL_CTX_free(ctx);
    return Fail(err);
  }
  return std::shared_ptr<TLSServerContext>(new TLSServerContext(ctx));
}

TLSServerContext::~TLSServerContext() { SSL_CTX_free(static_cast<SSL_CTX*>(ctx_)); }

Result<std::unique_ptr<net::Conn>> TLSServerContext::Accept(std::shared_ptr<net::Conn> inner) {
  SSL* ssl = SSL_new(static_cast<SSL_CTX*>(ctx_));
  if (!ssl) return Fail(SSLError("new connection"));
  auto conn = std::make_unique<TLSConn>(std::move(inner), ssl);
  SSL_set_accept_state(ssl);
  KWO_TRY(conn->Handshake());
  return std::unique_ptr<net::Conn>(std::move(conn));
}

}  // namespace kwo::relay

namespace kwo::relay {

Result<std::unique_ptr<net::Conn>> TLSServerContext::Wrap(std::shared_ptr<net::Conn> inner) {
  return std::unique_ptr<net::Conn>(std::make_unique<TLSConn>(std::move(inner), static_cast<SSL_CTX*>(ctx_)));
}

uint64_t TLSServerContext::HandshakesBegun() const {
  return uint64_t(SSL_CTX_sess_accept(static_cast<SSL_CTX*>(ctx_)));
}

}  // namespace kwo::relay
