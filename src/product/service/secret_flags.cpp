/*
 * Registers fifteen string options, three for each of five secrets, that write into the caller's
 * Config. One helper derives the companion names from the base name, so a call supplies just the
 * help texts, the target fields and a default variable name. No file or variable is read here.
 */
#include "product/service/secret_flags.h"

namespace kwo::product::service {

namespace {

struct TripleHelp {
  const char* value;
  const char* file;
  const char* env;
};

// From "rpc-token" come "rpc-token-file" and "rpc-token-env". The value and file default to empty,
// while the last option defaults to a variable's name and never holds the secret itself.
void bindTriple(cli::FlagSet& fs, const std::string& name, const TripleHelp& help, std::string& value,
                std::string& file, std::string& env, const std::string& envDefault) {
  fs.StringVar(value, name, "", help.value);
  fs.StringVar(file, name + "-file", "", help.file);
  fs.StringVar(env, name + "-env", envDefault, help.env);
}

}  // namespace

void BindSecretFlags(cli::FlagSet& fs, Config& cfg) {
  bindTriple(fs, "rpc-token", {"RPC token", "read RPC token from file", "read RPC token from env var"}, cfg.RPCToken,
             cfg.RPCTokenFile, cfg.RPCTokenEnv, "KWO_RPC_TOKEN");
  bindTriple(fs, "admin-token", {"admin bearer token", "admin token file", "admin token env var"}, cfg.AdminToken,
             cfg.AdminTokenFile, cfg.AdminTokenEnv, "KWO_ADMIN_TOKEN");
  bindTriple(fs, "scanner-token",
             {"internal scanner bearer token for address-level payment credits",
              "read internal scanner token from file", "internal scanner token env var"},
             cfg.ScannerToken, cfg.ScannerTokenFile, cfg.ScannerTokenEnv, "KWO_SCANNER_TOKEN");
  // NewService falls back to this same constant when the name is blank, so clearing the -env
  // option does not switch the variable off.
  bindTriple(fs, "data-encryption-key",
             {"data encryption key for 2FA/TOTP secrets; prefer file/env in production",
              "read data encryption key from file", "data encryption key env var"},
             cfg.DataEncryptionKey, cfg.DataEncryptionKeyFile, cfg.DataEncryptionKeyEnv,
             std::string(kDefaultDataKeyEnv));
  bindTriple(fs, "smtp-pass", {"SMTP password", "read SMTP password from file", "SMTP password env var"},
             cfg.SMTPPass, cfg.SMTPPassFile, cfg.SMTPPassEnv, "KWO_SMTP_PASS");
}

}  // namespace kwo::product::service
