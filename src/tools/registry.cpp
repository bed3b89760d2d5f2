#include "tools/registry.h"

#include <fmt/format.h>

#include <set>
#include <stdexcept>

#include "internal/core/log.h"
#include "internal/safego/safego.h"
#include "redact/redact.h"
#include "tools/argcheck.h"
#include "tools/members.h"
#include "tools/version.h"
#include "velmora/client.h"

namespace tools {

Registry::Registry(velmora::Client* client, tasks::Manager* manager, confirmationTokens::Clock tokenClock)
    : client_(client), taskManager_(manager), confirmTokens_(std::move(tokenClock)) {}

void Registry::addTool(Tool tool) {
  std::string name = tool.definition.name;
  tools_.insert_or_assign(std::move(name), std::move(tool));
}

void Registry::addRead(mcp::Tool definition, Handler handler) {
  addTool(Tool{.definition = std::move(definition), .handler = std::move(handler), .plan = {}, .execute = {}});
}

std::string runPlanned(const core::Context& ctx, velmora::Caller& client, const core::Json& args, const PlanFunc& plan,
                       const ExecuteFunc& execute) {
  const writePlan p = plan(ctx, client, args);
  blockedReply(&p);
  if (isTrue(args, "dry_run")) return marshalDryRun(p);
  return execute(ctx, client, args, p);
}

void Registry::addPlanned(mcp::Tool definition, PlanFunc plan, ExecuteFunc execute) {
  const Access access = safetyOf(definition.name).access;
  if (access == Access::kRead) throw std::logic_error(definition.name + ": a read tool has no plan");
  Tool tool{.definition = std::move(definition), .handler = {}, .plan = {}, .execute = {}};
  tool.handler = [plan, execute](const core::Context& ctx, velmora::Caller& c, const core::Json& args) {
    return runPlanned(ctx, c, args, plan, execute);
  };
  // Only the gate of a destructive tool plans and executes on its own (and
  // refuses a blocked plan before executing); a write tool's handler above
  // does both.
  if (access == Access::kDestructive) {
    tool.plan = std::move(plan);
    tool.execute = std::move(execute);
  }
  addTool(std::move(tool));
}

void Registry::checkCatalogue(const std::vector<std::string_view>& unbuilt) const {
  // Each entry names a whole family or one tool of a family partly built.
  const std::set<std::string_view> unbuiltNames(unbuilt.begin(), unbuilt.end());
  std::vector<std::string> missing;
  for (const auto& [name, tool] : tools_) {
    if (catalogueRow(name) == nullptr) missing.push_back(name + " (registered without a catalogue row)");
  }
  for (const CatalogueRow& row : catalogue()) {
    if (unbuiltNames.count(row.family) == 0 && unbuiltNames.count(row.name) == 0 && !HasTool(row.name)) {
      missing.push_back(fmt::format("{} (a {} tool in the catalogue, not registered)", row.name, row.family));
    }
  }
  if (!missing.empty()) {
    std::string text = "the tool catalogue and the registrations disagree:";
    for (const auto& m : missing) text += " " + m + ";";
    text.pop_back();
    throw std::logic_error(text);
  }
}

bool Registry::HasTool(std::string_view name) const { return tools_.find(name) != tools_.end(); }

mcp::ToolInfo Registry::FindTool(std::string_view name) const {
  if (!HasTool(name)) return {};
  return mcp::ToolInfo{.exists = true, .inMemory = usesCachedVersionOnly(name)};
}

bool Registry::IsConfirmationToken(std::string_view text) const { return confirmTokens_.live(text); }

velmora::Client& Registry::client() const {
  if (client_ == nullptr) throw std::logic_error("the tool registry has no middleware client");
  return *client_;
}

velmora::Caller& Registry::caller() const { return client(); }

std::vector<mcp::Tool> Registry::ListTools() const {
  std::vector<mcp::Tool> out;
  for (const auto& [name, tool] : tools_) {  // the map is in byte order
    if (policyRefusal(name) || toolHiddenByVersion(name)) continue;
    const mcp::Tool& def = tool.definition;
    if (readOnly_ && isReadOnlyDryRunTool(name)) {
      out.push_back(readOnlyDryRunDefinition(def.name, def.description, def.inputSchema, def.annotations));
    } else {
      out.push_back(def);
    }
  }
  return out;
}

std::string Registry::CallTool(const core::Context& ctx, const std::string& name, const core::Json& args) {
  return callTool(ctx, name, args, nullptr);
}

mcp::ElicitResult Registry::CallToolElicit(const core::Context& ctx, const std::string& name, const core::Json& args,
                                           const mcp::Elicitation& elicitation) {
  elicitSink sink{.e = elicitation, .prompt = std::nullopt};
  std::string text = callTool(ctx, name, args, &sink);
  return mcp::ElicitResult{.text = std::move(text), .prompt = std::move(sink.prompt)};
}

// The program's one catch-all: a fault anywhere in a call (a check, the
// handler, the plan or the execute step) becomes the internal-error text and
// one log line; the registry stays usable. core::Error is an ordinary
// failure and passes through.
std::string Registry::callTool(const core::Context& ctx, const std::string& name, const core::Json& args,
                               elicitSink* sink) {
  try {
    return runChecked(ctx, name, args, sink);
  } catch (const core::Error&) {
    throw;
  } catch (...) {
    std::string description = redact::Text(safego::Describe(std::current_exception()));
    core::Log(fmt::format("tool {} panicked: {}\n{}", name, description, safego::StackTrace()));
    throw core::Error(fmt::format(
        "internal error in tool {}; the operation may not have completed, check the system state before retrying",
        name));
  }
}

std::string Registry::runChecked(const core::Context& ctx, const std::string& name, const core::Json& rawArgs,
                                 elicitSink* sink) {
  auto it = tools_.find(name);
  if (it == tools_.end()) throw core::Error(fmt::format("unknown tool: {}", name));
  const Tool& tool = it->second;
  const core::Json& schema = tool.definition.inputSchema;
  const core::Json args = rawArgs.is_null() ? core::Json::object() : rawArgs;

  checkPolicy(name);
  validateSafetyBooleans(name, args);
  checkReadOnlyDryRun(name, args);
  const bool destructive = safetyOf(name).access == Access::kDestructive;

  // The retired confirm argument of destructive tools executes nothing; it
  // only changes the wording of the preview.
  bool legacyConfirm = false;
  core::Json callArgs;
  if (destructive && args.is_object() && args.contains("confirm") && !hasParam(schema, "confirm")) {
    legacyConfirm = args["confirm"] == true;
    callArgs = withoutKeys(args, {"confirm"});
  } else {
    callArgs = args;
  }

  try {
    validateArgs(name, callArgs, schema);
  } catch (const core::Error& e) {
    if (argumentErrorHint_) throw argumentErrorHint_(name, callArgs, e);
    throw;
  }
  core::Json cleaned = dropNullOptionals(schema, callArgs);
  validateArgValues(name, cleaned, schema);

  if (std::optional<core::Error> err = ctx.Err()) {
    throw core::Error(fmt::format("tool {} was not run: {}", name, err->message()), *err);
  }
  checkVersion(ctx, name);

  if (destructive) return callDestructive(ctx, name, cleaned, legacyConfirm, tool, sink);
  return tool.handler(ctx, caller(), cleaned);
}

}  // namespace tools

