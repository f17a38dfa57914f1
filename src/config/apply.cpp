/*
 * Copies a loaded settings record into the node's options and chain parameters, in three calls
 * that match three moments of start-up. Some settings always overwrite their target, while others
 * write only when the record says something, so a default held in the target survives a blank text
 * or a zero size.
 */
#include "config/apply.h"

#include "base/gofmt.h"
#include "base/strings.h"

namespace kwo::config {
namespace {

std::string Join(const std::vector<std::string>& items) {
  std::string out;
  for (size_t i = 0; i < items.size(); ++i) {
    if (i) out += ',';
    out += items[i];
  }
  return out;
}

// Text settings reach the option only when they say something; the untrimmed value is kept.
void SetIfNotBlank(std::string& opt, const std::string& v) {
  if (!TrimSpace(v).empty()) opt = v;
}

}  // namespace

void ApplyToOptions(const Config& cfg, NodeOptions& opts, std::FILE* out) {
  SetIfNotBlank(opts.Net, cfg.Chain.Network);
  SetIfNotBlank(opts.DataDir, cfg.Chain.DataDir);
  SetIfNotBlank(opts.DBBackend, cfg.Storage.Backend);
  SetIfNotBlank(opts.DBSync, cfg.Storage.Sync);
  // Runs after the sync mode was copied above, because the message prints opts.DBSync, which must
  // already hold the forced mode.
  if (cfg.Storage.SyncForced && out) {
    const std::string line =
        Sprintf("[WARN] Mainnet detected: forcing db-sync to %s (fast is forbidden on mainnet)\n", opts.DBSync);
    std::fputs(line.c_str(), out);
    std::fflush(out);
  }
  SetIfNotBlank(opts.DBPath, cfg.Storage.Path);
  SetIfNotBlank(opts.MetricsListen, cfg.Metrics.Listen);
  // 0 means "not set here": the option's own value stays.
  if (cfg.Storage.CacheMB > 0) opts.DBCacheMB = cfg.Storage.CacheMB;
  // From here on, false and 0 count as real values and replace the option's own. An empty relay
  // list clears opts.Relay, while an empty bootstrap list leaves opts.RelayBootstrap as it was.
  opts.Metrics = cfg.Metrics.Enable;
  opts.Relay = Join(cfg.P2P.Relay);
  opts.RelayAuto = cfg.P2P.RelayAuto;
  if (!cfg.P2P.RelayBootstrap.empty()) opts.RelayBootstrap = Join(cfg.P2P.RelayBootstrap);
  opts.RelayPortMin = cfg.P2P.RelayPortMin;
  opts.RelayPortMax = cfg.P2P.RelayPortMax;
  opts.RelayPrefer443 = cfg.P2P.RelayPrefer443;
  opts.RelayInsecureSkipVerify = cfg.P2P.RelayInsecureSkipVerify;
}

void ApplyAfterOpen(const Config& cfg, params::ChainParams& p) {
  // A ceiling of 0 keeps the one already in the chain parameters.
  if (cfg.Mempool.MaxBytes != 0) p.MaxMempoolBytes = cfg.Mempool.MaxBytes;
  // The parameter is 32 bits wide: the low 32 bits are taken.
  if (cfg.P2P.TxRateLimitPerS > 0) p.PeerTxRateLimitPerS = uint32_t(uint64_t(cfg.P2P.TxRateLimitPerS));
}

void ApplyAfterCheckpoints(const Config& cfg, params::ChainParams& p) {
  if (cfg.P2P.TxRateBurst >= 1) p.PeerTxRateBurst = uint32_t(uint64_t(cfg.P2P.TxRateBurst));
}

}  // namespace kwo::config
