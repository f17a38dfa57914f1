// The library's C interface as the bindings see it.
#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <cstring>
#include <cstdio>
#include <cstdlib>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "support/build_paths.h"
#include "base/bytes.h"
#include "base/hex.h"
#include "wire/proto/proto.h"
#include "xolun_lattice.h"

namespace kwo::lattice {
namespace {

// Takes a library buffer's bytes and releases it.
Bytes Take(XolunByteBuffer& b) {
  // The bytes are copied before the release, since the pointer is dead afterwards. Clearing the
  // caller's struct lets it be passed to another call or taken again without a second release of
  // the same memory.
  Bytes out;
  if (b.ptr != nullptr && b.len != 0) out.assign(b.ptr, b.ptr + b.len);
  xolun_free_byte_buffer(b);
  b = {};
  return out;
}

struct Answer {
  uint64_t status = 0;
  std::string message;
};
// Reads the library's reply message: field 1 is the status and field 2 the text. Other fields are
// ignored, and if a field is repeated the last one wins.
Answer Parse(const Bytes& b) {
  Answer a;
  auto fields = wire::parseProtoFields(b);
  EXPECT_TRUE(fields.has_value());
  if (fields) {
    for (const auto& f : *fields) {
      if (f.num == 1) a.status = f.u;
      if (f.num == 2) a.message.assign(f.bytes.begin(), f.bytes.end());
    }
  }
  return a;
}

// A fresh key pair for each object. The check is a non-fatal one because fatal gtest assertions
// cannot be used in a constructor.
struct Keys {
  std::array<uint8_t, 1184> pk;
  std::array<uint8_t, 64> sk;
  Keys() { EXPECT_EQ(xolun_kem_generate_keypair(pk.data(), sk.data()), XOLUN_OK); }
};

// Result of one sealing: the return code and both outputs, so that a test can also check that a
// failed call left them empty.
struct Sealed {
  uint32_t rc;
  Bytes kem, payload;
};
// Empty notes and contexts go in as a null pointer with length zero, which the library has to
// accept.
Sealed Seal(ByteSpan pk, ByteSpan note, ByteSpan ctx) {
  XolunByteBuffer kem{}, payload{};
  Sealed s;
  s.rc = xolun_encrypt_note_ml_kem_768_aead_v1(pk.data(), pk.size(), note.empty() ? nullptr : note.data(), note.size(),
                                               ctx.empty() ? nullptr : ctx.data(), ctx.size(), &kem, &payload);
  // Runs whatever the return code was. The buffers started zeroed, so one the library never wrote
  // is taken as empty.
  s.kem = Take(kem);
  s.payload = Take(payload);
  return s;
}
// Counterpart of Seal. Returns the code together with any bytes, which lets callers check that a
// refusal gives out no plaintext.
std::pair<uint32_t, Bytes> Open(ByteSpan sk, ByteSpan kem, ByteSpan payload, ByteSpan ctx) {
  XolunByteBuffer out{};
  uint32_t rc = xolun_decrypt_note_ml_kem_768_aead_v1(sk.data(), sk.size(), kem.data(), kem.size(),
                                                      payload.empty() ? nullptr : payload.data(), payload.size(),
                                                      ctx.empty() ? nullptr : ctx.data(), ctx.size(), &out);
  return {rc, Take(out)};
}

TEST(LatticeApi, NoteRoundTripForSeveralSizes) {
  Keys k;
  // The sizes cover an empty note, both sides of 16 bytes and one long note.
  for (size_t n : {size_t(0), size_t(1), size_t(15), size_t(16), size_t(3500)}) {
    Bytes note(n);
    // A changing pattern (7, 38, 69 and so on) reveals swapped or shifted bytes, which a constant
    // fill would hide.
    for (size_t i = 0; i < n; ++i) note[i] = uint8_t(i * 31 + 7);
    const Bytes ctx(32, 0x11);
    Sealed s = Seal(k.pk, note, ctx);
    ASSERT_EQ(s.rc, XOLUN_OK) << n;
    EXPECT_EQ(s.kem.size(), 1088u);
    // Sealing adds 16 bytes: an empty note gives a payload of 16, and 3500 bytes give 3516.
    EXPECT_EQ(s.payload.size(), n + 16);
    auto [rc, opened] = Open(k.sk, s.kem, s.payload, ctx);
    EXPECT_EQ(rc, XOLUN_OK) << n;
    EXPECT_EQ(opened, note) << n;
  }
  // Two sealings of one note differ (fresh encapsulation each time).
  const Bytes note = ToBytes("same note");
  EXPECT_NE(Seal(k.pk, note, {}).payload, Seal(k.pk, note, {}).payload);
}

// A foreign key, or any changed byte of KEM ciphertext, payload or context, is refused with a
// non-zero code and no bytes.
TEST(LatticeApi, NoteRefusesEveryChange) {
  Keys k, other;
  const Bytes note = ToBytes("XolunNotePayloadV1 note plaintext for the refusal cases");
  const Bytes ctx = ToBytes("context bytes of the output");
  Sealed s = Seal(k.pk, note, ctx);
  ASSERT_EQ(s.rc, XOLUN_OK);

  // Expects both a failure code and no output, since a caller that overlooked the code must still
  // not receive any bytes.
  auto refused = [&](ByteSpan sk, const Bytes& kem, const Bytes& payload, const Bytes& c, const char* what) {
    auto [rc, out] = Open(sk, kem, payload, c);
    EXPECT_NE(rc, XOLUN_OK) << what;
    EXPECT_TRUE(out.empty()) << what;
  };
  refused(other.sk, s.kem, s.payload, ctx, "foreign key");
  // First, inner and last byte of the 1088-byte ciphertext. ML-KEM decapsulation answers a changed
  // ciphertext with a different secret rather than an error, so the refusal has to come from the
  // payload's authentication.
  for (size_t pos : {size_t(0), size_t(500), size_t(1087)}) {
    Bytes kem = s.kem;
    kem[pos] ^= 0x01;
    refused(k.sk, kem, s.payload, ctx, "kem ciphertext");
  }
  // The first and last byte at note length, then the first and last of the 16 bytes that sealing
  // adds, so both parts prove to be covered.
  for (size_t pos : {size_t(0), note.size() - 1, note.size(), s.payload.size() - 1}) {
    Bytes payload = s.payload;
    payload[pos] ^= 0x80;
    refused(k.sk, s.kem, payload, ctx, "payload");
  }
  refused(k.sk, s.kem, Bytes(s.payload.begin(), s.payload.end() - 1), ctx, "truncated payload");
  // 15 bytes is one less than an empty note's payload, so the length has to be checked before the
  // tag is split off.
  refused(k.sk, s.kem, Bytes(s.payload.begin(), s.payload.begin() + 15), ctx, "payload shorter than a tag");
  Bytes ctx2 = ctx;
  ctx2.back() ^= 1;
  refused(k.sk, s.kem, s.payload, ctx2, "context");
  refused(k.sk, s.kem, s.payload, {}, "empty context");
  Bytes longer = ctx;
  // One zero byte more must matter as well: the context's length counts, not just its leading
  // bytes.
  longer.push_back(0);
  refused(k.sk, s.kem, s.payload, longer, "longer context");
}

TEST(LatticeApi, NoteArgumentChecks) {
  Keys k;
  const Bytes note = ToBytes("n");
  // One byte short of a public key.
  EXPECT_NE(Seal(ByteSpan(k.pk).first(1183), note, {}).rc, XOLUN_OK);
  // A public key with a coefficient of q fails the modulus check.
  std::array<uint8_t, 1184> bad = k.pk;
  // Coefficients take 12 bits each, two to every three bytes. Setting byte 3 and the low half of
  // byte 4 makes the third one 0xFFF = 4095, above the modulus 3329.
  bad[3] = 0xFF;
  bad[4] = uint8_t(bad[4] | 0x0F);
  Sealed s = Seal(bad, note, {});
  EXPECT_EQ(s.rc, XOLUN_ERR_BAD_PUBLIC_KEY);
  EXPECT_TRUE(s.kem.empty() && s.payload.empty());
  uint8_t ct[1088], ss[32];
  // The bare KEM call must refuse the same key with the same code as note sealing.
  EXPECT_EQ(xolun_kem_encapsulate(bad.data(), ct, ss), XOLUN_ERR_BAD_PUBLIC_KEY);

  Sealed good = Seal(k.pk, note, {});
  EXPECT_NE(Open(ByteSpan(k.sk).first(63), good.kem, good.payload, {}).first, XOLUN_OK);
  EXPECT_NE(Open(k.sk, ByteSpan(good.kem).first(1087), good.payload, {}).first, XOLUN_OK);
  XolunByteBuffer out{};
  // The length says 64 but the pointer is null, so the pointer has to be checked on its own.
  EXPECT_EQ(xolun_decrypt_note_ml_kem_768_aead_v1(nullptr, 64, good.kem.data(), 1088, good.payload.data(),
                                                  good.payload.size(), nullptr, 0, &out),
            XOLUN_ERR_NULL_ARGUMENT);
  // The null note is fine because its length is zero; the missing buffer for the KEM ciphertext is
  // what must be refused.
  EXPECT_EQ(xolun_encrypt_note_ml_kem_768_aead_v1(k.pk.data(), 1184, nullptr, 0, nullptr, 0, nullptr, &out),
            XOLUN_ERR_NULL_ARGUMENT);
}

TEST(LatticeApi, KemEntryPoints) {
  Keys k;
  uint8_t ct[1088], ss[32], ss2[32];
  ASSERT_EQ(xolun_kem_encapsulate(k.pk.data(), ct, ss), XOLUN_OK);
  ASSERT_EQ(xolun_kem_decapsulate(k.sk.data(), ct, ss2), XOLUN_OK);
  EXPECT_EQ(0, std::memcmp(ss, ss2, 32));
  // The seed form: the pair of a seed is the generated pair, also when seed and secret key share
  // their array.
  uint8_t pk[1184];
  // A copy, because the next call writes the secret key over its own input.
  std::array<uint8_t, 64> seed = k.sk;
  ASSERT_EQ(xolun_kem_keypair_from_seed(seed.data(), pk, seed.data()), XOLUN_OK);
  EXPECT_EQ(0, std::memcmp(pk, k.pk.data(), sizeof pk));
  // The array is unchanged after the call, so the 64-byte secret key is the seed itself.
  EXPECT_EQ(seed, k.sk);
  EXPECT_EQ(xolun_kem_encapsulate(nullptr, ct, ss), XOLUN_ERR_NULL_ARGUMENT);
  // Releasing an empty buffer must do nothing. Take depends on this after calls that produced no
  // output.
  xolun_free_byte_buffer(XolunByteBuffer{nullptr, 0});
}

// Builds the set-up message, with the parameter set in field 3 as the one part that tests vary.
// The last number, 33554432 = 2^25, becomes the varint 80 80 80 10.
Bytes InitConfig(uint64_t parameter_set) {
  Bytes b;
  wire::protoAppendVarintField(b, 1, 1);
  wire::protoAppendVarintField(b, 2, 1);
  wire::protoAppendVarintField(b, 3, parameter_set);
  wire::protoAppendBytesField(b, 4, ToBytes("pqprod"));
  wire::protoAppendVarintField(b, 7, 33554432);
  return b;
}

// Builds a CRS message. Both seeds follow from one byte, the second being one higher, and the id
// sits in a nested message in field 6. A seed_len other than 32 gives a malformed first seed.
Bytes CrsConfig(uint8_t id, uint8_t seed, size_t seed_len = 32) {
  Bytes b;
  wire::protoAppendVarintField(b, 1, 1);
  wire::protoAppendVarintField(b, 2, 1);
  wire::protoAppendVarintField(b, 3, 19);
  wire::protoAppendBytesField(b, 4, Bytes(seed_len, seed));
  wire::protoAppendBytesField(b, 5, Bytes(32, uint8_t(seed + 1)));
  wire::protoAppendBytesField(b, 6, wire::protoBytesValue(Bytes(32, id)));
  return b;
}

// Runs either configuration call, as both have the same signature. The answer is parsed on failure
// too, because a refusal must also carry a readable message.
std::pair<uint32_t, Answer> Configure(uint32_t (*fn)(const uint8_t*, uint64_t, XolunByteBuffer*), const Bytes& cfg) {
  XolunByteBuffer out{};
  uint32_t rc = fn(cfg.empty() ? nullptr : cfg.data(), cfg.size(), &out);
  return {rc, Parse(Take(out))};
}

TEST(LatticeApi, ConfigurationMessagesAreParsed) {
  struct Case {
    const char* name;
    uint32_t (*fn)(const uint8_t*, uint64_t, XolunByteBuffer*);
    Bytes cfg;
    bool ok;
  };
  // The helpers write the layouts the verifier and the wallet send.
  ASSERT_EQ(HexEncode(InitConfig(19)), "0801100118132206707170726f643880808010");
  // Three varint fields of 2 bytes, two seeds of 34 and the nested id of 36 make 6 + 68 + 36 =
  // 110.
  ASSERT_EQ(CrsConfig(1, 2).size(), 110u);
  Bytes wrong_wire = InitConfig(19);
  // 0x1A is field 3 with a length-delimited type, so the old value 0x13 now reads as a length of
  // 19 while only 13 bytes follow.
  wrong_wire[4] = 0x1A;  // field 3 as bytes
  Bytes truncated = InitConfig(19);
  // Drops the last byte of the final varint, whose remaining bytes all announce another one to
  // come.
  truncated.pop_back();
  Bytes no_crs_id = CrsConfig(1, 2);
  // The id is the last field and takes 36 bytes, so this cut removes exactly that field and leaves
  // the rest well formed.
  no_crs_id.resize(no_crs_id.size() - 36);
  // The library keeps its configuration between calls, so the order of rows matters. Repeating the
  // same set-up is accepted, and CRS id 1 must have been loaded with its first seeds before the
  // row with other seeds can conflict with it.
  const Case cases[] = {
      {"init", xolun_init, InitConfig(19), true},
      {"init twice", xolun_init, InitConfig(19), true},
      {"init other parameter set", xolun_init, InitConfig(20), false},
      {"init empty", xolun_init, {}, false},
      {"init wrong wire type", xolun_init, wrong_wire, false},
      {"init truncated", xolun_init, truncated, false},
      {"crs", xolun_load_crs, CrsConfig(1, 2), true},
      {"crs again", xolun_load_crs, CrsConfig(1, 2), true},
      {"second crs", xolun_load_crs, CrsConfig(3, 4), true},
      {"crs id with other seeds", xolun_load_crs, CrsConfig(1, 9), false},
      {"crs short seed", xolun_load_crs, CrsConfig(5, 2, 31), false},
      {"crs without id", xolun_load_crs, no_crs_id, false},
  };
  for (const auto& c : cases) {
    auto [rc, answer] = Configure(c.fn, c.cfg);
    if (c.ok) {
      EXPECT_EQ(rc, XOLUN_OK) << c.name << ": " << answer.message;
      EXPECT_EQ(answer.status, XOLUN_STATUS_OK) << c.name;
    } else {
      EXPECT_NE(rc, XOLUN_OK) << c.name;
      // A refusal is told twice, as return code and as status in the message, and the two must
      // agree.
      EXPECT_EQ(answer.status, rc) << c.name;
      EXPECT_FALSE(answer.message.empty()) << c.name;
    }
  }
}

TEST(LatticeApi, SetUpWordsAndSelfTest) {
  // Global set-up may be repeated; later calls succeed just like the first.
  for (int i = 0; i < 3; ++i) EXPECT_EQ(xolun_global_init(), XOLUN_OK);
  EXPECT_EQ(xolun_set_runtime_mode(XOLUN_RUNTIME_MODE_PQPROD), XOLUN_OK);
  EXPECT_EQ(xolun_set_runtime_mode(100), XOLUN_OK);
  EXPECT_NE(xolun_set_runtime_mode(99), XOLUN_OK);
  // The refused mode 99 must leave the earlier setting of 100 in place.
  EXPECT_EQ(xolun_get_runtime_mode(), 100u);

  // Only the bits in the mask are checked: 22 and 23 here, then 0, 1, 5 and 7 for the next word.
  // Other bits may change freely.
  EXPECT_EQ(xolun_product_target_v19_rc1_status() & 0xC00000u, 0xC00000u);
  EXPECT_EQ(xolun_product_target_v20_rc1_status() & 0xA3u, 0xA3u);
  EXPECT_NE(xolun_v20_hidden_mlwe_logup_obrin_available(), 0u);
  // Being available and being available for production are separate answers, and production has to
  // stay at zero for both queries.
  EXPECT_EQ(xolun_v20_hidden_mlwe_logup_obrin_production_available(), 0u);
  EXPECT_EQ(xolun_v20_nextgen_production_available(), 0u);

  const std::string info = xolun_native_build_info();
  // Callers learn the limits of the proofs from this text, so these phrases must stay in it word
  // for word.
  EXPECT_NE(info.find("stand-in"), std::string::npos);
  EXPECT_NE(info.find("NOT zero-knowledge"), std::string::npos);
  EXPECT_NE(info.find("reveal amounts and the real ring member"), std::string::npos);
  EXPECT_NE(info.find("coinbase-created outputs are amount-unbound"), std::string::npos);
  // Comparing two char pointers with EXPECT_EQ compares the addresses, so this also fails if each
  // call returned a new copy of the text.
  EXPECT_EQ(xolun_native_build_info(), xolun_native_build_info());  // static text
  EXPECT_NE(std::string(xolun_native_capabilities_manifest_v19()), "");
  EXPECT_NE(std::string(xolun_native_capabilities_manifest_v20()), "");

  XolunByteBuffer out{};
  EXPECT_EQ(xolun_self_test(&out), XOLUN_OK);
  Answer a = Parse(Take(out));
  EXPECT_EQ(a.status, XOLUN_STATUS_OK);
  EXPECT_NE(a.message.find("ok"), std::string::npos);
}

// Empty inputs are passed as null. A caller that expects a failure passes rc_out; the others can
// tell from the size of the result.
Bytes Derive(const Bytes& seed, const Bytes& secret, uint32_t* rc_out = nullptr) {
  XolunByteBuffer out{};
  uint32_t rc = xolun_derive_membership_commitment_v19(seed.empty() ? nullptr : seed.data(), seed.size(),
                                                       secret.empty() ? nullptr : secret.data(), secret.size(), &out);
  if (rc_out != nullptr) *rc_out = rc;
  return Take(out);
}

// Derivation needs no set-up, is deterministic, and validation accepts exactly the library's form.
TEST(LatticeApi, MembershipCommitments) {
  const Bytes seed(32, 0x11), secret(2064, 0x01);
  const Bytes c = Derive(seed, secret);
  ASSERT_EQ(c.size(), 911u);
  // Three nested lengths: 8c07 is 908, which with its 3 leading bytes makes 911; 8907 is 905, the
  // inner message; 8407 is 900, the packed polynomial. Of those 900, 4 are header and 896 hold 256
  // coefficients of 28 bits.
  EXPECT_EQ(HexEncode(ByteSpan(c).first(11)), "0a8c070a890708011a8407");
  EXPECT_EQ(Derive(seed, secret), c);
  EXPECT_NE(Derive(Bytes(32, 0x12), secret), c);
  Bytes other_secret = secret;
  // Changes only the last byte, so the whole secret has to enter the commitment and not just its
  // beginning.
  other_secret.back() ^= 1;
  EXPECT_NE(Derive(seed, other_secret), c);
  EXPECT_EQ(xolun_validate_membership_commitment_v19(c.data(), c.size()), XOLUN_OK);

  struct Case {
    const char* name;
    size_t at;
    uint8_t xor_mask;
  };
  // Byte 11 starts the packed polynomial: its domain marker and three zero bytes, then 28-bit
  // coefficients; the first carries the format byte and the flags.
  const Case mutations[] = {
      {"container length prefix", 1, 0x01},
      {"polynomial domain", 7, 0x03},
      {"packed header", 12, 0x01},
      {"format byte", 15, 0x02},
      {"amount flag without an amount tag", 16, 0x01},
      {"coefficient above 27 bits", 18, 0x08},
  };
  for (const auto& m : mutations) {
    // Starts from the valid commitment each time, so a refusal is due to this one change.
    Bytes bad = c;
    bad[m.at] ^= m.xor_mask;
    EXPECT_NE(xolun_validate_membership_commitment_v19(bad.data(), bad.size()), XOLUN_OK) << m.name;
  }
  EXPECT_NE(xolun_validate_membership_commitment_v19(c.data(), c.size() - 1), XOLUN_OK);
  EXPECT_NE(xolun_validate_membership_commitment_v19(nullptr, 0), XOLUN_OK);

  uint32_t rc = 0;
  // 31 bytes is one short of the seed length; the empty secret below is refused with the same
  // code.
  EXPECT_TRUE(Derive(Bytes(31, 1), secret, &rc).empty());
  EXPECT_EQ(rc, XOLUN_ERR_BAD_LENGTH);
  EXPECT_TRUE(Derive(seed, {}, &rc).empty());
  EXPECT_EQ(rc, XOLUN_ERR_BAD_LENGTH);
  EXPECT_EQ(xolun_derive_membership_commitment_v19(seed.data(), 32, secret.data(), secret.size(), nullptr),
            XOLUN_ERR_NULL_ARGUMENT);
}

// Requests that do not read are answered with a code, and the code as status.
TEST(LatticeApi, ProofEntryPointsRefuseMalformedRequests) {
  // Read as protobuf, the first letter announces a length-delimited field and the second a length
  // of 101, far more than the text holds.
  const Bytes garbage = ToBytes("request");
  XolunByteBuffer out{};
  uint32_t rc = xolun_transfer_proof_gen(garbage.data(), garbage.size(), &out);
  EXPECT_EQ(rc, XOLUN_ERR_BAD_MESSAGE);
  Answer a = Parse(Take(out));
  EXPECT_EQ(a.status, rc);
  EXPECT_FALSE(a.message.empty());
  // The buffer can be used again because Take cleared it.
  EXPECT_EQ(xolun_verify_transfer_tx(garbage.data(), garbage.size(), &out), XOLUN_ERR_BAD_MESSAGE);
  EXPECT_EQ(Parse(Take(out)).status, XOLUN_ERR_BAD_MESSAGE);
  // Well-formed protobuf this time, so the refusal has to come from the missing field and not from
  // the parser.
  const Bytes no_version = {0x52, 0x00};  // {10: empty artifact} without field 1
  EXPECT_EQ(xolun_verify_transfer_tx(no_version.data(), no_version.size(), &out), XOLUN_ERR_BAD_MESSAGE);
  Take(out);
  EXPECT_EQ(xolun_verify_transfer_tx(garbage.data(), garbage.size(), nullptr), XOLUN_ERR_NULL_ARGUMENT);
}

// Set-up and note sealing from several threads at once.
TEST(LatticeApi, ConcurrentCalls) {
  // All threads share this pair and only read it.
  Keys k;
  std::vector<std::thread> threads;
  std::atomic<int> failures{0};
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 20; ++i) {
        if (xolun_global_init() != XOLUN_OK || xolun_set_runtime_mode(100) != XOLUN_OK) ++failures;
        // Each thread loads its own CRS id, 100 to 103, over and over with the same seeds. That
        // must keep succeeding while other threads add theirs, and these ids stay clear of the
        // ones the configuration test uses.
        if (Configure(xolun_load_crs, CrsConfig(uint8_t(100 + t), uint8_t(t))).first != XOLUN_OK) ++failures;
        const Bytes note(40, uint8_t(i));
        Sealed s = Seal(k.pk, note, ToBytes("ctx"));
        auto [rc, opened] = Open(k.sk, s.kem, s.payload, ToBytes("ctx"));
        // The threads only count failures; the single check happens after they are joined.
        if (s.rc != XOLUN_OK || rc != XOLUN_OK || opened != note) ++failures;
      }
    });
  }
  // The threads hold references to local variables, so all of them must end before this function
  // returns.
  for (auto& th : threads) th.join();
  EXPECT_EQ(failures.load(), 0);
}

