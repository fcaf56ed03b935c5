#pragma once

#include <memory>
#include <string>
#include <string_view>

namespace qm {

// An error value: a message and the chain of causes beneath it. A user-facing error is a
// whole sentence; a low-level cause is a short lower-case phrase. `text()` shows the whole
// chain as "outer: cause: cause".
class Error {
 public:
  explicit Error(std::string message) : message_(std::move(message)) {}
  Error(std::string message, Error cause)
      : message_(std::move(message)), cause_(std::make_shared<const Error>(std::move(cause))) {}

  const std::string& message() const noexcept { return message_; }
  // The next error down the chain, or nullptr at its end.
  const Error* cause() const noexcept { return cause_.get(); }
  // The innermost error of the chain (this one when it has no cause).
  const Error& root() const noexcept;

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
};

}  // namespace qm
