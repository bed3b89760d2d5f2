// The bound on a read tool's fan-out: a tool that makes one middleware call
// per item a listing returns (an interface, a disk, a UPS voltage line, an
// ARC graph, a pool) asks for at most kMaxFanOutItems of them, the first in
// the order it already walks them, and says in a note how many it left out.
// A listing within the bound is used whole. Stateless and thread-safe; makes
// no call.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace tools {

// Far more items of one kind than an appliance has in normal use, yet few
// enough calls for a tool call to stay short: one reporting query takes
// about 0.7 ms on a local appliance, so 64 take some 45 ms where an
// appliance listing 10,000 interfaces took 6 to 8 s.
inline constexpr size_t kMaxFanOutItems = 64;

struct FanOut {
  size_t kept = 0;   // how many of the listed items to ask for: the first ones
  std::string note;  // "Showing 64 of 10000 interfaces (limited)"; empty when none is left out
};
// The bound applied to a listing of total items named what ("interfaces").
FanOut boundFanOut(size_t total, std::string_view what);

}  // namespace tools
