#include "tasks/messages.h"

#include <fmt/format.h>

#include <array>
#include <utility>

#include "internal/core/text.h"
#include "internal/safego/safego.h"
#include "redact/redact.h"

namespace tasks {

namespace {

using Row = std::pair<std::string_view, std::string_view>;

// Tool -> the read-only tool that shows the real state after it, named in the messages that send the user
// to look for themselves when a task cannot tell the outcome.
constexpr std::array<Row, 12> kStateCheckTools = {{
    {"install_app", "query_apps"},
    {"update_app", "query_apps"},
    {"upgrade_app", "query_apps"},
    {"start_app", "query_apps"},
    {"stop_app", "query_apps"},
    {"delete_app", "query_apps"},
    {"run_scrub", "get_scrub_status"},
    {"run_replication", "query_replications"},
    {"download_update", "update_status"},
    {"apply_update", "system_info and update_status"},
    {"configure_directory_service", "get_directory_service_status"},
    {"leave_directory_service", "get_directory_service_status"},
}};

// Tool -> the method its job runs, so that a task notices when its job id has come to name another job.
constexpr std::array<Row, 12> kExpectedJobMethods = {{
    {"install_app", "app.create"},
    {"update_app", "app.update"},
    {"upgrade_app", "app.upgrade"},
    {"start_app", "app.start"},
    {"stop_app", "app.stop"},
    {"delete_app", "app.delete"},
    {"run_scrub", "pool.scrub.scrub"},
    {"run_replication", "replication.run"},
    {"download_update", "update.download"},
    {"apply_update", "update.run"},
    {"configure_directory_service", "directoryservices.update"},
    {"leave_directory_service", "directoryservices.leave"},
}};

// A linear scan: twelve rows, read once per message or poll, need no map.
std::string_view lookup(const std::array<Row, 12>& table, std::string_view key, std::string_view fallback) {
  for (const auto& [k, v] : table) {
    if (k == key) return v;
  }
  return fallback;
}

}  // namespace

std::string_view checkTool(std::string_view tool) { return lookup(kStateCheckTools, tool, "query_jobs"); }

std::string jobIDText(const Task& task) {
  return task.jobId ? fmt::format("job {}", *task.jobId) : std::string("the job");
}

std::string_view expectedJobMethod(std::string_view tool) { return lookup(kExpectedJobMethods, tool, ""); }

bool methodMatches(const Task& task, std::string_view method) {
  std::string_view expected = task.expectedMethod;
  // The method of the call that started the job, when the tool recorded it, is surer than the table, which
  // knows only the tools listed in it.
  if (expected.empty()) expected = expectedJobMethod(task.toolName);
  return expected.empty() || method == expected;
}

std::string timedOutMessage(const Task& task) {
  return fmt::format(
      "tracking timed out after {}; the operation may still be running on Velmora. Check the state with {}, or "
      "query_jobs for {}",
      core::FormatDuration(Seconds(task.ttl)), checkTool(task.toolName), jobIDText(task));
}

std::string restartMessage(const Task& task, bool different) {
  // apply_update reboots the appliance on purpose, so a lost job is its expected end, not a sign of a crash;
  // the message says so and points at the version and update state instead.
  if (task.toolName == "apply_update") {
    return fmt::format(
        "Velmora restarted, as expected when apply_update reboots, and {} can no longer be read; the outcome of the "
        "update is not known from this task. Check the running version with system_info and the update state with "
        "update_status",
        jobIDText(task));
  }
  std::string cause = different ? fmt::format("{} on Velmora is now a different job", jobIDText(task))
                                : fmt::format("{} no longer exists on Velmora", jobIDText(task));
  return fmt::format(
      "{} (the system or its middleware restarted), so the outcome of this operation is unknown; check the state "
      "with {}",
      cause, checkTool(task.toolName));
}

std::string unconfirmedMessage(const Task& task) {
  return fmt::format(
      "the connection to Velmora was re-established before {} could be read, so it could not be confirmed that it "
      "is still the job this task started (Velmora or its middleware may have restarted); the outcome of this "
      "operation is unknown; check the state with {}",
      jobIDText(task), checkTool(task.toolName));
}

// A fault's text can quote whatever the failing code held, so it is redacted before it reaches a log line.
std::string describeFault() { return redact::Text(safego::Describe(std::current_exception())); }

}  // namespace tasks
