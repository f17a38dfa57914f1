// A payer's notes after the fact. Consensus binds a transfer output's Commitment (and one-time key)
// to the proven transfer, not the note in its ECDHInfo, so the payer can seal any plaintext to the
// recipient under the output's own context. The recipient's scanner must credit only what the
// output's commitment proves.
#include <gtest/gtest.h>

#include "crypto/backend/xolunffi/xolunffi.h"
#include "log/log.h"
#include "transfer_world.h"
#include "wallet/scan/scan.h"
#include "wallet/txbuilder/notes.h"
#include "wallet/txbuilder/transfer.h"

namespace kwo::wallet::txbuilder {
namespace {

using namespace kwo::txtest;
namespace ffi = crypto::backend::xolunffi;

// The output with its note replaced by one sealed to pk carrying amount and w; fieldTwo, when
// given, replaces the raw commitment named in the note and its plaintext.
TxOutXolunNative Reseal(const TxOutXolunNative& out, ByteSpan pk, uint64_t amount, const XolunV3Witness& w,
                        std::optional<Bytes> fieldTwo = std::nullopt) {
  const XolunEncryptedOutputNote note = ParseXolunEncryptedOutputNote(out.ECDHInfo).value();
  const Bytes raw = fieldTwo.value_or(note.RawCommitment);
  const Bytes plain = buildCanonicalNotePayload(note.AssetID, amount, raw, BuildXolunV3DestinationBinding(pk, w, {}));
  const ffi::NoteCiphertexts ct = ffi::EncryptNoteMLKEM768AEADV1(pk, plain, note.Context);
  EXPECT_TRUE(ct.status.has_value());
  TxOutXolunNative o = out;
  o.ECDHInfo = buildEncryptedOutputNoteMLKEM(note.AssetID, raw, ct.kem_ciphertext, ct.payload, note.Context);
  return o;
}

XolunV3Witness WitnessOf(const store::OwnedOutput& o) {
  XolunV3Witness w;
  w.SpendSecret = o.XolunSpendSecret;
  std::copy_n(o.XolunSameWitnessSeed.begin(), 32, w.SameWitnessSeed.begin());
  std::copy_n(o.XolunMaskingSeed.begin(), 32, w.MaskingSeed.begin());
  return w;
}

TEST(ScanResealedNote, OnlyWhatTheCommitmentProvesIsCredited) {
  World w(1'000'000);
  SendRequest req = w.Request(600'000, 2'500);
  auto built = w.builder.CreatePrivacyTx(&req);
  ASSERT_TRUE(built) << built.error().message();
  const TxOutXolunNative& paidOut = built->Vout.at(0);
  const Hash32 txid = built->TxID();

  scan::Scanner recipient;
  recipient.MLKEMPriv = w.recipient.secret_key;
  auto honest = recipient.ScanXolunNativeOutputWithContext(paidOut, txid, 500, 0).value();
  ASSERT_EQ(honest.size(), 1u);
  EXPECT_EQ(honest[0].Amount, 600'000u);
  // The witness the payer made for this output, which the payer keeps.
  const XolunV3Witness paid = WitnessOf(honest[0]);
  const XolunV3Witness fresh = NewXolunV3Witness().value();
  const Bytes freshCommitment = ffi::DeriveMembershipCommitmentV19(fresh.SameWitnessSeed, fresh.SpendSecret).bytes;
  ASSERT_EQ(freshCommitment.size(), 911u);

  struct Case {
    const char* name;
    TxOutXolunNative out;
    uint64_t credited;  // 0: not the recipient's
  };
  const Case cases[] = {
      {"re-sealed as it was", Reseal(paidOut, w.recipient.public_key, 600'000, paid), 600'000},
      {"higher amount", Reseal(paidOut, w.recipient.public_key, 6'000'000, paid), 0},
      {"lower amount", Reseal(paidOut, w.recipient.public_key, 599'999, paid), 0},
      {"another witness", Reseal(paidOut, w.recipient.public_key, 600'000, fresh), 0},
      {"another witness and a higher amount", Reseal(paidOut, w.recipient.public_key, 6'000'000, fresh), 0},
      {"another witness with its own commitment in the note",
       Reseal(paidOut, w.recipient.public_key, 6'000'000, fresh, freshCommitment), 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> lines;
    log::SetSinkForTest([&](const std::string& l) { lines.push_back(l); });
    auto found = recipient.ScanXolunNativeOutputWithContext(c.out, txid, 500, 0);
    log::SetSinkForTest(nullptr);
    ASSERT_TRUE(found.has_value());
    if (c.credited == 0) {
      EXPECT_TRUE(found->empty());
      EXPECT_EQ(lines.size(), 1u);
    } else {
      ASSERT_EQ(found->size(), 1u);
      EXPECT_EQ(found->front().Amount, c.credited);
      EXPECT_TRUE(lines.empty());
    }
  }

  // The wallet's coinbase-created output (amount-unbound) is found with its amount.
  scan::Scanner minted;
  minted.MLKEMPriv = w.mine.secret_key;
  auto coinbase = minted.ScanXolunNativeOutputWithContext(w.chain.outs[kWalletGIDX], World::TxID(kWalletGIDX),
                                                          kWalletGIDX, 0);
  ASSERT_EQ(coinbase->size(), 1u);
  EXPECT_EQ(coinbase->front().Amount, 1'000'000u);
}

}  // namespace
}  // namespace kwo::wallet::txbuilder
