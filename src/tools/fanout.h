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
// enough calls for a tool call to stay short: 64 sampled graphs answer in
// about a tenth of a second and make a reply of some 150 KB, where 10,000
// interfaces took seconds and a reply of over 20 MB.
inline constexpr size_t kMaxFanOutItems = 64;

struct FanOut {
  size_t kept = 0;   // how many of the listed items to ask for: the first ones
  std::string note;  // "Showing 64 of 10000 interfaces (limited)"; empty when none is left out
};
// The bound applied to a listing of total items named what ("interfaces").
FanOut boundFanOut(size_t total, std::string_view what);

}  // namespace tools
