// The node's JSON-RPC 2.0 server over HTTP. With a token every call must present it; without one
// the server is read-only: it serves the reading methods (and the two rebroadcasts) without
// credentials and listens only on a loopback address unless AllowPublicReadOnly is set. Any path
// reaches the one handler; only POST is served.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "base/error.h"
#include "http/server.h"
#include "rpc/envelope.h"

namespace kwo::chain {
class Chain;
}
namespace kwo::store {
class DB;
}
namespace kwo::mempool {
class Mempool;
class MempoolV21;
}  // namespace kwo::mempool
namespace kwo::p2p {
class Node;
}

namespace kwo::rpc {

inline const ErrorId ErrAddrEmpty{"rpc addr empty"};
inline const ErrorId ErrReadOnlyNonLoopback{
    "refusing to start read-only RPC on non-loopback address (set --rpc-token or --rpc-public-readonly to enable)"};

// The refusal of a read-only server: a method it does not know, and a writing method, whose
// refusal begins with the same words and says how to allow it.
inline constexpr std::string_view kReadOnlyRefusal = "method not available (read-only RPC)";
inline constexpr std::string_view kReadOnlyWriteRefusal =
    "method not available (read-only RPC); the node runs without an RPC token: start it with -rpc-token-file (a "
    "file holding the token) to allow writing calls, and give the clients the same file";

class Server {
 public:
  // Borrowed; never closed by the server.
  chain::Chain* Chain = nullptr;
  store::DB* DB = nullptr;
  std::string Addr;
  // Surrounding white space removed; empty means read-only. Never logged or echoed.
  std::string Token;
  bool ReadOnly = true;
  bool AllowPublicReadOnly = false;
  mempool::Mempool* MP = nullptr;
  mempool::MempoolV21* MP21 = nullptr;
  p2p::Node* P2P = nullptr;

  // Shortened by tests; the defaults are the node's.
  http::Options httpOptions;

  ~Server();

  void SetP2P(p2p::Node* n) { P2P = n; }
  // Listens on Addr and serves in the background.
  Status Start();
  // Stops listening, closes every connection and waits for the handlers. Idempotent.
  void Stop();
  // The bound address (the real port when Addr asked for port 0); empty before Start.
  std::string ListenAddr() const;

  // The one HTTP handler: method, credentials, cross-site check, body, envelope, dispatch.
  http::Response handle(http::Request& r);
  bool authOK(const http::Request& r) const;
  // One reply envelope with status 200; exactly one of result and err is given.
  static http::Response write(std::string_view id, const json::Value* result, const RpcErr* err);

 private:
  // On the event loop (onLoop) only the calls answered from memory at once are answered; the rest
  // go to the handler pool (http::ToPool) and come back here from there.
  http::Response dispatch(const RpcReq& req, bool onLoop);

  std::unique_ptr<http::Server> httpSrv;
};

std::unique_ptr<Server> New(std::string addr, chain::Chain* ch, mempool::Mempool* mp, mempool::MempoolV21* mp21,
                            store::DB* db, std::string token);

// Whether a host:port address names a loopback host: an IP of 127.0.0.0/8 or ::1, or exactly
// "localhost".
bool isLoopbackAddr(std::string_view addr);

}  // namespace kwo::rpc
