// The merchant's programmatic interface to server-side transfers, webhook endpoints and the event
// log: quote, send, list, inspect, refresh and cancel transfers; register and list endpoints,
// re-queue a delivery or replay a dead letter; list recent events and follow new ones as a
// server-sent event stream. Each handler starts with the merchant guard. A console user's
// permission and step-up freshness are checked by the handler and its actions audited; an API key
// is limited by its scopes in the guard only.
#pragma once

#include <chrono>
#include <cstdint>

#include "http/server.h"
#include "product/web/front.h"

namespace kwo::product::web {

// The event stream polls the store at this period and writes at most this many events per poll.
inline constexpr std::chrono::seconds kEventStreamTick{2};
inline constexpr int64_t kEventStreamBatch = 50;
// A new stream first delivers the events created this long before it opened.
inline constexpr std::chrono::seconds kEventStreamLookback{30};
// The events route lists at most this many, newest first.
inline constexpr int64_t kEventListLimit = 100;
// A quote whose estimated fee is more than this share of the amount carries a warning.
inline constexpr double kHighFeeRatio = 0.15;

http::Response handleTransferQuote(Front& f, http::Request& r);
http::Response handleTransfers(Front& f, http::Request& r);
http::Response handleTransferDetail(Front& f, http::Request& r);
http::Response handleWebhooks(Front& f, http::Request& r);
http::Response handleWebhookDeliveryOps(Front& f, http::Request& r);
http::Response handleEvents(Front& f, http::Request& r);
// Holds its thread until the request's context ends: the client went away or the service stops.
http::Response handleEventStream(Front& f, http::Request& r);

}  // namespace kwo::product::web
