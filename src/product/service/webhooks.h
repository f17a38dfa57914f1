// Events and signed webhook delivery: endpoint registration, the filter rule, the signature and
// the target-address rule of the webhook client.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "net/addr.h"

namespace kwo::product::service {

inline const ErrorId ErrWebhookURLRequired{"url required"};
inline const ErrorId ErrWebhookURLNotAbsolute{"webhook url must be an absolute http or https url"};
// "webhook target address <ip> not allowed" follows in the message.
inline const ErrorId ErrWebhookTargetNotAllowed{"webhook target address not allowed"};
inline const ErrorId ErrWebhookAllowedNets{"invalid webhook allowed networks"};

// Body of the registration route.
struct CreateWebhookRequest {
  std::string URL;
  std::string Secret;
  std::string EventFilter;
};

// Whether filter admits eventType: empty or "*" admits all; otherwise a comma list of exact
// types and "prefix.*" patterns.
bool eventAllowed(std::string_view filter, std::string_view eventType);

// "t=<timestamp>,v1=<hex HMAC-SHA256 keyed with secret over timestamp "." body>".
std::string signWebhookV2(std::string_view secret, std::string_view timestamp, std::string_view body);

// An absolute http or https URL with a host (the scheme case-insensitive).
bool webhookURLAcceptable(std::string_view url);

// Whether a delivery may connect to ip: a public address, or one inside allowed.
Status webhookTargetAllowed(const net::IP& ip, const std::vector<net::IPNet>& allowed);

}  // namespace kwo::product::service
