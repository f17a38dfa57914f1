// The merchant service's route table as data: every path pattern in registration order with the
// handler it is bound to and the guard class that handler applies. Handlers are named, not
// pointed to, so the table can be read (by the front, by tests, by the fuzz target) without
// building a service, and a row whose handler does not exist yet still routes its paths.
#pragma once

#include <span>
#include <string_view>

namespace kwo::product::web {

// Who may use a route; the handler applies its guard itself.
enum class Guard {
  Public,      // none, or a token of the handler's own
  Merchant,    // console user session or API key with the route's scope
  Admin,       // the configured admin token
  Scanner,     // the configured scanner token
  Console,     // console session (user, or legacy while no user exists)
  User,        // console user session
  Permission,  // console user session whose role grants `permission`
  Recent,      // console user session with a recent step-up
};

struct RouteRow {
  std::string_view pattern;  // ends in "/": a subtree pattern
  std::string_view methods;  // what the handler accepts, "any" for no method test (documentation)
  std::string_view handler;
  Guard guard;
  std::string_view permission;  // for Guard::Permission
};

std::span<const RouteRow> RouteTable();

}  // namespace kwo::product::web
