/*
 * Fills request records in two steps: decodeObject parses the text and settles that it is an
 * object, then members are read by name with the reader of their type. The first failure ends the
 * decoding, so a caller gets a complete record or an error. Only types are checked here; an amount
 * of 0 passes.
 */
#include "product/service/requests.h"

#include <nlohmann/json.hpp>

#include "product/service/request_body.h"

namespace kwo::product::service {
namespace {

// The body's object; null stands for an empty one.
Result<nlohmann::json> decodeObject(std::string_view body) {
  nlohmann::json v = KWO_TRY(DecodeRequestBody(body));
  if (v.is_null()) return nlohmann::json::object();
  // The member readers see a non-object as having no members, so without this check a body such as
  // [1] would decode to an empty record.
  if (!v.is_object()) return Fail(ErrBadJSON);
  return v;
}

}  // namespace

Result<RegisterMerchantRequest> DecodeRegisterMerchantRequest(std::string_view body) {
  const nlohmann::json o = KWO_TRY(decodeObject(body));
  RegisterMerchantRequest r;
  r.Name = KWO_TRY(StringMember(o, "name"));
  r.WalletLabel = KWO_TRY(StringMember(o, "wallet_label"));
  return r;
}

Result<CreateWalletRequest> DecodeCreateWalletRequest(std::string_view body) {
  const nlohmann::json o = KWO_TRY(decodeObject(body));
  CreateWalletRequest r;
  r.Label = KWO_TRY(StringMember(o, "label"));
  r.Address = KWO_TRY(StringMember(o, "address"));
  r.Kind = KWO_TRY(StringMember(o, "kind"));
  r.Mode = KWO_TRY(StringMember(o, "mode"));
  r.Mnemonic = KWO_TRY(StringMember(o, "mnemonic"));
  r.KWOPriv = KWO_TRY(StringMember(o, "kwo_priv_hex"));
  r.UnlockForBalance = KWO_TRY(BoolMember(o, "unlock_for_balance"));
  r.WalletAuthVerifier = KWO_TRY(StringMember(o, "wallet_auth_verifier"));
  r.WalletAuthPub = KWO_TRY(StringMember(o, "wallet_auth_pub"));
  return r;
}

Result<CreatePaymentIntentRequest> DecodeCreatePaymentIntentRequest(std::string_view body) {
  const nlohmann::json o = KWO_TRY(decodeObject(body));
  CreatePaymentIntentRequest r;
  r.WalletID = KWO_TRY(StringMember(o, "wallet_id"));
  r.Amount = KWO_TRY(UintMember(o, "amount"));
  r.Currency = KWO_TRY(StringMember(o, "currency"));
  r.OrderRef = KWO_TRY(StringMember(o, "order_ref"));
  r.ExpiresInSec = KWO_TRY(IntMember(o, "expires_in_sec"));
  r.DedicatedWallet = KWO_TRY(BoolMember(o, "dedicated_wallet"));
  // A null member is also contained, so it gives the text null, while a missing one leaves
  // Metadata empty. Printing the parsed value instead could change spacing or key order.
  if (o.contains("metadata")) r.Metadata = RawMemberText(body, "metadata");
  return r;
}

}  // namespace kwo::product::service
