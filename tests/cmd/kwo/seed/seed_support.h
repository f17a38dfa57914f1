// Shared pieces of the seed tool tests: fixed Dilithium2 keys, files, and a loopback HTTP server
// that answers fixed bodies by path.
#pragma once

#include <fstream>
#include <map>
#include <memory>
#include <string>

#include "base/bytes.h"
#include "crypto/signature.h"
#include "http/server.h"

namespace kwo::cmd::testing {

inline crypto::Dilithium2KeyPair FixedKey(uint8_t tag) {
  Bytes seed(32, tag);
  return *crypto::Dilithium2KeyGenDeterministic(seed);
}

inline void WriteText(const std::string& path, const std::string& text) {
  std::ofstream f(path, std::ios::binary | std::ios::trunc);
  f << text;
}

// Answers each known path with its body (status 200) and every other path with 404.
class StaticServer {
 public:
  explicit StaticServer(std::map<std::string, std::string> bodies)
      : bodies_(std::move(bodies)),
        server_(
            [this](http::Request& req) {
              http::Response r;
              auto it = bodies_.find(req.Target());
              if (it == bodies_.end()) {
                r.status = 404;
                r.body = "404 page not found\n";
              } else {
                r.body = it->second;
              }
              return r;
            },
            http::Options{}) {
    server_.Start(std::move(*http::ListenTCP("127.0.0.1:0")));
  }
  std::string URL(const std::string& path) const { return "http://" + server_.Addr() + path; }

 private:
  std::map<std::string, std::string> bodies_;
  http::Server server_;
};

}  // namespace kwo::cmd::testing
