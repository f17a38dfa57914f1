/*
 * Turns the first command-line argument into a call of the matching handler and prints the command
 * list when there is nothing to run. Dispatch searches three tables in a fixed order, live
 * commands, archived ones, removed tools, and the first match decides. A live handler's status is
 * passed back, while a match in the other two tables ends the process. What falls through gets the
 * usage text and status 2. The usage tables here are separate from the tables that are searched,
 * so a new command needs an entry in both places.
 */
#include "cmd/kwo/dispatch.h"

#include "base/gofmt.h"
#include "cmd/kwo/commands.h"

namespace kwo::cmd {
namespace {

// The usage text: the command list as it has always read (retired names and companion children
// stay out of it), then the live commands it did not name.
constexpr std::string_view kUsageLines[] = {
    "kwo <command> [args]",
    "commands:",
    "  node   - run a p2p full node",
    "  init   - initialize genesis in the datadir",
    "  mine   - mine blocks (mainnet tool)",
    "  ringwallet-init    - create a formal XolunNative wallet (scan/spend keys + ring address + sqlite store)",
    "  ringwallet-sync    - sync XolunNative wallet via node RPC (default) or archived datadir mode",
    "  ringwallet-balance - show XolunNative wallet balance, pending outgoing, and recent tx state",
    "  ringwallet-send    - build, fee-quote, broadcast, and track a XolunNative send",
    "  ringwallet-rescan  - rebuild XolunNative wallet state from a given height",
    "  ringwallet-autosync- background RPC sync loop for desktop/service deployments",
    "  xolunnative-selftest - verify mandatory Xolun native FFI backend and mainnet XolunNative production path",
    "  kwo-selftest    - verify Dilithium2 and optional ML-KEM backend availability",
    "  xolun-selftest  - verify Xolun native lattice backend availability",
    "  xolun-wraptx    - wrap a Xolun TransferTxArtifact protobuf as a consensus v3 transaction",
    "  xolun-migration-status - print Xolun v3 / XolunNative migration gates",
    "  xolun-address-check - decode and validate a Xolun-native mining/receive address",
    "  xolun-wallet-derive-check - derive deterministic Xolun-v3 address/fingerprints from a 24-word mnemonic",
    "  client-scannerd - run local loopback browser scanner/signer companion for dashboard non-custodial wallets",
    "  xolun-v3-wallet-selftest - verify strict wallet v3 test gates while retaining XolunNative verifier",
    "  ringdesc       - build ring descriptor (varint(n) || n*pub33)",
    "  ringdesc-peers - build ring descriptor from peers via JSON-RPC getstatus",
    "  flip           - reverse byte order of hex (BE<->LE helper)",
    "  checkpoint-embed - generate the embedded checkpoint table source from a snapshot header",
    "  bench-verifycost - benchmark verify latency and suggest VerifyCost/VerifyCostToWeight",
    "  repair-xolun-outset - compact duplicate XolunNative canonical outputs and rebuild output indexes",
    "  relay  - run a public relay gateway + embedded full node (recommended for NAT/mobile users)",
    "  gateway- run a multiplexed relay gateway (ws/wss) for NAT-to-NAT connectivity",
    "  ops    - maintenance/ops commands (schema migration, etc.)",
    "  pool-init / pool-register / pool-share / pool-status - KWO PPLNS weighted mining-pool accounting",
    "  pool-payout-plan / pool-mark-payout - compute and mark weighted pool rewards",
    "  merchantd - run wallet-service + payment-intent + transfer API + merchant dashboard",
    "  seed-manifest-keygen - generate Dilithium2 key material for signed bootstrap manifests",
    "  seed-manifest-sign   - sign a bootstrap manifest JSON from seed/operator input",
    "  seed-manifest-serve  - run a signed manifest HTTP endpoint with hot-reload",
    "  seed-operator-check  - probe candidate seed operators and emit healthy manifest seeds",
    "  nat-probe            - probe UPnP/NAT-PMP availability and external mapping",
    "  seed-rollout-check   - validate mainnet bootstrap inventory, manifests, seed reachability, and diversity",
};
// Pins the count at compile time: adding or dropping a line above breaks the build until this
// number is changed with it.
static_assert(std::size(kUsageLines) == 38);

// The live commands the lines above leave out, so that the usage names every command a user can
// run (the companion's one-shot build children are started by the companion, not by hand).
constexpr std::string_view kMoreUsageLines[] = {
    "more commands:",
    "  peers   - list the peers of a running node (JSON-RPC)",
    "  mempool - print the transaction pool counters of a running node (JSON-RPC)",
    "  shell   - interactive console with a running node's status view (JSON-RPC)",
    "  snapshot-export - write a chain snapshot of a datadir to a file",
    "  snapshot-import - start a datadir from a chain snapshot file",
    "  reindex - rebuild a datadir's chain state from its stored blocks",
    "  companion-release - make the signing key of companion releases, and sign a release",
};

// Names that ask for the usage rather than misspell a command.
bool asksForHelp(std::string_view name) { return name == "-h" || name == "-help" || name == "--help" || name == "help"; }

}  // namespace

// Prints both tables in order, one entry per line, to the stream the caller picks (standard output
// by default).
void usage(std::FILE* out) {
  using Lines = std::span<const std::string_view>;
  // The two arrays differ in length and so in type; wrapping them as spans gives the loop one
  // element type.
  for (Lines lines : {Lines(kUsageLines), Lines(kMoreUsageLines)}) {
    for (std::string_view line : lines) {
      // A string_view carries its length and need not end in a zero byte, so the length is passed
      // explicitly.
      std::fwrite(line.data(), 1, line.size(), out);
      std::fputc('\n', out);
    }
  }
  std::fflush(out);
}

int Dispatch(std::span<const std::string> argv) {
  // argv[0] is the program itself, so fewer than two entries means no command was named.
  if (argv.size() < 2) {
    usage();
    return 2;
  }
  const std::string& name = argv[1];
  // With exactly two entries this is an empty span, which is valid. It is a view, so argv must
  // outlive the handler's run.
  const auto args = argv.subspan(2);
  for (const LiveCommand& c : LiveCommands()) {
    if (c.name == name) return c.run(args);
  }
  for (const ArchivedCommand& c : ArchivedCommands()) {
    // Nothing returns here because the called function is noreturn; its own exit gives status 2.
    // The same holds for the removed tools below.
    if (c.name == name) cmdArchivedDisabled(name, c.replacement);
  }
  for (std::string_view removed : RemovedTools()) {
    if (removed == name) removedToolDisabled(name);
  }
  // Say what was wrong before the usage, which fills a screen.
  if (!asksForHelp(name)) {
    // %q puts the name in quotes and escapes it, so blanks or control characters in a mistyped
    // name stay visible.
    const std::string line = Sprintf("unknown command %q\n", name);
    std::fwrite(line.data(), 1, line.size(), stderr);
    std::fflush(stderr);
  }
  // Goes to standard output, while the complaint above went to standard error. A request for help
  // also arrives here and ends with status 2.
  usage();
  return 2;
}

}  // namespace kwo::cmd
