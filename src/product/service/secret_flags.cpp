#include "product/service/secret_flags.h"

namespace kwo::product::service {

namespace {

void bindTriple(cli::FlagSet& fs, const std::string& name, const std::string& what, std::string& value,
                std::string& file, std::string& env, const std::string& envDefault) {
  fs.StringVar(value, name, "", what + " (prefer -" + name + "-file or -" + name + "-env)");
  fs.StringVar(file, name + "-file", "", "file holding the " + what);
  fs.StringVar(env, name + "-env", envDefault, "environment variable holding the " + what);
}

}  // namespace

void BindSecretFlags(cli::FlagSet& fs, Config& cfg) {
  bindTriple(fs, "rpc-token", "node RPC token", cfg.RPCToken, cfg.RPCTokenFile, cfg.RPCTokenEnv, "KWO_RPC_TOKEN");
  bindTriple(fs, "admin-token", "admin bearer token", cfg.AdminToken, cfg.AdminTokenFile, cfg.AdminTokenEnv,
             "KWO_ADMIN_TOKEN");
  bindTriple(fs, "scanner-token", "payment scanner bearer token", cfg.ScannerToken, cfg.ScannerTokenFile,
             cfg.ScannerTokenEnv, "KWO_SCANNER_TOKEN");
  bindTriple(fs, "data-encryption-key", "data encryption key", cfg.DataEncryptionKey, cfg.DataEncryptionKeyFile,
             cfg.DataEncryptionKeyEnv, std::string(kDefaultDataKeyEnv));
  bindTriple(fs, "smtp-pass", "SMTP password", cfg.SMTPPass, cfg.SMTPPassFile, cfg.SMTPPassEnv, "KWO_SMTP_PASS");
}

}  // namespace kwo::product::service
