// The Windows companion auto-updater routes of the front, over real HTTP: the manifest, the
// updater ZIP, the bootstrap script on its three paths, the served PowerShell texts (golden files
// and the steps each must carry), the release signature members and the signing helpers.
#include "support/build_paths.h"
#include "product/web/companion_updater.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <vector>
#include <nlohmann/json.hpp>
#include <sstream>

#include "base/base64.h"
#include "base/console.h"
#include "product/service/public.h"
#include "product/support/front_harness.h"
#include "product/support/http_call.h"
#include "product/web/public_base_url.h"
#include "product/web/release_signing.h"
#include "support/child_process.h"
#include "support/file_bytes.h"
#include "support/tempdir.h"

namespace kwo::product::web {
namespace {

using ::kwo::testing::Put;
using ::kwo::testing::Sha256Hex;
using ::kwo::testing::Slurp;

namespace fs = std::filesystem;
using Json = nlohmann::json;
using product::testing::FrontHarness;
using product::testing::FrontHarnessOptions;
using product::testing::HttpReply;

constexpr std::string_view kUpdaterManifest = "/api/v1/companion/updater-manifest";
constexpr std::string_view kZip = "/downloads/kwo-wallet-companion/windows-amd64/kwo_companion_autoupdater_windows_amd64.zip";
// The three paths are expected to answer with the same script. Index 0 is also the copy compared
// with the bootstrap member inside the ZIP.
constexpr std::string_view kBootstrapPaths[] = {
    "/api/v1/companion/bootstrap.ps1", "/install-kwo-companion.ps1",
    "/downloads/kwo-wallet-companion/windows-amd64/install-kwo-companion-bootstrap.ps1"};
// The golden scripts have this address written into them, so changing it means changing those
// files too.
const std::string kBase = "http://198.18.0.1:8390";
const std::string kGoldenDir = ::kwo::testing::SourceDir() + "/tests/product/web/testdata/companion-updater";

// The golden updater script holds this key in its XML form, so a new key file needs a new golden
// updater as well.
std::string TestPublicKey() { return Slurp(kGoldenDir + "/release-key.pub.pem"); }

std::string BioText(BIO* b) {
  char* p = nullptr;
  // BIO_get_mem_data hands out a pointer into the BIO's own buffer. The text must be copied into a
  // string before the caller frees the BIO.
  const long n = BIO_get_mem_data(b, &p);
  return std::string(p, size_t(n));
}

// An RSA key of the given size as PEM texts, made with the library directly.
ReleaseKeyPair RsaKey(int bits) {
  // The call is variadic: for "RSA" it reads a size_t from the argument list. The cast is
  // therefore required, because a plain int has another width on 64-bit platforms.
  EVP_PKEY* k = EVP_PKEY_Q_keygen(nullptr, nullptr, "RSA", size_t(bits));
  BIO* priv = BIO_new(BIO_s_mem());
  BIO* pub = BIO_new(BIO_s_mem());
  // No cipher and no passphrase are given, so the private key is written as unencrypted PEM and
  // can be handed straight to the signing helper.
  PEM_write_bio_PrivateKey(priv, k, nullptr, nullptr, 0, nullptr, nullptr);
  PEM_write_bio_PUBKEY(pub, k);
  ReleaseKeyPair out{BioText(priv), BioText(pub)};
  BIO_free(priv);
  BIO_free(pub);
  EVP_PKEY_free(k);
  return out;
}

// What Python's zipfile makes of an archive: names, methods, modes, dates and contents.
Json ReadZip(const std::string& path) {
  // The contents travel as base64 because JSON strings cannot hold raw program bytes. testzip()
  // gives None, which becomes JSON null, when each member's checksum matches. The upper 16 bits of
  // external_attr hold the Unix mode.
  static const char* kScript = R"(
import base64, json, sys, zipfile
z = zipfile.ZipFile(sys.argv[1])
out = {"bad": z.testzip(), "members": []}
for i in z.infolist():
    out["members"].append({"name": i.filename, "method": i.compress_type, "mode": i.external_attr >> 16,
        "date": list(i.date_time), "made_by": i.create_system, "b64": base64.b64encode(z.read(i)).decode()})
print(json.dumps(out))
)";
  kwo::testing::ChildProcess py("/usr/bin/python3", {"-c", kScript, path});
  EXPECT_TRUE(py.started());
  // The output is read to its end before the wait. For the installed test files it is well over
  // 100 KB of base64, and a child blocked on a full pipe would not exit.
  const std::string out = py.ReadAll();
  EXPECT_EQ(py.WaitExitCode(), 0) << out;
  // With exceptions turned off, unreadable output gives a discarded value instead of a throw. The
  // is_object() check in ZipMembers then reports it.
  return Json::parse(out, nullptr, false);
}

std::string MemberBytes(const Json& member) {
  // A member that does not decode gives an empty string, so a comparison with the expected
  // non-empty bytes fails instead of dereferencing an empty result.
  auto b = Base64Decode(member["b64"].get<std::string>());
  return b ? std::string(b->begin(), b->end()) : std::string();
}

// Each test gets its own download directory and a real front that already runs when the body
// starts. Files are put in place afterwards and are still found, so tests may add, replace or
// break them between requests without a restart.
class CompanionUpdater : public ::testing::Test {
 protected:
  // The directory must be in the environment before the front is built. The overwrite flag matters
  // because each test has its own temporary directory, and a value left by an earlier test would
  // otherwise stay in force.
  void SetUp() override {
    ::setenv("KWO_COMPANION_DOWNLOAD_DIR", companionDir_.c_str(), 1);
    StartFront(TestPublicKey());
  }

