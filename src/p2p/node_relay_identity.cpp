/*
 * Installs a relay identity; a null one leaves NodeID unchanged.
 */
#include "p2p/node.h"
#include "p2p/relay_identity.h"

namespace kwo::p2p {

void Node::SetRelayIdentity(std::shared_ptr<RelayIdentity> id) {
  if (id) NodeID = id->NodeID;
  RelayIdent = std::move(id);
}

}  // namespace kwo::p2p
