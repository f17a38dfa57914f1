// The wallet core's capability document: what the multi-chain wallet offers, which secrets stay
// on the user's machine and what is not offered yet. Fixed apart from its time stamp; the wallet
// page shows the same picture in its portfolio and security views.
#pragma once

#include "http/server.h"
#include "product/web/front.h"

namespace kwo::product::web {

// GET and HEAD "/api/v1/wallet-core/capabilities"; 405 otherwise. The security, cache and release
// headers are set before the method test, so every answer carries them.
http::Response handleWalletCoreCapabilitiesR1C2T(Front& f, http::Request& r);

}  // namespace kwo::product::web
