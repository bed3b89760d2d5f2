// The tool registry: every tool of the server with its definition, handler
// and, for plan-backed tools, its plan and execute steps, and the one entry
// through which every tool call passes. CallTool runs the fixed checks
// (policy, safety booleans, read-only dry runs, legacy confirm, argument
// validation, version gate) and then the handler or the destructive-call
// gate, and turns any fault inside the call into the internal-error text.
// Tools and policy are written only before serving starts (NewRegistry,
// SetPolicy) and read without locks afterwards; the confirmation-token store
// has its own lock, so CallTool may run on many threads at once.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "internal/core/context.h"
#include "internal/core/json.h"
#include "mcp/types.h"
#include "tools/confirm_token.h"
#include "tools/plan.h"
#include "tools/safety.h"

namespace velmora {
class Client;
}
namespace tasks {
class Manager;
}

namespace tools {

// A tool's steps. Each returns its reply text or throws core::Error
// (mcp::ReplyError for a reply that is a whole JSON document).
using Handler = std::function<std::string(const core::Context&, velmora::Client&, const core::Json& args)>;
using PlanFunc = std::function<writePlan(const core::Context&, velmora::Client&, const core::Json& args)>;
using ExecuteFunc =
    std::function<std::string(const core::Context&, velmora::Client&, const core::Json& args, const writePlan& plan)>;

struct Tool {
  mcp::Tool definition;
  Handler handler;      // every tool has one
  PlanFunc plan;        // empty for tools without a write plan
  ExecuteFunc execute;  // the execute step of a destructive plan-backed tool
};

// The elicitation data of one call, carried from CallToolElicit to the gate,
// and the prompt the call may end with. Belongs to one call and its thread.
struct elicitSink {
  mcp::Elicitation e;
  std::optional<mcp::ElicitPrompt> prompt;
};

// Argument errors of the directory-service tools gain a hint about their
// retired flat arguments; for every other tool the error is returned
// unchanged.
core::Error withMigrationHint(std::string_view name, const core::Json& args, const core::Error& err);

// The definitions of query_shares and query_jobs, which the registry
// registers itself with the handlers of the share tools and the job queries
// (query_pools: queryPoolsDefinition of pools.h).
mcp::Tool querySharesDefinition();
mcp::Tool queryJobsDefinition();

class Registry : public mcp::ToolRegistry, public mcp::ToolCallerElicit, public mcp::ConfirmationTokens {
 public:
  // The registry of the server: every tool family registered, annotations
  // and destructive additions applied. client and manager must outlive it.
  static std::unique_ptr<Registry> NewRegistry(velmora::Client* client, tasks::Manager* manager);

  // An empty registry with no policy (every tool allowed). NewRegistry builds
  // on it; tests register their own tools with addTool and then call
  // applySafety. client may be null: then no version is checked and no
  // handler can run. The token clock defaults to the steady clock.
  Registry(velmora::Client* client, tasks::Manager* manager,
           confirmationTokens::Clock tokenClock = confirmationTokens::SteadyNow);
  Registry(const Registry&) = delete;
  Registry& operator=(const Registry&) = delete;

  // Runs one tool call through every check in order; throws core::Error with
  // the first refusal, the tool's own error, or "internal error in tool %s;
  // ..." after a fault (which is logged).
  std::string CallTool(const core::Context& ctx, const std::string& name, const core::Json& args) override;
  // CallTool with the client's elicitation data; a present prompt means the
  // call ended by asking the human (text empty).
  mcp::ElicitResult CallToolElicit(const core::Context& ctx, const std::string& name, const core::Json& args,
                                   const mcp::Elicitation& elicitation) override;
  // The definitions that neither the policy nor the version range hides,
  // sorted by name; in read-only mode the dry-run-only form of upgrade_app.
  std::vector<mcp::Tool> ListTools() const override;
  // Whether a tool of that name is registered, whatever policy and version.
  bool HasTool(std::string_view name) const;
  // Whether text is a live confirmation token of this registry.
  bool IsConfirmationToken(std::string_view text) const override;

  // Installs the policy once, before serving. Throws core::Error and changes
  // nothing when a list names an unknown tool ("unknown tool name(s) in tool
  // list: %s") or the allow list names write tools in read-only mode
  // ("--allow-tools lists write tool(s) %s, which --read-only disables").
  void SetPolicy(bool readOnly, const std::vector<std::string>& allow, const std::vector<std::string>& deny,
                 bool requireHumanConfirm);

  // Stores tool under its definition's name (replacing one of that name).
  // Registrations only, before applySafety.
  void addTool(Tool tool);
  // Turns the safety table into annotations, confirmation_token properties
  // and description suffixes, then checks that every destructive tool with a
  // plan has an execute step (a fault, std::logic_error, otherwise). Once.
  void applySafety();

 private:
  std::string callTool(const core::Context& ctx, const std::string& name, const core::Json& args, elicitSink* sink);
  std::string runChecked(const core::Context& ctx, const std::string& name, const core::Json& args, elicitSink* sink);
  velmora::Client& client() const;
  tasks::Manager& taskManager() const;

  // Policy (safety.cpp).
  std::optional<std::string> policyRefusal(std::string_view name) const;
  void checkPolicy(std::string_view name) const;
  void checkReadOnlyDryRun(std::string_view name, const core::Json& args) const;
  void checkPlanExecute() const;

  // Version gate (version.cpp).
  void checkVersion(const core::Context& ctx, std::string_view name) const;
  bool toolHiddenByVersion(std::string_view name) const;

  // Destructive-call gate (gate.cpp).
  struct gateCall;
  std::string callDestructive(const core::Context& ctx, const std::string& name, const core::Json& args,
                              bool legacyConfirm, const Tool& tool, elicitSink* sink);
  std::string confirmationRequired(const core::Context& ctx, const gateCall& call,
                                   const std::optional<core::Error>& tokenError);
  std::string destructivePreview(const core::Context& ctx, const gateCall& call, std::string_view prefix);
  std::string runPreview(const core::Context& ctx, const gateCall& call, std::string_view prefix);
  std::string executeConfirmed(const core::Context& ctx, const gateCall& call);

  // Human confirmation by elicitation (elicit.cpp).
  std::string startElicit(const core::Context& ctx, const gateCall& call);
  std::string completeElicit(const core::Context& ctx, const gateCall& call);

  // Registrations made here (registry.cpp) and the task tools (tasks.cpp).
  void registerTools();
  void registerPoolTools();
  void registerShareTools();
  void registerJobsTools();
  void registerTaskTools();
  std::string handleTasksList(const core::Context& ctx, velmora::Client& client, const core::Json& args);
  std::string handleTasksGet(const core::Context& ctx, velmora::Client& client, const core::Json& args);

  velmora::Client* const client_;
  tasks::Manager* const taskManager_;
  std::map<std::string, Tool, std::less<>> tools_;
  // The policy, installed by SetPolicy.
  bool readOnly_ = false;
  std::optional<std::set<std::string, std::less<>>> allow_;  // absent: every tool
  std::set<std::string, std::less<>> deny_;
  bool requireHumanConfirm_ = false;
  confirmationTokens confirmTokens_;
};

}  // namespace tools
