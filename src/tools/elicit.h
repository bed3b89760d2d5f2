// Human confirmation by MCP form elicitation: the prompt that asks the human
// to approve one destructive call, and the reading of the answer. The gate
// (gate.cpp) decides when to ask; the per-call elicitSink carries the
// client's data in and the prompt out. Prompt texts pass the text redaction.
// Pure functions; thread-safe.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/core/json.h"
#include "tools/plan.h"

namespace tools {

// The prompt text shown to the human: the operation, its target, the plan's
// summary and facts, the warnings and the closing rule; redacted, trimmed.
std::string elicitationMessage(std::string_view name, const core::Json& preview, const writePlan* plan,
                               const core::Json& executionArgs, bool legacyConfirm);

struct targetAndWarnings {
  std::string target;
  std::vector<std::string> warnings;
};
// The Target line and the warnings: the plan's, else the preview value's
// warnings; the target falls back to identity arguments, then to the plan's
// first object parameter.
targetAndWarnings elicitationTargetAndWarnings(const core::Json& preview, const writePlan* plan,
                                               const core::Json& executionArgs);

// The first non-blank text of app_name, id, name, service_type or target,
// trimmed; empty when none.
std::string identityTarget(const core::Json& args);
// identityTarget of the plan's first object parameter that gives one.
std::string identityTargetFromPlan(const writePlan& plan);

}  // namespace tools
