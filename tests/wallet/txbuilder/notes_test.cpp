/*
 * Checks the byte formats a wallet note goes through by comparing sizes and offsets and reading
 * values back. A witness is framed into an envelope, the envelope follows a recipient key inside a
 * destination binding, the binding goes into a note payload, and decoding that payload must return
 * the same witness. The encrypted note is a separate protobuf message, tested for agreement
 * between writer and parser and against malformed wire data. Many table rows alter one thing in a
 * valid value, so a failure points at one rule.
 */
#include <gtest/gtest.h>

#include <functional>
#include <set>

#include "base/hex.h"
#include "wallet/txbuilder/notes.h"
#include "wallet/txbuilder/witness.h"

namespace kwo::wallet::txbuilder {
namespace {

Bytes Filled(size_t n, uint8_t v) { return Bytes(n, v); }
Hash32 H(uint8_t v) {
  Hash32 h;
  h.fill(v);
  return h;
}

// Repeated calls return equal witnesses, because the secret is expanded from a constant seed;
// tests compare a decoded witness with a second call. The two seeds use different fill bytes, so
// swapping them in an encoder or decoder shows up.
XolunV3Witness FixedWitness() {
  XolunV3Witness w;
  w.SpendSecret = encodeEncodedPolyVec2FromSeed(Filled(32, 7));
  w.SameWitnessSeed = H(0x11);
  w.MaskingSeed = H(0x22);
  return w;
}

// Every coefficient of an encoded spend secret, checking the framing on the way.
std::vector<uint32_t> SpendSecretCoefficients(const Bytes& ss) {
  std::vector<uint32_t> out;
  EXPECT_EQ(ss.size(), kXolunSpendSecretBytes);
  // Each polynomial is framed by 3 + 5 bytes. 0A 85 08 opens field 1 with length 5 + 8 * 128 =
  // 1029, which covers 08 01 (field 1 = 1), 12 80 08 (field 2, length 1024) and 256 coefficients
  // of 4 bytes. Two of these make 2 * 1032 = 2064 bytes.
  for (size_t p = 0; p < 2; ++p) {
    const uint8_t* poly = ss.data() + p * (3 + kXolunEncodedPolyBytes);
    EXPECT_EQ(Bytes(poly, poly + 3), (Bytes{0x0A, 0x85, 0x08}));
    EXPECT_EQ(Bytes(poly + 3, poly + 8), (Bytes{0x08, 0x01, 0x12, 0x80, 0x08}));
    for (size_t i = 0; i < kXolunSmallPolyCoeffs; ++i) out.push_back(GetU32LE(poly + 8 + 4 * i));
  }
  return out;
}

TEST(Witness, ExpansionIsDeterministicAndSmall) {
  const Bytes seed = Filled(32, 0x5a);
  EXPECT_EQ(encodeEncodedPolyVec2FromSeed(seed), encodeEncodedPolyVec2FromSeed(seed));
  EXPECT_NE(encodeEncodedPolyVec2FromSeed(seed), encodeEncodedPolyVec2FromSeed(Filled(32, 0x5b)));

  const std::vector<uint32_t> c = SpendSecretCoefficients(encodeEncodedPolyVec2FromSeed(seed));
  std::set<uint32_t> seen(c.begin(), c.end());
  // Comparing the whole set demands that the three values all occur among the 512 coefficients and
  // that nothing else does, so an expansion stuck on one value fails too.
  EXPECT_EQ(seen, (std::set<uint32_t>{0, 1, 167772160}));
  // The two polynomials come from different seeds (seed||0, seed||1).
  EXPECT_FALSE(std::equal(c.begin(), c.begin() + 256, c.begin() + 256));

  // The domain is field 1 of the encoded polynomial.
  const Bytes d7 = encodeEncodedPolyFromSeed(seed, 7);
  EXPECT_EQ(d7.size(), kXolunEncodedPolyBytes);
  EXPECT_EQ(Bytes(d7.begin(), d7.begin() + 2), (Bytes{0x08, 0x07}));
}

TEST(Witness, FreshWitnessesDiffer) {
  const XolunV3Witness a = NewXolunV3Witness().value();
  const XolunV3Witness b = NewXolunV3Witness().value();
  for (uint32_t v : SpendSecretCoefficients(a.SpendSecret)) ASSERT_TRUE(v == 0 || v == 1 || v == 167772160);
  EXPECT_NE(a.SpendSecret, b.SpendSecret);
  EXPECT_NE(a.SameWitnessSeed, b.SameWitnessSeed);
  EXPECT_NE(a.MaskingSeed, b.MaskingSeed);
  EXPECT_NE(a.SameWitnessSeed, a.MaskingSeed);
}

TEST(Witness, EnvelopeAndBindingLayout) {
  const XolunV3Witness w = FixedWitness();
  const Bytes env = EncodeXolunV3WitnessEnvelope(w);
  // 23 marker bytes + 4 length bytes + 2064 secret bytes + two 32-byte seeds = 2155. The check is
  // fatal because the lines below read at fixed offsets.
  ASSERT_EQ(env.size(), 2155u);
  EXPECT_EQ(AsString(ByteSpan(env).first(23)), "KWO_XOLUN_V3_WITNESS_V1");
  EXPECT_EQ(GetU32LE(env.data() + 23), 2064u);
  EXPECT_EQ(Bytes(env.begin() + 27 + 2064, env.begin() + 27 + 2064 + 32), Filled(32, 0x11));
  EXPECT_EQ(Bytes(env.end() - 32, env.end()), Filled(32, 0x22));

  const Bytes pk = Filled(1184, 0xab);
  const Bytes bind = BuildXolunV3DestinationBinding(pk, w, {});
  ASSERT_EQ(bind.size(), 3347u);
  // 10 02 is field 2 with value 2, and 52 A0 09 opens field 10 with length 32 + 9 * 128 = 1184,
  // the key size. The key ends at 1189, where 58 80 06 writes field 11 with value 6 * 128 = 768.
  // The envelope starts at 1192, and 1192 + 2155 = 3347.
  EXPECT_EQ(Bytes(bind.begin(), bind.begin() + 5), (Bytes{0x10, 0x02, 0x52, 0xA0, 0x09}));
  EXPECT_EQ(Bytes(bind.begin() + 1189, bind.begin() + 1192), (Bytes{0x58, 0x80, 0x06}));
  EXPECT_EQ(Bytes(bind.begin() + 1192, bind.end()), env);

  // A memo is appended raw and ignored when the witness is read back.
  const Bytes withMemo = BuildXolunV3DestinationBinding(pk, w, AsBytes("thanks for lunch"));
  // The memo's 16 bytes are the whole growth: it gets no tag or length. The envelope's own length
  // field is what tells a reader where the witness ends.
  EXPECT_EQ(withMemo.size(), 3347u + 16);
  auto d = DecodeXolunV3WitnessEnvelope(withMemo);
  ASSERT_TRUE(d.has_value());
  EXPECT_TRUE(d->found);
  EXPECT_EQ(d->witness, w);
}

TEST(Witness, EnvelopeDecodeCases) {
  const Bytes env = EncodeXolunV3WitnessEnvelope(FixedWitness());
  const Bytes marker = ToBytes("KWO_XOLUN_V3_WITNESS_V1");
  auto withLen = [&](uint32_t n, size_t tail) {
    Bytes b = marker;
    PutU32LE(b, n);
    b.resize(b.size() + tail, 0x33);
    return b;
  };
  // The decoder has three outcomes: no marker is a success with found false, a marker with a
  // complete body is a success with found true, and a marker with a bad body is an error. Rows
  // with ok false do not have their found value compared.
  struct Case {
    const char* name;
    Bytes in;
    bool found;
    bool ok;
  };
  // After the marker a valid body needs 4 length bytes, an n of at least 1, and n + 64 more bytes.
  // The row near 2^32 guards that sum: 4294967295 + 64 would wrap to 63 in 32 bits and seem to fit
  // in the 64 bytes present.
  const std::vector<Case> cases = {
      {"empty", {}, false, true},
      {"shorter than marker", Bytes(marker.begin(), marker.end() - 1), false, true},
      {"no marker", Filled(4000, 0x41), false, true},
      {"marker only", marker, true, false},
      {"three length bytes", [&] { Bytes b = withLen(1, 0); b.pop_back(); return b; }(), true, false},
      {"n = 0", withLen(0, 64), true, false},
      {"one seed byte short", withLen(5, 5 + 63), true, false},
      {"n near 2^32", withLen(0xffffffffu, 64), true, false},
      {"smallest valid", withLen(1, 1 + 64), true, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto d = DecodeXolunV3WitnessEnvelope(c.in);
    if (!c.ok) {
      ASSERT_FALSE(d.has_value());
      EXPECT_TRUE(Is(d.error(), ErrBadXolunWitness));
      continue;
    }
    ASSERT_TRUE(d.has_value());
    EXPECT_EQ(d->found, c.found);
    if (!c.found) {
      EXPECT_TRUE(d->witness.SpendSecret.empty());
    }
  }

  // Bytes before the marker are skipped; the first marker counts.
  Bytes prefixed = ToBytes("junk before");
  Append(prefixed, env);
  // The second envelope is well formed but holds another secret and other seeds, so a reader that
  // took the last marker would return the wrong witness and not an error.
  Append(prefixed, EncodeXolunV3WitnessEnvelope(XolunV3Witness{Filled(3, 1), H(1), H(2)}));
  auto d = DecodeXolunV3WitnessEnvelope(prefixed);
  ASSERT_TRUE(d.has_value());
  EXPECT_EQ(d->witness, FixedWitness());
}

// Writes a payload with its length fields as given, not as the contents imply.
Bytes RawPayload(uint64_t c, ByteSpan commit, std::optional<uint64_t> b, ByteSpan binding) {
  // Layout: an 18-byte tag, 32-byte asset, 8-byte amount and 8-byte c, 66 bytes in total, then the
  // commitment, 8 bytes for b, and the binding. Passing nullopt drops b altogether, while a b of 0
  // still writes eight bytes.
  Bytes p = ToBytes("XolunNotePayloadV1");
  Append(p, H(0x42));
  PutU64LE(p, 123456789);
  PutU64LE(p, c);
  Append(p, commit);
  if (b) PutU64LE(p, *b);
  Append(p, binding);
  return p;
}

TEST(NotePayload, RoundTrip) {
  const XolunV3Witness w = FixedWitness();
  const Bytes binding = BuildXolunV3DestinationBinding(Filled(1184, 3), w, {});
  const Bytes commit = Filled(911, 9);
  // The amount is above 2^32, so cutting it to 32 bits on the way would return 705032704 and fail.
  Bytes p = buildCanonicalNotePayload(H(0x42), 5000000000ULL, commit, binding);
  EXPECT_EQ(p.size(), 74 + 911 + binding.size());
  p.push_back(0xee);  // ignored trailing byte
  auto n = DecodeXolunNotePayload(p);
  ASSERT_TRUE(n.has_value()) << n.error().message();
  EXPECT_EQ(n->AssetID, H(0x42));
  EXPECT_EQ(n->Amount, 5000000000ULL);
  EXPECT_EQ(n->RawCommitment, commit);
  EXPECT_EQ(n->Binding, binding);
  EXPECT_EQ(n->Witness, w);
}

TEST(NotePayload, DecodeFailures) {
  const Bytes env = EncodeXolunV3WitnessEnvelope(FixedWitness());
  const Bytes commit = Filled(10, 1);
  Bytes badTag = RawPayload(10, commit, env.size(), env);
  badTag[0] = 'x';
  struct Case {
    const char* name;
    Bytes in;
    const ErrorId* want;
  };
  // The expected error tells which layer refused. Bad framing gives ErrBadXolunNotePayload; good
  // framing around an unusable envelope gives ErrBadXolunWitness, even for a missing marker, which
  // the envelope decoder alone reports as success. For c = 2^64 - 6, adding the 66-byte offset
  // would wrap to 60 and look in range. With b = 0 the envelope bytes still follow, so the search
  // must stay within b bytes.
  const std::vector<Case> cases = {
      {"empty", {}, &ErrBadXolunNotePayload},
      {"65 bytes", [] { Bytes b = RawPayload(1, {}, std::nullopt, {}); b.pop_back(); return b; }(),
       &ErrBadXolunNotePayload},
      {"66 bytes: no room for b", RawPayload(1, {}, std::nullopt, {}), &ErrBadXolunNotePayload},
      {"wrong tag", badTag, &ErrBadXolunNotePayload},
      {"c = 0", RawPayload(0, {}, env.size(), env), &ErrBadXolunNotePayload},
      {"c past the end", RawPayload(11, commit, 0, {}), &ErrBadXolunNotePayload},
      {"c near 2^64", RawPayload(~uint64_t{0} - 5, commit, 0, {}), &ErrBadXolunNotePayload},
      {"b past the end", RawPayload(10, commit, env.size() + 1, env), &ErrBadXolunNotePayload},
      {"b near 2^64", RawPayload(10, commit, ~uint64_t{0}, env), &ErrBadXolunNotePayload},
      {"b = 0: no envelope", RawPayload(10, commit, 0, env), &ErrBadXolunWitness},
      {"binding without marker", RawPayload(10, commit, 40, Filled(40, 0)), &ErrBadXolunWitness},
      {"envelope with n = 0", RawPayload(10, commit, 27 + 64,
                                         [] {
                                           Bytes b = ToBytes("KWO_XOLUN_V3_WITNESS_V1");
                                           // Zero filling supplies both the 4-byte length, making
                                           // n = 0, and the 64 seed bytes, so the input is long
                                           // enough and the zero length is what gets it refused.
                                           b.resize(27 + 64, 0);
                                           return b;
                                         }()),
       &ErrBadXolunWitness},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto n = DecodeXolunNotePayload(c.in);
    ASSERT_FALSE(n.has_value());
    EXPECT_TRUE(Is(n.error(), *c.want)) << n.error().message();
  }
  // The shortest accepted shape: one commitment byte and the envelope.
  EXPECT_TRUE(DecodeXolunNotePayload(RawPayload(1, Filled(1, 1), env.size(), env)).has_value());
}

TEST(CoinbaseContext, EveryInputChangesIt) {
  struct In {
    uint32_t net = 7;
    uint64_t epoch = 3, index = 1;
    Hash32 asset = H(0x42);
    Bytes raw = Filled(911, 1), action = Filled(32, 2), extra = ToBytes("ab");
  };
  auto ctx = [](const In& i) {
    return buildCoinbaseNoteContext(i.net, i.epoch, i.index, i.asset, i.raw, i.action, i.extra);
  };
  const In base;
  EXPECT_EQ(ctx(base), ctx(base));
  const std::vector<std::pair<const char*, std::function<void(In&)>>> changes = {
      {"network", [](In& i) { i.net = 8; }},
      {"epoch", [](In& i) { i.epoch = 4; }},
      {"index", [](In& i) { i.index = 0; }},
      {"asset", [](In& i) { i.asset[31] ^= 1; }},
      {"raw commitment", [](In& i) { i.raw[0] ^= 1; }},
      {"action commitment", [](In& i) { i.action.pop_back(); }},
      {"extra", [](In& i) { i.extra = ToBytes("ac"); }},
      // Moving a byte between neighbouring fields keeps the concatenation but not the lengths.
      {"action/raw boundary", [](In& i) {
         // The last action byte is copied before it is removed. The lengths go from 32 and 911 to
         // 31 and 912 while the joined bytes stay the same, so only length prefixes can tell the
         // two apart.
         i.raw.insert(i.raw.begin(), i.action.back());
         i.action.pop_back();
       }},
      {"extra length prefix", [](In& i) { i.extra.clear(); }},
  };
  for (const auto& [name, change] : changes) {
    // A new In per row keeps the changes from adding up.
    In i;
    change(i);
    EXPECT_NE(ctx(i), ctx(base)) << name;
  }
}

// A well-formed note built field by field, so single fields can be dropped or altered.
struct NoteFields {
  std::optional<Bytes> asset = protoBytesValue(H(0x42));
  Bytes raw = Filled(911, 5);
  uint64_t scheme = 1;
  Bytes kem = Filled(1088, 6);
  Bytes payload = Filled(300, 7);
  Bytes context = Filled(32, 8);
  Bytes Encode() const {
    Bytes b;
    // Only the asset can be left out. Clearing another byte field still writes its tag with length
    // 0, so the empty rows in ParseCases test fields that are present but empty.
    if (asset) protoAppendBytesField(b, 1, *asset);
    protoAppendBytesField(b, 2, raw);
    protoAppendVarintField(b, 6, scheme);
    protoAppendBytesField(b, 7, kem);
    protoAppendBytesField(b, 8, payload);
    protoAppendBytesField(b, 9, context);
    return b;
  }
};

TEST(EncryptedNote, WriterAndParserAgree) {
  const NoteFields f;
  const Bytes note = buildEncryptedOutputNoteMLKEM(H(0x42), f.raw, f.kem, f.payload, f.context);
  // The writer takes no scheme argument, so equality with the default fields also shows that it
  // writes scheme 1 itself.
  EXPECT_EQ(note, f.Encode());
  EXPECT_EQ(Bytes(note.begin(), note.begin() + 4), (Bytes{0x0A, 0x22, 0x0A, 0x20}));
  auto n = ParseXolunEncryptedOutputNote(note);
  ASSERT_TRUE(n.has_value()) << n.error().message();
  EXPECT_EQ(n->AssetID, H(0x42));
  EXPECT_EQ(n->RawCommitment, f.raw);
  EXPECT_EQ(n->EncryptionScheme, 1u);
  EXPECT_EQ(n->MLKEMCiphertext, f.kem);
  EXPECT_EQ(n->CiphertextPayload, f.payload);
  EXPECT_EQ(n->Context, f.context);
  EXPECT_EQ(n->Raw, note);

  // Empty inputs are still written as fields, and the result is refused by the reader.
  const Bytes empty = buildEncryptedOutputNoteMLKEM(Hash32{}, {}, {}, {}, {});
  EXPECT_EQ(HexEncode(empty), "0a220a200000000000000000000000000000000000000000000000000000000000000000"
                                "120030013a0042004a00");
  EXPECT_TRUE(Is(ParseXolunEncryptedOutputNote(empty).error(), ErrBadXolunEncryptedNote));
}

TEST(EncryptedNote, ParseCases) {
  auto with = [](std::function<void(NoteFields&)> f) {
    NoteFields n;
    f(n);
    return n.Encode();
  };
  // Adds bytes behind a complete valid note. As a later occurrence of a field replaces the earlier
  // one, this can override a value as well as leave a malformed tail.
  auto appended = [](std::function<void(Bytes&)> f) {
    Bytes b = NoteFields{}.Encode();
    f(b);
    return b;
  };
  struct Case {
    const char* name;
    Bytes in;
    std::string err;  // empty: parses
    Hash32 asset = H(0x42);
  };
  const std::string bad = "bad xolun encrypted output note";
  // A tag byte is field * 8 + wire type: 0x19 is field 3 with type 1, 0x1d type 5, 0x1b type 3.
  // Scheme 2^32 + 1 would pass as 1 if cut to 32 bits. Nine varint bytes carry 63 bits, so a tenth
  // byte of 0x02 needs bit 64 and is refused. The last length is 2^64 - 2, which could wrap if
  // added to a read position.
  const std::vector<Case> cases = {
      {"valid", NoteFields{}.Encode(), ""},
      {"1087-byte KEM ciphertext", with([](NoteFields& n) { n.kem.pop_back(); }), bad},
      {"1089-byte KEM ciphertext", with([](NoteFields& n) { n.kem.push_back(0); }), bad},
      {"scheme 2", with([](NoteFields& n) { n.scheme = 2; }), bad},
      {"scheme 2^32 + 1", with([](NoteFields& n) { n.scheme = (uint64_t{1} << 32) + 1; }), bad},
      {"empty raw commitment", with([](NoteFields& n) { n.raw.clear(); }), bad},
      {"empty payload", with([](NoteFields& n) { n.payload.clear(); }), bad},
      {"empty context", with([](NoteFields& n) { n.context.clear(); }), bad},
      {"no asset field", with([](NoteFields& n) { n.asset.reset(); }), "", Hash32{}},
      {"asset message without field 1", with([](NoteFields& n) { n.asset = Bytes{0x10, 0x05}; }), "", Hash32{}},
      {"31-byte asset", with([](NoteFields& n) { n.asset = protoBytesValue(Filled(31, 1)); }), bad},
      {"asset field 1 as varint", with([](NoteFields& n) { n.asset = Bytes{0x08, 0x01}; }), bad},
      {"later field replaces earlier",
       appended([](Bytes& b) {
         protoAppendBytesField(b, 1, protoBytesValue(H(0x43)));
         protoAppendVarintField(b, 6, 1);
       }),
       "", H(0x43)},
      {"later scheme wins", appended([](Bytes& b) { protoAppendVarintField(b, 6, 3); }), bad},
      {"context resent as varint is empty", appended([](Bytes& b) { protoAppendVarintField(b, 9, 5); }), bad},
      {"unknown fields skipped",
       appended([](Bytes& b) {
         protoAppendVarintField(b, 3, 99);
         protoAppendBytesField(b, 1000, Filled(3, 1));
       }),
       ""},
      {"fixed64 field", appended([](Bytes& b) { Append(b, Bytes{0x19, 1, 2, 3, 4, 5, 6, 7, 8}); }),
       "unsupported protobuf wire type 1"},
      {"fixed32 field", appended([](Bytes& b) { Append(b, Bytes{0x1d, 1, 2, 3, 4}); }),
       "unsupported protobuf wire type 5"},
      {"group", appended([](Bytes& b) { b.push_back(0x1b); }), "unsupported protobuf wire type 3"},
      {"fixed32 inside the asset message",
       with([](NoteFields& n) { n.asset = Bytes{0x0d, 1, 2, 3, 4}; }), "unsupported protobuf wire type 5"},
      {"truncated varint", appended([](Bytes& b) { Append(b, Bytes{0x30, 0x80}); }), "bad varint"},
      {"11-byte varint",
       appended([](Bytes& b) { Append(b, Bytes{0x30, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x01}); }),
       "bad varint"},
      {"varint past 64 bits",
       appended([](Bytes& b) { Append(b, Bytes{0x30, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0x02}); }),
       "bad varint"},
      {"length beyond input", appended([](Bytes& b) { Append(b, Bytes{0x4a, 0x05, 1, 2}); }), "short protobuf field"},
      {"length near 2^64",
       appended([](Bytes& b) { Append(b, Bytes{0x4a, 0xfe, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0x01, 1}); }),
       "short protobuf field"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    XolunEncryptedOutputNote n;
    const Status st = ParseXolunEncryptedOutputNoteInto(c.in, n);
    // Raw is compared before the status is looked at: the parser keeps the whole input even when
    // it refuses it.
    EXPECT_EQ(n.Raw, c.in);
    if (c.err.empty()) {
      ASSERT_TRUE(st.has_value()) << st.error().message();
      EXPECT_EQ(n.AssetID, c.asset);
    } else {
      ASSERT_FALSE(st.has_value());
      EXPECT_EQ(st.error().message(), c.err);
      if (c.err == bad) {
        EXPECT_TRUE(Is(st.error(), ErrBadXolunEncryptedNote));
      }
    }
  }
}

TEST(EncryptedNote, ReaderReportsVarintLengths) {
  struct Case {
    Bytes in;
    uint64_t value;
    size_t used;
  };
  // The trailing 0xff in the second row must stay unread: 0x96 0x01 is 22 + 1 * 128 = 150 and uses
  // 2 bytes. The last row shows that a padded zero is accepted and counted at its full length, so
  // a caller must advance by len and not by the shortest encoding of the value.
  for (const Case& c : std::vector<Case>{{{0x00}, 0, 1},
                                         {{0x96, 0x01, 0xff}, 150, 2},
                                         {{0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0x01}, ~uint64_t{0}, 10},
                                         {{0x80, 0x00}, 0, 2}}) {
    auto v = readProtoVarint(c.in);
    ASSERT_TRUE(v.has_value());
    EXPECT_EQ(v->value, c.value);
    EXPECT_EQ(v->len, c.used);
  }
}

}  // namespace
}  // namespace kwo::wallet::txbuilder
