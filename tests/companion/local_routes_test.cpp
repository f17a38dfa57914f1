// TOTP enrolment and verification, the receive QR, the import page and the browser script, served
// in process on loopback with a hand-set clock: the published TOTP vectors, the accepted window,
// what reaches the vault file on success and on failure, and the URIs and QR codes exactly as built.
#include <sys/resource.h>

#include <gtest/gtest.h>

#include <csignal>
#include <string>

#include "companion/answer.h"
#include "companion/local_tools.h"
#include "companion/route_rig.h"
#include "companion/vault_store.h"
#include "qr/qr.h"

namespace kwo::companion {
namespace {

using Json = nlohmann::json;

// The function yields the last six digits of each vector. It counts 30-second steps, so second 59
// falls in step 1 (59 / 30, rounded down). Codes are compared as strings because a leading zero is
// part of the code, as in "081804" and "005924".
TEST(Totp, PublishedVectorsAndSecretForms) {
  // RFC 6238 appendix B, SHA-1, with the 20-byte ASCII secret "12345678901234567890".
  const std::string secret = "GEZDGNBVGY3TQOJQGEZDGNBVGY3TQOJQ";
  // An empty code is the answer for a secret that gives no key: blank text, a character outside
  // the base32 alphabet, or "A", whose single character carries 5 bits and so fills no byte. Case
  // and surrounding blanks do not change the key.
  struct Case {
    std::string secret;
    int64_t at;
    std::string code;
  } cases[] = {
      {secret, 59, "287082"},
      {secret, 1111111109, "081804"},
      {secret, 1234567890, "005924"},
      {secret, 2000000000, "279037"},
      {"gezdgnbvgy3tqojqgezdgnbvgy3tqojq", 59, "287082"},  // lower case
      {"  " + secret + "\n", 59, "287082"},                // blanks around it
      {"", 59, ""},
      {"   ", 59, ""},
      {"GEZDGNBVGY3TQOJ1", 59, ""},  // '1' is outside the alphabet
      {"A", 59, ""},                 // no whole byte
  };
  for (const auto& c : cases) EXPECT_EQ(totpCodeR1C19(c.secret, c.at), c.code) << c.secret << " @" << c.at;
}

// Two escapings are in use and must not be swapped: the label of the provisioning URI writes a
// blank as %20, while the query of the receive URI is form-encoded and writes it as '+'.
TEST(LocalURIs, EscapingOfEmailAndForm) {
  // In the address '+', '&' and '=' become %2B, %26 and %3D while '@' stays, so "&issuer=X"
  // remains part of the label and the query keeps a single issuer.
  EXPECT_EQ(provisioningURI("a+b&issuer=X@shop.example", "ABCD"),
            "otpauth://totp/KWO:a%2Bb%26issuer%3DX@shop.example?secret=ABCD&issuer=KWO&algorithm=SHA1&digits=6&period=30");
  EXPECT_EQ(escapeOTPLabel("Ann.Lee-1_~@x.org"), "Ann.Lee-1_~@x.org");
  // Escaping works on bytes: the two UTF-8 bytes C3 A9 of one accented letter give two escapes,
  // %C3%A9.
  EXPECT_EQ(escapeOTPLabel("a b?#/\xC3\xA9"), "a%20b%3F%23%2F%C3%A9");
  // Amount and label are trimmed first and left out when nothing remains, so a blank label adds no
  // "label=" and a URI with neither has no '?'. A blank inside the amount survives: "1 000"
  // becomes "1+000".
  struct Case {
    std::string address, amount, label, uri;
  } cases[] = {
      {"kwo1abc", "2", "  ", "kwo:kwo1abc?amount=2"},
      {"kwo1abc", "1 000", "", "kwo:kwo1abc?amount=1+000"},
      {"kwo1abc", "", "", "kwo:kwo1abc"},
      {"kwo1abc", " ", "Shop & Co", "kwo:kwo1abc?label=Shop+%26+Co"},
      {"kwo1abc", " 0.5 ", "a=b", "kwo:kwo1abc?amount=0.5&label=a%3Db"},
  };
  for (const auto& c : cases) EXPECT_EQ(receiveURI(c.address, c.amount, c.label), c.uri);
}

// Requests go over HTTP, while codeAt() and vault() use the rig's clock and the stored record
// directly. A test can thus compare what a route answered with what was really saved.
class LocalRoutes : public testing::RouteRig {
 protected:
  // A failed ASSERT in this void helper leaves the helper alone and the calling test carries on,
  // so later failures may merely follow from this one. The vault registered last is the active
  // one.
  void registerVault(const std::string& email = kEmail) {
    auto r = post("/v1/vault/register", Json{{"email", email}, {"password", "vault-pass-1"}});
    ASSERT_EQ(r.status, 200) << r.body;
  }
  // Enrols and returns the secret read back from the provisioning URI.
  std::string enroll() {
    // EXPECT is used because gtest's ASSERT macros need a void function. On failure the caller
    // gets an empty string or a secret it can test for.
    auto r = post("/v1/vault/2fa/enroll", Json::object());
    EXPECT_EQ(r.status, 200) << r.body;
    const std::string uri = r.JSON().value("otpauth_uri", "");
    // The first match is the real parameter, since an '=' in the e-mail is escaped as %3D. The
    // value starts 7 characters on, after "secret=", and is 32 base32 characters long, which is 20
    // bytes (32 * 5 / 8).
    const auto at = uri.find("secret=");
    if (at == std::string::npos) return "";
    return uri.substr(at + 7, 32);
  }
  // The offset is in seconds from the hand-set clock, so 30 means the next step and -60 two steps
  // back. As that clock stands still between calls, no step can end between computing a code and
  // posting it.
  std::string codeAt(const std::string& secret, int64_t offset) {
    return totpCodeR1C19(secret, clock_.UnixSeconds() + offset);
  }
  // Loads the record anew on each call, so it shows what was saved. The result is dereferenced
  // unchecked: a vault for kEmail has to be registered first.
  clientVaultFileR1C19 vault() { return *loadVaultR1C19(kEmail); }
  static constexpr const char* kEmail = "a+b&issuer=X@shop.example";
};

// The steps build on each other: no vault, a vault without enrolment, a pending secret, a
// confirmed one, a replaced one, and last a moved clock. Moving a block changes the state that the
// next one expects.
TEST_F(LocalRoutes, EnrolAndVerify) {
  auto before = post("/v1/vault/2fa/verify", Json{{"code", "123456"}});
  EXPECT_EQ(before.status, 404);
  EXPECT_EQ(before.JSON(), (Json{{"error", "no active vault"}}));
  EXPECT_EQ(post("/v1/vault/2fa/enroll", Json::object()).JSON(),
            (Json{{"error", "no active vault; register or login first"}}));

  registerVault();
  auto none = post("/v1/vault/2fa/verify", Json{{"code", "123456"}});
  EXPECT_EQ(none.status, 400);
  EXPECT_EQ(none.JSON(), (Json{{"error", "2FA enrollment has not been started"}}));

  auto r = post("/v1/vault/2fa/enroll", Json::object());
  ASSERT_EQ(r.status, 200) << r.body;
  Json j = r.JSON();
  const std::string uri = j["otpauth_uri"];
  // The e-mail cannot add parameters: it arrives escaped.
  ASSERT_TRUE(uri.starts_with("otpauth://totp/KWO:a%2Bb%26issuer%3DX@shop.example?secret=")) << uri;
  const std::string secret = uri.substr(uri.find("secret=") + 7, 32);
  // Together with the fixed 32-character cut this proves the secret's length, as a longer one
  // would leave extra characters before "&issuer".
  EXPECT_TRUE(uri.ends_with(secret + "&issuer=KWO&algorithm=SHA1&digits=6&period=30"));
  EXPECT_EQ(j["secret_preview"], secret.substr(0, 4) + "...");
  EXPECT_EQ(j["qr_available"], true);
  EXPECT_EQ(j["qr_svg"], *qr::localQRCodeSVGR1C19B(uri));  // exactly as built, through the filter
  // A free answer: the filter replaces the feature marker with the release members.
  EXPECT_FALSE(j.contains("marker"));
  EXPECT_EQ(j["current_release"], std::string(kReleaseID));
  EXPECT_EQ(j["dashboard_server_receives_totp_secret"], false);
  // The secret is sealed, never stored in the clear.
  const auto file = env_.snapshot();
  for (const auto& [name, text] : file) EXPECT_EQ(text.find(secret), std::string::npos) << name;
  // Enrolling leaves the flag off until a first valid code arrives, and the record's plain-text
  // secret member stays empty.
  EXPECT_FALSE(vault().totp_enabled);
  EXPECT_TRUE(vault().totp_secret_b32.empty());

  // The length is checked after trimming and gives 400: " 12345 " has five characters left. Six
  // characters of any kind pass that check and fail the comparison with 401, as "abcdef" does.
  // Offsets of 60 seconds lie two steps away, just outside the window of one step on either side.
  struct Case {
    std::string code;
    long status;
    std::string error;
  } refused[] = {
      {"1234567", 400, "expected 6 digit TOTP code"},
      {" 12345 ", 400, "expected 6 digit TOTP code"},
      {"", 400, "expected 6 digit TOTP code"},
      {"abcdef", 401, "invalid TOTP code"},
      {codeAt(secret, -60), 401, "invalid TOTP code"},
      {codeAt(secret, 60), 401, "invalid TOTP code"},
  };
  const auto unchanged = env_.snapshot();
  for (const auto& c : refused) {
    // Codes of different steps can coincide by chance. A listed code that happens to equal one
    // inside the window would rightly be accepted, so it is skipped.
    if (c.code == codeAt(secret, 0) || c.code == codeAt(secret, -30) || c.code == codeAt(secret, 30)) continue;
    auto v = post("/v1/vault/2fa/verify", Json{{"code", c.code}});
    EXPECT_EQ(v.status, c.status) << c.code;
    EXPECT_EQ(v.JSON(), (Json{{"error", c.error}})) << c.code;
  }
  EXPECT_EQ(env_.snapshot(), unchanged);
  EXPECT_EQ(post("/v1/vault/2fa/verify", "{\"code\": 123456}").status, 400);  // wrong type
  EXPECT_EQ(post("/v1/vault/2fa/verify", "not json").status, 400);
  EXPECT_EQ(env_.snapshot(), unchanged);

  // The previous, next and current steps are all accepted, and blanks around the code are trimmed
  // before the length check.
  for (int64_t offset : {-30, 30, 0}) {
    auto ok = post("/v1/vault/2fa/verify", Json{{"code", " " + codeAt(secret, offset) + " "}});
    EXPECT_EQ(ok.status, 200) << offset << " " << ok.body;
    EXPECT_EQ(ok.JSON()["ok"], true);
    EXPECT_EQ(ok.JSON()["totp_enabled"], true);
  }
  EXPECT_TRUE(vault().totp_enabled);

  // A second enrolment replaces the secret: the first one's codes stop working and the flag resets.
  const std::string second = enroll();
  ASSERT_NE(second, secret);
  EXPECT_FALSE(vault().totp_enabled);
  // Two secrets can share a six-digit code by chance, and then 200 would be the right answer to
  // the old one.
  if (codeAt(secret, 0) != codeAt(second, 0)) {
    EXPECT_EQ(post("/v1/vault/2fa/verify", Json{{"code", codeAt(secret, 0)}}).status, 401);
  }
  EXPECT_EQ(post("/v1/vault/2fa/verify", Json{{"code", codeAt(second, 0)}}).status, 200);

  // Moving the clock moves the window.
  const std::string later = codeAt(second, 90);
  EXPECT_EQ(post("/v1/vault/2fa/verify", Json{{"code", later}}).status, later == codeAt(second, 0) ? 200 : 401);
  // `later` was computed before this call as the code three steps ahead. Once the clock has moved
  // 90 seconds the same string is the code for offset 0.
  clock_.Advance(std::chrono::seconds(90));
  EXPECT_EQ(post("/v1/vault/2fa/verify", Json{{"code", later}}).status, 200);
}

TEST_F(LocalRoutes, LockedVaultAndFailedSaveKeepTheFile) {
  registerVault();
  const std::string secret = enroll();
  ASSERT_EQ(post("/v1/vault/2fa/verify", Json{{"code", codeAt(secret, 0)}}).status, 200);
  const auto enrolled = env_.snapshot();

  // A save that fails (the file size limit makes every write fail) leaves the earlier secret and
  // flag, and the earlier code keeps working.
  struct rlimit old {};
  ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &old), 0);
  // A write past the limit raises SIGXFSZ, which by default ends the process, and the server runs
  // in this one. With the signal ignored the write returns an error that the route can report.
  auto oldHandler = std::signal(SIGXFSZ, SIG_IGN);
  struct rlimit tiny = old;
  // Lowering the soft limit alone lets an ordinary process raise it again; a lowered hard limit
  // could not be undone without privilege.
  tiny.rlim_cur = 16;
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &tiny), 0);
  auto failed = post("/v1/vault/2fa/enroll", Json::object());
  // The limit is lifted before any result is checked, so that other writes of this process are not
  // hit by it, and before the signal handler comes back, so that the limit and the fatal default
  // never apply together.
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &old), 0);
  std::signal(SIGXFSZ, oldHandler);
  EXPECT_EQ(failed.status, 500) << failed.body;
  EXPECT_EQ(env_.snapshot(), enrolled);
  EXPECT_TRUE(vault().totp_enabled);
  EXPECT_EQ(post("/v1/vault/2fa/verify", Json{{"code", codeAt(secret, 0)}}).status, 200);

  // Locked: enrolment and a sealed secret's verification need the unlocked key; nothing saved.
  ASSERT_EQ(post("/v1/vault/lock", Json::object()).status, 200);
  // Taken after the lock request, so that whatever locking itself may write is not counted against
  // the refused calls below.
  const auto locked = env_.snapshot();
  EXPECT_EQ(post("/v1/vault/2fa/enroll", Json::object()).status, 401);
  EXPECT_EQ(call("GET", "/v1/vault/2fa/enroll").status, 401);
  EXPECT_EQ(post("/v1/vault/2fa/verify", Json{{"code", codeAt(secret, 0)}}).status, 401);
  EXPECT_EQ(env_.snapshot(), locked);
  EXPECT_EQ(call("PUT", "/v1/vault/2fa/enroll").JSON(), (Json{{"error", "method not allowed"}}));

  // A code of another vault does not open this one.
  registerVault("other@x.org");
  const std::string otherSecret = enroll();
  ASSERT_FALSE(otherSecret.empty());
  // Registering the second vault made it the active one. This switches back, and the login that
  // follows unlocks the first vault; without it the 401 below could come from the lock instead of
  // the wrong code.
  writeActiveVaultR1C19(kEmail);
  ASSERT_EQ(post("/v1/vault/login", Json{{"email", kEmail}, {"password", "vault-pass-1"}}).status, 200);
  const std::string other = codeAt(otherSecret, 0);
  if (other != codeAt(secret, 0) && other != codeAt(secret, -30) && other != codeAt(secret, 30)) {
    EXPECT_EQ(post("/v1/vault/2fa/verify", Json{{"code", other}}).status, 401);
  }
}

