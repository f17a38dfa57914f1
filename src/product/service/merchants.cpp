// Merchant registration, wallet records, wallet status and payment intents. Wallets are
// client-held: the service stores public metadata only and reads a wallet itself only where a
// wallet file already lies in the record's directory.
#include <algorithm>
#include <filesystem>
#include <map>
#include <system_error>

#include "addr/addr.h"
#include "base/gofmt.h"
#include "base/strings.h"
#include "product/service/service.h"
#include "product/store/ids.h"
#include "product/store/stored_json.h"

namespace kwo::product::service {
namespace {

using store::PublicValue;

inline const ErrorId ErrClientAddressRequired{"address required for client_address wallet mode"};
inline const ErrorId ErrBadWalletAddress{"bad Xolun-native address"};  // ": <decoder's error>" follows
inline const ErrorId ErrKeyImportDisabled{
    "archived scan/spend private-key import disabled; use create, restore_mnemonic, or client_address"};
inline const ErrorId ErrWalletMode{"wallet mode must be create, restore_mnemonic, or client_address"};
inline const ErrorId ErrWalletIDRequired{"wallet id required"};
inline const ErrorId ErrWalletNotFound{"wallet not found"};
inline const ErrorId ErrWalletOtherWorkspace{"wallet does not belong to this workspace"};
inline const ErrorId ErrWalletNotOwned{"wallet not owned by merchant"};
inline const ErrorId ErrAmountRequired{"amount required"};
inline const ErrorId ErrAddressPoolRequired{
    "payment intents require a unique address_pool receive address; dedicated/server-generated wallets and "
    "wallet main-address fallback are disabled by KWO_PAYMENT_INTENT_ADDRESS_POOL_REQUIRED_CM=1"};
inline const ErrorId ErrAddressPoolAssignment{"address_pool receive address required but none could be assigned"};
inline const ErrorId ErrAddressPoolAssignmentFailed{"payment intent address_pool assignment failed"};
inline const ErrorId ErrIntentNotFound{"payment intent not found"};
inline const ErrorId ErrIntentNotOwned{"payment intent not owned by merchant"};

// Written into the policy of the one API key that RegisterMerchant creates.
constexpr std::string_view kScopes = "wallet.read,wallet.write,transfer.*,intent.write,webhook.*";
constexpr std::string_view kRegistrationNote =
    "Workspace/account created without a default wallet. Connect or restore a wallet from a 24-word mnemonic so "
    "the user sees and controls the wallet secret locally.";
constexpr std::string_view kReusedNote =
    "Existing public wallet record reused. Secrets are returned only in this response and are not stored on the "
    "VPS.";
constexpr std::string_view kCreatedNote =
    "Client-held wallet record created. Server stores public address/metadata only; no "
    "ringwallet.json/ringwallet.sqlite/mnemonic/private key/scanner key is persisted.";
constexpr std::string_view kNonCustodialWarning =
    "This is a non-custodial wallet record. By default the VPS stores address metadata only. Keep your 24-word "
    "mnemonic offline.";
constexpr std::string_view kClientHeldWarning =
    "Non-custodial wallet: secret material must remain in the browser/local wallet. The VPS stores address "
    "metadata only.";
constexpr std::string_view kMnemonicWarning =
    "Write down the 24-word mnemonic offline. If you lose it, KWO cannot recover funds.";
constexpr std::string_view kUnlockWarning =
    "Server-side scanner unlock is disabled in kwo-r1c. Use browser client-side balance display; the VPS stores "
    "address metadata only.";
constexpr std::string_view kWaitingReasonSync =
    "wallet private keys are not stored on this VPS; waiting for client-side unlock/import";
constexpr std::string_view kWaitingReasonBalance =
    "balance requires client-side unlock/import; VPS stores address metadata only";
constexpr std::string_view kWaitingDefaultReason =
    "wallet is non-custodial; unlock/import keys client-side to sync spendable balance";
constexpr std::string_view kDeleteNote =
    "Wallet metadata hidden from this workspace. Local vault/private material must be forgotten in the browser "
    "separately; dashboard does that automatically when using Forget wallet.";

// The fingerprint's stand-in for a value the status does not have.
constexpr std::string_view kNoValue = "<nil>";
// The limit passed when sent transactions are refreshed, both by syncWalletRecord and by
// WalletBalance.
constexpr int64_t kRecentSentRefresh = 50;
// Bounds how many recent outputs one RefreshPaymentIntent call offers for crediting.
constexpr int64_t kRecentOutputsCredited = 256;

PublicValue scalar(json::Value v) { return PublicValue::Scalar(std::move(v)); }

PublicValue warningsValue(const std::vector<std::string>& warnings) {
  PublicValue::List l;
  for (const std::string& w : warnings) l.push_back(scalar(w));
  return PublicValue::Of(std::move(l));
}

json::Value sortedMap(const std::map<std::string, json::Value>& m) { return json::SortedObject(m); }

// The status map with members set or replaced; the keys stay in name order, as every status map
// is written.
json::Value withMembers(const json::Value& status, const std::map<std::string, json::Value>& set) {
  // A status that is not an object counts as empty, so the result then holds the given members
  // alone.
  std::map<std::string, json::Value> m;
  if (status.is_object())
    for (const auto& item : status.items()) m.emplace(item.key(), item.value());
  // Runs after the copy, so a given member replaces one of the same name in the status.
  for (const auto& [k, v] : set) m[k] = v;
  return sortedMap(m);
}

// A missing member and a null one give the same text, so a change between the two is not seen as a
// change of the wallet. Strings are taken without quotes, other values as their JSON text.
std::string fingerprintPart(const json::Value& status, const char* key) {
  auto it = status.find(key);
  if (it == status.end() || it->is_null()) return std::string(kNoValue);
  if (it->is_string()) return it->get<std::string>();
  return it->dump();
}

}  // namespace

// The result can carry private keys and the mnemonic, so it belongs in the answer to the caller
// and not in events or stored records; CreateWallet puts only the wallet record into its event.
// Empty key fields are left out, while address and db_path are written even when empty.
json::Value WalletExportJSON(const wallet::RingWalletConfig& c) {
  json::Value o = json::Value::object();
  store::AppendMember(o, "address", c.Address);
  auto optional = [&](const char* key, const std::string& v) {
    if (!v.empty()) store::AppendMember(o, key, v);
  };
  optional("kwo_priv_hex", c.KWOPriv);
  optional("kwo_pub_hex", c.KWOPub);
  optional("mlkem_priv_hex", c.MLKEMPriv);
  optional("mlkem_pub_hex", c.MLKEMPub);
  optional("mnemonic", c.Mnemonic);
  store::AppendMember(o, "db_path", c.DBPath);
  return o;
}

// The wallet members appear only when set; RegisterMerchant sets neither, since signing up makes
// no wallet.
json::Value MerchantBootstrapJSON(const MerchantBootstrap& b) {
  json::Value o = json::Value::object();
  store::AppendMember(o, "merchant", store::MerchantJSON(b.Merchant));
  store::AppendMember(o, "api_key", store::APIKeyJSON(b.APIKey));
  if (b.Wallet) store::AppendMember(o, "wallet", store::WalletRecordJSON(*b.Wallet));
  if (b.WalletExport) store::AppendMember(o, "wallet_export", WalletExportJSON(*b.WalletExport));
  if (!b.Note.empty()) store::AppendMember(o, "note", b.Note);
  return o;
}

json::Value WalletProvisionResultJSON(const WalletProvisionResult& r) {
  json::Value o = json::Value::object();
  store::AppendMember(o, "wallet", store::WalletRecordJSON(r.Wallet));
  store::AppendMember(o, "mode", r.Mode);
  if (r.WalletExport) store::AppendMember(o, "wallet_export", WalletExportJSON(*r.WalletExport));
  store::AppendMember(o, "note", r.Note);
  if (!r.Warnings.empty()) store::AppendMember(o, "warnings", r.Warnings);
  store::AppendMember(o, "unlock_state", r.UnlockState);
  return o;
}

// ---- Registration and policy ----

Result<MerchantBootstrap> Service::RegisterMerchant(const RegisterMerchantRequest& req) {
  // Creates the merchant, its first API key, that key's policy, an event and the merchant policy,
  // in this order because each later record refers to an id made earlier. A failing step before
  // the merchant policy ends the call with its error.
  const std::string name(TrimSpace(req.Name));
  if (name.empty()) return Fail(ErrMerchantNameRequired);
  // One reading of the clock serves all records, so their creation times agree.
  const store::Time now = clock().Now();

  MerchantBootstrap out;
  out.Merchant = {store::newID("mrc"), name, "active", now, now};
  KWO_TRY(store_->CreateMerchant(out.Merchant));

  const std::string key = store::newAPIKey();
  out.APIKey.ID = store::newID("key");
  out.APIKey.MerchantID = out.Merchant.ID;
  out.APIKey.Label = "default";
  // The first 12 characters of the key are kept apart from the full text in Plaintext.
  out.APIKey.Prefix = key.substr(0, 12);
  out.APIKey.CreatedAt = now;
  out.APIKey.UpdatedAt = now;
  // The full key travels in this record both to CreateAPIKey and, through the returned bootstrap,
  // to the caller.
  out.APIKey.Plaintext = key;
  KWO_TRY(store_->CreateAPIKey(out.APIKey));
  KWO_TRY(store_->UpsertAPIKeyPolicy({out.APIKey.ID, std::string(kScopes), "", now}));

  PublicValue::Map payload;
  payload["merchant"] = PublicValue::Record(store::MerchantJSON(out.Merchant));
  payload["wallet_secret_policy"] = scalar("client-held-only");
  payload["wallet_creation"] = scalar("none_on_signup");
  // Here a failed event fails the call, unlike the wallet and payment intent events further down,
  // whose result is dropped.
  KWO_TRY(EmitEvent(out.Merchant.ID, "merchant.created", "merchant", out.Merchant.ID,
                    PublicValue::Of(std::move(payload))));

  (void)store_->UpsertMerchantPolicy(defaultPolicy(out.Merchant.ID));  // read back as default when missing
  out.Note = std::string(kRegistrationNote);
  return out;
}

// Builds the policy from the configuration and fixed values and stores nothing; RegisterMerchant
// and getOrCreatePolicy do the writing.
store::MerchantPolicy Service::defaultPolicy(std::string_view merchantID) const {
  const store::Time now = clock().Now();
  store::MerchantPolicy p;
  p.MerchantID = std::string(merchantID);
  p.RequireBeneficiaryAllowlist = false;
  // One day, in seconds.
  p.BeneficiaryActivationDelaySec = 86400;
  // Fifteen minutes, in seconds.
  p.HighRiskReauthSec = 900;
  p.AllowedOrigins = cfg_.AllowedOrigins;
  p.AllowedHosts = cfg_.AllowedHosts;
  // Trimming serves only to detect a blank setting; a name that is set is taken over as written,
  // surrounding blanks included. The tagline follows the same rule.
  p.BrandName = TrimSpace(cfg_.BrandName).empty() ? std::string(kDefaultBrandName) : cfg_.BrandName;
  p.BrandTagline = TrimSpace(cfg_.BrandTagline).empty() ? std::string(kDefaultBrandTagline) : cfg_.BrandTagline;
  p.SupportEmail = cfg_.SupportEmail;
  p.LogoURL = cfg_.LogoURL;
  p.CreatedAt = now;
  p.UpdatedAt = now;
  return p;
}

Result<store::MerchantPolicy> Service::getOrCreatePolicy(std::string_view merchantID) {
  // Only a policy that is really absent leads to a new one. A failed read is returned as an error,
  // so that a passing store problem does not overwrite a merchant's settings with defaults.
  if (auto p = KWO_TRY(store_->GetMerchantPolicy(merchantID))) return *p;
  store::MerchantPolicy p = defaultPolicy(merchantID);
  KWO_TRY(store_->UpsertMerchantPolicy(p));
  return p;
}

// ---- Wallet records ----

Result<WalletProvisionResult> Service::CreateWallet(std::string_view merchantID, const CreateWalletRequest& req) {
  // Works in four stages: tidy the request, obtain an address by the chosen mode, look for wallets
  // that already hold that address, then either reuse the merchant's own record or create one. The
  // stages before the lookup write no record to the store, so a bad mode, address or mnemonic ends
  // the call without a new wallet.
  std::string label(TrimSpace(req.Label));
  if (label.empty()) label = "wallet";
  std::string kind(TrimSpace(req.Kind));
  // An empty kind and the two merchant kinds become non_custodial; any other text is stored as
  // given.
  if (kind.empty() || kind == "merchant" || kind == "merchant_managed") kind = "non_custodial";
  std::string mode = ToLowerASCII(TrimSpace(req.Mode));
  if (mode.empty()) mode = "create";
  // Checked before anything is made, so a refused request leaves nothing behind.
  const std::string authVerifier = normalizeWalletAuthHex(req.WalletAuthVerifier);
  const std::string authPub = normalizeWalletAuthHex(req.WalletAuthPub);
  // One non-empty value is enough to have both checked, so a half-filled pair is not quietly
  // ignored.
  const bool withAuthKey = !authVerifier.empty() || !authPub.empty();
  if (withAuthKey && (!isWalletAuthHex(authVerifier) || !isWalletAuthHex(authPub))) return Fail(ErrWalletAuthHex);
  // Needs the id of a stored wallet, so it is called once the record is known: after CreateWallet
  // for a new wallet, or with the existing record on reuse. Without key values it does nothing and
  // succeeds.
  auto keepAuthKey = [&](const store::WalletRecord& w) -> Status {
    if (!withAuthKey) return Ok();
    return store_->PutWalletAuthKey({w.ID, w.MerchantID, authVerifier, authPub, clock().Now()});
  };

  // Made before the mode is handled because the directory path contains it. When an existing
  // record is reused, this id is dropped.
  const std::string walletID = store::newID("wal");
  const std::string walletDir = (std::filesystem::path(cfg_.WalletsRoot) / merchantID / walletID).string();

  wallet::RingWalletConfig cfg;
  if (mode == "create" || mode == "new") {
    cfg = KWO_TRY(ringWallet_->GenerateRingWalletConfig(&params_));
    // Each accepted alias is replaced by one canonical name, the one that appears in the result
    // and the event.
    mode = "create";
  } else if (mode == "restore_mnemonic" || mode == "restore" || mode == "mnemonic") {
    cfg = KWO_TRY(ringWallet_->RingWalletConfigFromMnemonic(&params_, req.Mnemonic));
    mode = "restore_mnemonic";
  } else if (mode == "client_address" || mode == "address_only" || mode == "watch_address") {
    const std::string address(TrimSpace(req.Address));
    if (address.empty()) return Fail(ErrClientAddressRequired);
    // Only the check matters here; the decoded value is dropped and the address is kept as trimmed
    // text. The decoder's message is added to the error for the caller.
    if (auto ra = addr::DecodeRingAddress(&params_, address); !ra)
      return Fail(Error(ErrBadWalletAddress, Sprintf("bad Xolun-native address: %s", ra.error().message()),
                        ra.error()));
    // Nothing but the address is filled in, so the export of this mode has no keys and no
    // mnemonic.
    cfg.Address = address;
    mode = "client_address";
  } else if (mode == "import" || mode == "private_keys" || mode == "import_private_keys") {
    // The import names are recognised on purpose, so that the caller reads that key import is
    // disabled and not that the mode is unknown.
    return Fail(ErrKeyImportDisabled);
  } else {
    return Fail(ErrWalletMode);
  }

  // Keeps a server path out of the export, whose db_path member is then written as an empty text.
  cfg.DBPath.clear();
  std::error_code ec;
  std::filesystem::remove_all(walletDir, ec);  // nothing of a wallet is kept on the server

  const std::vector<store::WalletRecord> own = KWO_TRY(store_->ListWallets(merchantID));
  // A view into cfg.Address, used by the searches below, so cfg must stay alive and its address
  // unchanged until they are done.
  const std::string_view address = TrimSpace(cfg.Address);
  // Other merchants holding exactly this address; a listing failure only drops the warnings.
  std::vector<store::WalletRecord> others;
  if (auto all = store_->ListWalletsByAddress(address)) {
    for (store::WalletRecord& w : *all)
      if (w.MerchantID != merchantID) others.push_back(std::move(w));
  }

  for (const store::WalletRecord& w : own) {
    // The merchant's own wallets are compared without regard to ASCII case, so the same address
    // typed in another case finds the existing record and makes no second one.
    if (!EqualFoldASCII(TrimSpace(w.Address), address)) continue;
    WalletProvisionResult out;
    out.Warnings.emplace_back(kNonCustodialWarning);
    if (req.UnlockForBalance) out.Warnings.emplace_back(kUnlockWarning);
    for (const store::WalletRecord& o : others)
      out.Warnings.push_back(Sprintf("This address is already attached to another workspace (merchant_id=%s, label=%s).",
                                     o.MerchantID, o.Label));
    // The stored record is returned unchanged: label and kind from this request are not applied,
    // and the unused wallet id appears nowhere. No wallet.created event is sent on this path.
    out.Wallet = w;
    out.Mode = mode;
    // The export holds what this call generated or restored, which the stored record lacks;
    // returning it here is how the caller receives it.
    out.WalletExport = cfg;
    out.Note = std::string(kReusedNote);
    out.UnlockState = "address_only";
    // A failure to store the auth key fails the call, although the wallet record itself was there
    // before.
    KWO_TRY(keepAuthKey(w));
    return out;
  }

  WalletProvisionResult out;
  out.Warnings = {std::string(kClientHeldWarning), std::string(kMnemonicWarning)};
  if (req.UnlockForBalance) out.Warnings.emplace_back(kUnlockWarning);
  for (const store::WalletRecord& o : others)
    out.Warnings.push_back(Sprintf(
        "Duplicate address warning: this address is already attached to another workspace (merchant_id=%s, label=%s).",
        o.MerchantID, o.Label));

  const store::Time now = clock().Now();
  // The fields are given by position, so their order must follow the declaration of
  // store::WalletRecord. The address comes from the chosen mode, and the state is the one
  // nonCustodialWaitingStatus also reports.
  out.Wallet = {walletID, std::string(merchantID), label, walletDir, cfg.Address, kind, "waiting_for_unlock", now, now};
  KWO_TRY(store_->CreateWallet(out.Wallet));
  KWO_TRY(keepAuthKey(out.Wallet));
  out.Mode = mode;
  out.WalletExport = cfg;
  out.Note = std::string(kCreatedNote);
  out.UnlockState = "address_only";

  PublicValue::Map payload;
  // The public record goes into the event, not out.WalletExport, which may hold the mnemonic and
  // private keys.
  payload["wallet"] = PublicValue::Record(store::WalletRecordJSON(out.Wallet));
  payload["mode"] = scalar(out.Mode);
  payload["wallet_secret_policy"] = scalar("client-held-only");
  payload["unlock_state"] = scalar("address_only");
  payload["warnings"] = warningsValue(out.Warnings);
  (void)EmitEvent(merchantID, "wallet.created", "wallet", walletID, PublicValue::Of(std::move(payload)));
  return out;
}

Result<json::Value> Service::DeleteWallet(std::string_view merchantID, std::string_view walletID) {
  const std::string id(TrimSpace(walletID));
  if (id.empty()) return Fail(ErrWalletIDRequired);
  // Read before the deletion for two reasons: to check the owner, and to keep the address for the
  // event and the answer, which are both written after the record is hidden. A store failure is
  // passed on as it is, while mustMerchantWallet reports it as not found.
  const std::optional<store::WalletRecord> w = KWO_TRY(store_->GetWallet(id));
  if (!w) return Fail(ErrWalletNotFound);
  if (w->MerchantID != merchantID) return Fail(ErrWalletOtherWorkspace);
  KWO_TRY(store_->DeleteWallet(merchantID, id));

  PublicValue::Map payload;
  payload["wallet_id"] = scalar(id);
  payload["address"] = scalar(w->Address);
  payload["delete_mode"] = scalar("metadata_soft_delete");
  payload["secret_boundary"] = scalar(
      "local vault deletion is performed in browser; VPS only hides public wallet metadata from this workspace");
  (void)EmitEvent(merchantID, "wallet.deleted", "wallet", id, PublicValue::Of(std::move(payload)));

  return sortedMap({{"ok", true},
                    {"wallet_id", id},
                    {"address", w->Address},
                    {"state", "deleted"},
                    {"note", std::string(kDeleteNote)}});
}

Result<store::WalletRecord> Service::mustMerchantWallet(std::string_view merchantID, std::string_view walletID) {
  // A failed read and a missing wallet give the same error here. A wallet of another merchant
  // gives a different one, so callers can tell the two apart.
  auto w = store_->GetWallet(walletID);
  if (!w || !*w) return Fail(ErrWalletNotFound);
  if ((*w)->MerchantID != merchantID) return Fail(ErrWalletNotOwned);
  return **w;
}

bool Service::walletSecretsAvailable(const store::WalletRecord* w) {
  // The tests run in this order so that a null record or a blank directory answers false without a
  // look at the disk.
  return w != nullptr && !TrimSpace(w->WalletDir).empty() && ringWallet_->HasRingWallet(w->WalletDir);
}

// Accepts a null record and then writes empty texts for id, label and address, so the answer has
// the same members in either case.
json::Value Service::nonCustodialWaitingStatus(const store::WalletRecord* w, std::string_view reason) const {
  std::map<std::string, json::Value> m;
  m["wallet_id"] = w ? w->ID : "";
  m["wallet_label"] = w ? w->Label : "";
  m["address"] = w ? w->Address : "";
  m["wallet_kind"] = (w && !TrimSpace(w->Kind).empty()) ? w->Kind : "non_custodial";
  m["state"] = "waiting_for_unlock";
  m["secret_storage"] = "client-held-only";
  // No balance figure is given at all, only these flags. None of the members that
  // walletFingerprint reads is present, so each waiting status has the same fingerprint.
  m["balance_available"] = false;
  m["spendable_available"] = false;
  m["requires_unlock"] = true;
  m["requires_client_wallet"] = true;
  m["_status_error"] = TrimSpace(reason).empty() ? std::string(kWaitingDefaultReason) : std::string(reason);
  return sortedMap(m);
}

// Joins six members in a fixed order, so equal texts mean that nothing of interest has changed. A
// balance of 5 with 2 spendable outputs and nothing else gives 5|2|<nil>|<nil>|<nil>|<nil>. Other
// members, such as _status_error, do not count. A null or non-object status gives an empty text.
std::string walletFingerprint(const json::Value* status) {
  if (status == nullptr || !status->is_object()) return "";
  std::string out;
  for (const char* key :
       {"balance", "spendable_outputs", "checkpoint_height", "checkpoint_gidx", "pending_outgoing", "frozen_outputs"}) {
    if (!out.empty()) out += '|';
    out += fingerprintPart(*status, key);
  }
  return out;
}

// Sends the event only when the fingerprint differs from the last one seen for this wallet, and
// tells the caller whether it did. A wallet without server-side keys is thus announced on its
// first sync and not again while it keeps waiting.
bool Service::emitWalletStatusIfChanged(const store::WalletRecord& w, const json::Value& status) {
  const std::string fp = walletFingerprint(&status);
  {
    // The lock covers just the compare and the update, so two threads with the same new status
    // send one event between them. It is released before EmitEvent, so sending the event does not
    // hold up other users of mu_.
    MutexLock l(mu_);
    // The first lookup adds an empty text for the wallet. A first fingerprint that is not empty
    // therefore counts as a change.
    std::string& cached = walletStateCache_[w.ID];
    if (cached == fp) return false;
    cached = fp;
  }
  PublicValue::Map payload;
  payload["wallet_id"] = scalar(w.ID);
  payload["wallet_label"] = scalar(w.Label);
  payload["wallet_kind"] = scalar(w.Kind);
  payload["address"] = scalar(w.Address);
  payload["status"] = PublicValue::FromJSON(status);
  (void)EmitEvent(w.MerchantID, "wallet.status_changed", "wallet", w.ID, PublicValue::Of(std::move(payload)));
  return true;
}

// Reports failure in out.Err rather than through Result, so the number of discovered outputs
// reaches the caller even when the scan ended with an error. Status is filled on success only.
WalletSync Service::syncWalletRecord(const store::WalletRecord* w, bool refreshStatuses) {
  WalletSync out;
  if (w == nullptr) {
    out.Err = Error(ErrWalletNotFound);
    return out;
  }
  if (!walletSecretsAvailable(w)) {
    // A wallet whose keys are not on the server is a normal case and no error: Err stays unset and
    // the caller gets the waiting status.
    out.Status = nonCustodialWaitingStatus(w, kWaitingReasonSync);
    emitWalletStatusIfChanged(*w, out.Status);
    return out;
  }
  wallet::SyncOutcome scan = ringWallet_->SyncRingWalletFromSource(rpc_.get(), w->WalletDir, 0, 512);
  out.Discovered = scan.Discovered;
  if (!scan.ok()) {
    out.Err = scan.Err;
    return out;
  }
  // Comes before the status is read, so that the status can reflect refreshed transactions. Its
  // result is dropped, because an old transaction state is no reason to fail a finished scan.
  if (refreshStatuses) (void)ringWallet_->RefreshRingWalletTxStatuses(rpc_.get(), w->WalletDir, kRecentSentRefresh);
  auto status = ringWallet_->RingWalletStatus(w->WalletDir);
  if (!status) {
    out.Err = status.error();
    return out;
  }
  out.Status = std::move(*status);
  emitWalletStatusIfChanged(*w, out.Status);
  return out;
}

Result<json::Value> Service::SyncWallet(std::string_view merchantID, std::string_view walletID) {
  const store::WalletRecord w = KWO_TRY(mustMerchantWallet(merchantID, walletID));
  WalletSync sync = syncWalletRecord(&w, true);
  if (!sync.ok()) return Fail(*sync.Err);
  // Sent for each successful sync, also when nothing changed, whereas wallet.status_changed from
  // syncWalletRecord is sent only on a change. One call can therefore produce both events.
  PublicValue::Map payload;
  payload["wallet_id"] = scalar(w.ID);
  payload["wallet_label"] = scalar(w.Label);
  payload["wallet_kind"] = scalar(w.Kind);
  payload["address"] = scalar(w.Address);
  payload["discovered_outputs"] = scalar(sync.Discovered);
  payload["status"] = PublicValue::FromJSON(sync.Status);
  (void)EmitEvent(w.MerchantID, "wallet.synced", "wallet", w.ID, PublicValue::Of(std::move(payload)));
  return sync.Status;
}

Result<json::Value> Service::WalletBalance(std::string_view merchantID, std::string_view walletID) {
  const store::WalletRecord w = KWO_TRY(mustMerchantWallet(merchantID, walletID));
  if (!walletSecretsAvailable(&w)) return nonCustodialWaitingStatus(&w, kWaitingReasonBalance);
  // Does its own scan instead of using syncWalletRecord, because a failed scan must not fail a
  // balance query: the status on disk is still returned, with the scan error added below. This
  // path sends no event.
  wallet::SyncOutcome scan = ringWallet_->SyncRingWalletFromSource(rpc_.get(), w.WalletDir, 0, 512);
  (void)ringWallet_->RefreshRingWalletTxStatuses(rpc_.get(), w.WalletDir, kRecentSentRefresh);
  const json::Value status = KWO_TRY(ringWallet_->RingWalletStatus(w.WalletDir));
  // These members replace any of the same name in the wallet's own status. The waiting status
  // returned above carries the opposite flags, so a client can tell the two answers apart by them.
  std::map<std::string, json::Value> set = {{"state", "server_scanner_unlocked"},
                                            {"secret_storage", "server-scanner-unlocked"},
                                            {"balance_available", true},
                                            {"spendable_available", true},
                                            {"last_sync_discovered_outputs", scan.Discovered}};
  if (!scan.ok()) set["_status_error"] = scan.Err->message();
  return withMembers(status, set);
}

// ---- Payment intents ----

Result<store::PaymentIntent> Service::CreatePaymentIntent(std::string_view merchantID,
                                                         const CreatePaymentIntentRequest& req) {
  // Zero must be refused here, because RefreshPaymentIntent confirms as soon as the credited total
  // reaches the amount, and a total of 0 would reach it without a payment.
  if (req.Amount == 0) return Fail(ErrAmountRequired);
  // Naming a wallet or asking for a dedicated one is an error and not ignored, so a caller cannot
  // believe that its choice was used.
  if (req.DedicatedWallet || !TrimSpace(req.WalletID).empty()) return Fail(ErrAddressPoolRequired);

  const store::Time now = clock().Now();
  store::PaymentIntent pi;
  pi.ID = store::newID("pi");
  pi.MerchantID = std::string(merchantID);
  pi.Amount = req.Amount;
  pi.Currency = TrimSpace(req.Currency).empty() ? cfg_.DefaultCurrency : std::string(TrimSpace(req.Currency));
  pi.OrderRef = std::string(TrimSpace(req.OrderRef));
  // Blank metadata becomes an empty JSON object. Other text is trimmed but not parsed here.
  pi.MetadataJSON = TrimSpace(req.Metadata).empty() ? "{}" : std::string(TrimSpace(req.Metadata));
  pi.State = "awaiting_payment";
  pi.CreatedAt = now;
  pi.UpdatedAt = now;
  // Zero or a negative value leaves ExpiresAt unset. A longer lifetime than
  // kMaxPaymentIntentLifetimeSec is shortened to it, not refused.
  if (req.ExpiresInSec > 0)
    pi.ExpiresAt = now + std::chrono::seconds(std::min(req.ExpiresInSec, kMaxPaymentIntentLifetimeSec));

  // One store call both assigns the address and creates the intent, so this method has no step in
  // between where an intent exists without an address. The cause of a failure is appended to the
  // message.
  if (auto allocated = store_->AllocateAddressAndCreatePaymentIntent(pi); !allocated)
    return Fail(Error(ErrAddressPoolAssignment,
                      Sprintf("address_pool receive address required but none could be assigned: %s",
                              allocated.error().message()),
                      allocated.error()));
  // Read back so that the answer and the event show the record as the store holds it. A record
  // missing right after its creation is reported as a failed assignment.
  const std::optional<store::PaymentIntent> stored = KWO_TRY(store_->GetPaymentIntent(pi.ID));
  if (!stored) return Fail(ErrAddressPoolAssignmentFailed);
  (void)EmitEvent(merchantID, "payment_intent.created", "payment_intent", stored->ID,
                  PublicValue::Record(store::PaymentIntentJSON(*stored)));
  return *stored;
}

Result<std::pair<store::PaymentIntent, json::Value>> Service::RefreshPaymentIntent(std::string_view merchantID,
                                                                                   std::string_view intentID) {
  // Syncs the wallet behind the intent, has the store credit recent outputs, and confirms the
  // intent once the total is enough. An unreadable intent is reported as not found, like a missing
  // one.
  auto read = store_->GetPaymentIntent(intentID);
  if (!read || !*read) return Fail(ErrIntentNotFound);
  store::PaymentIntent pi = **read;
  if (pi.MerchantID != merchantID) return Fail(ErrIntentNotOwned);

  const store::WalletRecord w = KWO_TRY(mustMerchantWallet(merchantID, pi.WalletID));
  // Must come before the outputs are listed, since a payment found by this scan could otherwise be
  // credited on a later refresh at the earliest. A failed sync ends the call without touching the
  // intent.
  WalletSync sync = syncWalletRecord(&w, true);
  if (!sync.ok()) return Fail(*sync.Err);
  json::Value status = std::move(sync.Status);

  // Stays 0 when the server has no wallet file or the outputs cannot be listed; the intent then
  // keeps its state, and the call still succeeds.
  uint64_t total = 0;
  if (ringWallet_->HasRingWallet(w.WalletDir)) {
    if (auto outputs = ringWallet_->ListRecentOutputs(w.WalletDir, kRecentOutputsCredited))
      total = store_->RecordPaymentOutputCredits(&pi, *outputs);
  }
  // Adds an explanation to the returned status for an intent without a pool address and without
  // credits, because the wallet's balance is not used to confirm it.
  if (total == 0 && !store_->PaymentIntentUsesAddressPool(pi.ID)) {
    status = withMembers(
        status, {{"payment_intent_address_pool_required_marker", "KWO_PAYMENT_INTENT_ADDRESS_POOL_REQUIRED_CM=1"},
                 {"payment_credit_policy",
                  "wallet-balance fallback disabled; confirm payment intents only through unique address_pool "
                  "scanner-output credits"}});
  }
  // For an amount of 500, a total of 499 changes nothing and 500 confirms. The state test keeps an
  // intent already stored as confirmed from sending its event or starting preparation again.
  if (total >= pi.Amount && pi.State != "confirmed") {
    const store::Time now = clock().Now();
    pi.State = "confirmed";
    // Holds the full total, so an overpayment stays visible.
    pi.CreditedAmount = total;
    pi.ConfirmedAt = now;
    pi.UpdatedAt = now;
    (void)store_->UpdatePaymentIntentState(pi.ID, pi.State, total, now);  // the next refresh repeats it
    (void)EmitEvent(merchantID, "payment_intent.confirmed", "payment_intent", pi.ID,
                    PublicValue::Record(store::PaymentIntentJSON(pi)));
    // Started only on the step to confirmed, with the status from the sync above and the requested
    // amount, not the credited total.
    maybeStartWalletMaintenancePreparation(w, status, pi.Amount, "payment_intent_confirmed");
  }
  // The stored record replaces the local copy, so the caller sees what was really saved: if the
  // state update failed, the intent comes back unconfirmed. If this read fails, the local copy is
  // returned.
  auto now = store_->GetPaymentIntent(pi.ID);
  if (now && *now) pi = **now;
  return std::make_pair(std::move(pi), std::move(status));
}

}  // namespace kwo::product::service
