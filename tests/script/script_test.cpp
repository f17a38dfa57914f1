/*
 * Exercises how transparent inputs are checked: a fixture signs one two-input transaction, and the
 * tests attach different extension blobs to its first input and compare the resulting error text.
 * Small builders assemble those blobs byte by byte, so malformed, reordered and repeated records
 * are as easy to make as valid ones. The digest and signature are made once in the setup, which
 * works because the extension blob is not part of what is signed. The hybrid test adds a scheme to
 * the signature registry midway, so its two groups of cases depend on their order. The remaining
 * tests cover the record lookup, the disabled ring check and the batch runner.
 */
#include <gtest/gtest.h>

#include "base/hex.h"
#include "crypto/signature.h"
#include "script/script.h"
#include "wire/tlv.h"
#include "wire/varint.h"

namespace kwo::script {
namespace {

// One extension record is a little-endian 16-bit type, a varint length, then the value: Record(7,
// {1}) gives 07 00 01 01.
Bytes Record(uint16_t type, ByteSpan value) {
  Bytes out;
  PutU16LE(out, type);
  wire::AppendVarBytes(out, value);
  return out;
}

Bytes Concat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const auto& p : parts) Append(out, p);
  return out;
}

// A hybrid set (type 48 value): count, then per entry id, flags, key, signature.
struct Entry {
  uint16_t id;
  // The cases below accept 0 and 1 here and refuse 2.
  uint8_t flags;
  Bytes pub, sig;
};
// Entries are written in the order given, with no sorting or checking, so that duplicate ids,
// wrong flags and single-entry sets can reach the verifier.
Bytes HybridSet(const std::vector<Entry>& entries) {
  Bytes out;
  wire::AppendVarInt(out, entries.size());
  for (const auto& e : entries) {
    PutU16LE(out, e.id);
    out.push_back(e.flags);
    wire::AppendVarBytes(out, e.pub);
    wire::AppendVarBytes(out, e.sig);
  }
  return out;
}

// Success maps to the empty string, so one string comparison covers both outcomes and a mismatch
// prints the actual message.
std::string ErrText(const Status& s) { return s ? "" : s.error().message(); }

// A test scheme that accepts the signature "ok" for any 32 bytes; registered under 300, above
// Dilithium2's 258 so that it can follow it in a hybrid set.
struct AcceptOk final : crypto::SignatureScheme {
  uint16_t ID() const override { return 300; }
  int MaxSigBytes() const override { return 2; }
  std::string Name() const override { return "accept-ok"; }
  Status Verify(ByteSpan, const Hash32&, ByteSpan sig) const override {
    if (AsString(sig) != "ok") return Fail(std::string("accept-ok: bad signature"));
    return Ok();
  }
  // Small and unlike Dilithium2's 200000, so a recorded charge shows which scheme it was for.
  uint32_t VerifyCost() const override { return 7; }
};

class SpendTest : public ::testing::Test {
 protected:
  static constexpr int64_t kHeight = 100;
  static constexpr int64_t kValue = 5'000'000;

  // Builds everything from fixed seeds, so keys are the same on each run. The transaction must be
  // complete before the digest is taken: version, outpoints, sequences, outputs and lock time all
  // enter it, and a later change to one of them would invalidate the signature.
  void SetUp() override {
    p = params::Active(std::string(params::Mainnet));
    key = *crypto::Dilithium2KeyGenDeterministic(Bytes(32, 0x11));
    other = *crypto::Dilithium2KeyGenDeterministic(Bytes(32, 0x22));
    keyHash = hash::Hash160(key.Pub);
    prev = wire::TxOut{kValue, P2WPKHScript(keyHash)};

    tx.Version = 1;
    tx.TxIn.resize(2);
    for (size_t i = 0; i < tx.TxIn.size(); ++i) {
      tx.TxIn[i].PreviousOutPoint.Hash.fill(uint8_t(0xA0 + i));
      tx.TxIn[i].PreviousOutPoint.Index = uint32_t(i);
      tx.TxIn[i].Sequence = 0xfffffffe;
    }
    tx.TxOut.push_back(wire::TxOut{kValue - 1000, Bytes{kOpTrue}});
    tx.LockTime = 7;

    // The script code for a witness key hash input is the P2PKH script of the same hash, not the
    // witness script stored in prev.
    digest = BIP143SighashAll(tx, 0, P2PKHScript(keyHash), kValue);
    sig = *crypto::Dilithium2Sign(key.Priv, digest);
    // Key and signature are joined without length prefixes: 1312 + 2420 = 3732 bytes, the size the
    // verifier insists on.
    record258 = Concat({key.Pub, sig});
  }

