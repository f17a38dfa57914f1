// The workspace export file: sealing and opening with its checks in order, the omit rules of
// both records, file names, and the key derivation against published vectors.
#include <gtest/gtest.h>

#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "support/build_paths.h"
#include "base/base64.h"
#include "base/hex.h"
#include "base/strings.h"
#include "product/store/workspace_export.h"
#include "support/vectors.h"

namespace kwo::product::store {
namespace {

// Kept without padding, while build() passes it with a space on either side, so comparing
// p->APIKey with kKey also shows that the outer spaces are gone.
const std::string kKey = "kwolive_0123456789abcdef0123456789abcdef0123456789abcdef";

class WorkspaceExport : public ::testing::Test {
 protected:
  Merchant merchant{"mrc_1", "Shop A", "active", {}, {}};
  std::vector<WalletRecord> wallets{{"wal_1", "mrc_1", "Main", "/w/1", "kwo1addr", "non_custodial", "ready", {}, {}}};

  // The default password and label carry outer spaces, so a test that takes them also exercises
  // trimming: it can open the file with "password" and reads the label back as "Daily".
  WorkspaceExportFile build(std::string_view password = "  password  ", std::string_view label = " Daily ",
                            bool withWallets = true) {
    auto f = buildWorkspaceExportFile(" " + kKey + " ", &merchant,
                                      withWallets ? std::span<const WalletRecord>(wallets)
                                                  : std::span<const WalletRecord>(),
                                      password, label);
    EXPECT_TRUE(f.has_value()) << f.error().message();
    return *f;
  }

