/*
 * Checks how relay identities are derived, stored and reloaded, and how the proof of work counts
 * leading zero bits. The storage tests each work in a temporary data directory: a first load
 * creates a key file in the network's subdirectory, later loads must return the same key, and a
 * file that is present but unusable must give an error and stay as it was. Node and gateway
 * identities run through the same cases because they keep separate files and handle some failures
 * differently.
 */
#include "relay/identity.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sys/stat.h>

#include "base/console.h"
#include "base/hex.h"
#include "crypto/signature.h"
#include "hash/hash.h"
#include "relay/labels.h"
#include "support/tempdir.h"

namespace kwo::relay {
namespace {

namespace fs = std::filesystem;

// The mask drops the file type but keeps the setuid, setgid and sticky bits, so comparing with
// 0600 also proves that none of those is set.
mode_t ModeOf(const std::string& p) {
  struct stat st{};
  EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
  return st.st_mode & 07777;
}

// The temporary stream is destroyed at the end of its statement, so the bytes are flushed and the
// file closed before the caller loads it.
void WriteText(const std::string& p, std::string_view text) {
  fs::create_directories(fs::path(p).parent_path());
  std::ofstream(p, std::ios::binary) << text;
}

TEST(RelayIdentity, NodeIDBindsLabelSchemeAndKey) {
  Bytes pub(1312, 5);
  Bytes in = ToBytes(kLabelNodeID);
  // The hash input is rebuilt by hand as label, two fixed bytes, key; changing the bytes or their
  // order would change every node's ID.
  Append(in, Bytes{0x02, 0x01});
  Append(in, pub);
  EXPECT_EQ(nodeIDFromPub(pub), hash::Sha256(in));
}

TEST(RelayIdentity, NewKeyFileIsPrivateAndReloads) {
  ::kwo::testing::TempDir dir;
  // Pins the process-wide umask, so the 0755 expected for the directory does not depend on the
  // environment running the test.
  umask(022);
  auto id = LoadOrCreateIdentity(dir.path(), "testnet");
  ASSERT_TRUE(id) << id.error().message();
  std::string path = dir / "testnet/relay_dilithium2.key";
  EXPECT_EQ(ModeOf(path), 0600u);
  EXPECT_EQ(ModeOf(dir / "testnet"), 0755u);
  // 2528 private key bytes as two hex digits each, with no trailing newline.
  EXPECT_EQ(fs::file_size(path), 5056u);
  EXPECT_EQ(id->NodeID, nodeIDFromPub(id->Pub));
  auto again = LoadOrCreateIdentity(dir.path(), "testnet");
  ASSERT_TRUE(again);
  EXPECT_EQ(again->NodeID, id->NodeID);
  EXPECT_EQ(again->Priv, id->Priv);

  auto gw = LoadOrCreateGatewayIdentity(dir.path(), "testnet");
  ASSERT_TRUE(gw);
  EXPECT_EQ(ModeOf(dir / "testnet/gateway_dilithium2.key"), 0600u);
  auto gw2 = LoadOrCreateGatewayIdentity(dir.path(), "testnet");
  ASSERT_TRUE(gw2);
  EXPECT_EQ(gw2->Pub, gw->Pub);
  EXPECT_NE(gw->Pub, id->Pub);
}

TEST(RelayIdentity, KeyFileContents) {
  // A fixed seed gives a known key pair; the file holds just the private half, so loading must
  // recover the matching public key.
  auto kp = *crypto::Dilithium2KeyGenDeterministic(Bytes(32, 3));
  std::string hex = HexEncode(kp.Priv);
  struct Case {
    std::string content;
    const char* nodeErr;  // nullptr: loads
    const char* gwErr;
  };
  std::vector<Case> cases = {
      {hex + "\n", nullptr, nullptr},
      {" \t" + hex + "\r\n", nullptr, nullptr},
      {hex.substr(0, 2527 * 2), "relay: bad dilithium2 private key size", "relay: bad gateway dilithium2 private key size"},
      {"zz" + hex.substr(2), "", ""},  // the hex decoder's own text
  };
  for (const auto& c : cases) {
    ::kwo::testing::TempDir dir;
    WriteText(dir / "net/relay_dilithium2.key", c.content);
    WriteText(dir / "net/gateway_dilithium2.key", c.content);
    auto id = LoadOrCreateIdentity(dir.path(), "net");
    auto gw = LoadOrCreateGatewayIdentity(dir.path(), "net");
    if (c.nodeErr == nullptr) {
      ASSERT_TRUE(id) << id.error().message();
      EXPECT_EQ(id->Pub, kp.Pub);
      EXPECT_EQ(id->NodeID, nodeIDFromPub(kp.Pub));
      ASSERT_TRUE(gw);
      EXPECT_EQ(gw->Pub, kp.Pub);
      continue;
    }
    ASSERT_FALSE(id);
    ASSERT_FALSE(gw);
    if (*c.nodeErr) {
      EXPECT_EQ(id.error().message(), c.nodeErr);
      EXPECT_EQ(gw.error().message(), c.gwErr);
    } else {
      // The expected text comes from the decoder itself, so its error must pass through unchanged.
      EXPECT_EQ(id.error().message(), HexDecode(c.content).error().message());
    }
    // A bad file is never replaced.
    std::ifstream f(dir / "net/relay_dilithium2.key");
    std::string kept((std::istreambuf_iterator<char>(f)), {});
    EXPECT_EQ(kept, c.content);
  }
}

// The key must never change silently: an unreadable file (here a directory in its place) is an
// error for both identities and nothing is written.
TEST(RelayIdentity, UnreadableKeyFileIsAnErrorNotANewKey) {
  ::kwo::testing::TempDir dir;
  fs::create_directories(dir / "net/relay_dilithium2.key");
  fs::create_directories(dir / "net/gateway_dilithium2.key");
  EXPECT_FALSE(LoadOrCreateIdentity(dir.path(), "net"));
  EXPECT_FALSE(LoadOrCreateGatewayIdentity(dir.path(), "net"));
  EXPECT_TRUE(fs::is_directory(dir / "net/relay_dilithium2.key"));
  EXPECT_TRUE(fs::is_empty(dir / "net/relay_dilithium2.key"));
  // Just the two directories may be there: a leftover temporary file would raise the count.
  size_t n = 0;
  for ([[maybe_unused]] const auto& e : fs::directory_iterator(dir / "net")) ++n;
  EXPECT_EQ(n, 2u);
}

TEST(RelayIdentity, DataDirProblems) {
  EXPECT_EQ(LoadOrCreateIdentity("", "net").error().message(), "relay: datadir required");
  EXPECT_EQ(LoadOrCreateGatewayIdentity("", "net").error().message(), "relay: missing datadir");

  // A data directory under a regular file cannot be created: the node still gets an identity for
  // this start and says so; the gateway fails.
  ::kwo::testing::TempDir dir;
  WriteText(dir / "file", "x");
  std::vector<std::string> lines;
  console::SetSinkForTest([&](const std::string& l) { lines.push_back(l); });
  auto id = LoadOrCreateIdentity(dir / "file/data", "net");
  // Reset before the assertions, which can return early, because the sink refers to the local
  // lines.
  console::SetSinkForTest(nullptr);
  ASSERT_TRUE(id) << id.error().message();
  EXPECT_EQ(id->NodeID, nodeIDFromPub(id->Pub));
  ASSERT_EQ(lines.size(), 1u);
  // rfind from position 0 is a prefix test; the error text after it is left open.
  EXPECT_EQ(lines[0].rfind("relay identity not saved path=" + (dir / "file/data/net/relay_dilithium2.key") + " err=", 0),
            0u)
      << lines[0];
  EXPECT_FALSE(LoadOrCreateGatewayIdentity(dir / "file/data", "net"));
}

TEST(RelayPoW, LeadingBits) {
  Hash32 id{};
  id[0] = 1;
  // Find a nonce meeting 8 bits and check the boundary bits around it.
  uint64_t nonce = 0;
  while (!checkPoW(id, 77, nonce, 8)) ++nonce;
  Bytes in(id.begin(), id.end());
  PutU64LE(in, 77);
  PutU64LE(in, nonce);
  Hash32 h = hash::Sha256(in);
  EXPECT_EQ(h[0], 0);
  // Counting starts at 8 because the first byte is zero. If h[1] were 0x13 (00010011), lead would
  // stop at 11: 11 bits pass and 12 fail.
  int lead = 8;
  while (lead < 16 && !(h[1] & (0x80 >> (lead - 8)))) ++lead;
  EXPECT_TRUE(checkPoW(id, 77, nonce, uint8_t(lead)));
  EXPECT_FALSE(checkPoW(id, 77, nonce, uint8_t(lead + 1)));
  EXPECT_TRUE(checkPoW(id, 77, nonce, 0));
  EXPECT_FALSE(checkPoW(id, 77, nonce, 255));
}

}  // namespace
}  // namespace kwo::relay
