// The fixture files built into the simulator (sim/fixtures/*.json), each a
// JSON object from method name to result. Generated at build time.
#pragma once

#include <string_view>
#include <utility>
#include <vector>

namespace sim {

// (file name, file text) pairs in file-name order.
const std::vector<std::pair<std::string_view, std::string_view>>& BuiltinFixtureFiles();

}  // namespace sim
