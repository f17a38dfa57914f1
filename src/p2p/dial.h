// Name resolution for the seed lists, behind an interface so that a node under test is handed its
// names and never sends a look-up off the machine; and the small own-address helpers.
#pragma once

#include <chrono>
#include <memory>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace kwo::p2p {

class NameResolver {
 public:
  virtual ~NameResolver() = default;
  // The addresses of host as IP texts in resolver order; empty when it does not resolve.
  virtual std::vector<std::string> Resolve(std::string_view host) = 0;
};

// The system resolver (getaddrinfo).
std::shared_ptr<NameResolver> SystemResolver();

// Dial waits after consecutive failures: 15 s doubling per further failure, at most 300 s.
std::chrono::seconds nextDialBackoff(int failures);

// Trims, drops one leading "[" and one trailing "]", cuts at the first "%" (an IPv6 zone).
std::string normalizeHostOnly(std::string_view host);
// The normalised host of an address, or the whole normalised text when it has no port.
std::string hostOfAddr(std::string_view address);
// The wildcard and loopback hosts, the listen address's host and every interface address.
std::set<std::string> collectSelfHosts(std::string_view listen);

}  // namespace kwo::p2p
