/*
 * Tests the output scanner with notes sealed by the real encryption, and the key extraction and
 * spent scan with blobs made by hand. Send builds an output for a public key and keeps the witness
 * and commitment, so a test can compare what the scanner recovers with what went in. Other tests
 * break one part of an honest output at a time and expect an empty result instead of an error.
 * Captured log lines separate foreign outputs, which pass silently, from notes that open but don't
 * match their output.
 */
#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "base/hex.h"
#include "crypto/backend/xolunffi/xolunffi.h"
#include "log/log.h"
#include "stealth/stealth.h"
#include "wallet/scan/scan.h"
#include "wallet/txbuilder/notes.h"
#include "wallet/txbuilder/witness.h"

namespace kwo::wallet::scan {
namespace {

namespace tb = txbuilder;
namespace ffi = crypto::backend::xolunffi;

Hash32 H(uint8_t v) {
  Hash32 h;
  h.fill(v);
  return h;
}

// The seed is one byte repeated 64 times, so the same seedByte gives the same key pair in each
// run.
stealth::MLKEMKeyPair Keys(uint8_t seedByte) {
  auto kp = stealth::MLKEM768KeypairFromSeed(Bytes(64, seedByte));
  EXPECT_TRUE(kp.has_value());
  return *kp;
}

// An output whose note is sealed to pk the way a coinbase mint writes it: the witness's own
// (amount-unbound) commitment in the note's field 2 and in the plaintext, its hash as the output's
// Commitment. payloadCommit, when given, replaces the plaintext's copy.
struct SentNote {
  tb::XolunV3Witness witness;
  Bytes commitment;
  TxOutXolunNative out;
};
SentNote Send(ByteSpan pk, uint64_t amount, std::optional<Bytes> payloadCommit = std::nullopt,
              std::function<void(Bytes& plaintext, const Bytes& commitment)> alterPlaintext = {}) {
  SentNote s;
  s.witness = tb::NewXolunV3Witness().value();
  // The commitment follows from the seed and the spend secret alone, so whoever opens the note can
  // derive it again and compare it with the output.
  const ffi::Output derived = ffi::DeriveMembershipCommitmentV19(s.witness.SameWitnessSeed, s.witness.SpendSecret);
  EXPECT_TRUE(derived.status.has_value());
  s.commitment = derived.bytes;
  const Bytes binding = tb::BuildXolunV3DestinationBinding(pk, s.witness, {});
  Bytes plain = tb::buildCanonicalNotePayload(H(0x42), amount, payloadCommit.value_or(s.commitment), binding);
  // The change is made before sealing, so the note still decrypts and only its content is wrong.
  // Changes made after sealing break the decryption instead.
  if (alterPlaintext) alterPlaintext(plain, s.commitment);
  // The same context goes into the encryption and into the note. If the two differ by one bit, the
  // note no longer opens, as the "other context" case shows.
  const Bytes context(32, 0xc7);
  const ffi::NoteCiphertexts ct = ffi::EncryptNoteMLKEM768AEADV1(pk, plain, context);
  EXPECT_TRUE(ct.status.has_value());
  s.out.OneTimePub = H(0x0e);
  s.out.Commitment = wire::HashXolunCommitment(s.commitment);
  s.out.ECDHInfo = tb::buildEncryptedOutputNoteMLKEM(H(0x42), s.commitment, ct.kem_ciphertext, ct.payload, context);
  return s;
}

// Gives one fixed answer and records each id it is asked about, so a test can check both the
// answer's effect and the question itself.
class FixedSent : public SentTxLookup {
 public:
  explicit FixedSent(bool sent) : sent_(sent) {}
  bool IsKnownSentTx(const Hash32& txid) override {
    asked.push_back(txid);
    return sent_;
  }
  std::vector<Hash32> asked;

