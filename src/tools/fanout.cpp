#include "tools/fanout.h"

#include <fmt/format.h>

#include <algorithm>

namespace tools {

FanOut boundFanOut(size_t total, std::string_view what) {
  FanOut out;
  out.kept = std::min(total, kMaxFanOutItems);
  // The wording of every list cut to a bound (virtual machines, pools, ...).
  if (out.kept < total) out.note = fmt::format("Showing {} of {} {} (limited)", out.kept, total, what);
  return out;
}

}  // namespace tools
