// The security settings handlers of the web front by route: the pattern each serves (a pattern
// ending in "/" serves everything below it), the handler's name in the route table, and the front
// method. The route table binds them by name; tests serve them the same way.
#pragma once

#include <span>
#include <string_view>

#include "http/server.h"
#include "product/web/front.h"

namespace kwo::product::web {

using FrontMethod = void (Front::*)(http::Response&, http::Request&);

struct SecurityRoute {
  std::string_view pattern;
  std::string_view handler;
  FrontMethod method;
};

std::span<const SecurityRoute> securityRoutes();

// One request through a front method: the answer it wrote.
http::Response callFront(Front& front, FrontMethod method, http::Request& r);

}  // namespace kwo::product::web
