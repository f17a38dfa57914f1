// The wallet side's public answers of a running `kwo merchantd`: the Linux companion download is
// that kwo executable byte for byte, and the status document stays 200 without a node.
#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "support/build_paths.h"
#include "product/support/http_call.h"
#include "product/support/merchantd_process.h"
#include "support/file_bytes.h"
#include "support/tempdir.h"

namespace kwo::product::testing {
namespace {

using ::kwo::testing::Sha256Hex;
using ::kwo::testing::Slurp;

// The download directory is passed with a space on each side and nothing is put into it, so the
// Windows checks below run against a directory without files.
TEST(MerchantdWalletLite, PublicDownloadAndDocumentsWithoutANode) {
  kwo::testing::TempDir files;
  MerchantdProcess p(Launch({}, {{"KWO_COMPANION_DOWNLOAD_DIR", " " + (files / "companion") + " "}}));
  ASSERT_TRUE(p.WaitListening()) << p.Output();

  // Comparing inside EXPECT_TRUE keeps a mismatch from printing two whole executables, which
  // EXPECT_EQ would do.
  const std::string kwo = Slurp(::kwo::testing::BinDir() + "/kwo");
  auto got = HttpCall("GET", p.URL("/downloads/kwo-wallet-companion/linux-amd64/kwo_linux_amd64_prod"));
  ASSERT_EQ(got.status, 200);
  EXPECT_TRUE(got.body == kwo);
  EXPECT_EQ(got.Header("X-KWO-Companion-SHA256"), Sha256Hex(kwo));

  // A missing node is reported in the body, not by the HTTP status: 200 comes with ok false.
  auto status = HttpCall("GET", p.URL("/api/v1/wallet-lite/status"));
  ASSERT_EQ(status.status, 200) << status.body;
  EXPECT_EQ(status.JSON()["ok"], false);
  EXPECT_EQ(status.JSON()["chain_status"], "node_rpc_unavailable");

  // One platform's missing files must not spoil the other's entry.
  const auto doc = HttpCall("GET", p.URL("/wallet-lite/downloads")).JSON();
  EXPECT_EQ(doc["windows"]["ok"], false);
  EXPECT_EQ(doc["linux"]["sha256"], Sha256Hex(kwo));

  // The error must name the path looked up. A trailing space kept from the setting would land
  // between "companion" and "/windows-amd64" and break this match.
  auto dll = HttpCall("GET", p.URL("/downloads/kwo-wallet-companion/windows-amd64/xolun_lattice_phase2_ci.dll"));
  EXPECT_EQ(dll.status, 404);
  EXPECT_NE(dll.JSON()["error"].get<std::string>().find(files / "companion/windows-amd64/xolun_lattice_phase2_ci.dll"),
            std::string::npos);
}

}  // namespace
}  // namespace kwo::product::testing
