// The companion and wallet-app downloads of a running `kwo merchantd`, over real HTTP: the Linux
// companion is that kwo executable, the Windows files and packages are written by the test.
#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "support/build_paths.h"
#include "product/store/ids.h"
#include "product/store/store.h"
#include "product/support/http_call.h"
#include "product/support/merchantd_process.h"
#include "support/file_bytes.h"
#include "support/tempdir.h"

namespace kwo::product::testing {
namespace {

using ::kwo::testing::Put;
using ::kwo::testing::Sha256Hex;
using ::kwo::testing::Slurp;

namespace fs = std::filesystem;

// Drives one running service through a single ordered scenario, where the files on disk change
// between requests and the answers must follow them. Registration yields the API key that the
// later calls carry. The Windows routes are asked first with nothing on disk, then again once the
// test has written the files, and a changed library must change the package. The order matters:
// the 404 checks hold only before the writes, and the digest comparison needs the earlier package.
TEST(MerchantdDownloads, CompanionAndWalletApps) {
  // Declared before the process, so it is destroyed after it and the directories outlast the
  // service that reads them.
  kwo::testing::TempDir files;
  const std::string companion = files / "companion", apps = files / "apps";
  const std::string exe = companion + "/windows-amd64/kwo_windows_amd64_companion.exe";
  const std::string dll = companion + "/windows-amd64/xolun_lattice_phase2_ci.dll";
  MerchantdProcess p(Launch({"-admin-token", "admin-secret-value"},
                            {{"KWO_COMPANION_DOWNLOAD_DIR", companion}, {"KWO_WALLET_APP_DOWNLOAD_DIR", apps}}));
  ASSERT_TRUE(p.WaitListening()) << p.Output();
  auto reg = HttpCall("POST", p.URL("/api/v1/admin/register"), {{"Authorization", "Bearer admin-secret-value"}},
                      R"({"name":"Shop"})");
  ASSERT_EQ(reg.status, 201) << reg.body;
  const std::string merchantID = reg.JSON()["merchant"]["id"];
  const Headers key = {{"X-API-Key", reg.JSON()["api_key"]["plaintext"].get<std::string>()}};
  const std::string zipURL = p.URL("/downloads/kwo-wallet-companion/windows-amd64/kwo_wallet_companion_windows_amd64.zip");
  const std::string exeURL = p.URL("/downloads/kwo-companion/windows-amd64/kwo_windows_amd64_companion.exe");

  // The Linux record is the running kwo itself.
  const std::string kwo = Slurp(::kwo::testing::BinDir() + "/kwo");
  // The platform decodes to " LINUX ", so the lookup must ignore surrounding spaces and letter
  // case.
  auto linuxRec = HttpCall("GET", p.URL("/api/v1/client-companion/manifest?platform=%20LINUX%20"), key);
  ASSERT_EQ(linuxRec.status, 200) << linuxRec.body;
  EXPECT_EQ(linuxRec.JSON()["sha256"], Sha256Hex(kwo));
  EXPECT_EQ(linuxRec.JSON()["size_bytes"], kwo.size());
  EXPECT_EQ(linuxRec.JSON()["windows_zip_filename"], "");
  // The error quotes "mac" for the "MAC" sent: the name is lowered before it is looked up.
  auto mac = HttpCall("GET", p.URL("/api/v1/client-companion/manifest?platform=MAC"), key);
  EXPECT_EQ(mac.status, 404);
  EXPECT_EQ(mac.JSON()["error"], "unsupported companion platform \"mac\"");

  // No key is sent, and the answer is 404 rather than 401: the package route is public, and its
  // marker header comes even with the failure.
  auto noZip = HttpCall("GET", zipURL);
  EXPECT_EQ(noZip.status, 404);
  EXPECT_EQ(noZip.Header("X-KWO-R1C2D-Public-Companion-ZIP-Fix"), "KWO_R1C2D_PUBLIC_COMPANION_ZIP_FIX=1");
  EXPECT_EQ(HttpCall("GET", exeURL, key).status, 404);

  // Written while the service runs, so a 200 from here on means that it looks at the disk again
  // instead of keeping the earlier 404. The file is 100009 bytes, and its first 100000 are all
  // 'E'.
  Put(exe, std::string(100000, 'E') + "companion");
  Put(dll, std::string(50000, 'D') + "library");
  EXPECT_EQ(HttpCall("GET", p.URL("/api/v1/client-companion/manifest?platform=WIN"), key).JSON()["sha256"],
            Sha256Hex(Slurp(exe)));
  auto got = HttpCall("GET", exeURL, key);
  ASSERT_EQ(got.status, 200);
  EXPECT_EQ(got.Header("X-KWO-Companion-SHA256"), Sha256Hex(got.body));
  Headers ranged = key;
  // Both ends of a byte range are inclusive, so 0-9 is ten bytes.
  ranged.emplace_back("Range", "bytes=0-9");
  auto part = HttpCall("GET", exeURL, ranged);
  EXPECT_EQ(part.status, 206);
  EXPECT_EQ(part.body, "EEEEEEEEEE");
  Headers since = key;
  // A date far past the file's modification time, so the file counts as unchanged.
  since.emplace_back("If-Modified-Since", "Fri, 01 Jan 2100 00:00:00 GMT");
  EXPECT_EQ(HttpCall("GET", exeURL, since).status, 304);
  // Sent without a key and still 405: the method is refused before the key is checked.
  EXPECT_EQ(HttpCall("POST", exeURL).status, 405);
  EXPECT_EQ(HttpCall("GET", exeURL).status, 401);
  {
    // A second key of the merchant, made through the store, without "wallet.read".
    auto st = store::Store::Open(p.dir() / "merchantd/merchantd.sqlite");
    // A second handle on the database the service has open; it is released at the end of this
    // block.
    ASSERT_TRUE(st);
    store::APIKey k;
    k.ID = store::newID("key");
    k.MerchantID = merchantID;
    k.Label = "narrow";
    k.Plaintext = store::newAPIKey();
    k.Prefix = k.Plaintext.substr(0, 12);
    ASSERT_TRUE((*st)->CreateAPIKey(k));
    // The policy refers to the key by ID, so the key is created first. The key itself is valid, so
    // the 401 below comes from its scope.
    ASSERT_TRUE((*st)->UpsertAPIKeyPolicy({k.ID, "transfer.read", "", {}}));
    EXPECT_EQ(HttpCall("GET", exeURL, {{"X-API-Key", k.Plaintext}}).status, 401);
  }

  auto zip = HttpCall("GET", zipURL);
  ASSERT_EQ(zip.status, 200) << zip.body;
  EXPECT_EQ(zip.Header("Content-Type"), "application/zip");
  EXPECT_EQ(zip.Header("X-KWO-Companion-ZIP-SHA256"), Sha256Hex(zip.body));
  // Unchanged inputs must give the same bytes, or the published digest would not match a later
  // download.
  EXPECT_EQ(HttpCall("GET", zipURL).body, zip.body);
  // Same length as before, 50007 bytes, so comparing sizes alone would miss the change.
  Put(dll, std::string(50000, 'D') + "LIBRARY");
  EXPECT_NE(HttpCall("GET", zipURL).Header("X-KWO-Companion-ZIP-SHA256"), zip.Header("X-KWO-Companion-ZIP-SHA256"));

  Put(apps + "/extension/kwo-extension.zip", "extension");
  // The desktop archive goes in the companion directory, not the wallet-app one, and is still
  // found by the desktop route below.
  Put(companion + "/kwo_windows_companion_kwoR1Cr1c2.tgz", "desktop tgz");
  Headers forwarded = key;
  forwarded.emplace_back("X-Forwarded-Host", "cdn.example");
  auto manifest = HttpCall("GET", p.URL("/api/v1/wallet-apps/manifest"), forwarded);
  ASSERT_EQ(manifest.status, 200) << manifest.body;
  // The direct peer is loopback, a trusted proxy by default.
  EXPECT_EQ(manifest.JSON()["items"][0]["mirrors"],
            nlohmann::json::array({"http://cdn.example/downloads/kwo/extension/kwo-extension.zip"}));
  auto legacy = HttpCall("GET", p.URL("/downloads/kwo/desktop/windows-amd64/kwo-desktop-windows.zip"), key);
  EXPECT_EQ(legacy.status, 404);
  EXPECT_EQ(legacy.JSON()["error"],
            "wallet app artifact not found for path /downloads/kwo/desktop/windows-amd64/kwo-desktop-windows.zip");
  // The requested name differs from the file on disk: the body and the attachment name come from
  // the stored .tgz, while the content type goes with the .zip asked for.
  auto desk = HttpCall("GET", p.URL("/downloads/kwo-wallet-apps/desktop/windows-amd64/kwo_desktop_windows_amd64_kwoR1Ck.zip"), key);
  EXPECT_EQ(desk.status, 200);
  EXPECT_EQ(desk.body, "desktop tgz");
  EXPECT_EQ(desk.Header("Content-Type"), "application/zip");
  EXPECT_EQ(desk.Header("Content-Disposition"), "attachment; filename=\"kwo_windows_companion_kwoR1Cr1c2.tgz\"");
  EXPECT_EQ(p.Terminate(), 0);
}

}  // namespace
}  // namespace kwo::product::testing
