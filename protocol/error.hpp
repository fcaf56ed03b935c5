#pragma once

#include <memory>
#include <string>
#include <string_view>

namespace qm {

// A kind of failure that a caller recognises whatever the text says; kinds are compared by
// address, so each is one named constant.
struct ErrorKind {
  const char* name;
};

// An error value: a message and the chain of causes beneath it. A user-facing error is a
// whole sentence; a low-level cause is a short lower-case phrase. `text()` shows the whole
// chain as "outer: cause: cause".
class Error {
 public:
  explicit Error(std::string message) : message_(std::move(message)) {}
  Error(std::string message, Error cause)
      : message_(std::move(message)), cause_(std::make_shared<const Error>(std::move(cause))) {}
  Error(std::string message, const ErrorKind& kind) : message_(std::move(message)), kind_(&kind) {}

  const std::string& message() const noexcept { return message_; }
  // The next error down the chain, or nullptr at its end.
  const Error* cause() const noexcept { return cause_.get(); }
  // The innermost error of the chain (this one when it has no cause).
  const Error& root() const noexcept;
  // Whether this error or one of its causes is of `kind`.
  bool is(const ErrorKind& kind) const noexcept;

  std::string text() const;

  // This error as the cause of a new outer one.
  Error context(std::string outer) const& { return Error(std::move(outer), *this); }
  Error context(std::string outer) && { return Error(std::move(outer), std::move(*this)); }

  // "what: <the system's text for errno>".
  static Error from_errno(std::string_view what, int errnum);
  // Same, with the current errno.
  static Error from_errno(std::string_view what);

  friend bool operator==(const Error& a, const Error& b) { return a.text() == b.text(); }

 private:
  std::string message_;
  // Causes never change once made, so copies of an error share them.
  std::shared_ptr<const Error> cause_;
  const ErrorKind* kind_ = nullptr;
};

}  // namespace qm
