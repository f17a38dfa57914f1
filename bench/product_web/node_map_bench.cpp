// The node map's costs: one signed miner heartbeat accepted (body decoded, 2048-bit RSA signature
// verified under a trusted key, stored with its nonce), the node list built and written with 1,000
// live heartbeats, and the all-platform miner manifest over loopback with the package digests kept.
#include <benchmark/benchmark.h>
#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/rsa.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "base/base64.h"
#include "base/timefmt.h"
#include "http/server.h"
#include "net/tcp.h"
#include "product/service/service.h"
#include "product/web/answer.h"
#include "product/web/front.h"
#include "product/web/front_handler.h"
#include "product/web/miner_keys.h"
#include "product/web/node_map.h"
#include "product/web/route_families.h"

namespace kwo::product::web {
namespace {

namespace fs = std::filesystem;
// One instant, in Unix seconds, serves as the service clock, the signing time, the time checked
// against and the last-seen stamp, so no heartbeat ages however long a run takes.
constexpr int64_t kNow = 1'800'000'000;
// Both the number of bodies signed and the fixed iteration count; the two must stay equal because
// each iteration uses up one body.
constexpr int kSignedHeartbeats = 2048;

// A service on a fresh directory with a clock that stands still. The constructor reports no error:
// on failure svc stays null, so callers test it before use.
struct Rig {
  fs::path dir;
  // Declared before svc because the service is configured with a pointer to it, so the clock must
  // outlive the service.
  ManualClock clock{std::chrono::system_clock::time_point(std::chrono::seconds(kNow))};
  std::unique_ptr<service::Service> svc;

