// seed-manifest-keygen, seed-manifest-sign and seed-manifest-serve.
#include "cmd/kwo/seed_manifest_cmds.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <set>
#include <thread>

#include "base/atomic_file.h"
#include "base/base64.h"
#include "base/gofmt.h"
#include "base/hex.h"
#include "base/json.h"
#include "base/strings.h"
#include "base/timefmt.h"
#include "cli/flagset.h"
#include "cmd/kwo/commands.h"
#include "cmd/kwo/seed_cmd_io.h"
#include "cmd/kwo/seed_json_read.h"
#include "config/config.h"
#include "crypto/signature.h"
#include "net/addr.h"

namespace kwo::cmd {
namespace {

Error sysError(std::string_view op, const std::string& path, int err) {
  return Error(Sprintf("%s %s: %s", op, path, std::string(std::strerror(err))));
}

// An empty dir means the current directory. Normalizing drops redundant parts: "./keys" and
// "a.hex" give "keys/a.hex".
std::string joinPath(const std::string& dir, const char* name) {
  return (std::filesystem::path(dir.empty() ? "." : dir) / name).lexically_normal().string();
}

// Creates the file with mode 0600, or truncates it keeping the mode it has.
Status writeKeyFile(const std::string& path, std::string_view content) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return Fail(sysError("open", path, errno));
  size_t done = 0;
  // write may accept fewer bytes than asked, so the loop resumes at done until all content is out;
  // a call interrupted by a signal is simply repeated.
  while (done < content.size()) {
    const ssize_t n = ::write(fd, content.data() + done, content.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      // Saved first, because close may overwrite errno and the message would then give the wrong
      // cause.
      const int err = errno;
      ::close(fd);
      return Fail(sysError("write", path, err));
    }
    done += size_t(n);
  }
  // Some file systems report a failed write only at close, so its result decides success as well.
  if (::close(fd) != 0) return Fail(sysError("close", path, errno));
  return Ok();
}

// lstat does not follow links, so a symbolic link counts as existing even when its target is
// missing.
bool fileExists(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0;
}

// "host:port" at the last colon; a host with colons needs brackets; host and port may be empty.
bool splitsHostPort(std::string_view s) { return net::SplitHostPort(s).has_value(); }

// A short text answer for refusals and errors; nosniff tells browsers not to guess another content
// type from the body.
http::Response plain(int status, std::string_view msg) {
  http::Response r;
  r.status = status;
  r.headers = {{"Content-Type", "text/plain; charset=utf-8"}, {"X-Content-Type-Options", "nosniff"}};
  r.body = std::string(msg) + "\n";
  return r;
}

}  // namespace

Result<std::string> readTextFile(const std::string& path) { return config::ReadWholeFile(path); }

// Members missing from the document keep the defaults of seedManifestConfig, and the first member
// of a wrong type ends the decoding. Only types are checked here; buildManifestFromConfig judges
// the values.
Result<seedManifestConfig> decodeSeedManifestConfig(std::string_view body) {
  const nlohmann::json doc = KWO_TRY(parseJSONObject(body, "seed manifest config"));
  const JSONFields f(doc, "seed manifest config");
  seedManifestConfig c;
  KWO_TRY(f.Str("network", c.Network));
  KWO_TRY(f.Int("version", c.Version));
  KWO_TRY(f.Uint("sequence", c.Sequence));
  KWO_TRY(f.Str("generated_at", c.GeneratedAt));
  KWO_TRY(f.Str("expires_at", c.ExpiresAt));
  KWO_TRY(f.Str("ttl", c.TTL));
  KWO_TRY(f.StrList("seeds", c.Seeds));
  KWO_TRY(f.Int("cache_control_max_age", c.CacheControlMaxAge));
  if (const auto* ops = f.Find("operators")) {
    if (!ops->is_array()) return Fail(f.TypeError("operators", "a list of objects"));
    for (const auto& o : *ops) {
      seedOperator op;
      // A null entry is not an error: it adds an operator with default members.
      if (!o.is_null()) {
        if (!o.is_object()) return Fail(f.TypeError("operators", "a list of objects"));
        const JSONFields of(o, "seed manifest operator");
        KWO_TRY(of.Str("name", op.Name));
        KWO_TRY(of.Str("region", op.Region));
        KWO_TRY(of.Str("asn", op.ASN));
        KWO_TRY(of.Str("address", op.Address));
        KWO_TRY(of.Bool("enabled", op.Enabled));
      }
      c.Operators.push_back(std::move(op));
    }
  }
  return c;
}