  // Starts a front with the given pinned key, and can be called again within a test to change that
  // key. The running front is destroyed first, so two of them never exist side by side.
  void StartFront(const std::string& pubKey) {
    h_.reset();
    FrontHarnessOptions o;
    o.configure = [pubKey](service::Config& c) {
      // The added slash makes the front do the trimming: the expected commands and golden scripts
      // hold the base URL without it.
      c.AppURL = kBase + "/";
      c.CompanionReleasePubKey = pubKey;
    };
    h_ = std::make_unique<FrontHarness>(o);
    ASSERT_TRUE(h_->ok());
  }

  std::string winDir() const { return companionDir_ + "/windows-amd64"; }
  std::string exePath() const { return winDir() + "/kwo_windows_amd64_companion.exe"; }
  std::string dllPath() const { return winDir() + "/xolun_lattice_phase2_ci.dll"; }
  std::string sigPath() const { return winDir() + "/companion-release-signature.json"; }

  // Writes the two binaries but no signature file, so a manifest read after this alone carries no
  // signature members. The contents differ, which keeps a swapped file or digest from going
  // unnoticed.
  void Install() {
    Put(exePath(), std::string(70000, 'E') + "companion program");
    Put(dllPath(), std::string(30000, 'D') + "runtime library");
  }

  HttpReply Do(const std::string& method, std::string_view path) { return h_->Do(method, std::string(path)); }

  // The served ZIP's members, read back by Python's zipfile.
  Json ZipMembers(const HttpReply& r) {
    // The copy lies beside the download directory, not in it, so it cannot be taken for a served
    // file. A later call overwrites it.
    const std::string path = dir_ / "got.zip";
    Put(path, r.body);
    Json z = ReadZip(path);
    EXPECT_TRUE(z.is_object() && z["bad"].is_null());
    return z["members"];
  }

  // Order matters here: companionDir_ is built from dir_, so dir_ must be declared first.
  // Destruction runs backwards, which stops the front before its directory is removed.
  kwo::testing::TempDir dir_;
  std::string companionDir_ = dir_ / "companion";
  std::unique_ptr<FrontHarness> h_;
};

TEST(PublicBaseURL, OperatorURLElseTheListenAddress) {
  struct Case {
    std::string appURL, http, want;
  } cases[] = {
      {"https://wallet.example/", "127.0.0.1:8390", "https://wallet.example"},
      {" https://wallet.example/base// ", "127.0.0.1:8390", "https://wallet.example/base"},
      {"https://wallet.example", "0.0.0.0:8390", "https://wallet.example"},
      {"", "127.0.0.1:8390", "http://127.0.0.1:8390"},
      {"  ", "198.18.0.1:8390", "http://198.18.0.1:8390"},
      {"/", "127.0.0.1:9000", "http://127.0.0.1:9000"},
  };
  for (const Case& c : cases) EXPECT_EQ(publicBaseURL(c.appURL, c.http), c.want) << c.appURL;
}

TEST(PublicBaseURL, WebOriginOfTheServedPage) {
  // What a browser sends as Origin for a page under the base URL: the companion start commands
  // allow exactly this.
  struct Case {
    // An origin is scheme, host and port, so path and query are dropped, and scheme and host come
    // out in lower case. The scheme's default port goes too: 443 under https and 80 under http
    // vanish, while 8443 stays. An IPv6 host keeps its brackets.
    std::string base, origin;
  } cases[] = {
      {"http://198.18.0.1:8390", "http://198.18.0.1:8390"},
      {"https://Wallet.Example/base", "https://wallet.example"},
      {"https://wallet.example:443", "https://wallet.example"},
      {"http://wallet.example:80/", "http://wallet.example"},
      {"https://wallet.example:8443?x=1", "https://wallet.example:8443"},
      {"HTTP://[::1]:8390", "http://[::1]:8390"},
  };
  for (const Case& c : cases) EXPECT_EQ(webOriginOf(c.base), c.origin) << c.base;
  // The second argument is a base URL, not a finished origin: its trailing slash must not reach
  // the -web-origins value.
  EXPECT_EQ(withWebOrigin("kwo client-scannerd -listen 127.0.0.1:28999", "https://wallet.example/"),
            "kwo client-scannerd -listen 127.0.0.1:28999 -web-origins https://wallet.example");
}

TEST_F(CompanionUpdater, ManifestPlatforms) {
  Install();
  // A missing and an empty platform both mean Windows, and the accepted aliases are
  // case-insensitive. Each accepted spelling is answered with the one canonical name,
  // windows-amd64; another system gets 400, not a manifest for the wrong machine.
  struct Case {
    std::string query;
    long status;
  } cases[] = {{"", 200}, {"?platform=", 200}, {"?platform=windows", 200}, {"?platform=win", 200},
               {"?platform=WINDOWS-X64", 200}, {"?platform=linux", 400}, {"?platform=mac", 400}};
  for (const Case& c : cases) {
    auto r = Do("GET", std::string(kUpdaterManifest) + c.query);
    EXPECT_EQ(r.status, c.status) << c.query << " " << r.body;
    if (c.status == 200) {
      EXPECT_EQ(r.JSON()["platform"], "windows-amd64") << c.query;
    } else {
      EXPECT_EQ(r.JSON()["error"], "auto-updater shell currently supports windows-amd64 only") << c.query;
    }
  }
}

TEST_F(CompanionUpdater, ManifestAsReceived) {
  Install();
  auto r = Do("GET", kUpdaterManifest);
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.Header("Cache-Control"), "no-store, no-cache, must-revalidate, proxy-revalidate");
  const Json m = r.JSON();
  // The walk covers the keys actually received, so a newly added marker member fails here even
  // though no line below names it.
  for (const auto& [key, value] : m.items()) {
    EXPECT_TRUE(key.find("marker") == std::string::npos || key == "single_current_release_marker") << key;
  }
  EXPECT_EQ(m["ok"], true);
  EXPECT_EQ(m["version"], std::string(service::kCurrentReleaseID));
  EXPECT_EQ(m["current_release"], std::string(service::kCurrentReleaseID));
  // The digests are worked out from the files on disk, so the manifest must describe the very
  // bytes that are installed.
  EXPECT_EQ(m["companion_exe_sha256"], Sha256Hex(Slurp(exePath())));
  EXPECT_EQ(m["runtime_dll_sha256"], Sha256Hex(Slurp(dllPath())));
  EXPECT_EQ(m["companion_filename"], "kwo_windows_amd64_companion.exe");
  EXPECT_EQ(m["runtime_dll_filename"], "xolun_lattice_phase2_ci.dll");
  EXPECT_EQ(m["windows_payload_zip_url"],
            "/downloads/kwo-wallet-companion/windows-amd64/kwo_wallet_companion_windows_amd64.zip");
  EXPECT_EQ(m["health_url"], "http://127.0.0.1:28999/health");
  EXPECT_EQ(m["listen"], "127.0.0.1:28999");
  EXPECT_EQ(m["check_every_hours"], 1);
  // The install command holds "r1c2u" and would otherwise reach clients as the release text.
  const std::string cmd = m["one_line_windows_install_command"];
  EXPECT_EQ(cmd, oneLineWindowsInstallCommand(kBase));
  // The equality above compares the helper with itself and would hold after a bad change to it.
  // These fragments pin what the command must contain: the address, the script name, the flags and
  // the stop on errors.
  for (const char* part : {"http://198.18.0.1:8390/api/v1/companion/bootstrap.ps1?r1c2u=", "kwo_companion_bootstrap_",
                           "-NoProfile -ExecutionPolicy Bypass -File", "-BaseUrl 'http://198.18.0.1:8390'",
                           "READY: KWO Companion updater installed.", "$ErrorActionPreference='Stop'"})
    EXPECT_NE(cmd.find(part), std::string::npos) << part;
  // The command is meant to be pasted as one line; a line feed inside it would split it into two
  // commands.
  EXPECT_EQ(cmd.find('\n'), std::string::npos);
  // Not exempt: it reaches clients as the current release text.
  EXPECT_EQ(m["frontend_cache_policy"], std::string(service::kCurrentReleaseID));
  // No signature file was installed, so the members must be absent altogether, not present and
  // empty.
  EXPECT_FALSE(m.contains("release_statement"));
  EXPECT_FALSE(m.contains("release_signature_b64"));
}

