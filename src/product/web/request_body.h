// The body of a merchant-API request as its JSON decoder sees it: at most the decoder's window is
// read from the connection, so a body of any size costs no more than that window.
#pragma once

#include <string>

#include "base/error.h"
#include "http/server.h"

namespace kwo::product::web {

// The first service::kMaxRequestBodyBytes bytes of the body (the rest is left unread and the
// connection closes after the answer); service::ErrBadJSON when it cannot be read.
Result<std::string> readRequestBodyWindow(http::Request& r);

}  // namespace kwo::product::web
