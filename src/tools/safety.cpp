#include "tools/safety.h"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <algorithm>
#include <stdexcept>

#include "internal/core/errors.h"
#include "internal/core/text.h"
#include "tools/registry.h"

namespace tools {

namespace {

constexpr std::string_view kReadOnlyPrefix =
    "**READ-ONLY MODE: only dry runs are allowed.** Call with dry_run=true to preview; any other "
    "call is refused and nothing is executed. ";

}  // namespace

const std::string_view kDestructiveDescriptionSuffix =
    " **DESTRUCTIVE: requires confirmation.** If the client supports MCP elicitation, the server "
    "asks the user to approve a short preview in the client and executes only if they accept. "
    "Otherwise it changes nothing and returns a preview plus a single-use confirmation_token, valid "
    "for 5 minutes and only for these exact arguments; after explicit approval, call again with the "
    "same arguments plus confirmation_token.";

Safety Registry::safetyOf(std::string_view name) const {
  const entry* e = find(name);
  // An unknown tool or a class left at 0 counts as destructive: forgetting to
  // classify a tool must make it safer, not looser.
  if (e == nullptr || static_cast<int>(e->record.safety.access) == 0) return Safety{};
  return e->record.safety;
}

core::Json confirmationTokenProperty() {
  core::Json p = core::Json::object();
  p["type"] = "string";
  p["description"] =
      "Required to execute. Omit it first: the server returns a preview and a confirmation_token "
      "and changes nothing. After the user has explicitly approved the preview, repeat the call "
      "with exactly the same arguments plus this token. Single use, valid for 5 minutes.";
  return p;
}

std::vector<std::string> ParseToolList(std::string_view text) {
  std::vector<std::string> names;
  size_t start = 0;
  // <=: the name after the last comma is read even when it is empty.
  while (start <= text.size()) {
    size_t comma = text.find(',', start);
    if (comma == std::string_view::npos) comma = text.size();
    std::string_view piece = core::TrimSpace(text.substr(start, comma - start));
    if (!piece.empty()) names.emplace_back(piece);
    start = comma + 1;
  }
  return names;
}

void validateSafetyBooleans(std::string_view name, const core::Json& args) {
  if (!args.is_object()) return;
  // Checked before the schema and before any step: a step reads these with
  // isTrue, so a text "true" would count as false and turn a dry run into a real
  // call.
  for (const char* key : {"dry_run", "confirm"}) {
    auto it = args.find(key);
    if (it != args.end() && !it->is_boolean()) {
      throw core::Error(fmt::format(
          "invalid arguments for tool {}: {} must be a JSON boolean (true or false); nothing was executed", name, key));
    }
  }
}

bool hasParam(const core::Json& schema, std::string_view key) {
  if (!schema.is_object()) return false;
  auto props = schema.find("properties");
  return props != schema.end() && props->is_object() && props->contains(key);
}

mcp::Tool readOnlyDryRunDefinition(const std::string& name, const std::string& description,
                                   const core::Json& inputSchema,
                                   const std::optional<mcp::ToolAnnotations>& /*annotations*/) {
  // A copy: the registered definition stays as it is for the normal listing.
  core::Json schema = inputSchema.is_object() ? inputSchema : core::Json::object();
  core::Json props = core::Json::object();
  if (auto it = schema.find("properties"); it != schema.end() && it->is_object()) props = *it;
  // Nothing can be confirmed in read-only mode.
  props.erase("confirm");
  props.erase("confirmation_token");
  core::Json dryRun = core::Json::object();
  dryRun["type"] = "boolean";
  // const true lets the schema itself tell the client that a real call is
  // refused.
  dryRun["const"] = true;
  dryRun["description"] =
      "Must be true: the server is in read-only mode and only previews the change without executing it.";
  props["dry_run"] = std::move(dryRun);
  schema["properties"] = std::move(props);

  // dry_run is listed once, also when the registered schema requires it already.
  core::Json required = core::Json::array();
  bool hasDryRun = false;
  if (auto it = schema.find("required"); it != schema.end() && it->is_array()) {
    for (const auto& v : *it) {
      // A required list holds names only; anything else is dropped.
      if (!v.is_string()) continue;
      if (v == "dry_run") hasDryRun = true;
      required.push_back(v);
    }
  }
  if (!hasDryRun) required.push_back("dry_run");
  schema["required"] = std::move(required);

  std::string_view desc = description;
  // The destructive suffix promises execution after confirmation, which this
  // mode never allows; it gives way to the read-only prefix.
  if (desc.size() >= kDestructiveDescriptionSuffix.size() && desc.ends_with(kDestructiveDescriptionSuffix)) {
    desc.remove_suffix(kDestructiveDescriptionSuffix.size());
  }

  mcp::Tool tool;
  tool.name = name;
  tool.description = std::string(kReadOnlyPrefix) + std::string(desc);
  tool.inputSchema = std::move(schema);
  // In this mode the call changes nothing, so it is listed as a read.
  tool.annotations = mcp::ToolAnnotations{
      .readOnlyHint = true, .destructiveHint = false, .idempotentHint = true, .openWorldHint = false};
  return tool;
}

namespace {

std::string joinSorted(std::vector<std::string> names) {
  std::sort(names.begin(), names.end());
  return fmt::format("{}", fmt::join(names, ", "));
}

}  // namespace

bool Registry::readOnlyHides(std::string_view name) const {
  const entry* e = find(name);
  return safetyOf(name).access != Access::kRead && (e == nullptr || !e->record.dryRunInReadOnly);
}

void Registry::SetPolicy(bool readOnly, const std::vector<std::string>& allow, const std::vector<std::string>& deny,
                         bool requireHumanConfirm) {
  std::vector<std::string> unknown;
  std::vector<std::string> writeTools;
  std::set<std::string, std::less<>> allowSet;
  std::set<std::string, std::less<>> denySet;
  // Every name is checked before any error, so one refusal lists every problem.
  for (const auto& name : allow) {
    if (!HasTool(name)) {
      unknown.push_back(name);
    } else if (readOnly && readOnlyHides(name)) {
      writeTools.push_back(name);
    }
    allowSet.insert(name);
  }
  for (const auto& name : deny) {
    if (!HasTool(name)) unknown.push_back(name);
    denySet.insert(name);
  }
  if (!unknown.empty()) {
    throw core::Error(fmt::format("unknown tool name(s) in tool list: {}", joinSorted(std::move(unknown))));
  }
  if (!writeTools.empty()) {
    throw core::Error(fmt::format("--allow-tools lists write tool(s) {}, which --read-only disables",
                                  joinSorted(std::move(writeTools))));
  }
  // Installed only after every check passed: a refused policy changes nothing.
  readOnly_ = readOnly;
  deny_ = std::move(denySet);
  requireHumanConfirm_ = requireHumanConfirm;
  // An empty allow list means every tool, not none.
  if (allowSet.empty()) {
    allow_.reset();
  } else {
    allow_ = std::move(allowSet);
  }
}

std::optional<std::string> Registry::policyRefusal(std::string_view name) const {
  // Read-only mode first, then the allow list, then the deny list: the message
  // names the first rule that hides the tool.
  if (readOnly_ && readOnlyHides(name)) {
    return fmt::format(
        "tool {} is disabled: the server is running in read-only mode (--read-only / VELMORA_MCP_READ_ONLY)", name);
  }
  if (allow_ && allow_->find(name) == allow_->end()) {
    return fmt::format("tool {} is disabled: it is not in --allow-tools / VELMORA_MCP_ALLOW_TOOLS", name);
  }
  if (deny_.find(name) != deny_.end()) {
    return fmt::format("tool {} is disabled by --deny-tools / VELMORA_MCP_DENY_TOOLS", name);
  }
  return std::nullopt;
}

void Registry::checkPolicy(std::string_view name) const {
  if (std::optional<std::string> refusal = policyRefusal(name)) throw core::Error(std::move(*refusal));
}

void Registry::checkReadOnlyDryRun(const ToolRecord& record, const core::Json& args) const {
  const std::string& name = record.name;
  if (!readOnly_ || !record.dryRunInReadOnly) return;
  auto it = args.is_object() ? args.find("dry_run") : args.end();
  // Only dry_run true passes; a missing one is refused like false.
  if (args.is_object() && it != args.end() && *it == true) return;
  throw core::Error(fmt::format(
      "tool {0} was NOT executed: the server is running in read-only mode (--read-only / VELMORA_MCP_READ_ONLY), "
      "which allows only dry runs of {0}; call it with dry_run=true to preview the change",
      name));
}

void Registry::applySafety() {
  for (auto& [name, tool] : tools_) {
    const Safety s = safetyOf(name);
    mcp::Tool& def = tool.definition;
    def.annotations = mcp::ToolAnnotations{
        .readOnlyHint = s.access == Access::kRead,
        // overwrites marks a write tool destructive for the client; the gate goes by
        // the class alone.
        .destructiveHint = s.overwrites || s.access == Access::kDestructive,
        // A read changes nothing, so repeating it cannot either.
        .idempotentHint = s.idempotent || s.access == Access::kRead,
        // Every tool acts on this one appliance, a closed world.
        .openWorldHint = false,
    };
    if (s.access == Access::kDestructive) {
      // The framework adds the token property and the suffix in this one place; the
      // families declare neither.
      if (!def.inputSchema.is_object()) def.inputSchema = core::Json::object();
      core::Json& props = def.inputSchema["properties"];
      if (!props.is_object()) props = core::Json::object();
      props["confirmation_token"] = confirmationTokenProperty();
      def.description += kDestructiveDescriptionSuffix;
    }
  }
  // A destructive plan without an execute step would preview a change it can
  // never make; start-up stops on it.
}

}  // namespace tools