Result<seedManifestConfig> readSeedManifestConfig(const std::string& path) {
  const std::string body = KWO_TRY(readTextFile(path));
  return decodeSeedManifestConfig(body);
}

// The inline hex wins and the file is then not read; with both blank the result is
// ErrMissingManifestKey. Trimming the file's content lets it end in a newline, as the key files
// written by seed-manifest-keygen do. The decoded key must have exactly the Dilithium2 private key
// length.
Result<Bytes> loadDilithium2PrivateKey(std::string_view inlineHex, std::string_view path) {
  const std::string_view hexText = TrimSpace(inlineHex);
  const std::string_view file = TrimSpace(path);
  if (hexText.empty() && file.empty()) return Fail(ErrMissingManifestKey);
  std::string text(hexText);
  if (text.empty()) {
    const std::string content = KWO_TRY(readTextFile(std::string(file)));
    text = std::string(TrimSpace(content));
  }
  Bytes key = KWO_TRY(HexDecode(text));
  if (key.size() != crypto::kDilithium2PrivKeyBytes) {
    // The size is taken before the wipe, so the message does not depend on what wiping does to the
    // container.
    const size_t n = key.size();
    SecureWipe(key);
    return Fail(Sprintf("invalid Dilithium2 private key length: %d", n));
  }
  return key;
}

std::vector<std::string> normalizeSeedList(const std::vector<std::string>& items) {
  std::vector<std::string> out;
  std::set<std::string> seen;
  for (const auto& item : items) {
    const std::string s(TrimSpace(item));
    if (s.empty() || !splitsHostPort(s)) continue;
    if (seen.insert(s).second) out.push_back(s);
  }
  std::sort(out.begin(), out.end());
  return out;
}

// Joins the plain seeds with the operators' addresses; the result may still hold duplicates and
// malformed entries, which normalizeSeedList removes.
std::vector<std::string> configSeedCandidates(const seedManifestConfig& cfg) {
  std::vector<std::string> out = cfg.Seeds;
  for (const auto& op : cfg.Operators) {
    const std::string addr(TrimSpace(op.Address));
    if (addr.empty()) continue;
    // Being disabled excludes only an operator that has a name; an entry with an address and a
    // blank name is kept whatever its enabled value.
    if (!op.Enabled && !TrimSpace(op.Name).empty()) continue;
    out.push_back(addr);
  }
  return out;
}

// Works on a copy, so the caller's fields stay unsigned. The scheme is set and any earlier
// signature cleared before the canonical payload is made, so a stale signature cannot enter it.
// The signature covers the digest of that payload, not the JSON text, and is stored as Base64. All
// other fields must be final before this call.
Result<p2p::SignedSeedManifest> signManifest(ByteSpan priv, const p2p::SignedSeedManifest& fields) {
  p2p::SignedSeedManifest m = fields;
  m.SignatureScheme = std::string(p2p::kSeedManifestScheme);
  m.Signature.clear();
  const std::string payload = KWO_TRY(p2p::canonicalSeedManifestPayload(m));
  const Hash32 digest = p2p::seedManifestDigest(payload);
  const Bytes sig = KWO_TRY(crypto::Dilithium2Sign(priv, digest));
  m.Signature = Base64Encode(sig);
  return m;
}

