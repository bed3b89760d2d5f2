// Building blocks of tool input schemas. Every schema the tools declare is
// an object schema whose keys are written in byte order, like a decoded map,
// so the listing shows the same bytes whatever order the code builds them in.
// Pure functions; thread-safe.
#pragma once

#include <string>
#include <vector>

#include "internal/core/json.h"

namespace tools {

// {"type": type, "description": description}; callers add bounds, enums and
// defaults to the result.
core::Json prop(std::string type, std::string description);
// {"type": "object", "properties": properties[, "required": required]} with
// every object's keys in byte order.
core::Json objectSchema(core::Json properties, std::vector<std::string> required = {});

}  // namespace tools
