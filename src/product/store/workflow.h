// The per-wallet workflow lease as its callers see it: the lease a running workflow holds and the
// three results a workflow hands back. The Store methods that take and keep the lease are in
// workflow_lock.cpp.
#pragma once

#include <optional>
#include <string>

#include "base/error.h"
#include "product/store/public_value.h"
#include "product/store/transfer.h"

namespace kwo::product::store {

// Proof of a held lease, passed down to nested workflows on the same wallet so that they run
// under it instead of waiting for it. Empty (all three blank) for a workflow without a wallet.
struct WorkflowLease {
  std::string jobID;     // this run's job row
  std::string walletID;  // trimmed
  std::string lockID;    // the acquisition the lease row names
};

// What a workflow returns: the transfer it worked on, the caller's answer and its error; each may
// be absent.
struct WorkflowOutcome {
  std::optional<Transfer> transfer;
  std::optional<PublicValue> answer;
  std::optional<Error> error;
};

}  // namespace kwo::product::store