// Fills in defaults, checks the values and signs last, so a refused configuration never reaches
// the key. The caller supplies now, and it serves both as the default generation time and as the
// base for a ttl.
Result<p2p::SignedSeedManifest> buildManifestFromConfig(ByteSpan priv, const seedManifestConfig& cfg,
                                                        std::chrono::system_clock::time_point now) {
  p2p::SignedSeedManifest m;
  m.Network = std::string(TrimSpace(cfg.Network));
  if (m.Network.empty()) return Fail(ErrManifestNetworkRequired);
  // Zero and negative versions become 1; the sequence below is copied as it stands.
  m.Version = cfg.Version < 1 ? 1 : cfg.Version;
  m.Sequence = cfg.Sequence;
  m.GeneratedAt = std::string(TrimSpace(cfg.GeneratedAt));
  if (m.GeneratedAt.empty()) m.GeneratedAt = rfc3339Seconds(now);
  m.ExpiresAt = std::string(TrimSpace(cfg.ExpiresAt));
  // An explicit expires_at takes precedence and the ttl is then not even parsed. With both blank,
  // the manifest is signed with an empty expiry.
  if (!m.ExpiresAt.empty()) {
    // Nodes refuse a manifest whose expiry they cannot read; never sign one.
    if (!ParseRFC3339(m.ExpiresAt)) {
      return Fail(Sprintf("invalid expires_at: %v", Error(p2p::ErrManifestExpiresInvalid)));
    }
  } else if (const std::string_view ttl = TrimSpace(cfg.TTL); !ttl.empty()) {
    auto d = cli::ParseDuration(ttl);
    if (!d) return Fail("invalid ttl: " + d.error().message());
    // Counted from now, not from generated_at: a one-day ttl built at 2030-01-01T12:00:00Z expires
    // at 2030-01-02T12:00:00Z even if generated_at names an earlier time. Each rebuild therefore
    // moves the expiry forward.
    m.ExpiresAt = rfc3339Seconds(now + std::chrono::duration_cast<std::chrono::system_clock::duration>(*d));
  }
  m.Seeds = normalizeSeedList(configSeedCandidates(cfg));
  // Checked after normalizing, since a list with entries can still end up empty when none of them
  // has the host:port form.
  if (m.Seeds.empty()) return Fail(p2p::ErrManifestNoSeeds);
  return signManifest(priv, m);
}

// Both the sign command and the service use this text, so a manifest written to disk and one
// served over HTTP have the same layout.
std::string encodeSignedManifestFile(const p2p::SignedSeedManifest& m) {
  return p2p::EncodeSeedManifestIndent(m) + "\n";
}

// ---- the service ----

SeedManifestService::SeedManifestService(std::string configPath, Bytes privateKey, std::string publicKeyHex,
                                         std::string reloadToken)
    : configPath_(std::move(configPath)),
      priv_(std::move(privateKey)),
      pubHex_(std::move(publicKeyHex)),
      token_(TrimSpace(reloadToken)) {}

// Reads the configuration afresh and signs a new manifest with the key given at construction. Any
// failure returns before current_ is touched, so a bad edit leaves the previous manifest in
// service. The first call must succeed before Handle is used, because Handle dereferences the
// current record without a check.
Status SeedManifestService::Build() {
  seedManifestConfig cfg = KWO_TRY(readSeedManifestConfig(configPath_));
  const auto now = std::chrono::system_clock::now();
  p2p::SignedSeedManifest m = KWO_TRY(buildManifestFromConfig(priv_, cfg, now));
  auto rec = std::make_shared<currentManifest>();
  rec->File = encodeSignedManifestFile(m);
  rec->Manifest = std::move(m);
  rec->LoadedAt = now;
  rec->Config = std::move(cfg);
  rec->PublicKeyHex = pubHex_;
  // Reading and signing are done by now, so the lock covers little more than the pointer swap and
  // requests do not wait for a signature.
  MutexLock lock(mu_);
  current_ = std::move(rec);
  return Ok();
}

// Hands out shared ownership: a request that holds the old record can finish with it after a
// reload has replaced current_.
std::shared_ptr<const currentManifest> SeedManifestService::Current() const {
  MutexLock lock(mu_);
  return current_;
}

