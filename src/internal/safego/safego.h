// Naming a fault caught on a background thread, for its log line. Describe
// gives the what() text of a std::exception (core::Error included) and only
// the type name of anything else that was thrown, never its content. Callers
// that log the text still pass it through their secret scrubbing. Pure
// functions; thread-safe.
#pragma once

#include <exception>
#include <string>

namespace safego {

// The text naming the caught fault; "unknown fault" for a null pointer.
std::string Describe(std::exception_ptr fault);

// The calling thread's stack, one frame a line, for the line after the
// fault's description; a short note where the platform offers none.
std::string StackTrace();

}  // namespace safego
