// Error values, passed up the layers instead of exceptions.
//
// An Error is either empty (success) or carries a message, an optional
// wrapped cause and an optional typed detail. Callers build the message once
// where the facts are known and wrap it on the way up; callers above test the
// kind with Is() (identity, for fixed sentinel errors), As<T>() (a typed
// detail such as a store error answer) or errno().
//
// Errors are immutable and cheap to copy (one shared pointer); safe to pass
// between threads.
//
// Error and Result are [[nodiscard]]: a call whose error is not looked at does
// not compile. Where an error really does not matter, say so with
// IgnoreError() and a comment why, so every dropped error can be found.
#ifndef SHIFTPOST_COMMON_ERROR_H_
#define SHIFTPOST_COMMON_ERROR_H_

#include <fmt/format.h>

#include <memory>
#include <string>
#include <type_traits>
#include <utility>

namespace shiftpost {

// Typed payload of an error, for errors that callers must take apart
// (a store's error answer, the collected errors of a retried call).
class ErrorDetail {
 public:
  virtual ~ErrorDetail() = default;
  // The text of the error this detail describes.
  virtual std::string Message() const = 0;
};

class [[nodiscard]] Error {
 public:
  // Success.
  Error() = default;

  // A new error with a fixed message.
  static Error New(std::string message);

  // A new error whose message is produced by fmt.
  template <typename... Args>
  static Error Format(fmt::format_string<Args...> format, Args&&... args) {
    return New(fmt::format(format, std::forward<Args>(args)...));
  }

  // An error with its own message that keeps `cause` inside, so that Is,
  // As and errno still see it. The message is complete: it is not joined
  // with the cause's text.
  static Error Wrap(std::string message, Error cause);

  // The failure of a system call on a path, worded like "open /x: No such
  // file or directory"; errno() reports `err`.
  static Error FromErrno(std::string_view op, std::string_view path, int err);
  // The same without a path: "op: text".
  static Error FromErrno(std::string_view op, int err);

  // An error whose message and payload come from a typed detail.
  static Error FromDetail(std::shared_ptr<const ErrorDetail> detail);

  bool ok() const { return rep_ == nullptr; }

  // The message; empty for success.
  const std::string& message() const;

  // The wrapped cause; success when there is none.
  Error cause() const;

  // True when this error or any error it wraps is `target` itself (the
  // same value, not an equal message). Success is never matched.
  bool Is(const Error& target) const;

  // The first detail of type T along the chain of causes, or nullptr.
  template <typename T>
  const T* As() const {
    for (const Rep* r = rep_.get(); r != nullptr; r = r->cause.get()) {
      if (auto* d = dynamic_cast<const T*>(r->detail.get())) return d;
    }
    return nullptr;
  }

  // The errno of the first system-call error along the chain, or 0.
  int errno_value() const;

  // True when the chain holds a "no such file or directory" failure.
  bool IsNotExist() const;

  // Drops this error on purpose. For the few places where a failure changes
  // nothing (a best-effort cleanup, an error already reported another way);
  // the caller says why in a comment.
  void IgnoreError() const {}

 private:
  struct Rep {
    std::string message;
    std::shared_ptr<const Rep> cause;
    std::shared_ptr<const ErrorDetail> detail;
    int err = 0;
  };
  explicit Error(std::shared_ptr<const Rep> rep) : rep_(std::move(rep)) {}

  std::shared_ptr<const Rep> rep_;
};

// A value or the error that prevented it. Built from a value (`return v;`),
// from an error (`return err;`), or from both where a call hands back what it
// got before failing (a read that stops at end of file, a response whose
// body held an error).
template <typename T>
struct [[nodiscard]] Result {
  T value{};
  Error err;

  Result() = default;
  Result(Error e) : err(std::move(e)) {}
  template <typename U = T>
  requires(std::is_constructible_v<T, U&&> && !std::is_same_v<std::remove_cvref_t<U>, Error> &&
           !std::is_same_v<std::remove_cvref_t<U>, Result>) explicit(!std::is_convertible_v<U&&, T>) Result(U&& v)
      : value(std::forward<U>(v)) {}
  Result(T v, Error e) : value(std::move(v)), err(std::move(e)) {}

  bool ok() const { return err.ok(); }

  // Drops this result on purpose; see Error::IgnoreError.
  void IgnoreError() const {}
};

}  // namespace shiftpost

// Lets fmt print an Error as its message ("<nil>" for success), the way the
// messages of this program show a wrapped error with "%v".
template <>
struct fmt::formatter<shiftpost::Error> : fmt::formatter<std::string_view> {
  auto format(const shiftpost::Error& e, format_context& ctx) const {
    return fmt::formatter<std::string_view>::format(e.ok() ? std::string_view("<nil>") : std::string_view(e.message()),
                                                    ctx);
  }
};

#endif  // SHIFTPOST_COMMON_ERROR_H_
