/*
 * Builds the node's settings in layers: defaults, then the JSON file, then the environment, then
 * the override keys, with a later layer winning field by field. Two tables drive this: one pairs
 * each variable and override key with a rule that takes text, the other maps the file's sections
 * to decoders that take typed JSON values. Numbers that do not parse and JSON values of the wrong
 * type leave the field as the earlier layer set it. The merged record is normalised and then
 * validated, in that order, since validation compares exact lower-case words.
 */
#include "config/config.h"

#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <limits>

#include <fcntl.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include "base/gofmt.h"
#include "base/json_read.h"
#include "base/strings.h"
#include "store/store.h"

namespace kwo::config {
namespace {

using Json = nlohmann::ordered_json;

// ---- value rules shared by the environment and the override keys ----

// A decimal integer with an optional sign that fits 64 bits, the whole text.
std::optional<int64_t> ParseSigned(std::string_view s) {
  bool neg = false;
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  // Catches a lone sign as well as empty text.
  if (s.empty()) return std::nullopt;
  uint64_t mag = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), mag);
  // Reading into an unsigned type makes from_chars refuse a second sign, so "+-5" fails; the end
  // check refuses trailing text such as "12x", and a magnitude above 64 bits comes back as an
  // error.
  if (ec != std::errc{} || p != s.data() + s.size()) return std::nullopt;
  // The negative side reaches one further: 9223372036854775808 is accepted after a minus sign and
  // refused without one.
  const uint64_t limit = uint64_t(std::numeric_limits<int64_t>::max()) + (neg ? 1 : 0);
  if (mag > limit) return std::nullopt;
  // The lowest value is returned directly because its magnitude does not fit int64_t, so it cannot
  // be made by negating a positive one.
  if (neg) return mag == limit ? std::numeric_limits<int64_t>::min() : -int64_t(mag);
  return int64_t(mag);
}

// An unsigned decimal integer (no sign) that fits 64 bits, the whole text.
std::optional<uint64_t> ParseUnsigned(std::string_view s) {
  if (s.empty() || s[0] == '+' || s[0] == '-') return std::nullopt;
  uint64_t v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc{} || p != s.data() + s.size()) return std::nullopt;
  return v;
}

// Any text outside these four words means off, so a typo turns the switch off instead of keeping
// the earlier value as parseBool does. "y" is on for parseBool but off here.
bool MetricsSwitch(std::string_view s) {
  const std::string v = ToLowerASCII(TrimSpace(s));
  return v == "1" || v == "true" || v == "yes" || v == "on";
}

// How one setting takes a text value.
using Rule = std::function<void(Config&, std::string_view)>;

// Rules hold pointers to members, not to a record, so one shared table serves any Config passed
// in. The text is stored with its spaces; normalize later trims the network, backend and sync
// mode, but not the paths or the metrics address.
template <class S, class F>
Rule TextRule(S Config::*sec, F S::*field) {
  return [=](Config& c, std::string_view v) { (c.*sec).*field = std::string(v); };
}
template <class S>
Rule TrimmedTextRule(S Config::*sec, std::string S::*field) {
  return [=](Config& c, std::string_view v) { (c.*sec).*field = std::string(TrimSpace(v)); };
}
// Text that is not a whole 64-bit integer leaves the field alone. With trim false, spaces count as
// bad text, so " 512" is ignored where trim true would read 512.
template <class S>
Rule SignedRule(S Config::*sec, int64_t S::*field, bool trim) {
  return [=](Config& c, std::string_view v) {
    if (auto n = ParseSigned(trim ? TrimSpace(v) : v)) (c.*sec).*field = *n;
  };
}
template <class S>
Rule UnsignedRule(S Config::*sec, uint64_t S::*field) {
  return [=](Config& c, std::string_view v) {
    if (auto n = ParseUnsigned(TrimSpace(v))) (c.*sec).*field = *n;
  };
}
template <class S>
Rule SwitchRule(S Config::*sec, bool S::*field) {
  return [=](Config& c, std::string_view v) { (c.*sec).*field = MetricsSwitch(v); };
}
// The field's present value is the fallback, so an unknown word changes nothing.
template <class S>
Rule BoolRule(S Config::*sec, bool S::*field) {
  return [=](Config& c, std::string_view v) { (c.*sec).*field = parseBool(v, (c.*sec).*field); };
}
// Replaces the whole list from the earlier layer; nothing is appended to it.
template <class S>
Rule ListRule(S Config::*sec, std::vector<std::string> S::*field) {
  return [=](Config& c, std::string_view v) { (c.*sec).*field = splitCSV(v); };
}

