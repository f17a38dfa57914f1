// The command table of the kwo executable and the handlers it names.
#pragma once

#include <span>
#include <string>
#include <string_view>

namespace kwo::cmd {

// A handler gets the arguments after the command name and returns the process exit status.
using Handler = int (*)(std::span<const std::string> args);

// One row of the live table. A handler is a plain function pointer, so it can't carry captured
// state and gets its input through args and the process itself.
struct LiveCommand {
  // A view, so it has to point at storage that lasts as long as the row; the table uses string
  // literals.
  std::string_view name;
  Handler run;
};

// A retired name and the command that replaced it.
struct ArchivedCommand {
  std::string_view name;
  // The name of a row in the live table, held as text rather than as a handler, so the entry tells
  // what to use but can't run it.
  std::string_view replacement;
};

std::span<const LiveCommand> LiveCommands();
std::span<const ArchivedCommand> ArchivedCommands();
// Names alone, since these tools have no successor to point at.
std::span<const std::string_view> RemovedTools();

// Handlers (one per live command; each family in its own file).
int cmdFlip(std::span<const std::string> args);
int cmdMerchantD(std::span<const std::string> args);
// Picks keygen or sign from the first argument and passes on the rest; a missing or other first
// argument prints the usage to standard error and returns 2.
int cmdCompanionRelease(std::span<const std::string> args);
int cmdClientScannerD(std::span<const std::string> args);
// Fixes its own executable path first, because the candidate runs it starts execute that same
// file.
int cmdClientBuildTransferOneShot(std::span<const std::string> args);
// Builds one transfer in this process and reports the raw transaction, its ids and the fee; the
// selected index is reported as 0 when the request names none.
int cmdClientBuildTransferCandidateOneShot(std::span<const std::string> args);
int cmdInit(std::span<const std::string> args);
int cmdMine(std::span<const std::string> args);
int cmdNode(std::span<const std::string> args);
int cmdPoolInit(std::span<const std::string> args);
int cmdPoolRegister(std::span<const std::string> args);
int cmdPoolShare(std::span<const std::string> args);
int cmdPoolStatus(std::span<const std::string> args);
int cmdPoolPayoutPlan(std::span<const std::string> args);
int cmdPoolMarkPayout(std::span<const std::string> args);
int cmdKwoSelftest(std::span<const std::string> args);
int cmdXolunNativeSelftest(std::span<const std::string> args);
int cmdXolunSelftest(std::span<const std::string> args);
int cmdXolunV3WalletSelftest(std::span<const std::string> args);
int cmdXolunAddressCheck(std::span<const std::string> args);
int cmdXolunMigrationStatus(std::span<const std::string> args);
int cmdXolunWalletDeriveCheck(std::span<const std::string> args);
int cmdXolunWrapTx(std::span<const std::string> args);
int cmdRingWalletInit(std::span<const std::string> args);
int cmdRingWalletSync(std::span<const std::string> args);
int cmdRingWalletBalance(std::span<const std::string> args);
int cmdRingWalletRescan(std::span<const std::string> args);
int cmdRingWalletAutosync(std::span<const std::string> args);
int cmdRingWalletSend(std::span<const std::string> args);
int cmdSeedManifestKeygen(std::span<const std::string> args);
int cmdSeedManifestSign(std::span<const std::string> args);
int cmdSeedManifestServe(std::span<const std::string> args);
int cmdSeedOperatorCheck(std::span<const std::string> args);
int cmdSeedRolloutCheck(std::span<const std::string> args);
int cmdNATProbe(std::span<const std::string> args);
int cmdSnapshotExport(std::span<const std::string> args);
int cmdSnapshotImport(std::span<const std::string> args);
int cmdCheckpointEmbed(std::span<const std::string> args);
int cmdReindex(std::span<const std::string> args);
int cmdRepairXolunOutset(std::span<const std::string> args);
int cmdOps(std::span<const std::string> args);
int cmdGateway(std::span<const std::string> args);
int cmdRelay(std::span<const std::string> args);
int cmdPeers(std::span<const std::string> args);
int cmdMempool(std::span<const std::string> args);
int cmdShell(std::span<const std::string> args);

}  // namespace kwo::cmd
