// The wallet side's public answers: the status, companion-policy, download and vault-policy
// documents, the public companion program downloads, and the two routes of the chain view's data.
// None needs a login; every node call runs under the front's public node-call limit.
#pragma once

#include "http/server.h"
#include "product/web/front.h"

namespace kwo::product::web {

http::Response handleWalletLiteStatus(Front& f, http::Request& r);
http::Response handleWalletLiteCompanionPolicy(Front& f, http::Request& r);
http::Response handleWalletLiteDownloadsR1C19(Front& f, http::Request& r);
http::Response handleWalletLiteVaultPolicyR1C19(Front& f, http::Request& r);
http::Response handleWalletLitePublicCompanionDownloadR1C19(Front& f, http::Request& r);
http::Response handleGylChainSummary(Front& f, http::Request& r);
http::Response handleGylChainBlock(Front& f, http::Request& r);

}  // namespace kwo::product::web