  // The blob stays on input 0 after the call, and p and prev are read afresh each time, so a test
  // can alter them between calls. A null budget means no limit.
  Status Spend(const Bytes& ext, const VerifyBudget& budget = nullptr) {
    tx.TxIn[0].WitnessExt = ext;
    return VerifyInputWithBudget(p, kHeight, tx, 0, prev, budget);
  }

  params::ChainParams p;
  crypto::Dilithium2KeyPair key, other;
  hash::Hash20 keyHash;
  wire::TxOut prev;
  wire::TxV1 tx;
  Hash32 digest;
  Bytes sig, record258;
};

// The native P2WPKH example of BIP 143 (second input, 6 coins).
TEST(BIP143, PublishedExample) {
  auto raw = HexDecode(
      "0100000002fff7f7881a8099afa6940d42d1e7f6362bec38171ea3edf433541db4e4ad969f0000000000eeffffffef51e1b804cc89d1"
      "82d279655c3aa89e815b1b309fe287d9b2b55d57b90ec68a0100000000ffffffff02202cb206000000001976a9148280b37df378db9"
      "9f66f85c95a783a76ac7a6d5988ac9093510d000000001976a9143bde42dbee7e4dbe6a21b2d50ce2f0167faa815988ac11000000");
  ASSERT_TRUE(raw);
  auto tx = wire::ParseTxV1(*raw);
  ASSERT_TRUE(tx);
  // Given without the leading 0x19 length byte that BIP 143 prints; the digest function has to add
  // it when serialising.
  const Bytes scriptCode = *HexDecode("76a9141d0f172a0ecb48aee1be1f2687d2963ae33f71a188ac");
  EXPECT_EQ(HexEncode(BIP143SighashAll(tx->value, 1, scriptCode, 600000000)),
            "c37af31116d1b27caf68aae9e3ac82f1477929014d5b917657d0eb49478cb670");
}

TEST_F(SpendTest, StandardScripts) {
  // Always-true: spendable with any input data, nothing else is read.
  EXPECT_TRUE(VerifyInput(p, kHeight, tx, 0, wire::TxOut{1, Bytes{0x51}}));
  tx.TxIn[0].WitnessExt = Bytes{0xff};
  EXPECT_TRUE(VerifyInput(p, kHeight, tx, 0, wire::TxOut{1, Bytes{0x51}}));
  // Index 9 is out of range for two inputs, yet the spend passes: the always-true script is
  // recognised before the index is looked at.
  EXPECT_TRUE(VerifyInput(p, kHeight, tx, 9, wire::TxOut{1, Bytes{0x51}}));

  EXPECT_EQ(ErrText(VerifyInput(p, kHeight, tx, 0, wire::TxOut{1, P2PKHScript(keyHash)})),
            "transparent hash spend disabled; use Xolun-v3 native transaction path");
  // The last two have the lengths of a witness key hash script (22) and a P2PKH script (25) but
  // the wrong bytes, so length alone must not select a script type.
  for (const Bytes& s : {Bytes{}, Bytes{0x52}, Bytes{0x51, 0x51}, Bytes(22, 0x00), Bytes(25, 0x76)})
    EXPECT_EQ(ErrText(VerifyInput(p, kHeight, tx, 0, wire::TxOut{1, s})), "unsupported script type") << HexEncode(s);
  // With a witness key hash output the index does matter; 2 is the first value past the end.
  EXPECT_EQ(ErrText(VerifyInput(p, kHeight, tx, 2, prev)), "bad input index");
}

