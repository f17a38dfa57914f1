/*
 * Checks the companion and wallet-app downloads end to end: raw HTTP requests go to a loopback
 * server, which routes them into a Front built on a real service and store. The fixture points the
 * download settings at temporary directories, and each test fills these with files before
 * fetching. Hashes, sizes and names in the replies are compared with the files on disk, and
 * archives are read back with Python's zipfile. Settings are restored when a test ends. The ZIP
 * cache, the ZIP writer and the directory lookup are also tested directly, without a server.
 */
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <thread>

#include "http/raw_client.h"
#include "http/static_file.h"
#include "product/web/companion.h"
#include "product/web/front.h"
#include "product/web/wallet_apps.h"
#include "product/web/zip_writer.h"
#include "support/child_process.h"
#include "support/file_bytes.h"
#include "support/tempdir.h"

namespace kwo::product::web {
namespace {

using ::kwo::testing::Put;
using ::kwo::testing::Sha256Hex;
using ::kwo::testing::Slurp;

namespace fs = std::filesystem;
using http::testing::RawClient;
using http::testing::Reply;
using Json = nlohmann::json;

// The ZIP sits under kwo-wallet-companion, not under the kwo-companion prefix of the files below,
// so route() has to match it on its own.
constexpr std::string_view kZipPath = "/downloads/kwo-wallet-companion/windows-amd64/kwo_wallet_companion_windows_amd64.zip";
constexpr std::string_view kExePath = "/downloads/kwo-companion/windows-amd64/kwo_windows_amd64_companion.exe";
constexpr std::string_view kDllPath = "/downloads/kwo-companion/windows-amd64/xolun_lattice_phase2_ci.dll";
constexpr std::string_view kLinuxPath = "/downloads/kwo-companion/linux-amd64/kwo_linux_amd64_prod";
constexpr std::string_view kManifest = "/api/v1/client-companion/manifest";
constexpr std::string_view kAppsManifest = "/api/v1/wallet-apps/manifest";
constexpr std::string_view kExtensionPath = "/downloads/kwo/extension/kwo-extension.zip";
// Expected to be refused: no package is published under this path even when the desktop file is
// installed, unlike the path that follows.
constexpr std::string_view kLegacyDesktop = "/downloads/kwo/desktop/windows-amd64/kwo-desktop-windows.zip";
constexpr std::string_view kDesktopR1Ck =
    "/downloads/kwo-wallet-apps/desktop/windows-amd64/kwo_desktop_windows_amd64_kwoR1Ck.zip";

// Environment variables the downloads read, set for one test and restored afterwards.
class ScopedEnv {
 public:
  // The old value is recorded before the change. Calling this repeatedly for one name is fine,
  // because the destructor unwinds the changes one by one.
  void Set(const char* name, const std::string& value) {
    remember(name);
    ::setenv(name, value.c_str(), 1);
  }
  void Unset(const char* name) {
    remember(name);
    ::unsetenv(name);
  }
  ~ScopedEnv() {
    // Newest first, so that with several changes to one name the oldest record is applied last.
    // Set to "" and then to "   ", a variable goes back to "" and then to what it was before the
    // test.
    for (auto it = saved_.rbegin(); it != saved_.rend(); ++it) {
      if (it->second) {
        ::setenv(it->first.c_str(), it->second->c_str(), 1);
      } else {
        ::unsetenv(it->first.c_str());
      }
    }
  }

