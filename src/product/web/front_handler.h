// The one HTTP handler of the merchant service: the route table registered on the multiplexer and
// wrapped in the three layers. Route handlers come by name; a row whose handler is not given
// answers 501 {"error": "not implemented"} on its paths, so the table, the rate limit and the gate
// stand whole while handlers arrive one by one.
#pragma once

#include <functional>
#include <map>
#include <string>
#include <string_view>

#include "http/server.h"
#include "product/web/front.h"
#include "product/web/front_layers.h"

namespace kwo::product::web {

using RouteHandler = std::function<http::Response(http::Request&)>;
using RouteHandlers = std::map<std::string, RouteHandler, std::less<>>;

// The path the multiplexer and the rate limit see: the decoded path of the target, without the query.
std::string RoutePath(const http::Request& req);

// Builds the multiplexer from RouteTable() and the layers around it. Cannot fail: the table is
// fixed, and a duplicate pattern in it is a programming error that aborts.
http::Handler BuildFrontHandler(RouteHandlers handlers, LayerHooks hooks);

// The layers' hooks of a front: the client address through trusted proxies, the store's token
// take, the public path lists and the allow-lists of the configuration and of the caller's
// merchant policy.
LayerHooks FrontLayerHooks(Front& f);

// The answer of the archived console paths, "/dashboard" and everything under "/dashboard/".
http::Response handleArchivedDashboardRedirectR1C19A(http::Request& req);

}  // namespace kwo::product::web