// One rule serves both the variable and the override key, so the two sources read the same text
// the same way.
struct Setting {
  const char* env;
  const char* key;
  Rule rule;
};

// In the environment's order; applyCLI walks keyOrder below instead.
const std::vector<Setting>& Settings() {
  // Built on the first call and shared afterwards. A new setting also needs its key in kKeyOrder,
  // or applyCLI will not see it, and an entry in FileLayout to be read from the file.
  static const std::vector<Setting> table = {
      {"KWO_CHAIN_NETWORK", "chain.network", TextRule(&Config::Chain, &ChainSection::Network)},
      {"KWO_CHAIN_DATADIR", "chain.datadir", TextRule(&Config::Chain, &ChainSection::DataDir)},
      {"KWO_STORAGE_BACKEND", "storage.backend", TextRule(&Config::Storage, &StorageSection::Backend)},
      {"KWO_STORAGE_PATH", "storage.path", TextRule(&Config::Storage, &StorageSection::Path)},
      {"KWO_STORAGE_CACHE_MB", "storage.cache_mb", SignedRule(&Config::Storage, &StorageSection::CacheMB, false)},
      {"KWO_STORAGE_SYNC", "storage.sync", TextRule(&Config::Storage, &StorageSection::Sync)},
      {"KWO_MEMPOOL_MAX_BYTES", "mempool.max_bytes", UnsignedRule(&Config::Mempool, &MempoolSection::MaxBytes)},
      {"KWO_METRICS_ENABLE", "metrics.enable", SwitchRule(&Config::Metrics, &MetricsSection::Enable)},
      {"KWO_METRICS_LISTEN", "metrics.listen", TextRule(&Config::Metrics, &MetricsSection::Listen)},
      {"KWO_P2P_RELAY", "p2p.relay", ListRule(&Config::P2P, &P2PSection::Relay)},
      {"KWO_P2P_RELAY_AUTO", "p2p.relay_auto", BoolRule(&Config::P2P, &P2PSection::RelayAuto)},
      {"KWO_P2P_RELAY_BOOTSTRAP", "p2p.relay_bootstrap", ListRule(&Config::P2P, &P2PSection::RelayBootstrap)},
      {"KWO_P2P_RELAY_PORT_MIN", "p2p.relay_port_min", SignedRule(&Config::P2P, &P2PSection::RelayPortMin, false)},
      {"KWO_P2P_RELAY_PORT_MAX", "p2p.relay_port_max", SignedRule(&Config::P2P, &P2PSection::RelayPortMax, false)},
      {"KWO_P2P_RELAY_PREFER_443", "p2p.relay_prefer_443", BoolRule(&Config::P2P, &P2PSection::RelayPrefer443)},
      {"KWO_P2P_RELAY_INSECURE_SKIP_VERIFY", "p2p.relay_insecure_skip_verify",
       BoolRule(&Config::P2P, &P2PSection::RelayInsecureSkipVerify)},
      {"KWO_P2P_ADVERTISE", "p2p.advertise", TrimmedTextRule(&Config::P2P, &P2PSection::Advertise)},
      // The one variable whose name is not the key's: no per-second suffix.
      {"KWO_P2P_TX_RATE_LIMIT", "p2p.tx_rate_limit_per_s", SignedRule(&Config::P2P, &P2PSection::TxRateLimitPerS, true)},
      {"KWO_P2P_TX_RATE_BURST", "p2p.tx_rate_burst", SignedRule(&Config::P2P, &P2PSection::TxRateBurst, true)},
  };
  return table;
}

// The override keys in the order they are applied.
constexpr const char* kKeyOrder[] = {
    "chain.network",        "chain.datadir",       "storage.backend",      "storage.path",
    "storage.cache_mb",     "storage.sync",        "metrics.enable",       "metrics.listen",
    "mempool.max_bytes",    "p2p.relay",           "p2p.relay_auto",       "p2p.relay_bootstrap",
    "p2p.relay_port_min",   "p2p.relay_port_max",  "p2p.relay_prefer_443", "p2p.relay_insecure_skip_verify",
    "p2p.advertise",        "p2p.tx_rate_limit_per_s", "p2p.tx_rate_burst",
};

