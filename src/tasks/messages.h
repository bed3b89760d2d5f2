// The fixed texts with which a task ends when its job cannot be followed any
// more. The tool-specific parts (the tool that checks the real state, the
// job method, a restart text of its own) come with the task from the tool
// that started it. Pure functions over a task; thread-safe.
#pragma once

#include <string>
#include <string_view>

#include "tasks/types.h"

namespace tasks {

// The tool to check the real state with after the task's job (the jobs tool
// when its tool named none).
std::string_view checkTool(const Task& task);
// "job N", or "the job" when the task has no job id.
std::string jobIDText(const Task& task);

// Whether method is the one the task expects; a task that expects none
// accepts any method.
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
