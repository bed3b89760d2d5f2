// The scrub tools: query_scrub_schedules and get_scrub_status read the
// schedules, pools and active scrub jobs; create_scrub_schedule and
// run_scrub (write tools that honour dry_run themselves) and
// delete_scrub_schedule (destructive, behind the confirmation gate) are
// built as write plans. run_scrub follows its middleware job as a task of
// the task manager. Stateless apart from the shared client and manager;
// thread-safe. Replies are redacted by the server on their way out.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "families/common/schedule.h"
#include "internal/core/context.h"
#include "internal/core/json.h"
#include "tools/plan.h"
#include "tools/record.h"
#include "velmora/caller.h"

namespace tools {

// The five scrub tools; run_scrub hands its jobs to the task manager.
ToolTable scrubTools();

mcp::Reply handleQueryScrubSchedules(const Env& env, const core::Json& args);
mcp::Reply handleGetScrubStatus(const Env& env, const core::Json& args);

writePlan planCreateScrubSchedule(const Env& env, const core::Json& args);
mcp::Reply executeCreateScrubSchedule(const Env& env, const core::Json& args, const writePlan& plan);

writePlan planRunScrub(const Env& env, const core::Json& args);
// Starts the scrub job and its task (startJob, jobs.h, with run_scrub's job
// facts): refused without a task manager before anything starts.
mcp::Reply executeRunScrub(const Env& env, const core::Json& args, const writePlan& plan);

writePlan planDeleteScrubSchedule(const Env& env, const core::Json& args);
mcp::Reply executeDeleteScrubSchedule(const Env& env, const core::Json& args, const writePlan& plan);

// The first pool of that name. Throws "failed to query pool: %w", "failed to
// parse pools: %w" or "pool '%s' not found".
core::Json getPoolByName(const Env& env, const std::string& name);
// Scrub jobs (pool.scrub.scrub or zpool.scrub.run), RUNNING or WAITING only
// when activeOnly. Throws "errorPrefix: %w" for a failed call or a reply that
// is no list of objects.
std::vector<core::Json> queryScrubJobs(const Env& env, bool activeOnly, std::string_view errorPrefix);
core::Json scrubJobFilters(bool activeOnly);
// The pool named by the job's first argument (a text or {pool_name}).
std::optional<std::string> scrubJobPoolName(const core::Json& job);
// A scrub that is scanning and not paused.
bool scrubScanRunning(const core::Json* scan);
// {size_bytes, size_human}: the size and its text, or null and "unknown".
core::Json poolSizeFields(const core::Json& pool);
bool poolIsOffline(const core::Json& pool);
// Each throws its refusal ("cannot run a scrub on pool %q: ...; nothing was
// started") or returns when the pool passes.
void errIfPoolOffline(const core::Json& pool, const std::string& requested);
void errIfPoolCannotScrub(const core::Json& pool, const std::string& requested);
void errIfPoolResilvering(const core::Json& pool, const std::string& requested);
// One entry of query_scrub_schedules.
core::Json simplifyScrubSchedule(const core::Json& record, const Location* loc, const std::optional<Instant>& end,
                                 bool running, Instant now);

}  // namespace tools
