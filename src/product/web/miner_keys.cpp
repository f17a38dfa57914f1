/*
 * Reads RSA public keys from XML, checks signatures with them, and keeps the operator's trusted
 * keys in memory until their file changes. KeyScanner collects the raw texts through Expat
 * callbacks, then keyOf decodes them and applies the size and exponent rules; the single-key and
 * the trusted-file parser share both steps. TrustedMinerKeys::Current stamps the file, returns the
 * kept keys while the stamp is equal, and otherwise reads and parses again. Signature checks share
 * no state: each builds its own OpenSSL key.
 */
#include "product/web/miner_keys.h"

#include <expat.h>
#include <fcntl.h>
#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/param_build.h>
#include <openssl/rsa.h>
#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <memory>
#include <optional>
#include <utility>

#include "base/base64.h"
#include "base/strings.h"
#include "product/web/openssl_free.h"

namespace kwo::product::web {
namespace {

// A key element sits one level below the document element at the deepest in the trusted-keys
// file; nothing a key needs lies deeper, so deeper documents are refused before they cost more.
constexpr int kMaxXMLDepth = 8;

// The counts are kept apart from the texts because an empty element leaves its text empty, and a
// second one must still be noticed.
struct KeyTexts {
  std::string modulus, exponent;
  int modulusSeen = 0, exponentSeen = 0;
};

// Drops a namespace prefix, so "ds:Modulus" is read as "Modulus". The parser is created without
// namespace handling, so the namespace itself is not compared.
std::string_view localName(const XML_Char* name) {
  std::string_view n(name);
  if (const size_t i = n.rfind(':'); i != std::string_view::npos) n.remove_prefix(i + 1);
  return n;
}

// Walks a document and collects the Modulus and Exponent texts of its key elements: the document
// element itself (single-key mode) or every "RSAKeyValue" element below it (file mode). Only text
// directly inside a key part counts, as with any field read from XML.
class KeyScanner {
 public:
  // If Expat cannot allocate a parser, p_ stays null and Scan reports failure.
  explicit KeyScanner(bool fileMode) : fileMode_(fileMode), p_(XML_ParserCreate(nullptr)) {
    if (p_ == nullptr) return;
    XML_SetUserData(p_, this);
    XML_SetElementHandler(p_, &KeyScanner::onStart, &KeyScanner::onEnd);
    XML_SetCharacterDataHandler(p_, &KeyScanner::onText);
    XML_SetStartDoctypeDeclHandler(p_, &KeyScanner::onDoctype);
    XML_SetEntityDeclHandler(p_, &KeyScanner::onEntityDecl);
    XML_SetParamEntityParsing(p_, XML_PARAM_ENTITY_PARSING_NEVER);
  }
  ~KeyScanner() {
    if (p_ != nullptr) XML_ParserFree(p_);
  }
  // The parser holds a pointer to this object and is freed by it, so a copy would free it twice
  // and receive no callbacks of its own.
  KeyScanner(const KeyScanner&) = delete;
  KeyScanner& operator=(const KeyScanner&) = delete;

  // Works once per scanner: the text is passed as the final piece and the keys are moved out. No
  // value means a malformed or refused document, while an empty list means a well-formed one
  // without key elements.
  std::optional<std::vector<KeyTexts>> Scan(std::string_view doc) {
    // Expat takes the length as an int, so a longer text must be turned away before the cast.
    if (p_ == nullptr || doc.size() > static_cast<size_t>(INT_MAX)) return std::nullopt;
    if (XML_Parse(p_, doc.data(), static_cast<int>(doc.size()), XML_TRUE) != XML_STATUS_OK || refused_)
      return std::nullopt;
    return std::move(keys_);
  }

