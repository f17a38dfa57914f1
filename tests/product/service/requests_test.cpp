// The request records of registration, wallets and payment intents decoded from request bodies:
// lenient on members, strict on types, metadata kept as the text the client sent.
#include "product/service/requests.h"

#include <string>

#include <gtest/gtest.h>

#include "product/service/request_body.h"

namespace kwo::product::service {
namespace {

// Checks how body text turns into typed request records and which bodies are refused. An absent or
// null typed member gives the empty value, while a member of the wrong type refuses the whole body
// with one shared error. Metadata is the exception, since its source text is kept with inner
// spacing and key order: null becomes the text "null" and only absence gives an empty string. The
// last test covers the lookup of a member's source text by key.
TEST(Requests, PaymentIntentBodies) {
  struct Case {
    std::string body;
    bool ok;
    uint64_t amount = 0;
    std::string metadata;
    int64_t expires = 0;
  } cases[] = {
      {R"({"amount":5,"metadata":  {"b": [1, 2], "a":"x"}  ,"x":1})", true, 5, R"({"b": [1, 2], "a":"x"})", 0},
      {R"({"amount":5,"metadata":"text","metadata":[ 1 ]})", true, 5, "[ 1 ]", 0},  // the last one, as decoded
      {R"({"amount":5,"m\u0065tadata":7})", true, 5, "7", 0},                       // escaped key
      {R"({"metadata":null})", true, 0, "null", 0},
      {R"({"note":{"metadata":1},"amount":18446744073709551615})", true, 18446744073709551615u, "", 0},
      {R"({"expires_in_sec":-5,"order_ref":null})", true, 0, "", -5},
      {"null", true, 0, "", 0},
      {R"({"amount":-1})", false, 0, "", 0},
      {R"({"amount":1.5})", false, 0, "", 0},
      {R"({"amount":"5"})", false, 0, "", 0},
      {R"({"expires_in_sec":9223372036854775808})", false, 0, "", 0},
      {R"({"dedicated_wallet":"yes"})", false, 0, "", 0},
      {R"({"wallet_id":5})", false, 0, "", 0},
      {R"([{"amount":5}])", false, 0, "", 0},
      {R"("text")", false, 0, "", 0},
      {std::string(65, '[') + std::string(65, ']'), false, 0, "", 0},
  };
  for (const Case& c : cases) {
    auto r = DecodeCreatePaymentIntentRequest(c.body);
    // This has to be an ASSERT: the lines below read either the error or the record, and a wrong
    // outcome would make that access invalid.
    ASSERT_EQ(r.has_value(), c.ok) << c.body;
    if (!c.ok) {
      EXPECT_EQ(r.error().message(), "bad json");
      continue;
    }
    EXPECT_EQ(r->Amount, c.amount) << c.body;
    EXPECT_EQ(r->Metadata, c.metadata) << c.body;
    EXPECT_EQ(r->ExpiresInSec, c.expires) << c.body;
  }
}

// Texts arrive as sent, so the spaces in the label and the capital in the mode survive decoding,
// and the unknown member "extra" is ignored. Types are not converted: 1 is no substitute for true.
// An empty object is a valid registration body, an empty body is not.
TEST(Requests, WalletAndRegistrationBodies) {
  auto w = DecodeCreateWalletRequest(
      R"({"label":" L ","address":"a","kind":"k","mode":"Create","mnemonic":"m","kwo_priv_hex":"p","unlock_for_balance":true,"extra":[1]})");
  ASSERT_TRUE(w);
  EXPECT_EQ(w->Label, " L ");
  EXPECT_EQ(w->Address, "a");
  EXPECT_EQ(w->Kind, "k");
  EXPECT_EQ(w->Mode, "Create");
  EXPECT_EQ(w->Mnemonic, "m");
  EXPECT_EQ(w->KWOPriv, "p");
  EXPECT_TRUE(w->UnlockForBalance);
  EXPECT_FALSE(DecodeCreateWalletRequest(R"({"unlock_for_balance":1})"));
  EXPECT_FALSE(DecodeCreateWalletRequest(R"({"label":["x"]})"));

  auto m = DecodeRegisterMerchantRequest(R"({"name":"Shop","wallet_label":"w"})");
  ASSERT_TRUE(m);
  EXPECT_EQ(m->Name, "Shop");
  EXPECT_EQ(m->WalletLabel, "w");
  EXPECT_TRUE(DecodeRegisterMerchantRequest("{}"));
  EXPECT_FALSE(DecodeRegisterMerchantRequest(R"({"name":1})"));
  EXPECT_FALSE(DecodeRegisterMerchantRequest(""));
}

// Finding the value needs a scan that knows strings and nesting. In the first body the inner "k"
// is skipped, and the escaped quote followed by a brace does not end the value. In the third, the
// brackets inside strings must not change the depth. The result keeps the quotes of a string
// value, and a top-level array yields an empty text.
TEST(Requests, RawMemberTextReadsOnlyTheTopLevel) {
  struct Case {
    std::string body, key, want;
  } cases[] = {
      {R"({"a":{"k":1},"k":"v\"}"})", "k", R"("v\"}")"},
      {R"({"a":"{\"k\":1}"})", "k", ""},
      {R"( { "k" : [ "]" , {"x":"}"} ] } )", "k", R"([ "]" , {"x":"}"} ])"},
      {R"({"k":-1.5e3,"z":true})", "k", "-1.5e3"},
      {R"([{"k":1}])", "k", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(RawMemberText(c.body, c.key), c.want) << c.body;
}

}  // namespace
}  // namespace kwo::product::service
