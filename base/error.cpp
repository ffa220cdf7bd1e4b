/*
 * Implements base::Error, a failure holding a message, an optional error code and a shared,
 * immutable cause; text() and is() walk that chain from the outermost failure inward until a null
 * cause.
 */
#include "base/error.hpp"

#include <cerrno>

namespace base {

Error::Error(std::string message, std::error_code code)
    : message_(std::move(message)), code_(code) {}

Error Error::wrap(std::string message, Error cause) {
  Error e(std::move(message));
  // Held through a shared pointer to const, so copies of an Error share one cause chain.
  e.cause_ = std::make_shared<const Error>(std::move(cause));
  return e;
}

Error Error::system(std::error_code code) { return Error(code.message(), code); }

Error Error::fromErrno(int errnum) { return system(std::error_code(errnum, std::generic_category())); }

std::string Error::text() const {
  if (!cause_) return message_;
  return message_ + ": " + cause_->text();
}

bool Error::is(std::error_code code) const {
  for (const Error* e = this; e != nullptr; e = e->cause_.get()) {
    // A link without a code is skipped, so wrapping messages never match.
    if (e->code_ && e->code_ == code) return true;
  }
  return false;
}

bool Error::is(std::errc condition) const {
  const auto wanted = std::make_error_condition(condition);
  for (const Error* e = this; e != nullptr; e = e->cause_.get()) {
    if (e->code_ && e->code_ == wanted) return true;
  }
  return false;
}

}  // namespace base
