// Error values: an English message, an optional wrapped cause and, for named errors, an identity.
#pragma once

#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

namespace kwo {

// A named error. Declare one per named error as `inline const ErrorId ErrFoo{"text"};` and
// compare with Is(err, ErrFoo): identity is the sentinel's address, never its text.
struct ErrorId {
  const char* text;
};

class Error {
 public:
  // A plain error with this exact message.
  explicit Error(std::string msg);
  // The named error itself (message is its text).
  Error(const ErrorId& id);  // NOLINT: implicit so `return std::unexpected(ErrFoo)` reads naturally
  // An error whose message is msg and which wraps cause (what Go's %w does). msg is the whole
  // text; use Wrap() for the common "context: cause" form.
  Error(std::string msg, Error cause);
  // A named error with its own message (e.g. a detailed text that must still test as id).
  Error(const ErrorId& id, std::string msg);

  const std::string& message() const { return rep_->msg; }
  const char* what() const { return rep_->msg.c_str(); }
  const ErrorId* id() const { return rep_->id; }
  // The wrapped cause, or nullptr.
  const Error* cause() const { return rep_->cause ? &*rep_->cause : nullptr; }

  // True when this error or any cause it wraps is the named error.
  bool Is(const ErrorId& target) const;

  // Named errors are equal when they are the same named error, whatever their detailed texts;
  // errors without a name compare by text. A named and a plain error are never equal.
  friend bool operator==(const Error& a, const Error& b) {
    if (a.id() || b.id()) return a.id() == b.id();
    return a.message() == b.message();
  }

 private:
  struct Rep {
    std::string msg;
    const ErrorId* id = nullptr;
    std::shared_ptr<const Error> cause;
  };
  std::shared_ptr<const Rep> rep_;
};

inline bool Is(const Error& err, const ErrorId& target) { return err.Is(target); }

// "context: cause", keeping cause recognisable.
Error Wrap(std::string_view context, const Error& cause);

// A value or an error. Both are [[nodiscard]]: an ignored result is an ignored failure, so a
// deliberate drop is spelled `(void)` with the reason beside it.
template <class T>
class [[nodiscard]] Result : public std::expected<T, Error> {
 public:
  using std::expected<T, Error>::expected;
  Result(const std::expected<T, Error>& e) : std::expected<T, Error>(e) {}  // NOLINT: implicit
  Result(std::expected<T, Error>&& e) : std::expected<T, Error>(std::move(e)) {}  // NOLINT: implicit
};
class [[nodiscard]] Status : public std::expected<void, Error> {
 public:
  using std::expected<void, Error>::expected;
  Status(const std::expected<void, Error>& e) : std::expected<void, Error>(e) {}  // NOLINT: implicit
  Status(std::expected<void, Error>&& e) : std::expected<void, Error>(std::move(e)) {}  // NOLINT: implicit
};

inline Status Ok() { return {}; }
inline std::unexpected<Error> Fail(Error e) { return std::unexpected<Error>(std::move(e)); }
inline std::unexpected<Error> Fail(const ErrorId& id) { return std::unexpected<Error>(Error(id)); }
inline std::unexpected<Error> Fail(std::string msg) { return std::unexpected<Error>(Error(std::move(msg))); }

}  // namespace kwo

// KWO_TRY(expr): evaluates a Result/Status; on error returns it from the enclosing function,
// otherwise yields the value (for Status, nothing). Uses a statement expression (g++ and clang).
#define KWO_TRY(expr)                                                        \
  ({                                                                         \
    auto&& kwo_try_r_ = (expr);                                              \
    if (!kwo_try_r_) return ::std::unexpected<::kwo::Error>(std::move(kwo_try_r_).error()); \
    ::kwo::detail::TakeValue(std::move(kwo_try_r_));                         \
  })

namespace kwo::detail {
template <class T>
T TakeValue(std::expected<T, Error>&& r) { return std::move(*r); }
inline void TakeValue(std::expected<void, Error>&&) {}
}  // namespace kwo::detail