TEST_F(SpendTest, WitnessKeyHashRecords) {
  EXPECT_EQ(ErrText(Spend(Record(258, record258))), "");

  Bytes shortRec(record258.begin(), record258.end() - 1);
  Bytes longRec = record258;
  longRec.push_back(0);
  // A valid signature by the other key over the right digest, so only the key hash comparison can
  // refuse it.
  const Bytes otherSig = *crypto::Dilithium2Sign(other.Priv, digest);
  // Signed with the right key but over the digest of input 1, so the size and key hash checks pass
  // and the signature check itself has to fail.
  const Bytes wrongMsgSig = *crypto::Dilithium2Sign(key.Priv, BIP143SighashAll(tx, 1, P2PKHScript(keyHash), kValue));
  const std::string disabled = "transparent witness spend disabled; use Xolun-v3 native transaction path";
  const std::string refused = "unsupported witness extension; use Xolun-v3 native transaction path";

  struct Case {
    const char* name;
    Bytes ext;
    std::string want;
  };
  // Records are walked in order and the first failure decides the result. Types 7 and 64 are
  // skipped; if nothing but skipped types is found, the spend counts as having no usable witness
  // and is disabled. Type 513 is refused on sight, even after a record that verified, and hides a
  // bad record behind it. In the unreadable case 02 01 is type 258 and 05 announces five bytes, of
  // which one follows.
  const Case cases[] = {
      {"no extension", {}, disabled},
      {"only other record kinds", Concat({Record(7, Bytes{1}), Record(64, Bytes(40, 1))}), disabled},
      {"other kinds skipped before a valid record", Concat({Record(7, Bytes{1}), Record(258, record258)}), ""},
      {"258 of 3731 bytes", Record(258, shortRec), "bad dilithium2 witness size"},
      {"258 of 3733 bytes", Record(258, longRec), "bad dilithium2 witness size"},
      {"key of another hash", Record(258, Concat({other.Pub, otherSig})), "dilithium2 pubkey hash mismatch"},
      {"signature of another digest", Record(258, Concat({key.Pub, wrongMsgSig})), "invalid dilithium2 signature"},
      {"every 258 record must verify",
       Concat({Record(258, record258), Record(258, Concat({key.Pub, wrongMsgSig}))}), "invalid dilithium2 signature"},
      {"513 alone", Record(513, Bytes{}), refused},
      {"513 after a verified record", Concat({Record(258, record258), Record(513, Bytes{1})}), refused},
      {"513 stops before a bad record", Concat({Record(513, Bytes{}), Record(258, shortRec)}), refused},
      {"bad hybrid set after a verified record", Concat({Record(258, record258), Record(48, Bytes{})}), "short hybrid"},
      {"unreadable record", Bytes{0x02, 0x01, 0x05, 0x00}, "short tlv value"},
      {"cut type", Bytes{0x02}, "short tlv type"},
  };
  for (const auto& c : cases) EXPECT_EQ(ErrText(Spend(c.ext)), c.want) << c.name;

  // Witness items play no part.
  tx.TxIn[0].Witness = {Bytes{1, 2, 3}};
  EXPECT_EQ(ErrText(Spend({})), disabled);
  EXPECT_EQ(ErrText(Spend(Record(258, record258))), "");

  // The digest commits to the previous value.
  prev.Value += 1;
  // The key and its hash still match; the extra unit changes the recomputed digest, so the old
  // signature no longer fits.
  EXPECT_EQ(ErrText(Spend(Record(258, record258))), "invalid dilithium2 signature");
  prev.Value -= 1;

  // The blob is decoded under MaxWitnessExtBytes.
  p.MaxWitnessExtBytes = 100;
  EXPECT_EQ(ErrText(Spend(Record(258, record258))), "tlv too large");
}

TEST_F(SpendTest, KwoActivation) {
  const Bytes hybrid = Record(48, HybridSet({{258, 0, key.Pub, sig}, {300, 0, key.Pub, Bytes{'o', 'k'}}}));
  // Activation at 101 is one block too late for height 100, and -1 must mean never active rather
  // than active since before genesis.
  for (int64_t act : {kHeight + 1, int64_t(-1)}) {
    p.Deploy.KWO = act;
    EXPECT_EQ(ErrText(Spend(Record(258, Bytes{}))), "kwo not active") << act;  // before the size test
    EXPECT_EQ(ErrText(Spend(hybrid)), "kwo not active") << act;
  }
  // The activation height itself already counts as active.
  p.Deploy.KWO = kHeight;
  EXPECT_EQ(ErrText(Spend(Record(258, record258))), "");
}

