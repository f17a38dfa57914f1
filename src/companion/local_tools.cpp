/*
 * Computes one-time codes and assembles the two URI kinds. Both escapers work byte by byte and
 * share one percent encoder; they differ in that the label form keeps "@" and the form variant
 * writes a blank as "+".
 */
#include "companion/local_tools.h"

#include "base/strings.h"
#include "crypto/otp.h"

namespace kwo::companion {
namespace {

constexpr char kHex[] = "0123456789ABCDEF";

bool alnum(unsigned char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'); }

// Splits the byte into two hex digits: "+" is 0x2B and becomes "%2B".
void putEscaped(std::string& out, unsigned char c) {
  out.push_back('%');
  out.push_back(kHex[c >> 4]);
  out.push_back(kHex[c & 15]);
}

}  // namespace

std::string totpCodeR1C19(std::string_view secretB32, int64_t unixSeconds) {
  // Negative times must stop here, since the cast to unsigned would turn them into huge counters.
  // Second 59 gives counter 1.
  if (unixSeconds < 0 || TrimSpace(secretB32).empty()) return "";
  // hotp trims and upper-cases, so a lower-case secret gives the same code.
  auto code = crypto::hotp(secretB32, uint64_t(unixSeconds / kTOTPStepSeconds));
  return code ? *code : std::string();
}

std::string escapeOTPLabel(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  // Unsigned bytes keep the hex table index within 0 to 15 for non-ASCII text.
  for (unsigned char c : s) {
    if (alnum(c) || c == '-' || c == '.' || c == '_' || c == '~' || c == '@')
      out.push_back(char(c));
    else
      putEscaped(out, c);
  }
  return out;
}

std::string provisioningURI(std::string_view email, std::string_view secretB32) {
  return "otpauth://totp/KWO:" + escapeOTPLabel(email) + "?secret=" + std::string(secretB32) +
         "&issuer=KWO&algorithm=SHA1&digits=6&period=30";
}

std::string formEscape(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (unsigned char c : s) {
    if (alnum(c) || c == '-' || c == '.' || c == '_' || c == '~')
      out.push_back(char(c));
    else if (c == ' ')
      out.push_back('+');
    else
      putEscaped(out, c);
  }
  return out;
}

std::string receiveURI(std::string_view address, std::string_view amount, std::string_view label) {
  std::string uri = "kwo:" + std::string(address);
  char sep = '?';
  for (auto [name, value] : {std::pair{"amount", TrimSpace(amount)}, std::pair{"label", TrimSpace(label)}}) {
    if (value.empty()) continue;
    // The separator turns into "&" only after a member is written, so a lone label still follows
    // "?".
    uri.push_back(sep);
    uri += name;
    uri.push_back('=');
    uri += formEscape(value);
    sep = '&';
  }
  return uri;
}

}  // namespace kwo::companion
