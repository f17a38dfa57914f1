// The merchant command's secret options. Each secret comes as a triple: the value itself, a file
// holding it, and the name of an environment variable holding it. The options only fill Config;
// NewService resolves them (value, else file, else variable), so a secret given by file or
// variable never appears in the process list and is read in one place.
#pragma once

#include "cli/flagset.h"
#include "product/service/config.h"

namespace kwo::product::service {

// -rpc-token, -admin-token, -scanner-token, -data-encryption-key and -smtp-pass, each with its
// -file and -env companions, bound to the fields of cfg, with the help texts the command's usage shows.
void BindSecretFlags(cli::FlagSet& fs, Config& cfg);

}  // namespace kwo::product::service