TEST_F(CompanionUpdater, MissingFilesAnswer404) {
  auto none = Do("GET", kUpdaterManifest);
  EXPECT_EQ(none.status, 404);
  // The locator's text carries a deploy marker, so the answer sanitiser hides it like every error
  // of that kind.
  EXPECT_EQ(none.JSON()["error"], std::string(service::kHiddenAuditDetailsText));
  // With the program in place, the search gets as far as the library. The error then names the
  // exact path expected, and the manifest and ZIP routes must agree on it.
  Put(exePath(), "program");
  const std::string want = "windows companion runtime dll not installed on relay: expected " + dllPath();
  for (std::string_view path : {kUpdaterManifest, kZip}) {
    auto r = Do("GET", path);
    EXPECT_EQ(r.status, 404) << path;
    EXPECT_EQ(r.JSON()["error"], want) << path;
  }
  fs::create_directories(dllPath());  // a directory in the library's place is no library
  EXPECT_EQ(Do("GET", kUpdaterManifest).JSON()["error"], want);
}

TEST_F(CompanionUpdater, MethodsOtherThanServedAre405) {
  Install();
  // HEAD is listed for the manifest alone: the ZIP and bootstrap routes do answer it, as their own
  // tests check.
  std::vector<std::pair<std::string, std::string_view>> cases = {
      {"POST", kUpdaterManifest}, {"HEAD", kUpdaterManifest}, {"PUT", kUpdaterManifest}, {"POST", kZip}, {"DELETE", kZip}};
  for (std::string_view p : kBootstrapPaths) cases.emplace_back("POST", p);
  for (const auto& [method, path] : cases) {
    auto r = Do(method, path);
    EXPECT_EQ(r.status, 405) << method << " " << path;
    // A reply to HEAD has no body, so there is no JSON error to read and the status is the whole
    // check.
    if (method != "HEAD") {
      EXPECT_EQ(r.JSON()["error"], "method not allowed") << method << " " << path;
    }
  }
}

