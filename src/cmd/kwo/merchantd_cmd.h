// The merchantd command's options and run, apart from the process entry so tests can parse
// options without starting a service.
#pragma once

#include <string>

#include "cli/flagset.h"
#include "product/service/config.h"

namespace kwo::cmd {

struct MerchantdFlags {
  std::string http;
  std::string dataDir;
  std::string dashboardPassword;
  std::string dashboardPasswordFile;
  std::string dashboardPasswordEnv;
  std::string addressPoolImport;
  product::service::Config cfg;
};

void DefineMerchantdFlags(cli::FlagSet& fs, MerchantdFlags& f);
// Runs the parsed command; returns the exit status.
int RunMerchantd(MerchantdFlags& f);

}  // namespace kwo::cmd
