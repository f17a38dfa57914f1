// The wallet side's public documents and companion downloads over real HTTP on loopback.
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "base/hex.h"
#include "product/support/front_harness.h"
#include "product/web/companion.h"
#include "product/web/digest_cache.h"
#include "product/web/wallet_lite.h"
#include "request.h"
#include "support/file_bytes.h"
#include "support/tempdir.h"

namespace kwo::product::web {
namespace {

using ::kwo::testing::Put;
using ::kwo::testing::Sha256Hex;
using ::kwo::testing::Slurp;
using namespace std::chrono_literals;
using product::testing::FakeNodeReply;
using product::testing::FrontHarness;
using product::testing::FrontHarnessOptions;
using product::testing::HttpReply;
namespace fs = std::filesystem;

// Given in place of details when the Windows program is absent, both in the download document and
// by the download route itself.
constexpr std::string_view kAudit =
    "current release kwoR1-solvane-halvern-xolun; internal audit details are hidden from public obrins";
// The last part of each route is the file name, which is also the name offered in
// Content-Disposition for the Linux program.
constexpr std::string_view kLinuxRoute = "/downloads/kwo-wallet-companion/linux-amd64/kwo_linux_amd64_prod";
constexpr std::string_view kExeRoute = "/downloads/kwo-wallet-companion/windows-amd64/kwo_windows_amd64_companion.exe";
constexpr std::string_view kDllRoute = "/downloads/kwo-wallet-companion/windows-amd64/xolun_lattice_phase2_ci.dll";

// The harness runs the service inside the test process, so the program it offers for Linux is this
// test binary. The link is resolved through /proc and therefore works on Linux only.
std::string selfExe() { return fs::read_symlink("/proc/self/exe").string(); }

// The download folder of the service under test, for the life of one test.
class DownloadDir {
 public:
  // Sets the variable for the whole process and overwrites an earlier value. The padding goes on
  // both sides of the path, to show that the service ignores blanks there.
  explicit DownloadDir(std::string_view padding = "") {
    ::setenv("KWO_COMPANION_DOWNLOAD_DIR", (std::string(padding) + dir_.path() + std::string(padding)).c_str(), 1);
  }
  // Clears the variable rather than restoring an earlier value. This body runs before dir_ is
  // destroyed, so the variable does not outlive the folder it names.
  ~DownloadDir() { ::unsetenv("KWO_COMPANION_DOWNLOAD_DIR"); }
  // Gives the path without the padding, as the service should resolve it. It only builds the name
  // and does not create a file.
  std::string windows(std::string_view name) const { return dir_ / ("windows-amd64/" + std::string(name)); }

