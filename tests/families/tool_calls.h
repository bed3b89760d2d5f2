// Calling a tool of a registry as the server does, for the family tests:
// the reply text, the reply decoded, or the error text of a call that must
// fail (a call that succeeds fails the test).
#pragma once

#include <gtest/gtest.h>

#include <string>

#include "internal/core/json.h"
#include "tools/registry.h"

namespace familytest {

inline std::string callTool(tools::Registry& registry, const std::string& tool, const core::Json& args) {
  return registry.CallTool(core::Context::Background(), tool, args).Text();
}

inline std::string refusalOf(tools::Registry& registry, const std::string& tool, const core::Json& args) {
  try {
    callTool(registry, tool, args);
  } catch (const core::Error& e) {
    return e.message();
  }
  ADD_FAILURE() << tool << " " << args.dump() << " did not fail";
  return "";
}

}  // namespace familytest
