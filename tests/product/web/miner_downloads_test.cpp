// The miner package downloads over real HTTP: which file a platform serves (its first existing
// candidate, never the path's file name), the two manifests, the download headers, ranges and the
// refused HEAD; package files are written by the test.
#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "product/support/front_harness.h"
#include "product/web/digest_cache.h"
#include "product/web/miner_downloads.h"
#include "support/file_bytes.h"
#include "support/scoped_env.h"
#include "support/tempdir.h"

namespace kwo::product::web {
namespace {

using ::kwo::testing::Put;
using ::kwo::testing::Sha256Hex;

namespace fs = std::filesystem;
using Json = nlohmann::json;
using product::testing::FrontHarness;

// This manifest's platforms array is read by position below: entry 0 is Windows and entry 1 is
// Linux.
constexpr std::string_view kAll = "/api/v1/gyl-chain/miner-downloads";
// Carries the same platforms array as the full manifest, but its top-level ok, error, sha256 and
// download_url describe the Windows package alone.
constexpr std::string_view kWindowsManifest = "/api/v1/gyl-chain/miner-download";
constexpr std::string_view kWinFile = "kwo_obrin_node_miner_windows_amd64_r1c13_download_hub.zip";

// Tails to append to the download prefix. Tests pick entries 0 and 1 by index, and every entry
// must lead to the same Windows package whatever version its name carries.
const std::vector<std::string> kWindowsPaths = {
    "windows-amd64/kwo_obrin_node_miner_windows_amd64_latest.zip",
    "windows-amd64/kwo_obrin_node_miner_windows_amd64_r1c15_full_clean_reset.zip",
    "windows-amd64/kwo_obrin_node_miner_windows_amd64_r1c13_download_hub.zip",
    "windows-amd64/kwo_obrin_node_miner_windows_amd64_r1c12_windows_compat.zip",
    "windows-amd64/kwo_obrin_node_miner_windows_amd64_r1c5_compilefix11.zip",
    "windows-amd64/kwo_obrin_node_miner_windows_amd64_r1c5_compilefix10.zip",
};
// Index-sensitive: LinuxOnly uses entry 2 as a Linux path and entry 3 as the first macOS path, so
// inserting an entry above them changes what that test checks.
const std::vector<std::string> kOtherPaths = {
    "linux-amd64/kwo_obrin_node_miner_linux_amd64_latest.tar.gz",
    "linux-amd64/kwo_obrin_node_miner_linux_amd64_r1c15_full_clean_reset.tar.gz",
    "linux-amd64/kwo_obrin_node_miner_linux_amd64_r1c13_download_hub.tar.gz",
    "macos-arm64/kwo_obrin_node_miner_macos_arm64_latest.tar.gz",
    "macos-arm64/kwo_obrin_node_miner_macos_arm64_r1c13_download_hub.tar.gz",
    "macos-amd64/kwo_obrin_node_miner_macos_amd64_latest.tar.gz",
    "macos-amd64/kwo_obrin_node_miner_macos_amd64_r1c13_download_hub.tar.gz",
};

// Members are destroyed in reverse order, so the harness goes first, while the package directory
// and the environment object still exist. The harness is also constructed before SetUp sets any
// variable, so these tests rely on the variables being read later than that.
class MinerDownloads : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = files_ / "obrin";
    fs::create_directories(dir_);
    // The padding is deliberate: packages put into dir_ are found only if the value is trimmed
    // before use.
    env_.Set(std::string(kObrinMinerDirEnv), "  " + dir_ + "  ");
    // A package variable takes precedence over the directory, so one inherited from the
    // developer's shell would otherwise decide what is served.
    for (const char* v : {"KWO_OBRIN_MINER_WINDOWS_AMD64_ZIP", "KWO_OBRIN_MINER_DOWNLOAD_ZIP",
                          "KWO_OBRIN_MINER_LINUX_AMD64_TGZ", "KWO_OBRIN_MINER_MACOS_ARM64_TGZ",
                          "KWO_OBRIN_MINER_MACOS_AMD64_TGZ"})
      env_.Unset(v);
    // A fatal failure here keeps the test body from running against a front that did not start.
    ASSERT_TRUE(h_.ok());
  }
  product::testing::HttpReply get(std::string_view path, const product::testing::Headers& headers = {}) {
    return h_.Do("GET", std::string(path), headers);
  }
  static std::string download(const std::string& tail) { return std::string(kObrinMinerDownloadPrefix) + tail; }

  kwo::testing::ScopedEnv env_;
  kwo::testing::TempDir files_;
  std::string dir_;
  FrontHarness h_;
};

