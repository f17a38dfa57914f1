#include "rpc/methods.h"

#include <array>

namespace kwo::rpc {

namespace {

Reply importv19migrationcredit(Server&, const Params&) {
  return std::unexpected(RpcErr{kRemovedMethod, kMigrationCreditRemoved});
}

constexpr std::array kTable{
    Method{"getblockcount", true, getblockcount},
    Method{"getbestblockhash", true, getbestblockhash},
    Method{"getblock", true, nullptr},
    Method{"getblockheader", true, nullptr},
    Method{"getblockbyheight", true, nullptr},
    Method{"getdecoys", true, nullptr},
    Method{"getringmembers", true, nullptr},
    Method{"getoutputbygidx", true, nullptr},
    Method{"getoutputsrange", true, nullptr},
    Method{"getwalletsynchint", true, nullptr},
    Method{"getxolunnativeoutcount", true, nullptr},
    Method{"getxolunnativepayloadbyheight", true, nullptr},
    Method{"getxolunnativepayloadbyblockhash", true, nullptr},
    Method{"getrawxolunnativetransactionconfirmed", true, nullptr},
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
    Method{"getstatus", true, nullptr},
    Method{"getpeers", true, nullptr},
    Method{"getrandomkeys", true, nullptr},
    Method{"getmininginfo", true, nullptr},
    Method{"estimatefee", true, nullptr},
};

}  // namespace

std::span<const Method> MethodTable() { return kTable; }

const Method* FindMethod(std::string_view name) {
  for (const auto& m : kTable) {
    if (m.name == name) return &m;
  }
  return nullptr;
}

}  // namespace kwo::rpc
