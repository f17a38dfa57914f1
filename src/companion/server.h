// The companion's one server object, its route table and the request wrapper every request passes.
// Paths match exactly (no prefixes, no patterns). A row names its method rule and the text of its
// wrong-method answer, so the rule holds even for rows whose handler has not landed yet (those
// answer 501 {"error":"not implemented"} for a right method).
#pragma once

#include <cstdint>
#include <chrono>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/bytes.h"
#include "base/error.h"
#include "base/mutex.h"
#include "base/timefmt.h"
#include "http/server.h"

namespace kwo::companion {

class clientScannerServer;
struct clientTransferRequest;

enum class MethodRule {
  Any,        // the handler does not look at the method
  Get,        // GET, else 405 with the row's text
  Post,       // POST, else 405 with the row's text
  GetOrPost,  // GET or POST, else 405 with the row's text
  ByReader,   // POST, else 400 "POST required" (the body reader's own refusal)
};

using RouteHandler = http::Response (clientScannerServer::*)(http::Request&);

struct Route {
  std::string_view path;
  RouteHandler handler;  // nullptr until the handler lands
  MethodRule rule;
  std::string_view wrongMethod;  // error text of the wrong-method answer
  // The route writes the vault or the unlocked-key cache: a foreign page is refused whatever the
  // method, also when it sends no Origin (an image or a link from another site).
  bool changesState = false;
};

// The 34 paths.
std::span<const Route> routeTable();

class clientScannerServer {
 public:
  // An unlocked vault key is forgotten after this long without use.
  static constexpr std::chrono::minutes kUnlockedKeyIdle{20};

  explicit clientScannerServer(std::string network, const Clock& clock = SystemClock::Instance())
      : net(std::move(network)), clock_(clock) {}
  ~clientScannerServer();
  clientScannerServer(const clientScannerServer&) = delete;
  clientScannerServer& operator=(const clientScannerServer&) = delete;

  // The router: the row of the path, its method rule, its handler; 404 "404 page not found" in
  // plain text for a path not in the table.
  http::Response route(http::Request& req);

  http::Response handleHealth(http::Request& req);
  http::Response handleRemovedV19ImportArchiveBalance(http::Request& req);
  http::Response handleCreateWallet(http::Request& req);
  http::Response handleDeriveAddress(http::Request& req);
  http::Response handleScanOutputs(http::Request& req);
  http::Response handleQuoteTransfer(http::Request& req);
  // Builds in a child process of our own executable; the companion itself never builds.
  http::Response handleBuildTransfer(http::Request& req);
  // The program the build runs: empty (our own executable) except in tests.
  void setBuildChildProgram(std::string program) { buildChildProgram_ = std::move(program); }

  http::Response handleVaultRegisterR1C19(http::Request& req);
  http::Response handleVaultLoginR1C19(http::Request& req);
  http::Response handleVaultLockR1Z3(http::Request& req);
  http::Response handleVaultImportMnemonicR1C19(http::Request& req);
  http::Response handleVaultCreateWalletR1C19I(http::Request& req);
  http::Response handleVaultShowMnemonicR1C19K(http::Request& req);
  http::Response handleVaultWalletAddressR1C19(http::Request& req);
  http::Response handleVaultWalletBalanceR1C19(http::Request& req);
  http::Response handleVaultWalletHistoryR1C19I(http::Request& req);
  http::Response handleVaultWalletScanBalanceR1C19I(http::Request& req);

  http::Response handleVaultMultiChainImportR1C2E(http::Request& req);
  http::Response handleVaultMultiChainCreateR1C2U(http::Request& req);
  http::Response handleVaultMultiChainAccountsR1C2E(http::Request& req);
  http::Response handleVaultEncryptedExportR1C2E(http::Request& req);
  http::Response handleVaultEncryptedImportR1C2E(http::Request& req);

  http::Response handleVault2FAEnrollR1C19(http::Request& req);
  http::Response handleVault2FAVerifyR1C19(http::Request& req);
  http::Response handleVaultReceiveQRR1C19D(http::Request& req);
  http::Response handleVaultImportUIR1C19(http::Request& req);
  http::Response handleJS(http::Request& req);

  http::Response handleVaultPortfolioR1C2F(http::Request& req);
  http::Response handleUnifiedWalletHomeR1C2G(http::Request& req);
  http::Response handleAddressRiskCenterR1C2G(http::Request& req);
  http::Response handleWalletAddressInspectR1C2F(http::Request& req);
  http::Response handleWalletPreviewR1C2F(http::Request& req);
  http::Response handleDAppPermissionsR1C2F(http::Request& req);

  // Fills a transfer request's mnemonic from the unlocked active vault; true when it did.
  Result<bool> hydrateTransferMnemonicFromActiveVaultR1Z1(clientTransferRequest& req) EXCLUDES(mu);

  // The unlocked-key cache, keyed by the normalised e-mail. Storing (a password check) and each
  // use restart the key's idle time; a key idle for kUnlockedKeyIdle is gone, as if never stored.
  void rememberUnlockedVaultKeyR1C19I(std::string_view email, ByteSpan key) EXCLUDES(mu);
  std::optional<Bytes> unlockedVaultKeyR1C19I(std::string_view email) EXCLUDES(mu);
  void forgetUnlockedVaultKeyR1Z3(std::string_view email) EXCLUDES(mu);

  const std::string net;
  Mutex mu;

 private:
  struct unlockedVaultKey {
    Bytes key;
    std::chrono::system_clock::time_point lastUse;
  };
  // Trimmed, lower-cased e-mail address to a copy of the unlocked vault's 32-byte key.
  std::map<std::string, unlockedVaultKey> unlockedVaultKeys GUARDED_BY(mu);
  // Wipes and removes every key idle for kUnlockedKeyIdle at now.
  void dropIdleKeys(std::chrono::system_clock::time_point now) REQUIRES(mu);
  const Clock& clock_;
  std::string buildChildProgram_;
};

struct WrapperConfig {
  std::vector<std::string> webOrigins;
  std::string listenFlag;  // the -listen text, always an allowed Host
  std::string port;        // the listening port, for the loopback Host forms
};

// The request wrapper around next: recovery of any exception into the 500 answer, the Host rule,
// the cross-origin headers, OPTIONS 204 on any path, the cross-site POST rules, then next.
http::Handler wrapRequests(WrapperConfig cfg, http::Handler next);

}  // namespace kwo::companion