  Rig() {
    // mkdtemp replaces the X characters in place, so the template has to be a writable string.
    std::string tmpl = (fs::temp_directory_path() / "kwo-bench-XXXXXX").string();
    if (mkdtemp(tmpl.data()) == nullptr) return;
    dir = tmpl;
    service::Config cfg;
    cfg.DBPath = (dir / "merchantd.sqlite").string();
    cfg.WalletsRoot = (dir / "wallets").string();
    cfg.DataEncryptionKey = std::string(64, 'd');
    cfg.clock = &clock;
    auto s = service::NewService(cfg);
    if (s) svc = std::move(*s);
  }
  ~Rig() {
    // Dropped by hand before the directory goes, since members would otherwise be destroyed only
    // after this body has run.
    svc.reset();
    std::error_code ec;
    if (!dir.empty()) fs::remove_all(dir, ec);
  }
};

// Gives an RSA number as base64 of its big-endian bytes without leading zeros. OpenSSL allocates
// bn because it is passed in null, so it is freed here. A 2048-bit modulus gives 256 bytes; the
// usual exponent 65537 gives the bytes 1, 0, 1, which encode as AQAB.
std::string b64Param(const EVP_PKEY* k, const char* name) {
  BIGNUM* bn = nullptr;
  EVP_PKEY_get_bn_param(k, name, &bn);
  std::vector<uint8_t> out(static_cast<size_t>(BN_num_bytes(bn)));
  BN_bn2bin(bn, out.data());
  BN_free(bn);
  return Base64Encode(ByteSpan(out.data(), out.size()));
}

// Signs msg with SHA-256 and the key's default padding. The first EVP_DigestSign call, with a null
// buffer, only asks for the largest signature size; the second signs and sets n to the length
// written, which is what gets encoded.
std::string signB64(EVP_PKEY* k, const std::string& msg) {
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> md(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  size_t n = 0;
  EVP_DigestSignInit(md.get(), nullptr, EVP_sha256(), nullptr, k);
  EVP_DigestSign(md.get(), nullptr, &n, reinterpret_cast<const uint8_t*>(msg.data()), msg.size());
  std::vector<uint8_t> sig(n);
  EVP_DigestSign(md.get(), sig.data(), &n, reinterpret_cast<const uint8_t*>(msg.data()), msg.size());
  return Base64Encode(ByteSpan(sig.data(), n));
}

// Each iteration takes one of kSignedHeartbeats bodies signed beforehand, each with its own nonce,
// so every one is accepted.
void BM_GylSignedHeartbeatAccepted(benchmark::State& state) {
  Rig rig;
  if (!rig.svc) return state.SkipWithError("service");
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key(EVP_RSA_gen(2048), EVP_PKEY_free);
  const std::string xml = "<RSAKeyValue><Modulus>" + b64Param(key.get(), OSSL_PKEY_PARAM_RSA_N) +
                          "</Modulus><Exponent>" + b64Param(key.get(), OSSL_PKEY_PARAM_RSA_E) +
                          "</Exponent></RSAKeyValue>";
  // The list is parsed from the same XML that every body carries, so the signing key counts as
  // trusted.
  const std::vector<RSAPublicKey> trusted = parseTrustedMinerKeys(xml);
  std::vector<std::string> bodies;
  for (int i = 0; i < kSignedHeartbeats; ++i) {
    GylMinerHeartbeatRequest r;
    // Ids repeat after 500 bodies while nonces do not: body 500 is miner-0 again, but with
    // nonce-500. The run therefore both adds ids and updates known ones, and no id and nonce pair
    // occurs twice.
    r.id = "miner-" + std::to_string(i % 500);
    r.code = "M";
    r.region = "Europe";
    r.lat = 48.85;
    r.lon = 2.35;
    r.signedAtUnix = kNow;
    r.nonce = "nonce-" + std::to_string(i);
    r.publicKeyXML = xml;
    // Signed last, because the payload is derived from r and its fields must already hold their
    // final values.
    r.signature = signB64(key.get(), gylMinerHeartbeatSigningPayload(r));
    bodies.push_back(nlohmann::json{{"id", r.id},
                                    {"code", r.code},
                                    {"region", r.region},
                                    {"lat", r.lat},
                                    {"lon", r.lon},
                                    {"signed_at_unix", r.signedAtUnix},
                                    {"nonce", r.nonce},
                                    {"public_key_xml", xml},
                                    {"signature", r.signature}}
                         .dump());
  }
  size_t i = 0;
  for (auto _ : state) {
    // The index has no bound check; it stays in range because the iteration count is fixed to the
    // number of bodies, so the last one used is 2047.
    auto req = decodeGylMinerHeartbeat(bodies[i++]);
    if (!req || !verifyGylMinerHeartbeatSignature(*req, kNow, trusted)) return state.SkipWithError("refused");
    const auto nonce = service::gylNonceKey(req->id, req->nonce);
    // Only the id and last-seen time are filled in, so the stored record is smaller than the
    // decoded request.
    service::GylNodeLocation n;
    n.id = req->id;
    n.lastSeenUnix = kNow;
    if (rig.svc->storeGylHeartbeat(std::move(n), kNow, &nonce) != service::GylHeartbeatOutcome::Stored)
      return state.SkipWithError("not stored");
  }
  state.SetItemsProcessed(state.iterations());
}
// The count is fixed rather than chosen by the library, which could otherwise ask for more
// iterations than there are bodies.
BENCHMARK(BM_GylSignedHeartbeatAccepted)->Iterations(kSignedHeartbeats)->UseRealTime();

void BM_GylNodeList1000(benchmark::State& state) {
  Rig rig;
  if (!rig.svc) return state.SkipWithError("service");
  ::unsetenv("KWO_GYL_NODE_REGISTRY_JSON");
  ::unsetenv("KWO_GYL_NODE_REGISTRY");
  // Fills the store to its id limit with distinct ids before timing starts. No nonce is passed, so
  // none is kept for these.
  for (size_t i = 0; i < service::kGylMaxHeartbeatIds; ++i) {
    service::GylNodeLocation n;
    n.id = "miner-" + std::to_string(i);
    n.code = "M" + std::to_string(i);
    n.region = "Europe";
    n.lat = 48.85;
    n.lon = 2.35;
    n.lastSeenUnix = kNow;
    (void)rig.svc->storeGylHeartbeat(std::move(n), kNow, nullptr);  // all fit: 1,000 ids
  }
  size_t bytes = 0;
  for (auto _ : state) {
    // The list is read from the service and converted again in each iteration, so the time covers
    // both that and the JSON writing.
    store::PublicValue::List list;
    for (const auto& n : buildGylNodeLocations(*rig.svc)) list.push_back(store::PublicValue::Record(ToJSON(n)));
    store::PublicValue::Map m;
    m["nodes"] = store::PublicValue::Of(std::move(list));
    http::Response w;
    writeJSON(w, 200, store::PublicValue::Of(std::move(m)));
    bytes += w.body.size();
  }
  // An item is one whole document, not one node.
  state.SetItemsProcessed(state.iterations());
  state.SetBytesProcessed(int64_t(bytes));
}
BENCHMARK(BM_GylNodeList1000)->Unit(benchmark::kMicrosecond)->UseRealTime();

// One GET on a kept connection; false unless it answered 200 and its body was read.
bool exchange(net::Conn& c, std::string_view path) {
  const std::string req = "GET " + std::string(path) + " HTTP/1.1\r\nHost: b\r\n\r\n";
  if (!c.Write(ByteSpan(reinterpret_cast<const uint8_t*>(req.data()), req.size()))) return false;
  std::string head;
  std::vector<uint8_t> buf(1 << 16);
  size_t end;
  while ((end = head.find("\r\n\r\n")) == std::string::npos) {
    auto n = c.Read(std::span<uint8_t>(buf.data(), 4096));
    if (!n || *n == 0) return false;
    head.append(reinterpret_cast<const char*>(buf.data()), *n);
  }
  // The status code starts at offset 9, right after "HTTP/1.1 ".
  if (head.compare(9, 3, "200") != 0) return false;
  const size_t at = head.find("Content-Length: ");
  if (at == std::string::npos) return false;
  // 16 is the length of "Content-Length: "; stoull stops at the line end after the digits.
  const uint64_t len = std::stoull(head.substr(at + 16));
  // A read that completes the head may already hold part of the body. With 1,000 bytes read and
  // end at 196, 800 body bytes are in.
  uint64_t got = head.size() - end - 4;
  while (got < len) {
    // Never asks for more than is missing, so the connection stays aligned for the next request.
    // With len 70,000 and got 800, the first read asks for 65,536 bytes and, if that is filled,
    // the next for 3,664.
    auto n = c.Read(std::span<uint8_t>(buf.data(), std::min<uint64_t>(buf.size(), len - got)));
    if (!n || *n == 0) return false;
    got += *n;
  }
  return true;
}

// Two 16 MiB packages present (Windows and Linux): the digests come from the cache after the
// warm-up request.
void BM_GylMinerManifestCached(benchmark::State& state) {
  Rig rig;
  if (!rig.svc) return state.SkipWithError("service");
  const fs::path miner = rig.dir / "miner";
  fs::create_directories(miner);
  // The stream is a temporary, so the file is flushed and closed at the end of this statement,
  // before a request can read it.
  std::ofstream(miner / "kwo_obrin_node_miner_windows_amd64_latest.zip", std::ios::binary) << std::string(16 << 20, 'w');
  std::ofstream(miner / "kwo_obrin_node_miner_linux_amd64_latest.tar.gz", std::ios::binary) << std::string(16 << 20, 'l');
  ::setenv("KWO_OBRIN_MINER_DOWNLOAD_DIR", miner.c_str(), 1);
  Front front(*rig.svc);
  RouteHandlers routes;
  bindRouteFamilies(front, routes);
  // The hooks are taken whole and one is replaced before they are moved into the handler; changing
  // this copy after the move would have no effect on the server.
  LayerHooks hooks = FrontLayerHooks(front);
  // Without the per-client limit of 120 requests a minute, which one connection reaches at once.
  hooks.takeToken = [](std::string_view, int64_t, std::chrono::nanoseconds) { return true; };
  http::Server srv(BuildFrontHandler(std::move(routes), std::move(hooks)), http::Options{});
  // Port 0 lets the system pick a free port, which is then read back through srv.Addr().
  auto l = http::ListenTCP("127.0.0.1:0");
  if (!l) return state.SkipWithError("listen");
  srv.Start(std::move(*l));
  {
    // The connection lives in its own block so that it is closed before the server is stopped.
    auto c = net::Dial(srv.Addr(), std::chrono::seconds(5));
    if (!c) {
      srv.Stop();
      return state.SkipWithError("dial");
    }
    // This untimed request makes the service digest both packages, so the loop meets only kept
    // digests.
    bool ok = exchange(**c, "/api/v1/gyl-chain/miner-downloads");
    for (auto _ : state) {
      if (!ok) break;
      ok = exchange(**c, "/api/v1/gyl-chain/miner-downloads");
    }
    if (!ok) state.SkipWithError("request failed");
  }
  // Stopped while front and rig still exist, since the handler works on them.
  srv.Stop();
  ::unsetenv("KWO_OBRIN_MINER_DOWNLOAD_DIR");
  state.SetItemsProcessed(state.iterations());
}
// The server answers on other threads, so wall time is measured; this thread's CPU time would miss
// that work.
BENCHMARK(BM_GylMinerManifestCached)->UseRealTime();

}  // namespace
}  // namespace kwo::product::web
