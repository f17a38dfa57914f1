// The named steps of a server-side send at which a crash test may end the sending process: after
// the claim of the transfer row ("claimed"), after the build is stored and before the broadcast
// ("built"), and after the broadcast and before the final write ("broadcast"). The hook is unset
// in every program but a test's own sender; nothing a request carries can set or reach it.
#pragma once

#include <string_view>

namespace kwo::product::service {

using SendStepHook = void (*)(std::string_view step);

// For test programs only: called with each step name as a send passes it (null: nothing).
void SetSendStepHookForTesting(SendStepHook hook);

// Called by the send at each step; a no-op while no hook is set.
void reachedSendStep(std::string_view step);

}  // namespace kwo::product::service
