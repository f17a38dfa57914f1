// The wallet-side gauges stored just before the metrics page is read: fixed feature figures, the
// seed registry's size, whether the node answers, and how long ago the runtime pass ran.
#include <chrono>

#include "product/service/seed_registry.h"
#include "product/service/service.h"

namespace kwo::product::service {

void Service::recordR1C18Metrics(const Context& ctx) {
  store::Store& st = *store_;
  for (const char* name : {"kwo_wallet_lite_enabled", "kwo_wallet_vault_onboarding_enabled",
                           "kwo_companion_download_portal_enabled", "kwo_local_vault_2fa_enabled",
                           "kwo_dashboard_no_seed_custody", "kwo_windows_companion_deploy_fix_ready",
                           "kwo_local_2fa_qr_svg_ready"})
    st.RecordMetric(name, 1);
  st.RecordMetric("kwo_target_spacing_seconds", 480);
  st.RecordMetric("kwo_seed_registry_entries",
                  static_cast<double>(defaultSeedRegistryEntriesR1C18(seedRegistrySettings()).size()));
  st.RecordMetric("kwo_sentinel_metrics_ready", 1);

  if (auto count = rpc_->GetBlockCount(nodeCallContext(ctx))) {
    st.RecordMetric("kwo_block_height", static_cast<double>(*count));
    st.RecordMetric("kwo_rpc_ready", 1);
  } else {
    st.RecordMetric("kwo_rpc_ready", 0);  // the last block height stays as it was
  }

  const store::Time last = snapshotRuntime().LastPassAt;
  if (last != store::Time{}) {
    const std::chrono::duration<double> age = clock_->Now() - last;
    st.RecordMetric("kwo_runtime_last_pass_age_seconds", age.count());
  }
}

}  // namespace kwo::product::service
