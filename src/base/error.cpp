/*
 * Builds error records that are never changed once made, and answers questions about identity and
 * category by walking from the outermost error through its causes. Copies share one record, so
 * attaching a category makes a new one.
 */
#include "base/error.h"

#include <ostream>

namespace kwo {

Error::Error(std::string msg) : rep_(std::make_shared<Rep>(Rep{std::move(msg), nullptr, nullptr, std::nullopt})) {}

Error::Error(const ErrorId& id) : rep_(std::make_shared<Rep>(Rep{id.text, &id, nullptr, std::nullopt})) {}

// The cause moves into its own shared object, which later copies and recategorised versions of
// this error refer to as well.
Error::Error(std::string msg, Error cause)
    : rep_(std::make_shared<Rep>(Rep{std::move(msg), nullptr, std::make_shared<const Error>(std::move(cause)), std::nullopt})) {}

Error::Error(const ErrorId& id, std::string msg) : rep_(std::make_shared<Rep>(Rep{std::move(msg), &id, nullptr, std::nullopt})) {}

Error::Error(const ErrorId& id, std::string msg, Error cause)
    : rep_(std::make_shared<Rep>(Rep{std::move(msg), &id, std::make_shared<const Error>(std::move(cause)), std::nullopt})) {}

bool Error::Is(const ErrorId& target) const {
  for (const Error* e = this; e != nullptr; e = e->cause()) {
    if (e->id() == &target) return true;
  }
  return false;
}

// Other copies may share the current record, so the category goes into a fresh one and they keep
// theirs; the cause is shared, not cloned.
Error Error::WithKind(RefusalKind k) const {
  Error out = *this;
  out.rep_ = std::make_shared<Rep>(Rep{rep_->msg, rep_->id, rep_->cause, k});
  return out;
}

RefusalKind KindOf(const Error& err) {
  for (const Error* e = &err; e != nullptr; e = e->cause()) {
    if (e->kind()) return *e->kind();
  }
  return RefusalKind::Internal;
}

// Tells an error explicitly marked Internal from one without a category, as KindOf returns
// Internal for both.
bool HasKind(const Error& err) {
  for (const Error* e = &err; e != nullptr; e = e->cause()) {
    if (e->kind()) return true;
  }
  return false;
}

std::string_view RefusalKindName(RefusalKind k) {
  switch (k) {
    case RefusalKind::Internal: return "internal";
    case RefusalKind::Malformed: return "malformed";
    case RefusalKind::ConsensusInvalid: return "consensus-invalid";
    case RefusalKind::ConflictChain: return "conflict-chain";
    case RefusalKind::ConflictPool: return "conflict-pool";
    case RefusalKind::Policy: return "policy";
    case RefusalKind::Resource: return "resource";
  }
  // Reached only by a value outside the enumerators, such as one cast from an integer.
  return "internal";
}

std::ostream& operator<<(std::ostream& os, RefusalKind k) { return os << RefusalKindName(k); }

// The wrapper has no identity or category of its own; Is and KindOf find them through the cause.
// Wrapping ErrBase64 with "load" reads "load: illegal base64 data".
Error Wrap(std::string_view context, const Error& cause) {
  std::string msg(context);
  msg += ": ";
  msg += cause.message();
  return Error(std::move(msg), cause);
}

}  // namespace kwo
