#include "product/support/merchantd_process.h"

#include "product/support/front_harness.h"

namespace kwo::product::testing {

MerchantdProcess::MerchantdProcess(MerchantdLaunch launch) : KwoProcess("merchantd", "merchantd listening on") {
  std::vector<std::string> args;
  if (launch.freePort) {
    addr_ = "127.0.0.1:" + std::to_string(FreeLoopbackPort());
    args.insert(args.end(), {"-http", addr_});
  } else {
    addr_ = "127.0.0.1:8390";
  }
  if (launch.dataKey) args.insert(args.end(), {"-data-encryption-key-file", WriteTestDataKeyFile(dir())});
  args.insert(args.end(), launch.args.begin(), launch.args.end());
  // A later option of the same name wins, so a test's own -http or key option overrides ours.
  for (size_t i = 0; i + 1 < launch.args.size(); ++i)
    if (launch.args[i] == "-http") addr_ = launch.args[i + 1];
  Start(args, launch.env);
}

}  // namespace kwo::product::testing
