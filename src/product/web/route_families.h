// The merchant routes grouped by the feature that serves them: each family names the handlers of
// its rows in the route table and binds the ones it has. A row whose handler no family binds
// answers 501, so a feature arrives by filling its family's binder and touches nothing else: not
// the table, not the front's handler map, not another family.
#pragma once

#include <span>
#include <string_view>

#include "product/web/front.h"
#include "product/web/front_handler.h"

namespace kwo::product::web {

struct RouteFamily {
  std::string_view name;
  // The route-table handler names this family owns; each name belongs to one family only.
  std::span<const std::string_view> handlers;
  // Adds to the map the handlers of this family that exist; it never binds a name it does not own.
  void (*bind)(Front& f, RouteHandlers& out);
};

std::span<const RouteFamily> RouteFamilies();

// Runs every family's binder over the map; a name already in the map is left as it is.
void bindRouteFamilies(Front& f, RouteHandlers& out);

}  // namespace kwo::product::web
