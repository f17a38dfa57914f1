// Set-up entry points: global initialisation, runtime mode and the two configuration messages.
#include <map>
#include <mutex>

#include "base/gofmt.h"
#include "base/hex.h"
#include "internal/state.h"
#include "internal/support.h"
#include "wire/proto/proto.h"
#include "xolun_lattice.h"

namespace kwo::lattice {
namespace {

// One mutex guards all the fields. The accessors below hold it only while they copy a value out,
// so no reference into the map or the optional outlives the lock, and a caller works on a
// snapshot.
struct State {
  std::mutex mu;
  bool global_init = false;
  uint32_t runtime_mode = 0;
  std::optional<InitConfig> init;
  std::map<Hash32, CrsParams> crs;
};

State& GetState() {
  static State* s = new State;  // never destroyed: calls may still arrive while the process exits
  return *s;
}

// Absent and wrong-sized input both give nullopt, so callers have one failure to handle. Nothing
// is padded or cut to fit.
std::optional<Hash32> Exact32(const std::optional<Bytes>& b) {
  if (!b || b->size() != 32) return std::nullopt;
  Hash32 h;
  std::copy(b->begin(), b->end(), h.begin());
  return h;
}

}  // namespace

// Shared parser for both configuration messages. Fields 4 to 6 must be byte strings and the others
// below 8 must be varints; each value is stored under its field number. On success varints[3] is
// present and equals kParameterSet, so callers may dereference it without a check.
std::expected<ConfigFields, ConfigError> ReadConfig(const uint8_t* p, uint64_t len, std::string_view what) {
  if (!InputOk(p, len)) return std::unexpected(ConfigError{XOLUN_ERR_NULL_ARGUMENT, Sprintf("%s: bad input", what)});
  auto fields = wire::parseProtoFields(Input(p, len));
  if (!fields) return std::unexpected(ConfigError{XOLUN_ERR_BAD_MESSAGE, Sprintf("%s: %s", what, fields.error().message())});
  ConfigFields out;
  for (auto& f : *fields) {
    // Skipped ahead of the wire type check, so fields from 8 up may have any type. It also keeps
    // the number used as an index below at 7 or less.
    if (f.num >= 8) continue;
    const bool want_bytes = f.num >= 4 && f.num <= 6;
    // For example, field 5 sent as a varint fails here, and so does field 2 sent as a byte string.
    if (want_bytes ? f.wire != wire::kProtoBytes : f.wire != wire::kProtoVarint) {
      return std::unexpected(
          ConfigError{XOLUN_ERR_BAD_MESSAGE, Sprintf("%s: field %d has wire type %d", what, f.num, f.wire)});
    }
    // Assignment overwrites, so when a field is repeated its last occurrence wins.
    if (want_bytes) {
      out.bytes[f.num] = std::move(f.bytes);
    } else {
      out.varints[f.num] = f.u;
    }
  }
  // A missing set is a malformed message, while a set with another value is well formed but
  // unsupported; the separate codes let the caller tell the two apart.
  if (!out.varints[3]) {
    return std::unexpected(ConfigError{XOLUN_ERR_BAD_MESSAGE, Sprintf("%s: missing parameter set", what)});
  }
  if (*out.varints[3] != kParameterSet) {
    return std::unexpected(ConfigError{
        XOLUN_ERR_UNSUPPORTED, Sprintf("%s: parameter set %d is not supported (want %d)", what, *out.varints[3], kParameterSet)});
  }
  return out;
}

// Takes seed A from field 4, seed H from field 5 and the CRS id from field 1 of the message nested
// in field 6. All three must be exactly 32 bytes.
std::expected<CrsParams, ConfigError> ReadCrsConfig(const uint8_t* p, uint64_t len) {
  auto fields = ReadConfig(p, len, "xolun crs config");
  if (!fields) return std::unexpected(fields.error());
  auto seed_a = Exact32(fields->bytes[4]);
  auto seed_h = Exact32(fields->bytes[5]);
  if (!seed_a || !seed_h) {
    return std::unexpected(ConfigError{XOLUN_ERR_BAD_MESSAGE, "xolun crs config: seeds A and H must be 32 bytes"});
  }
  std::optional<Hash32> id;
  if (fields->bytes[6]) {
    auto inner = wire::parseProtoFields(*fields->bytes[6]);
    // A nested message that does not parse leaves id empty and ends in the same error as a missing
    // id.
    if (inner) {
      for (auto& f : *inner) {
        // The last byte-string field 1 decides, even when its length is wrong: 32 bytes followed
        // by a second one of 31 bytes resets id to nullopt.
        if (f.num == 1 && f.wire == wire::kProtoBytes) id = Exact32(f.bytes);
      }
    }
  }
  if (!id) return std::unexpected(ConfigError{XOLUN_ERR_BAD_MESSAGE, "xolun crs config: missing 32-byte CRS id"});
  return CrsParams{*id, *seed_a, *seed_h};
}

bool GlobalInitDone() {
  State& s = GetState();
  std::lock_guard lock(s.mu);
  return s.global_init;
}

std::optional<InitConfig> LoadedInitConfig() {
  State& s = GetState();
  std::lock_guard lock(s.mu);
  return s.init;
}

std::optional<CrsParams> FindCrs(const Hash32& id) {
  State& s = GetState();
  std::lock_guard lock(s.mu);
  auto it = s.crs.find(id);
  if (it == s.crs.end()) return std::nullopt;
  return it->second;
}

// Both conditions are read under one lock, so the answer describes a single moment.
bool ProofSystemReady() {
  State& s = GetState();
  std::lock_guard lock(s.mu);
  return s.init.has_value() && !s.crs.empty();
}

uint32_t CurrentRuntimeMode() {
  State& s = GetState();
  std::lock_guard lock(s.mu);
  return s.runtime_mode;
}

}  // namespace kwo::lattice

