// POST "/build-transfer" on a companion served over loopback: the body reader, the parse-failure
// answer, the vault hydration and the quote copy, with the stand-in child as the build program.
#include <gtest/gtest.h>

#include <string>

#include <nlohmann/json.hpp>

#include "companion/build_transfer.h"
#include "companion/read_json.h"
#include "companion/route_rig.h"
#include "params/params.h"
#include "wallet/ringwallet.h"

namespace kwo::companion {
namespace {

using Json = nlohmann::json;

class BuildRoute : public testing::RouteRig {
 protected:
  // The rig's server, with the companion's own body allowance (its reader cuts at 128 MiB itself).
  void SetUp() override {
    auto l = http::ListenTCP("127.0.0.1:0");
    ASSERT_TRUE(l.has_value());
    const std::string addr = (*l)->Addr();
    port_ = addr.substr(addr.rfind(':') + 1);
    WrapperConfig cfg{.webOrigins = {}, .listenFlag = "127.0.0.1:" + port_, .port = port_};
    http::Options o;
    o.maxBody = uint64_t(1) << 30;
    o.memoryBudget = o.memoryPerAddr = uint64_t(512) << 20;  // as the companion serves
    server_ = std::make_unique<http::Server>(
        wrapRequests(cfg, [this](http::Request& req) { return companion_.route(req); }), o);
    server_->Start(std::move(*l));
    companion_.setBuildChildProgram(KWO_FAKE_BUILD_CHILD);
  }
};

TEST(BuildRequestText, SameDocumentAsTheTree) {
  // The children read the text written record by record; it must be the tree's document, also when
  // a member's text looks like the output list.
  clientTransferRequest r;
  r.network = "mainnet";
  r.mnemonic = "w1 w2";
  r.memo = R"("outputs":[] <&>)";
  r.quote = kwo::json::Value::parse(R"({"fee":3,"outputs":[1]})");
  r.selected_gidx = 0;
  r.excluded_gidxs = {4, 2};
  for (uint64_t g : {0u, 9u, 7u}) r.outputs.push_back({.gidx = g, .height = g + 1, .txid = "ab", .vout = 1,
                                                       .one_time_pub = "cd", .commitment = "ef", .ecdh_info = "0123"});
  EXPECT_EQ(clientTransferRequestText(r), kwo::json::Marshal(clientTransferRequestJSON(r)));
  // Records are written without a tree: texts that must be escaped come out as the tree writes them.
  r.outputs.push_back({.gidx = UINT64_MAX, .height = 0, .txid = "q\"b\\s\n<&>", .vout = UINT32_MAX,
                       .one_time_pub = "\x01\x1f\x7f", .commitment = "\xc3\xa9\xe2\x80\xa8",
                       .ecdh_info = std::string("\xff\0z", 3)});
  EXPECT_EQ(clientTransferRequestText(r), kwo::json::Marshal(clientTransferRequestJSON(r)));
  // A candidate's request: another selected_gidx in its place, the rest as it was.
  for (std::optional<uint64_t> own : {std::optional<uint64_t>(0), std::optional<uint64_t>()}) {
    r.selected_gidx = own;
    clientTransferRequest candidate = r;
    candidate.selected_gidx = 9;
    EXPECT_EQ(clientTransferRequestText(r, 9), kwo::json::Marshal(clientTransferRequestJSON(candidate)));
  }
  r.outputs.clear();
  EXPECT_EQ(clientTransferRequestText(r), kwo::json::Marshal(clientTransferRequestJSON(r)));
}

TEST_F(BuildRoute, MethodAndBodyRefusals) {
  auto get = call("GET", "/build-transfer");
  EXPECT_EQ(get.status, 400);
  EXPECT_EQ(get.JSON(), Json({{"error", "POST required"}}));

  // One byte over the limit: the reader stops at the limit and the cut value fails to decode.
  std::string body = "{\"memo\":\"";
  body.resize(134217729, 'm');
  auto big = post("/build-transfer", body);
  EXPECT_EQ(big.status, 400);
  const Json a = big.JSON();
  EXPECT_EQ(a["error"], "build_transfer_request_json_parse_failed");
  EXPECT_EQ(a["raw_error"], "unexpected EOF");
  EXPECT_EQ(a["body_bytes"], 134217728);
  EXPECT_EQ(a["max_body_bytes"], 134217728);
  EXPECT_EQ(a["no_broadcast"], true);

  auto kind = post("/build-transfer", Json{{"amount", "ten"}});
  EXPECT_EQ(kind.status, 400);
  EXPECT_EQ(kind.JSON()["error"], "build_transfer_request_json_parse_failed");
}

// A body of 1 MiB and more is read off the connection as it is decoded: a build goes through as
// the held body's does, and each refusal is the held body's, with the body's byte count.
TEST_F(BuildRoute, StreamedBodiesAnswerAsHeldOnes) {
  const params::ChainParams p = params::Active("mainnet");
  const std::string words = wallet::GenerateRingWalletConfig(&p)->Mnemonic;
  const std::string pad(kStreamedBodyFrom, ' ');
  Json request = {{"selected_gidx", 100}, {"mnemonic", words}, {"from_address", "kwo1from"}, {"quote", {{"fee", 3}}},
                  {"outputs", Json::array()}};
  for (int i = 0; i < 200; ++i)
    request["outputs"].push_back({{"gidx", i}, {"txid", "ab"}, {"ecdh_info", std::string(8192, 'c')}});
  const std::string whole = request.dump();
  ASSERT_GE(whole.size(), kStreamedBodyFrom);
  auto built = post("/build-transfer", whole);
  ASSERT_EQ(built.status, 200) << built.body.substr(0, 400);
  EXPECT_EQ(built.Header("Connection"), "close");
  const Json a = built.JSON();
  EXPECT_EQ(a["raw_tx_hex"], "00ab");
  EXPECT_EQ(a["seen_address"], "kwo1from");
  EXPECT_EQ(a["seen_mnemonic_words"], 24);
  EXPECT_EQ(a["seen_quote"], Json({{"fee", 3}}));
  EXPECT_EQ(built.body.find(words.substr(0, words.find(' ', 20))), std::string::npos);

  const std::string cases[] = {
      pad,
      pad + R"({"memo":"ab)",
      whole.substr(0, whole.size() - 40),
      pad + R"({"a" 1})",
      pad + R"({"amount":"ten"})",
      R"({"outputs":[{"gidx":-1}],"memo":")" + std::string(kStreamedBodyFrom, 'm') + R"("})",
      pad + R"({"quote":)" + std::string(200, '['),
  };
  for (const std::string& body : cases) {
    clientTransferRequest held;
    JSONFields fields;
    held.bindJSON(fields);
    const Status want = decodeClientJSON(body, fields);
    ASSERT_FALSE(want);
    SCOPED_TRACE(want.error().message());
    auto r = post("/build-transfer", body);
    EXPECT_EQ(r.status, 400);
    const Json a = r.JSON();
    EXPECT_EQ(a["error"], "build_transfer_request_json_parse_failed");
    EXPECT_EQ(a["raw_error"], want.error().message());
    EXPECT_EQ(a["body_bytes"], body.size());
    EXPECT_EQ(a["max_body_bytes"], 134217728);
    EXPECT_EQ(a["no_broadcast"], true);
  }
}

TEST_F(BuildRoute, WithoutVaultOrMnemonicIs401) {
  auto r = post("/build-transfer", Json{{"selected_gidx", 100}, {"amount", 5}});
  EXPECT_EQ(r.status, 401);
  EXPECT_EQ(r.JSON(), Json({{"error",
                             "active vault required for vault_session transfer preview/build; login locally first; "
                             "marker=KWO_CURRENT_RELEASE_COMPANION_VAULT_SESSION_TRANSFER_R1Z1=1"}}));
}

TEST_F(BuildRoute, OwnMnemonicBuildsWithoutVaultAndBlankAddressTakesFrom) {
  const params::ChainParams p = params::Active("mainnet");
  const std::string words = wallet::GenerateRingWalletConfig(&p)->Mnemonic;
  auto r = post("/build-transfer", Json{{"selected_gidx", 100},
                                        {"mnemonic", words},
                                        {"address", "  "},
                                        {"from_address", "kwo1from"},
                                        {"quote", {{"fee", 3}}}});
  ASSERT_EQ(r.status, 200) << r.body;
  const Json a = r.JSON();
  EXPECT_EQ(a["raw_tx_hex"], "00ab");
  EXPECT_EQ(a["seen_address"], "kwo1from");
  EXPECT_EQ(a["seen_mnemonic_words"], 24);
  EXPECT_EQ(a["seen_quote"], Json({{"fee", 3}}));  // not hydrated: the quote as sent
  EXPECT_EQ(a["build_transfer_subprocess"], true);
  EXPECT_EQ(r.body.find(words.substr(0, words.find(' ', 20))), std::string::npos);
}

TEST_F(BuildRoute, HydratedFromTheUnlockedVault) {
  const params::ChainParams p = params::Active("mainnet");
  const std::string words = wallet::GenerateRingWalletConfig(&p)->Mnemonic;
  ASSERT_EQ(post("/v1/vault/register", Json{{"email", "b@x.org"}, {"password", "vault-pass-1"}}).status, 200);
  auto imp = post("/v1/vault/import-mnemonic",
                  Json{{"email", "b@x.org"}, {"password", "vault-pass-1"}, {"mnemonic", words}, {"label", "main"}});
  ASSERT_EQ(imp.status, 200) << imp.body;
  const std::string address = imp.JSON()["address"];

  auto r = post("/build-transfer", Json{{"selected_gidx", 100}, {"amount", 5}});
  ASSERT_EQ(r.status, 200) << r.body;
  const Json a = r.JSON();
  EXPECT_EQ(a["seen_address"], address);
  EXPECT_EQ(a["seen_mnemonic_words"], 24);
  EXPECT_EQ(a["seen_quote"]["vault_session_mnemonic_hydrated"], true);
  EXPECT_TRUE(a["seen_quote"].contains("r1z1_companion_vault_session_transfer_marker"));
  EXPECT_EQ(r.body.find(words.substr(0, words.find(' ', 20))), std::string::npos);

  // A failing child: 502 with the child's error, never the request.
  auto bad = post("/build-transfer", Json{{"selected_gidx", 101}, {"amount", 5}});
  EXPECT_EQ(bad.status, 502);
  EXPECT_TRUE(bad.JSON()["error"].get<std::string>().ends_with(" Last error: x"));
  EXPECT_EQ(bad.body.find(words.substr(0, words.find(' ', 20))), std::string::npos);
}

}  // namespace
}  // namespace kwo::companion
