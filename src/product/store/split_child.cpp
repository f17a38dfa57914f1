/*
 * Builds the JSON object of one split child by appending members in turn, so the order of the
 * calls is the order of the output.
 */
#include "product/store/split_child.h"

#include "product/store/stored_json.h"

namespace kwo::product::store {
namespace {

// Readers must take a missing member as empty text.
void putText(json::Value& o, const char* key, const std::string& v) {
  if (!v.empty()) AppendMember(o, key, v);
}

}  // namespace

json::Value SplitPaymentChildJSON(const SplitPaymentChild& c) {
  json::Value o = json::Value::object();
  AppendMember(o, "id", c.ID);
  AppendMember(o, "transfer_group_id", c.TransferGroupID);
  AppendMember(o, "parent_transfer_id", c.ParentTransferID);
  putText(o, "child_transfer_id", c.ChildTransferID);
  putText(o, "child_txid", c.ChildTxID);
  putText(o, "last_error", c.LastError);
  AppendMember(o, "sequence_no", c.SequenceNo);
  AppendMember(o, "amount", c.Amount);
  // A fee of 0 and a fee not yet recorded look the same to the reader.
  if (c.Fee != 0) AppendMember(o, "fee", c.Fee);
  AppendMember(o, "state", c.State);
  AppendMember(o, "created_at", TimeText(c.CreatedAt));
  AppendMember(o, "updated_at", TimeText(c.UpdatedAt));
  return o;
}

}  // namespace kwo::product::store
