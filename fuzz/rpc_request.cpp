// A request body through envelope parsing and dispatch on a read-only server over an empty chain.
// Every body gets exactly one reply: status 200, a JSON object with "jsonrpc" "2.0", an "id" and
// exactly one of "result" and "error", followed by a newline.
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>

#include <nlohmann/json.hpp>

#include "chain/chain.h"
#include "fuzz.h"
#include "http/server.h"
#include "net/conn.h"
#include "params/params.h"
#include "rpc/server.h"
#include "store/store.h"

using namespace kwo;

namespace {

// Holds one server for the whole run. The chain is given the addresses of params and the database,
// and the server those of the chain and the database, so these members have to stay in place while
// srv lives.
struct World {
  std::string dir;
  params::ChainParams params;
  std::unique_ptr<store::DB> db;
  std::unique_ptr<chain::Chain> chain;
  std::unique_ptr<rpc::Server> srv;

  World() {
    // mkdtemp overwrites the X characters in place, so the template must be a writable array.
    char tmpl[] = "/tmp/kwo-fuzz-rpc-XXXXXX";
    FUZZ_CHECK(mkdtemp(tmpl) != nullptr);
    dir = tmpl;
    params = params::Active(std::string(params::Mainnet));
    auto d = store::OpenWithBackend(dir, {.Backend = "rocksdb", .SyncMode = "fast"});
    FUZZ_CHECK(d.has_value());
    db = std::make_unique<store::DB>(std::move(*d));
    chain = chain::NewChain(db.get(), &params);
    srv = rpc::New("127.0.0.1:0", chain.get(), nullptr, nullptr, db.get(), "");
  }
  ~World() {
    // Users go before what they point to: server, chain, then database, which is closed before its
    // folder is deleted.
    srv.reset();
    chain.reset();
    (void)db->Close();
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
  }
};

World& TheWorld() {
  // Built on the first input and reused, so anything a request changes in the server is still
  // there for later inputs.
  static World w;
  return w;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  World& w = TheWorld();
  // Content-Length is the input's real size, so 5 bytes give "Content-Length: 5" and no input byte
  // is read as a header.
  std::string raw = "POST / HTTP/1.1\r\nHost: fuzz\r\nContent-Length: " + std::to_string(size) + "\r\n\r\n";
  raw.append(reinterpret_cast<const char*>(data), size);
  auto conn = std::make_shared<net::BufferConn>(ByteSpan(reinterpret_cast<const uint8_t*>(raw.data()), raw.size()));
  size_t calls = 0;
  http::ServeConn(conn, [&](http::Request& r) { ++calls; return w.srv->handle(r); }, w.srv->httpOptions);
  FUZZ_CHECK(calls == 1);

  const Bytes& out = conn->Written();
  const std::string text(out.begin(), out.end());
  FUZZ_CHECK(text.starts_with("HTTP/1.1 200 OK\r\n"));
  FUZZ_CHECK(text.find("Content-Type: application/json\r\n") != std::string::npos);
  const size_t bodyAt = text.find("\r\n\r\n");
  FUZZ_CHECK(bodyAt != std::string::npos);
  const std::string body = text.substr(bodyAt + 4);
  FUZZ_CHECK(!body.empty() && body.back() == '\n');
  FUZZ_CHECK(body.find_first_of("<>&") == std::string::npos);
  // ordered_json keeps the members in reply order, which the iterator steps below rely on. With
  // exceptions off, malformed text yields a discarded value that fails is_object.
  auto v = nlohmann::ordered_json::parse(body, nullptr, false);
  FUZZ_CHECK(v.is_object() && v.size() == 3);
  auto it = v.begin();
  FUZZ_CHECK(it.key() == "jsonrpc" && *it == "2.0");
  ++it;
  FUZZ_CHECK(it.key() == "id");
  ++it;
  FUZZ_CHECK(it.key() == "result" || it.key() == "error");
  return 0;
}
