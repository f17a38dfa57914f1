// Signed companion releases. The Windows updater runs whatever program the service offers, so a
// hash from the same server proves nothing once that server is taken over: the operator signs a
// statement of the program's and library's digests offline with an RSA key, the service publishes
// the statement and its signature in the updater manifest, and the updater checks them against the
// public key it was installed with. RSA with PKCS #1 v1.5 over SHA-256, at least 3072 bits: what
// Windows PowerShell verifies with the framework's own RSA class, no module to install.
//
// The statement is text lines, each ended by a line feed, in this order:
//   kwo-companion-release-v1
//   platform=windows-amd64
//   companion_filename=<program file name>
//   companion_exe_sha256=<lower-case hex>
//   runtime_dll_filename=xolun_lattice_phase2_ci.dll
//   runtime_dll_sha256=<lower-case hex>
//   signed_at=<RFC 3339, UTC, "Z">
// The signature file beside the program is {"statement": ..., "signature_b64": ...}.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "base/error.h"

namespace kwo::product::web {

inline constexpr std::string_view kReleaseSignatureFile = "companion-release-signature.json";
inline constexpr std::string_view kReleaseStatementHeader = "kwo-companion-release-v1";
inline constexpr std::string_view kReleasePrivateKeyFile = "release-key.pem";
inline constexpr std::string_view kReleasePublicKeyFile = "release-key.pub.pem";
inline constexpr int kReleaseKeyBits = 3072;
// A signature file is a few hundred bytes; anything far larger is not one.
inline constexpr size_t kMaxReleaseSignatureFileBytes = 64 * 1024;

inline const ErrorId ErrReleaseKeyNotRSA{"companion release key is not an RSA public key"};
inline const ErrorId ErrReleaseKeyTooSmall{"companion release key is smaller than 3072 bits"};
inline const ErrorId ErrReleaseSignatureNotJSON{"release signature file is not a JSON object"};
inline const ErrorId ErrReleaseSignatureMembers{
    "release signature file needs the text members \"statement\" and \"signature_b64\""};
inline const ErrorId ErrReleaseSignatureBase64{"release signature is not canonical base64"};
inline const ErrorId ErrReleaseStatementForm{"release statement lines are missing, extra or out of order"};
inline const ErrorId ErrReleaseStatementValue{"release statement holds a malformed value"};
inline const ErrorId ErrReleaseSignatureBad{"release signature does not verify"};

struct ReleaseStatement {
  std::string platform;
  std::string companionFilename;
  std::string companionSHA256;
  std::string runtimeDLLFilename;
  std::string runtimeDLLSHA256;
  std::string signedAt;
};

struct ReleaseKeyPair {
  std::string privatePEM;  // PKCS #8, unencrypted
  std::string publicPEM;   // SubjectPublicKeyInfo
};

struct ReleaseSignature {
  std::string statement;     // as signed, byte for byte
  std::string signatureB64;  // as read
  ReleaseStatement fields;
};

// A new RSA-3072 key from the system's random source.
Result<ReleaseKeyPair> generateReleaseKey();

// The pinned key as the updater reads it: <RSAKeyValue><Modulus>..</Modulus><Exponent>..</Exponent>
// </RSAKeyValue>, both numbers big-endian without leading zero bytes, in standard base64. Refuses
// anything that is not a PEM RSA public key of at least kReleaseKeyBits bits.
Result<std::string> releaseKeyValueXML(std::string_view publicPEM);

std::string formatReleaseStatement(const ReleaseStatement& s);
// Exactly the seven lines above (header, names and order), each value non-empty, digests 64
// lower-case hex digits, signed_at a valid RFC 3339 time in whole seconds ending in "Z" (years
// 1970 to 2261).
Result<ReleaseStatement> parseReleaseStatement(std::string_view text);

// The signature of statement with the private key, in standard base64.
Result<std::string> signReleaseStatement(std::string_view privatePEM, std::string_view statement);
// Whether signatureB64 is a valid signature of statement under the public key.
Status verifyReleaseStatement(std::string_view publicPEM, std::string_view statement, std::string_view signatureB64);

// The signature file's text: {"statement","signature_b64"} and a closing line end.
std::string releaseSignatureFileJSON(std::string_view statement, std::string_view signatureB64);
// Reads a signature file's text: a JSON object whose two text members hold a well-formed
// statement and a canonical base64 signature. The signature itself is not checked here.
Result<ReleaseSignature> parseReleaseSignatureFile(std::string_view text);

}  // namespace kwo::product::web
