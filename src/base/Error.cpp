#include "base/Error.h"

#include <utility>

namespace ambrel {

Error makeError(std::string message) {
  return Error{std::move(message), nullptr};
}

Error wrapError(Error inner, std::string_view context) {
  std::string message;
  message.reserve(context.size() + 2 + inner.Message.size());
  message.append(context).append(": ").append(inner.Message);
  return Error{std::move(message), std::make_shared<const Error>(std::move(inner))};
}

const Error& rootCause(const Error& error) {
  const Error* e = &error;
  while (e->Cause)
    e = e->Cause.get();
  return *e;
}

}  // namespace ambrel