 private:
  void remember(const char* name) {
    // The text is copied at once, since a later setenv may invalidate the pointer getenv returned.
    // A null result is kept as nullopt, so that a variable that was unset is removed again instead
    // of being left empty.
    const char* v = std::getenv(name);
    saved_.emplace_back(name, v ? std::optional<std::string>(v) : std::nullopt);
  }
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

// A service on a real store, its front served on 127.0.0.1:0 with the download routes, a
// companion directory and a wallet-app directory the test fills, and a merchant with its API key.
class Downloads : public ::testing::Test {
 protected:
  // The order matters. The environment is prepared before the service and the front exist, the
  // merchant is registered before any request needs its key, and the server starts last because
  // its handler uses front_. A failed ASSERT leaves early, with the later members still null.
  void SetUp() override {
    env_.Set("KWO_COMPANION_DOWNLOAD_DIR", companionDir_);
    env_.Set("KWO_WALLET_APP_DOWNLOAD_DIR", appsDir_);
    // Cleared so that values from the developer's own shell cannot change the mirror addresses or
    // the trust in forwarded headers.
    env_.Unset("KWO_WALLET_APP_MIRRORS");
    env_.Unset("KWO_DOWNLOAD_MIRRORS");
    env_.Unset("KWO_TRUSTED_PROXY_CJDRS");
    service::Config c;
    c.DBPath = dir_ / "merchantd.sqlite";
    c.WalletsRoot = dir_ / "wallets";
    c.DataEncryptionKey = std::string(64, 'b');
    c.AppURL = "https://shop.example/";
    auto s = service::NewService(c);
    ASSERT_TRUE(s) << s.error().message();
    svc_ = std::move(*s);
    front_ = std::make_unique<Front>(*svc_);
    service::RegisterMerchantRequest rr;
    rr.Name = "Shop";
    auto boot = svc_->RegisterMerchant(rr);
    ASSERT_TRUE(boot) << boot.error().message();
    key_ = boot->APIKey.Plaintext;
    keyID_ = boot->APIKey.ID;
    srv_ = std::make_unique<http::Server>([this](http::Request& r) { return route(r); }, http::Options{});
    auto l = http::ListenTCP("127.0.0.1:0");
    ASSERT_TRUE(l);
    srv_->Start(std::move(*l));
  }
  void TearDown() override {
    // SetUp may have stopped before the server was created, hence the null check.
    if (srv_) srv_->Stop();
  }

  // Exact paths are tested apart from the prefix, and whatever is left goes to the wallet-app
  // handler. Unknown paths therefore get that handler's own 404, which the legacy desktop check
  // relies on. The manifests are also fetched with a query, so the path compared here must not
  // include it.
  http::Response route(http::Request& r) {
    const std::string p = r.Path();
    if (p == kManifest) return front_->handleClientCompanionManifest(r);
    if (p == kZipPath) return front_->handleWalletLitePublicCompanionZipR1C19G(r);
    if (p.starts_with("/downloads/kwo-companion/")) return front_->handleClientCompanionDownload(r);
    if (p == kAppsManifest) return front_->handleWalletAppsManifest(r);
    return front_->handleWalletAppsDownload(r);
  }

  // Sends one request on a fresh connection and reads the reply to its end. The Host value shows
  // up in the mirror addresses when no mirror is set and the forwarded headers are not believed.
  // Pass withKey as false to act as a caller without credentials.
  Reply Fetch(std::string_view method, std::string_view target, std::vector<std::string> headers = {},
              bool withKey = true) {
    RawClient c(srv_->Addr());
    std::string req = std::string(method) + " " + std::string(target) + " HTTP/1.1\r\nHost: shop.test\r\n";
    if (withKey) req += "X-API-Key: " + key_ + "\r\n";
    for (const auto& h : headers) req += h + "\r\n";
    req += "Connection: close\r\n\r\n";
    EXPECT_TRUE(c.Send(req));
    // A reply to HEAD may announce a length but carries no body, so the reader has to be told not
    // to wait for one.
    auto r = c.Read(method == "HEAD");
    EXPECT_TRUE(r) << method << " " << target;
    // A failed read is recorded by the EXPECT above, and the empty Reply lets the caller carry on
    // to its own checks.
    return r ? *r : Reply{};
  }
  // With exceptions turned off, a body that is not JSON yields a discarded value instead of a
  // parse exception.
  static Json JSON(const Reply& r) { return Json::parse(r.body, nullptr, false); }

  std::string winDir() const { return companionDir_ + "/windows-amd64"; }
  std::string exeFile() const { return winDir() + "/kwo_windows_amd64_companion.exe"; }
  std::string dllFile() const { return winDir() + "/xolun_lattice_phase2_ci.dll"; }
  std::string extensionFile() const { return appsDir_ + "/extension/kwo-extension.zip"; }
  // Unlike the extension, the desktop package is looked up in the companion directory, directly at
  // its top and not in a platform folder.
  std::string desktopFile() const { return companionDir_ + "/kwo_windows_companion_kwoR1Cr1c2.tgz"; }
  // The two files differ in filler, length and ending, so serving one in place of the other shows
  // up in both hash and size.
  void InstallWindows() {
    Put(exeFile(), std::string(200000, 'E') + "companion program");
    Put(dllFile(), std::string(90000, 'D') + "runtime library");
  }
  void InstallApps() {
    Put(extensionFile(), "extension package bytes");
    Put(desktopFile(), "desktop package tgz bytes");
  }

