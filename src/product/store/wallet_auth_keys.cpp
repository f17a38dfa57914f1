// Store methods of the wallet authorisation values and the start of an event reader.
#include "product/store/store.h"

namespace kwo::product::store {

Status Store::PutWalletAuthKey(const WalletAuthKey& k) {
  ConnRef c = conn();
  sqlite::Statement st = KWO_TRY(
      c->Cached("INSERT INTO wallet_auth_keys(wallet_id, merchant_id, verifier, pub, created_at) "
                "VALUES(?1, ?2, ?3, ?4, ?5) ON CONFLICT(wallet_id) DO NOTHING"));
  st.Bind(1, k.WalletID);
  st.Bind(2, k.MerchantID);
  st.Bind(3, k.Verifier);
  st.Bind(4, k.Pub);
  st.Bind(5, toUnix(k.CreatedAt));
  KWO_TRY(st.Run());
  return {};
}

Result<std::optional<WalletAuthKey>> Store::GetWalletAuthKey(std::string_view walletID) {
  ConnRef c = conn();
  sqlite::Statement st = KWO_TRY(c->Cached(
      "SELECT wallet_id, merchant_id, verifier, pub, created_at FROM wallet_auth_keys WHERE wallet_id = ?1"));
  st.Bind(1, walletID);
  if (!KWO_TRY(st.Step())) return std::optional<WalletAuthKey>();
  WalletAuthKey k;
  k.WalletID = st.ColumnText(0);
  k.MerchantID = st.ColumnText(1);
  k.Verifier = st.ColumnText(2);
  k.Pub = st.ColumnText(3);
  k.CreatedAt = fromUnix(st.ColumnInt(4));
  return std::optional<WalletAuthKey>(std::move(k));
}

Result<int64_t> Store::LastEventSeqBefore(std::string_view merchantID, Time before) {
  ConnRef c = conn();
  // Walks back from the newest row: a stream opens on recent history, so the walk is short.
  sqlite::Statement st = KWO_TRY(c->Cached(
      "SELECT rowid FROM events WHERE merchant_id = ?1 AND created_at < ?2 ORDER BY rowid DESC LIMIT 1"));
  st.Bind(1, merchantID);
  st.Bind(2, toUnix(before));
  if (!KWO_TRY(st.Step())) return int64_t{0};
  return st.ColumnInt(0);
}

}  // namespace kwo::product::store
