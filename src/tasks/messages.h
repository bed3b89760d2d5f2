// The fixed texts with which a task ends when its job cannot be followed any
// more, and the two tables they draw on: the job method each tool's job must
// have, and the tool that checks the real state after each tool. Pure
// functions over a task's tool name and job id; thread-safe.
#pragma once

#include <string>
#include <string_view>

#include "tasks/types.h"

namespace tasks {

// The tool to check the real state with after tool ("query_jobs" for a tool
// without a row).
std::string_view checkTool(std::string_view tool);
// "job N", or "the job" when the task has no job id.
std::string jobIDText(const Task& task);

// The job method that tool's job must have, empty when the tool has no row.
std::string_view expectedJobMethod(std::string_view tool);
// Whether method is the one the task expects: its expectedMethod when set,
// else the tool's row; a task with neither accepts any method.
bool methodMatches(const Task& task, std::string_view method);

// "tracking timed out after ..." for a working task whose TTL ran out.
std::string timedOutMessage(const Task& task);
// The job is gone (different false) or is now another job (different true).
std::string restartMessage(const Task& task, bool different);
// A new login happened before the job's identity could be recorded.
std::string unconfirmedMessage(const Task& task);

// Inside a catch block: the fault in flight named for a log line, redacted.
std::string describeFault();

}  // namespace tasks
