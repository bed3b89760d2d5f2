#include "internal/safego/safego.h"

#include <cxxabi.h>

#include <cstdlib>
#include <memory>
#include <typeinfo>

// Where the platform has no execinfo.h, StackTrace gives a fixed note instead of frames.
#if __has_include(<execinfo.h>)
#include <execinfo.h>
#define SAFEGO_HAVE_BACKTRACE 1
#endif

namespace safego {

namespace {

// The readable form of a mangled type name, or the mangled name when the ABI cannot demangle it.
// __cxa_demangle allocates its result with malloc, hence the free deleter.
std::string demangle(const char* name) {
  int status = 0;
  std::unique_ptr<char, void (*)(void*)> out(abi::__cxa_demangle(name, nullptr, nullptr, &status), std::free);
  return status == 0 && out ? std::string(out.get()) : std::string(name);
}

}  // namespace

std::string Describe(std::exception_ptr fault) {
  if (!fault) return "unknown fault";
  try {
    // Rethrowing is the only portable way to see what an exception_ptr holds.
    std::rethrow_exception(fault);
  } catch (const std::exception& e) {
    return e.what();
  } catch (...) {
    // Not a std::exception: its content has no general text form and could hold anything, so only its type
    // is named.
    const std::type_info* type = abi::__cxa_current_exception_type();
    return type != nullptr ? demangle(type->name()) : "unknown fault";
  }
}

std::string StackTrace() {
#ifdef SAFEGO_HAVE_BACKTRACE
  // A fixed array keeps the trace free of heap use; frames past 64 (the outermost ones) are dropped.
  void* frames[64];
  int n = backtrace(frames, 64);
  // backtrace_symbols returns one malloc'd block holding the array and all its strings: one free releases it.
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
