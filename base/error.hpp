#pragma once

#include <expected>
#include <memory>
#include <string>
#include <system_error>

namespace base {

// A failure travelling as a value. It carries a fixed message and, when it
// wraps another failure, that cause: text() reads "message: cause", and is()
// lets callers test for a condition anywhere in the chain (a time-out, a
// closed socket) without parsing text.
class Error {
 public:
  explicit Error(std::string message, std::error_code code = {});

  // "message: <cause's text>", keeping the cause testable.
  static Error wrap(std::string message, Error cause);
  // An operating-system failure, e.g. from errno or an Asio error code.
  static Error system(std::error_code code);
  static Error fromErrno(int errnum);

  [[nodiscard]] std::string text() const;
  [[nodiscard]] const std::string& message() const { return message_; }
  [[nodiscard]] std::error_code code() const { return code_; }
  [[nodiscard]] const Error* cause() const { return cause_.get(); }

  // True when this failure or any failure it wraps carries a code equal to
  // (or, for error conditions, equivalent to) the given one.
  [[nodiscard]] bool is(std::error_code code) const;
  [[nodiscard]] bool is(std::errc condition) const;

 private:
  std::string message_;
  std::error_code code_;
  std::shared_ptr<const Error> cause_;
};

template <class T>
using Result = std::expected<T, Error>;
using Status = std::expected<void, Error>;

inline std::unexpected<Error> fail(std::string message, std::error_code code = {}) {
  return std::unexpected(Error(std::move(message), code));
}
inline std::unexpected<Error> fail(Error error) { return std::unexpected(std::move(error)); }

}  // namespace base
