// Reading, writing, creating and completing the wallet file, and opening a wallet directory.
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include "base/atomic_file.h"
#include "base/hex.h"
#include "base/json.h"
#include "base/json_read.h"
#include "base/rand.h"
#include "base/strings.h"
#include "crypto/signature.h"
#include "wallet/ringwallet.h"

namespace kwo::wallet {
namespace fs = std::filesystem;

namespace {

// Works on the text of the paths alone, without following symlinks: "w" and "../db/x" give "db/x".
// An absolute name replaces dir altogether.
std::string joinClean(std::string_view dir, std::string_view name) {
  std::string out = (fs::path(dir) / fs::path(name)).lexically_normal().string();
  if (out.empty()) return ".";
  return out;
}

// A bare file name has no parent part, so it yields "." and the callers can still create and join
// the directory.
std::string dirOf(const std::string& path) {
  std::string d = fs::path(path).parent_path().string();
  return d.empty() ? "." : d;
}

bool exists(const std::string& path) { return ::access(path.c_str(), F_OK) == 0; }

Result<std::string> readWholeFile(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    const int e = errno;
    std::string msg = "open " + path + ": " + std::strerror(e);
    // Only ENOENT gets this error identity, because EnsureRingWallet answers it by creating a new
    // wallet. A permission or I/O error must stay distinct, or an existing wallet could be taken
    // for an absent one.
    if (e == ENOENT) return Fail(Error(ErrWalletFileMissing, msg));
    return Fail(Error(msg));
  }
  std::string out;
  char buf[8192];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      // Saved before close, which may itself change errno.
      const int e = errno;
      ::close(fd);
      return Fail(Error("read " + path + ": " + std::strerror(e)));
    }
    if (n == 0) break;
    out.append(buf, size_t(n));
  }
  ::close(fd);
  return out;
}

// A relative "db_path" is relative to the wallet file's directory. Files written before that rule
// hold the default path as seen from the working directory of the time ("wallet/ringwallet.sqlite");
// when that resolves to nothing but a database of the same name lies beside the file, it is that one.
std::string resolveDBPath(const std::string& fileDir, const std::string& written) {
  if (TrimSpace(written).empty()) return joinClean(fileDir, kRingWalletDBFileName);
  if (fs::path(written).is_absolute()) return written;
  // With the file in "wallet" and "wallet/ringwallet.sqlite" written in it, this gives
  // "wallet/wallet/ringwallet.sqlite". If that does not exist, the bare name is tried in "wallet".
  // When neither exists the first path is returned, so a new database follows the current rule.
  std::string resolved = joinClean(fileDir, written);
  if (!exists(resolved)) {
    std::string beside = joinClean(fileDir, fs::path(written).filename().string());
    if (beside != resolved && exists(beside)) return beside;
  }
  return resolved;
}

// The inverse for writing: the database beside the file is written by its name alone, another
// absolute path stays, another relative one (usable from the working directory) is written
// relative to the wallet file's directory.
std::string dbPathForFile(const std::string& fileDir, const std::string& dbPath) {
  std::error_code ec;
  // Both sides are made absolute so that different spellings of one location compare equal. With
  // working directory /srv, file directory "wallet" and database "data/x.sqlite", the result is
  // "../data/x.sqlite", which resolveDBPath turns back into "data/x.sqlite".
  const fs::path base = fs::absolute(fileDir, ec).lexically_normal();
  if (ec) return dbPath;
  const fs::path target = fs::absolute(dbPath, ec).lexically_normal();
  if (ec) return dbPath;
  if (target == base / kRingWalletDBFileName) return std::string(kRingWalletDBFileName);
  if (fs::path(dbPath).is_absolute()) return dbPath;
  const fs::path rel = target.lexically_relative(base);
  return rel.empty() ? target.string() : rel.string();
}

// An absent or null member leaves dest untouched. A wrong type is an error instead of a blank,
// since EnsureRingWallet would take a blank key for a missing one and fill it in.
Status readMember(const nlohmann::json& j, const char* name, std::string& dest) {
  auto it = j.find(name);
  if (it == j.end() || it->is_null()) return Ok();
  if (!it->is_string()) {
    return Fail(Error(std::string("json: cannot unmarshal ") + it->type_name() + " into ringwallet member \"" + name +
                      "\" of type string"));
  }
  dest = it->get<std::string>();
  return Ok();
}

