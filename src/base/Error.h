#pragma once

#include <expected>
#include <memory>
#include <string>
#include <string_view>

namespace ambrel {

// A failure as a value: the full message of the chain and, when this error wraps another,
// that inner error as its cause.
struct Error {
  std::string Message;
  std::shared_ptr<const Error> Cause;
};

template <typename T>
using Result = std::expected<T, Error>;

// Result of an operation that yields nothing but may fail.
using Status = Result<void>;

[[nodiscard]] Error makeError(std::string message);

// Returns an error whose message is "context: inner message" and whose cause is `inner`.
[[nodiscard]] Error wrapError(Error inner, std::string_view context);

// The innermost error of a chain.
[[nodiscard]] const Error& rootCause(const Error& error);

}  // namespace ambrel
