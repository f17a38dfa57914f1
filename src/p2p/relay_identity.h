// The node's relay identity as the node holds it.
#pragma once

#include "relay/identity.h"

namespace kwo::p2p {

struct RelayIdentity : relay::Identity {};

}  // namespace kwo::p2p
