#include "base/error.h"

namespace kwo {

Error::Error(std::string msg) : rep_(std::make_shared<Rep>(Rep{std::move(msg), nullptr, nullptr})) {}

Error::Error(const ErrorId& id) : rep_(std::make_shared<Rep>(Rep{id.text, &id, nullptr})) {}

Error::Error(std::string msg, Error cause)
    : rep_(std::make_shared<Rep>(Rep{std::move(msg), nullptr, std::make_shared<const Error>(std::move(cause))})) {}

Error::Error(const ErrorId& id, std::string msg) : rep_(std::make_shared<Rep>(Rep{std::move(msg), &id, nullptr})) {}

bool Error::Is(const ErrorId& target) const {
  for (const Error* e = this; e != nullptr; e = e->cause()) {
    if (e->id() == &target) return true;
  }
  return false;
}

Error Wrap(std::string_view context, const Error& cause) {
  std::string msg(context);
  msg += ": ";
  msg += cause.message();
  return Error(std::move(msg), cause);
}

}  // namespace kwo
