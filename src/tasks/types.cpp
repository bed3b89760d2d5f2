#include "tasks/types.h"

#include <fmt/format.h>

#include <ctime>

namespace tasks {

Clock SystemClock() {
  // The tick of system_clock differs between platforms; the implicit conversion to Time gives nanoseconds on all.
  return [] { return std::chrono::system_clock::now(); };
}

std::string_view ToString(TaskStatus status) {
  switch (status) {
    case TaskStatus::kWorking:
      return "working";
    case TaskStatus::kCompleted:
      return "completed";
    case TaskStatus::kFailed:
      return "failed";
    case TaskStatus::kCancelled:
      return "cancelled";
  }
  // Unreachable for a valid value; a corrupted one still gets a text instead of undefined behaviour.
  return "unknown";
}

bool Terminal(TaskStatus status) { return status != TaskStatus::kWorking; }

namespace {

// Splits t into whole seconds since the epoch and the nanoseconds after them
// (always 0 to 999,999,999, also before 1970).
void splitTime(Time t, std::time_t& secs, int64_t& nanos) {
  auto ns = std::chrono::duration_cast<Nanoseconds>(t.time_since_epoch()).count();
  int64_t s = ns / 1'000'000'000;
  int64_t rem = ns % 1'000'000'000;
  if (rem < 0) {
    rem += 1'000'000'000;
    --s;
  }
  secs = static_cast<std::time_t>(s);
  nanos = rem;
}

// The date and time of day of tm as "YYYY-MM-DDTHH:MM:SS" (tm counts years from 1900 and months from 0).
std::string dateTime(const std::tm& tm) {
  return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour,
                     tm.tm_min, tm.tm_sec);
}

}  // namespace

std::string FormatLocalNano(Time t) {
  std::time_t secs;
  int64_t nanos;
  splitTime(t, secs, nanos);
  std::tm tm{};
  // The reentrant form: tool threads format times at the same time, and localtime's static result would be
  // shared between them.
  localtime_r(&secs, &tm);
  std::string out = dateTime(tm);
  // A whole second gets no fraction at all; otherwise as many digits as needed, never trailing zeros.
  if (nanos != 0) {
    std::string frac = fmt::format("{:09}", nanos);
    while (frac.back() == '0') frac.pop_back();
    out += "." + frac;
  }
  // tm_gmtoff (a field of glibc and the BSDs) is the offset in force at that instant, daylight saving
  // included. Seconds of an offset are not written.
  long offset = tm.tm_gmtoff;
  if (offset == 0) return out + "Z";
  char sign = offset < 0 ? '-' : '+';
  if (offset < 0) offset = -offset;
  return out + fmt::format("{}{:02}:{:02}", sign, offset / 3600, offset / 60 % 60);
}

std::string FormatUtcSeconds(Time t) {
  std::time_t secs;
  int64_t nanos;
  splitTime(t, secs, nanos);
  std::tm tm{};
  // The fraction is dropped, not rounded, so the text never shows a later second than the time holds.
  gmtime_r(&secs, &tm);
  return dateTime(tm) + "Z";
}

core::Json ToJson(const Task& task) {
  core::Json j = core::Json::object();
  j["taskId"] = task.taskId;
  j["status"] = std::string(ToString(task.status));
  if (!task.statusMessage.empty()) j["statusMessage"] = task.statusMessage;
  j["createdAt"] = FormatLocalNano(task.createdAt);
  j["lastUpdatedAt"] = FormatLocalNano(task.lastUpdatedAt);
  j["ttl"] = task.ttl;
  j["pollInterval"] = task.pollInterval;
  if (!task.toolName.empty()) j["tool"] = task.toolName;
  if (task.jobId) j["job_id"] = *task.jobId;
  // An empty summary says nothing, so it is left out like an absent one.
  if (task.job && !task.job->empty()) j["job"] = *task.job;
  if (task.result) j["result"] = *task.result;
  if (task.resultTruncated) j["result_truncated"] = true;
  // The size is set only for a cut result (the whole one shows its own size).
  if (task.resultSizeBytes != 0) j["result_size_bytes"] = task.resultSizeBytes;
  return j;
}

}  // namespace tasks
