/*
 * Checks how a wallet record is derived from 32 bytes of entropy or from its 24 words, and which
 * inputs are refused. Entropy goes through createRingWalletConfigFromEntropy, whose record carries
 * the mnemonic; giving that mnemonic to RingWalletConfigFromMnemonic must yield an equal record. A
 * stored JSON vector pins the result, and error texts are compared word for word.
 */
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "support/build_paths.h"
#include "base/hex.h"
#include "hash/hash.h"
#include "wallet/mnemonic.h"
#include "wallet/ringwallet.h"
#include "wallet_fixture.h"

namespace kwo::wallet {
namespace {

// Hashes the decoded bytes, not the hex text. The argument must be valid hex, since the decoded
// result is dereferenced directly.
std::string sha256HexOfHex(const std::string& hex) { return HexEncode(hash::Sha256(*HexDecode(hex))); }

// Fixed entropy must keep giving the same wallet: restoring from words depends on it.
TEST(Derivation, GoldenVector) {
  const auto doc = nlohmann::json::parse(ReadText(::kwo::testing::SourceDir() + "/tests/wallet/golden_derivation.json"));
  const Bytes entropy = *HexDecode(doc.at("entropy_hex").get<std::string>());
  auto cfg = createRingWalletConfigFromEntropy(&MainParams(), entropy);
  ASSERT_TRUE(cfg) << cfg.error().message();
  EXPECT_EQ(cfg->Mnemonic, doc.at("mnemonic").get<std::string>());
  EXPECT_EQ(cfg->Address, doc.at("address").get<std::string>());
  EXPECT_EQ(sha256HexOfHex(cfg->KWOPub), doc.at("kwo_pub_sha256").get<std::string>());
  EXPECT_EQ(sha256HexOfHex(cfg->MLKEMPub), doc.at("mlkem_pub_sha256").get<std::string>());
  // Keys are held as hex, two characters a byte, so 2528 key bytes make a string of 5056.
  EXPECT_EQ(cfg->KWOPriv.size(), 2 * 2528u);
  EXPECT_EQ(cfg->MLKEMPriv.size(), 2 * 64u);
  EXPECT_TRUE(cfg->DBPath.empty());
}

TEST(Derivation, MnemonicGivesTheSameWalletInCanonicalForm) {
  const RingWalletConfig made = *createRingWalletConfigFromEntropy(&MainParams(), TestEntropy(3));
  std::string messy = "  " + made.Mnemonic + "\n";
  // Only case and outer blanks change, so the same entropy must come back.
  for (char& c : messy) c = char(std::toupper(c));
  auto a = RingWalletConfigFromMnemonic(&MainParams(), made.Mnemonic);
  auto b = RingWalletConfigFromMnemonic(&MainParams(), messy);
  ASSERT_TRUE(a && b);
  EXPECT_EQ(*a, made);
  EXPECT_EQ(*b, made);
  EXPECT_EQ(b->Mnemonic, made.Mnemonic);
  // Generated wallets differ from each other.
  EXPECT_NE(GenerateRingWalletConfig(&MainParams())->Address, GenerateRingWalletConfig(&MainParams())->Address);
}

TEST(Derivation, Refusals) {
  EXPECT_EQ(createRingWalletConfigFromEntropy(nullptr, TestEntropy(1)).error().message(), "nil params");
  EXPECT_EQ(createRingWalletConfigFromEntropy(&MainParams(), Bytes(31)).error().message(),
            "wallet entropy requires 32 bytes");
  EXPECT_EQ(GenerateRingWalletConfig(nullptr).error().message(), "nil params");
  // Both words are in the list, so the count alone causes this refusal.
  EXPECT_EQ(RingWalletConfigFromMnemonic(&MainParams(), "ban ban").error().message(),
            "wallet mnemonic requires 24 words");
}

TEST(Derivation, MLKEMPublicKeyOfARecord) {
  RingWalletConfig c;
  EXPECT_EQ(walletMLKEMPubBytes(nullptr).error().message(), "wallet ML-KEM public key missing");
  c.MLKEMPub = "  ";
  EXPECT_EQ(walletMLKEMPubBytes(&c).error().message(), "wallet ML-KEM public key missing");
  c.MLKEMPub = "zz";
  EXPECT_EQ(walletMLKEMPubBytes(&c).error().message(), "bad wallet ML-KEM public key");
  // Valid hex but one byte short of 1184, so only the length is at fault; the full length below
  // passes despite the blanks around it.
  c.MLKEMPub = std::string(2 * 1183, 'a');
  EXPECT_EQ(walletMLKEMPubBytes(&c).error().message(), "bad wallet ML-KEM public key");
  c.MLKEMPub = " " + std::string(2 * 1184, 'a') + "\n";
  EXPECT_EQ(walletMLKEMPubBytes(&c)->size(), 1184u);
  EXPECT_EQ(ensureWalletMLKEM(nullptr).error().message(), "nil ring wallet config");
}

}  // namespace
}  // namespace kwo::wallet
