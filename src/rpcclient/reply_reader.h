// The wallet sync's bulk replies ("getoutputsrange" and "getxolunnativepayloadbyheight" with its raw
// payload) read in one pass over the reply text, the hex members decoded straight into the records.
// The tree reader walks such a reply (megabytes of hex) several times over and copies each string
// three times; this reader touches each byte once.
//
// It takes only the plain shape the node writes: the envelope's "jsonrpc", "id" and "result"
// members (and a null "error"), strings without escapes, unsigned integers without fraction or
// exponent, no repeated member, nesting no deeper than the shape itself. Whatever leaves that shape
// (an error reply, a member of another type, an escape, a deeper value, bad hex, bad JSON) is read
// again by the tree reader, so every such reply gets exactly the answer and the error it got
// before, with its nesting bound and its size ceiling.
#pragma once

#include <optional>
#include <string_view>

#include "rpcclient/client.h"

namespace kwo::rpcclient {

// A "getoutputsrange" reply in the plain shape: its records decoded as decodeOutputRecord decodes
// them (text members kept too); nullopt otherwise.
std::optional<OutputsRangeResult> ReadPlainOutputsRange(std::string_view body);
// The same reply checked as ReadPlainOutputsRange decodes it, its records' members read in place
// (texts are views into body) and nothing decoded kept; nullopt otherwise.
std::optional<OutputsRangeText> ReadPlainOutputsRangeText(std::string_view body);

// A "getxolunnativepayloadbyheight" reply in the plain shape; nullopt otherwise.
std::optional<RingPayloadReply> ReadPlainRingPayload(std::string_view body);

}  // namespace kwo::rpcclient
