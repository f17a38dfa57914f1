// The feed scan and the balance split over the shared chain's records (wallet A owns all 64).
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <algorithm>
#include <cctype>

#include "companion/client_config.h"
#include "companion/feed_scan.h"
#include "companion/feed/feed_support.h"

namespace kwo::companion {
namespace {

using product::testing::CaptureSharedChain;
using product::testing::SharedChain;
using testing::ChainRecords;

// Fills in the wallet's own address, so the scan's check of address against mnemonic passes by
// default. Tests change a copy to provoke one fault at a time.
clientScanRequest requestFor(const SharedChain& c, const wallet::RingWalletConfig& w) {
  clientScanRequest r;
  r.mnemonic = w.Mnemonic;
  r.address = w.Address;
  r.outputs = ChainRecords(c);
  return r;
}

// The lambda takes unsigned char because std::toupper is undefined for negative char values.
std::string ToUpperASCII(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char ch) { return char(std::toupper(ch)); });
  return s;
}

uint64_t sum(const std::vector<OwnedOutput>& outs) {
  uint64_t s = 0;
  for (const auto& o : outs) s += o.Amount;
  return s;
}

TEST(FeedScan, WalletAOwnsEveryMintAndAllAreProofSpendable) {
  const SharedChain& c = CaptureSharedChain();
  ASSERT_EQ(c.records.size(), 64u);
  auto a = scanClientOutputs(requestFor(c, c.walletA));
  ASSERT_TRUE(a) << a.error().message();
  ASSERT_EQ(a->owned.size(), 64u);
  // Compares position by position, so the scan has to return owned outputs in the order of the
  // feed, with index and height carried over from the records.
  for (size_t i = 0; i < 64; ++i) {
    EXPECT_EQ(a->owned[i].GIDX, c.records[i]["gidx"].get<uint64_t>());
    EXPECT_EQ(a->owned[i].Height, c.records[i]["height"].get<uint64_t>());
  }
  const clientBalanceSplit split = clientSplitBalance(a->owned);
  EXPECT_EQ(split.spendable.size(), 64u);
  // With all 64 outputs spendable, the transferable part equals the full decrypted sum. The test
  // with damaged outputs below shows the two moving apart.
  EXPECT_EQ(split.transferable, sum(a->owned));
  EXPECT_EQ(split.totalDecrypted, split.transferable);

  // Finding nothing is a success with an empty list; an error is kept for requests that cannot be
  // scanned.
  auto b = scanClientOutputs(requestFor(c, c.walletB));
  ASSERT_TRUE(b) << b.error().message();
  EXPECT_TRUE(b->owned.empty());
}

TEST(FeedScan, AnIndexIsScannedOnceWhenPagesOverlap) {
  const SharedChain& c = CaptureSharedChain();
  clientScanRequest once = requestFor(c, c.walletA);
  clientScanRequest twice = once;
  // Copies from the untouched request and not from the vector being extended, since inserting a
  // vector's own range into itself is undefined. With the ten added next, the feed has 64 + 64 +
  // 10 = 138 records and still 64 distinct indexes.
  twice.outputs.insert(twice.outputs.end(), once.outputs.begin(), once.outputs.end());
  // An overlapping second window: the last ten again.
  twice.outputs.insert(twice.outputs.end(), once.outputs.end() - 10, once.outputs.end());
  auto a = scanClientOutputs(once);
  auto b = scanClientOutputs(twice);
  ASSERT_TRUE(a && b);
  EXPECT_EQ(b->owned.size(), 64u);
  // The balance is compared as well as the count, because counting an output twice would overstate
  // what the wallet can send.
  EXPECT_EQ(clientSplitBalance(b->owned).transferable, clientSplitBalance(a->owned).transferable);

  // A first record of an index that does not convert does not hide a later good one.
  clientScanRequest broken = once;
  // The damaged copy stands in front of the good record with the same index. All 64 are still
  // found, so an index may be marked as done only after its record has converted; marking it
  // earlier would lose this output.
  broken.outputs.insert(broken.outputs.begin(), once.outputs[5]);
  broken.outputs.front().txid = "zz";
  auto d = scanClientOutputs(broken);
  ASSERT_TRUE(d);
  EXPECT_EQ(d->owned.size(), 64u);
}

