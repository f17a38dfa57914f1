// A miner's heartbeat key made here with OpenSSL: its public half as the XML key text the service
// trusts, and signed heartbeat bodies ready to post to "/api/v1/gyl-chain/miner-heartbeat".
// Programs using it link OpenSSL::Crypto.
#pragma once

#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/rsa.h>

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/base64.h"
#include "product/web/node_map.h"

namespace kwo::product::testing {

class HeartbeatKey {
 public:
  HeartbeatKey() : key_(EVP_RSA_gen(2048), EVP_PKEY_free) {
    xml_ = "<RSAKeyValue><Modulus>" + param(OSSL_PKEY_PARAM_RSA_N) + "</Modulus><Exponent>" +
           param(OSSL_PKEY_PARAM_RSA_E) + "</Exponent></RSAKeyValue>";
  }

  const std::string& xml() const { return xml_; }

  std::string Sign(const std::string& msg) const {
    std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> md(EVP_MD_CTX_new(), EVP_MD_CTX_free);
    EXPECT_EQ(EVP_DigestSignInit(md.get(), nullptr, EVP_sha256(), nullptr, key_.get()), 1);
    size_t n = 0;
    const auto* p = reinterpret_cast<const uint8_t*>(msg.data());
    EXPECT_EQ(EVP_DigestSign(md.get(), nullptr, &n, p, msg.size()), 1);
    std::vector<uint8_t> sig(n);
    EXPECT_EQ(EVP_DigestSign(md.get(), sig.data(), &n, p, msg.size()), 1);
    return Base64Encode(ByteSpan(sig.data(), n));
  }

  // hb with this key's text and signature filled in, as the JSON body the route takes.
  nlohmann::json SignedBody(web::GylMinerHeartbeatRequest hb) const {
    hb.publicKeyXML = xml_;
    hb.signature = Sign(web::gylMinerHeartbeatSigningPayload(hb));
    return {{"id", hb.id},         {"code", hb.code},   {"name", hb.name},
            {"region", hb.region}, {"lat", hb.lat},     {"lon", hb.lon},
            {"public_key_xml", xml_}, {"signed_at_unix", hb.signedAtUnix},
            {"nonce", hb.nonce},   {"signature", hb.signature}};
  }

 private:
  std::string param(const char* name) const {
    BIGNUM* bn = nullptr;
    EXPECT_EQ(EVP_PKEY_get_bn_param(key_.get(), name, &bn), 1);
    std::vector<uint8_t> out(static_cast<size_t>(BN_num_bytes(bn)));
    BN_bn2bin(bn, out.data());
    BN_free(bn);
    return Base64Encode(ByteSpan(out.data(), out.size()));
  }

  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key_;
  std::string xml_;
};

}  // namespace kwo::product::testing
