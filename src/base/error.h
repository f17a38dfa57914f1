// Error values: an English message, an optional wrapped cause and, for named errors, an identity.
#pragma once

#include <cstdint>
#include <expected>
#include <iosfwd>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace kwo {

// A named error. Declare one per named error as `inline const ErrorId ErrFoo{"text"};` and
// compare with Is(err, ErrFoo): identity is the sentinel's address, never its text.
struct ErrorId {
  const char* text;
};

// What kind of refusal an error is, so that a caller (a peer connection deciding whether to
// punish its peer, the replay of disconnected transactions deciding what to drop) reads a type
// instead of message text. Set where the refusal is made; an error nobody classified is Internal.
enum class RefusalKind : uint8_t {
  // A failure of this node (store I/O, configuration, a broken invariant): says nothing about the
  // thing offered.
  Internal,
  // Cannot be decoded, breaks a size or shape limit, or is not the body its header commits to
  // (the block of that hash may still be valid). The sender's fault.
  Malformed,
  // Well formed but breaks a consensus rule. Never valid; the sender's fault.
  ConsensusInvalid,
  // Conflicts with this node's chain: spends what the chain has spent, builds on a block this
  // node does not hold, or would move the chain further than it may. The sender may see another
  // chain; not its fault.
  ConflictChain,
  // Conflicts with what the pool holds (the same transaction, a spend of the same key image).
  ConflictPool,
  // Refused by this node's own admission rules (fee rate, cost, activation at its height).
  Policy,
  // Refused or dropped for capacity.
  Resource,
};

// "internal", "malformed", "consensus-invalid", "conflict-chain", "conflict-pool", "policy",
// "resource".
std::string_view RefusalKindName(RefusalKind k);
std::ostream& operator<<(std::ostream& os, RefusalKind k);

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
  // A named error that also wraps cause: a refinement of a broader failure keeps testing as both
  // (Is finds id here and the cause's identity below). msg is the whole text.
  Error(const ErrorId& id, std::string msg, Error cause);

  const std::string& message() const { return rep_->msg; }
  const char* what() const { return rep_->msg.c_str(); }
  const ErrorId* id() const { return rep_->id; }
  // The wrapped cause, or nullptr.
  const Error* cause() const { return rep_->cause ? &*rep_->cause : nullptr; }

  // True when this error or any cause it wraps is the named error.
  bool Is(const ErrorId& target) const;

  // The category set on this error itself (not on its causes); see KindOf.
  std::optional<RefusalKind> kind() const { return rep_->kind; }
  // The same error (message, identity, cause) carrying category k. Wrapping keeps it: KindOf
  // finds it through any number of wrappers.
  Error WithKind(RefusalKind k) const;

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
    std::optional<RefusalKind> kind;
  };
  std::shared_ptr<const Rep> rep_;
};
// Copying an error copies one shared pointer, whatever it carries.
static_assert(sizeof(Error) == sizeof(std::shared_ptr<int>));

inline bool Is(const Error& err, const ErrorId& target) { return err.Is(target); }

// The category of err: the first one set walking from err through the causes it wraps (so an
// outer layer that classifies overrides what it wraps), Internal when none is set.
RefusalKind KindOf(const Error& err);
// Whether err or any cause it wraps carries a category.
bool HasKind(const Error& err);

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
// A refusal of category kind: `return Refuse(RefusalKind::Malformed, ErrFoo);`.
inline std::unexpected<Error> Refuse(RefusalKind kind, const Error& e) { return Fail(e.WithKind(kind)); }
inline std::unexpected<Error> Refuse(RefusalKind kind, const ErrorId& id) { return Fail(Error(id).WithKind(kind)); }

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