TEST_F(CompanionUpdater, ZipEntriesHeadersAndDeterminism) {
  Install();
  auto r = Do("GET", kZip);
  ASSERT_EQ(r.status, 200) << r.body;
  // The two digest headers are compared with values computed here: one from the body as received,
  // one from the program on disk. A header describing an older archive would therefore fail.
  const std::vector<std::pair<std::string, std::string>> want = {
      {"Cache-Control", "no-store, no-cache, must-revalidate, proxy-revalidate"},
      {"Pragma", "no-cache"},
      {"Expires", "0"},
      {"Content-Type", "application/zip"},
      {"Content-Disposition", "attachment; filename=\"kwo_companion_autoupdater_windows_amd64.zip\""},
      {"X-KWO-R1C2I-Auto-Updater-Shell", "KWO_R1C2I_COMPANION_AUTOUPDATER_SHELL=1"},
      {"X-KWO-R1C2J-Bootstrap", "KWO_R1C2J_ONE_LINE_COMPANION_BOOTSTRAP_MANIFESTFIX=1"},
      {"X-KWO-R1C2O-AutoUpdate-Hardening", "KWO_R1C2O_AUTOUPDATE_HARDENING_CACHEFIX=1"},
      {"X-KWO-R1C2P-Strong-Companion-Stop", "KWO_R1C2P_STRONG_COMPANION_STOP_ATOMIC_REPLACE=1"},
      {"X-KWO-R1C2Q-Resilient-Public-Payload-Verify", "KWO_R1C2Q_RESILIENT_PUBLIC_PAYLOAD_VERIFY=1"},
      {"X-KWO-Auto-Updater-ZIP-SHA256", Sha256Hex(r.body)},
      {"X-KWO-Companion-SHA256", Sha256Hex(Slurp(exePath()))},
      {"X-KWO-Secret-Boundary", "binary-download-only-no-mnemonic"},
  };
  for (const auto& [name, value] : want) EXPECT_EQ(r.Header(name), value) << name;

  const Json members = ZipMembers(r);
  // The order is part of the check. Other tests pick members by index: 0 to 3 are the texts, 4 is
  // the program and 5 the library.
  const std::string names[] = {"install-kwo-companion-updater.ps1", "kwo-companion-updater.ps1",
                               "install-kwo-companion-bootstrap.ps1", "README_AUTOUPDATE.txt",
                               "kwo_windows_amd64_companion.exe",   "xolun_lattice_phase2_ci.dll"};
  ASSERT_EQ(members.size(), 6u);
  for (size_t i = 0; i < 6; ++i) {
    EXPECT_EQ(members[i]["name"], names[i]);
    EXPECT_EQ(members[i]["method"], 8) << names[i];  // deflated
    // The octal value is a regular file (0100000) with permissions rw-r--r-- (0644).
    EXPECT_EQ(members[i]["mode"], 0100644) << names[i];
    // A DOS date cannot hold 1970: the zero date and time stand for the fixed entry time.
    EXPECT_EQ(members[i]["date"], Json::array({1980, 0, 0, 0, 0, 0})) << names[i];
  }
  // The bootstrap inside the archive and the one served on its own must be the same bytes, so both
  // ways of installing run the same script.
  EXPECT_EQ(MemberBytes(members[2]), Do("GET", kBootstrapPaths[0]).body);
  EXPECT_EQ(MemberBytes(members[4]), Slurp(exePath()));
  EXPECT_EQ(MemberBytes(members[5]), Slurp(dllPath()));

  auto again = Do("GET", kZip);
  // Comparing inside EXPECT_TRUE keeps a failure from printing two binary archives into the test
  // log.
  EXPECT_TRUE(again.body == r.body);
  EXPECT_EQ(again.Header("X-KWO-Auto-Updater-ZIP-SHA256"), r.Header("X-KWO-Auto-Updater-ZIP-SHA256"));
  auto head = Do("HEAD", kZip);
  EXPECT_EQ(head.status, 200);
  EXPECT_EQ(head.body, "");
  EXPECT_EQ(head.Header("X-KWO-Auto-Updater-ZIP-SHA256"), Sha256Hex(r.body));
  // HEAD announces the size that GET would send, although its own body is empty.
  EXPECT_EQ(head.Header("Content-Length"), std::to_string(r.body.size()));

  // Same size, other bytes: the archive is built again.
  std::string dll = Slurp(dllPath());
  // One 'D' becomes 'X' and the length stays 30015 bytes. An archive kept from before and matched
  // by file size alone would be served stale here.
  dll[0] = 'X';
  Put(dllPath(), dll);
  auto changed = Do("GET", kZip);
  EXPECT_NE(changed.Header("X-KWO-Auto-Updater-ZIP-SHA256"), r.Header("X-KWO-Auto-Updater-ZIP-SHA256"));
  EXPECT_EQ(changed.Header("X-KWO-Auto-Updater-ZIP-SHA256"), Sha256Hex(changed.body));
  EXPECT_EQ(MemberBytes(ZipMembers(changed)[5]), dll);
}

// Another pinned key is another updater text, so another archive.
TEST_F(CompanionUpdater, PinnedKeyIsPartOfTheArchive) {
  Install();
  const std::string first = Do("GET", kZip).Header("X-KWO-Auto-Updater-ZIP-SHA256");
  // The installed files stay the same and only the key changes, so a different archive digest can
  // come only from the key written into the updater.
  StartFront(RsaKey(3072).publicPEM);
  EXPECT_NE(Do("GET", kZip).Header("X-KWO-Auto-Updater-ZIP-SHA256"), first);
  StartFront("");
  const Json members = ZipMembers(Do("GET", kZip));
  ASSERT_EQ(members.size(), 6u);
  // An empty key still gives a complete archive. The closing quote and line feed are part of the
  // search so that it matches an empty literal and not the start of a filled one.
  EXPECT_NE(MemberBytes(members[1]).find("$ReleaseKeyXml = ''\n"), std::string::npos);
}

TEST_F(CompanionUpdater, BootstrapPaths) {
  // The binaries are not installed in this test: the bootstrap must be served without them, unlike
  // the manifest and the ZIP.
  for (std::string_view path : kBootstrapPaths) {
    auto r = Do("GET", path);
    ASSERT_EQ(r.status, 200) << path;
    EXPECT_EQ(r.Header("Content-Type"), "text/plain; charset=utf-8");
    EXPECT_EQ(r.Header("Cache-Control"), "no-store, no-cache, must-revalidate, proxy-revalidate");
    EXPECT_EQ(r.Header("Content-Disposition"), "inline; filename=\"install-kwo-companion-bootstrap.ps1\"");
    EXPECT_EQ(r.Header("X-KWO-R1C2Q-Resilient-Public-Payload-Verify"), "KWO_R1C2Q_RESILIENT_PUBLIC_PAYLOAD_VERIFY=1");
    EXPECT_EQ(r.body, Slurp(kGoldenDir + "/install-kwo-companion-bootstrap.ps1")) << path;
    auto head = Do("HEAD", path);
    EXPECT_EQ(head.status, 200);
    EXPECT_EQ(head.body, "");
    EXPECT_EQ(head.Header("X-KWO-R1C2J-Bootstrap"), "KWO_R1C2J_ONE_LINE_COMPANION_BOOTSTRAP_MANIFESTFIX=1");
  }
}

