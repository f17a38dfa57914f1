// The merchant API routes for registration, identity, addresses, wallets and payment intents, and
// the trusted scanner's payment-output route. Each handler applies its guard first where it has
// one (the method test comes first only where the route says so), reads a JSON body only through
// the one request-body reader, and answers through writeJSON.
#pragma once

#include "http/server.h"
#include "product/web/front.h"

namespace kwo::product::web {

http::Response handleAdminRegister(Front& f, http::Request& r);
http::Response handlePublicRegister(Front& f, http::Request& r);
http::Response handleMe(Front& f, http::Request& r);
http::Response handleAddressValidate(Front& f, http::Request& r);
http::Response handleWallets(Front& f, http::Request& r);
http::Response handleWalletDetail(Front& f, http::Request& r);
http::Response handlePaymentIntents(Front& f, http::Request& r);
http::Response handlePaymentIntentDetail(Front& f, http::Request& r);
// Reached only through handlePaymentIntentDetail, for POST on an intent's "scanner-output" path.
http::Response handlePaymentIntentScannerOutput(Front& f, http::Request& r, std::string_view intentID);

}  // namespace kwo::product::web
