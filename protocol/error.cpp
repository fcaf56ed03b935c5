/*
 * Walks the chain of causes from the outer error inwards, and builds a two-link chain from a
 * system error number.
 */
#include "protocol/error.hpp"

#include <cerrno>
#include <cstring>

namespace qm {

const Error& Error::root() const noexcept {
  const Error* e = this;
  while (e->cause_) e = e->cause_.get();
  return *e;
}

bool Error::is(const ErrorKind& kind) const noexcept {
  for (const Error* e = this; e != nullptr; e = e->cause_.get()) {
    // Compares addresses, so two kinds with the same name stay distinct.
    if (e->kind_ == &kind) return true;
  }
  return false;
}

std::string Error::text() const {
  std::string out = message_;
  for (const Error* e = cause_.get(); e != nullptr; e = e->cause_.get()) {
    out += ": ";
    out += e->message_;
  }
  return out;
}

Error Error::from_errno(std::string_view what, int errnum) {
  char buffer[256];
  // The GNU strerror_r returns the text, which may or may not live in the buffer.
  const char* text = strerror_r(errnum, buffer, sizeof buffer);
  return Error(std::string(what), Error(text));
}

Error Error::from_errno(std::string_view what) {
  // errno is read as an argument, before building the strings could change it.
  return from_errno(what, errno);
}

}  // namespace qm
