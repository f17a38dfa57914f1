/*
 * Sets up an encrypted channel between two nodes over an existing connection, then carries data on
 * it as AES-256-GCM records. SecureWrap exchanges one signed message each way: the initiator sends
 * an ML-KEM public key and the responder answers with a ciphertext. Each side checks the other's
 * node id and signature before using the key material, then derives the same key from the shared
 * secret and a hash of both messages. SecureConn takes over the connection with that key and
 * numbers its records in each direction, so the layer below must deliver bytes in order and
 * without loss.
 */
#include "relay/e2e.h"

#include <openssl/core_names.h>
#include <openssl/kdf.h>
#include <openssl/params.h>

#include <algorithm>
#include <cstring>

#include "crypto/signature.h"
#include "hash/hash.h"
#include "relay/labels.h"
#include "stealth/stealth.h"

namespace kwo::relay {

namespace {

inline const ErrorId ErrCipherSetup{"relay: e2e cipher setup failed"};

constexpr size_t kNonceSize = 12;
constexpr size_t kGCMTag = 16;

void putField(Bytes& out, ByteSpan f) {
  // The length is cut to 16 bits, so a field must not exceed 65,535 bytes.
  PutU16LE(out, uint16_t(f.size()));
  Append(out, f);
}

// Reads a u16 length and then that many bytes; the length is checked against max before a byte of
// the field is read, and both go to raw as they came.
Status readField(net::Conn& c, size_t max, const ErrorId& tooLong, Bytes& raw, Bytes& out) {
  uint8_t l[2];
  KWO_TRY(net::ReadFull(c, l));
  size_t n = GetU16LE(l);
  if (n > max) return Fail(tooLong);
  Append(raw, ByteSpan(l, 2));
  // A zero length is accepted and leaves out empty; the callers decide which fields may be empty.
  out.resize(n);
  if (n > 0) KWO_TRY(net::ReadFull(c, out));
  Append(raw, out);
  return Ok();
}

// Clears the handshake deadline on every way out.
struct DeadlineGuard {
  // Refers to the connection object, not to the pointer that owns it, so it stays valid when
  // SecureWrap moves that pointer into the SecureConn it returns.
  net::Conn& c;
  ~DeadlineGuard() { c.SetDeadline(net::NoDeadline()); }
};

// Both directions use one key and both count from 0, so the role byte is what keeps their nonces
// apart; GCM loses its protection if a nonce repeats under a key. Role 1 with seq 258 gives 01 00
// 00 00 02 01 00 00 00 00 00 00.
std::array<uint8_t, kNonceSize> nonceFor(uint8_t role, uint64_t seq) {
  std::array<uint8_t, kNonceSize> n{};
  n[0] = role;
  for (int i = 0; i < 8; ++i) n[4 + i] = uint8_t(seq >> (8 * i));
  return n;
}

}  // namespace

// The ids go in by handshake role, not as local and remote, so both ends build the same bytes:
// magic at 0 to 3, initiator at 4 to 35, responder at 36 to 67.
E2EBinding relayE2EBinding(uint32_t magic, const Hash32& initiator, const Hash32& responder) {
  E2EBinding b{};
  for (int i = 0; i < 4; ++i) b[i] = uint8_t(magic >> (8 * i));
  std::memcpy(b.data() + 4, initiator.data(), 32);
  std::memcpy(b.data() + 36, responder.data(), 32);
  return b;
}

// Hashing the tag keeps an initiator's message from passing as a responder's, and the binding ties
// it to one network and one pair of nodes. The field order must match on both ends, as the reader
// rebuilds this digest to check the signature.
Hash32 relayE2EDigest(const E2ETag& tag, const E2EBinding& binding, ByteSpan identityPub, ByteSpan kemPub,
                      ByteSpan kemCt) {
  Bytes buf;
  buf.reserve(kLabelE2EDigest.size() + binding.size() + tag.size() + 2 + 6 + identityPub.size() + kemPub.size() +
              kemCt.size());
  Append(buf, AsBytes(kLabelE2EDigest));
  Append(buf, binding);
  Append(buf, tag);
  PutU16LE(buf, crypto::kDilithium2SchemeID);
  putField(buf, identityPub);
  putField(buf, kemPub);
  putField(buf, kemCt);
  return hash::Sha256(buf);
}

Result<Bytes> makeRelayE2EMessage(const E2ETag& tag, const E2EBinding& binding, const Identity& id, ByteSpan kemPub,
                                  ByteSpan kemCt) {
  Hash32 d = relayE2EDigest(tag, binding, id.Pub, kemPub, kemCt);
  Bytes sig = KWO_TRY(crypto::Dilithium2Sign(id.Priv, d));
  Bytes out;
  out.reserve(tag.size() + 2 + 8 + id.Pub.size() + kemPub.size() + kemCt.size() + sig.size());
  // The binding is signed but not sent. The reader supplies its own, so a different magic or pair
  // of ids shows up as a bad signature.
  Append(out, tag);
  PutU16LE(out, crypto::kDilithium2SchemeID);
  putField(out, id.Pub);
  putField(out, kemPub);
  putField(out, kemCt);
  putField(out, sig);
  return out;
}

Result<RelayE2EMessage> readRelayE2EMessage(net::Conn& c, const E2ETag& expectedTag, const E2EBinding& binding,
                                            const Hash32& expectedRemote) {
  RelayE2EMessage m;
  uint8_t fixed[10];
  KWO_TRY(net::ReadFull(c, fixed));
  if (!std::equal(expectedTag.begin(), expectedTag.end(), fixed)) return Fail(ErrBadE2ETag);
  if (GetU16LE(fixed + 8) != crypto::kDilithium2SchemeID) return Fail(ErrUnsupportedE2EScheme);
  // raw collects the message exactly as received, signature included, because SecureWrap hashes it
  // into the transcript and it must equal the sender's own copy.
  Append(m.raw, ByteSpan(fixed, sizeof fixed));
  KWO_TRY(readField(c, kE2EMaxIdentityKey, ErrBadE2EIdentityLen, m.raw, m.identityPub));
  KWO_TRY(readField(c, kE2EMaxKEMPub, ErrBadE2EKEMPubLen, m.raw, m.kemPub));
  KWO_TRY(readField(c, kE2EMaxKEMCt, ErrBadE2EKEMCtLen, m.raw, m.kemCt));
  KWO_TRY(readField(c, kE2EMaxSig, ErrBadE2ESigLen, m.raw, m.sig));
  // A valid signature alone would only show that the peer holds some key; this ties that key to
  // the node the caller expects. It also runs before the costlier signature check.
  if (m.identityPub.empty() || nodeIDFromPub(m.identityPub) != expectedRemote) return Fail(ErrE2ENodeIDMismatch);
  if (m.sig.empty()) return Fail(ErrE2ESigInvalid);
  Hash32 d = relayE2EDigest(expectedTag, binding, m.identityPub, m.kemPub, m.kemCt);
  crypto::Dilithium2 scheme;
  if (!scheme.Verify(m.identityPub, d, m.sig)) return Fail(ErrE2ESigInvalid);
  return m;
}

// Failure is reported as an empty result, so the caller must check the size before using it.
Bytes hkdfSHA256(ByteSpan ikm, ByteSpan salt, ByteSpan info, int length) {
  if (length <= 0) return {};
  EVP_KDF* kdf = EVP_KDF_fetch(nullptr, "HKDF", nullptr);
  if (kdf == nullptr) return {};
  EVP_KDF_CTX* ctx = EVP_KDF_CTX_new(kdf);
  // The context holds its own reference to the KDF, so this one can be released at once.
  EVP_KDF_free(kdf);
  if (ctx == nullptr) return {};
  char digest[] = "SHA256";
  // Five slots cover the fullest case: digest, key, salt, info and the end marker.
  OSSL_PARAM params[5];
  size_t p = 0;
  params[p++] = OSSL_PARAM_construct_utf8_string(OSSL_KDF_PARAM_DIGEST, digest, 0);
  params[p++] =
      OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_KEY, const_cast<uint8_t*>(ikm.data()), ikm.size());
  // An empty salt or info is left out: the KDF then uses the defaults of RFC 5869 (a salt of zeros,
  // no info), which an empty parameter would not give.
  if (!salt.empty())
    params[p++] =
        OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_SALT, const_cast<uint8_t*>(salt.data()), salt.size());
  if (!info.empty())
    params[p++] =
        OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_INFO, const_cast<uint8_t*>(info.data()), info.size());
  params[p] = OSSL_PARAM_construct_end();
  Bytes out(static_cast<size_t>(length), 0);
  bool ok = EVP_KDF_derive(ctx, out.data(), out.size(), params) == 1;
  EVP_KDF_CTX_free(ctx);
  if (!ok) return {};
  return out;
}

