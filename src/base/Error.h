#pragma once

#include <expected>
#include <memory>
#include <string>
#include <string_view>

namespace ambrel {

// Whose number an error carries beside its message.
enum class ErrorSystem : unsigned char {
  None,
  Errno,  // the C library's errno
  MySql,  // a MySQL server or client error number
};

// A failure as a value: the full message of the chain and, when this error wraps another,
// that inner error as its cause. An error that a foreign system reported keeps that system's
// number, so that callers decide on the number and never read it back out of the text.
struct Error {
  std::string Message;
  std::shared_ptr<const Error> Cause;
  ErrorSystem System = ErrorSystem::None;
  int Code = 0;
};

template <typename T>
using Result = std::expected<T, Error>;

// Result of an operation that yields nothing but may fail.
using Status = Result<void>;

[[nodiscard]] Error makeError(std::string message);

// An error that carries `code` of `system` beside `message`.
[[nodiscard]] Error makeCodedError(ErrorSystem system, int code, std::string message);

// Returns an error whose message is "context: inner message" and whose cause is `inner`.
[[nodiscard]] Error wrapError(Error inner, std::string_view context);

// The innermost error of a chain.
[[nodiscard]] const Error& rootCause(const Error& error);

// The code of `system` that the chain carries, from the innermost error that has one; 0 when
// none does.
[[nodiscard]] int errorCode(const Error& error, ErrorSystem system);

}  // namespace ambrel
