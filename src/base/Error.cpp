/*
 * Builds errors as values and walks their chain of causes, from the outermost error inwards.
 */
#include "base/Error.h"

#include <utility>

namespace ambrel {

Error makeError(std::string message) {
  return Error{std::move(message), nullptr};
}

Error makeCodedError(ErrorSystem system, int code, std::string message) {
  return Error{std::move(message), nullptr, system, code};
}

Error wrapError(Error inner, std::string_view context) {
  std::string message;
  message.reserve(context.size() + 2 + inner.Message.size());
  message.append(context).append(": ").append(inner.Message);
  // The text is copied out above, before `inner` is moved into the shared cause.
  return Error{std::move(message), std::make_shared<const Error>(std::move(inner))};
}

const Error& rootCause(const Error& error) {
  const Error* e = &error;
  while (e->Cause)
    e = e->Cause.get();
  return *e;
}

int errorCode(const Error& error, ErrorSystem system) {
  int code = 0;
  for (const Error* e = &error; e != nullptr; e = e->Cause.get()) {
    // Goes on after a match, so a deeper error's code replaces an outer one.
    if (e->System == system)
      code = e->Code;
  }
  return code;
}

}  // namespace ambrel