 private:
  static void onStart(void* ud, const XML_Char* name, const XML_Char**) {
    auto* s = static_cast<KeyScanner*>(ud);
    // Counted before any refusal, because Expat may still call onEnd after a stop and that call
    // decrements.
    ++s->depth_;
    if (s->depth_ > kMaxXMLDepth) return s->refuse();
    const std::string_view n = localName(name);
    if (s->keyDepth_ == 0) {
      // In file mode depth 1 is the wrapper added by parseTrustedMinerKeys, so keys start at depth
      // 2. In single-key mode the document element is the key whatever its name.
      const bool isKey = s->fileMode_ ? (s->depth_ >= 2 && n == "RSAKeyValue") : s->depth_ == 1;
      if (isKey) {
        s->keyDepth_ = s->depth_;
        s->keys_.emplace_back();
      }
      return;
    }
    // Only direct children of the key count. With a key at depth 2, a Modulus at depth 3 is taken
    // and one at depth 4 is ignored.
    if (s->depth_ != s->keyDepth_ + 1) return;
    KeyTexts& k = s->keys_.back();
    if (n == "Modulus") {
      // A repeated part refuses the whole document, which in file mode means that none of the
      // file's keys are trusted.
      if (++k.modulusSeen > 1) return s->refuse();
      // The pointer into keys_ stays valid because no key is appended while keyDepth_ is set, so
      // the vector cannot grow underneath it.
      s->into_ = &k.modulus;
    } else if (n == "Exponent") {
      if (++k.exponentSeen > 1) return s->refuse();
      s->into_ = &k.exponent;
    }
  }
  static void onEnd(void* ud, const XML_Char*) {
    auto* s = static_cast<KeyScanner*>(ud);
    // Both comparisons need the depth of the element being closed, so the decrement comes last.
    if (s->depth_ == s->keyDepth_ + 1) s->into_ = nullptr;
    if (s->depth_ == s->keyDepth_) s->keyDepth_ = 0;
    --s->depth_;
  }
  static void onText(void* ud, const XML_Char* text, int len) {
    auto* s = static_cast<KeyScanner*>(ud);
    // Expat may deliver one text in several pieces, hence the append. The depth test leaves out
    // text of nested elements: "AB<x>CD</x>EF" inside Modulus gives "ABEF".
    if (s->into_ != nullptr && s->depth_ == s->keyDepth_ + 1) s->into_->append(text, static_cast<size_t>(len));
  }
  static void onDoctype(void* ud, const XML_Char*, const XML_Char*, const XML_Char*, int) {
    static_cast<KeyScanner*>(ud)->refuse();
  }
  static void onEntityDecl(void* ud, const XML_Char*, int, const XML_Char*, int, const XML_Char*, const XML_Char*,
                           const XML_Char*, const XML_Char*) {
    // Entity declarations occur only within a document type, so this is a second barrier behind
    // onDoctype.
    static_cast<KeyScanner*>(ud)->refuse();
  }
  void refuse() {
    // XML_FALSE makes the stop final, and XML_Parse then returns an error. Callbacks can still
    // follow, so the flag keeps the parser from being stopped twice.
    if (!refused_) XML_StopParser(p_, XML_FALSE);
    refused_ = true;
  }