// ---- the file ----

// One member decoder per field: takes the JSON value and sets the field when its type fits.
using MemberDecoder = std::function<void(Config&, const Json&)>;

// A value of another type is passed over without an error: "network": 5 keeps the network set
// before.
template <class S>
MemberDecoder JText(S Config::*sec, std::string S::*field) {
  return [=](Config& c, const Json& v) {
    if (v.is_string()) (c.*sec).*field = v.get_ref<const std::string&>();
  };
}
template <class S>
MemberDecoder JBool(S Config::*sec, bool S::*field) {
  return [=](Config& c, const Json& v) {
    if (v.is_boolean()) (c.*sec).*field = v.get_ref<const bool&>();
  };
}
template <class S>
MemberDecoder JInt(S Config::*sec, int64_t S::*field) {
  return [=](Config& c, const Json& v) {
    // The library calls an unsigned number an integer too, so the signed case has to exclude it.
    // Parsed numbers without a minus sign arrive as unsigned and take the second branch. A
    // fraction such as 1.5 matches neither and is ignored.
    if (v.is_number_integer() && !v.is_number_unsigned()) {
      (c.*sec).*field = v.get_ref<const Json::number_integer_t&>();
    } else if (v.is_number_unsigned()) {
      const uint64_t u = v.get_ref<const Json::number_unsigned_t&>();
      // A number above 9223372036854775807 would turn negative in the cast, so the field keeps its
      // earlier value.
      if (u <= uint64_t(std::numeric_limits<int64_t>::max())) (c.*sec).*field = int64_t(u);
    }
  };
}
template <class S>
MemberDecoder JUint(S Config::*sec, uint64_t S::*field) {
  return [=](Config& c, const Json& v) {
    // Unsigned is tested first because is_number_integer is true for it as well. The second branch
    // then sees signed values only, and negative ones are dropped.
    if (v.is_number_unsigned()) {
      (c.*sec).*field = v.get_ref<const Json::number_unsigned_t&>();
    } else if (v.is_number_integer()) {
      const int64_t n = v.get_ref<const Json::number_integer_t&>();
      if (n >= 0) (c.*sec).*field = uint64_t(n);
    }
  };
}
template <class S>
MemberDecoder JList(S Config::*sec, std::vector<std::string> S::*field) {
  return [=](Config& c, const Json& v) {
    if (!v.is_array()) return;
    // The list is gathered aside and moved in only when complete, so one item that is not a
    // string, as in ["a", 5], leaves the field untouched. An empty array does replace it, with an
    // empty list.
    std::vector<std::string> out;
    for (const auto& item : v) {
      if (!item.is_string()) return;
      out.push_back(item.get_ref<const std::string&>());
    }
    (c.*sec).*field = std::move(out);
  };
}

struct Member {
  const char* key;
  MemberDecoder decode;
};
struct Section {
  const char* key;
  std::vector<Member> members;
};

// The file's accepted shape: fields are looked up inside their section only, so the same name at
// the top level has no effect.
const std::vector<Section>& FileLayout() {
  static const std::vector<Section> layout = {
      {"chain",
       {{"network", JText(&Config::Chain, &ChainSection::Network)},
        {"datadir", JText(&Config::Chain, &ChainSection::DataDir)}}},
      {"p2p",
       {{"relay", JList(&Config::P2P, &P2PSection::Relay)},
        {"relay_auto", JBool(&Config::P2P, &P2PSection::RelayAuto)},
        {"relay_bootstrap", JList(&Config::P2P, &P2PSection::RelayBootstrap)},
        {"relay_port_min", JInt(&Config::P2P, &P2PSection::RelayPortMin)},
        {"relay_port_max", JInt(&Config::P2P, &P2PSection::RelayPortMax)},
        {"relay_prefer_443", JBool(&Config::P2P, &P2PSection::RelayPrefer443)},
        {"relay_insecure_skip_verify", JBool(&Config::P2P, &P2PSection::RelayInsecureSkipVerify)},
        {"advertise", JText(&Config::P2P, &P2PSection::Advertise)},
        {"tx_rate_limit_per_s", JInt(&Config::P2P, &P2PSection::TxRateLimitPerS)},
        {"tx_rate_burst", JInt(&Config::P2P, &P2PSection::TxRateBurst)}}},
      {"storage",
       {{"backend", JText(&Config::Storage, &StorageSection::Backend)},
        {"path", JText(&Config::Storage, &StorageSection::Path)},
        {"cache_mb", JInt(&Config::Storage, &StorageSection::CacheMB)},
        {"sync", JText(&Config::Storage, &StorageSection::Sync)}}},
      {"metrics",
       {{"enable", JBool(&Config::Metrics, &MetricsSection::Enable)},
        {"listen", JText(&Config::Metrics, &MetricsSection::Listen)}}},
      {"mempool", {{"max_bytes", JUint(&Config::Mempool, &MempoolSection::MaxBytes)}}},
  };
  return layout;
}

