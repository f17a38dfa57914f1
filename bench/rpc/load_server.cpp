// Serves a read-only RPC on the address given (default 127.0.0.1:0) over a fresh store in a
// temporary folder, prints "listening <addr>" and serves until standard input closes. The store is
// removed on the way out.
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <iostream>
#include <string>

#include "chain/chain.h"
#include "params/params.h"
#include "rpc/server.h"
#include "store/store.h"

using namespace kwo;

int main(int argc, char** argv) {
  const std::string addr = argc > 1 ? argv[1] : "127.0.0.1:0";
  char tmpl[] = "/tmp/kwo-rpc-load-XXXXXX";
  if (mkdtemp(tmpl) == nullptr) return 1;
  const std::string dir = tmpl;
  int rc = 0;
  {
    auto params = params::Active(std::string(params::Mainnet));
    auto db = store::OpenWithBackend(dir, {.Backend = "rocksdb", .SyncMode = "fast"});
    if (!db) {
      std::cerr << db.error().message() << "\n";
      rc = 1;
    } else {
      auto ch = chain::NewChain(&*db, &params);
      auto srv = rpc::New(addr, ch.get(), nullptr, nullptr, &*db, "");
      if (auto st = srv->Start(); !st) {
        std::cerr << st.error().message() << "\n";
        rc = 1;
      } else {
        std::cout << "listening " << srv->ListenAddr() << std::endl;
        std::string line;
        while (std::getline(std::cin, line)) {
        }
        srv->Stop();
      }
      ch.reset();
      (void)db->Close();
    }
  }
  std::error_code ec;
  std::filesystem::remove_all(dir, ec);
  return rc;
}