  const bool fileMode_;
  XML_Parser p_;
  bool refused_ = false;
  int depth_ = 0;
  int keyDepth_ = 0;  // depth of the key element being read, 0 outside one
  std::string* into_ = nullptr;
  std::vector<KeyTexts> keys_;
};

// Standard base64 of trimmed text; line breaks inside are skipped, as PEM-style writers wrap.
std::optional<std::vector<uint8_t>> base64Of(std::string_view text) {
  std::string compact;
  compact.reserve(text.size());
  for (char c : TrimSpace(text))
    if (c != '\r' && c != '\n') compact.push_back(c);
  auto b = Base64Decode(compact);
  if (!b) return std::nullopt;
  return std::vector<uint8_t>(b->begin(), b->end());
}

Result<RSAPublicKey> keyOf(const KeyTexts& t) {
  auto mod = base64Of(t.modulus);
  // 128 bytes are 1024 bits. A key element without a Modulus has an empty text and ends here as
  // well.
  if (!mod || mod->size() < 128) return Fail(ErrBadRSAModulus);
  auto exp = base64Of(t.exponent);
  if (!exp || exp->empty() || exp->size() > 8) return Fail(ErrBadRSAExponent);
  uint64_t e = 0;
  // Big-endian, so "AQAB", the bytes 01 00 01, builds up as 1, 256, 65537. The limit of eight
  // bytes above keeps the shift from losing any.
  for (uint8_t b : *exp) e = (e << 8) | b;
  // Eight bytes with the top bit set read as a negative number and so fall below 3 too.
  const auto value = static_cast<int64_t>(e);
  if (value < 3) return Fail(ErrWeakRSAExponent);
  RSAPublicKey k;
  // Leading zeros, such as a sign byte some writers add, are dropped so that the same key compares
  // equal however it was written.
  size_t skip = 0;
  while (skip < mod->size() && (*mod)[skip] == 0) ++skip;
  k.modulus.assign(mod->begin() + static_cast<std::ptrdiff_t>(skip), mod->end());
  k.exponent = value;
  return k;
}

// The text after an XML declaration at the very start, so that the file's elements can be read
// inside one enclosing element.
std::string_view withoutDeclaration(std::string_view text) {
  std::string_view t = text;
  // Skips a UTF-8 byte order mark, which would otherwise hide the declaration and end up inside
  // the wrapper element.
  if (t.starts_with("\xEF\xBB\xBF")) t.remove_prefix(3);
  if (!t.starts_with("<?xml")) return t;
  const size_t end = t.find("?>");
  if (end == std::string_view::npos) return text;  // left broken: the parse refuses it
  return t.substr(end + 2);
}

// Returns null when any OpenSSL step fails, which verifyRSASHA256 treats as a failed check.
std::unique_ptr<EVP_PKEY, PkeyFree> opensslKey(const RSAPublicKey& key) {
  std::unique_ptr<BIGNUM, BnFree> n(BN_bin2bn(key.modulus.data(), static_cast<int>(key.modulus.size()), nullptr));
  std::unique_ptr<BIGNUM, BnFree> e(BN_new());
  if (!n || !e || BN_set_word(e.get(), static_cast<BN_ULONG>(key.exponent)) != 1) return nullptr;
  std::unique_ptr<OSSL_PARAM_BLD, ParamBldFree> bld(OSSL_PARAM_BLD_new());
  // The builder keeps references to the numbers until OSSL_PARAM_BLD_to_param runs, so n and e
  // must outlive that call.
  if (!bld || OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_RSA_N, n.get()) != 1 ||
      OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_RSA_E, e.get()) != 1)
    return nullptr;
  std::unique_ptr<OSSL_PARAM, ParamFree> params(OSSL_PARAM_BLD_to_param(bld.get()));
  std::unique_ptr<EVP_PKEY_CTX, PkeyCtxFree> ctx(EVP_PKEY_CTX_new_from_name(nullptr, "RSA", nullptr));
  if (!params || !ctx || EVP_PKEY_fromdata_init(ctx.get()) != 1) return nullptr;
  EVP_PKEY* raw = nullptr;
  if (EVP_PKEY_fromdata(ctx.get(), &raw, EVP_PKEY_PUBLIC_KEY, params.get()) != 1) return nullptr;
  return std::unique_ptr<EVP_PKEY, PkeyFree>(raw);
}

}  // namespace

Result<RSAPublicKey> parseRSAXMLPublicKey(std::string_view xml) {
  // An XML declaration is valid only at the very start, so leading space has to go before the
  // parse.
  const std::string_view doc = TrimSpace(xml);
  KeyScanner scanner(false);
  auto keys = scanner.Scan(doc);
  if (!keys || keys->size() != 1) return Fail(ErrBadRSAXML);
  return keyOf(keys->front());
}

