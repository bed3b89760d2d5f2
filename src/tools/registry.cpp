#include "tools/registry.h"

#include <fmt/format.h>

#include <stdexcept>

#include "internal/core/log.h"
#include "internal/safego/safego.h"
#include "redact/redact.h"
#include "tools/argcheck.h"
#include "tools/boot.h"
#include "tools/capacity.h"
#include "tools/dataset.h"
#include "tools/pools.h"
#include "tools/scrub.h"
#include "velmora/client.h"

namespace tools {

std::unique_ptr<Registry> Registry::NewRegistry(velmora::Client* client, tasks::Manager* manager) {
  auto r = std::make_unique<Registry>(client, manager);
  r->registerTools();
  r->applySafety();
  return r;
}

Registry::Registry(velmora::Client* client, tasks::Manager* manager, confirmationTokens::Clock tokenClock)
    : client_(client), taskManager_(manager), confirmTokens_(std::move(tokenClock)) {}

void Registry::addTool(Tool tool) {
  std::string name = tool.definition.name;
  tools_.insert_or_assign(std::move(name), std::move(tool));
}

bool Registry::HasTool(std::string_view name) const { return tools_.find(name) != tools_.end(); }

bool Registry::IsConfirmationToken(std::string_view text) const { return confirmTokens_.live(text); }

velmora::Client& Registry::client() const {
  if (client_ == nullptr) throw std::logic_error("the tool registry has no middleware client");
  return *client_;
}

// The families register in this fixed order; the listing is sorted, so the
// order only decides which registration wins a name. A family joins here at
// its row when its source file is built.
void Registry::registerTools() {
  // 1 registerSystemTools
  registerBootTools(*this);                 // 2
  registerScrubTools(*this, taskManager_);  // 3
  // 4 registerReplicationTools
  // 5 registerReplicationRunTools
  // 6 registerDirectoryServiceTools
  registerPoolTools();        // 7
  registerQueryTools(*this);  // 8
  registerShareTools();       // 9
  // 10 registerVMTools
  registerDatasetTools(*this);  // 11
  // 12 registerSMBShareTools
  // 13 registerNFSShareTools
  // 14 registerAlertTools
  // 15 registerMetricsTools
  // 16 registerAppTools
  registerJobsTools();           // 17
  registerCapacityTools(*this);  // 18
  registerTaskTools();           // 19
}

void Registry::registerPoolTools() {
  Tool t;
  t.definition = queryPoolsDefinition();
  t.handler = [](const core::Context& ctx, velmora::Client& client, const core::Json& args) {
    return handleQueryPools(ctx, client, args);
  };
  addTool(std::move(t));
}

// query_shares and query_jobs are defined here, while their handlers come
// with the share tools and the job queries. Each registration stays empty
// until that handler is built, so no tool is listed that cannot run; it then
// reads like registerPoolTools, with querySharesDefinition() and
// handleQueryShares, or queryJobsDefinition() and handleQueryJobs.
void Registry::registerShareTools() {}
void Registry::registerJobsTools() {}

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

namespace {

core::Json withoutKey(const core::Json& args, std::string_view key) {
  core::Json copy = args;
  copy.erase(std::string(key));
  return copy;
}

}  // namespace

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
    callArgs = withoutKey(args, "confirm");
  } else {
    callArgs = args;
  }

  try {
    validateArgs(name, callArgs, schema);
  } catch (const core::Error& e) {
    throw withMigrationHint(name, callArgs, e);
  }
  core::Json cleaned = dropNullOptionals(schema, callArgs);
  validateArgValues(name, cleaned, schema);

  if (std::optional<core::Error> err = ctx.Err()) {
    throw core::Error(fmt::format("tool {} was not run: {}", name, err->message()), *err);
  }
  checkVersion(ctx, name);

  if (destructive) return callDestructive(ctx, name, cleaned, legacyConfirm, tool, sink);
  return tool.handler(ctx, client(), cleaned);
}

core::Error withMigrationHint(std::string_view, const core::Json&, const core::Error& err) {
  // The directory-service tools add their hint here once they are built.
  return err;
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