// GET enrols as well as POST, so a mere link or image could replace the secret. The origin check
// therefore has to cover reads too, and a refusal must leave the files as they were.
TEST_F(LocalRoutes, EnrolmentRefusesForeignPagesForEveryMethod) {
  registerVault();
  const auto registered = env_.snapshot();
  const std::string url = "http://127.0.0.1:" + port_ + "/v1/vault/2fa/enroll";
  using product::testing::Headers;
  struct Case {
    const char* name;
    const char* method;
    Headers headers;
  } refused[] = {
      {"fetch from a foreign page", "GET", {{"Origin", "https://evil.example"}}},
      // An <img> or a link sends no Origin; its fetch metadata says where it came from.
      {"image from a foreign page", "GET", {{"Sec-Fetch-Site", "cross-site"}, {"Sec-Fetch-Dest", "image"}}},
      {"image from a sibling site", "GET", {{"Sec-Fetch-Site", "same-site"}, {"Sec-Fetch-Dest", "image"}}},
      {"post from a foreign page", "POST", {{"Origin", "https://evil.example"}, {"Content-Type", "application/json"}}},
  };
  for (const Case& c : refused) {
    auto r = product::testing::HttpCall(c.method, url, c.headers, std::string(c.method) == "POST" ? "{}" : "");
    EXPECT_EQ(r.status, 403) << c.name << ": " << r.body;
    EXPECT_EQ(r.body, "{\"error\":\"origin not allowed\"}\n") << c.name;
  }
  EXPECT_EQ(env_.snapshot(), registered);
  // The page's own origins, a typed address and a local program without fetch metadata enrol.
  const Case served[] = {
      {"loopback page", "GET", {{"Origin", "http://127.0.0.1:5173"}}},
      {"typed into the address bar", "GET", {{"Sec-Fetch-Site", "none"}}},
      {"local program", "GET", {}},
  };
  for (const Case& c : served) {
    auto r = product::testing::HttpCall(c.method, url, c.headers);
    EXPECT_EQ(r.status, 200) << c.name << ": " << r.body;
  }
  // Shows that the served requests really enrolled, so the equal snapshots after the refusals mean
  // something.
  EXPECT_NE(env_.snapshot(), registered);
}