// The entry whose key is name exactly, else the first whose key matches in any letter case.
template <class T>
const T* Find(const std::vector<T>& entries, std::string_view name) {
  // The exact match gets a full pass of its own, so it wins even over an entry earlier in the list
  // that differs only in letter case. The result points into entries and lives only as long as
  // they do.
  for (const auto& e : entries) {
    if (name == e.key) return &e;
  }
  for (const auto& e : entries) {
    if (EqualFoldASCII(name, e.key)) return &e;
  }
  return nullptr;
}

// The error number is a parameter so that a caller can save errno before another system call
// replaces it.
Error SysError(std::string_view op, std::string_view path, int err) {
  return Errorf("%s %s: %s", op, path, std::string(std::strerror(err)));
}

}  // namespace

// Reads until end of file without asking for the size first, so it does not depend on the size the
// system reports. The descriptor is closed on both ways out of the loop.
Result<std::string> ReadWholeFile(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return Fail(SysError("open", path, errno));
  std::string out;
  char buf[16384];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    // A signal interrupted the read before any data came, so trying again loses nothing.
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      // Saved before close, which may set errno itself and would then hide the reason the read
      // failed.
      const int err = errno;
      ::close(fd);
      return Fail(SysError("read", path, err));
    }
    if (n == 0) break;
    out.append(buf, size_t(n));
  }
  ::close(fd);
  return out;
}

Config Default() {
  Config c;
  c.Storage.Backend = std::string(store::kRocksDBBackend);
  return c;
}

// Three outcomes: on, off, or unchanged. Empty text and unknown words such as "maybe" give back
// current, which is what lets BoolRule skip a bad value.
bool parseBool(std::string_view s, bool current) {
  const std::string v = ToLowerASCII(TrimSpace(s));
  if (v == "1" || v == "y" || v == "on" || v == "yes" || v == "true") return true;
  if (v == "0" || v == "n" || v == "no" || v == "off" || v == "false") return false;
  return current;
}

// Returns the decoder's message when the contents do not parse, in which case cfg has not been
// touched; no value means the text was read, even if nothing in it matched a field.
std::optional<std::string> decodeFile(Config& cfg, std::string_view contents) {
  auto read = json::ReadBounded<Json>(contents);
  if (!read) return read.error().message;
  const Json doc = std::move(*read);
  // Valid JSON that is not an object fits no field.
  if (!doc.is_object()) return std::nullopt;
  // Members are visited in document order, so when two spellings such as "chain" and "Chain" both
  // set the network, the later one stays.
  for (const auto& [secName, secValue] : doc.items()) {
    const Section* sec = Find(FileLayout(), secName);
    // Unknown sections, and known ones whose value is not an object, are skipped without a
    // message.
    if (!sec || !secValue.is_object()) continue;
    for (const auto& [name, value] : secValue.items()) {
      if (const Member* m = Find(sec->members, name)) m->decode(cfg, value);
    }
  }
  return std::nullopt;
}

void applyEnv(Config& cfg) {
  for (const auto& s : Settings()) {
    const char* v = std::getenv(s.env);
    // A variable set to empty text counts as unset, so it cannot clear a value from the file. A
    // single space does pass: for the network it is stored, trimmed to nothing by normalize and
    // then refused by validate.
    if (v && *v) s.rule(cfg, v);
  }
}

