#pragma once
// The program's one error type and the Result that carries a value or an Error.
// Failures are values: every operation returns Result<T>; nothing throws across modules.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <type_traits>
#include <utility>
#include <variant>

namespace korvel {

// Order matters: it is the kind number of the exit-code table.
enum class ErrorKind : std::uint8_t {
  NotImplemented = 0,
  GateFailed,
  InvalidInput,
  SyncConflict,
  RequiredCheckFailed,
  ChecksUnsettled,
  PushRejected,
  HostPrerequisiteMissing,
  PushedMergePathUnverified,
  PublicationCancelled,
  PoolExhausted,
};

// What a caller may need to tell apart beyond the kind. It never changes the error's text or exit code.
enum class ErrorCause : std::uint8_t {
  Unspecified = 0,
  BoundaryRefused,     // the public boundary refused the output, or could not check it
  HostAccessRefused,   // the host refused the credential access to what was asked
  CheckRollupRefused,  // the host refused a personal access token the check rollup (an access refusal too)
  ReplyParentMissing,  // the host found no thread to hang a threaded reply on (its target is itself a reply)
};

class Error {
 public:
  static Error NotImplemented(std::string what) { return Error(ErrorKind::NotImplemented, std::move(what)); }
  static Error GateFailed(std::string m) { return Error(ErrorKind::GateFailed, std::move(m)); }
  static Error InvalidInput(std::string m) { return Error(ErrorKind::InvalidInput, std::move(m)); }
  // Invalid input that also names the thing refused; prints exactly like InvalidInput.
  static Error InvalidInputNaming(std::string m, std::string name) {
    Error e(ErrorKind::InvalidInput, std::move(m));
    e.name_ = std::move(name);
    return e;
  }
  static Error SyncConflict(std::string m) { return Error(ErrorKind::SyncConflict, std::move(m)); }
  static Error RequiredCheckFailed(std::string m) { return Error(ErrorKind::RequiredCheckFailed, std::move(m)); }
  static Error ChecksUnsettled(std::string m) { return Error(ErrorKind::ChecksUnsettled, std::move(m)); }
  static Error PushRejected(std::string m) { return Error(ErrorKind::PushRejected, std::move(m)); }
  static Error HostPrerequisiteMissing(std::string m) { return Error(ErrorKind::HostPrerequisiteMissing, std::move(m)); }
  static Error PushedMergePathUnverified(std::string m) { return Error(ErrorKind::PushedMergePathUnverified, std::move(m)); }
  static Error PublicationCancelled(std::string m) { return Error(ErrorKind::PublicationCancelled, std::move(m)); }
  static Error PoolExhausted(std::string m) { return Error(ErrorKind::PoolExhausted, std::move(m)); }

  Error(ErrorKind kind, std::string message) : kind_(kind), message_(std::move(message)) {}

  ErrorKind kind() const { return kind_; }
  const std::string& message() const { return message_; }
  // Set only for the naming form of invalid input.
  const std::optional<std::string>& name() const { return name_; }
  bool is_naming() const { return name_.has_value(); }
  ErrorCause cause() const { return cause_; }
  Error with_cause(ErrorCause cause) && {
    cause_ = cause;
    return std::move(*this);
  }

  // The error's text: the kind's prefix and the message (no line feed).
  std::string fmt() const;
  int exit_code() const;

  // The cause is a tag for callers, not part of what the error says.
  friend bool operator==(const Error& a, const Error& b) {
    return a.kind_ == b.kind_ && a.message_ == b.message_ && a.name_ == b.name_;
  }

