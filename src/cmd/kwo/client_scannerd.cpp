// kwo client-scannerd: the local wallet companion (package companion).
#include "cmd/kwo/commands.h"
#include "companion/command.h"

namespace kwo::cmd {

int cmdClientScannerD(std::span<const std::string> args) { return companion::runClientScannerD(args); }

}  // namespace kwo::cmd