// A constructor cannot return a Status, so a context that could not be made stays null, and Write
// and readRecord report it.
SecureConn::SecureConn(std::unique_ptr<net::Conn> under, const std::array<uint8_t, 32>& key, uint8_t role)
    : under_(std::move(under)), key_(key), sealCtx_(EVP_CIPHER_CTX_new()), openCtx_(EVP_CIPHER_CTX_new()), role_(role) {
  // The key is fixed for the connection's life; each record only sets its nonce.
  if (sealCtx_ != nullptr) {
    // The order matters: the cipher has to be chosen before its nonce length can be set, and the
    // length is set before any nonce is given.
    EVP_EncryptInit_ex(sealCtx_, EVP_aes_256_gcm(), nullptr, nullptr, nullptr);
    EVP_CIPHER_CTX_ctrl(sealCtx_, EVP_CTRL_GCM_SET_IVLEN, kNonceSize, nullptr);
    EVP_EncryptInit_ex(sealCtx_, nullptr, nullptr, key_.data(), nullptr);
  }
  if (openCtx_ != nullptr) {
    EVP_DecryptInit_ex(openCtx_, EVP_aes_256_gcm(), nullptr, nullptr, nullptr);
    EVP_CIPHER_CTX_ctrl(openCtx_, EVP_CTRL_GCM_SET_IVLEN, kNonceSize, nullptr);
    EVP_DecryptInit_ex(openCtx_, nullptr, nullptr, key_.data(), nullptr);
  }
}

