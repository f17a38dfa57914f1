/*
 * Caps the body read at the JSON decoder's window and reports a read failure as bad JSON.
 */
#include "product/web/request_body.h"

#include "product/service/request_body.h"

namespace kwo::product::web {

Result<std::string> readRequestBodyWindow(http::Request& r) {
  auto b = r.ReadBodyPrefix(service::kMaxRequestBodyBytes);
  if (!b) return Fail(service::ErrBadJSON);
  return std::move(*b);
}

}  // namespace kwo::product::web
