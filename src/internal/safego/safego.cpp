#include "internal/safego/safego.h"

#include <cxxabi.h>

#include <cstdlib>
#include <memory>
#include <typeinfo>

#if __has_include(<execinfo.h>)
#include <execinfo.h>
#define SAFEGO_HAVE_BACKTRACE 1
#endif

namespace safego {

namespace {

std::string demangle(const char* name) {
  int status = 0;
  std::unique_ptr<char, void (*)(void*)> out(abi::__cxa_demangle(name, nullptr, nullptr, &status), std::free);
  return status == 0 && out ? std::string(out.get()) : std::string(name);
}

}  // namespace

std::string Describe(std::exception_ptr fault) {
  if (!fault) return "unknown fault";
  try {
    std::rethrow_exception(fault);
  } catch (const std::exception& e) {
    return e.what();
  } catch (...) {
    const std::type_info* type = abi::__cxa_current_exception_type();
    return type != nullptr ? demangle(type->name()) : "unknown fault";
  }
}

std::string StackTrace() {
#ifdef SAFEGO_HAVE_BACKTRACE
  void* frames[64];
  int n = backtrace(frames, 64);
  std::unique_ptr<char*, void (*)(void*)> names(backtrace_symbols(frames, n), std::free);
  if (!names) return "(stack trace unavailable)";
  std::string out;
  for (int i = 1; i < n; ++i) {  // frame 0 is this function
    if (!out.empty()) out += '\n';
    out += names.get()[i];
  }
  return out;
#else
  return "(stack trace unavailable)";
#endif
}

}  // namespace safego