using namespace kwo;
using namespace kwo::lattice;

extern "C" {

XOLUN_API uint32_t xolun_global_init(void) try {
  State& s = GetState();
  std::lock_guard lock(s.mu);
  s.global_init = true;
  return XOLUN_OK;
} catch (...) {
  return CodeOfCurrentException();
}

// The mode is checked before the state is touched, so an unknown value leaves the current mode in
// place.
XOLUN_API uint32_t xolun_set_runtime_mode(uint32_t mode) try {
  switch (mode) {
    case XOLUN_RUNTIME_MODE_DEV_MOCK:
    case XOLUN_RUNTIME_MODE_DEV_STARK:
    case XOLUN_RUNTIME_MODE_DEV_STARK_STRICT:
    case XOLUN_RUNTIME_MODE_NATIVE_EXPLICIT:
    case XOLUN_RUNTIME_MODE_PQPROD:
      break;
    default:
      return XOLUN_ERR_BAD_RUNTIME_MODE;
  }
  State& s = GetState();
  std::lock_guard lock(s.mu);
  s.runtime_mode = mode;
  return XOLUN_OK;
} catch (...) {
  return CodeOfCurrentException();
}

// The result is the mode itself, not a status code; it is 0 until a mode has been set, and also on
// an exception.
XOLUN_API uint32_t xolun_get_runtime_mode(void) try {
  return CurrentRuntimeMode();
} catch (...) {
  return 0;
}

XOLUN_API uint32_t xolun_init(const uint8_t* config, uint64_t config_len, XolunByteBuffer* out) try {
  if (out == nullptr) return XOLUN_ERR_NULL_ARGUMENT;
  *out = {};
  auto fields = ReadConfig(config, config_len, "xolun init config");
  if (!fields) return Answer(out, fields.error().rc, fields.error().message);
  InitConfig cfg;
  cfg.version = fields->varints[1].value_or(0);
  cfg.profile = fields->varints[2].value_or(0);
  cfg.parameter_set = *fields->varints[3];
  if (fields->bytes[4]) cfg.mode_word.assign(fields->bytes[4]->begin(), fields->bytes[4]->end());
  cfg.max_proof_bytes = fields->varints[7].value_or(0);
  {
    State& s = GetState();
    std::lock_guard lock(s.mu);
    // Reached only after the whole message was accepted, so a failed call keeps the earlier
    // configuration. A later successful call replaces it as a whole.
    s.init = cfg;
  }
  return Answer(out, XOLUN_OK, Sprintf("xolun init ok: parameter_set=%d mode=%q", cfg.parameter_set, cfg.mode_word));
} catch (...) {
  return CodeOfCurrentException();
}

XOLUN_API uint32_t xolun_load_crs(const uint8_t* config, uint64_t config_len, XolunByteBuffer* out) try {
  if (out == nullptr) return XOLUN_ERR_NULL_ARGUMENT;
  *out = {};
  auto read = ReadCrsConfig(config, config_len);
  if (!read) return Answer(out, read.error().rc, read.error().message);
  const CrsParams& params = *read;
  {
    State& s = GetState();
    std::lock_guard lock(s.mu);
    // try_emplace leaves an existing entry untouched, so a refused load changes nothing. Loading
    // the same id with the same seeds again succeeds.
    auto [it, inserted] = s.crs.try_emplace(params.id, params);
    // A CRS id names one set of parameters for the life of the process: a second load with other
    // seeds would silently change what every later proof under that id means.
    if (!inserted && (it->second.seed_a != params.seed_a || it->second.seed_h != params.seed_h)) {
      return Answer(out, XOLUN_ERR_BAD_MESSAGE,
                    Sprintf("xolun crs config: crs id %s already loaded with other seeds", HexEncode(params.id)));
    }
  }
  return Answer(out, XOLUN_OK, Sprintf("xolun crs loaded: crs_id=%s", HexEncode(params.id)));
} catch (...) {
  return CodeOfCurrentException();
}

}  // extern "C"
