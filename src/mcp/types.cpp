#include "mcp/types.h"

namespace mcp {

core::Json ToJson(const Tool& tool) {
  core::Json j = core::Json::object();
  j["name"] = tool.name;
  j["description"] = tool.description;
  j["inputSchema"] = tool.inputSchema;
  if (tool.annotations) {
    core::Json a = core::Json::object();
    a["readOnlyHint"] = tool.annotations->readOnlyHint;
    a["destructiveHint"] = tool.annotations->destructiveHint;
    a["idempotentHint"] = tool.annotations->idempotentHint;
    a["openWorldHint"] = tool.annotations->openWorldHint;
    j["annotations"] = std::move(a);
  }
  return j;
}

}  // namespace mcp
