// The two middleware calls most steps make, each one line: an object
// (callObject) or a list of rows with only the kept members (callRows). A
// failed call throws "callPrefix: cause", a reply of the wrong shape
// "parsePrefix: cause", so a step needs no try block of its own for either.
// Thread-safe; each makes one middleware call (120-second time-out).
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "internal/core/json.h"
#include "tools/output_allowlist.h"
#include "tools/record.h"

namespace tools {

// The reply of method decoded as one object (null: empty).
core::Json callObject(const Env& env, const std::string& method, const core::Json& params, std::string_view callPrefix,
                      std::string_view parsePrefix);
// The reply of method decoded as a list of objects (null: empty), each with
// only the members keep names (all members for an empty keep).
std::vector<core::Json> callRows(const Env& env, const std::string& method, const core::Json& params,
                                 std::string_view callPrefix, std::string_view parsePrefix, FieldList keep = {});

}  // namespace tools