namespace tools {

mcp::Tool querySharesDefinition() {
  return mcp::Tool{.name = "query_shares",
                   .description =
                       "Query SMB and NFS shares configuration. Returns allow-listed share fields (including "
                       "hostsallow/hostsdeny and NFS maps); extra middleware keys such as auxsmbconf are omitted.",
                   .inputSchema = core::Json::parse(R"json({
        "type": "object",
        "properties": {
          "share_type": {"type": "string", "enum": ["smb", "nfs", "all"],
                         "description": "Type of shares to query (default: all)", "default": "all"}
        }
      })json"),
                   .annotations = std::nullopt};
}

mcp::Tool queryJobsDefinition() {
  return mcp::Tool{
      .name = "query_jobs",
      .description =
          "Query system jobs (running, pending, or completed tasks like replication, snapshots, scrubs, app "
          "upgrades, etc.), most recent first. Returns jobs in every state unless state is given; method "
          "narrows to one job method (e.g. app.upgrade). state is case-insensitive, including all; with no "
          "state or all the response reports state_filter \"ALL\". Reports has_more and total when the list "
          "was cut by limit; long results and error text are truncated with a flag. A job state of SUCCESS "
          "means the job finished, not that the app or service it acted on is healthy: an app embedded in a "
          "job result is a copy from when the job ended. Use tasks_get or query_apps for the current app "
          "state.",
      .inputSchema = core::Json::parse(R"json({
        "type": "object",
        "properties": {
          "state": {"type": "string",
                    "description": "Filter by job state: RUNNING, WAITING, SUCCESS, FAILED, ABORTED or all, case-insensitive (default: all states; all is reported as state_filter \"ALL\")",
                    "default": "all"},
          "method": {"type": "string",
                     "description": "Optional: only return jobs whose method is exactly this name, e.g. app.upgrade or pool.scrub.scrub"},
          "limit": {"type": "integer",
                    "description": "Maximum number of jobs to return (default: 50). The response has has_more (and total, the number of jobs matching the state and method filters) when more exist than were returned. Each job entry is at most 4 KiB. Must be an integer from 1 to 9999; other values are rejected with an error and nothing is queried.",
                    "default": 50, "minimum": 1, "maximum": 9999}
        }
      })json"),
      .annotations = std::nullopt};
}

}  // namespace tools