std::vector<RSAPublicKey> parseTrustedMinerKeys(std::string_view text) {
  // XML allows one document element, so the file's sibling key elements are wrapped in one. A key
  // that breaks keyOf's rules is skipped alone; a refused scan gives no keys.
  std::string doc = "<trusted-miner-keys>";
  doc += withoutDeclaration(text);
  doc += "</trusted-miner-keys>";
  KeyScanner scanner(true);
  auto found = scanner.Scan(doc);
  std::vector<RSAPublicKey> out;
  if (!found) return out;
  for (const KeyTexts& t : *found)
    if (auto k = keyOf(t)) out.push_back(std::move(*k));
  return out;
}

bool verifyRSASHA256(const RSAPublicKey& key, std::string_view message, const std::vector<uint8_t>& sig) {
  auto pkey = opensslKey(key);
  if (!pkey) return false;
  std::unique_ptr<EVP_MD_CTX, MdCtxFree> md(EVP_MD_CTX_new());
  EVP_PKEY_CTX* pctx = nullptr;  // owned by md
  if (!md || EVP_DigestVerifyInit(md.get(), &pctx, EVP_sha256(), nullptr, pkey.get()) != 1) return false;
  // The padding can be set only after the init call, which creates pctx.
  if (EVP_PKEY_CTX_set_rsa_padding(pctx, RSA_PKCS1_PADDING) != 1) return false;
  // Only 1 means a valid signature; a mismatch gives 0 and other errors may be negative, so the
  // result must not be used as a plain truth value.
  return EVP_DigestVerify(md.get(), sig.data(), sig.size(), reinterpret_cast<const unsigned char*>(message.data()),
                          message.size()) == 1;
}

std::vector<RSAPublicKey> TrustedMinerKeys::Current() {
  const char* env = std::getenv(std::string(kTrustedMinerKeysEnv).c_str());
  const std::string path = env == nullptr ? std::string() : std::string(TrimSpace(env));
  Stamp now;
  now.path = path;
  int fd = -1;
  if (!path.empty()) {
    fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    struct stat st{};
    // Checked on the open descriptor, so the stamp and the bytes read later belong to the same
    // file even if the path is replaced meanwhile. A file that fails the test leaves size at -1,
    // which stands for no keys.
    if (fd >= 0 && ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_size <= kMaxTrustedKeysFileBytes) {
      now.dev = st.st_dev;
      now.ino = st.st_ino;
      now.size = st.st_size;
      now.mtimeNs = static_cast<int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
    }
  }
  {
    MutexLock lock(mu_);
    // loaded_ is needed to tell a kept result from the initial stamp, which equals that of an
    // unset variable.
    if (loaded_ && stamp_ == now) {
      if (fd >= 0) ::close(fd);
      return keys_;
    }
  }
  std::vector<RSAPublicKey> keys;
  bool complete = true;
  if (fd >= 0 && now.size >= 0) {
    std::string text(static_cast<size_t>(now.size), '\0');
    size_t got = 0;
    // read may return less than asked. An error or an early end leaves the text short, and it is
    // then neither parsed nor kept.
    while (got < text.size()) {
      const ssize_t n = ::read(fd, text.data() + got, text.size() - got);
      if (n <= 0) break;
      got += static_cast<size_t>(n);
    }
    complete = got == text.size();
    if (complete) keys = parseTrustedMinerKeys(text);
  }
  if (fd >= 0) ::close(fd);
  if (!complete) return keys;  // none this time; the next request reads again
  // Stamp and keys are replaced under one lock so that they stay a pair. Callers may read the file
  // at the same time; the last to store wins, and a stamp that no longer fits only causes another
  // read.
  MutexLock lock(mu_);
  loaded_ = true;
  stamp_ = now;
  keys_ = keys;
  return keys;
}

TrustedMinerKeys& SharedTrustedMinerKeys() {
  // Constructed on first use; the language makes that initialization happen once even with
  // concurrent callers.
  static TrustedMinerKeys keys;
  return keys;
}

}  // namespace kwo::product::web
