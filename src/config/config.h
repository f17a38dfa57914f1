// The node's settings record: built-in defaults, then an optional JSON file, then environment
// variables, then the override keys the node command hands over, then normalisation and
// validation. Only the node command reads it; it writes the values back into its own options and
// chain parameters (apply.h) and keeps using those.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace kwo::config {

struct ChainSection {
  std::string Network = "mainnet";
  std::string DataDir = "./data";
};

struct P2PSection {
  std::vector<std::string> Relay;
  bool RelayAuto = true;
  // Empty on purpose: a node dials no relay bootstrap host nobody named.
  std::vector<std::string> RelayBootstrap;
  int64_t RelayPortMin = 8440;
  int64_t RelayPortMax = 8450;
  bool RelayPrefer443 = true;
  bool RelayInsecureSkipVerify = false;
  std::string Advertise;
  int64_t TxRateLimitPerS = 0;
  int64_t TxRateBurst = 0;
};

struct StorageSection {
  std::string Backend;  // the ordered store's name (Default fills it)
  std::string Path;
  int64_t CacheMB = 512;
  std::string Sync = "safe";
  // Set by normalize when "fast" was replaced by "normal"; never read from the file.
  bool SyncForced = false;
};

struct MetricsSection {
  bool Enable = false;
  std::string Listen = "127.0.0.1:19090";
};

struct MempoolSection {
  uint64_t MaxBytes = 0;
};

struct Config {
  ChainSection Chain;
  P2PSection P2P;
  StorageSection Storage;
  MetricsSection Metrics;
  MempoolSection Mempool;
};

// Dotted key ("storage.cache_mb") to its text; absent or empty keys change nothing.
using Overrides = std::map<std::string, std::string>;

// What Load hands back: the record, and the decoder's message when the file was not valid JSON
// (the file was then ignored as a whole; the caller warns with IgnoredFileLine).
struct Loaded {
  Config config;
  std::optional<std::string> invalidJSON;
};

Config Default();

// Defaults, file (when the trimmed path is not empty), environment, overrides, normalize,
// validate. Fails with "read config file: <system message>" or validate's error.
Result<Loaded> Load(std::string_view configPath, const Overrides& overrides);

// Decodes JSON text onto cfg member by member (exact names first, then any letter case); a member
// whose type does not fit leaves only its field unchanged. Returns the decoder's message when the
// text is not valid JSON, in which case cfg is untouched.
std::optional<std::string> decodeFile(Config& cfg, std::string_view contents);

void applyEnv(Config& cfg);
void applyCLI(Config& cfg, const Overrides& overrides);
void normalize(Config& cfg);
Status validate(const Config& cfg);

// Trimmed, lower-cased: "1" "y" "on" "yes" "true" give true, "0" "n" "no" "off" "false" false,
// anything else gives current.
bool parseBool(std::string_view s, bool current);

// The line the node prints when the config file was ignored for not being JSON.
std::string IgnoredFileLine(std::string_view path, std::string_view decoderMessage);

// All bytes of path; "open <path>: ..." or "read <path>: ..." with the system text on failure.
Result<std::string> ReadWholeFile(const std::string& path);

}  // namespace kwo::config