// Half a key pair counts as missing, and so does a value made only of whitespace.
bool incomplete(const std::string& a, const std::string& b) { return TrimSpace(a).empty() || TrimSpace(b).empty(); }

}  // namespace

std::string RingWalletPath(std::string_view dir) { return joinClean(dir, kRingWalletFileName); }
std::string RingWalletDBPath(std::string_view dir) { return joinClean(dir, kRingWalletDBFileName); }

// Members other than the seven read here are skipped, so loading a file and saving it again drops
// them.
Result<RingWalletConfig> DecodeRingWalletJSON(std::string_view text) {
  nlohmann::json j = json::ReadBoundedOrDiscarded<nlohmann::json>(text);
  if (j.is_discarded()) return Fail(Error("invalid ringwallet json"));
  if (!j.is_object()) {
    return Fail(Error(std::string("json: cannot unmarshal ") + j.type_name() + " into ringwallet config"));
  }
  RingWalletConfig c;
  KWO_TRY(readMember(j, "address", c.Address));
  KWO_TRY(readMember(j, "kwo_priv_hex", c.KWOPriv));
  KWO_TRY(readMember(j, "kwo_pub_hex", c.KWOPub));
  KWO_TRY(readMember(j, "mlkem_priv_hex", c.MLKEMPriv));
  KWO_TRY(readMember(j, "mlkem_pub_hex", c.MLKEMPub));
  KWO_TRY(readMember(j, "mnemonic", c.Mnemonic));
  KWO_TRY(readMember(j, "db_path", c.DBPath));
  return c;
}

// The address and database path are written even when empty. The other members are left out when
// empty, which readMember accepts as absent.
std::string EncodeRingWalletJSON(const RingWalletConfig& c) {
  json::Value v = json::Value::object();
  v["address"] = c.Address;
  if (!c.KWOPriv.empty()) v["kwo_priv_hex"] = c.KWOPriv;
  if (!c.KWOPub.empty()) v["kwo_pub_hex"] = c.KWOPub;
  if (!c.MLKEMPriv.empty()) v["mlkem_priv_hex"] = c.MLKEMPriv;
  if (!c.MLKEMPub.empty()) v["mlkem_pub_hex"] = c.MLKEMPub;
  if (!c.Mnemonic.empty()) v["mnemonic"] = c.Mnemonic;
  v["db_path"] = c.DBPath;
  return json::MarshalIndent(v, "", "  ") + "\n";
}

Result<RingWalletConfig> LoadRingWallet(const std::string& path) {
  const std::string text = KWO_TRY(readWholeFile(path));
  RingWalletConfig c = KWO_TRY(DecodeRingWalletJSON(text));
  c.DBPath = resolveDBPath(dirOf(path), c.DBPath);
  return c;
}

// An empty DBPath is filled in on the caller's object too, so after a successful save cfg names
// the database in use.
Status SaveRingWallet(const std::string& path, RingWalletConfig* cfg) {
  if (cfg == nullptr) return Fail(ErrNilConfigSave);
  const std::string dir = dirOf(path);
  // The file holds private keys: a directory we create is the owner's alone.
  KWO_TRY(MkdirAll(dir, 0700));
  if (TrimSpace(cfg->DBPath).empty()) cfg->DBPath = joinClean(dir, kRingWalletDBFileName);
  // The file's form of the path goes into a copy: it is relative to the wallet directory, while
  // the caller's cfg must keep a path usable from the working directory.
  RingWalletConfig onDisk = *cfg;
  onDisk.DBPath = dbPathForFile(dir, cfg->DBPath);
  return WriteFileAtomic(path, EncodeRingWalletJSON(onDisk), 0600);
}

