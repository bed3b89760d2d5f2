#include "internal/core/errors.h"

namespace core {

Error Error::Sentinel(std::string message) {
  Error e(std::move(message));
  e.tag_ = std::make_shared<const int>(0);
  return e;
}

Error Wrap(std::string_view prefix, const Error& cause) {
  std::string msg(prefix);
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
    throw;
  } catch (const Error& e) {
    return e;
  } catch (const std::exception& e) {
    return Error(e.what());
  } catch (...) {
    return Error("unknown exception");
  }
}

}  // namespace core