// Walks the known keys, not the overrides, so a key outside kKeyOrder is ignored without an error.
// An empty value counts as not given.
void applyCLI(Config& cfg, const Overrides& overrides) {
  for (const char* key : kKeyOrder) {
    auto it = overrides.find(key);
    if (it == overrides.end() || it->second.empty()) continue;
    for (const auto& s : Settings()) {
      // The view makes this a comparison of the characters; comparing the two pointers would not
      // do that.
      if (std::string_view(s.key) == key) s.rule(cfg, it->second);
    }
  }
}

void normalize(Config& cfg) {
  cfg.Chain.Network = ToLowerASCII(TrimSpace(cfg.Chain.Network));
  cfg.Storage.Backend = ToLowerASCII(TrimSpace(cfg.Storage.Backend));
  cfg.Storage.Sync = ToLowerASCII(TrimSpace(cfg.Storage.Sync));
  // Must follow the trimming and lower-casing above, otherwise " Fast " would not match here. With
  // "MAINNET" and " Fast " the result is "normal", and SyncForced tells ApplyToOptions to print
  // its warning.
  if (cfg.Chain.Network == "mainnet" && cfg.Storage.Sync == "fast") {
    cfg.Storage.Sync = "normal";
    cfg.Storage.SyncForced = true;
  }
  cfg.P2P.Advertise = std::string(TrimSpace(cfg.P2P.Advertise));
}

// Expects a record that went through normalize: "Mainnet" or "safe " would be refused as they
// stand. The first rule broken decides the message.
Status validate(const Config& cfg) {
  if (cfg.Chain.Network != "mainnet") return Fail(Errorf("invalid chain.network: %q", cfg.Chain.Network));
  if (cfg.Storage.Backend != "filekv" && cfg.Storage.Backend != store::kRocksDBBackend) {
    return Fail(Errorf("invalid storage.backend: %q", cfg.Storage.Backend));
  }
  const std::string& sync = cfg.Storage.Sync;
  // After normalize, "fast" cannot get this far, because the network check above lets only mainnet
  // through and mainnet has it replaced.
  if (sync != "fast" && sync != "safe" && sync != "normal") return Fail(Errorf("invalid storage.sync: %q", sync));
  // 0 is allowed and means not set; ApplyToOptions then keeps the option's own cache size.
  if (cfg.Storage.CacheMB < 0) return Fail(Errorf("invalid storage.cache_mb: %d", cfg.Storage.CacheMB));
  if (cfg.P2P.TxRateLimitPerS < 0 || cfg.P2P.TxRateBurst < 0) return Fail(Error("invalid p2p tx rate limits"));
  const int64_t lo = cfg.P2P.RelayPortMin, hi = cfg.P2P.RelayPortMax;
  // Both ends belong to the range, so 8440..8440 is accepted and 8450..8440 is refused.
  if (lo < 0 || hi < 0 || hi < lo) return Fail(Errorf("invalid p2p relay port range: %d..%d", lo, hi));
  return Ok();
}

// Fails when a named file cannot be read or the merged record breaks a rule. Broken JSON does not
// fail the load: its message travels in invalidJSON and the other layers still apply.
Result<Loaded> Load(std::string_view configPath, const Overrides& overrides) {
  Loaded out{Default(), std::nullopt};
  // A blank path means no file. Otherwise the path is used exactly as given, with any outer
  // spaces.
  if (!TrimSpace(configPath).empty()) {
    const std::string path(configPath);
    auto contents = ReadWholeFile(path);
    if (!contents) return Fail(Wrap("read config file", contents.error()));
    out.invalidJSON = decodeFile(out.config, *contents);
  }
  // The call order is the precedence. With cache_mb 256 in the file, "1024" in the environment and
  // "2048" as an override, 2048 stays; an override of "2g" does not parse and leaves 1024.
  applyEnv(out.config);
  applyCLI(out.config, overrides);
  // Runs once all layers are merged, since each of them may store raw text and the sync rule needs
  // the final network and mode together.
  normalize(out.config);
  KWO_TRY(validate(out.config));
  return out;
}

// Only builds the text, with no newline at the end; printing it is left to the caller.
std::string IgnoredFileLine(std::string_view path, std::string_view decoderMessage) {
  return Sprintf("[WARN] config file %s is not valid JSON and is ignored: %v", path, decoderMessage);
}

}  // namespace kwo::config