SecureConn::~SecureConn() {
  EVP_CIPHER_CTX_free(sealCtx_);
  EVP_CIPHER_CTX_free(openCtx_);
  std::fill(key_.begin(), key_.end(), uint8_t{0});
}

Status SecureConn::Write(ByteSpan b) {
  if (sealCtx_ == nullptr) return Fail(ErrCipherSetup);
  size_t off = 0;
  while (off < b.size()) {
    // One byte more than kE2EMaxPlainRecord makes two records, the second with 1 byte of
    // plaintext. An empty b sends nothing.
    size_t n = std::min(kE2EMaxPlainRecord, b.size() - off);
    // The number advances before encryption is tried, so a failed attempt does not leave its nonce
    // to be used again.
    auto nonce = nonceFor(role_, seqW_++);
    // One write per record: the bytes are those of length, nonce and ciphertext written in turn,
    // and a relayed stream carries one frame per record.
    wbuf_.resize(4 + kNonceSize + n + kGCMTag);
    // Counts ciphertext and tag, but neither itself nor the nonce. For n = 100 it is 116, and the
    // whole record is 4 + 12 + 116 = 132 bytes.
    uint32_t clen = uint32_t(n + kGCMTag);
    for (int i = 0; i < 4; ++i) wbuf_[i] = uint8_t(clen >> (8 * i));
    std::memcpy(wbuf_.data() + 4, nonce.data(), kNonceSize);
    uint8_t* ct = wbuf_.data() + 4 + kNonceSize;
    int outl = 0;
    int finl = 0;
    // GCM ciphertext is as long as its plaintext, so the tag goes right after it, at ct + n.
    if (EVP_EncryptInit_ex(sealCtx_, nullptr, nullptr, nullptr, nonce.data()) != 1 ||
        EVP_EncryptUpdate(sealCtx_, ct, &outl, b.data() + off, int(n)) != 1 ||
        EVP_EncryptFinal_ex(sealCtx_, ct + outl, &finl) != 1 ||
        EVP_CIPHER_CTX_ctrl(sealCtx_, EVP_CTRL_GCM_GET_TAG, kGCMTag, ct + n) != 1)
      return Fail(ErrCipherSetup);
    KWO_TRY(under_->Write(wbuf_));
    off += n;
  }
  return Ok();
}

Status SecureConn::readRecord() {
  uint8_t hdr[4 + kNonceSize];
  KWO_TRY(net::ReadFull(*under_, std::span<uint8_t>(hdr, 4)));
  uint32_t n = GetU32LE(hdr);
  // Checked before ct_ is sized, so the peer's length cannot ask for more than kE2EMaxRecord
  // bytes.
  if (n < 1 || n > kE2EMaxRecord) return Fail(ErrBadE2ERecord);
  KWO_TRY(net::ReadFull(*under_, std::span<uint8_t>(hdr + 4, kNonceSize)));
  // The xor turns this side's role into the peer's, 1 to 0 or 0 to 1. Only the next number in the
  // peer's sequence matches, so a repeated, skipped or reordered record, or one of our own sent
  // back, is refused before decryption.
  auto want = nonceFor(uint8_t(role_ ^ 1), seqR_);
  if (!std::equal(want.begin(), want.end(), hdr + 4)) return Fail(ErrBadE2ERecord);
  ct_.resize(n);
  KWO_TRY(net::ReadFull(*under_, ct_));
  ++seqR_;
  // Lengths from 1 to 15 get past the range check above, and without this test the subtraction
  // below would wrap to a huge size.
  if (n < kGCMTag || openCtx_ == nullptr) return Fail(ErrCipherAuth);
  size_t plain = n - kGCMTag;
  rbuf_.resize(plain);
  rpos_ = 0;
  int outl = 0;
  int finl = 0;
  bool ok = EVP_DecryptInit_ex(openCtx_, nullptr, nullptr, nullptr, hdr + 4) == 1 &&
            EVP_CIPHER_CTX_ctrl(openCtx_, EVP_CTRL_GCM_SET_TAG, kGCMTag, ct_.data() + plain) == 1 &&
            EVP_DecryptUpdate(openCtx_, rbuf_.data(), &outl, ct_.data(), int(plain)) == 1 &&
            EVP_DecryptFinal_ex(openCtx_, rbuf_.data() + outl, &finl) == 1;
  if (!ok) {
    // Decryption writes plaintext before the final step has compared the tag, so on failure it is
    // dropped and Read cannot hand it out.
    rbuf_.clear();
    return Fail(ErrCipherAuth);
  }
  return Ok();
}

