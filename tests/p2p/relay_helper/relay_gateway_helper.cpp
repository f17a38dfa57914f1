// A relay gateway in a process of its own, so that a test can kill it outright:
//   relay_gateway_helper <listen address> <network magic>
// Prints '+' once it listens; serves until its standard input closes.
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>

#include "base/context.h"
#include "relay/gateway.h"

using namespace kwo;

int main(int argc, char** argv) {
  if (argc != 3) return 2;
  relay::Gateway gw;
  gw.Magic = uint32_t(std::strtoul(argv[2], nullptr, 10));
  relay::GatewayServer srv(gw);
  if (!srv.Listen(argv[1], "", "", "")) return 1;
  Context ctx = Context::WithCancel(Context::Background());
  std::thread serving([&] { (void)srv.Serve(ctx); });  // ends with ErrServerClosed
  std::fputc('+', stdout);
  std::fflush(stdout);
  char buf[64];
  while (::read(0, buf, sizeof buf) > 0) {
  }
  ctx.Cancel();
  serving.join();
  return 0;
}