 private:
  bool sent_;
};

class ScanTest : public ::testing::Test {
 protected:
  void SetUp() override {
    mine = Keys(1);
    other = Keys(2);
    // Only the secret key of mine is given to the scanner, so whatever is sealed to other counts
    // as foreign.
    scanner.MLKEMPriv = mine.secret_key;
  }
  stealth::MLKEMKeyPair mine, other;
  Scanner scanner;
  const Hash32 txid = H(0x77);
};

TEST_F(ScanTest, OwnOutputIsFilledFromTheNote) {
  const SentNote s = Send(mine.public_key, 1234567890123ULL);
  auto r = scanner.ScanXolunNativeOutputWithContext(s.out, txid, 4242, 3);
  ASSERT_TRUE(r.has_value());
  ASSERT_EQ(r->size(), 1u);
  const OwnedOutput& o = r->front();
  EXPECT_EQ(o.GIDX, 4242u);
  EXPECT_EQ(o.TxID, txid);
  // The scan call takes no height, so the field stays 0.
  EXPECT_EQ(o.Height, 0u);
  EXPECT_EQ(o.Vout, 3u);
  EXPECT_EQ(o.Amount, 1234567890123ULL);
  EXPECT_EQ(o.Commitment, s.out.Commitment);
  EXPECT_EQ(o.TxPubKey, Bytes(32, 0));
  EXPECT_EQ(o.OneTimePubKey, Bytes(32, 0x0e));
  EXPECT_FALSE(o.IsChange);
  EXPECT_TRUE(o.XolunV3);
  EXPECT_EQ(o.XolunAssetID, H(0x42));
  EXPECT_EQ(o.XolunRawCommitment, s.commitment);
  EXPECT_EQ(o.XolunSpendSecret, s.witness.SpendSecret);
  EXPECT_EQ(o.XolunSameWitnessSeed, Bytes(s.witness.SameWitnessSeed.begin(), s.witness.SameWitnessSeed.end()));
  EXPECT_EQ(o.XolunMaskingSeed, Bytes(s.witness.MaskingSeed.begin(), s.witness.MaskingSeed.end()));
  EXPECT_EQ(o.XolunEncryptedNote, s.out.ECDHInfo);
  // Opening the note yields the witness but no key image or one-time private key, so both fields
  // stay empty after the scan.
  EXPECT_TRUE(o.KeyImage.empty());
  EXPECT_TRUE(o.OneTimePriv.empty());
  EXPECT_FALSE(o.IsSpent);
  EXPECT_FALSE(o.IsFrozen);
}

TEST_F(ScanTest, NoteCommitmentWinsOverPayloadCommitment) {
  // The plaintext claims a commitment of 0xbb bytes while field 2 of the note holds the derived
  // one, which is also the one whose hash the output carries. The scanner must keep the derived
  // one.
  const SentNote s = Send(mine.public_key, 5, Bytes(1819, 0xbb));
  auto o = scanner.scanXolunV3Output(s.out, txid, 1, 0, false);
  ASSERT_TRUE(o.has_value());
  EXPECT_EQ(o->XolunRawCommitment, s.commitment);
}

TEST_F(ScanTest, NotMineIsNeverAnError) {
  const SentNote own = Send(mine.public_key, 5);
  auto withNote = [&](std::function<void(Bytes&)> f) {
    TxOutXolunNative o = own.out;
    f(o.ECDHInfo);
    return o;
  };
  // Parses the note, changes one field and builds it again, so the envelope stays well formed and
  // the refusal has to come from opening it. withNote changes the raw bytes and so tests the
  // parsing.
  auto reparsed = [&](std::function<void(tb::XolunEncryptedOutputNote&)> f) {
    auto n = tb::ParseXolunEncryptedOutputNote(own.out.ECDHInfo).value();
    f(n);
    TxOutXolunNative o = own.out;
    o.ECDHInfo = tb::buildEncryptedOutputNoteMLKEM(n.AssetID, n.RawCommitment, n.MLKEMCiphertext,
                                                   n.CiphertextPayload, n.Context);
    return o;
  };
  struct Case {
    const char* name;
    TxOutXolunNative out;
  };
  // "Classic envelope" is 33 bytes starting with tag 0x01, the form that ExtractTxPubKeyFromOutput
  // accepts, but it is no encrypted note. The last two cases decrypt properly and fail on their
  // content: 200 bytes that are no payload, and a payload whose 50-byte binding of zeros holds no
  // witness.
  const std::vector<Case> cases = {
      {"sealed to another key", Send(other.public_key, 5).out},
      {"empty ECDHInfo", withNote([](Bytes& b) { b.clear(); })},
      {"garbage ECDHInfo", withNote([](Bytes& b) { b.assign(3000, 0xff); })},
      {"classic envelope", withNote([](Bytes& b) { b.assign(33, 0x01); })},
      {"truncated note", withNote([](Bytes& b) { b.resize(b.size() - 1); })},
      {"other context", reparsed([](auto& n) { n.Context[0] ^= 1; })},
      {"altered payload", reparsed([](auto& n) { n.CiphertextPayload.back() ^= 1; })},
      {"altered KEM ciphertext", reparsed([](auto& n) { n.MLKEMCiphertext[100] ^= 1; })},
      {"plaintext that is not a note",
       Send(mine.public_key, 5, std::nullopt, [](Bytes& p, const Bytes&) { p.assign(200, 0x11); }).out},
      {"plaintext without witness",
       Send(mine.public_key, 5, std::nullopt,
            [](Bytes& p, const Bytes&) { p = tb::buildCanonicalNotePayload(H(1), 5, Bytes(9, 1), Bytes(50, 0)); })
           .out},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = scanner.ScanXolunNativeOutputWithContext(c.out, txid, 1, 0);
    ASSERT_TRUE(r.has_value());
    EXPECT_TRUE(r->empty());
  }

  // A scanner without a key owns nothing, not even its own outputs.
  Scanner keyless;
  auto r = keyless.ScanXolunNativeOutputWithContext(own.out, txid, 1, 0);
  ASSERT_TRUE(r.has_value());
  EXPECT_TRUE(r->empty());
  // A key of the wrong size is just another key that opens nothing.
  Scanner shortKey;
  shortKey.MLKEMPriv.assign(63, 1);
  EXPECT_TRUE(shortKey.ScanXolunNativeOutputWithContext(own.out, txid, 1, 0)->empty());
}

TEST_F(ScanTest, ChangeFollowsTheSentLookup) {
  const SentNote own = Send(mine.public_key, 5);
  const SentNote foreign = Send(other.public_key, 5);
  for (bool sent : {true, false}) {
    FixedSent lookup(sent);
    // The scanner keeps a plain pointer, and lookup lives for one round only, so the pointer is
    // set anew before each scan.
    scanner.SentTxs = &lookup;
    auto r = scanner.ScanXolunNativeOutputWithContext(own.out, txid, 1, 0);
    ASSERT_EQ(r->size(), 1u);
    EXPECT_EQ(r->front().IsChange, sent);
    // One question for the one output found, asked with the id of the transaction being scanned.
    EXPECT_EQ(lookup.asked, std::vector<Hash32>{txid});
    // Siblings and extra indexes change nothing about a foreign output.
    const TxOutXolunNative* siblings[] = {&own.out, nullptr, &foreign.out};
    // The repeated index and the null sibling above are deliberate: the call has to accept both.
    const uint32_t extra[] = {5, 0, 5};
    EXPECT_TRUE(scanner.ScanXolunNativeOutputWithContext(foreign.out, txid, 2, 1, extra, siblings)->empty());
  }
}

TEST(ExtractTxPubKey, Cases) {
  // The envelope is the tag 0x01 and 32 key bytes, 33 in all. Bytes 1 to 32 all differ, so a key
  // cut out one place off would not match.
  Bytes key33(33, 0);
  key33[0] = 0x01;
  for (int i = 1; i < 33; ++i) key33[i] = uint8_t(i);
  TxOutXolunNative o;
  o.ECDHInfo = key33;
  auto k = ExtractTxPubKeyFromOutput(&o);
  ASSERT_TRUE(k.has_value());
  EXPECT_EQ(Bytes(k->begin(), k->end()), Bytes(key33.begin() + 1, key33.end()));

  EXPECT_EQ(ExtractTxPubKeyFromOutput(nullptr).error().message(), "nil output");
  // 32 bytes are one too few for tag and key, so the key counts as missing even though the tag is
  // right. 40 bytes are long enough, and there the wrong tag 0x0a makes the envelope malformed.
  o.ECDHInfo.assign(32, 0x01);
  EXPECT_TRUE(Is(ExtractTxPubKeyFromOutput(&o).error(), ErrMissingTxPubKey));
  o.ECDHInfo.assign(40, 0x0a);
  const Error e = ExtractTxPubKeyFromOutput(&o).error();
  EXPECT_TRUE(Is(e, ErrMalformedECDHInfo));
  EXPECT_EQ(e.message(), "malformed ECDHInfo envelope: expected tag 0x01 got 0x0a");
}

class RecordingMarker : public SpendMarker {
 public:
  struct Call {
    Bytes keyImage;
    Hash32 txid;
    uint64_t height;
  };
  std::vector<Call> calls;
  // Called with the zero-based number of the call, after that call has been recorded, so a test
  // can vary the result from call to call and still see failed ones in calls. The result is the
  // number of changed rows, 1 by default.
  std::function<Result<int64_t>(size_t call)> answer = [](size_t) -> Result<int64_t> { return 1; };
  Result<int64_t> MarkKeyImageSpent(ByteSpan ki, const Hash32& txid, uint64_t height) override {
    // The key image arrives as a view, so its bytes are copied to outlast the call.
    calls.push_back({Bytes(ki.begin(), ki.end()), txid, height});
    return answer(calls.size() - 1);
  }
};

// Collects log lines for as long as the object lives. The sink refers to this object, so the
// destructor has to remove it before lines goes away.
class LogCapture {
 public:
  LogCapture() {
    log::SetSinkForTest([this](const std::string& l) { lines.push_back(l); });
  }
  ~LogCapture() { log::SetSinkForTest(nullptr); }
  std::vector<std::string> lines;
};

TEST(ScanSpent, MarksKeyImagesOfLongEnoughBlobs) {
  XolunNativeTxV1 tx;
  tx.Version = 2;
  tx.Fee = 10;
  // The key image is bytes 8 to 39 of a blob, so 40 bytes is the shortest length that holds one.
  // b39 is one byte short and is skipped, b40 gives 0x08 to 0x27, and b50 gives 32 bytes of 0x03,
  // with its last ten bytes unused.
  Bytes b39(39, 0x01), b40(40, 0x02), b50(50, 0x03);
  for (int i = 8; i < 40; ++i) b40[i] = uint8_t(i);
  tx.XolunMembershipProofs = {b39, b40, b50};
  const Hash32 id = tx.TxID();

  LogCapture cap;
  RecordingMarker m;
  // The first marked image changes a row, the second none: only the first is logged.
  m.answer = [](size_t call) -> Result<int64_t> { return call == 0 ? 2 : 0; };
  EXPECT_TRUE(ScanSpent(&tx, 812, &m).has_value());
  ASSERT_EQ(m.calls.size(), 2u);
  EXPECT_EQ(m.calls[0].keyImage, Bytes(b40.begin() + 8, b40.end()));
  EXPECT_EQ(m.calls[0].txid, id);
  EXPECT_EQ(m.calls[0].height, 812u);
  EXPECT_EQ(m.calls[1].keyImage, Bytes(32, 0x03));
  ASSERT_EQ(cap.lines.size(), 1u);
  const std::string want = "Detected spent: key image 08090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f2021222324252627"
                           " spent in tx " + HexEncode(id);
  // Only the end of the line is compared, with or without a newline, so whatever the logger writes
  // in front doesn't matter.
  EXPECT_TRUE(cap.lines[0].ends_with(want) || cap.lines[0].ends_with(want + "\n")) << cap.lines[0];

  // Marker errors are dropped, and every blob is still offered.
  RecordingMarker failing;
  failing.answer = [](size_t) -> Result<int64_t> { return Fail(Error("database is locked")); };
  EXPECT_TRUE(ScanSpent(&tx, 1, &failing).has_value());
  EXPECT_EQ(failing.calls.size(), 2u);
  // The count is still the one line from the first scan, so a marking that fails logs nothing.
  EXPECT_EQ(cap.lines.size(), 1u);

  // Without a transaction or without a marker there is nothing to do, and that is a success.
  EXPECT_TRUE(ScanSpent(nullptr, 1, &m).has_value());
  EXPECT_TRUE(ScanSpent(&tx, 1, nullptr).has_value());
}

// A note that opens with the wallet's key is still the sender's word: the output is the wallet's
// only when the note's witness opens the commitment the output commits to. Otherwise it is not
// counted, and one line says so by position, without the witness or the key.
TEST_F(ScanTest, NoteThatDoesNotOpenTheOutputsCommitmentIsNotMine) {
  const SentNote honest = Send(mine.public_key, 5);
  const SentNote second = Send(mine.public_key, 5);
  const tb::XolunV3Witness stranger = tb::NewXolunV3Witness().value();
  struct Case {
    const char* name;
    TxOutXolunNative out;
    const tb::XolunV3Witness* carried;  // the witness inside the note
  };
  // Only the output's commitment is replaced, so the note still opens and agrees with itself.
  TxOutXolunNative otherCommitment = honest.out;
  otherCommitment.Commitment = H(0xc0);
  // Field 2 and the plaintext name a second witness's commitment, which that witness opens; the
  // output itself commits to the first.
  TxOutXolunNative swappedField2 = second.out;
  swappedField2.Commitment = honest.out.Commitment;
  const Bytes pk = mine.public_key;
  // Here the output, field 2 and the plaintext all name the right commitment, and only the binding
  // carries another witness. Comparing the commitments with each other would accept this note;
  // deriving the commitment from the witness is what exposes it.
  const SentNote strangerInside = Send(mine.public_key, 5, std::nullopt, [&](Bytes& p, const Bytes& commitment) {
    p = tb::buildCanonicalNotePayload(H(0x42), 5, commitment, tb::BuildXolunV3DestinationBinding(pk, stranger, {}));
  });
  const std::vector<Case> cases = {
      {"output commits to something else", otherCommitment, &honest.witness},
      {"field 2 swapped for a commitment the note's witness opens", swappedField2, &second.witness},
      {"note carries a witness that does not open the commitment", strangerInside.out, &stranger},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case gets its own capture, so the one line expected below belongs to that case.
    LogCapture cap;
    auto r = scanner.ScanXolunNativeOutputWithContext(c.out, txid, 9, 2);
    ASSERT_TRUE(r.has_value());
    EXPECT_TRUE(r->empty());
    ASSERT_EQ(cap.lines.size(), 1u);
    const std::string& line = cap.lines[0];
    EXPECT_NE(line.find("Scan: output 9 (tx " + HexEncode(txid) + " vout 2)"), std::string::npos) << line;
    // The two long secrets are searched for by their first 16 bytes, which also finds a shortened
    // copy in the line; the two seeds are searched for whole.
    for (ByteSpan secret : {ByteSpan(c.carried->SpendSecret).first(16), ByteSpan(c.carried->SameWitnessSeed),
                            ByteSpan(c.carried->MaskingSeed), ByteSpan(mine.secret_key).first(16)}) {
      EXPECT_EQ(line.find(HexEncode(secret)), std::string::npos) << line;
    }
  }

  // The honest output is found, and outputs to other keys are passed over without a word.
  LogCapture cap;
  EXPECT_EQ(scanner.ScanXolunNativeOutputWithContext(honest.out, txid, 9, 2)->size(), 1u);
  EXPECT_TRUE(scanner.ScanXolunNativeOutputWithContext(Send(other.public_key, 5).out, txid, 9, 2)->empty());
  EXPECT_TRUE(cap.lines.empty());
}

}  // namespace
}  // namespace kwo::wallet::scan
