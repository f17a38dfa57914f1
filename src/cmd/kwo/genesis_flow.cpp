/*
 * Finds, checks and stores the first block of a chain and describes it as JSON. EnsureGenesis
 * tests the head, then tries the compiled parameters, the description file and the URLs in turn.
 * Whatever the source, the fields go through buildGenesisBlock, which computes the Merkle root
 * from the coinbase and checks the proof of work before initGenesisFromFields stores the block.
 * The install functions expect genesisInstallMu to be held and take engineMu themselves, so their
 * caller must not hold engineMu.
 */
#include "cmd/kwo/genesis_flow.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>

#include <nlohmann/json.hpp>

#include "base/context.h"
#include "base/gofmt.h"
#include "base/hex.h"
#include "base/json_read.h"
#include "base/json.h"
#include "base/strings.h"
#include "hash/hash.h"
#include "httpclient/client.h"
#include "merkle/merkle.h"
#include "pow/nonce_scan.h"
#include "pow/pow.h"

namespace kwo::cmd {

Mutex genesisInstallMu;

namespace {

constexpr auto kFetchTimeout = std::chrono::seconds(8);

// Shared by buildGenesisBlock and writeGenesisJSON, so the hash written to the file is that of the
// block built from the same fields. The previous hash is left at its default.
pow::HeaderV1 genesisHeader(const Hash32& root, uint32_t gTime, uint32_t gBits, uint32_t gNonce) {
  pow::HeaderV1 h;
  h.Version = 1;
  h.MerkleRoot = root;
  h.Time = gTime;
  h.Bits = gBits;
  h.Nonce = gNonce;
  return h;
}

Hash32 singleRoot(const wire::TxV1& tx) {
  const Hash32 id = tx.TxID();
  return merkle::Root(std::span<const Hash32>(&id, 1));
}

// Takes the error number as an argument so that a caller can save errno before close, which may
// overwrite it.
Error osError(std::string_view op, const std::string& path, int err) {
  return Errorf("%s %s: %s", op, path, std::strerror(err));
}

// Creates dir and its missing parents with mode 0755 (less the umask); existing ones keep theirs.
Status makeDirs(const std::filesystem::path& dir) {
  std::filesystem::path cur;
  for (const auto& part : dir) {
    cur /= part;
    if (::mkdir(cur.c_str(), 0755) == 0 || errno == EEXIST) continue;
    return Fail(osError("mkdir", cur.string(), errno));
  }
  // mkdir reports EEXIST for a plain file too, so the loop can end without a directory at dir;
  // this check tells the two apart.
  struct stat st {};
  if (::stat(dir.c_str(), &st) != 0) return Fail(osError("stat", dir.string(), errno));
  if (!S_ISDIR(st.st_mode)) return Fail(osError("mkdir", dir.string(), ENOTDIR));
  return Ok();
}

// Which field a member name sets: the exact name first, else a case-insensitive match.
int fieldIndex(std::string_view key) {
  // The positions are the case numbers in decodeGenesisJSON, and both loops run to 10, so adding
  // or moving a name means changing all these places. Names must stay lower case for the second
  // loop to match them.
  static constexpr std::string_view kNames[] = {"net",  "chain_id", "magic",           "default_port",   "time",
                                                "bits", "nonce",    "coinbase_tx_hex", "merkle_root_le", "genesis_hash_le"};
  for (int i = 0; i < 10; ++i) {
    if (key == kNames[i]) return i;
  }
  const std::string lower = ToLowerASCII(key);
  for (int i = 0; i < 10; ++i) {
    if (lower == kNames[i]) return i;
  }
  return -1;
}

Status setString(std::string& out, const nlohmann::ordered_json& v, std::string_view key) {
  if (v.is_null()) return Ok();  // null leaves the field as it is
  if (!v.is_string()) return Fail(Errorf("genesis json: member %q must be a string", key));
  out = v.get<std::string>();
  return Ok();
}

// The range test comes before the cast, so a default_port of 70000 is an error instead of wrapping
// to 4464. Negative numbers and fractions are not unsigned values to the JSON library and fail
// too; null leaves the field unchanged.
template <class U>
Status setUnsigned(U& out, const nlohmann::ordered_json& v, std::string_view key) {
  if (v.is_null()) return Ok();
  if (!v.is_number_unsigned() || v.get<uint64_t>() > std::numeric_limits<U>::max()) {
    return Fail(Errorf("genesis json: member %q must be an unsigned %d-bit number", key, int(sizeof(U) * 8)));
  }
  out = static_cast<U>(v.get<uint64_t>());
  return Ok();
}

}  // namespace

Result<GenesisJSON> decodeGenesisJSON(std::string_view text) {
  nlohmann::ordered_json doc = json::ReadBoundedOrDiscarded<nlohmann::ordered_json>(text);
  if (doc.is_discarded()) return Fail(Error("genesis json: invalid JSON document"));
  GenesisJSON gj;
  if (doc.is_null()) return gj;
  if (!doc.is_object()) return Fail(Error("genesis json: document is not an object"));
  // Members are applied in document order, so when two spellings name one field, the later
  // non-null one wins: net followed by NET keeps the value of NET. The first bad member ends the
  // decoding.
  for (const auto& [key, v] : doc.items()) {
    switch (fieldIndex(key)) {
      case 0: KWO_TRY(setString(gj.Net, v, key)); break;
      case 1: KWO_TRY(setString(gj.ChainID, v, key)); break;
      case 2: KWO_TRY(setUnsigned(gj.Magic, v, key)); break;
      case 3: KWO_TRY(setUnsigned(gj.DefaultPort, v, key)); break;
      case 4: KWO_TRY(setUnsigned(gj.Time, v, key)); break;
      case 5: KWO_TRY(setUnsigned(gj.Bits, v, key)); break;
      case 6: KWO_TRY(setUnsigned(gj.Nonce, v, key)); break;
      case 7: KWO_TRY(setString(gj.CoinbaseTxHex, v, key)); break;
      case 8: KWO_TRY(setString(gj.MerkleRootLE, v, key)); break;
      case 9: KWO_TRY(setString(gj.GenesisHashLE, v, key)); break;
      default: break;
    }
  }
  return gj;
}

std::string encodeGenesisJSON(const GenesisJSON& gj) {
  json::Value v = json::Value::object();
  v["net"] = gj.Net;
  v["chain_id"] = gj.ChainID;
  v["magic"] = gj.Magic;
  v["default_port"] = gj.DefaultPort;
  v["time"] = gj.Time;
  v["bits"] = gj.Bits;
  v["nonce"] = gj.Nonce;
  v["coinbase_tx_hex"] = gj.CoinbaseTxHex;
  v["merkle_root_le"] = gj.MerkleRootLE;
  v["genesis_hash_le"] = gj.GenesisHashLE;
  return json::MarshalIndent(v, "", "  ");
}

std::string genesisJSONPath(const params::ChainParams& p, std::string_view datadir) {
  return (std::filesystem::path(datadir) / p.Net / "genesis.json").string();
}

Result<wire::TxV1> parseGenesisCoinbase(std::string_view hex) {
  const Bytes raw = KWO_TRY(HexDecode(hex));
  auto parsed = KWO_TRY(wire::ParseTxV1(raw));
  if (parsed.used != raw.size()) return Fail(ErrCoinbaseTrailingBytes);
  const wire::TxV1& tx = parsed.value;
  if (tx.TxIn.size() != 1 || tx.TxIn[0].PreviousOutPoint.Hash != Hash32{} ||
      tx.TxIn[0].PreviousOutPoint.Index != 0xFFFFFFFFu) {
    return Fail(ErrNotCoinbase);
  }
  return std::move(parsed.value);
}

Result<wire::BlockV1> buildGenesisBlock(const params::ChainParams& p, uint32_t gTime, uint32_t gBits, uint32_t gNonce,
                                        std::string_view coinbaseHex) {
  // Trimming comes first so that text made of blanks alone is reported as missing, not as bad hex.
  const std::string_view hex = TrimSpace(coinbaseHex);
  if (hex.empty()) return Fail(ErrMissingGenesisCoinbase);
  wire::TxV1 cb = KWO_TRY(parseGenesisCoinbase(hex));
  wire::BlockV1 b;
  b.Header = genesisHeader(singleRoot(cb), gTime, gBits, gNonce);
  if (auto st = pow::ValidateHeaderPoW(b.Header, p); !st) return Fail(Errorf("genesis pow invalid: %w", st.error()));
  b.Txns.push_back(std::move(cb));
  return b;
}

Status checkGenesisJSON(const params::ChainParams& p, const GenesisJSON* gj) {
  if (!gj) return Fail(ErrNilGenesisJSON);
  if (gj->Net != p.Net) return Fail(Errorf("genesis net mismatch: want %s got %s", p.Net, gj->Net));
  if (gj->ChainID != p.ChainID) {
    return Fail(Errorf("genesis chain_id mismatch: want %s got %s", p.ChainID, gj->ChainID));
  }
  if (gj->Magic != p.Magic) return Fail(ErrGenesisMagicMismatch);
  return Ok();
}

Status initGenesisFromFields(const params::ChainParams& p, chain::Chain* ch, uint32_t gTime, uint32_t gBits,
                             uint32_t gNonce, std::string_view coinbaseHex) {
  // Building and the proof-of-work check run before engineMu is taken, so the chain is locked only
  // for the store. It also means that bad fields are reported ahead of a null chain.
  const wire::BlockV1 b = KWO_TRY(buildGenesisBlock(p, gTime, gBits, gNonce, coinbaseHex));
  if (!ch) return Fail(chain::ErrNilChain);
  chain::WriterLock lock(ch->engineMu);
  KWO_TRY(ch->StoreBlock(b));
  return Ok();
}

Status initGenesisFromJSON(const params::ChainParams& p, chain::Chain* ch, const GenesisJSON* gj) {
  KWO_TRY(checkGenesisJSON(p, gj));
  return initGenesisFromFields(p, ch, gj->Time, gj->Bits, gj->Nonce, gj->CoinbaseTxHex);
}

Result<GenesisJSON> readGenesisJSONFile(const params::ChainParams& p, std::string_view datadir) {
  const std::string path = genesisJSONPath(p, datadir);
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return Fail(osError("open", path, errno));
  std::string text;
  char buf[8192];
  for (;;) {
    // A read may return fewer bytes than asked for, so the loop runs until 0 marks the end of the
    // file.
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n == 0) break;
    if (n < 0) {
      if (errno == EINTR) continue;
      const int err = errno;
      ::close(fd);
      return Fail(osError("read", path, err));
    }
    text.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return decodeGenesisJSON(text);
}

// Computes the root and hash itself and does not check the proof of work; EnsureGenesis calls it
// after the same fields have passed that check and been stored.
Status writeGenesisJSON(const params::ChainParams& p, std::string_view datadir, uint32_t gTime, uint32_t gBits,
                        uint32_t gNonce, std::string_view coinbaseHex) {
  const std::string_view hex = TrimSpace(coinbaseHex);
  const Bytes raw = KWO_TRY(HexDecode(hex));
  const auto parsed = KWO_TRY(wire::ParseTxV1(raw));
  const Hash32 root = singleRoot(parsed.value);
  GenesisJSON gj;
  gj.Net = p.Net;
  gj.ChainID = p.ChainID;
  gj.Magic = p.Magic;
  gj.DefaultPort = p.DefaultPort;
  gj.Time = gTime;
  gj.Bits = gBits;
  gj.Nonce = gNonce;
  gj.CoinbaseTxHex = std::string(hex);
  gj.MerkleRootLE = hash::Hex32LE(root);
  gj.GenesisHashLE = hash::Hex32LE(genesisHeader(root, gTime, gBits, gNonce).HashLE());
  return writeGenesisJSONFromStruct(p, datadir, gj);
}

Status writeGenesisJSONFromStruct(const params::ChainParams& p, std::string_view datadir, const GenesisJSON& gj) {
  const std::string path = genesisJSONPath(p, datadir);
  KWO_TRY(makeDirs(std::filesystem::path(path).parent_path()));
  const std::string body = encodeGenesisJSON(gj);
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return Fail(osError("open", path, errno));
  size_t off = 0;
  // write may take only part of the data: with 500 of 800 bytes written, off becomes 500 and the
  // next call sends the other 300.
  while (off < body.size()) {
    const ssize_t n = ::write(fd, body.data() + off, body.size() - off);
    if (n < 0) {
      if (errno == EINTR) continue;
      const int err = errno;
      ::close(fd);
      return Fail(osError("write", path, err));
    }
    off += static_cast<size_t>(n);
  }
  // Some file systems report a failed write only at close, so its result counts as well.
  if (::close(fd) != 0) return Fail(osError("close", path, errno));
  return Ok();
}

Result<GenesisJSON> fetchGenesisJSON(std::string_view url) {
  // A client of its own: its handles are closed when it goes, on every path.
  httpclient::Client client(httpclient::Options{
      .timeout = std::chrono::duration_cast<std::chrono::milliseconds>(kFetchTimeout),
      .maxReplyBytes = kMaxGenesisDocumentBytes,
      .truncateReply = true,
  });
  httpclient::Request req;
  req.url = std::string(url);
  const httpclient::Response resp = KWO_TRY(client.Do(Context::Background(), req));
  if (resp.status < 200 || resp.status > 299) return Fail(Errorf("http %d", resp.status));
  // A reply over the limit arrives cut, and an object without its closing brace fails to decode,
  // so an oversized document normally ends as an error.
  return decodeGenesisJSON(resp.body);
}

Result<bool> EnsureGenesis(const params::ChainParams& p, chain::Chain* ch, std::string_view datadir,
                           const std::vector<std::string>& urls, bool autoInit) {
  (void)autoInit;  // kept for the callers' signature; every source below is tried regardless
  if (!ch) return Fail(chain::ErrNilChain);
  MutexLock install(genesisInstallMu);
  Hash32 head{};
  {
    // The read lock covers the head alone and is released by the closing brace: the install below
    // takes engineMu exclusively and would block on a lock still held here.
    chain::ReaderLock lock(ch->engineMu);
    head = KWO_TRY(ch->Head());
  }
  if (head != Hash32{}) return true;

  // Compiled fields are final: if they fail to build or store, the error is returned and neither
  // the file nor the URLs are tried.
  if (!TrimSpace(p.GenesisCoinbaseTxHex).empty()) {
    KWO_TRY(initGenesisFromFields(p, ch, p.GenesisTime, p.GenesisBits, p.GenesisNonce, p.GenesisCoinbaseTxHex));
    // Best effort: the stored genesis stands whether or not its description could be written.
    (void)writeGenesisJSON(p, datadir, p.GenesisTime, p.GenesisBits, p.GenesisNonce, p.GenesisCoinbaseTxHex);
    return true;
  }

  // A file that is missing, unreadable or malformed is passed over and the URLs are tried. Once it
  // decodes, though, a mismatch, a bad proof of work or a failed store ends the call with that
  // error.
  if (auto fromFile = readGenesisJSONFile(p, datadir)) {
    KWO_TRY(initGenesisFromJSON(p, ch, &*fromFile));
    return true;
  }

  for (const std::string& raw : urls) {
    const std::string_view url = TrimSpace(raw);
    if (url.empty()) continue;
    auto gj = fetchGenesisJSON(url);
    if (!gj) continue;  // an unreachable or wrong source just moves on to the next one
    if (!initGenesisFromJSON(p, ch, &*gj)) continue;
    (void)writeGenesisJSONFromStruct(p, datadir, *gj);  // best effort, as above
    return true;
  }
  return false;
}

bool genesisFieldsChanged(const params::ChainParams& p, uint32_t gTime, uint32_t gBits, std::string_view coinbaseHex) {
  return gTime != p.GenesisTime || gBits != p.GenesisBits || coinbaseHex != p.GenesisCoinbaseTxHex;
}

Result<uint32_t> searchGenesisNonce(const pow::HeaderV1& h, const params::ChainParams& p) {
  pow::HeaderV1 probe = h;
  probe.Nonce = 0;
  // Nonce 0 goes through the full check because its error separates a hash that misses the target
  // from bits that no nonce can satisfy.
  const Status first = pow::ValidateHeaderPoW(probe, p);
  if (first) return uint32_t{0};
  // A target the limit refuses (or a zero one) fails under every nonce: no hash can change that.
  if (!Is(first.error(), pow::ErrInsufficientWork)) return Fail(ErrGenesisNonceWrapped);
  // Midstate scan against the precomputed target: the first 64 header bytes are hashed once.
  const pow::NonceScanner scanner(h, pow::BitsToTarget(h.Bits));
  // Nonce 0 was tried above, so the scan starts at 1; that leaves 0xFFFFFFFF values of a 32-bit
  // nonce.
  const std::optional<uint32_t> found = scanner.FindFirst(1, uint64_t{0xFFFFFFFF});
  if (!found) return Fail(ErrGenesisNonceWrapped);
  probe.Nonce = *found;
  // The hit is confirmed with the same check buildGenesisBlock applies, so a nonce returned here
  // passes there for the same header.
  if (auto st = pow::ValidateHeaderPoW(probe, p); !st) return Fail(ErrGenesisNonceWrapped);
  return *found;
}

}  // namespace kwo::cmd
