/*
 * Binds RPC method names to the functions that answer them, in two constant tables searched from
 * the top by exact, case-sensitive name. The main table also holds the read-only flag and the
 * optional no-wait variant; the smaller one holds only text writers, so a name found there still
 * needs its main row for the flag and the tree function. Nothing here changes at run time, so
 * lookups take no lock.
 */
#include "rpc/methods.h"

#include <array>

namespace kwo::rpc {

namespace {

// Reads neither server nor parameters: keeping the name in the table gives callers code -32010
// with its explanation instead of an unknown-method error.
Reply importv19migrationcredit(Server&, const Params&) {
  return std::unexpected(RpcErr{kRemovedMethod, kMigrationCreditRemoved});
}

// The array's size follows from its rows. A row with three values leaves `now` null, as getblock
// does. Two names may share a function: getringmembers runs getdecoys.
constexpr std::array kTable{
    Method{"getblockcount", true, getblockcount, getblockcountNow},
    Method{"getbestblockhash", true, getbestblockhash, getbestblockhashNow},
    Method{"getblock", true, getblock},
    Method{"getblockheader", true, getblockheader},
    Method{"getblockbyheight", true, getblockbyheight},
    Method{"getdecoys", true, getdecoys},
    Method{"getringmembers", true, getdecoys},
    Method{"getoutputbygidx", true, getoutputbygidx},
    Method{"getoutputsrange", true, getoutputsrange},
    Method{"getwalletsynchint", true, getwalletsynchint},
    Method{"getxolunnativeoutcount", true, getxolunnativeoutcount},
    Method{"getxolunnativepayloadbyheight", true, getxolunnativepayloadbyheight},
    Method{"getxolunnativepayloadbyblockhash", true, getxolunnativepayloadbyblockhash},
    Method{"getrawxolunnativetransactionconfirmed", true, getrawxolunnativetransactionconfirmed},
    Method{"gettxstatus", true, gettxstatus},
    Method{"gettransaction", true, gettransaction},
    Method{"getrawtransaction", true, getrawtransaction},
    Method{"sendrawxolunnativetransaction", false, sendrawxolunnativetransaction},
    Method{"getrawmempool", true, getrawmempool},
    Method{"getmempoolinfo", true, getmempoolinfo},
    Method{"getmempoolentry", true, getmempoolentry},
    Method{"getmempoolrawtransaction", true, getmempoolrawtransaction},
    Method{"getmempool", true, getmempool},
    Method{"rebroadcasttx", true, rebroadcasttx},
    Method{"rebroadcastmempool", true, rebroadcastmempool},
    Method{"importv19migrationcredit", false, importv19migrationcredit},
    Method{"getstatus", true, getstatus},
    Method{"getpeers", true, getpeers},
    Method{"getrandomkeys", true, getrandomkeys},
    Method{"getmininginfo", true, getmininginfo},
    Method{"estimatefee", true, estimatefee},
};

}  // namespace

struct TextMethod {
  std::string_view name;
  TextMethodFn fn;
};

// The wallet sync's bulk reads.
constexpr std::array kTextTable{
    TextMethod{"getoutputsrange", getoutputsrangeText},
    TextMethod{"getxolunnativepayloadbyheight", getxolunnativepayloadbyheightText},
};

std::span<const Method> MethodTable() { return kTable; }

// nullptr does not mean an unknown method: "getblock" has a main row but no text writer.
TextMethodFn FindTextMethod(std::string_view name) {
  for (const auto& m : kTextTable) {
    if (m.name == name) return m.fn;
  }
  return nullptr;
}

// The pointer refers into the static table, so it stays valid and must not be freed. Were a name
// listed twice, the first row would win.
const Method* FindMethod(std::string_view name) {
  for (const auto& m : kTable) {
    if (m.name == name) return &m;
  }
  return nullptr;
}

}  // namespace kwo::rpc
