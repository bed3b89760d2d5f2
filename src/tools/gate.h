// The destructive-call gate: every call of a destructive tool that passed the
// checks of CallTool ends here. A dry run goes to the handler; otherwise the
// call executes only with a valid confirmation token or an approved
// elicitation bound to exactly these arguments and this planned middleware
// call, and every other call gets a preview with a new token or a prompt. A
// plan with blocking reasons is refused before a token is issued and again at
// execution. Keeps no state of its own; tokens live in the registry's store.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/core/errors.h"
#include "internal/core/json.h"
#include "tools/registry.h"

namespace tools {

// What the gate knows about one destructive call.
struct Registry::gateCall {
  const std::string& name;
  const entry& tool;
  core::Json execArgs;  // the arguments without confirmation_token and dry_run
  Digest argsHash{};
  std::optional<writePlan> plan;
  Digest planHash = kZeroDigest;
  bool legacyConfirm = false;
  elicitSink* sink = nullptr;  // present when the call came through CallToolElicit

  bool supportsForm() const { return sink != nullptr && sink->e.supportsForm; }
  const writePlan* planPtr() const { return plan ? &*plan : nullptr; }
};

// The blocking reasons of a dry-run reply: the texts of its blocked list,
// then its warnings that begin with "BLOCKED:" without that prefix; trimmed,
// each once. None for a text that is not such an object.
std::vector<std::string> blockedReasons(std::string_view replyText);
std::vector<std::string> blockedReasonsOf(const core::Json& reply);

// The refusal of require-human-confirm mode for a client without form
// elicitation.
core::Error requireHumanConfirmError(std::string_view name);

// A reply text as a JSON value: the document when it is valid JSON (member
// order kept), else the text itself.
core::Json previewValue(std::string_view text);
// A reply as a value: its own value, or previewValue of its text.
core::Json replyValue(const mcp::Reply& reply);

}  // namespace tools