bool SeedManifestService::reloadAllowed(http::Request& req) const {
  if (token_.empty()) {
    // Without a token anyone who reaches the port could make the server re-sign at will; only
    // the machine itself may ask.
    auto hp = net::SplitHostPort(req.RemoteAddr());
    // A peer address that cannot be split or parsed as an IP is refused, not taken for local.
    if (!hp) return false;
    const auto ip = net::ParseIP(hp->host);
    return ip && ip->IsLoopback();
  }
  const std::string auth = req.Header("Authorization");
  std::string_view presented = auth;
  // The "Bearer " prefix, seven characters with its space, is optional: for the token "abc", both
  // "Bearer abc" and "abc" match. The prefix is case-sensitive.
  if (presented.size() > 6 && presented.substr(0, 7) == "Bearer ") presented.remove_prefix(7);
  presented = TrimSpace(presented);
  // Compared in constant time so that the response time does not tell how much of a guess was
  // right.
  return ConstantTimeEqual(ByteSpan(reinterpret_cast<const uint8_t*>(presented.data()), presented.size()),
                           ByteSpan(reinterpret_cast<const uint8_t*>(token_.data()), token_.size()));
}

// The method is checked before the permission, so a GET gets 405 even from a permitted client. A
// failed build answers 500 with its reason while the old manifest stays current; success is 204
// without a body.
http::Response SeedManifestService::reload(http::Request& req) {
  if (req.Method() != "POST") return plain(405, "method not allowed");
  if (!reloadAllowed(req)) return plain(403, "forbidden");
  if (auto st = Build(); !st) return plain(500, st.error().message());
  http::Response r;
  r.status = 204;
  return r;
}

http::Response SeedManifestService::Handle(http::Request& req) {
  std::string_view path = req.Target();
  // The query is cut off before matching, so "/healthz?x=1" is handled as "/healthz".
  if (const size_t q = path.find('?'); q != std::string_view::npos) path = path.substr(0, q);
  if (path == "/-/reload") return reload(req);
  // Taken once, so every part of an answer comes from the same build even if a reload happens
  // meanwhile.
  const auto cur = Current();
  if (path == "/seed-manifest.json") {
    // Zero or a negative max age in the configuration selects the default.
    const int64_t age = cur->Config.CacheControlMaxAge > 0 ? cur->Config.CacheControlMaxAge : kDefaultManifestMaxAge;
    http::Response r;
    r.headers = {{"Content-Type", "application/json"}, {"Cache-Control", Sprintf("public, max-age=%d", age)}};
    // The text was encoded in Build, so serving it neither signs nor encodes again.
    r.body = cur->File;
    return r;
  }
  if (path == "/public-key") {
    http::Response r;
    r.headers = {{"Content-Type", "text/plain; charset=utf-8"}};
    r.body = cur->PublicKeyHex + "\n";
    return r;
  }
  if (path == "/healthz") {
    json::Value v = json::Value::object();
    v["loaded_at"] = rfc3339Seconds(cur->LoadedAt);
    v["network"] = cur->Manifest.Network;
    // Build refuses a manifest without seeds, so this is true for every record it publishes.
    v["ok"] = !cur->Manifest.Seeds.empty();
    v["public_key"] = cur->PublicKeyHex;
    v["seed_count"] = cur->Manifest.Seeds.size();
    v["sequence"] = cur->Manifest.Sequence;
    http::Response r;
    r.headers = {{"Content-Type", "application/json"}};
    r.body = json::Marshal(v) + "\n";
    return r;
  }
  return plain(404, "404 page not found");
}

// ---- the commands ----

int cmdSeedManifestKeygen(std::span<const std::string> args) {
  cli::FlagSet fs("seed-manifest-keygen");
  std::string out;
  bool force = false;
  fs.StringVar(out, "out", "./seed-manifest-keys", "output directory for key files");
  fs.BoolVar(force, "force", false, "overwrite existing key files");
  fs.ParseOrExit(args);

  // Mode 0700 is asked for because the private key will be in this directory.
  if (auto st = MkdirAll(out, 0700); !st) return stop(st.error());
  const std::string privPath = joinPath(out, kSeedPrivateKeyFile);
  const std::string pubPath = joinPath(out, kSeedPublicKeyFile);
  // Both paths are checked before a key is generated or written, so a refusal leaves existing
  // files as they were and no half of a new pair behind.
  if (!force) {
    for (const auto& p : {privPath, pubPath}) {
      if (fileExists(p)) return stop(Error(Sprintf("refusing to overwrite existing file: %s", p)));
    }
  }
  auto kp = crypto::Dilithium2KeyGen();
  if (!kp) return stop(kp.error());
  std::string privHex = HexEncode(kp->Priv) + "\n";
  // The result is held back so that the hex text is wiped whether or not the write succeeded.
  const Status wrote = writeKeyFile(privPath, privHex);
  SecureWipe(privHex.data(), privHex.size());
  if (!wrote) return stop(wrote.error());
  // Written second: if the private key could not be stored, no public key is left that nobody can
  // sign for.
  if (auto st = writeKeyFile(pubPath, HexEncode(kp->Pub) + "\n"); !st) return stop(st.error());
  print(Sprintf("private=%s\npublic=%s\n", privPath, pubPath));
  print("Keep dilithium2_private.hex offline; publish only dilithium2_public.hex.\n");
  return 0;
}

