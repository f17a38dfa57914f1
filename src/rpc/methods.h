// The method table: every method name, whether a read-only server serves it, and the function that
// answers it. Method families add their functions to the table as they are built; a name whose
// function is not there yet answers as an unknown method.
#pragma once

#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "base/json.h"
#include "rpc/envelope.h"
#include "rpc/params.h"
#include "wallet/decoy/decoy.h"

namespace kwo::rpc {

class Server;

using Reply = std::expected<json::Value, RpcErr>;
using MethodFn = Reply (*)(Server& s, const Params& p);
// The answer of a method that can be given without waiting (run on the HTTP server's event loop),
// or nullopt when this call would have to wait (then fn answers it on the handler pool).
using NowFn = std::optional<Reply> (*)(Server& s, const Params& p);

struct Method {
  std::string_view name;
  bool readOnly;  // served by a server without a token
  MethodFn fn;    // nullptr until its family is built
  NowFn now = nullptr;  // for the calls answered from memory at once
};

std::span<const Method> MethodTable();
// The entry of a name matched exactly, or nullptr.
const Method* FindMethod(std::string_view name);

// A method whose answers run to megabytes of hex also writes its result as JSON text straight into
// the reply buffer, without building a tree first: the same text json::Marshal gives for the value
// its tree function returns. On an error, what was appended to out is discarded.
using TextReply = std::expected<void, RpcErr>;
using TextMethodFn = TextReply (*)(Server& s, const Params& p, std::string* out);
// The text writer of a method of the table, or nullptr for one answered through its tree.
TextMethodFn FindTextMethod(std::string_view name);

// Chain queries.
Reply getblockcount(Server& s, const Params& p);
Reply getbestblockhash(Server& s, const Params& p);
std::optional<Reply> getblockcountNow(Server& s, const Params& p);
std::optional<Reply> getbestblockhashNow(Server& s, const Params& p);
Reply getblock(Server& s, const Params& p);
Reply getblockheader(Server& s, const Params& p);
Reply getblockbyheight(Server& s, const Params& p);

// Privacy outputs.
Reply getdecoys(Server& s, const Params& p);
Reply getoutputbygidx(Server& s, const Params& p);
Reply getoutputsrange(Server& s, const Params& p);
TextReply getoutputsrangeText(Server& s, const Params& p, std::string* out);
Reply getwalletsynchint(Server& s, const Params& p);
Reply getxolunnativeoutcount(Server& s, const Params& p);
// Ring payloads.
Reply getxolunnativepayloadbyheight(Server& s, const Params& p);
TextReply getxolunnativepayloadbyheightText(Server& s, const Params& p, std::string* out);
Reply getxolunnativepayloadbyblockhash(Server& s, const Params& p);
Reply getrawxolunnativetransactionconfirmed(Server& s, const Params& p);
// The payload summary of a block: its members in ascending name order, or the error reply.
Reply ringPayloadSummaryByBlockHash(Server& s, const Hash32& blockHash, bool includeRaw);

// Node status, peers and the fee quote.
Reply getstatus(Server& s, const Params& p);
Reply getpeers(Server& s, const Params& p);
Reply getrandomkeys(Server& s, const Params& p);
Reply getmininginfo(Server& s, const Params& p);
Reply estimatefee(Server& s, const Params& p);

// The random source of the decoy draw: empty (the system's cryptographic source) except in tests
// that make it fail; set it only while no call is served.
wallet::decoy::RandFunc& DecoyRandSeam();

// Privacy transactions and the pools.
Reply sendrawxolunnativetransaction(Server& s, const Params& p);
Reply gettxstatus(Server& s, const Params& p);
Reply gettransaction(Server& s, const Params& p);
Reply getrawtransaction(Server& s, const Params& p);
Reply getrawmempool(Server& s, const Params& p);
Reply getmempoolinfo(Server& s, const Params& p);
Reply getmempoolentry(Server& s, const Params& p);
Reply getmempoolrawtransaction(Server& s, const Params& p);
Reply getmempool(Server& s, const Params& p);
Reply rebroadcasttx(Server& s, const Params& p);
Reply rebroadcastmempool(Server& s, const Params& p);

inline const char* const kMigrationCreditRemoved =
    "pre-V19 migration credit import removed in R1 clean latest-canonical-only runtime; full-clean chains only "
    "accept fresh V19 canonical outputs";

}  // namespace kwo::rpc
