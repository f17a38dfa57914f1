// The companion's small local tools for the user's browser: TOTP codes for the vault's optional
// second factor, the provisioning and payment-request URIs, and the fixed import page and browser
// script. Everything is computed on this machine; the QR codes come from the local encoder.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace kwo::companion {

inline constexpr int64_t kTOTPStepSeconds = 30;

// The six-digit RFC 6238 code (HMAC-SHA1, 30-second steps from the Unix epoch) of a base32 secret
// at a Unix time; the empty text when the secret is empty or does not decode, or the time is
// before the epoch. The empty code never matches a six-byte code.
std::string totpCodeR1C19(std::string_view secretB32, int64_t unixSeconds);

// Every byte outside A-Z, a-z, 0-9 and "-._~@" as %XX with upper-case hex, so no e-mail can add
// parameters to the provisioning URI.
std::string escapeOTPLabel(std::string_view s);
// "otpauth://totp/KWO:<escaped e-mail>?secret=<secret>&issuer=KWO&algorithm=SHA1&digits=6&period=30".
std::string provisioningURI(std::string_view email, std::string_view secretB32);

// HTML form encoding of one value: unreserved bytes kept, a blank as "+", the rest %XX.
std::string formEscape(std::string_view s);
// "kwo:" + address, then "?amount=..&label=.." with each member present only when not blank
// after trimming (values trimmed and form-encoded).
std::string receiveURI(std::string_view address, std::string_view amount, std::string_view label);

// The fixed documents, compiled in from web/companion/.
std::string_view vaultImportPage();
std::string_view clientScannerScript();

}  // namespace kwo::companion
