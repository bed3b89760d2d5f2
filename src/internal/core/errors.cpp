#include "internal/core/errors.h"

namespace core {

Error Error::Sentinel(std::string message) {
  Error e(std::move(message));
  // The tag is the identity: copies share it, and a second sentinel with the
  // same text is still a different sentinel.
  e.tag_ = std::make_shared<const int>(0);
  return e;
}

Error Wrap(std::string_view prefix, const Error& cause) {
  std::string msg(prefix);
  // The cause's text is joined into the message once, so what() never has to
  // walk the chain.
  msg += ": ";
  msg += cause.message();
  return Error(std::move(msg), cause);
}

bool Is(const Error& err, const Error& sentinel) {
  for (const Error* e = &err; e != nullptr; e = e->cause().get()) {
    if (e->SameSentinel(sentinel)) return true;
  }
  return false;
}

Error CurrentError() {
  try {
    // Rethrowing is the only way to learn the type of the exception in flight;
    // outside a catch block there is none and this terminates.
    throw;
  } catch (const Error& e) {
    return e;
    // A library exception keeps its text but loses its type: callers branch only
    // on project errors.
  } catch (const std::exception& e) {
    return Error(e.what());
  } catch (...) {
    return Error("unknown exception");
  }
}

}  // namespace core
