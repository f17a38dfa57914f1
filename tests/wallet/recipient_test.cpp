/*
 * Checks the builders that turn the text of a ring address into a recipient and into a coinbase
 * mint. Keys come from fixed seeds and are encoded with the mainnet parameters, so the key
 * expected from decoding is known beforehand. The recipient tests compare masks between calls that
 * differ in one argument, and the mint test builds the same mint twice and requires two different
 * transactions.
 */
#include "wallet/recipient.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <string>

#include "addr/addr.h"
#include "params/params.h"
#include "stealth/stealth.h"

namespace kwo::wallet {
namespace {

const params::ChainParams& Main() {
  // Built on the first call and kept for the whole run, so the reference and the pointer given to
  // the encoder stay valid.
  static const params::ChainParams p = params::Active(std::string(params::Mainnet));
  return p;
}

Bytes Key(uint8_t seed) { return stealth::MLKEM768KeypairFromSeed(Bytes(64, seed)).value().public_key; }

std::string Address(const params::ChainParams& p, const Bytes& key) {
  return addr::EncodeRingAddress(&p, addr::RingAddress{key}).value();
}

std::string Upper(std::string s) {
  // The parameter is unsigned because std::toupper is undefined for negative values other than
  // EOF.
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return char(std::toupper(c)); });
  return s;
}

TEST(RingRecipient, MaskFollowsTextAndLowIndexByte) {
  const Bytes key = Key(3);
  const std::string a = Address(Main(), key);
  auto r0 = BuildRecipientForRingAddress(a, 7, 0).value();
  EXPECT_EQ(r0.MLKEMPublicKey, key);
  EXPECT_EQ(r0.Amount, 7u);
  EXPECT_EQ(r0.OneTimePub, Hash32{});
  EXPECT_TRUE(r0.ECDHInfo.empty());
  EXPECT_EQ(r0.Mask, BuildRecipientForRingAddress(a, 7, 0)->Mask);
  // 256 and 0 share the low byte 0x00, as 257 and 1 share 0x01 on the next line, so the masks must
  // agree although the indexes differ.
  EXPECT_EQ(r0.Mask, BuildRecipientForRingAddress(a, 7, 256)->Mask);
  EXPECT_EQ(BuildRecipientForRingAddress(a, 7, 1)->Mask, BuildRecipientForRingAddress(a, 7, 257)->Mask);
  EXPECT_NE(r0.Mask, BuildRecipientForRingAddress(a, 7, 1)->Mask);

  // Letter case: the same key (the decoder folds case) but the mask is over the text as given.
  auto upper = BuildRecipientForRingAddress(Upper(a), 7, 0).value();
  EXPECT_EQ(upper.MLKEMPublicKey, key);
  EXPECT_NE(upper.Mask, r0.Mask);

  auto withMemo = BuildRecipientForRingAddressWithMemo(a, 7, 0, "abc").value();
  EXPECT_EQ(withMemo.Mask, r0.Mask);
  EXPECT_EQ(withMemo.MLKEMPublicKey, r0.MLKEMPublicKey);
  EXPECT_EQ(withMemo.Amount, r0.Amount);

  Hash32 given{};
  given[0] = 9;
  for (uint32_t idx : {0u, 5u}) {
    auto m = BuildRecipientForRingAddressWithMaskAndMemo(a, 7, idx, given, "memo").value();
    EXPECT_EQ(m.Mask, given);
    EXPECT_EQ(m.MLKEMPublicKey, key);
  }
}

TEST(RingRecipient, DecodeErrorsPassThrough) {
  // Another network's prefix: the decoder's own refusal, even from a caller on that network.
  params::ChainParams other = Main();
  // The chain id alone decides here: changing it makes the encoder write a prefix that the decoder
  // refuses.
  other.ChainID = "kwo-other-chain";
  const std::string foreign = Address(other, Key(4));
  auto r = BuildRecipientForRingAddress(foreign, 1, 0);
  ASSERT_FALSE(r);
  EXPECT_TRUE(Is(r.error(), addr::ErrHRPMismatch)) << r.error().message();
  EXPECT_FALSE(BuildRingCoinbaseMintTx(foreign, 1));
  EXPECT_FALSE(BuildRecipientForRingAddressWithMask("kwo1qqqq", 1, 0, Hash32{}));
}

TEST(RingCoinbaseMint, ShapeAndFreshness) {
  const Bytes key = Key(5);
  const std::string a = Address(Main(), key);
  auto zero = BuildRingCoinbaseMintTx(a, 0);
  ASSERT_FALSE(zero);
  EXPECT_EQ(zero.error().message(), "coinbase mint amount must be > 0");

  auto m1 = BuildRingCoinbaseMintTx(a, 5'000'000'000).value();
  EXPECT_EQ(m1.Version, 3);
  EXPECT_EQ(m1.LockTime, 0u);
  EXPECT_TRUE(m1.Vin.empty());
  EXPECT_EQ(m1.Fee, 0u);
  EXPECT_TRUE(m1.XolunMembershipProofs.empty());
  EXPECT_FALSE(m1.KWOAuth);
  EXPECT_FALSE(m1.CompactRef);
  auto sum = m1.XolunSummary().value();
  ASSERT_EQ(m1.Vout.size(), 1u);
  EXPECT_EQ(m1.Vout, sum.Outputs);

  auto m2 = BuildRingCoinbaseMintTx(a, 5'000'000'000).value();
  // Address and amount are the same in both calls, so different ids and outputs mean that each
  // build draws something fresh.
  EXPECT_NE(m1.TxID(), m2.TxID());
  EXPECT_NE(m1.Vout, m2.Vout);
}

}  // namespace
}  // namespace kwo::wallet