// The address is 206 bytes (200 + 6), so the URI exceeds 134 bytes before the secret is even
// added.
TEST_F(LocalRoutes, LongEmailStillGetsItsQr) {
  // A provisioning URI far past the 134 bytes of a version-6 symbol takes a larger version.
  const std::string email = std::string(200, 'e') + "@x.org";
  registerVault(email);
  auto r = post("/v1/vault/2fa/enroll", Json::object());
  ASSERT_EQ(r.status, 200) << r.body;
  Json j = r.JSON();
  EXPECT_EQ(j["qr_available"], true);
  EXPECT_FALSE(j.contains("qr_error"));
  EXPECT_GT(j["otpauth_uri"].get<std::string>().size(), 134u);
  EXPECT_EQ(j["qr_svg"], *qr::localQRCodeSVGR1C19B(j["otpauth_uri"].get<std::string>()));
}

TEST_F(LocalRoutes, ReceiveQr) {
  const std::string address = "kwo1" + std::string(1902, 'q');  // ring-address length
  // The encoder's limit is 2953 bytes for the whole URI, prefix included. The long address gives 4
  // + 4 + 1902 = 1910 bytes and fits; 3000 characters plus "kwo:" give 3004 and are refused with
  // 500.
  struct Case {
    Json body;
    long status;
    std::string uri;
  } cases[] = {
      {{{"address", " " + address + " "}, {"amount", "2"}, {"label", " "}}, 200, "kwo:" + address + "?amount=2"},
      {{{"address", address}, {"amount", "1 000"}}, 200, "kwo:" + address + "?amount=1+000"},
      {{{"address", address}}, 200, "kwo:" + address},
      {{{"address", "  "}}, 400, ""},
      {{{"address", std::string(3000, 'q')}}, 500, ""},
  };
  for (const auto& c : cases) {
    auto r = post("/v1/wallet/receive-qr", c.body);
    ASSERT_EQ(r.status, c.status) << c.body.dump().substr(0, 80) << r.body.substr(0, 200);
    Json j = r.JSON();
    if (c.status == 400) {
      EXPECT_EQ(j, (Json{{"error", "address required"}}));
    } else if (c.status == 500) {
      EXPECT_EQ(j["error"], "QR payload too large for R1C19B local QR encoder: 3004 > 2953 bytes");
    }
    if (c.status != 200) continue;
    EXPECT_EQ(j["uri"], c.uri);
    EXPECT_EQ(j["address"], address);
    // The amount is echoed as sent, "1 000" with its blank, whereas the URI holds the form-encoded
    // "1+000".
    EXPECT_EQ(j["amount"], c.body.value("amount", ""));
    EXPECT_EQ(j["qr_svg"], *qr::localQRCodeSVGR1C19B(c.uri));
    EXPECT_EQ(j["privacy_boundary"],
              "QR generated by local loopback companion; dashboard server receives no wallet seed or private key");
  }
  EXPECT_EQ(post("/v1/wallet/receive-qr", "[1,2]").status, 400);
  EXPECT_EQ(post("/v1/wallet/receive-qr", Json{{"address", 5}}).status, 400);
  auto get = call("GET", "/v1/wallet/receive-qr");
  EXPECT_EQ(get.status, 405);
  EXPECT_EQ(get.JSON(), (Json{{"error", "POST required"}}));
}

