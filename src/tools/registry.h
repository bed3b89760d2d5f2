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
class Caller;
class Client;
}  // namespace velmora
namespace tasks {
class Manager;
}

namespace tools {

// A tool's steps. Each returns its reply text or throws core::Error
// (mcp::ReplyError for a reply that is a whole JSON document). They reach the
// middleware through the narrow Caller face of the client, so a family can
// be tested with any caller.
using Handler = std::function<std::string(const core::Context&, velmora::Caller&, const core::Json& args)>;
using PlanFunc = std::function<writePlan(const core::Context&, velmora::Caller&, const core::Json& args)>;
using ExecuteFunc =
    std::function<std::string(const core::Context&, velmora::Caller&, const core::Json& args, const writePlan& plan)>;

struct Tool {
  mcp::Tool definition;
  Handler handler;      // every tool has one
  PlanFunc plan;        // destructive plan-backed tools: the gate plans with it
  ExecuteFunc execute;  // destructive plan-backed tools: the gate runs it after confirmation
};

// The elicitation data of one call, carried from CallToolElicit to the gate,
// and the prompt the call may end with. Belongs to one call and its thread.
struct elicitSink {
  mcp::Elicitation e;
  std::optional<mcp::ElicitPrompt> prompt;
};

// What a family adds to the argument-name refusal of a call (the tool's
// name, the arguments as given, the refusal); returns the error the call
// ends with. Must not throw.
using ArgumentErrorHint =
    std::function<core::Error(std::string_view name, const core::Json& args, const core::Error& err)>;

// The definitions of query_shares and query_jobs. The framework owns them;
// the families that bring their handlers register them at their rows of
// the registration order (families/register.cpp).
mcp::Tool querySharesDefinition();
mcp::Tool queryJobsDefinition();

// The handler of every plan-backed tool: the plan (its error ends the call),
// blockedReply, then the dry-run reply when dry_run is true, else execute
// with that plan. Throws what those steps throw.
std::string runPlanned(const core::Context& ctx, velmora::Caller& client, const core::Json& args, const PlanFunc& plan,
                       const ExecuteFunc& execute);

class Registry : public mcp::ToolRegistry, public mcp::ToolCallerElicit, public mcp::ConfirmationTokens {
 public:
  // An empty registry with no policy (every tool allowed); the families'
  // start-up (families/register.h) fills it. client may be null: then no
  // version is checked and no handler can run. manager may be null: the
  // task tools and job-starting tools then refuse. The token clock defaults
  // to the steady clock.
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
  // HasTool, and whether the tool makes no middleware call.
  mcp::ToolInfo FindTool(std::string_view name) const override;
  // Whether text is a live confirmation token of this registry.
  bool IsConfirmationToken(std::string_view text) const override;

  // Installs the policy once, before serving. Throws core::Error and changes
  // nothing when a list names an unknown tool ("unknown tool name(s) in tool
  // list: %s") or the allow list names write tools in read-only mode
  // ("--allow-tools lists write tool(s) %s, which --read-only disables").
  void SetPolicy(bool readOnly, const std::vector<std::string>& allow, const std::vector<std::string>& deny,
                 bool requireHumanConfirm);

  // Registrations, before applySafety. Each stores the tool under its
  // definition's name, replacing one of that name.
  //
  // A read tool, or any tool whose handler does all of its work.
  void addRead(mcp::Tool definition, Handler handler);
  // A plan-backed write or destructive tool. The framework supplies the
  // handler: plan (its error ends the call), blockedReply, the dry-run reply
  // when dry_run is true, else execute. A destructive tool reaches that
  // handler only for dry runs; the gate plans and executes it after
  // confirmation; both refuse a blocked plan before execute runs.
  // Throws std::logic_error for a tool whose catalogue class is read.
  void addPlanned(mcp::Tool definition, PlanFunc plan, ExecuteFunc execute);
  // The record as it is (tests, and tools whose steps fit neither form).
  void addTool(Tool tool);
  // Turns the catalogue into annotations, confirmation_token properties
  // and description suffixes, then checks that every destructive tool with a
  // plan has an execute step (a fault, std::logic_error, otherwise). Once.
  void applySafety();
  // Start-up check that the registrations and the catalogue agree: every
  // registered tool has a row, and every row whose family and name are not
  // in unbuilt has a registered tool. Throws std::logic_error naming the
  // tools otherwise.
  void checkCatalogue(const std::vector<std::string_view>& unbuilt) const;

  // Installs the hint that the argument-name refusal of every call passes
  // through; none: the refusal is returned as it is. Before serving.
  void setArgumentErrorHint(ArgumentErrorHint hint) { argumentErrorHint_ = std::move(hint); }

  // tasks_list and tasks_get, the framework's own tools.
  void registerTaskTools();
  // The task manager that job-starting steps hand their jobs to; may be null.
  tasks::Manager* taskManager() const { return taskManager_; }

 private:
  std::string callTool(const core::Context& ctx, const std::string& name, const core::Json& args, elicitSink* sink);
  std::string runChecked(const core::Context& ctx, const std::string& name, const core::Json& args, elicitSink* sink);
  velmora::Client& client() const;
  // The client as the steps see it.
  velmora::Caller& caller() const;
  tasks::Manager& requireTaskManager() const;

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

  // The task tools (tasks.cpp).
  std::string handleTasksList(const core::Json& args);
  std::string handleTasksGet(const core::Json& args);

  velmora::Client* const client_;
  tasks::Manager* const taskManager_;
  std::map<std::string, Tool, std::less<>> tools_;
  ArgumentErrorHint argumentErrorHint_;
  // The policy, installed by SetPolicy.
  bool readOnly_ = false;
  std::optional<std::set<std::string, std::less<>>> allow_;  // absent: every tool
  std::set<std::string, std::less<>> deny_;
  bool requireHumanConfirm_ = false;
  confirmationTokens confirmTokens_;
};

}  // namespace tools
