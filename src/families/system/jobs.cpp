#include "families/system/jobs.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <vector>

#include "internal/core/text.h"
#include "tasks/jobsummary.h"
#include "tools/calls.h"
#include "tools/capped_list.h"
#include "tools/members.h"
#include "tools/output_allowlist.h"
#include "tools/reply.h"

namespace tools {
namespace {

// Enough recent jobs to see what is going on without flooding the reply.
constexpr int64_t kDefaultJobsLimit = 50;
constexpr const char* kValidStates = "RUNNING, WAITING, SUCCESS, FAILED, ABORTED, or all (case-insensitive)";

std::string jobStateArgument(const core::Json& args) {
  const core::Json* v = member(args, "state");
  if (v == nullptr || v->is_null()) return "ALL";
  if (!v->is_string()) {
    throw core::Error(
        fmt::format("invalid arguments for tool query_jobs: state must be a string, one of {}; nothing was executed",
                    kValidStates));
  }
  // ASCII case folding: states are plain ASCII words, and a locale must not
  // change how they compare.
  const std::string state = core::ToUpper(core::TrimSpace(v->get<std::string>()));
  // A blank state reads as no filter, the same as omitting it.
  if (state.empty() || state == "ALL") return "ALL";
  if (std::find(kJobStates.begin(), kJobStates.end(), state) == kJobStates.end()) {
    throw core::Error(fmt::format(
        "invalid arguments for tool query_jobs: unknown state (valid: {}); nothing was executed", kValidStates));
  }
  return state;
}

std::string jobMethodArgument(const core::Json& args) {
  const core::Json* v = member(args, "method");
  if (v == nullptr || v->is_null()) return "";
  if (!v->is_string()) {
    throw core::Error(
        "invalid arguments for tool query_jobs: method must be a string, an exact job method name such as "
        "app.upgrade; nothing was executed");
  }
  // Compared by the middleware exactly as given, so not trimmed.
  return v->get<std::string>();
}

int64_t jobLimitArgument(const core::Json& args) {
  const core::Json* v = member(args, "limit");
  if (v == nullptr || v->is_null()) return kDefaultJobsLimit;
  // A non-integer limit is refused rather than truncated into a different one.
  const std::optional<int64_t> limit = toInt(*v);
  if (!limit || *limit < 1 || *limit > kMaxJobsLimit) {
    throw core::Error(fmt::format(
        "invalid arguments for tool query_jobs: limit must be an integer from 1 to {}; nothing was executed",
        kMaxJobsLimit));
  }
  return *limit;
}

// A middleware text redacted and cut to 2000 bytes, with its flag; any
// other value unchanged.
void boundJobText(core::Json& entry, const core::Json& job, const char* key) {
  const core::Json* v = member(job, key);
  if (v == nullptr || v->is_null()) return;
  if (!v->is_string()) {
    // A non-text value is not middleware prose, so there is nothing to cut.
    entry[key] = *v;
    return;
  }
  const tasks::CutText cut = tasks::BoundText(v->get<std::string>(), tasks::kMaxJobTextBytes);
  entry[key] = cut.text;
  // The flag tells a reader the text was cut, not that the job said less.
  if (cut.cut) entry[std::string(key) + "_truncated"] = true;
}

}  // namespace

namespace {

// The members of a core.get_jobs row that jobEntry reads.
constexpr std::array<std::string_view, 11> kJobEntryFields = {
    "id",     "method", "state",     "description", "progress", "time_started", "time_finished",
    "result", "error",  "exception", "abortable"};

}  // namespace

core::Json jobEntry(const core::Json& job) {
  core::Json entry = {{"id", copied(job, "id")},
                      {"method", copied(job, "method")},
                      {"state", copied(job, "state")},
                      {"description", copied(job, "description")}};
  if (const core::Json* progress = member(job, "progress"); progress != nullptr && !progress->is_null()) {
    entry["progress"] = *progress;
  }
  for (const char* key : {"time_started", "time_finished"}) {
    if (const core::Json* t = member(job, key); t != nullptr && !t->is_null()) entry[key] = readableDates(*t);
  }
  // A job result can be arbitrarily large; it is kept only when it fits,
  // and its size says how much was left out.
  if (const core::Json* result = member(job, "result"); result != nullptr && !result->is_null()) {
    const tasks::BoundedResult bounded = tasks::BoundResult(readableDates(*result));
    if (bounded.value) entry["result"] = *bounded.value;
    if (bounded.truncated) {
      entry["result_truncated"] = true;
      entry["result_size_bytes"] = bounded.sizeBytes;
    }
  }
  boundJobText(entry, job, "error");
  boundJobText(entry, job, "exception");
  // Shown as sent, so a caller can tell "not abortable" from "not said".
  if (const core::Json* abortable = member(job, "abortable")) entry["abortable"] = *abortable;
  // The whole entry is bounded too, so one job cannot fill the reply.
  return tasks::FitJobSummary(entry);
}

mcp::Reply handleQueryJobs(const Env& env, const core::Json& args) {
  const std::string state = jobStateArgument(args);
  const std::string method = jobMethodArgument(args);
  const int64_t limit = jobLimitArgument(args);

  // Filtering is left to the middleware so the limit counts matching jobs only.
  core::Json filters = core::Json::array();
  if (state != "ALL") filters.push_back(core::Json::array({"state", "=", state}));
  if (!method.empty()) filters.push_back(core::Json::array({"method", "=", method}));
  // One row more than asked tells whether more exist.
  const core::Json listParams =
      // Newest first, so the limit keeps the most recent jobs.
      core::Json::array({filters, {{"limit", limit + 1}, {"order_by", core::Json::array({"-time_started"})}}});
  std::vector<core::Json> rows =
      callRows(env, "core.get_jobs", listParams, "failed to query jobs", "failed to parse jobs", kJobEntryFields);

  core::Json reply = {{"limit", limit}, {"state_filter", state}};
  if (!method.empty()) reply["method_filter"] = method;
  const bool hasMore = static_cast<int64_t>(rows.size()) > limit;
  // Paging is by has_more; the extra row itself is never shown.
  reply["has_more"] = hasMore;
  if (hasMore) {
    rows.resize(static_cast<size_t>(limit));
    // The count is only a courtesy: a failed or contradicting one is left out.
    try {
      const core::Json count = core::Parse(
          env.caller.Call(env.ctx, "core.get_jobs", core::Json::array({filters, core::Json{{"count", true}}})));
      if (const std::optional<int64_t> total = truncatedInt(count); total && *total >= limit) reply["total"] = *total;
    } catch (const core::Error&) {
    }
  } else {
    // Everything fitted, so the rows are the total and no count call is needed.
    reply["total"] = static_cast<int64_t>(rows.size());
  }
  CappedList entries;
  for (const core::Json& row : rows) {
    if (!entries.open()) break;
    entries.add(jobEntry(row));
  }
  reply["job_count"] = static_cast<int64_t>(rows.size());
  reply["jobs"] = entries.take();
  return mcp::Reply::Sorted(reply);
}

ToolTable jobTools() {
  return {{.name = "query_jobs",
           .safety = kRead,
           .description =
               "Query system jobs (running, pending, or completed tasks like replication, snapshots, scrubs, app "
               "upgrades, etc.), most recent first. Returns jobs in every state unless state is given; method "
               "narrows to one job method (e.g. app.upgrade). state is case-insensitive, including all; with no "
               "state or all the response reports state_filter \"ALL\". Reports has_more and total when the list "
               "was cut by limit; long results and error text are truncated with a flag. A job state of SUCCESS "
               "means the job finished, not that the app or service it acted on is healthy: an app embedded in a "
               "job result is a copy from when the job ended. Use tasks_get or query_apps for the current app "
               "state.",
           .schema = core::Json::parse(R"json({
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
           .handle = handleQueryJobs,
           .listsJobs = true}};
}

}  // namespace tools
