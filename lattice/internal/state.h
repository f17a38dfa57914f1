// The library's process-wide set-up state, behind one lock. Proof generation and verification
// read it; nothing else does.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "base/bytes.h"

namespace kwo::lattice {

// The one proof parameter set this library implements.
inline constexpr uint64_t kParameterSet = 19;

// What xolun_init was given.
struct InitConfig {
  uint64_t version = 0;        // field 1
  uint64_t profile = 0;        // field 2
  uint64_t parameter_set = 0;  // field 3
  std::string mode_word;       // field 4, e.g. "pqprod"
  uint64_t max_proof_bytes = 0;  // field 7
};

// One loaded CRS: its id and the two seeds it was given with.
struct CrsParams {
  Hash32 id{};
  Hash32 seed_a{};
  Hash32 seed_h{};
};

// The two configuration messages as xolun_init and xolun_load_crs read them.
struct ConfigError {
  uint32_t rc;
  std::string message;
};
// A configuration message's fields, a later occurrence replacing an earlier one: 1, 2, 3 and 7
// are varints, 4 to 6 byte strings (a wrong wire type is refused), other numbers are skipped.
// The parameter set (field 3) must be present and kParameterSet. what opens every message.
struct ConfigFields {
  std::optional<uint64_t> varints[8];
  std::optional<Bytes> bytes[8];
};
std::expected<ConfigFields, ConfigError> ReadConfig(const uint8_t* p, uint64_t len, std::string_view what);
// A CRS configuration: seeds A and H (fields 4 and 5, 32 bytes each) and the CRS id, the last
// field 1 of the message in field 6, which must hold 32 bytes.
std::expected<CrsParams, ConfigError> ReadCrsConfig(const uint8_t* p, uint64_t len);

bool GlobalInitDone();
std::optional<InitConfig> LoadedInitConfig();
// The parameters of a CRS id loaded earlier in this process (any of them, not only the last).
std::optional<CrsParams> FindCrs(const Hash32& id);
uint32_t CurrentRuntimeMode();
// True once xolun_init and at least one xolun_load_crs have succeeded: what proof generation and
// verification require. Later loads never make it false again.
bool ProofSystemReady();

}  // namespace kwo::lattice