TEST_F(LocalRoutes, PageAndScriptForAnyMethod) {
  struct Case {
    std::string method, path, type;
  } cases[] = {
      {"GET", "/v1/ui/vault/import", "text/html; charset=utf-8"},
      {"POST", "/v1/ui/vault/import", "text/html; charset=utf-8"},
      {"GET", "/kwo-client-scanner.js", "application/javascript; charset=utf-8"},
      {"DELETE", "/kwo-client-scanner.js", "application/javascript; charset=utf-8"},
  };
  for (const auto& c : cases) {
    auto r = c.method == "POST" ? post(c.path, Json::object()) : call(c.method, c.path);
    EXPECT_EQ(r.status, 200) << c.method << c.path;
    EXPECT_EQ(r.Header("Content-Type"), c.type);
    EXPECT_EQ(r.body, c.path.ends_with(".js") ? clientScannerScript() : vaultImportPage());
  }
  // Values from answers go in as text only.
  EXPECT_EQ(vaultImportPage().find("innerHTML"), std::string_view::npos);
  EXPECT_NE(vaultImportPage().find("<title>KWO Local Vault Import</title>"), std::string_view::npos);
  EXPECT_NE(clientScannerScript().find("kwo-client-scanner-loaded"), std::string_view::npos);
}

}  // namespace
}  // namespace kwo::companion