// The configuration is read before the key, so a mistake in it ends the command without the key
// file being opened. The output is written only once signing has succeeded.
int cmdSeedManifestSign(std::span<const std::string> args) {
  cli::FlagSet fs("seed-manifest-sign");
  std::string config, privFile, privHex, out;
  fs.StringVar(config, "config", "", "seed manifest config JSON");
  fs.StringVar(privFile, "privkey-file", "", "path to Dilithium2 private key hex");
  fs.StringVar(privHex, "privkey-hex", "", "Dilithium2 private key hex (prefer -privkey-file)");
  fs.StringVar(out, "out", "./seed-manifest.json", "output signed manifest path");
  fs.ParseOrExit(args);

  if (TrimSpace(config).empty()) return stop(Error("-config is required"));
  auto cfg = readSeedManifestConfig(config);
  if (!cfg) return stop(cfg.error());
  auto priv = loadDilithium2PrivateKey(privHex, privFile);
  // Wipes the option's own copy of the key before the load result is examined, so the error path
  // is covered too.
  SecureWipe(privHex.data(), privHex.size());
  if (!priv) return stop(priv.error());
  auto m = buildManifestFromConfig(*priv, *cfg, std::chrono::system_clock::now());
  // The key is not needed after signing; wiping comes before the check so that a failed build
  // wipes it as well.
  SecureWipe(*priv);
  if (!m) return stop(m.error());
  if (auto st = WriteFileAtomic(out, encodeSignedManifestFile(*m), 0644); !st) return stop(st.error());
  print(Sprintf("wrote signed manifest: %s\n", out));
  return 0;
}

// Loads the key and completes a first build before opening the port, so a bad key or configuration
// ends the command with exit code 1 and no client meets a service without a manifest.
int cmdSeedManifestServe(std::span<const std::string> args) {
  cli::FlagSet fs("seed-manifest-serve");
  std::string listen, config, privFile, token;
  fs.StringVar(listen, "listen", "127.0.0.1:28666", "HTTP listen address");
  fs.StringVar(config, "config", "", "seed manifest config JSON");
  fs.StringVar(privFile, "privkey-file", "", "path to Dilithium2 private key hex");
  fs.StringVar(token, "reload-token", "", "bearer token required by POST /-/reload (empty: loopback clients only)");
  fs.ParseOrExit(args);

  if (TrimSpace(config).empty()) return stop(Error("-config is required"));
  auto priv = loadDilithium2PrivateKey("", privFile);
  if (!priv) return stop(priv.error());
  // Derived from the private key, so the published key always belongs to the signer. This must
  // come before the key is moved into the service below.
  auto pub = crypto::Dilithium2PubFromPriv(*priv);
  if (!pub) return stop(pub.error());
  SeedManifestService svc(config, std::move(*priv), HexEncode(*pub), token);
  if (auto st = svc.Build(); !st) return stop(st.error());
  auto ln = http::ListenTCP(listen);
  if (!ln) return stop(ln.error());
  print(Sprintf("seed manifest endpoint listening on http://%s/seed-manifest.json\n", listen));
  // The handler refers to svc on this stack frame, which stays valid because the loop below never
  // returns.
  http::Server server([&svc](http::Request& req) { return svc.Handle(req); }, http::Options{});
  server.Start(std::move(*ln));
  // Serves until the process is ended.
  for (;;) std::this_thread::sleep_for(std::chrono::hours(24));
}

}  // namespace kwo::cmd
