// The low-level SHA-256 interface is used on purpose: its state is a plain struct that can be
// copied, which is what lets the mining loop hash only the tail of a header. It is marked
// deprecated in OpenSSL 3 but remains part of libcrypto.
#define OPENSSL_SUPPRESS_DEPRECATED 1

#include "hash/hash.h"

#include <openssl/evp.h>
#include <openssl/provider.h>
#include <openssl/sha.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>

#include "base/hex.h"
#include "base/mutex.h"

namespace kwo::hash {

static_assert(sizeof(SHA256_CTX) <= 112, "Hash256dPrefix state too small for SHA256_CTX");

Hash32 Sha256(ByteSpan data) {
  Hash32 out;
  SHA256_CTX c;
  SHA256_Init(&c);
  SHA256_Update(&c, data.data(), data.size());
  SHA256_Final(out.data(), &c);
  return out;
}

Hash32 Hash256d(ByteSpan data) {
  Hash32 first = Sha256(data);
  return Sha256(first);
}

Hash32 Hash256d(ByteSpan a, ByteSpan b) {
  Hash32 first, out;
  SHA256_CTX c;
  SHA256_Init(&c);
  SHA256_Update(&c, a.data(), a.size());
  SHA256_Update(&c, b.data(), b.size());
  SHA256_Final(first.data(), &c);
  SHA256_Init(&c);
  SHA256_Update(&c, first.data(), first.size());
  SHA256_Final(out.data(), &c);
  return out;
}

namespace {

struct Ripemd {
  Mutex mu;
  bool done GUARDED_BY(mu) = false;
  EVP_MD* md GUARDED_BY(mu) = nullptr;
  std::optional<Error> err GUARDED_BY(mu);
};

Ripemd& RipemdState() {
  static Ripemd r;
  return r;
}

// Fetches RIPEMD-160 once; the first outcome (digest or error) is kept for every later caller.
Status FetchRipemd(EVP_MD** out) {
  Ripemd& r = RipemdState();
  MutexLock lock(r.mu);
  if (!r.done) {
    r.done = true;
    r.md = EVP_MD_fetch(nullptr, "RIPEMD160", nullptr);
    if (r.md == nullptr) {
      // Loading a provider explicitly stops the default one from being loaded implicitly, so
      // load both.
      OSSL_PROVIDER_load(nullptr, "default");
      if (OSSL_PROVIDER_load(nullptr, "legacy") != nullptr) r.md = EVP_MD_fetch(nullptr, "RIPEMD160", nullptr);
    }
    if (r.md == nullptr) r.err = Error("ripemd160 unavailable in openssl (default and legacy providers)");
  }
  if (r.err) return Fail(*r.err);
  *out = r.md;
  return Ok();
}

}  // namespace

Status InitHash160() {
  EVP_MD* md = nullptr;
  return FetchRipemd(&md);
}

Hash20 Hash160(ByteSpan data) {
  EVP_MD* md = nullptr;
  if (auto st = FetchRipemd(&md); !st) {
    std::fprintf(stderr, "fatal: %s\n", st.error().what());
    std::abort();
  }
  Hash32 sha = Sha256(data);
  Hash20 out{};
  unsigned int len = 0;
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  bool ok = ctx != nullptr && EVP_DigestInit_ex2(ctx, md, nullptr) == 1 &&
            EVP_DigestUpdate(ctx, sha.data(), sha.size()) == 1 && EVP_DigestFinal_ex(ctx, out.data(), &len) == 1 &&
            len == out.size();
  EVP_MD_CTX_free(ctx);
  if (!ok) {
    std::fprintf(stderr, "fatal: ripemd160 digest failed\n");
    std::abort();
  }
  return out;
}

Result<Hash32> ParseHex32LE(std::string_view text) { return HexDecode32(text); }

std::string Hex32LE(const Hash32& h) { return HexEncode(h); }

U256 HashLEToBig(const Hash32& h) {
  U256 v;
  U256::FromLE(h, &v);  // 32 bytes always fit
  return v;
}

namespace {
const uint8_t kZero = 0;

Hash32 Hash32DomainImpl(std::string_view label, const ByteSpan* chunks, size_t n) {
  SHA256_CTX c;
  SHA256_Init(&c);
  SHA256_Update(&c, kHash32DomainPrefix.data(), kHash32DomainPrefix.size());
  SHA256_Update(&c, label.data(), label.size());
  SHA256_Update(&c, &kZero, 1);
  for (size_t i = 0; i < n; ++i) {
    SHA256_Update(&c, chunks[i].data(), chunks[i].size());
    SHA256_Update(&c, &kZero, 1);
  }
  Hash32 out;
  SHA256_Final(out.data(), &c);
  return out;
}
}  // namespace

Hash32 Hash32Domain(std::string_view label, std::initializer_list<ByteSpan> chunks) {
  return Hash32DomainImpl(label, chunks.begin(), chunks.size());
}

Hash32 Hash32Domain(std::string_view label, std::span<const Bytes> chunks) {
  std::vector<ByteSpan> spans(chunks.begin(), chunks.end());
  return Hash32DomainImpl(label, spans.data(), spans.size());
}

Hash256dPrefix::Hash256dPrefix(ByteSpan prefix) : prefixLen_(prefix.size()) {
  assert(prefix.size() % SHA256_CBLOCK == 0);
  SHA256_CTX c;
  SHA256_Init(&c);
  SHA256_Update(&c, prefix.data(), prefix.size());
  std::memcpy(state_.data(), &c, sizeof c);
}

namespace {

// Pads a message tail that fits one block (at most 55 bytes) for a message of totalLen bytes.
void PadOneBlock(uint8_t block[64], ByteSpan tail, uint64_t totalLen) {
  std::memset(block, 0, 64);
  if (!tail.empty()) std::memcpy(block, tail.data(), tail.size());
  block[tail.size()] = 0x80;
  uint64_t bits = totalLen * 8;
  for (int i = 0; i < 8; ++i) block[63 - i] = uint8_t(bits >> (8 * i));
}

void StateToDigest(const SHA256_CTX& c, uint8_t out[32]) {
  for (int i = 0; i < 8; ++i) {
    for (int k = 0; k < 4; ++k) out[4 * i + k] = uint8_t(c.h[i] >> (24 - 8 * k));
  }
}

}  // namespace

Hash32 Hash256dPrefix::Finish(ByteSpan tail) const {
  SHA256_CTX c;
  std::memcpy(&c, state_.data(), sizeof c);
  Hash32 first, out;
  if (tail.size() <= 55) {
    // One padded block per hash, straight into the compression function.
    uint8_t block[64];
    PadOneBlock(block, tail, prefixLen_ + tail.size());
    SHA256_Transform(&c, block);
    StateToDigest(c, first.data());
    PadOneBlock(block, first, first.size());
    SHA256_Init(&c);
    SHA256_Transform(&c, block);
    StateToDigest(c, out.data());
    return out;
  }
  SHA256_Update(&c, tail.data(), tail.size());
  SHA256_Final(first.data(), &c);
  SHA256_Init(&c);
  SHA256_Update(&c, first.data(), first.size());
  SHA256_Final(out.data(), &c);
  return out;
}

}  // namespace kwo::hash