TEST(FeedScan, MalformedRecordsAreSkipped) {
  const SharedChain& c = CaptureSharedChain();
  clientScanRequest r = requestFor(c, c.walletA);
  // Two of the four altered records are beyond use and two are merely written differently. That
  // leaves 64 - 2 = 62 owned outputs, and the bad records do not fail the scan as a whole.
  r.outputs[0].txid.pop_back();                        // 63 digits
  r.outputs[1].one_time_pub.resize(62);                // 31 bytes
  r.outputs[2].commitment = "  " + r.outputs[2].commitment + "\n";  // trimmed: still fine
  r.outputs[3].ecdh_info = ToUpperASCII(r.outputs[3].ecdh_info);    // either case
  auto a = scanClientOutputs(r);
  ASSERT_TRUE(a);
  EXPECT_EQ(a->owned.size(), 62u);
  // Records 0 and 1 were dropped, so the list starts with record 2, whose commitment had blanks
  // around it.
  EXPECT_EQ(a->owned.front().GIDX, r.outputs[2].gidx);
}

TEST(FeedScan, RecordConversionNamesTheFirstBadMember) {
  const SharedChain& c = CaptureSharedChain();
  const clientOutputRecord good = ChainRecords(c).front();
  // A pointer to member lets one loop damage a different string field in each row.
  struct Case {
    std::string clientOutputRecord::*member;
    std::string value;
    std::string error;
  };
  // The lengths miss on both sides: the txid loses one byte, the commitment gains one, and a lone
  // "0" is half a byte.
  const Case cases[] = {
      {&clientOutputRecord::txid, good.txid.substr(2), "bad txid"},
      {&clientOutputRecord::one_time_pub, "00", "bad one_time_pub"},
      {&clientOutputRecord::commitment, good.commitment + "00", "bad commitment"},
      {&clientOutputRecord::ecdh_info, "0", "bad ecdh_info"},
      {&clientOutputRecord::ecdh_info, "", ""},
  };
  for (const Case& k : cases) {
    clientOutputRecord r = good;
    // Starting again from the good record leaves a single altered field, so the error text must
    // name exactly that one.
    r.*(k.member) = k.value;
    auto w = toWireOutput(r);
    if (k.error.empty()) {
      EXPECT_TRUE(w) << k.value;
    } else {
      ASSERT_FALSE(w) << k.value;
      EXPECT_EQ(w.error().message(), k.error);
    }
  }
}

TEST(FeedScan, WalletAndAddressChecks) {
  const SharedChain& c = CaptureSharedChain();
  clientScanRequest r = requestFor(c, c.walletA);
  // Two records are enough, since this test is about the wallet checks and not about what is
  // found.
  r.outputs.resize(2);
  // Blanks around the address are forgiven, but a change of letter case, tried next, is not.
  r.address = c.walletA.Address + " ";
  EXPECT_TRUE(scanClientOutputs(r));
  r.address = ToUpperASCII(c.walletA.Address);
  auto up = scanClientOutputs(r);
  ASSERT_FALSE(up);
  EXPECT_EQ(up.error().message(), "mnemonic/address mismatch: derived address does not match wallet address");

  r.address = c.walletA.Address;
  std::vector<std::string> words = mnemonicWords(c.walletA.Mnemonic);
  ASSERT_EQ(words.size(), 24u);
  std::string spaced;
  // Mixes the separators by the length built so far, read before the word is appended: even gives
  // two spaces, odd a tab. The first word starts at 0 and gets two spaces; if it has 5 letters the
  // length is then 7, so the second is followed by a tab. The phrase also ends in a separator.
  for (const auto& w : words) spaced += w + (spaced.size() % 2 ? "\t" : "  ");
  r.mnemonic = spaced;
  auto s = scanClientOutputs(r);
  ASSERT_TRUE(s) << s.error().message();
  // The scan has to rebuild wallet A from the unevenly spaced phrase, so spacing has no influence
  // on the derived keys.
  EXPECT_EQ(s->wallet.Address, c.walletA.Address);

  r.mnemonic = c.walletA.Mnemonic.substr(0, c.walletA.Mnemonic.rfind(' '));
  auto short23 = scanClientOutputs(r);
  ASSERT_FALSE(short23);
  EXPECT_EQ(short23.error().message(), "wallet mnemonic requires 24 words");
}