TEST(PublicBaseURL, WildcardListenAddressNamesNoMachine) {
  struct Case {
    std::string base;
    bool usable;
  } cases[] = {
      {"http://0.0.0.0:8390", false}, {"http://[::]:8390", false},       {"http://:8390", false},
      {"http://", false},             {"http://127.0.0.1:8390", true},   {"https://wallet.example", true},
      {"http://[::1]:8390", true},    {"https://wallet.example/base", true},
  };
  for (const Case& c : cases) EXPECT_EQ(publicBaseURLUsable(c.base), c.usable) << c.base;
}

// Listening on every address without -app-url: no script or command carrying that base is served.
TEST_F(CompanionUpdater, WildcardListenWithoutAppURLServesNoScripts) {
  // The files are in place so that the refusal can come only from the unusable base URL. Without
  // them, the expected 503 could be confused with the 404 for missing files.
  Install();
  h_.reset();
  FrontHarnessOptions o;
  // StartFront cannot be used here because it sets AppURL. An empty AppURL makes the base fall
  // back to the wildcard listen address, which is then refused.
  o.configure = [](service::Config& c) {
    c.AppURL = "";
    c.ListenAddr = "0.0.0.0:8390";
  };
  h_ = std::make_unique<FrontHarness>(o);
  ASSERT_TRUE(h_->ok());
  std::vector<std::string_view> paths(std::begin(kBootstrapPaths), std::end(kBootstrapPaths));
  paths.push_back(kUpdaterManifest);
  paths.push_back(kZip);
  for (std::string_view path : paths) {
    auto r = Do("GET", path);
    EXPECT_EQ(r.status, 503) << path;
    EXPECT_EQ(r.JSON()["error"], std::string(kNoPublicBaseURL)) << path;
    // The error text itself must not pass on the wildcard address either.
    EXPECT_EQ(r.body.find("0.0.0.0"), std::string::npos) << path;
  }
}

// The served texts for base URL http://198.18.0.1:8390 and the committed test key, byte for byte.
TEST_F(CompanionUpdater, ScriptsEqualGoldenFiles) {
  Install();
  const Json members = ZipMembers(Do("GET", kZip));
  ASSERT_EQ(members.size(), 6u);
  // The loop stops after the four texts; members 4 and 5 are binaries and have no golden files.
  for (size_t i = 0; i < 4; ++i) {
    const std::string name = members[i]["name"];
    const std::string text = MemberBytes(members[i]);
    EXPECT_EQ(text, Slurp(kGoldenDir + "/" + name)) << name;
    // This check stands apart from the golden comparison: a marker left in both the served text
    // and the golden file would pass that one.
    EXPECT_EQ(text.find("@@KWO_"), std::string::npos) << name;
    // The byte is taken as unsigned char because plain char may be signed. A byte such as 0xC3
    // would then be negative and slip under 0x80.
    for (unsigned char c : text) ASSERT_LT(c, 0x80) << name << " must stay ASCII for Windows PowerShell";
  }
}

