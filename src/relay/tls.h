// TLS connections for wss: a net::Conn over OpenSSL 3 on top of another net::Conn, so deadlines
// and shutdown-from-another-thread behave as on TCP. The SSL object works on memory buffers under
// its own lock and the socket is read and written outside it, so one thread can wait in Read while
// others write; every record written goes out under the write lock in the order OpenSSL made it.
// A server connection is also a net::MemoryLayer, so the HTTP server's event loop runs its
// handshake, reads and writes as non-blocking steps on the socket it owns.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "base/error.h"
#include "net/conn.h"

namespace kwo::relay {

inline const ErrorId ErrTLS{"tls"};

struct TLSConfig {
  // Client: skip the certificate chain and host-name checks (tests and pinned setups only).
  bool InsecureSkipVerify = false;
  // Client: the name sent as SNI and checked against the certificate instead of the dialled host.
  std::string TLSServerName;
  // Client: a PEM file of roots to trust instead of the system's CA paths.
  std::string RootCAFile;
  // Server: PEM certificate chain and key files.
  std::string CertFile, KeyFile;
  // Lowest version accepted: 0 means TLS 1.2.
  int MinVersion = 0;
};

// The configuration a dial uses: the default (TLS 1.2 minimum) for none, TLS 1.2 as the minimum
// when the given one leaves it unset.
TLSConfig tlsConfOrDefault(const TLSConfig* cfg);

// Runs the client handshake over inner for host (a name, or an IP literal checked against the
// certificate's IP entries) within inner's deadlines.
Result<std::unique_ptr<net::Conn>> TLSClient(std::shared_ptr<net::Conn> inner, std::string_view host, const TLSConfig& cfg);

// A server context from PEM files, shared by every accepted connection.
class TLSServerContext {
 public:
  static Result<std::shared_ptr<TLSServerContext>> FromPEM(const std::string& certFile, const std::string& keyFile);
  ~TLSServerContext();
  // Runs the server handshake over inner.
  Result<std::unique_ptr<net::Conn>> Accept(std::shared_ptr<net::Conn> inner);
  // The server side of a connection over inner whose handshake has not begun: the owner of the
  // socket drives it through the connection's MemoryLayer (an event loop), or its first Read or
  // Write runs it.
  Result<std::unique_ptr<net::Conn>> Wrap(std::shared_ptr<net::Conn> inner);
  // Server handshakes begun on this context so far (each made its state and answered, or failed):
  // what the port has signed for.
  uint64_t HandshakesBegun() const;

 private:
  explicit TLSServerContext(void* ctx) : ctx_(ctx) {}
  void* ctx_;  // SSL_CTX
};

}  // namespace kwo::relay
