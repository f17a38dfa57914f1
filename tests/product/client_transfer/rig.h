// A merchant front on a manual clock over the scriptable node, with one merchant, its API key, a
// client-held wallet and the captured chain's transfer from A to B ready to submit.
#pragma once

#include <chrono>
#include <memory>
#include <string>

#include <nlohmann/json.hpp>

#include "base/base64.h"
#include "base/hex.h"
#include "base/timefmt.h"
#include "product/service/public.h"
#include "product/support/chain_capture.h"
#include "product/support/front_harness.h"
#include "product/web/client_transfer.h"

namespace kwo::product::testing {

// A std::string copy of the service's constant, for tests to compare answers with; inline keeps it
// one object across the test files that include this header.
inline const std::string kAuditSentence(service::kHiddenAuditDetailsText);

// Setup() must succeed before the helpers that build or describe the transfer are used, since they
// dereference a pointer that is null until then. Tests that need only the front and the clock,
// such as the feed's, can skip it.
struct ClientTransferRig {
  explicit ClientTransferRig(std::chrono::nanoseconds rpcTimeout = std::chrono::seconds(30))
      : clock(std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now())),
        front(options(rpcTimeout)) {}

  // Runs from the constructor's initializer list, when the members declared after the front don't
  // exist yet, so it may use nothing of the rig but the clock.
  FrontHarnessOptions options(std::chrono::nanoseconds rpcTimeout) {
    FrontHarnessOptions o;
    // The service gets the address of this rig's clock, so the rig must stay where it was built.
    o.configure = [this, rpcTimeout](service::Config& c) {
      c.clock = &clock;
      c.RPCTimeout = rpcTimeout;
    };
    // The same body limits as the product, both the general one and the one chosen per request.
    o.server.maxBody = web::kMerchantMaxBodyBytes;
    o.server.maxBodyFor = web::merchantMaxBodyFor;
    return o;
  }

  // Registers the merchant and its wallet; false (with a failure) when that did not work.
  bool Setup() {
    if (!front.ok()) return false;
    auto boot = front.svc().RegisterMerchant({"Shop", ""});
    if (!boot) {
      ADD_FAILURE() << boot.error().message();
      return false;
    }
    merchantID = boot->Merchant.ID;
    key = boot->APIKey.Plaintext;
    // The order matters: Auth() sends the key stored just above, so the merchant has to be
    // registered before its wallet.
    auto w = front.Do("POST", "/api/v1/wallets", Auth(),
                      R"({"label":"shop","address":")" + TestRingAddress(7) + R"(","mode":"client_address"})");
    if (w.status != 201) {
      ADD_FAILURE() << w.body;
      return false;
    }
    walletID = w.JSON()["wallet"]["id"].get<std::string>();
    auto t = BuildTransferAToB(CaptureSharedChain());
    if (!t) {
      ADD_FAILURE() << t.error().message();
      return false;
    }
    transfer = std::make_unique<TransferAToB>(std::move(*t));
    return true;
  }

  Headers Auth() const { return {{"X-API-Key", key}}; }
  std::string TxID() const { return HexEncode(transfer->tx.TxID()); }
  std::string WTxID() const { return HexEncode(transfer->tx.WTxID()); }
  // Base64 of the transaction's bytes, not of its hex text.
  std::string B64() const { return Base64Encode(HexDecode(transfer->rawHex).value()); }

  struct Intent {
    std::string id, hash;
  };
  // An empty auth means the rig's own merchant, so this helper can't send a request without
  // credentials; use front.Do for that.
  Intent NewIntent(const Headers& auth = {}) {
    // The amount comes from the built transfer, so that the pre-approval and the later submit
    // agree.
    nlohmann::json b = {{"wallet_id", walletID}, {"to_address", to}, {"amount", transfer->amount},
                        {"memo", "order 7"}, {"max_auto_fee", 150000000}};
    auto r = front.Do("POST", "/api/v1/client-transfer/intent", auth.empty() ? Auth() : auth, b.dump());
    EXPECT_EQ(r.status, 200) << r.body;
    const auto j = r.JSON();
    return {j.value("intent_id", ""), j.value("intent_hash", "")};
  }

  // The submit body the wallet page sends for the transfer under the intent.
  nlohmann::json SubmitBody(const Intent& in) const {
    // The memo differs from the intent's only by the blanks around it. Each call returns a fresh
    // object, so a test can change or remove members before submitting.
    return {{"raw_tx_b64", B64()},           {"wallet_id", walletID},          {"to_address", to},
            {"amount", transfer->amount},    {"memo", " order 7 "},            {"fee_mode", "auto"},
            {"client_signed", true},         {"client_signer", "wallet-lite-browser"},
            {"transfer_intent_id", in.id},   {"transfer_intent_hash", in.hash}, {"built_txid", TxID()},
            {"built_wtxid", WTxID()},        {"built_fee", transfer->fee},     {"built_vweight", 1000}};
  }
  // The reply comes back unchecked, so refusals can be tested too; an empty auth falls back as in
  // NewIntent.
  HttpReply Submit(const nlohmann::json& body, const Headers& auth = {}) {
    return front.Do("POST", "/api/v1/client-transfer/submit", auth.empty() ? Auth() : auth, body.dump());
  }

  std::string IntentState(const std::string& id) {
    auto t = front.store().GetTransferIntent(id);
    // A failed lookup and an unknown intent both read as "(none)".
    return t && *t ? (*t)->State : std::string("(none)");
  }
  std::vector<std::map<std::string, json::Value>> Rows(const std::string& intentID) {
    // At most 100 rows; a store error reads as an empty list.
    return front.store().ListClientTransferSubmitACKs(merchantID, intentID, 100).value_or(
        std::vector<std::map<std::string, json::Value>>{});
  }

  // On a whole second: the store keeps times to the second.
  ManualClock clock;
  // Declared after the clock it points to, so it is built later and destroyed first.
  FrontHarness front;
  std::string merchantID, key, walletID;
  std::string to = TestRingAddress(9);
  std::unique_ptr<TransferAToB> transfer;
};

}  // namespace kwo::product::testing
