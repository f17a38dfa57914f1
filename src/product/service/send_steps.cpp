/*
 * Keeps one process-wide hook that a send calls at its named steps.
 */
#include "product/service/send_steps.h"

#include <atomic>

namespace kwo::product::service {
namespace {

std::atomic<SendStepHook> sendStepHook{nullptr};

}  // namespace

void SetSendStepHookForTesting(SendStepHook hook) { sendStepHook.store(hook); }

void reachedSendStep(std::string_view step) {
  // Loaded once, so a concurrent reset cannot slip between test and call.
  if (SendStepHook hook = sendStepHook.load(); hook != nullptr) hook(step);
}

}  // namespace kwo::product::service
