// The settings file decoder: arbitrary bytes decoded onto the defaults, then normalised and
// validated. Whatever the bytes, decoding either applies member by member or reports the text as
// not JSON and leaves the record untouched.
#include <string>

#include "config/config.h"
#include "fuzz.h"

using namespace kwo;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text = fuzz::Text(data, size);
  config::Config cfg = config::Default();
  const auto invalid = config::decodeFile(cfg, text);
  if (invalid) {
    FUZZ_CHECK(!invalid->empty());
    const config::Config d = config::Default();
    FUZZ_CHECK(cfg.Storage.CacheMB == d.Storage.CacheMB && cfg.Chain.Network == d.Chain.Network &&
               cfg.P2P.Relay == d.P2P.Relay && cfg.Mempool.MaxBytes == d.Mempool.MaxBytes);
  }
  // The file never sets the forced flag; only normalisation does, and only for mainnet.
  FUZZ_CHECK(!cfg.Storage.SyncForced);
  config::normalize(cfg);
  if (cfg.Storage.SyncForced) FUZZ_CHECK(cfg.Chain.Network == "mainnet" && cfg.Storage.Sync == "normal");
  const Status st = config::validate(cfg);
  if (st) {
    FUZZ_CHECK(cfg.Storage.CacheMB >= 0 && cfg.P2P.RelayPortMin <= cfg.P2P.RelayPortMax);
  } else {
    FUZZ_CHECK(!st.error().message().empty());
  }
  return 0;
}