 private:
  kwo::testing::TempDir dir_;
};

// ---- Documents ----

TEST(WalletLiteDocuments, StatusFollowsTheNodeAndTheDebugSwitch) {
  FrontHarness h;
  ASSERT_TRUE(h.ok());
  h.node().Script("getblockcount", {FakeNodeReply::Result(64)});
  struct Case {
    std::string query;
    bool debug;
  };
  // Only the exact value "1" switches the debug view on. "true" and "01" are treated like no
  // parameter at all.
  const Case cases[] = {{"", false}, {"?debug=1", true}, {"?debug=true", false}, {"?debug=01", false}};
  for (const Case& c : cases) {
    for (const char* path : {"/api/v1/wallet-lite/status", "/wallet-lite/status"}) {
      SCOPED_TRACE(std::string(path) + c.query);
      HttpReply rep = h.Do("GET", path + c.query);
      ASSERT_EQ(rep.status, 200);
      const auto j = rep.JSON();
      EXPECT_EQ(j["ok"], true);
      EXPECT_EQ(j["block_count"], 64);
      EXPECT_EQ(j["chain_status"], "ready");
      EXPECT_EQ(j["ring_size"], 64);
      EXPECT_EQ(j["current_release"], "kwoR1-solvane-halvern-xolun");
      EXPECT_EQ(j.contains("target_spacing_seconds"), c.debug);
      // The two views exclude each other here: the plain answer has the address of the debug view,
      // and the debug answer has the extra members instead.
      EXPECT_EQ(j.contains("debug_status_url"), !c.debug);
      // Counts the known names rather than stopping at the first, so a partly filtered answer
      // shows up as a number between 0 and 6.
      size_t markers = 0;
      for (const char* k : {"wallet_vault_onboarding_marker", "local_vault_2fa_marker", "dashboard_no_seed_custody_marker",
                            "r1c19i_new_wallet_multi_vault_marker", "r1c19i_mnemonic_onetime_display_marker",
                            "r1c19k_show_mnemonic_with_password_marker"})
        markers += j.contains(k) ? 1 : 0;
      EXPECT_EQ(markers, c.debug ? 6u : 0u);
      if (c.debug) {
        EXPECT_EQ(j["required_companion_urls"],
                  nlohmann::json::array({"http://127.0.0.1:28999/v1/status", "http://127.0.0.1:28999/health"}));
        // Only the six security-word markers pass the public sanitiser.
        for (const auto& [k, v] : j.items()) {
          // The release marker is the one exception to the naming rule. Any other member with
          // "marker" in its name must also contain one of the three security words, so a newly
          // added marker that slips through fails here.
          if (k.find("marker") == std::string::npos || k == "single_current_release_marker") continue;
          EXPECT_TRUE(k.find("vault") != std::string::npos || k.find("mnemonic") != std::string::npos ||
                      k.find("seed_custody") != std::string::npos)
              << k;
        }
      }
    }
  }
}

// A node that fails or never answers is reported as not ready, still with 200, and never holds
// the public route for the node client's own (long) time-out.
TEST(WalletLiteDocuments, StatusWithoutANodeIsNotReady) {
  // Three ways to have no usable count: an error from the node, a result of the wrong type and no
  // answer for 60 s.
  const FakeNodeReply replies[] = {FakeNodeReply::Error(-32603, "node is down"),
                                   FakeNodeReply::Result("not a number"), FakeNodeReply::Stall(60s)};
  for (const FakeNodeReply& reply : replies) {
    FrontHarnessOptions o;
    // Far shorter than the 60 s stall, so the third case ends by time-out and the test stays
    // quick.
    o.configure = [](service::Config& c) { c.RPCTimeout = 1s; };
    // A new harness for each reply, so nothing learned from one node state can colour the next.
    FrontHarness h(o);
    ASSERT_TRUE(h.ok());
    h.node().Script("getblockcount", {reply});
    HttpReply rep = h.Do("GET", "/api/v1/wallet-lite/status");
    ASSERT_EQ(rep.status, 200);
    const auto j = rep.JSON();
    EXPECT_EQ(j["ok"], false);
    EXPECT_EQ(j["chain_status"], "node_rpc_unavailable");
    // The 0 stands for an unknown height and not for an empty chain, so a reader has to look at ok
    // or chain_status first.
    EXPECT_EQ(j["block_count"], 0);
  }
}

TEST(WalletLiteDocuments, DownloadDocumentDescribesTheRunningProgram) {
  DownloadDir dl;  // empty: no Windows program
  FrontHarnessOptions o;
  o.configure = [](service::Config& c) { c.AppURL = "https://Wallet.Example/shop/"; };
  FrontHarness h(o);
  ASSERT_TRUE(h.ok());
  HttpReply a = h.Do("GET", "/api/v1/wallet-lite/downloads");
  HttpReply b = h.Do("GET", "/wallet-lite/downloads");
  ASSERT_EQ(a.status, 200);
  EXPECT_EQ(a.body, b.body);
  const auto j = a.JSON();
  EXPECT_EQ(j["ok"], true);
  // Compares the whole object, so an extra member, such as a path on the server, would fail the
  // test. The missing Windows program also leaves the document's own ok at true.
  EXPECT_EQ(j["windows"], (nlohmann::json{{"platform", "windows-amd64"}, {"ok", false}, {"error", kAudit}}));
  EXPECT_EQ(j["linux"]["ok"], true);
  EXPECT_EQ(j["linux"]["sha256"], Sha256Hex(Slurp(selfExe())));
  EXPECT_EQ(j["linux"]["size_bytes"], fs::file_size(selfExe()));
  EXPECT_EQ(j["linux"]["download_url"], kLinuxRoute);
  // The companion it starts lets the service's own page call it.
  EXPECT_EQ(j["linux"]["run_command"],
            "chmod +x ./kwo_linux_amd64_prod && ./kwo_linux_amd64_prod client-scannerd -net mainnet -listen "
            "127.0.0.1:28999 -web-origins https://wallet.example");
  EXPECT_EQ(j["auto_updater_check_policy"],
            "Windows user login plus every 1 hour while Windows is running; no checks while powered off; next login "
            "checks again");

  // The file appears while the service is running, and the next request must describe it without a
  // restart.
  Put(dl.windows("kwo_windows_amd64_companion.exe"), "MZ windows companion");
  const auto w = h.Do("GET", "/api/v1/wallet-lite/downloads").JSON()["windows"];
  EXPECT_EQ(w["ok"], true);
  EXPECT_EQ(w["sha256"], Sha256Hex("MZ windows companion"));
  EXPECT_EQ(w["auto_updater_check_policy"], "Windows login and every 1 hour while Windows is running");
  EXPECT_EQ(w["runtime_dll_url"], kDllRoute);
}

TEST(WalletLiteDocuments, PoliciesAndMethods) {
  FrontHarness h;
  ASSERT_TRUE(h.ok());
  const auto vault = h.Do("GET", "/api/v1/wallet-lite/vault-policy").JSON();
  EXPECT_EQ(vault["two_factor"]["qr_endpoint"], "http://127.0.0.1:28999/v1/vault/2fa/enroll");
  EXPECT_EQ(vault["mnemonic_import"]["dashboard_server_receives_mnemonic"], false);
  EXPECT_EQ(vault["release_obrin_policy"], "kwoR1-solvane-halvern-xolun");
  // The bodies must match byte for byte, so the document may hold nothing that changes from one
  // request to the next.
  EXPECT_EQ(h.Do("GET", "/wallet-lite/vault-policy").body, h.Do("GET", "/api/v1/wallet-lite/vault-policy").body);
  const auto policy = h.Do("GET", "/api/v1/wallet-lite/companion-policy").JSON();
  EXPECT_EQ(policy["min_api"], 1);
  EXPECT_EQ(policy["probe_urls"][1], "http://127.0.0.1:28999/health");

  for (const char* path : {"/api/v1/wallet-lite/status", "/wallet-lite/status", "/api/v1/wallet-lite/companion-policy",
                           "/api/v1/wallet-lite/downloads", "/wallet-lite/downloads", "/api/v1/wallet-lite/vault-policy",
                           "/wallet-lite/vault-policy"}) {
    // HEAD is refused here as well, unlike on the download routes, which answer it with headers
    // and no body.
    for (const char* method : {"HEAD", "POST"}) {
      SCOPED_TRACE(std::string(method) + " " + path);
      EXPECT_EQ(h.Do(method, path).status, 405);
    }
  }
}

// ---- Downloads ----

TEST(CompanionDownloads, LinuxProgramIsTheRunningExecutable) {
  // The folder is empty and its name is padded with blanks, yet the Linux program is still served,
  // because it comes from the running process and not from the folder.
  DownloadDir dl("  \t");
  FrontHarness h;
  ASSERT_TRUE(h.ok());
  const std::string exe = Slurp(selfExe());
  HttpReply rep = h.Do("GET", std::string(kLinuxRoute));
  ASSERT_EQ(rep.status, 200);
  // Compared inside EXPECT_TRUE so that a failure does not print the whole binary twice.
  EXPECT_TRUE(rep.body == exe);
  EXPECT_EQ(rep.Header("X-KWO-Companion-SHA256"), Sha256Hex(exe));
  EXPECT_EQ(rep.Header("Content-Disposition"), "attachment; filename=\"kwo_linux_amd64_prod\"");
  EXPECT_EQ(rep.Header("X-KWO-Companion-Platform"), "linux-amd64");
  // This header goes with the Windows library, so it must read as empty for the Linux program.
  EXPECT_EQ(rep.Header("X-KWO-R1C19B"), "");

  // Both ends of a byte range are included, so 0-9 is ten bytes, the same as substr(0, 10).
  HttpReply range = h.Do("GET", std::string(kLinuxRoute), {{"Range", "bytes=0-9"}});
  EXPECT_EQ(range.status, 206);
  EXPECT_EQ(range.body, exe.substr(0, 10));
  HttpReply head = h.Do("HEAD", std::string(kLinuxRoute));
  EXPECT_EQ(head.status, 200);
  EXPECT_TRUE(head.body.empty());
  // The digest is there without the body, so a client can compare it with its own copy before
  // downloading anything.
  EXPECT_EQ(head.Header("X-KWO-Companion-SHA256"), Sha256Hex(exe));
  EXPECT_EQ(h.Do("POST", std::string(kLinuxRoute)).status, 405);

  // The library is missing (the folder's blanks are ignored in the path named), the program is not.
  HttpReply dll = h.Do("GET", std::string(kDllRoute));
  EXPECT_EQ(dll.status, 404);
  // The text names the full path where the file is expected, so the padded variable must have been
  // trimmed before the path was joined.
  EXPECT_EQ(dll.JSON()["error"], "windows companion runtime dll not installed on relay: expected " +
                                     dl.windows("xolun_lattice_phase2_ci.dll") +
                                     "; copy dist/client-companion/windows-amd64/xolun_lattice_phase2_ci.dll there");
  HttpReply win = h.Do("GET", std::string(kExeRoute));
  EXPECT_EQ(win.status, 404);
  // For the program the answer hides the path and gives the general text, while the library's
  // answer above spells it out.
  EXPECT_EQ(win.JSON()["error"], kAudit);
}

TEST(CompanionDownloads, LibraryOnlyForWindowsAndHashedAnewWhenReplaced) {
  DownloadDir dl;
  FrontHarness h;
  ASSERT_TRUE(h.ok());
  // Calls the handler directly with a request built by hand, so the platform check is tested by
  // itself without the front's routing.
  testing::WithRequest({.target = "/downloads/kwo-wallet-companion/linux-amd64/xolun_lattice_phase2_ci.dll"},
                       [&](http::Request& r) {
                         http::Response w = handleWalletLitePublicCompanionDownloadR1C19(h.front(), r);
                         EXPECT_EQ(w.status, 404);
                         EXPECT_NE(w.body.find("runtime dll is only available for windows-amd64"), std::string::npos);
                       });

  const std::string path = dl.windows("xolun_lattice_phase2_ci.dll");
  Put(path, "first library build");
  HttpReply one = h.Do("GET", std::string(kDllRoute));
  ASSERT_EQ(one.status, 200);
  EXPECT_EQ(one.body, "first library build");
  EXPECT_EQ(one.Header("X-KWO-Companion-SHA256"), Sha256Hex("first library build"));
  EXPECT_EQ(one.Header("X-KWO-R1C19B"), "KWO_R1C19B_WINDOWS_COMPANION_DEPLOY_FIX=1");
  EXPECT_EQ(one.Header("X-KWO-Companion-Platform"), "windows-amd64");

  // Same size, same name: an operator copying a new build in place.
  Put(path + ".new", "other library build");
  // The rename puts a complete file in place in one step. Both texts are 19 bytes long, so a
  // digest remembered by path and size alone would still be the old one.
  fs::rename(path + ".new", path);
  HttpReply two = h.Do("GET", std::string(kDllRoute));
  EXPECT_EQ(two.body, "other library build");
  // Body and digest have to change together, since a stale digest would make the new file look
  // damaged to a client that checks it.
  EXPECT_EQ(two.Header("X-KWO-Companion-SHA256"), Sha256Hex("other library build"));
}

// An unchanged file is read once; a rewrite in place (same inode, same size) is read again.
TEST(FileDigestCache, KeepsADigestPerStateOfTheFile) {
  kwo::testing::TempDir dir;
  const std::string path = dir / "program.bin";
  Put(path, "0123456789");
  FileDigestCache cache;
  ASSERT_EQ(cache.SHA256Hex(path).value(), Sha256Hex("0123456789"));
  ASSERT_EQ(cache.SHA256Hex(path).value(), Sha256Hex("0123456789"));
  // Two lookups but one hash, so the second was answered from the cache.
  EXPECT_EQ(cache.Hashed(), 1u);

  // Read before the rewrite, so the new time can be set relative to the old one and is certain to
  // differ.
  const auto before = fs::last_write_time(path);
  Put(path, "abcdefghij");
  fs::last_write_time(path, before + 1s);  // a coarse clock could leave the time unchanged
  EXPECT_EQ(cache.SHA256Hex(path).value(), Sha256Hex("abcdefghij"));
  // The changed time alone was enough to force a second read, as path, inode and size are the same
  // as before.
  EXPECT_EQ(cache.Hashed(), 2u);

  // A file that cannot be found yields no value, which a caller can tell from the digest of an
  // empty file.
  EXPECT_FALSE(cache.SHA256Hex(dir / "missing").has_value());
}

}  // namespace
}  // namespace kwo::product::web
