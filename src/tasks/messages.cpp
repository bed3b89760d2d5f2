#include "tasks/messages.h"

#include <fmt/format.h>

#include "internal/core/text.h"
#include "internal/safego/safego.h"
#include "redact/redact.h"

namespace tasks {

std::string_view checkTool(const Task& task) {
  return task.checkTool.empty() ? std::string_view(task.jobsTool) : std::string_view(task.checkTool);
}

std::string jobIDText(const Task& task) {
  return task.jobId ? fmt::format("job {}", *task.jobId) : std::string("the job");
}

bool methodMatches(const Task& task, std::string_view method) {
  return task.expectedMethod.empty() || method == task.expectedMethod;
}

std::string timedOutMessage(const Task& task) {
  return fmt::format(
      "tracking timed out after {}; the operation may still be running on Velmora. Check the state with {}, or {} "
      "for {}",
      core::FormatDuration(Seconds(task.ttl)), checkTool(task), task.jobsTool, jobIDText(task));
}

std::string restartMessage(const Task& task, bool different) {
  // A tool whose job restarts the appliance on purpose says so in its own words: a lost job is then its
  // expected end, not a sign of a crash.
  if (!task.restartText.empty()) return fmt::format(fmt::runtime(task.restartText), jobIDText(task));
  std::string cause = different ? fmt::format("{} on Velmora is now a different job", jobIDText(task))
                                : fmt::format("{} no longer exists on Velmora", jobIDText(task));
  return fmt::format(
      "{} (the system or its middleware restarted), so the outcome of this operation is unknown; check the state "
      "with {}",
      cause, checkTool(task));
}

std::string unconfirmedMessage(const Task& task) {
  return fmt::format(
      "the connection to Velmora was re-established before {} could be read, so it could not be confirmed that it "
      "is still the job this task started (Velmora or its middleware may have restarted); the outcome of this "
      "operation is unknown; check the state with {}",
      jobIDText(task), checkTool(task));
}

// A fault's text can quote whatever the failing code held, so it is redacted before it reaches a log line.
std::string describeFault() { return redact::Text(safego::Describe(std::current_exception())); }

}  // namespace tasks