TEST_F(MinerDownloads, NothingInstalled) {
  // Missing packages are not an HTTP error for a manifest: it still answers 200 and reports the
  // absence through ok and status. Only the downloads answer 404.
  for (std::string_view manifest : {kAll, kWindowsManifest}) {
    auto r = get(manifest);
    ASSERT_EQ(r.status, 200) << r.body;
    const Json j = r.JSON();
    EXPECT_EQ(j["ok"], false);
    // Fatal because entry 0 is read below, and indexing a const JSON array out of range is
    // undefined. The same concern makes the loop use contains() for sha256, as operator[] on a
    // const object needs an existing key.
    ASSERT_EQ(j["platforms"].size(), 4u);
    for (const auto& p : j["platforms"]) {
      EXPECT_EQ(p["status"], "unavailable");
      EXPECT_EQ(p["ok"], false);
      EXPECT_FALSE(p.contains("sha256"));
    }
    // Exact equality also shows that the message quotes the directory without the spaces SetUp put
    // around it.
    EXPECT_EQ(j["platforms"][0]["error"],
              "windows-amd64 package not installed; set KWO_OBRIN_MINER_WINDOWS_AMD64_ZIP or copy package into " + dir_);
    EXPECT_FALSE(j.contains("marker")) << "marker members are removed on the way out";
  }
  EXPECT_EQ(get(kWindowsManifest).JSON()["error"], get(kAll).JSON()["platforms"][0]["error"]);
  for (const auto& tail : kWindowsPaths) EXPECT_EQ(get(download(tail)).status, 404) << tail;
  for (const auto& tail : kOtherPaths) {
    auto r = get(download(tail));
    EXPECT_EQ(r.status, 404) << tail;
    EXPECT_NE(r.JSON().value("error", "").find("package not installed"), std::string::npos) << tail;
  }
}

TEST_F(MinerDownloads, EveryWindowsPathServesTheFirstExistingCandidate) {
  const std::string bytes = "windows package bytes 0123456789";
  Put(dir_ + "/" + std::string(kWinFile), bytes);
  // A later candidate is present too; the earlier one wins.
  Put(dir_ + "/kwo_obrin_node_miner_windows_amd64_latest.zip", "later candidate");
  // Only the platform part of the path matters: the r1c15 and r1c5 names, which were never
  // written, return the r1c13 file's bytes too.
  for (const auto& tail : kWindowsPaths) {
    auto r = get(download(tail));
    ASSERT_EQ(r.status, 200) << tail;
    EXPECT_EQ(r.body, bytes) << tail;
    // The offered name is fixed per platform. Here it even equals the name of the other file on
    // disk, whose bytes are not the ones sent.
    EXPECT_EQ(r.Header("Content-Disposition"), "attachment; filename=\"kwo_obrin_node_miner_windows_amd64_latest.zip\"");
    EXPECT_EQ(r.Header("Content-Type"), "application/zip");
    EXPECT_EQ(r.Header("X-KWO-Obrin-Miner-SHA256"), Sha256Hex(bytes));
    EXPECT_EQ(r.Header("X-KWO-Obrin-Miner-Platform"), "windows-amd64");
    EXPECT_EQ(r.Header("X-KWO-Obrin-Miner-Version"), "r1c13-download-hub-windows-linux-macos-routes");
    EXPECT_EQ(r.Header("X-KWO-Secret-Boundary"), "obrin-miner-download-only-no-mnemonic");
  }
  const Json all = get(kAll).JSON();
  EXPECT_EQ(all["ok"], true);
  EXPECT_EQ(all["kind"], "obrin-node-miner-download-hub");
  const Json win = all["platforms"][0];
  EXPECT_EQ(win["status"], "available");
  // The size is that of the served file, 32 bytes, not the 15 of "later candidate".
  EXPECT_EQ(win["size_bytes"], bytes.size());
  EXPECT_EQ(win["sha256"], Sha256Hex(bytes));
  EXPECT_EQ(win["filename"], "kwo_obrin_node_miner_windows_amd64_latest.zip");
  std::vector<std::string> keys;
  for (const auto& [k, v] : win.items()) keys.push_back(k);
  EXPECT_TRUE(std::is_sorted(keys.begin(), keys.end()));
  const Json one = get(kWindowsManifest).JSON();
  EXPECT_EQ(one["ok"], true);
  EXPECT_EQ(one["sha256"], Sha256Hex(bytes));
  EXPECT_EQ(one["download_url"],
            "/downloads/kwo/obrin-node-miner/windows-amd64/kwo_obrin_node_miner_windows_amd64_latest.zip");
}

TEST_F(MinerDownloads, VariableNamingADirectoryIsSkipped) {
  fs::create_directories(files_ / "a-directory");
  // The path exists but is no regular file, so an existence check alone would stop the search
  // here. The search must go on to the second variable, whose padded value names custom.zip, and
  // end before the package in the directory.
  env_.Set("KWO_OBRIN_MINER_WINDOWS_AMD64_ZIP", files_ / "a-directory");
  Put(files_ / "custom.zip", "from the second variable");
  env_.Set("KWO_OBRIN_MINER_DOWNLOAD_ZIP", " " + (files_ / "custom.zip") + " ");
  Put(dir_ + "/" + std::string(kWinFile), "from the directory");
  auto r = get(download(kWindowsPaths[0]));
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.body, "from the second variable");
}

