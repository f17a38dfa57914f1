// The Windows companion auto-updater of a running `kwo merchantd` with a release key made and used
// by `kwo companion-release`, over real HTTP; signatures are checked with the openssl tool.
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "base/base64.h"
#include "base/hex.h"
#include "product/support/http_call.h"
#include "product/support/merchantd_process.h"
#include "support/child_process.h"
#include "support/file_bytes.h"
#include "support/tempdir.h"

namespace kwo::product::testing {
namespace {

using ::kwo::testing::Put;
using ::kwo::testing::Sha256Hex;
using ::kwo::testing::Slurp;

namespace fs = std::filesystem;

// Takes a release through its whole life: a key is made, two files are signed, the service
// publishes them, and the openssl tool and Python confirm that statement, signature and embedded
// key belong together. The files must exist before signing, and the public key before the service
// starts. Replacing a signed file comes last, because the statement disappears from then on. A
// second test starts the service with unusable keys and expects it to exit.
constexpr const char* kManifest = "/api/v1/companion/updater-manifest";
constexpr const char* kZip = "/downloads/kwo-wallet-companion/windows-amd64/kwo_companion_autoupdater_windows_amd64.zip";

// Runs a program to its end; its exit code and standard output.
std::pair<int, std::string> RunProgram(const std::string& program, std::vector<std::string> args) {
  // Output is read to its end before the exit code is awaited; the other way round, a child that
  // fills the pipe would block and never exit.
  kwo::testing::ChildProcess p(program, std::move(args));
  EXPECT_TRUE(p.started()) << program;
  std::string out = p.ReadAll();
  return {p.WaitExitCode(), std::move(out)};
}

// The updater text inside the served ZIP (second entry), read back by Python's zipfile.
std::string UpdaterEntry(const std::string& zipPath) {
  // The entry is picked by position, so the order of files in the ZIP matters to this test. The
  // path travels as an argument, which spares quoting it inside the script.
  auto [rc, out] = RunProgram("/usr/bin/python3", {"-c",
                                            "import sys, zipfile\n"
                                            "z = zipfile.ZipFile(sys.argv[1])\n"
                                            "sys.stdout.write(z.read(z.infolist()[1]).decode())\n",
                                            zipPath});
  EXPECT_EQ(rc, 0);
  return out;
}

TEST(MerchantdUpdater, SignedReleaseEndToEnd) {
  kwo::testing::TempDir files;
  const std::string keys = files / "keys", companion = files / "companion";
  const std::string exe = companion + "/windows-amd64/kwo_windows_amd64_companion.exe";
  const std::string dll = companion + "/windows-amd64/xolun_lattice_phase2_ci.dll";
  // The two files differ in content, so their digests differ and a statement that swapped them
  // would fail below.
  Put(exe, std::string(90000, 'E') + "companion");
  Put(dll, std::string(40000, 'D') + "library");

  auto [genRC, genOut] = RunProgram("kwo", {"companion-release", "keygen", "-out", keys});
  ASSERT_EQ(genRC, 0) << genOut;
  struct stat st{};
  ASSERT_EQ(::stat((keys + "/release-key.pem").c_str(), &st), 0);
  // The mask drops the file type bits and leaves the permissions: the private key may be read and
  // written by its owner only.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  const std::string pub = keys + "/release-key.pub.pem";
  auto [bitsRC, bitsOut] = RunProgram("/usr/bin/openssl", {"pkey", "-pubin", "-in", pub, "-noout", "-text"});
  EXPECT_EQ(bitsRC, 0);
  EXPECT_NE(bitsOut.find("3072 bit"), std::string::npos) << bitsOut;
  // Signing takes the private key and the same directory the service later serves from. The
  // service itself is given only the public half.
  auto [signRC, signOut] = RunProgram("kwo", {"companion-release", "sign", "-key", keys + "/release-key.pem",
                                       "-download-dir", companion});
  ASSERT_EQ(signRC, 0) << signOut;

  MerchantdProcess p(Launch({"-companion-release-pubkey", pub}, {{"KWO_COMPANION_DOWNLOAD_DIR", companion}}));
  ASSERT_TRUE(p.WaitListening()) << p.Output();

  // Platform table and the public base URL (no -app-url: the listen address).
  for (const char* q : {"", "?platform=windows", "?platform=win", "?platform=WINDOWS-X64"})
    EXPECT_EQ(HttpCall("GET", p.URL(std::string(kManifest) + q)).status, 200) << q;
  auto refused = HttpCall("GET", p.URL(std::string(kManifest) + "?platform=linux"));
  EXPECT_EQ(refused.status, 400);
  EXPECT_EQ(refused.JSON()["error"], "auto-updater shell currently supports windows-amd64 only");

  auto m = HttpCall("GET", p.URL(kManifest));
  ASSERT_EQ(m.status, 200) << m.body;
  const auto manifest = m.JSON();
  EXPECT_NE(manifest["one_line_windows_install_command"].get<std::string>().find(
                "'http://" + p.addr() + "/api/v1/companion/bootstrap.ps1?r1c2u='"),
            std::string::npos);
  // Checked first because the lookup below is on a const JSON value, where a missing key is
  // undefined behaviour instead of a null result.
  ASSERT_TRUE(manifest.contains("release_statement")) << m.body;
  const std::string statement = manifest["release_statement"];
  // The digests are computed again from the files on disk. Including the line break in the search
  // makes sure that nothing follows the digest on its line.
  EXPECT_NE(statement.find("companion_exe_sha256=" + Sha256Hex(Slurp(exe)) + "\n"), std::string::npos) << statement;
  EXPECT_NE(statement.find("runtime_dll_sha256=" + Sha256Hex(Slurp(dll)) + "\n"), std::string::npos) << statement;
  auto sig = Base64Decode(manifest["release_signature_b64"].get<std::string>());
  ASSERT_TRUE(sig);
  // Written exactly as received: one added line break would change the signed bytes and the
  // verification would fail.
  Put(files / "statement.txt", statement);
  // The tool expects the raw signature, so the decoded bytes are stored and not the base64 text.
  Put(files / "statement.sig", std::string(sig->begin(), sig->end()));
  auto [verifyRC, verifyOut] = RunProgram("/usr/bin/openssl", {"dgst", "-sha256", "-verify", pub, "-signature",
                                                        files / "statement.sig", files / "statement.txt"});
  EXPECT_EQ(verifyRC, 0) << verifyOut;
  EXPECT_NE(verifyOut.find("Verified OK"), std::string::npos) << verifyOut;

  // The served updater carries the key's modulus, as the openssl tool reads it.
  auto zip = HttpCall("GET", p.URL(kZip));
  ASSERT_EQ(zip.status, 200) << zip.body;
  EXPECT_EQ(zip.Header("X-KWO-Auto-Updater-ZIP-SHA256"), Sha256Hex(zip.body));
  // A second download must give identical bytes, so a digest noted from one answer holds for the
  // next. Comparing inside EXPECT_TRUE keeps binary data out of the failure output.
  EXPECT_TRUE(HttpCall("GET", p.URL(kZip)).body == zip.body);
  EXPECT_EQ(HttpCall("POST", p.URL(kZip)).status, 405);
  Put(files / "got.zip", zip.body);
  auto [modRC, modOut] = RunProgram("/usr/bin/openssl", {"rsa", "-pubin", "-in", pub, "-noout", "-modulus"});
  ASSERT_EQ(modRC, 0);
  ASSERT_TRUE(modOut.starts_with("Modulus="));
  // The prefix is 8 characters long and the line break must not reach the hex decoder. For
  // "Modulus=AB12\n" the break is at 12, and 12 - 8 = 4 characters remain.
  auto modulus = HexDecode(std::string_view(modOut).substr(8, modOut.find('\n') - 8));
  ASSERT_TRUE(modulus);
  // The updater holds the modulus as base64 inside XML, so the hex from the tool is turned into
  // bytes and encoded again before searching.
  EXPECT_NE(UpdaterEntry(files / "got.zip").find("<Modulus>" + Base64Encode(*modulus) + "</Modulus>"),
            std::string::npos);

  // A program replaced after signing is no longer covered.
  Put(exe, std::string(90000, 'E') + "companion, rebuilt");
  // The service was not restarted, so it has to notice the changed file by itself. It then drops
  // the statement from the manifest instead of serving one that no longer fits.
  EXPECT_FALSE(HttpCall("GET", p.URL(kManifest)).JSON().contains("release_statement"));
  EXPECT_EQ(p.Terminate(), 0);
}

// A pinned key the updater could not rely on stops the start.
TEST(MerchantdUpdater, WeakOrWrongReleaseKeyRefusedAtStart) {
  kwo::testing::TempDir files;
  const std::string weak = files / "weak.pem", weakPub = files / "weak.pub.pem";
  ASSERT_EQ(RunProgram("/usr/bin/openssl", {"genpkey", "-algorithm", "RSA", "-pkeyopt", "rsa_keygen_bits:2048", "-out", weak})
                .first,
            0);
  ASSERT_EQ(RunProgram("/usr/bin/openssl", {"pkey", "-in", weak, "-pubout", "-out", weakPub}).first, 0);
  // The option takes either a path or the PEM text itself: the first two cases pass the same
  // 2048-bit key both ways and expect the same message. The third has PEM framing around text that
  // is no key. For the missing file only the option's name is expected, not the wording of the
  // cause.
  struct Case {
    std::string value, wantText;
  } cases[] = {
      {weakPub, "companion release key is smaller than 3072 bits (got 2048)"},
      {Slurp(weakPub), "companion release key is smaller than 3072 bits (got 2048)"},
      {"-----BEGIN PUBLIC KEY-----\nnot a key\n-----END PUBLIC KEY-----\n",
       "companion release key is not an RSA public key"},
      {files / "missing.pem", "-companion-release-pubkey: "},
  };
  for (const Case& c : cases) {
    MerchantdProcess p(Launch({"-companion-release-pubkey", c.value}));
    // The process is expected to end by itself, so the test waits for the exit and not for the
    // listening line. Reading the output afterwards gives the complete text.
    EXPECT_EQ(p.Wait(), 1) << c.value;
    const std::string out = p.Output();
    EXPECT_NE(out.find("merchantd error: -companion-release-pubkey: "), std::string::npos) << out;
    EXPECT_NE(out.find(c.wantText), std::string::npos) << out;
    EXPECT_EQ(out.find("merchantd listening"), std::string::npos) << out;
  }
}

}  // namespace
}  // namespace kwo::product::testing