// What each script must do, as text: Windows itself is not here to run them.
TEST_F(CompanionUpdater, ScriptsCarryEveryStep) {
  Install();
  const Json members = ZipMembers(Do("GET", kZip));
  ASSERT_EQ(members.size(), 6u);
  const std::string installer = MemberBytes(members[0]), updater = MemberBytes(members[1]),
                    bootstrap = MemberBytes(members[2]), readme = MemberBytes(members[3]);
  // The texts are searched as plain substrings, not patterns, so the ".*" in
  // 'client-scannerd.*28999' must stand in the script literally. Rewording or requoting a script
  // line means changing its entry here.
  struct Case {
    const std::string* script;
    std::string_view name;
    std::vector<std::string_view> texts;
  } cases[] = {
      {&bootstrap, "bootstrap",
       {"[string]$BaseUrl = 'http://198.18.0.1:8390'", "$ErrorActionPreference = 'Stop'", "'CompanionBootstrap'",
        "kwo_companion_autoupdater_windows_amd64.zip", "Remove-Item -LiteralPath $InstallDir",
        "Write-Host 'KWO Companion bootstrap installer'", "Write-Host 'Downloading auto-updater shell...'",
        "'?r1c2u=' + $UnixSeconds", "-TimeoutSec 120", "Headers['X-KWO-Auto-Updater-ZIP-SHA256']",
        "Get-FileHash -Algorithm SHA256", "if ($Actual -ne $Announced)", "Expand-Archive",
        "'install-kwo-companion-updater.ps1'", "'installer missing inside downloaded updater ZIP'",
        "-NoProfile -ExecutionPolicy Bypass -File $Installer -BaseUrl $BaseUrl",
        "'installer failed with exit code ' + $InstallerExit", "READY: KWO Companion auto-updater installed",
        "KWO_R1C2U_WALLET_ACTIONABLE_MULTICHAIN_ADDRESSBOOK=1"}},
      {&installer, "installer",
       {"[string]$BaseUrl = 'http://198.18.0.1:8390'", "'CompanionUpdater'", "'Logs'",
        "'Updater script missing: ' + $SourceUpdater", "Unblock-File -LiteralPath $Updater",
        "System32\\WindowsPowerShell\\v1.0\\powershell.exe", "-NoProfile -ExecutionPolicy Bypass -File \"",
        "-BaseUrl \"' + $BaseUrl + '\" -Quiet'", "-LogonType Interactive -RunLevel Limited", "-AtLogOn",
        "(Get-Date).AddMinutes(5)", "-RepetitionInterval (New-TimeSpan -Hours 1)",
        "-RepetitionDuration (New-TimeSpan -Days 3650)",
        "Unregister-ScheduledTask -TaskName 'KWOCompanionUpdaterEvery6Hours'",
        "-TaskName 'KWOCompanionUpdaterAtLogon'", "-TaskName 'KWOCompanionUpdaterEvery1Hour'",
        "'Scheduled Task registration failed, installing Run key fallback: '",
        "HKCU:\\Software\\Microsoft\\Windows\\CurrentVersion\\Run", "-Name 'KWOCompanionUpdater'",
        "'Initial Companion update failed with exit code ' + $UpdateExit", "KWO_R1C2I_COMPANION_AUTOUPDATER_SHELL=1",
        "KWO_R1C2J_ONE_LINE_COMPANION_BOOTSTRAP_MANIFESTFIX=1", "KWO_R1C2P_STRONG_COMPANION_STOP_ATOMIC_REPLACE=1"}},
      {&updater, "updater",
       {"[string]$BaseUrl = 'http://198.18.0.1:8390'", "[switch]$Quiet", "'kwo-companion-updater.log'",
        "(Get-Date).ToString('s')", "/api/v1/companion/updater-manifest?platform=windows-amd64'",
        "-TimeoutSec 25", "'manifest ok=false'", "'manifest windows_payload_zip_url missing'",
        "'manifest companion_exe_sha256 missing'", "'manifest runtime_dll_sha256 missing'",
        "'WARNING: manifest marker missing or from older relay; continuing because payload URL and SHA256 fields "
        "will be verified.'",
        "'no release key pinned; reinstall from a relay that publishes one'", "'manifest signature missing'",
        "'manifest signature invalid'", "'manifest signature does not cover these files'",
        "RSACryptoServiceProvider", "VerifyData(", "'SHA256'", "'Already latest. Starting Companion if needed.'",
        "'stage_' + (Get-Date -Format 'yyyyMMdd_HHmmss')", "'kwo_wallet_companion_windows_amd64.zip'",
        "$Separator = '&'", "'r1c2u='", "'Companion EXE'", "'Runtime DLL'", "' missing: ' + $Path",
        "' expected SHA256 missing from manifest'", "' SHA256 mismatch: actual=' + $Actual + ' expected=' + $Want",
        "$Attempt -le 6", "Start-Sleep -Seconds 2", "'.new.' + $Stamp", "'.bak.' + $Stamp",
        "' replace attempt ' + $Attempt + ' failed; retrying after stronger stop: '",
        "' replace failed after strong stop: '", "$Round -le 12", "Start-Sleep -Milliseconds 750",
        "Get-NetTCPConnection -LocalPort $CompanionPort", "'client-scannerd.*28999'", "CloseMainWindow()",
        "Stop-Process -Id $Id -Force", "'old Companion still running or port 28999 still occupied: pid(s) '",
        "$Try -le 30", "Start-Sleep -Milliseconds 500", "[System.IO.FileShare]::None",
        "' is still locked after stopping Companion: '", "'Companion already running after update: pid(s) '",
        "-WindowStyle Minimized", "@('client-scannerd', '-net', 'mainnet', '-listen', '127.0.0.1:28999', '-web-origins', $WebOrigin)",
        "$WebOrigin = ([Uri]$BaseUrl).GetLeftPart([UriPartial]::Authority)",
        "'http://127.0.0.1:28999/health'", "-TimeoutSec 4", "'Companion health OK'",
        "'Companion started; health check pending: '", "'Update complete. '", "'ERROR: ' + $_.Exception.Message",
        "exit 1", "bootstrap_marker =", "strong_stop_marker =", "installed_at = (Get-Date).ToUniversalTime().ToString('o')",
        "'stop process by name, command line, and port 28999; wait for exe unlock; atomic staged replacement'",
        "'at Windows login and every 1 hour while Windows is running'"}},
      {&readme, "readme",
       {"KWO Companion Auto-Updater Shell", "/api/v1/companion/bootstrap.ps1", "127.0.0.1:28999",
        "every 1 hour", "Private wallet material stays local.", "trust on first use",
        "KWO_R1C2I_COMPANION_AUTOUPDATER_SHELL=1", "KWO_R1C2J_ONE_LINE_COMPANION_BOOTSTRAP_MANIFESTFIX=1"}},
  };
  for (const Case& c : cases) {
    for (std::string_view t : c.texts) EXPECT_NE(c.script->find(t), std::string::npos) << c.name << ": " << t;
  }
  // Every signature stop comes before the payload is downloaded, and the digests checked after
  // the download are the signed ones.
  const size_t download = updater.find("Invoke-WebRequest -UseBasicParsing -TimeoutSec 120 -Uri ($PayloadUrl");
  // This must stop the test: npos is the largest size_t, so with the download line missing the
  // order checks below would pass for any position.
  ASSERT_NE(download, std::string::npos);
  for (std::string_view stop : {"throw 'no release key pinned", "throw 'manifest signature missing'",
                                "throw 'manifest signature invalid'",
                                "throw 'manifest signature does not cover these files'"}) {
    const size_t at = updater.find(stop);
    ASSERT_NE(at, std::string::npos) << stop;
    EXPECT_LT(at, download) << stop;
  }
  // The last argument is the point of these two checks: the staged files are measured against the
  // digests from the signed statement, not against the manifest's separate members.
  EXPECT_NE(updater.find("Assert-PayloadFile 'Companion EXE' $StagedExe $SignedExeSha256"), std::string::npos);
  EXPECT_NE(updater.find("Assert-PayloadFile 'Runtime DLL' $StagedDll $SignedDllSha256"), std::string::npos);
  // The pinned key, in the form the framework's RSA class reads.
  auto xml = releaseKeyValueXML(TestPublicKey());
  ASSERT_TRUE(xml);
  EXPECT_NE(updater.find("$ReleaseKeyXml = '" + *xml + "'"), std::string::npos);
}