TEST_F(MinerDownloads, LinuxOnly) {
  const std::string bytes(4096, 'L');
  Put(dir_ + "/kwo_obrin_node_miner_linux_amd64_latest.tar.gz", bytes);
  const Json all = get(kAll).JSON();
  // One available platform is enough for the full manifest's ok, while the Windows manifest's ok
  // stays false.
  EXPECT_EQ(all["ok"], true);
  EXPECT_EQ(all["platforms"][1]["status"], "available");
  const Json win = get(kWindowsManifest).JSON();
  EXPECT_EQ(win["ok"], false);
  EXPECT_NE(win.value("error", "").find("windows-amd64 package not installed"), std::string::npos);
  EXPECT_FALSE(win.contains("sha256"));

  // This path names the r1c13 archive, but only the latest one was written, so the reply comes
  // from a different candidate.
  const std::string path = download(kOtherPaths[2]);
  // Both range ends are inclusive, so 0-9 asks for ten bytes.
  auto r = get(path, {{"Range", "bytes=0-9"}});
  EXPECT_EQ(r.status, 206);
  EXPECT_EQ(r.body, bytes.substr(0, 10));
  EXPECT_EQ(r.Header("Content-Type"), "application/gzip");
  EXPECT_EQ(r.Header("Content-Disposition"), "attachment; filename=\"kwo_obrin_node_miner_linux_amd64_latest.tar.gz\"");
  auto whole = get(path);
  ASSERT_EQ(whole.status, 200);
  // Sending back the server's own Last-Modified value must count as unchanged, so an equal time
  // yields 304.
  auto again = get(path, {{"If-Modified-Since", whole.Header("Last-Modified")}});
  EXPECT_EQ(again.status, 304);
  EXPECT_EQ(h_.Do("HEAD", path).status, 405);
  EXPECT_EQ(h_.Do("POST", path).status, 405);
  EXPECT_EQ(h_.Do("HEAD", std::string(kAll)).status, 405);
  EXPECT_EQ(get(download(kOtherPaths[3])).status, 404) << "macOS has no package";
}

TEST_F(MinerDownloads, ManifestsHashAnUnchangedPackageOnce) {
  Put(dir_ + "/" + std::string(kWinFile), std::string(100000, 'w'));
  ASSERT_EQ(get(kAll).status, 200);
  // Taken after the first manifest has hashed the package. The fifteen requests that follow,
  // downloads included, must leave the count where it is.
  const uint64_t before = SharedFileDigests().Hashed();
  for (int i = 0; i < 5; ++i) {
    ASSERT_EQ(get(kAll).status, 200);
    ASSERT_EQ(get(kWindowsManifest).status, 200);
    ASSERT_EQ(get(download(kWindowsPaths[1])).status, 200);
  }
  EXPECT_EQ(SharedFileDigests().Hashed(), before);
  // One byte longer, so the size differs even if both writes get the same file time. The manifest
  // must then report the new digest, not the remembered one.
  Put(dir_ + "/" + std::string(kWinFile), std::string(100001, 'w'));
  const Json all = get(kAll).JSON();
  EXPECT_EQ(all["platforms"][0]["sha256"], Sha256Hex(std::string(100001, 'w')));
}

TEST(MinerDownloadRules, PlatformFromPath) {
  // The directory after the prefix decides, so a file called linux-amd64.zip under windows-amd64
  // is still Windows. darwin is accepted as macos, and a path outside the prefix falls back to
  // Windows.
  const std::pair<const char*, const char*> cases[] = {
      {"/downloads/kwo/obrin-node-miner/linux-amd64/x", "linux-amd64"},
      {"/downloads/kwo/obrin-node-miner/darwin-arm64/x", "macos-arm64"},
      {"/downloads/kwo/obrin-node-miner/macos-amd64/x", "macos-amd64"},
      {"/downloads/kwo/obrin-node-miner/windows-amd64/linux-amd64.zip", "windows-amd64"},
      {"/anything", "windows-amd64"},
  };
  for (const auto& [path, want] : cases) EXPECT_EQ(gylObrinMinerPlatformFromPath(path), want) << path;
  // Platform names are matched after trimming and without regard to case.
  EXPECT_TRUE(gylObrinMinerDownloadSpec(" Linux-AMD64 "));
  // Unlike the path lookup, an unknown platform name gets an error instead of the Windows default.
  auto bad = gylObrinMinerDownloadPathForPlatform("plan9");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message(), "unsupported miner platform: plan9");
}

}  // namespace
}  // namespace kwo::product::web
