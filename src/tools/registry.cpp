/*
 * Builds the table of tools and drives each call through it. Registration turns a record into a
 * stored entry: its steps become one handler, and its schema a listed definition. A call enters
 * through CallTool or CallToolElicit, which differ only in the sink they hand to callTool; that is
 * the fault barrier around runChecked, where the checks run in a fixed order before the handler or
 * the destructive gate. Lookups return pointers into tools_, so the table must not change while
 * calls are running.
 */
#include "tools/registry.h"

#include <fmt/format.h>

#include <set>
#include <stdexcept>

#include "internal/core/log.h"
#include "internal/safego/safego.h"
#include "redact/redact.h"
#include "tasks/manager.h"
#include "tools/argcheck.h"
#include "tools/members.h"
#include "tools/version.h"
#include "velmora/client.h"

namespace tools {

Registry::Registry(velmora::Client* client, tasks::Manager* manager, confirmationTokens::Clock tokenClock)
    : client_(client), taskManager_(manager), confirmTokens_(std::move(tokenClock)) {}

namespace {

// The dry_run property of a record with a dry run, in the key order of
// objectSchema (tools/schema.h), placed among the properties where
// objectSchema would have put it.
core::Json withDryRun(core::Json schema, const std::string& description) {
  // An empty description means the tool has no dry run, so its schema stays without the property.
  if (description.empty()) return schema;
  core::Json dryRun = core::Json::object();
  dryRun["default"] = false;
  dryRun["description"] = description;
  dryRun["type"] = "boolean";
  core::Json props = core::Json::object();
  bool placed = false;
  if (auto it = schema.find("properties"); it != schema.end() && it->is_object()) {
    for (auto& [key, value] : it->items()) {
      // Relies on the properties already being in byte order. With "disk" and "name", "disk" is
      // copied first, then "name" is the first key above "dry_run", so the result is disk,
      // dry_run, name.
      if (!placed && key > "dry_run") {
        props["dry_run"] = dryRun;
        placed = true;
      }
      // Moving is fine here: the old properties object is replaced as a whole below.
      props[key] = std::move(value);
    }
  }
  // Reached when no key sorts after "dry_run", or when the schema has no properties object.
  if (!placed) props["dry_run"] = std::move(dryRun);
  schema["properties"] = std::move(props);
  return schema;
}

}  // namespace

mcp::Reply runPlanned(const Env& env, const core::Json& args, const PlanStep& plan, const ExecuteStep& execute) {
  const writePlan p = plan(env, args);
  // Runs ahead of the dry_run test, so a dry run goes through it just as a real call does.
  blockedReply(&p);
  if (isTrue(args, "dry_run")) return dryRunReply(p);
  return execute(env, args, p);
}

void Registry::add(ToolTable table) {
  for (ToolRecord& record : table) add(std::move(record));
}

// The checks throw before tools_ is touched, so a rejected record leaves the table as it was.
void Registry::add(ToolRecord record) {
  if (record.plan) {
    if (record.safety.access == Access::kRead) throw std::logic_error(record.name + ": a read tool has no plan");
    if (!record.execute) throw std::logic_error(record.name + ": a plan-backed tool must have an execute step");
    // The gate of a destructive tool plans and executes on its own; this
    // handler serves its dry runs and every call of a write tool.
    if (!record.handle) {
      // The steps are captured by copy, because the record itself is moved into the table
      // afterwards.
      record.handle = [plan = record.plan, execute = record.execute](const Env& env, const core::Json& args) {
        return runPlanned(env, args, plan, execute);
      };
    }
  }
  // A plan-backed record has its handler by now, so this catches only records with neither.
  if (!record.handle) throw std::logic_error(record.name + ": a tool needs a handler or a plan");
  if (!record.dryRun.empty() && record.safety.access == Access::kRead) {
    throw std::logic_error(record.name + ": a read tool has no dry run");
  }
  // Copies from the record, so it must be built before the record is moved away.
  mcp::Tool definition{.name = record.name,
                       .description = record.description,
                       .inputSchema = withDryRun(record.schema, record.dryRun),
                       .annotations = std::nullopt};
  // The task layer names the jobs tool by what its record says.
  if (record.listsJobs && taskManager_ != nullptr) taskManager_->SetJobsTool(record.name);
  // The key needs its own copy: the next statement moves the record, name included, into the
  // entry.
  std::string name = record.name;
  tools_.insert_or_assign(std::move(name), entry{.record = std::move(record), .definition = std::move(definition)});
}

const Registry::entry* Registry::find(std::string_view name) const {
  auto it = tools_.find(name);
  return it == tools_.end() ? nullptr : &it->second;
}

const ToolRecord* Registry::Record(std::string_view name) const {
  const entry* e = find(name);
  return e == nullptr ? nullptr : &e->record;
}

Env Registry::env(const core::Context& ctx, const ToolRecord& record) const {
  // The job pointer refers into the given record, which must outlive the Env. Without a client,
  // client() throws here, before the handler is entered.
  return Env{.ctx = ctx, .caller = client(), .tasks = taskManager_, .job = record.job ? &*record.job : nullptr};
}

bool Registry::HasTool(std::string_view name) const { return tools_.find(name) != tools_.end(); }

std::vector<std::string> Registry::DryRunOnlyTools() const {
  std::vector<std::string> names;
  for (const auto& [name, tool] : tools_) {
    if (tool.record.dryRunInReadOnly) names.push_back(name);
  }
  return names;
}

mcp::ToolInfo Registry::FindTool(std::string_view name) const {
  const entry* e = find(name);
  if (e == nullptr) return {};
  return mcp::ToolInfo{.exists = true, .inMemory = e->record.inMemory};
}

bool Registry::IsConfirmationToken(std::string_view text) const { return confirmTokens_.live(text); }

velmora::Client& Registry::client() const {
  // Being no core::Error, this reaches the caller of a tool as the internal-error text.
  if (client_ == nullptr) throw std::logic_error("the tool registry has no middleware client");
  return *client_;
}

std::vector<mcp::Tool> Registry::ListTools() const {
  std::vector<mcp::Tool> out;
  for (const auto& [name, tool] : tools_) {  // the map is in byte order
    // Uses the registry's policy and version state at the time of the call, so the listing can
    // differ between calls.
    if (policyRefusal(name) || toolHiddenByVersion(tool.record)) continue;
    const mcp::Tool& def = tool.definition;
    if (readOnly_ && tool.record.dryRunInReadOnly) {
      out.push_back(readOnlyDryRunDefinition(def.name, def.description, def.inputSchema, def.annotations));
    } else {
      out.push_back(def);
    }
  }
  return out;
}

mcp::Reply Registry::CallTool(const core::Context& ctx, const std::string& name, const core::Json& args) {
  return callTool(ctx, name, args, nullptr);
}

mcp::ElicitResult Registry::CallToolElicit(const core::Context& ctx, const std::string& name, const core::Json& args,
                                           const mcp::Elicitation& elicitation) {
  // The sink lives on this stack frame; the call may fill its prompt, which is moved out once
  // callTool returns. If callTool throws, the prompt is lost with the frame.
  elicitSink sink{.e = elicitation, .prompt = std::nullopt};
  mcp::Reply reply = callTool(ctx, name, args, &sink);
  return mcp::ElicitResult{.reply = std::move(reply), .prompt = std::move(sink.prompt)};
}

// The program's one catch-all: a fault anywhere in a call (a check, the
// handler, the plan or the execute step) becomes the internal-error text and
// one log line; the registry stays usable. core::Error is an ordinary
// failure and passes through.
mcp::Reply Registry::callTool(const core::Context& ctx, const std::string& name, const core::Json& args,
                              elicitSink* sink) {
  try {
    return runChecked(ctx, name, args, sink);
  } catch (const core::Error&) {
    // Must come before the catch-all, or every ordinary refusal would be logged and reported as an
    // internal error.
    throw;
  } catch (...) {
    // The fault's text is redacted before it is logged; the caller gets only the tool's name and
    // fixed wording.
    std::string description = redact::Text(safego::Describe(std::current_exception()));
    core::Log(fmt::format("tool {} panicked: {}\n{}", name, description, safego::StackTrace()));
    throw core::Error(fmt::format(
        "internal error in tool {}; the operation may not have completed, check the system state before retrying",
        name));
  }
}

mcp::Reply Registry::runChecked(const core::Context& ctx, const std::string& name, const core::Json& rawArgs,
                                elicitSink* sink) {
  // Looked up before the policy check, so an unregistered name is reported as unknown whatever the
  // policy says.
  const entry* found = find(name);
  if (found == nullptr) throw core::Error(fmt::format("unknown tool: {}", name));
  const entry& tool = *found;
  const ToolRecord& record = tool.record;
  const core::Json& schema = tool.definition.inputSchema;
  // A call without arguments (null) is treated as {}; other values go on to the checks unchanged.
  const core::Json args = rawArgs.is_null() ? core::Json::object() : rawArgs;

  checkPolicy(name);
  validateSafetyBooleans(name, args);
  checkReadOnlyDryRun(record, args);
  const bool destructive = safetyOf(name).access == Access::kDestructive;

  // The retired confirm argument of destructive tools executes nothing; it
  // only changes the wording of the preview.
  bool legacyConfirm = false;
  core::Json callArgs;
  // A tool whose own schema declares confirm keeps it as a normal argument. Otherwise {"id": 5,
  // "confirm": true} becomes {"id": 5} with legacyConfirm true, while "confirm": false is removed
  // too but leaves the flag false. Left in, the key would reach validation as one the schema does
  // not declare.
  if (destructive && args.is_object() && args.contains("confirm") && !hasParam(schema, "confirm")) {
    legacyConfirm = args["confirm"] == true;
    callArgs = withoutKeys(args, {"confirm"});
  } else {
    callArgs = args;
  }

  try {
    validateArgs(name, callArgs, schema);
  } catch (const core::Error& e) {
    // The hint sees the arguments after confirm was taken out, and the error it returns replaces
    // the refusal.
    if (argumentErrorHint_) throw argumentErrorHint_(name, callArgs, e);
    throw;
  }
  // Runs between the two validations, so the value checks and the handler see a null optional as
  // absent.
  core::Json cleaned = dropNullOptionals(schema, callArgs);
  validateArgValues(name, cleaned, schema);

  // A call already cancelled or expired stops here, before the version check and before any step
  // of the tool; argument errors still win over it.
  if (std::optional<core::Error> err = ctx.Err()) {
    throw core::Error(fmt::format("tool {} was not run: {}", name, err->message()), *err);
  }
  checkVersion(ctx, record);

  // The gate receives arguments without the retired confirm, so legacyConfirm is the only trace of
  // it.
  if (destructive) return callDestructive(ctx, name, cleaned, legacyConfirm, tool, sink);
  return record.handle(env(ctx, record), cleaned);
}

}  // namespace tools