// The signature members appear only for a well-formed file naming exactly the served files, and
// reach the client unchanged.
TEST_F(CompanionUpdater, ReleaseSignatureMembers) {
  Install();
  // This key is not the one the front has pinned, yet the "signed" case is served. The front
  // checks the file's form and the files it names; judging the signature against the pinned key is
  // the updater script's step.
  const ReleaseKeyPair key = RsaKey(3072);
  ReleaseStatement s{"windows-amd64", "kwo_windows_amd64_companion.exe", Sha256Hex(Slurp(exePath())),
                     "xolun_lattice_phase2_ci.dll", Sha256Hex(Slurp(dllPath())), "2026-12-14T08:08:35Z"};
  // Signs whatever statement it is given, so the wrong-digest and wrong-platform files carry real
  // signatures and are refused for their content alone. If signing fails, the empty fallback
  // avoids dereferencing an error.
  const auto signedFile = [&](const ReleaseStatement& st) {
    const std::string text = formatReleaseStatement(st);
    auto sig = signReleaseStatement(key.privatePEM, text);
    EXPECT_TRUE(sig);
    return releaseSignatureFileJSON(text, sig ? *sig : "");
  };
  const std::string good = signedFile(s);
  ReleaseStatement otherExe = s, otherPlatform = s;
  otherExe.companionSHA256 = Sha256Hex("another program");
  otherPlatform.platform = "linux-amd64";
  const std::string goodStatement = formatReleaseStatement(s);
  // Each refused file breaks one thing. "AAAA" is valid base64, so the two cases using it are
  // refused for their statement: one is cut off before its last line, signed_at, and the other has
  // a line added.
  struct Case {
    std::string name, file;
    bool served;
  } cases[] = {
      {"signed", good, true},
      {"not json", "statement=1", false},
      {"no signature member", Json({{"statement", goodStatement}}).dump(), false},
      {"signature not base64", Json({{"statement", goodStatement}, {"signature_b64", "%%%"}}).dump(), false},
      {"missing line",
       Json({{"statement", goodStatement.substr(0, goodStatement.rfind("signed_at="))}, {"signature_b64", "AAAA"}})
           .dump(),
       false},
      {"extra line", Json({{"statement", goodStatement + "note=x\n"}, {"signature_b64", "AAAA"}}).dump(), false},
      {"other program digest", signedFile(otherExe), false},
      {"other platform", signedFile(otherPlatform), false},
  };
  // The same front runs through the loop while the file changes, so a result kept from the case
  // before would show. A refused file does not fail the request: the manifest still answers 200,
  // without the two members.
  for (const Case& c : cases) {
    Put(sigPath(), c.file);
    auto r = Do("GET", kUpdaterManifest);
    ASSERT_EQ(r.status, 200) << c.name;
    const Json m = r.JSON();
    EXPECT_EQ(m.contains("release_statement"), c.served) << c.name;
    EXPECT_EQ(m.contains("release_signature_b64"), c.served) << c.name;
    if (c.served) {
      const Json want = Json::parse(c.file);
      EXPECT_EQ(m["release_statement"], want["statement"]);
      EXPECT_EQ(m["release_signature_b64"], want["signature_b64"]);
      EXPECT_TRUE(verifyReleaseStatement(key.publicPEM, m["release_statement"].get<std::string>(),
                                         m["release_signature_b64"].get<std::string>()));
    }
  }
  // A refused file is logged with its reason, once while the reason stays the same.
  std::mutex mu;
  std::vector<std::string> lines;
  console::SetSinkForTest([&](const std::string& line) {
    std::lock_guard<std::mutex> lock(mu);
    if (line.find("companion release signature") != std::string::npos) lines.push_back(line);
  });
  // JSON cut off in the middle. The loop ended with a refusal for another reason, the wrong
  // platform, so this reason is new and is logged once over the two requests.
  Put(sigPath(), "{\"statement\": ");
  for (int i = 0; i < 2; ++i) EXPECT_FALSE(Do("GET", kUpdaterManifest).JSON().contains("release_statement"));
  // The sink holds references to mu and lines, so it must be removed before they go out of scope.
  // After that, the list is read without the lock.
  console::SetSinkForTest(nullptr);
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0], "[WARN] companion release signature not served: release signature file is not a JSON object\n");

  // The program replaced after signing: the statement no longer covers it.
  Put(sigPath(), good);
  Put(exePath(), "a newer program");
  EXPECT_FALSE(Do("GET", kUpdaterManifest).JSON().contains("release_statement"));
}