TEST_F(SpendTest, Budgets) {
  std::vector<uint32_t> charged;
  int allowed = 1;
  // Refused requests are recorded too, so the list counts questions asked, not verifications done.
  // With allowed at 1 the first call compares 1 > 0 and passes, the second 0 > 0 and fails.
  VerifyBudget budget = [&](uint32_t cost) {
    charged.push_back(cost);
    return allowed-- > 0;
  };
  EXPECT_EQ(ErrText(Spend(Record(258, record258), budget)), "");
  EXPECT_EQ(charged, std::vector<uint32_t>{200000});

  // Exhausted on the second record.
  charged.clear();
  allowed = 1;
  EXPECT_EQ(ErrText(Spend(Concat({Record(258, record258), Record(258, record258)}), budget)), "verify budget exceeded");
  EXPECT_EQ(charged.size(), 2u);

  // The budget is asked after the cheap checks and before the signature is verified.
  charged.clear();
  allowed = 0;
  Bytes forged = record258;
  // Flipping one bit keeps the size and key valid. The budget error instead of a signature error
  // shows that verification was not reached.
  forged.back() ^= 1;
  EXPECT_EQ(ErrText(Spend(Record(258, forged), budget)), "verify budget exceeded");
  EXPECT_EQ(ErrText(Spend(Record(258, Concat({other.Pub, sig})), budget)), "dilithium2 pubkey hash mismatch");
  // Only the forged record was charged; the key mismatch was found before the budget was asked.
  EXPECT_EQ(charged.size(), 1u);
}

TEST_F(SpendTest, HybridSets) {
  // Static because the registry is handed a pointer to it and nothing here unregisters it, so it
  // must outlive the test body.
  static const AcceptOk acceptOk;
  const Bytes ok{'o', 'k'};
  struct Case {
    const char* name;
    Bytes value;
    std::string want;
  };
  auto run = [&](const std::vector<Case>& cases) {
    for (const auto& c : cases) EXPECT_EQ(ErrText(Spend(Record(48, c.value))), c.want) << c.name;
  };
  // While only Dilithium2 is registered.
  run({
      {"two ids, second not registered", HybridSet({{258, 0, key.Pub, sig}, {300, 1, key.Pub, ok}}),
       "hybrid scheme not available"},
      {"same id twice", HybridSet({{258, 0, key.Pub, sig}, {258, 0, key.Pub, sig}}),
       "non-canonical hybrid scheme order"},
      {"single entry", HybridSet({{258, 0, key.Pub, sig}}), "too few hybrid entries"},
      {"flags 2", HybridSet({{258, 2, key.Pub, sig}, {300, 0, key.Pub, ok}}), "invalid hybrid flags"},
      {"first entry's key of another hash", HybridSet({{258, 0, other.Pub, sig}, {300, 0, key.Pub, ok}}),
       "hybrid pubkey hash mismatch"},
      {"first entry's signature invalid", HybridSet({{258, 0, key.Pub, Bytes(2420, 0)}, {300, 0, key.Pub, ok}}),
       "invalid dilithium2 signature"},
      {"unknown id below 258 first", HybridSet({{5, 0, key.Pub, ok}, {258, 0, key.Pub, sig}}),
       "hybrid scheme not available"},
  });

  // Must come after the group above, which expects id 300 to be missing.
  crypto::Register(&acceptOk);
  run({
      {"both verify", HybridSet({{258, 0, key.Pub, sig}, {300, 1, key.Pub, ok}}), ""},
      {"second scheme refuses", HybridSet({{258, 0, key.Pub, sig}, {300, 0, key.Pub, Bytes{'n', 'o'}}}),
       "accept-ok: bad signature"},
      {"second entry's key of another hash", HybridSet({{258, 0, key.Pub, sig}, {300, 0, other.Pub, ok}}),
       "hybrid pubkey hash mismatch"},
  });
  EXPECT_EQ(ErrText(Spend(Concat({Record(48, HybridSet({{258, 0, key.Pub, sig}, {300, 0, key.Pub, ok}})),
                                  Record(513, Bytes{})}))),
            "unsupported witness extension; use Xolun-v3 native transaction path");

  // Each entry is charged its own scheme's cost; a refusal stops before that entry's check.
  std::vector<uint32_t> charged;
  // The first charge leaves the size at 1 and is allowed; the second makes it 2 and is refused.
  VerifyBudget budget = [&](uint32_t cost) {
    charged.push_back(cost);
    return charged.size() < 2;
  };
  const Bytes value = HybridSet({{258, 0, key.Pub, sig}, {300, 0, key.Pub, ok}});
  EXPECT_EQ(ErrText(Spend(Record(48, value), budget)), "verify budget exceeded");
  EXPECT_EQ(charged, (std::vector<uint32_t>{200000, 7}));
  // Takes the bare set without the record's type and length, and the same value passes once no
  // budget limits it.
  EXPECT_EQ(ErrText(VerifyHybridP2WPKH(p, kHeight, digest, keyHash, value, nullptr)), "");
}

