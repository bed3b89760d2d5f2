// Write plans: how a changing tool describes its one middleware call before
// making it (method, parameters, current state, warnings, blocking reasons,
// summary), and what the framework builds from a plan: the dry-run reply,
// the refusal of a blocked plan, the plan hash a confirmation is bound to,
// the call itself and the job id it returns. Plans are plain values owned by
// one call; every function here is pure except callPlan, which calls the
// middleware. Thread-safe. Replies are redacted here only where stated
// (current state, action details, summary); callers redact the rest.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/core/context.h"
#include "internal/core/json.h"
#include "mcp/types.h"
#include "tools/confirm_summary.h"
#include "tools/confirm_token.h"
#include "velmora/caller.h"

namespace tools {

struct PlannedAction {
  int64_t step = 0;
  std::string description;
  std::string operation;
  std::string target;
  core::Json details;  // null: left out
};

struct Requirements {
  std::optional<int64_t> diskSpace;  // disk_space_bytes
  std::optional<int64_t> memory;     // memory_bytes
  std::vector<std::string> services;
  std::vector<std::string> conditions;
};

struct EstimatedTime {
  int64_t minSeconds = 0;
  int64_t maxSeconds = 0;
  std::string note;  // left out when empty
};

struct writePlan {
  std::string tool;
  std::string method;                  // the middleware method the execute step calls
  std::vector<core::Json> callParams;  // its positional parameters
  std::string description;
  std::string operation;                // "stop", "delete" ...
  std::vector<std::string> paramNames;  // one per callParams entry, or empty
  core::Json currentState;              // null when the plan read none
  std::vector<std::string> warnings;    // "BLOCKED: ..." also blocks confirmation
  std::vector<std::string> blocked;     // non-empty: the change must not run
  std::optional<Requirements> requirements;
  std::optional<EstimatedTime> estimatedTime;
  std::string targetName;  // the object acted on, as a human names it
  // Explicit steps (shown as they are, even when empty); none: one action is
  // synthesized from description, operation, method and parameters.
  std::optional<std::vector<PlannedAction>> actions;
  core::Json result = core::Json::object();  // handed from plan to execute step; not read here
  core::Json bind;                           // further data the confirmation binds; null: none
  std::optional<ConfirmSummary> confirmSummary;
};

// The dry-run reply; ToJson writes its members in this order.
struct DryRunResult {
  std::string status;  // "blocked" or empty (left out)
  std::string tool;
  core::Json currentState;  // redacted; null when absent
  std::vector<PlannedAction> plannedActions;
  std::vector<std::string> warnings;  // left out when empty
  std::vector<std::string> blocked;   // left out when empty
  std::optional<Requirements> requirements;
  std::optional<EstimatedTime> estimatedTime;
  std::optional<bool> dryRun;                    // always true
  std::optional<bool> executed;                  // always false
  std::optional<ConfirmSummary> confirmSummary;  // after forDisplay
};

core::Json ToJson(const PlannedAction& action);
core::Json ToJson(const Requirements& requirements);
core::Json ToJson(const EstimatedTime& estimate);
core::Json ToJson(const DryRunResult& result);

// The reply encoder: two-space indent, records in field order, <>& escaped.
// Throws the encoder's core::Error.
std::string marshalJSON(const core::Json& value);

// Throws core::Error "ParamNames has %d entries, CallParams has %d" when the
// plan names its parameters with a different count. Absent plan: no error.
void paramNamesOK(const writePlan* plan);

// The actions the dry run shows: the plan's own (details redacted) or one
// synthesized from it; empty for an absent or blocked plan. Throws the
// paramNamesOK error.
std::vector<PlannedAction> plannedActions(const writePlan* plan);
// The details of the synthesized action: named parameters as a redacted
// object, a single object parameter redacted, else the masked positional
// list. Null for an absent plan. Throws the paramNamesOK error.
core::Json previewDetails(const writePlan* plan);
// An object through the JSON redaction, a list through maskPositionalParams.
core::Json planPreviewDetails(const core::Json& value);
// Objects redacted, lists masked recursively, non-empty texts replaced by
// "[REDACTED]", everything else unchanged.
core::Json maskPositionalParams(const core::Json& list);

// Throws the plannedActions error.
DryRunResult dryRunResult(const writePlan& plan);
// dryRunResult through marshalJSON: the reply of a dry run. Throws the
// plannedActions or encoder error.
std::string marshalDryRun(const writePlan& plan);

// The dry-run reply as a value (records in field order). Throws the
// plannedActions error.
mcp::Reply dryRunReply(const writePlan& plan);
// The reply the dry run of the plan ends with, blocked or not: the dry run
// of blockedReply's refusal for a blocked plan, else dryRunReply.
mcp::Reply previewReply(const writePlan& plan);
// The reasons that block the plan: its blocked list, then its warnings that
// begin with "BLOCKED:" without that prefix; trimmed, each once.
std::vector<std::string> blockReasons(const writePlan& plan);

// Throws mcp::ReplyError (message: the blocked reasons joined with "; ",
// reply: the marshalDryRun text of the plan with those reasons as its
// blocked list) when the plan is blocked, or a plain core::Error with the
// joined reasons when that text cannot be built. A plan is blocked by its
// blocked list or, when that is empty, by its warnings that begin with
// "BLOCKED:". Absent or unblocked plan: returns.
void blockedReply(const writePlan* plan);
// Appends text trimmed to out unless it is empty or already there.
void addBlockedReason(std::vector<std::string>& out, std::string_view text);
// addBlockedReason of the warning without its "BLOCKED:" prefix, when it
// has one.
void addBlockedWarning(std::vector<std::string>& out, std::string_view warning);

// The plan hash a confirmation is bound to: kZeroDigest for an absent plan,
// else confirmationPlanHashBound of method, callParams and bind. Throws the
// paramNamesOK or encoder error.
Digest planHash(const writePlan* plan);

// Throws core::Error "%s was NOT executed: missing confirmation summary;
// nothing was executed" unless the plan is present with a non-empty summary.
void requireConfirmSummary(std::string_view name, const writePlan* plan);

// The execute step's one middleware call (method and callParams, default
// 120-second time-out). Returns the raw JSON result; the client's errors
// pass through unchanged.
std::string callPlan(const core::Context& ctx, velmora::Caller& client, const writePlan& plan);

// The positive job id in the raw result of a job-starting call: an integer,
// a whole number, or the first element of a list of them. Throws
// core::Error "missing or invalid job id" otherwise.
int64_t parseJobID(std::string_view raw);

}  // namespace tools
