/*
 * Makes RSA release keys, signs a release statement of fixed form and reads and checks the results
 * through OpenSSL. A statement goes from formatReleaseStatement to signReleaseStatement, and its
 * text and base64 signature then go into releaseSignatureFileJSON; parseReleaseSignatureFile takes
 * that file apart again. Parsing looks at form alone and verifyReleaseStatement at the signature
 * alone, so a caller that needs both must call both. The signature covers the statement's exact
 * bytes, which therefore have to be passed along unchanged.
 */
#include "product/web/release_signing.h"

#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>

#include <array>
#include <memory>
#include <vector>

#include "base/base64.h"
#include "base/gofmt.h"
#include "base/json.h"
#include "base/timefmt.h"
#include "product/store/stored_json.h"
#include "product/web/openssl_free.h"

namespace kwo::product::web {
namespace {

using Bio = std::unique_ptr<BIO, BioFree>;
using Pkey = std::unique_ptr<EVP_PKEY, PkeyFree>;
using MdCtx = std::unique_ptr<EVP_MD_CTX, MdCtxFree>;
using Bn = std::unique_ptr<BIGNUM, BnFree>;

// The library's newest queued error as text (the queue is emptied so it never leaks into a later
// call on this thread).
Error openSSLError(std::string_view what) {
  // The code has to be taken before the queue is cleared. With nothing queued it is 0 and the
  // caller's text stands alone.
  const unsigned long code = ERR_peek_last_error();
  ERR_clear_error();
  if (code == 0) return Error(std::string(what));
  std::array<char, 256> buf{};
  ERR_error_string_n(code, buf.data(), buf.size());
  return Error(std::string(what) + ": " + buf.data());
}

// The BIO reads straight from the caller's text without copying it, so the text must outlive the
// BIO. The length is passed along, so no closing NUL is needed.
Bio memBio(std::string_view text) {
  return Bio(BIO_new_mem_buf(text.data(), int(text.size())));
}

std::string bioText(BIO* b) {
  char* data = nullptr;
  // data points into memory the BIO owns; the copy lets the text outlive it. A BIO with nothing
  // written gives an empty string.
  const long n = BIO_get_mem_data(b, &data);
  return n > 0 ? std::string(data, size_t(n)) : std::string();
}

Result<Pkey> readPublicKey(std::string_view pem) {
  Bio in = memBio(pem);
  if (!in) return Fail(openSSLError("cannot read companion release key"));
  Pkey key(PEM_read_bio_PUBKEY(in.get(), nullptr, nullptr, nullptr));
  // A failed read leaves errors queued, and the fixed error returned below does not use them.
  // Unreadable PEM and a key of another type get the same answer.
  ERR_clear_error();
  if (!key || EVP_PKEY_get_base_id(key.get()) != EVP_PKEY_RSA) return Fail(ErrReleaseKeyNotRSA);
  if (EVP_PKEY_get_bits(key.get()) < kReleaseKeyBits)
    return Fail(Error(ErrReleaseKeyTooSmall,
                      Sprintf("%s (got %d)", ErrReleaseKeyTooSmall.text, EVP_PKEY_get_bits(key.get()))));
  return key;
}

Result<std::string> bigEndianBase64(const EVP_PKEY* key, const char* param) {
  BIGNUM* raw = nullptr;
  // With raw null the library allocates the number, and Bn takes it over at once so that it is
  // freed on return.
  if (EVP_PKEY_get_bn_param(key, param, &raw) != 1) return Fail(openSSLError("cannot read RSA key number"));
  Bn n(raw);
  // The length is the smallest that holds the number, so no leading zero byte appears: an exponent
  // of 65537 is the bytes 1, 0, 1 and gives "AQAB".
  std::vector<uint8_t> bytes(size_t(BN_num_bytes(n.get())));
  BN_bn2bin(n.get(), bytes.data());
  return Base64Encode(bytes);
}

// The text form of a SHA-256 digest, 32 bytes as 64 digits. Upper case is refused, which leaves
// one spelling for each digest.
bool lowerHex64(std::string_view s) {
  if (s.size() != 64) return false;
  for (char c : s) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

// The value of a "name=value" line, or none when the line is another one.
std::optional<std::string_view> lineValue(std::string_view line, std::string_view name) {
  // An empty value counts as no match: "platform=" gives none, "platform=x" gives "x". The length
  // test also keeps the index of the "=" inside the line.
  if (line.size() <= name.size() + 1 || !line.starts_with(name) || line[name.size()] != '=') return std::nullopt;
  return line.substr(name.size() + 1);
}

}  // namespace

Result<ReleaseKeyPair> generateReleaseKey() {
  // The size is a variadic argument that the library reads as size_t, so the cast is required; a
  // plain int could be read wrongly.
  Pkey key(EVP_PKEY_Q_keygen(nullptr, nullptr, "RSA", size_t(kReleaseKeyBits)));
  if (!key) return Fail(openSSLError("cannot generate companion release key"));
  Bio priv(BIO_new(BIO_s_mem())), pub(BIO_new(BIO_s_mem()));
  if (!priv || !pub) return Fail(openSSLError("cannot write companion release key"));
  // No cipher is given, so the private PEM carries no passphrase, and signReleaseStatement reads
  // it back without one.
  if (PEM_write_bio_PrivateKey(priv.get(), key.get(), nullptr, nullptr, 0, nullptr, nullptr) != 1 ||
      PEM_write_bio_PUBKEY(pub.get(), key.get()) != 1)
    return Fail(openSSLError("cannot write companion release key"));
  return ReleaseKeyPair{bioText(priv.get()), bioText(pub.get())};
}

Result<std::string> releaseKeyValueXML(std::string_view publicPEM) {
  auto key = KWO_TRY(readPublicKey(publicPEM));
  // Either number failing ends the call with that error, so no XML with a missing part is
  // returned.
  auto modulus = KWO_TRY(bigEndianBase64(key.get(), OSSL_PKEY_PARAM_RSA_N));
  auto exponent = KWO_TRY(bigEndianBase64(key.get(), OSSL_PKEY_PARAM_RSA_E));
  return "<RSAKeyValue><Modulus>" + modulus + "</Modulus><Exponent>" + exponent + "</Exponent></RSAKeyValue>";
}

std::string formatReleaseStatement(const ReleaseStatement& s) {
  // Names and order must match the rows in parseReleaseStatement, which takes no other order. The
  // values are written unchecked; a line feed inside one would shift the lines and fail there.
  return std::string(kReleaseStatementHeader) + "\n" + "platform=" + s.platform + "\n" +
         "companion_filename=" + s.companionFilename + "\n" + "companion_exe_sha256=" + s.companionSHA256 + "\n" +
         "runtime_dll_filename=" + s.runtimeDLLFilename + "\n" + "runtime_dll_sha256=" + s.runtimeDLLSHA256 + "\n" +
         "signed_at=" + s.signedAt + "\n";
}

Result<ReleaseStatement> parseReleaseStatement(std::string_view text) {
  std::vector<std::string_view> lines;
  while (!text.empty()) {
    const size_t end = text.find('\n');
    if (end == std::string_view::npos) return Fail(ErrReleaseStatementForm);  // a last line without its feed
    lines.push_back(text.substr(0, end));
    text.remove_prefix(end + 1);
  }
  // The header plus the six rows below. An extra blank line at the end makes eight and is refused.
  if (lines.size() != 7 || lines[0] != kReleaseStatementHeader) return Fail(ErrReleaseStatementForm);
  ReleaseStatement s;
  const std::pair<std::string_view, std::string*> rows[] = {
      {"platform", &s.platform},
      {"companion_filename", &s.companionFilename},
      {"companion_exe_sha256", &s.companionSHA256},
      {"runtime_dll_filename", &s.runtimeDLLFilename},
      {"runtime_dll_sha256", &s.runtimeDLLSHA256},
      {"signed_at", &s.signedAt},
  };
  // Row i is on line i + 1, after the header, so a swapped or renamed line fails even when all six
  // are present.
  for (size_t i = 0; i < std::size(rows); ++i) {
    auto v = lineValue(lines[i + 1], rows[i].first);
    if (!v) return Fail(ErrReleaseStatementForm);
    // No line may carry a carriage return or other control byte: the updater splits on line feeds
    // only and compares the values as they are.
    for (char c : *v) {
      if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) return Fail(ErrReleaseStatementValue);
    }
    *rows[i].second = std::string(*v);
  }
  // Whole seconds in UTC, as the sign command writes them; the year is held to the range the time
  // type counts in nanoseconds, so the date check never overflows.
  if (!lowerHex64(s.companionSHA256) || !lowerHex64(s.runtimeDLLSHA256) || s.signedAt.size() != 20 ||
      !s.signedAt.ends_with('Z') || s.signedAt.compare(0, 4, "1970") < 0 || s.signedAt.compare(0, 4, "2261") > 0 ||
      !ParseRFC3339(s.signedAt))
    return Fail(ErrReleaseStatementValue);
  return s;
}

Result<std::string> signReleaseStatement(std::string_view privatePEM, std::string_view statement) {
  Bio in = memBio(privatePEM);
  Pkey key(in ? PEM_read_bio_PrivateKey(in.get(), nullptr, nullptr, nullptr) : nullptr);
  // A BIO that could not be made gives a null key too, so both failures end here.
  if (!key || EVP_PKEY_get_base_id(key.get()) != EVP_PKEY_RSA)
    return Fail(openSSLError("cannot read companion release private key"));
  if (EVP_PKEY_get_bits(key.get()) < kReleaseKeyBits) return Fail(ErrReleaseKeyTooSmall);
  MdCtx ctx(EVP_MD_CTX_new());
  // Belongs to ctx and is freed with it, so it gets no deleter of its own. The padding set through
  // it must be the one verifyReleaseStatement sets.
  EVP_PKEY_CTX* pctx = nullptr;
  size_t len = 0;
  if (!ctx || EVP_DigestSignInit(ctx.get(), &pctx, EVP_sha256(), nullptr, key.get()) != 1 ||
      EVP_PKEY_CTX_set_rsa_padding(pctx, RSA_PKCS1_PADDING) != 1 ||
      EVP_DigestSign(ctx.get(), nullptr, &len, reinterpret_cast<const unsigned char*>(statement.data()),
                     statement.size()) != 1)
    return Fail(openSSLError("cannot sign companion release statement"));
  // The call above, given no buffer, only reported the largest possible size. The second call
  // signs and sets len to the bytes written, to which the vector is then cut.
  std::vector<uint8_t> sig(len);
  if (EVP_DigestSign(ctx.get(), sig.data(), &len, reinterpret_cast<const unsigned char*>(statement.data()),
                     statement.size()) != 1)
    return Fail(openSSLError("cannot sign companion release statement"));
  sig.resize(len);
  return Base64Encode(sig);
}

Status verifyReleaseStatement(std::string_view publicPEM, std::string_view statement, std::string_view signatureB64) {
  auto key = KWO_TRY(readPublicKey(publicPEM));
  auto sig = Base64Decode(signatureB64);
  if (!sig) return Fail(ErrReleaseSignatureBase64);
  MdCtx ctx(EVP_MD_CTX_new());
  EVP_PKEY_CTX* pctx = nullptr;
  if (!ctx || EVP_DigestVerifyInit(ctx.get(), &pctx, EVP_sha256(), nullptr, key.get()) != 1 ||
      EVP_PKEY_CTX_set_rsa_padding(pctx, RSA_PKCS1_PADDING) != 1)
    return Fail(openSSLError("cannot verify companion release statement"));
  // Gives 1 for a match, 0 for a mismatch and possibly a negative number for other errors. Only
  // the comparison with 1 is right; a test for non-zero would let errors pass as matches.
  const int ok = EVP_DigestVerify(ctx.get(), sig->data(), sig->size(),
                                  reinterpret_cast<const unsigned char*>(statement.data()), statement.size());
  ERR_clear_error();
  if (ok != 1) return Fail(ErrReleaseSignatureBad);
  return Ok();
}

std::string releaseSignatureFileJSON(std::string_view statement, std::string_view signatureB64) {
  json::Value v = json::Value::object();
  // JSON escapes the line feeds and parsing restores them, so the signed bytes survive the file.
  v["statement"] = std::string(statement);
  v["signature_b64"] = std::string(signatureB64);
  return json::MarshalIndent(v, "", "  ") + "\n";
}

Result<ReleaseSignature> parseReleaseSignatureFile(std::string_view text) {
  auto v = store::DecodeJSONBounded(text);
  if (!v || !v->is_object()) return Fail(ErrReleaseSignatureNotJSON);
  const auto st = v->find("statement");
  const auto sig = v->find("signature_b64");
  if (st == v->end() || sig == v->end() || !st->is_string() || !sig->is_string())
    return Fail(ErrReleaseSignatureMembers);
  ReleaseSignature out;
  out.statement = st->get<std::string>();
  out.signatureB64 = sig->get<std::string>();
  // Decoded only to make sure it is base64 of at least one byte; the result keeps the text form,
  // which verifyReleaseStatement takes.
  auto raw = Base64Decode(out.signatureB64);
  if (!raw || raw->empty()) return Fail(ErrReleaseSignatureBase64);
  // The statement must parse as well, so a returned value has its fields filled from the same text
  // that out.statement holds.
  auto fields = KWO_TRY(parseReleaseStatement(out.statement));
  out.fields = std::move(fields);
  return out;
}

}  // namespace kwo::product::web
