/*
 * Assembles tool input schemas as JSON values; objectSchema sorts keys as its last step, so nested
 * properties are covered too.
 */
#include "tools/schema.h"

#include "tools/reply.h"

namespace tools {

core::Json prop(std::string type, std::string description) {
  return {{"type", std::move(type)}, {"description", std::move(description)}};
}

core::Json objectSchema(core::Json properties, std::vector<std::string> required) {
  core::Json schema = {{"type", "object"}, {"properties", std::move(properties)}};
  // With nothing required, the member is left out.
  if (!required.empty()) schema["required"] = std::move(required);
  return sortedKeys(schema);
}

}  // namespace tools
