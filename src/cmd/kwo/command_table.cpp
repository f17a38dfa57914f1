// The command table. A command joins the live table, one line each, when its handler exists;
// names are matched by exact bytes (no trimming, case folding or prefixes).
#include "cmd/kwo/commands.h"

namespace kwo::cmd {
namespace {

// Each row pairs an exact name with a handler declared in commands.h, and LiveCommands hands the
// rows out in this order. Keep names unique here and absent from kArchived and kRemoved, as they
// are now, so that a name belongs to one table only.
const LiveCommand kLive[] = {
    {"flip", cmdFlip},
    {"init", cmdInit},
    {"mine", cmdMine},
    {"node", cmdNode},
    {"pool-init", cmdPoolInit},
    {"pool-register", cmdPoolRegister},
    {"pool-share", cmdPoolShare},
    {"pool-status", cmdPoolStatus},
    {"pool-payout-plan", cmdPoolPayoutPlan},
    {"pool-mark-payout", cmdPoolMarkPayout},
    {"kwo-selftest", cmdKwoSelftest},
    {"xolunnative-selftest", cmdXolunNativeSelftest},
    {"xolun-selftest", cmdXolunSelftest},
    {"xolun-v3-wallet-selftest", cmdXolunV3WalletSelftest},
    {"xolun-address-check", cmdXolunAddressCheck},
    {"xolun-migration-status", cmdXolunMigrationStatus},
    {"xolun-wallet-derive-check", cmdXolunWalletDeriveCheck},
    {"xolun-wraptx", cmdXolunWrapTx},
    {"ringwallet-init", cmdRingWalletInit},
    {"ringwallet-sync", cmdRingWalletSync},
    {"ringwallet-balance", cmdRingWalletBalance},
    {"ringwallet-rescan", cmdRingWalletRescan},
    {"ringwallet-autosync", cmdRingWalletAutosync},
    {"ringwallet-send", cmdRingWalletSend},
    {"seed-manifest-keygen", cmdSeedManifestKeygen},
    {"seed-manifest-sign", cmdSeedManifestSign},
    {"seed-manifest-serve", cmdSeedManifestServe},
    {"seed-operator-check", cmdSeedOperatorCheck},
    {"seed-rollout-check", cmdSeedRolloutCheck},
    {"nat-probe", cmdNATProbe},
    {"snapshot-export", cmdSnapshotExport},
    {"snapshot-import", cmdSnapshotImport},
    {"checkpoint-embed", cmdCheckpointEmbed},
    {"reindex", cmdReindex},
    {"repair-xolun-outset", cmdRepairXolunOutset},
    {"ops", cmdOps},
    {"gateway", cmdGateway},
    {"relay", cmdRelay},
    {"peers", cmdPeers},
    {"mempool", cmdMempool},
    {"shell", cmdShell},
    {"merchantd", cmdMerchantD},
    {"companion-release", cmdCompanionRelease},
    {"client-scannerd", cmdClientScannerD},
    {"client-build-transfer-oneshot", cmdClientBuildTransferOneShot},
    {"client-build-transfer-candidate-oneshot", cmdClientBuildTransferCandidateOneShot},
};

// Several old names may share one replacement: keygen, stealth-keygen and viewkey-export all point
// to ringwallet-init. The second column is plain text that the compiler doesn't check against
// kLive, so renaming a live command means changing its rows here too.
const ArchivedCommand kArchived[] = {
    {"scan", "ringwallet-sync"},
    {"send", "ringwallet-send"},
    {"keygen", "ringwallet-init"},
    {"balance", "ringwallet-balance"},
    {"shadow-scan", "ringwallet-sync"},
    {"stealth-derive", "ringwallet-send"},
    {"stealth-keygen", "ringwallet-init"},
    {"shadow-balance", "ringwallet-balance"},
    {"viewkey-export", "ringwallet-init"},
};

// These names have no replacement, so they are kept apart from kArchived, whose rows must name
// one.
const std::string_view kRemoved[] = {"ringdesc", "ringdesc-auto", "ringdesc-peers", "bench-verifycost"};

}  // namespace

// The three accessors return views of the static arrays above without copying. The arrays last for
// the whole run, so a caller may keep a span, and a new row needs no count updated.
std::span<const LiveCommand> LiveCommands() { return kLive; }
std::span<const ArchivedCommand> ArchivedCommands() { return kArchived; }
std::span<const std::string_view> RemovedTools() { return kRemoved; }

}  // namespace kwo::cmd