TEST(ReleaseSigning, SignVerifyAndKeyChecks) {
  auto key = generateReleaseKey();
  ASSERT_TRUE(key) << key.error().message();
  const std::string statement = formatReleaseStatement(
      {"windows-amd64", "kwo_windows_amd64_companion.exe", std::string(64, 'a'), "xolun_lattice_phase2_ci.dll",
       std::string(64, 'b'), "2026-12-14T08:08:35Z"});
  auto sig = signReleaseStatement(key->privatePEM, statement);
  ASSERT_TRUE(sig) << sig.error().message();
  // An RSA signature is as long as the modulus: 384 bytes times 8 is 3072 bits.
  EXPECT_EQ(Base64Decode(*sig)->size(), 384u);  // 3072 bits
  EXPECT_TRUE(verifyReleaseStatement(key->publicPEM, statement, *sig));
  std::string tampered = statement;
  // The first "aaaa" lies in the program digest, and 'c' is also a hex digit. The statement keeps
  // its valid form, so the signature is the only thing left to reject it.
  tampered[tampered.find("aaaa")] = 'c';
  EXPECT_TRUE(verifyReleaseStatement(key->publicPEM, tampered, *sig).error().Is(ErrReleaseSignatureBad));
  // Statement and signature are untouched here; only the key differs, and the error is the same as
  // for a changed text.
  EXPECT_TRUE(verifyReleaseStatement(RsaKey(3072).publicPEM, statement, *sig).error().Is(ErrReleaseSignatureBad));

  const auto ecKey = [] {
    // For "EC" the variadic argument is the curve name, not a size in bits as for "RSA".
    EVP_PKEY* k = EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256");
    BIO* b = BIO_new(BIO_s_mem());
    PEM_write_bio_PUBKEY(b, k);
    std::string pem = BioText(b);
    BIO_free(b);
    EVP_PKEY_free(k);
    return pem;
  }();
  // A null want means the key must be accepted. 2048 bits are refused and 4096 accepted. A private
  // key gets the same error as text that is not PEM at all, even though it is an RSA key.
  struct Case {
    std::string name, pem;
    const ErrorId* want;
  } cases[] = {
      {"2048-bit RSA", RsaKey(2048).publicPEM, &ErrReleaseKeyTooSmall},
      {"EC key", ecKey, &ErrReleaseKeyNotRSA},
      {"not PEM", "hello", &ErrReleaseKeyNotRSA},
      {"private key", key->privatePEM, &ErrReleaseKeyNotRSA},
      {"4096-bit RSA", RsaKey(4096).publicPEM, nullptr},
  };
  for (const Case& c : cases) {
    auto xml = releaseKeyValueXML(c.pem);
    if (c.want == nullptr) {
      EXPECT_TRUE(xml) << c.name;
    } else {
      ASSERT_FALSE(xml) << c.name;
      EXPECT_TRUE(xml.error().Is(*c.want)) << c.name << ": " << xml.error().message();
    }
  }
  // The modulus is the key's own, base64 of its big-endian bytes (no sign byte), exponent 65537.
  auto xml = releaseKeyValueXML(key->publicPEM);
  ASSERT_TRUE(xml);
  ASSERT_TRUE(xml->starts_with("<RSAKeyValue><Modulus>"));
  // AQAB is base64 for the bytes 01 00 01, which is 65537.
  EXPECT_TRUE(xml->ends_with("</Modulus><Exponent>AQAB</Exponent></RSAKeyValue>"));
  // 22 is the length of the opening tags: 13 for "<RSAKeyValue>" and 9 for "<Modulus>".
  const std::string modulus = xml->substr(22, xml->find("</Modulus>") - 22);
  // The top bit of a 3072-bit modulus is set, so a signed big-endian encoding would put a zero
  // byte in front and give 385.
  EXPECT_EQ(Base64Decode(modulus)->size(), 384u);
}

TEST(ReleaseSigning, StatementForm) {
  const ReleaseStatement s{"windows-amd64", "kwo_windows_amd64_companion.exe", std::string(64, 'a'),
                           "xolun_lattice_phase2_ci.dll", std::string(64, 'b'), "2026-12-14T08:08:35Z"};
  const std::string good = formatReleaseStatement(s);
  // The text is compared byte by byte because these bytes are what gets signed. A change in line
  // order, header or the final line feed would make existing signatures fail.
  EXPECT_EQ(good,
            "kwo-companion-release-v1\nplatform=windows-amd64\ncompanion_filename=kwo_windows_amd64_companion.exe\n"
            "companion_exe_sha256=" + std::string(64, 'a') +
                "\nruntime_dll_filename=xolun_lattice_phase2_ci.dll\nruntime_dll_sha256=" + std::string(64, 'b') +
                "\nsigned_at=2026-12-14T08:08:35Z\n");
  // Changes the first occurrence only and leaves the good text alone. The searched part must occur
  // in it, since std::string::replace throws when given npos as its position.
  const auto replaced = [&](std::string_view from, std::string_view to) {
    std::string t = good;
    t.replace(t.find(from), from.size(), to);
    return t;
  };
  // Two errors are told apart: Form when the lines themselves are wrong, Value when the right
  // lines hold a bad value. A carriage return counts as Value because it ends up at the end of the
  // platform's value, while an empty value counts as Form.
  struct Case {
    std::string name, text;
    const ErrorId* want;
  } cases[] = {
      {"as written", good, nullptr},
      {"no final line feed", good.substr(0, good.size() - 1), &ErrReleaseStatementForm},
      {"extra line", good + "x=y\n", &ErrReleaseStatementForm},
      {"empty", "", &ErrReleaseStatementForm},
      {"other header", replaced("release-v1", "release-v2"), &ErrReleaseStatementForm},
      {"lines swapped", replaced("platform=windows-amd64\ncompanion_filename=kwo_windows_amd64_companion.exe",
                                 "companion_filename=kwo_windows_amd64_companion.exe\nplatform=windows-amd64"),
       &ErrReleaseStatementForm},
      {"carriage returns", replaced("platform=windows-amd64\n", "platform=windows-amd64\r\n"),
       &ErrReleaseStatementValue},
      {"upper-case digest", replaced(std::string(64, 'a'), std::string(64, 'A')), &ErrReleaseStatementValue},
      {"short digest", replaced(std::string(64, 'b'), std::string(63, 'b')), &ErrReleaseStatementValue},
      {"local time", replaced("08:35Z", "08:35+01:00"), &ErrReleaseStatementValue},
      {"not a time", replaced("2026-12-14T08:08:35Z", "yesterdayZ"), &ErrReleaseStatementValue},
      {"year 26", replaced("2026-12-14", "0026-12-14"), &ErrReleaseStatementValue},
      {"year 9999", replaced("2026-12-14", "9999-12-14"), &ErrReleaseStatementValue},
      {"fraction of a second", replaced("08:35Z", "08:35.5Z"), &ErrReleaseStatementValue},
      {"empty value", replaced("platform=windows-amd64", "platform="), &ErrReleaseStatementForm},
  };
  for (const Case& c : cases) {
    auto got = parseReleaseStatement(c.text);
    if (c.want == nullptr) {
      ASSERT_TRUE(got) << c.name << ": " << got.error().message();
      // Writing the parsed statement out again must give the same text, so parsing neither loses
      // nor normalises anything that was signed.
      EXPECT_EQ(formatReleaseStatement(*got), c.text) << c.name;
    } else {
      ASSERT_FALSE(got) << c.name;
      EXPECT_TRUE(got.error().Is(*c.want)) << c.name << ": " << got.error().message();
    }
  }
}

}  // namespace
}  // namespace kwo::product::web