  // Declaration order carries meaning. The two paths below are built from dir_, so it must come
  // first. Destruction runs backwards: the server goes before the front it calls, the front before
  // its service, then the environment is restored, and the directory is removed last.
  kwo::testing::TempDir dir_;
  std::string companionDir_ = dir_ / "companion";
  std::string appsDir_ = dir_ / "apps";
  ScopedEnv env_;
  std::unique_ptr<service::Service> svc_;
  std::unique_ptr<Front> front_;
  std::unique_ptr<http::Server> srv_;
  std::string key_, keyID_;
};

TEST_F(Downloads, ManifestPlatforms) {
  InstallWindows();
  // The Linux companion is the running program itself, here the test binary, so the expected bytes
  // come from /proc/self/exe and nothing has to be installed for that platform.
  const std::string self = Slurp("/proc/self/exe");
  const std::string selfSum = Sha256Hex(self), exeSum = Sha256Hex(Slurp(exeFile()));
  struct Case {
    std::string query;
    int status;
    std::string platform;  // or the error text for a refusal
  } cases[] = {
      {"", 200, "linux-amd64"},
      {"?platform=%20LINUX%20", 200, "linux-amd64"},
      {"?platform=linux-x64", 200, "linux-amd64"},
      {"?platform=WIN", 200, "windows-amd64"},
      {"?platform=windows-x64", 200, "windows-amd64"},
      {"?platform=MAC", 404, "unsupported companion platform \"mac\""},
  };
  // The platform is trimmed, lower-cased and matched against aliases: "%20LINUX%20" becomes
  // "linux" and then linux-amd64, and an empty query means Linux too. MAC is refused, with the
  // lower-cased name in the error.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.query);
    auto r = Fetch("GET", std::string(kManifest) + c.query);
    ASSERT_EQ(r.status, c.status) << r.body;
    auto j = JSON(r);
    if (c.status != 200) {
      EXPECT_EQ(j["error"], c.platform);
      continue;
    }
    EXPECT_EQ(j["platform"], c.platform);
    EXPECT_EQ(j["ok"], true);
    EXPECT_EQ(j["windows_protocol_url"], "kwo-companion://start?net=mainnet&listen=127.0.0.1:28999");
    if (c.platform == "linux-amd64") {
      EXPECT_EQ(j["filename"], "kwo_linux_amd64_prod");
      EXPECT_EQ(j["sha256"], selfSum);
      EXPECT_EQ(j["size_bytes"], self.size());
      // This names the real file behind the link, while filename above is the fixed name offered
      // to the user.
      EXPECT_EQ(j["source_binary"], fs::read_symlink("/proc/self/exe").filename().string());
      // The Windows keys must be present and empty for Linux. Indexing a missing key would give
      // null, which does not equal "".
      for (const char* k : {"windows_install_command", "windows_runtime_dll", "windows_zip_download_url",
                            "windows_zip_filename"})
        EXPECT_EQ(j[k], "") << k;
    } else {
      EXPECT_EQ(j["filename"], "kwo_windows_amd64_companion.exe");
      EXPECT_EQ(j["sha256"], exeSum);
      EXPECT_EQ(j["size_bytes"], fs::file_size(exeFile()));
      EXPECT_EQ(j["windows_zip_filename"], "kwo_wallet_companion_windows_amd64.zip");
    }
  }
}

// Which routes answer while files are missing, and what their errors name.
TEST_F(Downloads, MissingFiles) {
  // Even the refusal carries the marker header, so it has to be set before the files are looked
  // up.
  auto zip = Fetch("GET", kZipPath, {}, false);
  EXPECT_EQ(zip.status, 404);
  EXPECT_EQ(zip.headers["x-kwo-r1c2d-public-companion-zip-fix"], "KWO_R1C2D_PUBLIC_COMPANION_ZIP_FIX=1");
  for (auto target : {std::string(kManifest) + "?platform=windows", std::string(kExePath), std::string(kDllPath)})
    EXPECT_EQ(Fetch("GET", target).status, 404) << target;

  // With the program alone, its manifest and its own download work. The library and the ZIP, which
  // needs both files, fail with the same error naming the library's path.
  Put(exeFile(), "companion only");
  EXPECT_EQ(Fetch("GET", std::string(kManifest) + "?platform=windows").status, 200);
  EXPECT_EQ(Fetch("GET", kExePath).status, 200);
  const std::string want = "windows companion runtime dll not installed on relay: expected " + dllFile();
  for (auto [target, key] : {std::pair{kDllPath, true}, std::pair{kZipPath, false}}) {
    auto r = Fetch("GET", target, {}, key);
    EXPECT_EQ(r.status, 404) << target;
    EXPECT_EQ(JSON(r)["error"], want) << target;
  }
  // A directory where the library belongs is not the library.
  fs::create_directories(dllFile());
  // Something exists at the path now, so a plain existence test would not be enough to give this
  // 404.
  EXPECT_EQ(Fetch("GET", kDllPath).status, 404);
}

TEST(CompanionDir, BlankSettingMeansBesideTheExecutable) {
  ScopedEnv env;
  const std::string exe = fs::read_symlink("/proc/self/exe").string();
  const std::string beside = (fs::path(exe).parent_path() / "companion-downloads").string();
  // Blank values of spaces or tabs count the same as an empty one.
  for (const char* v : {"", "   ", "\t "}) {
    env.Set("KWO_COMPANION_DOWNLOAD_DIR", v);
    EXPECT_EQ(companionDownloadDir(exe), beside);
    // Relies on no companion program being installed beside the test binary. The error must name
    // the full path searched, so an operator can see which directory was chosen.
    auto a = clientCompanionArtifact("windows-amd64");
    ASSERT_FALSE(a);
    EXPECT_NE(a.error().message().find("expected " + beside + "/windows-amd64/kwo_windows_amd64_companion.exe;"),
              std::string::npos)
        << a.error().message();
  }
  // Surrounding spaces are trimmed from a real setting as well.
  env.Set("KWO_COMPANION_DOWNLOAD_DIR", "  /srv/c  ");
  EXPECT_EQ(companionDownloadDir(exe), "/srv/c");
}

TEST_F(Downloads, GuardedDownloads) {
  InstallWindows();
  struct File {
    std::string_view target;
    std::string path, platform, name;
  };
  const std::string self = fs::read_symlink("/proc/self/exe").string();
  const File files[] = {
      {kLinuxPath, self, "linux-amd64", "kwo_linux_amd64_prod"},
      {kExePath, exeFile(), "windows-amd64", "kwo_windows_amd64_companion.exe"},
      {kDllPath, dllFile(), "windows-amd64", "xolun_lattice_phase2_ci.dll"},
  };
  for (const auto& f : files) {
    SCOPED_TRACE(f.target);
    const std::string bytes = Slurp(f.path);
    auto whole = Fetch("GET", f.target);
    ASSERT_EQ(whole.status, 200);
    // Compared inside EXPECT_TRUE so that a mismatch does not print hundreds of kilobytes of file
    // content.
    EXPECT_TRUE(whole.body == bytes);
    EXPECT_EQ(whole.headers["x-kwo-companion-sha256"], Sha256Hex(whole.body));
    EXPECT_EQ(whole.headers["x-kwo-companion-platform"], f.platform);
    EXPECT_EQ(whole.headers["content-disposition"], "attachment; filename=\"" + f.name + "\"");
    EXPECT_EQ(whole.headers["content-type"], "application/octet-stream");

    // Both ends of a byte range are inclusive: 0-9 is ten bytes.
    auto part = Fetch("GET", f.target, {"Range: bytes=0-9"});
    EXPECT_EQ(part.status, 206);
    EXPECT_EQ(part.body, bytes.substr(0, 10));

    auto mod = http::ParseHTTPDate(whole.headers["last-modified"]);
    ASSERT_TRUE(mod);
    // The client claims a copy dated one hour after the file's own date, so nothing is newer and
    // the answer is 304 without a body.
    auto cached = Fetch("GET", f.target, {"If-Modified-Since: " + http::FormatHTTPDate(*mod + 3600)});
    EXPECT_EQ(cached.status, 304);
    EXPECT_EQ(cached.body, "");

    auto head = Fetch("HEAD", f.target);
    EXPECT_EQ(head.status, 200);
    // HEAD must give the same headers as GET, in the same order and with the same values.
    EXPECT_EQ(head.ordered, whole.ordered);
    EXPECT_EQ(head.body, "");
  }
}

// The method test comes before any guard; the guard wants a key with "wallet.read"; the ZIP is public.
TEST_F(Downloads, MethodsAndGuards) {
  InstallWindows();
  InstallApps();
  const std::string_view guarded[] = {kManifest, kLinuxPath, kExePath, kDllPath, kAppsManifest, kExtensionPath,
                                      kDesktopR1Ck};
  // POST without a key gets 405, not 401, which shows the method is tested first. GET without a
  // key then reaches the guard.
  for (auto t : guarded) {
    EXPECT_EQ(Fetch("POST", t, {}, false).status, 405) << t;
    EXPECT_EQ(Fetch("GET", t, {}, false).status, 401) << t;
  }
  EXPECT_EQ(Fetch("POST", kZipPath, {}, false).status, 405);
  // The wallet-app routes refuse HEAD, whereas the companion files and the ZIP answer it.
  for (auto t : {kAppsManifest, kExtensionPath}) EXPECT_EQ(Fetch("HEAD", t, {}, false).status, 405) << t;

  // Replaces the policy of the very key that Fetch sends, so this has to come after the checks
  // that need the full key. A valid key lacking the permission also gets 401.
  store::APIKeyPolicy narrow{keyID_, "transfer.read", "", {}};
  ASSERT_TRUE(svc_->Store().UpsertAPIKeyPolicy(narrow));
  for (auto t : guarded) EXPECT_EQ(Fetch("GET", t).status, 401) << t;
  EXPECT_EQ(Fetch("GET", kZipPath, {}, false).status, 200);
}

// What Python's zipfile makes of the archive: names, methods, modes, dates, contents.
Json readZip(const std::string& path) {
  // testzip gives None, which becomes null here, when every member passes its checksum. The upper
  // 16 bits of external_attr hold the Unix mode. Only the .ps1 text is returned, decoded as
  // latin-1 because that accepts any byte.
  static const char* kScript = R"(
import hashlib, json, sys, zipfile
z = zipfile.ZipFile(sys.argv[1])
out = {"bad": z.testzip(), "members": []}
for i in z.infolist():
    out["members"].append({"name": i.filename, "method": i.compress_type, "mode": i.external_attr >> 16,
        "date": list(i.date_time), "made_by": i.create_system, "sha": hashlib.sha256(z.read(i)).hexdigest(),
        "text": z.read(i).decode("latin-1") if i.filename.endswith(".ps1") else ""})
print(json.dumps(out))
)";
  kwo::testing::ChildProcess py("/usr/bin/python3", {"-c", kScript, path});
  EXPECT_TRUE(py.started());
  // The output is drained before waiting for the exit, since a child stuck on a full pipe would
  // not finish.
  const std::string out = py.ReadAll();
  EXPECT_EQ(py.WaitExitCode(), 0) << out;
  return Json::parse(out, nullptr, false);
}

TEST_F(Downloads, PublicZip) {
  InstallWindows();
  auto r = Fetch("GET", kZipPath, {}, false);
  ASSERT_EQ(r.status, 200) << r.body;
  const std::vector<std::string> wantOrder = {
      "Cache-Control", "Pragma", "Expires", "X-KWO-Current-Release", "X-KWO-Companion-Version",
      "X-KWO-Single-Current-Release", "Content-Type", "Content-Disposition", "X-KWO-R1C19G",
      "X-KWO-Companion-ZIP-SHA256", "X-KWO-R1Z1-Companion-Vault-Session-Transfer", "X-KWO-R1Z2-Downloads-Alignment",
      "X-KWO-R1C2D-Public-Companion-ZIP-Fix", "X-KWO-Secret-Boundary"};
  ASSERT_GE(r.ordered.size(), wantOrder.size());
  // Only the first fourteen headers are fixed in order; others may follow them.
  for (size_t i = 0; i < wantOrder.size(); ++i) EXPECT_EQ(r.ordered[i].first, wantOrder[i]) << i;
  EXPECT_EQ(r.headers["content-type"], "application/zip");
  EXPECT_EQ(r.headers["x-kwo-companion-zip-sha256"], Sha256Hex(r.body));

  Put(dir_ / "got.zip", r.body);
  auto z = readZip(dir_ / "got.zip");
  ASSERT_TRUE(z.is_object());
  EXPECT_TRUE(z["bad"].is_null());
  const std::string names[] = {"kwo_windows_amd64_companion.exe", "xolun_lattice_phase2_ci.dll", "README_INSTALL.ps1"};
  ASSERT_EQ(z["members"].size(), 3u);
  for (size_t i = 0; i < 3; ++i) {
    const auto& m = z["members"][i];
    EXPECT_EQ(m["name"], names[i]);
    EXPECT_EQ(m["method"], 8);  // deflated
    // A regular file, readable by all and writable by its owner.
    EXPECT_EQ(m["mode"], 0100644);
    EXPECT_EQ(m["made_by"], 3);  // Unix
    // What zipfile shows for zeroed date and time fields: years count from 1980, and month and day
    // are read as 0. With no real time stored, equal inputs can give equal archives.
    EXPECT_EQ(m["date"], Json::array({1980, 0, 0, 0, 0, 0}));
  }
  EXPECT_EQ(z["members"][0]["sha"], Sha256Hex(Slurp(exeFile())));
  EXPECT_EQ(z["members"][1]["sha"], Sha256Hex(Slurp(dllFile())));
  const std::string readme = z["members"][2]["text"];
  EXPECT_NE(readme.find("https://shop.example/wallet\""), std::string::npos) << readme;
  EXPECT_NE(readme.find("KWO_CURRENT_RELEASE_COMPANION_DOWNLOADS_ALIGNMENT_R1Z2=1"), std::string::npos);

  auto again = Fetch("GET", kZipPath, {}, false);
  EXPECT_TRUE(again.body == r.body);
  auto head = Fetch("HEAD", kZipPath, {}, false);
  EXPECT_EQ(head.headers["content-length"], std::to_string(r.body.size()));
  EXPECT_EQ(head.body, "");

  // The same size and name but other bytes: a cache that looked at the path or the size alone
  // would keep serving the old archive.
  std::string dll = Slurp(dllFile());
  // The length stays the same, so only the content and the file's modification time can tell the
  // two versions apart.
  dll[0] = 'X';
  Put(dllFile(), dll);
  auto changed = Fetch("GET", kZipPath, {}, false);
  EXPECT_NE(changed.headers["x-kwo-companion-zip-sha256"], r.headers["x-kwo-companion-zip-sha256"]);
  EXPECT_EQ(changed.headers["x-kwo-companion-zip-sha256"], Sha256Hex(changed.body));
}

// Requests that arrive while the archive is being built wait for that build instead of starting
// their own; different inputs build again.
TEST(CompanionZipCacheTest, OneBuildForConcurrentRequests) {
  CompanionZipCache cache;
  std::atomic<int> builds{0};
  std::atomic<bool> release{false};
  auto builder = [&](const CompanionZipCache::Inputs& in) -> Result<CompanionZip> {
    // Each run is counted and then held until the test lets go, which gives the other threads time
    // to arrive during the build.
    ++builds;
    while (!release) std::this_thread::yield();
    return CompanionZip{std::make_shared<const std::string>(in.readme), Sha256Hex(in.readme)};
  };
  // The cache key: two paths, the readme text, and the size and time details of both files.
  // Changing any detail below must cause a new build.
  CompanionZipCache::Inputs in{"/a", "/b", "readme", {}, {}};
  std::vector<std::thread> ts;
  // Sized up front, so each thread writes its own slot without a lock and no element moves.
  std::vector<CompanionZip> got(8);
  for (size_t i = 0; i < got.size(); ++i)
    ts.emplace_back([&, i] {
      auto z = cache.Get(in, builder);
      ASSERT_TRUE(z);
      got[i] = *z;
    });
  while (builds == 0) std::this_thread::yield();
  // Released only once a build has begun. A thread that arrives after the build is done gets the
  // stored archive, so the count is 1 whatever the timing.
  release = true;
  for (auto& t : ts) t.join();
  EXPECT_EQ(builds, 1);
  // These are shared pointers, so equality means that all eight callers hold the same buffer, not
  // just equal text.
  for (const auto& z : got) EXPECT_EQ(z.bytes, got[0].bytes);

  // One nanosecond of difference is enough to make the stored archive stale.
  in.dll.mtimeNs += 1;
  ASSERT_TRUE(cache.Get(in, builder));
  EXPECT_EQ(builds, 2);
  // A failed build keeps nothing: the next request builds again.
  in.dll.size += 1;
  // This builder does not touch the counter. If the failure were kept, the next Get with the same
  // inputs would fail too, and the count would stay at 2 instead of reaching 3.
  EXPECT_FALSE(cache.Get(in, [](const auto&) -> Result<CompanionZip> { return Fail(Error("boom")); }));
  ASSERT_TRUE(cache.Get(in, builder));
  EXPECT_EQ(builds, 3);
}

TEST(ZipWriterTest, LargeMemberStreamsAndEmptyArchive) {
  kwo::testing::TempDir dir;
  std::string big(5u << 20, '\0');
  // Fills 5 MiB with a repeatable pattern that has no long runs of one byte. For i = 1 the product
  // shifted by 13 is 324027, whose low byte is 187.
  for (size_t i = 0; i < big.size(); ++i) big[i] = char((i * 2654435761u) >> 13);
  ZipWriter zw;
  ASSERT_TRUE(zw.Add("big.bin", big));
  ASSERT_TRUE(zw.Add("empty.txt", ""));
  auto bytes = zw.Finish();
  ASSERT_TRUE(bytes);
  // Finish closes the writer, so a later member must be refused.
  EXPECT_FALSE(zw.Add("late", "x"));
  Put(dir / "a.zip", *bytes);
  auto z = readZip(dir / "a.zip");
  ASSERT_EQ(z["members"].size(), 2u);
  EXPECT_TRUE(z["bad"].is_null());
  EXPECT_EQ(z["members"][0]["sha"], Sha256Hex(big));
  EXPECT_EQ(z["members"][1]["sha"], Sha256Hex(""));

  // An archive without members must still be one that zipfile can open.
  ZipWriter none;
  auto empty = none.Finish();
  ASSERT_TRUE(empty);
  Put(dir / "e.zip", *empty);
  EXPECT_EQ(readZip(dir / "e.zip")["members"].size(), 0u);
}

// Relies on the manifest listing the extension first and the desktop package second.
Json extensionMirrors(const Json& manifest) { return manifest["items"][0]["mirrors"]; }

TEST_F(Downloads, WalletAppMirrors) {
  InstallApps();
  const std::vector<std::string> fwd = {"X-Forwarded-Host: cdn.example", "X-Forwarded-Proto: https"};
  struct Case {
    std::string name, mirrors, downloadMirrors, trusted;
    std::vector<std::string> headers;
    std::vector<std::string> want;
  } cases[] = {
      {"untrusted peer", "", "", "10.9.9.9/32", fwd, {"http://shop.test" + std::string(kExtensionPath)}},
      {"trusted proxy", "", "", "", fwd, {"https://cdn.example" + std::string(kExtensionPath)}},
      {"app mirrors",
       "https://a.example/, ,https://b.example//",
       "https://other.example",
       "",
       fwd,
       {"https://a.example" + std::string(kExtensionPath), "https://b.example" + std::string(kExtensionPath)}},
      {"download mirrors", " ", "https://d.example/", "", {}, {"https://d.example" + std::string(kExtensionPath)}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Lives for one case, so the next starts from the fixture's settings. The server is already
    // running, so the cases also show that changes take effect without a restart.
    ScopedEnv env;
    env.Set("KWO_WALLET_APP_MIRRORS", c.mirrors);
    env.Set("KWO_DOWNLOAD_MIRRORS", c.downloadMirrors);
    env.Set("KWO_TRUSTED_PROXY_CJDRS", c.trusted);
    auto r = Fetch("GET", kAppsManifest, c.headers);
    ASSERT_EQ(r.status, 200) << r.body;
    auto j = JSON(r);
    EXPECT_EQ(extensionMirrors(j), Json(c.want));
    EXPECT_EQ(j["items"][1]["mirrors"].size(), c.want.size());
  }
  // The blank entry is dropped and all trailing slashes go, including both after b.example, so
  // that a path can be appended directly.
  EXPECT_EQ(parseMirrorBases("https://a.example/, ,https://b.example//"),
            (std::vector<std::string>{"https://a.example", "https://b.example"}));
  // Without any base, the bare path is returned instead of an empty list.
  EXPECT_EQ(walletAppMirrorURLs({}, "/p"), std::vector<std::string>{"/p"});
}

TEST_F(Downloads, WalletAppPackages) {
  InstallApps();
  auto m = JSON(Fetch("GET", kAppsManifest));
  ASSERT_EQ(m["items"].size(), 2u);
  EXPECT_EQ(m["items"][0]["kind"], "browser-extension");
  EXPECT_EQ(m["items"][0]["display_name"], "KWO Browser Extension");
  EXPECT_EQ(m["items"][0]["sha256"], Sha256Hex(Slurp(extensionFile())));
  EXPECT_EQ(m["items"][1]["display_name"], "KWO Windows App");
  EXPECT_EQ(m["items"][1]["size_bytes"], fs::file_size(desktopFile()));
  // A search limited to position 0 is a starts-with test; the rest of the text is left open.
  EXPECT_EQ(m["mirror_env"].get<std::string>().rfind("KWO_WALLET_APP_MIRRORS=", 0), 0u);

  auto legacy = Fetch("GET", kLegacyDesktop);
  EXPECT_EQ(legacy.status, 404);
  // An unknown path is reported by the path asked for, unlike a known package whose file is
  // absent, which names the expected file at the end of this test.
  EXPECT_EQ(JSON(legacy)["error"], "wallet app artifact not found for path " + std::string(kLegacyDesktop));

  auto desk = Fetch("GET", kDesktopR1Ck);
  ASSERT_EQ(desk.status, 200);
  EXPECT_EQ(desk.body, Slurp(desktopFile()));
  EXPECT_EQ(desk.headers["content-type"], "application/zip");
  // The suggested name is that of the stored file, not the last part of the address.
  EXPECT_EQ(desk.headers["content-disposition"], "attachment; filename=\"kwo_windows_companion_kwoR1Cr1c2.tgz\"");
  EXPECT_EQ(desk.headers["x-kwo-wallet-app-kind"], "desktop-app");
  EXPECT_EQ(desk.headers["x-kwo-wallet-app-sha256"], Sha256Hex(desk.body));
  // Bytes 0 to 6 are seven bytes, the first word of the installed content.
  auto part = Fetch("GET", kDesktopR1Ck, {"Range: bytes=0-6"});
  EXPECT_EQ(part.status, 206);
  EXPECT_EQ(part.body, "desktop");

  // Two addresses lead to one package, and both offer it under the same file name.
  for (auto t : {kExtensionPath, std::string_view("/downloads/kwo-wallet-apps/extension/kwo_browser_extension_kwoR1Ck.zip")}) {
    auto ext = Fetch("GET", t);
    EXPECT_EQ(ext.status, 200) << t;
    EXPECT_EQ(ext.headers["content-disposition"], "attachment; filename=\"kwo-extension.zip\"");
  }

  // Removed while the server runs. The manifest must keep the entry, marked as not ok and with the
  // path it expects, and the desktop package must stay unaffected.
  fs::remove(extensionFile());
  auto after = JSON(Fetch("GET", kAppsManifest));
  EXPECT_EQ(after["items"][0]["ok"], false);
  EXPECT_EQ(after["items"][0]["error"], "artifact not installed on this relay");
  EXPECT_EQ(after["items"][0]["expected_path"], extensionFile());
  EXPECT_EQ(after["items"][1]["ok"], true);
  EXPECT_EQ(after["items"][1]["sha256"], Sha256Hex(Slurp(desktopFile())));
  auto gone = Fetch("GET", kExtensionPath);
  EXPECT_EQ(gone.status, 404);
  EXPECT_EQ(JSON(gone)["error"], "wallet app artifact not installed on this relay: expected " + extensionFile());
}

}  // namespace
}  // namespace kwo::product::web
