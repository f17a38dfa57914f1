// Who holds a wallet workflow lease, as the lease row's owner text says, and whether that holder
// is a process of this host that is gone. A lease expires 15 minutes after its holder's last
// heartbeat; a holder that crashed on this host is known to be gone at once, so its lease need
// not be waited out. A holder on another host (or one written without host details) can only
// be judged by the expiry.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace kwo::product::store {

// The owner text of a lease taken by this process for job jobID:
// "pid:<process id>:<job id>:host:<host key>:start:<process start ticks>". The first two fields
// are those of the plain "pid:<process id>:<job id>" form; the host key names this boot of this
// machine and its process-id space, and the start ticks tell a reused process id from the holder.
std::string LocalLeaseOwner(std::string_view jobID);

// True only when owner names a process of this host (same host key) that no longer runs: no such
// process id, a finished (zombie) process, or another process that has since taken the id. Any
// owner text without host details, of another host, or a process state that cannot be read is
// not known to be gone.
bool LeaseHolderGoneFromThisHost(std::string_view owner);

// The parts of an owner text, for tests and diagnostics; false when it has no host details.
struct LeaseOwnerParts {
  int64_t pid = 0;
  std::string jobID;
  std::string hostKey;
  uint64_t startTicks = 0;
};
bool ParseLeaseOwner(std::string_view owner, LeaseOwnerParts* out);

// This host's key: the kernel's boot id and the process-id namespace of this process; empty when
// either cannot be read (no owner is then judged gone).
const std::string& ThisHostLeaseKey();

}  // namespace kwo::product::store
