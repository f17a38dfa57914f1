// The HTTP server alone: answers every request with the bytes of a getblockcount reply (the body
// given, or an empty chain's), so a load script can tell the server's own cost from the handler's.
// A third argument sets the connection table's size (with a minute for a first request, so a
// crowd of silent connections stays open long enough to be measured). Prints "listening <addr>"
// and serves until standard input closes.
#include <iostream>
#include <string>

#include "http/server.h"

using namespace kwo;

int main(int argc, char** argv) {
  const std::string addr = argc > 1 ? argv[1] : "127.0.0.1:0";
  const std::string body = argc > 2 ? argv[2] : R"({"jsonrpc":"2.0","result":-1,"id":1})";
  auto listener = http::ListenTCP(addr);
  if (!listener) {
    std::cerr << listener.error().message() << "\n";
    return 1;
  }
  http::Options opts;
  if (argc > 3) {
    opts.maxConns = std::stoul(argv[3]);
    opts.readHeaderTimeout = std::chrono::minutes(1);
  }
  http::Server srv(
      [&](http::Request& r) {
        (void)r.ReadBody();
        return http::Response{.status = 200, .headers = {{"Content-Type", "application/json"}}, .body = body};
      },
      opts);
  srv.Start(std::move(*listener));
  std::cout << "listening " << srv.Addr() << std::endl;
  std::string line;
  while (std::getline(std::cin, line)) {
  }
  srv.Stop();
  return 0;
}
