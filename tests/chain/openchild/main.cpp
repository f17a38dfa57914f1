// Helper process for the data-directory lock test.
//   chain_open_child hold <datadir>: opens the chain, writes '+', holds it until stdin closes.
//   chain_open_child open <datadir>: opens the chain; on failure writes the openChain failure
//   report to stdout and exits with status 3.
#include <unistd.h>

#include <cstdio>
#include <string>

#include "cmd/kwo/open_chain.h"

int main(int argc, char** argv) {
  if (argc != 3) return 2;
  const std::string mode = argv[1], datadir = argv[2];
  auto oc = kwo::cmd::openChain("mainnet", datadir, "rocksdb", 0, "safe", "");
  if (!oc.ok()) {
    const std::string report = kwo::cmd::openChainFailureReport(datadir, *oc.err, oc.Path);
    std::fwrite(report.data(), 1, report.size(), stdout);
    return 3;
  }
  if (mode == "hold") {
    std::fputc('+', stdout);
    std::fflush(stdout);
    char c;
    while (read(0, &c, 1) > 0) {
    }
  }
  oc.Chain.reset();
  return oc.DB->Close() ? 0 : 4;
}