TEST(FindWitnessExtValue, WalksRecords) {
  const Bytes blob = Concat({Record(7, Bytes{1}), Record(64, Bytes{2, 3}), Record(64, Bytes{4})});
  auto v = FindWitnessExtValue(blob, 64);
  // Two layers: the outer result tells whether the walk succeeded, the inner optional whether the
  // type was found. A missing type is not an error.
  ASSERT_TRUE(v && v->has_value());
  EXPECT_EQ(Bytes((*v)->begin(), (*v)->end()), (Bytes{2, 3}));
  auto none = FindWitnessExtValue(blob, 9);
  ASSERT_TRUE(none);
  EXPECT_FALSE(none->has_value());
  EXPECT_FALSE(FindWitnessExtValue({}, 64)->has_value());

  EXPECT_EQ(FindWitnessExtValue(Concat({Record(7, Bytes{1}), Bytes{0x40}}), 64).error().message(), "witness_ext truncated");
  // The length says five bytes but two remain.
  EXPECT_EQ(FindWitnessExtValue(Bytes{0x40, 0x00, 0x05, 1, 2}, 64).error().message(), "witness_ext length out of range");
  EXPECT_EQ(FindWitnessExtValue(Bytes{0x40, 0x00}, 64).error().message(), "short varint");
  // fd 01 00 spells the length 1 in three bytes where one would do, which is refused.
  EXPECT_TRUE(Is(FindWitnessExtValue(Bytes{0x40, 0x00, 0xfd, 0x01, 0x00}, 64).error(), wire::ErrNonCanonical));
  // The first record of the wanted type is returned before a broken tail is reached.
  EXPECT_TRUE(FindWitnessExtValue(Concat({Record(64, Bytes{1}), Bytes{0x40}}), 64)->has_value());
}

TEST_F(SpendTest, ShadowRingTelemetryIsOff) {
  struct Case {
    const char* name;
    const wire::TxV1* tx;
    size_t index;
    Bytes ext;
    std::string want;
  };
  const Case cases[] = {
      {"missing tx", nullptr, 0, {}, "bad input index"},
      {"index past inputs", &tx, 2, {}, "bad input index"},
      {"empty extension", &tx, 0, {}, ""},
      {"no ring record", &tx, 0, Record(258, Bytes{1}), ""},
      {"ring record", &tx, 0, Concat({Record(7, Bytes{}), Record(64, Bytes{1})}),
       "shadow ring telemetry is disabled in PQ-only production"},
      {"broken blob", &tx, 0, Bytes{0x40}, "witness_ext truncated"},
  };
  for (const auto& c : cases) {
    // The cases hold a pointer to this same tx, so the blob set here is what the call reads.
    tx.TxIn[0].WitnessExt = c.ext;
    auto out = ShadowVerifyHybridRing(p, kHeight, c.tx, c.index, prev);
    // Having no ring record yields no error, yet OK stays false: a caller cannot read the absence
    // of an error as a verified ring.
    EXPECT_EQ(ErrText(out.Err), c.want) << c.name;
    EXPECT_EQ(out.Members, 0u) << c.name;
    EXPECT_FALSE(out.OK) << c.name;
  }
  tx.TxIn[0].WitnessExt = Record(64, Bytes{1});
  EXPECT_TRUE(Is(ShadowVerifyHybridRing(p, kHeight, &tx, 0, prev).Err.error(), ErrShadowRingDisabled));
}

TEST_F(SpendTest, BatchVerifierStopsAtFirstFailure) {
  std::vector<int> ran;
  BatchVerifier b = NewBatchVerifier();
  b.Add([&] { ran.push_back(1); return Ok(); });
  b.Add(nullptr);  // ignored
  tx.TxIn[0].WitnessExt = Record(258, record258);
  b.AddVerifyInput(p, kHeight, tx, 0, prev);  // valid
  b.AddVerifyInput(p, kHeight, tx, 1, prev);  // no extension on input 1
  b.Add([&] { ran.push_back(4); return Ok(); });
  // The null check is dropped when added, so five additions leave four.
  EXPECT_EQ(b.Size(), 4u);
  EXPECT_EQ(ErrText(b.VerifyAll()), "transparent witness spend disabled; use Xolun-v3 native transaction path");
  // Checks run in the order added; the failure on input 1 keeps the last one from running.
  EXPECT_EQ(ran, std::vector<int>{1});

  BatchVerifier empty;
  EXPECT_TRUE(empty.VerifyAll());
}

}  // namespace
}  // namespace kwo::script