std::string BinDir() {
  // An environment variable that is set but empty counts as unset, and the build's own path is
  // used instead.
  const char* dir = std::getenv("KWO_BIN_DIR");
  return dir && *dir ? std::string(dir) : ::kwo::testing::BinDir();
}

// Standard output of a tool run on a build product; fails the test when the tool fails.
std::string ToolOutput(const std::string& cmd) {
  // The command goes through the shell, and only its standard output is captured.
  FILE* p = popen(cmd.c_str(), "r");
  EXPECT_NE(p, nullptr) << cmd;
  if (p == nullptr) return {};
  std::string text;
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, p)) > 0) text.append(buf, n);
  // pclose returns the command's wait status, so a missing tool or file fails here and not merely
  // as empty text.
  EXPECT_EQ(pclose(p), 0) << cmd;
  return text;
}

// kwo records the library as a load-time dependency and looks for it beside itself first.
TEST(LatticeApi, KwoLoadsTheLibraryFromBesideItself) {
  const std::string dyn = ToolOutput("readelf -d " + BinDir() + "/kwo");
  EXPECT_NE(dyn.find("Shared library: [libxolun_lattice_phase2_ci.so]"), std::string::npos) << dyn;
  // Matches both the rpath and the runpath wording of readelf, and requires the program's own
  // directory to start the first entry.
  EXPECT_NE(dyn.find("path: [$ORIGIN"), std::string::npos) << dyn;
}