TEST(ProofSpendable, LengthsCommitmentAndWitnessMustAgree) {
  const SharedChain& c = CaptureSharedChain();
  auto a = scanClientOutputs(requestFor(c, c.walletA));
  ASSERT_TRUE(a);
  ASSERT_GE(a->owned.size(), 4u);
  // Works on a copy of four outputs: three are damaged in different ways and the fourth stays
  // intact as the control.
  std::vector<OwnedOutput> owned(a->owned.begin(), a->owned.begin() + 4);
  // Confirms that an output opens before it is damaged; otherwise the refusals below would prove
  // nothing.
  ASSERT_TRUE(clientOutputV19NativeOpenable(owned[0]));
  owned[0].XolunRawCommitment.pop_back();        // cut by one byte
  owned[1].XolunRawCommitment[100] ^= 0x01;      // canonical length, one byte differs
  owned[2].XolunSameWitnessSeed[0] ^= 0x01;      // the witness no longer derives the commitment
  // Damaged outputs leave the transferable amount but stay in the decrypted total. Of four
  // outputs, one is spendable and three are counted as archived, so a wallet can still show the
  // funds it cannot send.
  const clientBalanceSplit split = clientSplitBalance(owned);
  ASSERT_EQ(split.spendable.size(), 1u);
  EXPECT_EQ(split.spendable[0].GIDX, owned[3].GIDX);
  EXPECT_EQ(split.transferable, owned[3].Amount);
  EXPECT_EQ(split.totalDecrypted, sum(owned));
  EXPECT_EQ(split.archivedOutputs, 3u);
  // The check on a single output must agree with the split, since both decide what counts as
  // spendable.
  for (int i = 0; i < 3; ++i) EXPECT_FALSE(clientOutputV19NativeOpenable(owned[i])) << i;

  // Takes the intact output and clears the flag alone: matching bytes are not enough without it.
  OwnedOutput notV3 = owned[3];
  notV3.XolunV3 = false;
  EXPECT_FALSE(clientOutputV19NativeOpenable(notV3));
}

// A transfer's outputs, the payee's and the sender's change, are as spendable to the companion as
// block rewards: their commitments bind the amount, which derivation alone cannot reproduce.
TEST(ProofSpendable, TransferOutputsReceivedAndChange) {
  const SharedChain& c = CaptureSharedChain();
  // A new transfer is needed because the shared records are block rewards, which do not cover
  // commitments that bind an amount.
  auto t = product::testing::BuildTransferAToB(c);
  ASSERT_TRUE(t) << t.error().message();
  const std::vector<clientOutputRecord> records = testing::TxRecords(t->tx, 1000, uint64_t(c.tipHeight() + 1));
  struct Case {
    const char* name;
    // A reference, so the rows point at the wallets inside the shared chain, which must outlive
    // them.
    const wallet::RingWalletConfig& wallet;
    uint64_t amount;  // 0: the change, whatever the builder left
  };
  const Case cases[] = {{"received by B", c.walletB, t->amount}, {"change of A", c.walletA, 0}};
  for (const Case& k : cases) {
    clientScanRequest r;
    r.mnemonic = k.wallet.Mnemonic;
    r.address = k.wallet.Address;
    r.outputs = records;
    auto s = scanClientOutputs(r);
    ASSERT_TRUE(s) << k.name << ": " << s.error().message();
    // Both wallets scan the same records and each must find exactly one, so neither takes the
    // other's output for its own.
    ASSERT_EQ(s->owned.size(), 1u) << k.name;
    // The payee's amount is known in advance. The change depends on the input chosen and the fee,
    // so for that row the amount is not compared.
    if (k.amount != 0) {
      EXPECT_EQ(s->owned[0].Amount, k.amount) << k.name;
    }
    const clientBalanceSplit split = clientSplitBalance(s->owned);
    EXPECT_EQ(split.spendable.size(), 1u) << k.name;
    EXPECT_EQ(split.transferable, s->owned[0].Amount) << k.name;
    EXPECT_EQ(split.archivedOutputs, 0u) << k.name;

    // The binding holds: another amount, or another witness, does not open it.
    OwnedOutput otherAmount = s->owned[0], otherWitness = s->owned[0];
    // Each copy has one field altered and keeps its commitment, so a refusal can come only from
    // the mismatch between the two. Even a difference of 1 in the amount must be noticed.
    otherAmount.Amount += 1;
    otherWitness.XolunSameWitnessSeed[0] ^= 0x01;
    EXPECT_FALSE(clientOutputV19NativeOpenable(otherAmount)) << k.name;
    EXPECT_FALSE(clientOutputV19NativeOpenable(otherWitness)) << k.name;
  }
}

}  // namespace
}  // namespace kwo::companion
