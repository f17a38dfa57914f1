/*
 * Reads a Dilithium2 private key from a hex file under dataDir/network, or makes and stores one
 * when the file is absent, then builds the relay or gateway identity from it. Both public loaders
 * go through loadOrCreate and differ in what a failed save means to them. The public key is
 * derived again from the private one on each load, and the node ID is hashed from the public key.
 * The proof-of-work check stands apart and needs only the node ID and the ticket's numbers.
 */
#include "relay/identity.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "base/atomic_file.h"
#include "base/console.h"
#include "base/hex.h"
#include "base/strings.h"
#include "crypto/signature.h"
#include "hash/hash.h"
#include "relay/labels.h"

namespace kwo::relay {
namespace {

enum class ReadOutcome { Ok, Missing };

// Reads the whole key file. Only an absent file counts as missing; a directory in its place or an I/O
// error is an error, so that the identity is never replaced behind the operator's back.
Result<ReadOutcome> readKeyFile(const std::string& path, std::string& out) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    // ENOTDIR: a path component is a regular file, so no key file can exist there either.
    if (errno == ENOENT || errno == ENOTDIR) return ReadOutcome::Missing;
    return Fail("open " + path + ": " + std::strerror(errno));
  }
  char buf[8192];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      // errno is copied first because close may overwrite it.
      int e = errno;
      ::close(fd);
      return Fail("read " + path + ": " + std::strerror(e));
    }
    if (n == 0) break;
    out.append(buf, size_t(n));
  }
  ::close(fd);
  return ReadOutcome::Ok;
}

// Cuts blanks at the two ends only, so a key file ending in a newline still decodes. The result
// points into the caller's text.
std::string_view trimKey(std::string_view s) {
  auto ws = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; };
  while (!s.empty() && ws(s.front())) s.remove_prefix(1);
  while (!s.empty() && ws(s.back())) s.remove_suffix(1);
  return s;
}

// Writes only the private key. The hex copy is wiped whether or not the write succeeded.
Status storeKey(const std::string& dir, const std::string& path, const Bytes& priv) {
  KWO_TRY(MkdirAll(dir, 0755));
  std::string hex = HexEncode(priv);
  Status st = WriteFileAtomic(path, hex, 0600);
  SecureWipe(hex.data(), hex.size());
  return st;
}

// stored has a meaning only when created is true.
struct Loaded {
  bool created = false;
  Bytes priv, pub;
  Status stored;
};

Result<Loaded> loadOrCreate(const std::string& dataDir, const std::string& network, const char* file,
                            const ErrorId& sizeErr) {
  std::string dir = dataDir + "/" + network;
  std::string path = dir + "/" + file;
  std::string text;
  Loaded l;
  auto outcome = KWO_TRY(readKeyFile(path, text));
  if (outcome == ReadOutcome::Missing) {
    auto kp = KWO_TRY(crypto::Dilithium2KeyGen());
    l.created = true;
    l.priv = std::move(kp.Priv);
    l.pub = std::move(kp.Pub);
    // A failed save is kept in the result, not returned, so each caller decides whether the new
    // key may be used.
    l.stored = storeKey(dir, path, l.priv);
    return l;
  }
  auto priv = HexDecode(trimKey(text));
  // The text is wiped before the decode result is looked at, so a malformed key is wiped too.
  SecureWipe(text.data(), text.size());
  if (!priv) return Fail(priv.error());
  if (priv->size() != crypto::kDilithium2PrivKeyBytes) return Fail(sizeErr);
  l.pub = KWO_TRY(crypto::Dilithium2PubFromPriv(*priv));
  l.priv = std::move(*priv);
  return l;
}

}  // namespace

Hash32 nodeIDFromPub(ByteSpan pub) {
  Bytes buf;
  buf.reserve(kLabelNodeID.size() + 2 + pub.size());
  Append(buf, AsBytes(kLabelNodeID));
  PutU16LE(buf, crypto::kDilithium2SchemeID);
  Append(buf, pub);
  return hash::Sha256(buf);
}

Result<Identity> LoadOrCreateIdentity(const std::string& dataDir, const std::string& network) {
  if (dataDir.empty()) return Fail(ErrDatadirRequired);
  auto l = KWO_TRY(loadOrCreate(dataDir, network, kNodeKeyFile, ErrBadPrivKeySize));
  if (l.created && !l.stored) {
    console::Linef("relay identity not saved path=%s err=%v", dataDir + "/" + network + "/" + kNodeKeyFile,
                   l.stored.error().message());
  }
  Identity id;
  // The ID is computed before l.pub is moved away.
  id.NodeID = nodeIDFromPub(l.pub);
  id.Pub = std::move(l.pub);
  id.Priv = std::move(l.priv);
  return id;
}

Result<GatewayIdentity> LoadOrCreateGatewayIdentity(const std::string& dataDir, const std::string& network) {
  if (dataDir.empty()) return Fail(ErrMissingDatadir);
  auto l = KWO_TRY(loadOrCreate(dataDir, network, kGatewayKeyFile, ErrBadGatewayPrivKeySize));
  // Unlike the node's identity, a gateway key that could not be saved is not used.
  if (l.created && !l.stored) return Fail(l.stored.error());
  return GatewayIdentity{std::move(l.pub), std::move(l.priv)};
}

bool checkPoW(const Hash32& nodeID, uint64_t unixSec, uint64_t nonce, uint8_t bits) {
  Bytes buf;
  buf.reserve(48);
  Append(buf, nodeID);
  PutU64LE(buf, unixSec);
  PutU64LE(buf, nonce);
  Hash32 h = hash::Sha256(buf);
  // With bits = 20, full is 2 and rest is 4: h[0] and h[1] must be zero, and so must h[2] >> 4.
  // With bits = 0 any hash passes.
  unsigned full = bits / 8u, rest = bits % 8u;
  if (full > 32 || (full == 32 && rest)) return false;
  for (unsigned i = 0; i < full; ++i)
    if (h[i] != 0) return false;
  if (rest == 0) return true;
  return (h[full] >> (8 - rest)) == 0;
}

}  // namespace kwo::relay