  // Folds success into the text "ok", so one string comparison covers both outcomes. Taking a
  // pointer lets a test pass nullptr as well.
  static std::string errorOf(const WorkspaceExportFile* f, std::string_view password) {
    auto r = decryptWorkspaceExportFile(f, password);
    return r ? std::string("ok") : r.error().message();
  }
};

TEST_F(WorkspaceExport, PasswordIsTrimmedAndCountedInBytes) {
  // Nine characters as typed but seven once trimmed, so the refusal shows that the spaces are
  // removed before the length is checked.
  EXPECT_EQ(buildWorkspaceExportFile(kKey, &merchant, {}, " 1234567 ", "").error().message(),
            "workspace file password must be at least 8 characters");
  // Four two-byte UTF-8 letters make eight bytes but four characters, and acceptance shows that
  // the minimum of 8 is counted in bytes.
  EXPECT_TRUE(buildWorkspaceExportFile(kKey, &merchant, {}, "\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9", ""));
  EXPECT_EQ(buildWorkspaceExportFile(kKey, nullptr, {}, "password", "").error().message(), "merchant required");
  EXPECT_EQ(buildWorkspaceExportFile("  ", &merchant, {}, "password", "").error().message(),
            "workspace api key missing");

  const WorkspaceExportFile f = build("  password  ");
  // The file was sealed with the padded password, so these three open it only if sealing and
  // opening trim alike. The tab shows that trimming covers more than spaces.
  for (const char* pw : {"password", "  password  ", "\tpassword"}) {
    auto p = decryptWorkspaceExportFile(&f, pw);
    ASSERT_TRUE(p.has_value()) << p.error().message();
    EXPECT_EQ(p->APIKey, kKey);
    EXPECT_EQ(p->Merchant.ID, "mrc_1");
    ASSERT_EQ(p->Wallets.size(), 1u);
    EXPECT_EQ(p->Wallets[0].Address, "kwo1addr");
  }
  // AES-GCM reports the same failed tag check for a wrong key as for altered data, so one message
  // has to cover both.
  EXPECT_EQ(errorOf(&f, "password1"), "workspace file password incorrect or file corrupted");
}

TEST_F(WorkspaceExport, EmptyWalletsAndLabelAreLeftOut) {
  const WorkspaceExportFile f = build("password", "  ", false);
  const json::Value outer = WorkspaceExportFileJSON(f);
  EXPECT_FALSE(outer.contains("wallets"));
  EXPECT_FALSE(outer.contains("label"));
  // The iteration count travels in the file because the reader must repeat the derivation with the
  // same number.
  EXPECT_EQ(outer["encryption"]["iterations"], 210000);
  EXPECT_EQ(Base64Decode(f.Encryption.SaltB64)->size(), 16u);
  EXPECT_EQ(Base64Decode(f.Encryption.NonceB64)->size(), 12u);
  auto p = decryptWorkspaceExportFile(&f, "password");
  ASSERT_TRUE(p.has_value());
  const json::Value inner = WorkspaceExportPlaintextJSON(*p);
  EXPECT_FALSE(inner.contains("wallets"));
  EXPECT_TRUE(inner.contains("note"));

  // Fresh salt and nonce on every export.
  const WorkspaceExportFile g = build("password", "  ", false);
  // Password and content equal those of f, so a difference can come only from fresh random values.
  // A new salt gives a new key, and a GCM nonce must not repeat under one key.
  EXPECT_NE(f.Encryption.SaltB64, g.Encryption.SaltB64);
  EXPECT_NE(f.Encryption.NonceB64, g.Encryption.NonceB64);

  // The outer document survives its own JSON text.
  auto back = ParseWorkspaceExportFile(json::Marshal(WorkspaceExportFileJSON(build())));
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(errorOf(&*back, "password"), "ok");
  EXPECT_EQ(back->Label, "Daily");
}

TEST_F(WorkspaceExport, ChecksComeInOrderWithTheirTexts) {
  const WorkspaceExportFile good = build("password");
  struct Case {
    const char* name;
    void (*change)(WorkspaceExportFile&);
    const char* password;
    std::string want;
  };
  // Some cases break two things at once, so the expected text tells which check runs first. The
  // salt case empties the nonce too and still reports the salt; the ciphertext case sets 1
  // iteration and still reports the ciphertext. The two byte cases write 'B' over an 'A' and 'A'
  // over anything else, so the text really changes yet stays valid Base64, and the failure comes
  // from decryption.
  const Case cases[] = {
      {"version", [](WorkspaceExportFile& f) { f.Version = " v0 "; }, "password",
       "unsupported workspace export version: v0"},
      {"type", [](WorkspaceExportFile& f) { f.Type = "x"; f.Encryption.KDFAlgorithm = "x"; }, "password",
       "invalid workspace export type"},
      {"password", [](WorkspaceExportFile& f) { f.Encryption.KDFAlgorithm = "x"; }, "   ",
       "workspace file password required"},
      {"kdf", [](WorkspaceExportFile& f) { f.Encryption.KDFAlgorithm = "scrypt"; f.Encryption.SaltB64 = "!"; },
       "password", "unsupported workspace export kdf"},
      {"cipher", [](WorkspaceExportFile& f) { f.Encryption.CipherAlgorithm = "AES-128-GCM"; }, "password",
       "unsupported workspace export cipher"},
      {"salt", [](WorkspaceExportFile& f) { f.Encryption.SaltB64 = ""; f.Encryption.NonceB64 = ""; }, "password",
       "invalid workspace export salt"},
      {"nonce", [](WorkspaceExportFile& f) { f.Encryption.NonceB64 = Base64Encode(AsBytes("short")); }, "password",
       "invalid workspace export nonce"},
      {"ciphertext", [](WorkspaceExportFile& f) { f.Ciphertext = "***"; f.Encryption.Iterations = 1; }, "password",
       "invalid workspace export ciphertext"},
      {"low iterations", [](WorkspaceExportFile& f) { f.Encryption.Iterations = 9999; }, "password",
       "invalid workspace export iterations"},
      {"huge iterations", [](WorkspaceExportFile& f) { f.Encryption.Iterations = 10000001; }, "password",
       "invalid workspace export iterations"},
      {"merchant id", [](WorkspaceExportFile& f) { f.Merchant.ID = "mrc_2"; }, "password",
       "workspace file password incorrect or file corrupted"},
      {"nonce byte", [](WorkspaceExportFile& f) { f.Encryption.NonceB64[0] = f.Encryption.NonceB64[0] == 'A' ? 'B' : 'A'; },
       "password", "workspace file password incorrect or file corrupted"},
      {"ciphertext byte", [](WorkspaceExportFile& f) { f.Ciphertext[3] = f.Ciphertext[3] == 'A' ? 'B' : 'A'; },
       "password", "workspace file password incorrect or file corrupted"},
      {"lower-case names", [](WorkspaceExportFile& f) {
         // Spaces and letter case in this name are ignored and the file still decrypts, so the raw
         // spelling cannot be part of the authenticated data.
         f.Encryption.KDFAlgorithm = " pbkdf2-hmac-sha256 ";
         f.Encryption.CipherAlgorithm = "aes-256-gcm";
       }, "password", "ok"},
  };
  for (const Case& c : cases) {
    // A fresh copy keeps one case's damage from reaching the next.
    WorkspaceExportFile f = good;
    c.change(f);
    EXPECT_EQ(errorOf(&f, c.password), c.want) << c.name;
  }
  EXPECT_EQ(errorOf(nullptr, "password"), "workspace export package missing");
}

TEST_F(WorkspaceExport, IterationBoundsHoldForFilesWrittenElsewhere) {
  // A file sealed at 10,000 iterations (the lowest accepted) opens; the count is the file's own.
  auto low = buildWorkspaceExportFileAt(kKey, &merchant, wallets, "password", "", 10000);
  ASSERT_TRUE(low.has_value());
  EXPECT_EQ(low->Encryption.Iterations, 10000);
  // Had opening used the 210000 of ordinary exports, it would derive another key and fail, so "ok"
  // shows that the stored count is used. Together with the refused 9999 above, this pins the lower
  // bound exactly.
  EXPECT_EQ(errorOf(&*low, "password"), "ok");
}

// Seed files sealed by an independent AES-GCM and PBKDF2 implementation open here the same way.
TEST(WorkspaceExportSeeds, IndependentlySealedFilesOpen) {
  struct Case {
    const char* file;
    const char* want;
  };
  for (const Case& c : {Case{"valid_10000", "ok"}, Case{"lower_case_algorithms", "ok"},
                        Case{"tampered_nonce", "workspace file password incorrect or file corrupted"},
                        Case{"iterations_9999", "invalid workspace export iterations"}}) {
    std::ifstream in(::kwo::testing::SourceDir() + "/fuzz/corpus/workspace_export/" + c.file);
    std::stringstream text;
    text << in.rdbuf();
    auto f = ParseWorkspaceExportFile(text.str());
    // Parsing must succeed even for the damaged seeds: the altered nonce and the 9999 iterations
    // are refused by decryption, not by the parser.
    ASSERT_TRUE(f.has_value()) << c.file;
    auto p = decryptWorkspaceExportFile(&*f, "fuzz-password");
    EXPECT_EQ(p ? std::string("ok") : p.error().message(), c.want) << c.file;
  }
}

TEST(WorkspaceFilename, NamesAreSanitisedAndStamped) {
  Merchant m{"mrc_1", "Shop A", "active", {}, {}};
  const std::string name = suggestedWorkspaceExportFilename(&m, "Daily");
  // Just the shape of the stamp is checked, eight digits then six, because its value moves with
  // the clock. "Shop A" and "Daily" become shop-a-daily.
  EXPECT_TRUE(std::regex_match(name, std::regex(R"(shop-a-daily-\d{8}-\d{6}\.kwows\.json)"))) << name;
  Merchant symbols{"MRC_9", "!!! ***", "active", {}, {}};
  // This merchant name has no usable character and sanitises to nothing, so the lower-cased ID
  // takes its place.
  EXPECT_TRUE(suggestedWorkspaceExportFilename(&symbols, "").starts_with("mrc_9-"));
  EXPECT_TRUE(suggestedWorkspaceExportFilename(nullptr, "").starts_with("workspace-"));
  EXPECT_EQ(sanitizeWorkspaceFilename(std::string(60, 'a')), std::string(48, 'a'));
  // The input is 49 characters long. Cutting it to 48 leaves a final dash, which goes too, giving
  // 47 letters, so the end must be trimmed after the cut.
  EXPECT_EQ(sanitizeWorkspaceFilename(std::string(47, 'a') + "-b"), std::string(47, 'a'));
  EXPECT_EQ(sanitizeWorkspaceFilename("  ._Big  Shop!!_. "), "big-shop");
}

TEST(Pbkdf2, MatchesPublishedVectorsAndZeroIterationsCountAsOne) {
  const auto doc = kwo::testing::LoadVectors("hkdf_pbkdf2_sha256.json");
  // Without this check an empty list would skip the loop, and the vector comparison would pass
  // having compared nothing.
  ASSERT_TRUE(doc.contains("pbkdf2_hmac_sha256") && !doc["pbkdf2_hmac_sha256"].empty());
  for (const auto& v : doc["pbkdf2_hmac_sha256"]) {
    const auto password = HexDecode(v.at("password_hex").get<std::string>());
    const auto salt = HexDecode(v.at("salt_hex").get<std::string>());
    ASSERT_TRUE(password && salt) << v.dump();
    const Bytes key = pbkdf2SHA256(*password, *salt, v.at("iterations").get<int>(), v.at("dkLen").get<size_t>());
    EXPECT_EQ(HexEncode(key), v.at("dk").get<std::string>()) << v.dump();
  }
  // Zero, and below it a negative count, give the one-iteration key instead of being refused.
  EXPECT_EQ(pbkdf2SHA256(AsBytes("password"), AsBytes("salt"), 0, 32),
            pbkdf2SHA256(AsBytes("password"), AsBytes("salt"), 1, 32));
  EXPECT_EQ(pbkdf2SHA256(AsBytes("password"), AsBytes("salt"), -3, 32),
            pbkdf2SHA256(AsBytes("password"), AsBytes("salt"), 1, 32));
}

}  // namespace
}  // namespace kwo::product::store