Result<size_t> SecureConn::Read(std::span<uint8_t> buf) {
  // A loop, because a record holding only a tag is valid yet has no plaintext; Read then goes on
  // to the next record instead of returning 0.
  while (rpos_ == rbuf_.size()) {
    if (broken_) return Fail(ErrBadE2ERecord);
    rbuf_.clear();
    rpos_ = 0;
    auto st = readRecord();
    if (!st) {
      // A record that failed part-way leaves the stream at no record boundary; nothing after it
      // can be trusted.
      if (st.error().Is(ErrBadE2ERecord) || st.error().Is(ErrCipherAuth)) broken_ = true;
      return Fail(st.error());
    }
  }
  // What does not fit stays for the next call: a 100-byte record read through a 40-byte buffer
  // comes out as 40, 40 and 20.
  size_t n = std::min(buf.size(), rbuf_.size() - rpos_);
  std::memcpy(buf.data(), rbuf_.data() + rpos_, n);
  rpos_ += n;
  return n;
}

Result<std::unique_ptr<SecureConn>> SecureWrap(std::unique_ptr<net::Conn> c, bool initiator, const Identity* id,
                                               const Hash32& local, const Hash32& remote, uint32_t magic) {
  if (id == nullptr || id->Priv.empty() || id->Pub.empty()) return Fail(ErrMissingPQIdentity);
  // When A starts towards B, A passes local A and remote B while B passes local B and remote A;
  // the swap gives both the order A, B.
  E2EBinding binding = initiator ? relayE2EBinding(magic, local, remote) : relayE2EBinding(magic, remote, local);
  // One deadline covers the whole handshake rather than each read.
  c->SetDeadline(net::DeadlineIn(kE2EHandshakeTimeout));
  DeadlineGuard guard{*c};
  stealth::MLKEMKEM kem;
  Bytes shared;
  Bytes first;
  Bytes second;
  if (initiator) {
    auto kp = KWO_TRY(kem.KeyGen());
    first = KWO_TRY(makeRelayE2EMessage(kE2ETagInitiator, binding, *id, kp.public_key, {}));
    KWO_TRY(c->Write(first));
    auto reply = KWO_TRY(readRelayE2EMessage(*c, kE2ETagResponder, binding, remote));
    // The reader accepts empty KEM fields, since each message leaves one of them empty, so the
    // field needed on this side is checked here.
    if (reply.kemCt.empty()) return Fail(ErrE2EMissingServerCT);
    shared = KWO_TRY(kem.Decapsulate(kp.secret_key, reply.kemCt));
    std::fill(kp.secret_key.begin(), kp.secret_key.end(), uint8_t{0});
    second = std::move(reply.raw);
  } else {
    auto hello = KWO_TRY(readRelayE2EMessage(*c, kE2ETagInitiator, binding, remote));
    if (hello.kemPub.empty()) return Fail(ErrE2EMissingClientPK);
    auto enc = KWO_TRY(kem.Encapsulate(hello.kemPub));
    second = KWO_TRY(makeRelayE2EMessage(kE2ETagResponder, binding, *id, {}, enc.ciphertext));
    KWO_TRY(c->Write(second));
    shared = std::move(enc.shared_secret);
    first = std::move(hello.raw);
  }
  Bytes t;
  t.reserve(binding.size() + first.size() + second.size());
  // The messages are ordered by when they were sent, not by which side holds them, so both ends
  // hash the same bytes.
  Append(t, binding);
  Append(t, first);
  Append(t, second);
  Hash32 transcript = hash::Sha256(t);
  // With the transcript as salt, the key depends on every handshake byte: if the two ends saw
  // different messages, their keys differ and the first record fails to authenticate.
  Bytes k = hkdfSHA256(shared, transcript, AsBytes(kLabelE2EKey), 32);
  std::fill(shared.begin(), shared.end(), uint8_t{0});
  if (k.size() != 32) return Fail(ErrCipherSetup);
  std::array<uint8_t, 32> key{};
  std::copy(k.begin(), k.end(), key.begin());
  std::fill(k.begin(), k.end(), uint8_t{0});
  // The two ends must get opposite roles, since the nonces and the check in readRecord depend on
  // it.
  return std::make_unique<SecureConn>(std::move(c), key, uint8_t(initiator ? 1 : 0));
}

}  // namespace kwo::relay
