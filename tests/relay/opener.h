// The opening side of a bridged stream for tests: opens a stream on a relay client's session,
// sends the open request naming the target and reads the gateway's status byte.
#pragma once

#include <memory>

#include "base/bytes.h"
#include "base/error.h"
#include "relay/client.h"
#include "relay/gateway.h"
#include "relay/mux.h"

namespace kwo::relay::testing {

inline const ErrorId ErrNoStatus{"test: no open status"};

struct Opened {
  std::shared_ptr<Stream> stream;
  uint8_t status = 0xff;
};

// The open request as the gateway reads it; kind 1 opens by NodeID.
inline Bytes OpenRequest(const Hash32& target, uint8_t kind = 1) {
  Bytes b{kOpOpenRequest};
  PutU32LE(b, 33);
  b.push_back(kind);
  Append(b, target);
  return b;
}

// The stream and its status; ErrNoStatus (with the stream closed) when the gateway closed the
// stream without one.
inline Result<Opened> OpenThrough(Client& c, const Hash32& target, uint8_t kind = 1) {
  Opened o;
  o.stream = c.session().Open();
  KWO_TRY(o.stream->Write(OpenRequest(target, kind)));
  auto rec = readPrefixed(*o.stream);
  if (!rec || rec->Type != kOpOpenStatus || rec->Content.size() != 1) {
    o.stream->Close();
    return Fail(ErrNoStatus);
  }
  o.status = rec->Content[0];
  return o;
}

}  // namespace kwo::relay::testing