 private:
  ErrorKind kind_;
  std::string message_;
  std::optional<std::string> name_;
  ErrorCause cause_ = ErrorCause::Unspecified;
};

std::string_view kind_prefix(ErrorKind kind);
int exit_code_of(ErrorKind kind);

namespace error {
// "cannot {operation} {path}: {failure}" as invalid input.
Error io_error(std::string_view operation, std::string_view path, const std::error_code& failure);
Error io_error_errno(std::string_view operation, std::string_view path, int err);
Error io_error_owned(std::string_view path, std::string_view operation, std::string_view reason);
// The operating system's description of an errno value ("No such file or directory (os error 2)").
std::string os_error_text(int err);
}  // namespace error

// Outcome<T, E>: a value or an error of type E; StatusOf<E>: success or such an error. The
// readers carry their own errors in them; Result is the pair whose error is the program's Error.
template <class T, class E>
class [[nodiscard]] Outcome {
 public:
  Outcome(const T& v) : v_(std::in_place_index<0>, v) {}
  Outcome(T&& v) : v_(std::in_place_index<0>, std::move(v)) {}
  Outcome(E e) : v_(std::in_place_index<1>, std::move(e)) {}
  bool ok() const { return v_.index() == 0; }
  explicit operator bool() const { return ok(); }
  T& value() & { return std::get<0>(v_); }
  const T& value() const& { return std::get<0>(v_); }
  T&& value() && { return std::get<0>(std::move(v_)); }
  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }
  E& error() & { return std::get<1>(v_); }
  const E& error() const& { return std::get<1>(v_); }
  E&& error() && { return std::get<1>(std::move(v_)); }

 protected:
  // The value built in place from what it is constructible from.
  template <class U>
  Outcome(std::in_place_index_t<0>, U&& u) : v_(std::in_place_index<0>, std::forward<U>(u)) {}

 private:
  std::variant<T, E> v_;
};

template <class E>
class [[nodiscard]] StatusOf {
 public:
  StatusOf() = default;
  StatusOf(E e) : e_(std::move(e)) {}
  bool ok() const { return !e_.has_value(); }
  explicit operator bool() const { return ok(); }
  const E& error() const& { return *e_; }
  E&& error() && { return std::move(*e_); }

 protected:
  E& error_ref() { return *e_; }

 private:
  std::optional<E> e_;
};

// Result<T>: a value or an Error.
template <class T>
class [[nodiscard]] Result : public Outcome<T, Error> {
  using Base = Outcome<T, Error>;

 public:
  using value_type = T;
  using Base::Base;
  template <class U, class = std::enable_if_t<std::is_constructible_v<T, U&&> &&
                                              !std::is_same_v<std::decay_t<U>, Error> &&
                                              !std::is_same_v<std::decay_t<U>, Result<T>>>>
  Result(U&& u) : Base(std::in_place_index<0>, std::forward<U>(u)) {}

  using Base::operator*;
  T&& operator*() && { return std::move(*this).value(); }

  template <class U>
  T value_or(U&& fallback) const& { return this->ok() ? this->value() : static_cast<T>(std::forward<U>(fallback)); }
};

template <>
class [[nodiscard]] Result<void> : public StatusOf<Error> {
 public:
  using value_type = void;
  Result() = default;
  Result(Error e) : StatusOf<Error>(std::move(e)) {}
  void value() const {}
  using StatusOf<Error>::error;
  Error& error() & { return error_ref(); }
};

inline Result<void> ok() { return {}; }

}  // namespace korvel

// Propagation helpers. KORVEL_TRY(expr) returns the error of a failed Result;
// KORVEL_TRY_ASSIGN(lhs, expr) also moves the value into lhs (a declaration or a variable).
#define KORVEL_CONCAT_INNER(a, b) a##b
#define KORVEL_CONCAT(a, b) KORVEL_CONCAT_INNER(a, b)
#define KORVEL_TRY(expr)                                         \
  do {                                                           \
    auto&& korvel_try_r_ = (expr);                               \
    if (!korvel_try_r_.ok()) return std::move(korvel_try_r_).error(); \
  } while (0)
#define KORVEL_TRY_ASSIGN_IMPL(tmp, lhs, expr)  \
  auto tmp = (expr);                            \
  if (!tmp.ok()) return std::move(tmp).error(); \
  lhs = std::move(tmp).value()
#define KORVEL_TRY_ASSIGN(lhs, expr) KORVEL_TRY_ASSIGN_IMPL(KORVEL_CONCAT(korvel_try_, __LINE__), lhs, expr)
