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
#include "tools/record.h"
#include "tools/safety.h"

namespace velmora {
class Caller;
class Client;
}  // namespace velmora
namespace tasks {
class Manager;
}

namespace tools {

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

// The handler of every plan-backed tool: the plan (its error ends the call),
// blockedReply, then the dry-run reply when dry_run is true, else execute
// with that plan. Throws what those steps throw.
mcp::Reply runPlanned(const Env& env, const core::Json& args, const PlanStep& plan, const ExecuteStep& execute);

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
  mcp::Reply CallTool(const core::Context& ctx, const std::string& name, const core::Json& args) override;
  // CallTool with the client's elicitation data; a present prompt means the
  // call ended by asking the human (text empty).
  mcp::ElicitResult CallToolElicit(const core::Context& ctx, const std::string& name, const core::Json& args,
                                   const mcp::Elicitation& elicitation) override;
  // The definitions that neither the policy nor the version range hides,
  // sorted by name; in read-only mode a dry-run-only tool (ToolRecord::dryRunInReadOnly) in its dry-run form.
  std::vector<mcp::Tool> ListTools() const override;
  // Whether a tool of that name is registered, whatever policy and version.
  bool HasTool(std::string_view name) const;
  // The tools that read-only mode keeps for dry runs
  // (ToolRecord::dryRunInReadOnly), sorted by name.
  std::vector<std::string> DryRunOnlyTools() const;
  // HasTool, and whether the tool makes no middleware call.
  mcp::ToolInfo FindTool(std::string_view name) const override;
  // The tool's record as registered (schema without the framework's
  // additions), or null for an unknown name.
  const ToolRecord* Record(std::string_view name) const;
  // Whether text is a live confirmation token of this registry.
  bool IsConfirmationToken(std::string_view text) const override;

  // Installs the policy once, before serving. Throws core::Error and changes
  // nothing when a list names an unknown tool ("unknown tool name(s) in tool
  // list: %s") or the allow list names write tools in read-only mode
  // ("--allow-tools lists write tool(s) %s, which --read-only disables").
  void SetPolicy(bool readOnly, const std::vector<std::string>& allow, const std::vector<std::string>& deny,
                 bool requireHumanConfirm);

  // Registrations, before applySafety. Each stores the tool under its
  // name, replacing one of that name.
  //
  // A family's table, in its order. A plan-backed record gets the framework's
  // handler: plan (its error ends the call), blockedReply, the dry-run reply
  // when dry_run is true, else execute; a destructive tool reaches that
  // handler only for dry runs, since the gate plans and executes it after
  // confirmation. Throws std::logic_error for a read record with a plan or
  // a dry run, a record without steps, or a plan without an execute step.
  void add(ToolTable table);
  void add(ToolRecord record);
  // Turns each record's class into annotations, the dry_run and
  // confirmation_token properties and the destructive description suffix.
  // Once, after the registrations.
  void applySafety();

  // Installs the hint that the argument-name refusal of every call passes
  // through; none: the refusal is returned as it is. Before serving.
  void setArgumentErrorHint(ArgumentErrorHint hint) { argumentErrorHint_ = std::move(hint); }

  // The task manager that job-starting steps hand their jobs to; may be null.
  tasks::Manager* taskManager() const { return taskManager_; }

 private:
  // One registered tool: its record and the definition the listing shows.
  struct entry {
    ToolRecord record;
    mcp::Tool definition;
  };

  mcp::Reply callTool(const core::Context& ctx, const std::string& name, const core::Json& args, elicitSink* sink);
  mcp::Reply runChecked(const core::Context& ctx, const std::string& name, const core::Json& args, elicitSink* sink);
  velmora::Client& client() const;
  // What the steps of the tool run with.
  Env env(const core::Context& ctx, const ToolRecord& record) const;
  const entry* find(std::string_view name) const;

  // Policy (safety.cpp).
  Safety safetyOf(std::string_view name) const;
  bool readOnlyHides(std::string_view name) const;
  std::optional<std::string> policyRefusal(std::string_view name) const;
  void checkPolicy(std::string_view name) const;
  void checkReadOnlyDryRun(const ToolRecord& record, const core::Json& args) const;

  // Version gate (version.cpp).
  void checkVersion(const core::Context& ctx, const ToolRecord& record) const;
  bool toolHiddenByVersion(const ToolRecord& record) const;

  // Destructive-call gate (gate.cpp).
  struct gateCall;
  mcp::Reply callDestructive(const core::Context& ctx, const std::string& name, const core::Json& args,
                             bool legacyConfirm, const entry& tool, elicitSink* sink);
  mcp::Reply confirmationRequired(const core::Context& ctx, const gateCall& call,
                                  const std::optional<core::Error>& tokenError);
  // The preview value shown in a prompt; null for a tool without a dry run.
  core::Json destructivePreview(const core::Context& ctx, const gateCall& call, std::string_view prefix);
  mcp::Reply runPreview(const core::Context& ctx, const gateCall& call, std::string_view prefix);
  mcp::Reply executeConfirmed(const core::Context& ctx, const gateCall& call);

  // Human confirmation by elicitation (elicit.cpp).
  mcp::Reply startElicit(const core::Context& ctx, const gateCall& call);
  mcp::Reply completeElicit(const core::Context& ctx, const gateCall& call);

  velmora::Client* const client_;
  tasks::Manager* const taskManager_;
  std::map<std::string, entry, std::less<>> tools_;
  ArgumentErrorHint argumentErrorHint_;
  // The policy, installed by SetPolicy.
  bool readOnly_ = false;
  std::optional<std::set<std::string, std::less<>>> allow_;  // absent: every tool
  std::set<std::string, std::less<>> deny_;
  bool requireHumanConfirm_ = false;
  confirmationTokens confirmTokens_;
};

// tasks_list and tasks_get, the framework's own tools (tasks.cpp).
ToolTable taskTools();

}  // namespace tools
