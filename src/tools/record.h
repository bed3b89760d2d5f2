// The tool record: everything the framework knows of one tool, declared once
// in the tool's family (name, safety class, versions, description, schema,
// steps and, for a tool that starts a middleware job, its job facts). A
// family exports a table of records; families/register.cpp hands the tables
// to the registry in the fixed registration order, and the listing, the
// policy, the gate, the version gate and the task texts read the record.
// Records are plain values, built at start-up and only read afterwards.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "internal/core/context.h"
#include "internal/core/json.h"
#include "mcp/types.h"
#include "tasks/types.h"
#include "tools/plan.h"
#include "velmora/caller.h"
#include "velmora/version.h"

namespace tasks {
class Manager;
}

namespace tools {

// The safety class of a tool. 0 counts as destructive.
enum class Access : int { kRead = 1, kWrite = 2, kDestructive = 3 };

struct Safety {
  Access access = Access::kDestructive;
  bool idempotent = false;  // repeating the call has no further effect
  bool overwrites = false;  // the call overwrites existing data
};

// The classes the records use. No tool overwrites data in place today.
inline constexpr Safety kRead{Access::kRead, false, false};
inline constexpr Safety kWrite{Access::kWrite, false, false};
inline constexpr Safety kWriteIdempotent{Access::kWrite, true, false};
inline constexpr Safety kDestructive{Access::kDestructive, false, false};
inline constexpr Safety kDestructiveIdempotent{Access::kDestructive, true, false};

// Inclusive bounds; a zero min means MinSupportedVersion, a zero max no
// upper bound.
struct VersionRange {
  velmora::Version min;
  velmora::Version max;

  // The effective lower bound.
  const velmora::Version& lower() const { return min.IsZero() ? velmora::MinSupportedVersion : min; }
};

struct JobFacts;

// What a step runs with: the call's context, the middleware as the step
// sees it, the task manager (null when the process has none) and the job
// facts of its tool (null for a tool that starts no job). Owned by the call.
struct Env {
  const core::Context& ctx;
  velmora::Caller& caller;
  tasks::Manager* tasks = nullptr;
  const JobFacts* job = nullptr;
};

// A tool's steps. Each returns its reply (or plan) or throws core::Error;
// a failure whose answer is a whole reply is mcp::ReplyError.
using HandleStep = std::function<mcp::Reply(const Env& env, const core::Json& args)>;
using PlanStep = std::function<writePlan(const Env& env, const core::Json& args)>;
using ExecuteStep = std::function<mcp::Reply(const Env& env, const core::Json& args, const writePlan& plan)>;

// How a job-starting tool's job is started and followed (startJob,
// tools/jobs.h). The texts are the tool's fixed texts.
struct JobFacts {
  std::string method{};       // the job method the call must start
  tasks::Nanoseconds ttl{};   // how long the task follows the job
  std::string checkTool{};    // the read tool that shows the real state afterwards; empty: the task layer's default
  std::string restartText{};  // the task's text when a restart ends the job; empty: the common one
  // The task's text when the app of a health-checked job
  // (tasks::WithAppHealthCheck) is still starting as the wait ends, with
  // {app}, {state} and {seconds}; empty: the common one.
  std::string slowStartText{};
  std::string callError{};           // prefix of a failed call: "failed to start update"
  std::string jobIdError{};          // replaces the job-id parse error when not empty
  bool requiresTaskManager = false;  // refused before any call when the process has no task manager
  // Not empty: a reply without a job id is a success carrying this warning
  // and no task.
  std::string noJobIdWarning{};
  // The error when the job started but its task could not be made, with
  // {method}, {job} and {error}; empty: the common text.
  std::string taskFailedText{};
};

struct ToolRecord {
  std::string name{};
  Safety safety{};  // the default is destructive: forgetting a class makes a tool safer
  VersionRange versions{};
  std::string description{};
  core::Json schema = core::Json::object();  // without dry_run and confirmation_token
  // The description of the dry_run property that the framework adds to a
  // write or destructive tool's schema; empty: the tool has no dry run.
  std::string dryRun{};
  HandleStep handle{};    // a read tool, or a tool whose handler does all its work
  PlanStep plan{};        // a plan-backed write or destructive tool
  ExecuteStep execute{};  // with plan
  std::optional<JobFacts> job{};
  bool inMemory = false;          // makes no middleware call: answered from memory, cached version only
  bool dryRunInReadOnly = false;  // stays listed in read-only mode, for dry runs only
  // The read tool that lists the middleware's jobs: a task names it when it
  // cannot tell its job's outcome (Registry::add hands it to the task
  // manager). One record of the registry says so.
  bool listsJobs = false;
};

using ToolTable = std::vector<ToolRecord>;

}  // namespace tools
