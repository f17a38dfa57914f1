// Test-only stopping points of a send, so that crash tests stop a send at a named step instead of
// guessing at timing. Inert unless the environment names the step:
//   KWO_TEST_SEND_KILL_AT=<step>   the process sends itself SIGKILL at that step;
//   KWO_TEST_SEND_PAUSE_AT=<step>  it prints "send paused at <step>" and stops itself (SIGSTOP),
//                                  so a test can act while the send holds its state; SIGCONT
//                                  lets it go on.
// Steps, in order: "start", "locked", "gated", "frozen" (the build holds its input frozen, untracked),
// "tracked" (the input is tracked under the txid, no record yet), "built", "recorded", "ready"
// (the node answered, nothing broadcast), "broadcast" (the node holds the transaction, the record
// does not say so yet), "updated".
#pragma once

#include <string_view>

namespace kwo::wallet {

void SendTestHook(std::string_view step);

}  // namespace kwo::wallet
