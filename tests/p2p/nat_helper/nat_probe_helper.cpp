// Runs one port-mapping step in the process's own network namespace (the test starts it under
// "ip netns exec", so the route table it reads is that namespace's) and prints the outcome on one
// line: the JSON of the result, or "error: " and the error text.
//   nat_probe_helper probe <listen address> <lease ms>
//   nat_probe_helper natpmp <internal ip> <port> <lease ms>
//   nat_probe_helper gateway
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "base/json.h"
#include "p2p/nat.h"

using namespace kwo;

int main(int argc, char** argv) {
  const std::string mode = argc > 1 ? argv[1] : "";
  if (mode == "probe" && argc == 4) {
    const auto r = p2p::ProbeNAT(argv[2], std::chrono::milliseconds(std::atoll(argv[3])));
    std::printf("%s\n", json::Marshal(r.ToJSON()).c_str());
    return 0;
  }
  if (mode == "natpmp" && argc == 5) {
    auto m = p2p::tryNATPMP(argv[2], uint16_t(std::atoi(argv[3])), std::chrono::milliseconds(std::atoll(argv[4])));
    if (!m) {
      std::printf("error: %s\n", m.error().message().c_str());
    } else {
      std::printf("%s\n", json::Marshal(m->ToJSON()).c_str());
    }
    return 0;
  }
  if (mode == "gateway") {
    std::printf("%s\n", p2p::defaultGatewayIPv4().c_str());
    return 0;
  }
  std::fprintf(stderr, "usage: nat_probe_helper probe|natpmp|gateway ...\n");
  return 2;
}