// Makes no check of its own for an existing wallet file; EnsureRingWallet calls it only after a
// load has reported the file missing. A failed save returns the error, not the new keys.
Result<RingWalletConfig> CreateRingWalletFromEntropy(const std::string& dir, const params::ChainParams* p,
                                                     ByteSpan entropy) {
  RingWalletConfig cfg = KWO_TRY(createRingWalletConfigFromEntropy(p, entropy));
  cfg.DBPath = RingWalletDBPath(dir);
  KWO_TRY(SaveRingWallet(RingWalletPath(dir), &cfg));
  return cfg;
}

// Loads the wallet, creates it if the file is missing, or fills in missing key pairs. A file with
// both pairs present is returned without being rewritten.
Result<RingWalletConfig> EnsureRingWallet(const std::string& dir, const params::ChainParams* p) {
  if (p == nullptr) return Fail(ErrNilParams);
  const std::string path = RingWalletPath(dir);
  auto loaded = LoadRingWallet(path);
  if (!loaded) {
    if (!loaded.error().Is(ErrWalletFileMissing)) return Fail(loaded.error());
    const Bytes entropy = RandomBytes(32);
    return CreateRingWalletFromEntropy(dir, p, entropy);
  }
  RingWalletConfig cfg = std::move(*loaded);
  const bool sigMissing = incomplete(cfg.KWOPriv, cfg.KWOPub);
  const bool kemMissing = incomplete(cfg.MLKEMPriv, cfg.MLKEMPub);
  if (!sigMissing && !kemMissing) return cfg;

  // Keys a stored mnemonic determines are never replaced by random ones: the words must keep
  // restoring this wallet.
  if (!TrimSpace(cfg.Mnemonic).empty()) {
    // A mnemonic that cannot be turned into keys ends the call before anything is saved, leaving
    // the file as it was. Otherwise only the missing pair is copied, and a pair already present
    // stays.
    const RingWalletConfig derived = KWO_TRY(RingWalletConfigFromMnemonic(p, cfg.Mnemonic));
    if (sigMissing) {
      cfg.KWOPriv = derived.KWOPriv;
      cfg.KWOPub = derived.KWOPub;
    }
    if (kemMissing) {
      cfg.MLKEMPriv = derived.MLKEMPriv;
      cfg.MLKEMPub = derived.MLKEMPub;
      if (!addr::DecodeRingAddress(p, cfg.Address)) cfg.Address = derived.Address;
    }
  } else {
    // Without words there is nothing to derive from, so a missing signature pair is freshly
    // generated and a complete one is left alone.
    if (sigMissing) {
      const crypto::Dilithium2KeyPair kp = KWO_TRY(crypto::Dilithium2KeyGen());
      cfg.KWOPriv = HexEncode(kp.Priv);
      cfg.KWOPub = HexEncode(kp.Pub);
    }
    if (kemMissing) {
      KWO_TRY(ensureWalletMLKEM(&cfg));
      if (!addr::DecodeRingAddress(p, cfg.Address)) {
        if (auto pub = walletMLKEMPubBytes(&cfg)) {
          if (auto a = addr::EncodeRingAddress(p, addr::RingAddress{std::move(*pub)})) cfg.Address = *a;
        }
      }
    }
  }
  // Saved before returning, so the next call loads these same keys. If saving fails the caller
  // gets the error and not keys that exist only in memory.
  KWO_TRY(SaveRingWallet(path, &cfg));
  return cfg;
}

// Opens an existing wallet and, unlike EnsureRingWallet, creates no wallet file. The configuration
// is loaded first because it supplies the database path, already resolved by LoadRingWallet.
Result<OpenedRingWallet> OpenRingSQLite(const std::string& dir) {
  OpenedRingWallet w;
  w.Config = KWO_TRY(LoadRingWallet(RingWalletPath(dir)));
  w.Store = KWO_TRY(store::OpenSQLite(w.Config.DBPath));
  const params::ChainParams p = params::Active(std::string(params::Mainnet));
  auto ra = addr::DecodeRingAddress(&p, w.Config.Address);
  if (!ra) {
    // The store is already open here, so it is closed before the address error is returned; the
    // caller receives no handle to close.
    w.Store->Close();
    return Fail(ra.error());
  }
  w.Address = std::move(*ra);
  return w;
}

}  // namespace kwo::wallet
