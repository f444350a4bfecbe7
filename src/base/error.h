// Error is the value every fallible operation returns: empty means success,
// otherwise a message, an optional wrapped cause and an identity. Sentinel errors
// are constants created once with Error::New; Is() finds them through any depth of
// wrapping. Result<T> carries either a value or an Error.
//
// Error is immutable and cheap to copy (one shared pointer); copies may be used
// from any thread.
#pragma once

#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

namespace zelvora {

class Error {
 public:
  // The empty error: success.
  Error() = default;

  // A fresh error with its own identity. Sentinels are made this way once and
  // compared by identity afterwards.
  static Error New(std::string text);

  // "context: cause" — the usual "%s: %w" wrapping. Wrapping an empty error
  // gives an empty error.
  static Error Wrap(std::string_view context, const Error& cause);

  // An error whose whole text is given (the caller has already formatted the
  // cause's text into it, e.g. "x (%s): %w") and whose chain continues at cause.
  // Wrapping an empty cause gives a plain error with the text.
  static Error WithCause(std::string text, const Error& cause);

  bool ok() const { return rep_ == nullptr; }
  // True when this holds a failure, so that `if (err)` reads as in Go.
  explicit operator bool() const { return rep_ != nullptr; }

  // The full text; empty for success.
  const std::string& text() const;
  // The wrapped cause, or the empty error.
  Error cause() const;

  // True when this error or any error it wraps is `target` (same identity).
  bool Is(const Error& target) const;

 private:
  struct Rep {
    std::string text;
    std::shared_ptr<const Rep> cause;
  };
  explicit Error(std::shared_ptr<const Rep> rep) : rep_(std::move(rep)) {}
  std::shared_ptr<const Rep> rep_;
};

inline bool Is(const Error& err, const Error& target) { return err.Is(target); }

template <typename T>
using Result = std::expected<T, Error>;

// Shorthand for returning a failure from a function that returns Result<T>.
inline std::unexpected<Error> Fail(Error err) { return std::unexpected<Error>(std::move(err)); }

}  // namespace zelvora