// The shared library exports the xolun_ interface and nothing else.
TEST(LatticeApi, ExportsOnlyTheInterface) {
  // Lists the dynamic symbols that the library itself defines, leaving out those it imports.
  const std::string text = ToolOutput("nm -D --defined-only " + BinDir() + "/libxolun_lattice_phase2_ci.so");
  ASSERT_FALSE(text.empty());
  std::set<std::string> names;
  std::istringstream lines(text);
  std::string line;
  while (std::getline(lines, line)) {
    // The symbol name is the text after the last space. Without a space, rfind gives npos and
    // adding 1 wraps to 0, so the whole line is taken.
    const std::string name = line.substr(line.rfind(' ') + 1);
    EXPECT_EQ(name.rfind("xolun_", 0), 0u) << "exported: " << name;
    names.insert(name);
  }
  // A change to the exported interface needs a matching change here. The sets are compared whole,
  // so a missing function fails the test just as an extra one does.
  const std::set<std::string> want = {
      "xolun_global_init", "xolun_set_runtime_mode", "xolun_get_runtime_mode", "xolun_init", "xolun_load_crs",
      "xolun_transfer_proof_gen", "xolun_verify_transfer_tx", "xolun_derive_membership_commitment_v19",
      "xolun_validate_membership_commitment_v19", "xolun_check_membership_opening_v19",
      "xolun_encrypt_note_ml_kem_768_aead_v1",
      "xolun_decrypt_note_ml_kem_768_aead_v1", "xolun_self_test", "xolun_native_build_info",
      "xolun_kem_generate_keypair", "xolun_kem_keypair_from_seed", "xolun_kem_encapsulate", "xolun_kem_decapsulate",
      "xolun_free_byte_buffer", "xolun_product_target_v19_rc1_status", "xolun_product_target_v20_rc1_status",
      "xolun_v20_hidden_mlwe_logup_obrin_available", "xolun_v20_hidden_mlwe_logup_obrin_production_available",
      "xolun_v20_nextgen_production_available", "xolun_native_capabilities_manifest_v19",
      "xolun_native_capabilities_manifest_v20"};
  EXPECT_EQ(names, want);
}

}  // namespace
}  // namespace kwo::lattice
