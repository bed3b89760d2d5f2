// Task records: the server's view of one long-running middleware job that a
// tool started, its status values, its JSON form for the task tools, and the
// clock every part of the tasks module reads. A Task is a plain value: the
// store, the poller and the tool threads each work on their own copy, so a
// Task is never shared between threads.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/core/json.h"

namespace tasks {

using Nanoseconds = std::chrono::nanoseconds;
using Seconds = std::chrono::seconds;
// Wall-clock time with nanoseconds on every platform.
using Time = std::chrono::time_point<std::chrono::system_clock, Nanoseconds>;

// Reads the wall clock. Tests pass a fake; it must be safe to call from any
// thread.
using Clock = std::function<Time()>;
Clock SystemClock();

enum class TaskStatus { kWorking, kCompleted, kFailed, kCancelled };

// "working", "completed", "failed" or "cancelled".
std::string_view ToString(TaskStatus status);
// True for completed, failed and cancelled.
bool Terminal(TaskStatus status);

// The only operation type a task has.
inline constexpr std::string_view kOperationJob = "job";

// What an outcome hook gives for a successful job: the task's message and its
// result (not yet bounded; the poller redacts and bounds both).
struct JobOutcomeResult {
  std::string message;
  core::Json result;
};
using JobOutcome = std::function<JobOutcomeResult(const core::Json& job)>;

struct Task {
  // Shown in the JSON form, in this order.
  std::string taskId;
  TaskStatus status = TaskStatus::kWorking;
  std::string statusMessage;
  Time createdAt;
  Time lastUpdatedAt;
  int64_t ttl = 0;           // whole seconds the active task is tracked
  int64_t pollInterval = 0;  // whole seconds between two polls
  std::string toolName;
  std::optional<int64_t> jobId;
  std::optional<core::Json> job;     // bounded job summary (health-checked tasks only)
  std::optional<core::Json> result;  // bounded result of a successful job
  bool resultTruncated = false;
  int64_t resultSizeBytes = 0;

  // Never shown.
  std::string operationType{kOperationJob};
  core::Json arguments = core::Json::object();  // the tool's arguments, redacted
  // The literal secrets the job's call sent (and the tool's arguments held),
  // which the job's record may repeat: the client removes them from what it
  // reads and logs for as long as the task is stored.
  std::vector<std::string> secrets;
  // Poller bookkeeping: the job's identity, the login generation at creation
  // and the counters of unsuccessful polls.
  std::string jobMethod;
  std::string jobStarted;  // compact JSON of the job's time_started; empty when it had none
  bool identityKnown = false;
  std::string expectedMethod;
  // The read tool that shows the real state after the job, named when the
  // task cannot tell the outcome (empty: jobsTool), and the tool's own
  // text for a job that the appliance's restart ends ("{}" is the job;
  // empty: the common text).
  std::string checkTool;
  std::string restartText;
  // The tool's own text for an app that is still starting when the health
  // wait ends, with {app}, {state} and {seconds} (empty: the common text,
  // which names checkTool).
  std::string slowStartText;
  // The read tool that lists the appliance's jobs, named beside the job id
  // when the task cannot tell the outcome (Manager::SetJobsTool).
  std::string jobsTool;
  uint64_t sessionGen = 0;
  bool genKnown = false;
  int missingPolls = 0;
  int pollErrors = 0;
  JobOutcome outcome;
  // Application health check after a successful job.
  std::string verifyApp;
  Nanoseconds verifyTimeout{0};
  std::optional<Time> verifyStartedAt;
};

// The task's JSON form: members in field order, empty optional members left
// out, times as RFC 3339 with fractional seconds in the local time zone.
core::Json ToJson(const Task& task);

// RFC 3339 with up to nine fraction digits (trailing zeros dropped) in the
// local zone, "Z" when its offset is zero: 2025-06-01T10:15:30.123456789+02:00.
std::string FormatLocalNano(Time t);
// RFC 3339 in UTC without fractional seconds: 2025-06-01T08:15:30Z.
std::string FormatUtcSeconds(Time t);

}  // namespace tasks
