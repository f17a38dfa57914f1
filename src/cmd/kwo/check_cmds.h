// The self-test and check commands. Each runs against the streams it is handed, so tests can drive
// the failure branches in-process against a library table of their own; the command table's
// handlers pass the process's standard streams.
#pragma once

#include <cstdint>
#include <cstdio>
#include <span>
#include <string>

#include "base/error.h"
#include "params/params.h"
#include "xolunnative/backend_health.h"

namespace kwo::cmd {

struct CmdStreams {
  std::FILE* in = stdin;
  std::FILE* out = stdout;
  std::FILE* err = stderr;
};

// Standard input and artifact texts are read whole but never beyond this many bytes.
inline constexpr size_t kMaxCheckInputBytes = size_t{16} << 20;

// All of f, or an error when it fails or holds more than kMaxCheckInputBytes.
Result<std::string> readAllBounded(std::FILE* f);
// The whole file at path, bounded the same way ("open <path>: <reason>" when it cannot be read).
Result<std::string> readFileBounded(const std::string& path);

int runKwoSelftest(std::span<const std::string> args, const CmdStreams& io);
int runXolunNativeSelftest(std::span<const std::string> args, const CmdStreams& io);
int runXolunSelftest(std::span<const std::string> args, const CmdStreams& io);
int runXolunV3WalletSelftest(std::span<const std::string> args, const CmdStreams& io);
int runXolunAddressCheck(std::span<const std::string> args, const CmdStreams& io);
int runXolunMigrationStatus(std::span<const std::string> args, const CmdStreams& io);
int runXolunWalletDeriveCheck(std::span<const std::string> args, const CmdStreams& io);
int runXolunWrapTx(std::span<const std::string> args, const CmdStreams& io);

// The health record as indented JSON, members in the record's order (no final line feed).
std::string backendHealthJSON(const xolunnative::BackendHealth& h);

// The seven lines of xolun-migration-status for the parameters p at height.
void printMigrationStatus(std::FILE* out, const params::ChainParams& p, int64_t height);

// What xolun-wallet-derive-check prints after "derivation=": the two key-derivation tags.
std::string walletDerivationText();

// One line: the text and a line feed.
void putLine(std::FILE* f, std::string_view text);

}  // namespace kwo::cmd
