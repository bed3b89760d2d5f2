/*
 * Checks how a Task is written as JSON and how task times are turned into text. The tests fill a
 * Task by hand, pass it through ToJson and compare the compact encoding byte for byte, so field
 * order and left-out fields count. The time tests call the formatters directly on offsets from
 * StartTime, which is 08:15:30 UTC. The zone is process-wide state, so tests whose text depends on
 * it hold a ZoneScope while they format.
 */
#include "tasks/types.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>

#include "fakes.h"

namespace tasks {
namespace {

using testing::StartTime;

// Sets the process time zone for one test and restores it afterwards.
class ZoneScope {
 public:
  explicit ZoneScope(const char* tz) {
    // The old value is copied before setenv, which may invalidate the pointer getenv returned.
    if (const char* old = std::getenv("TZ")) old_ = old;
    setenv("TZ", tz, 1);
    tzset();
  }
  ~ZoneScope() {
    if (old_) {
      setenv("TZ", old_->c_str(), 1);
    } else {
      unsetenv("TZ");
    }
    tzset();
  }

 private:
  // Empty when TZ was not set at all, which the destructor must tell apart from a TZ set to an
  // empty string.
  std::optional<std::string> old_;
};

TEST(TaskJson, NewTaskHasItsMembersInFieldOrder) {
  ZoneScope zone("UTC0");
  Task task;
  task.taskId = "0b4e7d52-8f3c-4a57-9d2e-5f1a6c3b8e90";
  task.createdAt = StartTime();
  // 1500 ns is 0.0000015 s, so the trailing zeros of the nine digits are dropped.
  task.lastUpdatedAt = StartTime() + Nanoseconds(1500);
  task.ttl = 600;
  task.pollInterval = 5;
  task.toolName = "start_app";
  task.jobId = 7;
  // Neither arguments nor jobMethod appears in the expected text.
  task.arguments = {{"app_name", "web"}};
  task.jobMethod = "app.start";
  EXPECT_EQ(core::EncodeCompact(ToJson(task)),
            R"({"taskId":"0b4e7d52-8f3c-4a57-9d2e-5f1a6c3b8e90","status":"working",)"
            R"("createdAt":"2025-06-01T08:15:30Z","lastUpdatedAt":"2025-06-01T08:15:30.0000015Z",)"
            R"("ttl":600,"pollInterval":5,"tool":"start_app","job_id":7})");
}

TEST(TaskJson, FinishedTaskShowsMessageJobAndResult) {
  ZoneScope zone("UTC0");
  Task task;
  task.taskId = "t";
  task.status = TaskStatus::kCompleted;
  task.statusMessage = "Job completed successfully";
  task.createdAt = task.lastUpdatedAt = StartTime();
  task.job = core::Json{{"id", 7}};
  task.result = "cut";
  task.resultTruncated = true;
  task.resultSizeBytes = 5000;
  EXPECT_EQ(core::EncodeCompact(ToJson(task)),
            R"({"taskId":"t","status":"completed","statusMessage":"Job completed successfully",)"
            R"("createdAt":"2025-06-01T08:15:30Z","lastUpdatedAt":"2025-06-01T08:15:30Z","ttl":0,)"
            R"("pollInterval":0,"job":{"id":7},"result":"cut","result_truncated":true,"result_size_bytes":5000})");
}

TEST(TaskJson, EmptyJobSummaryIsLeftOut) {
  Task task;
  task.job = core::Json::object();
  EXPECT_FALSE(ToJson(task).contains("job"));
}

TEST(TaskTimes, LocalTimeCarriesItsOffsetAndTrimmedFraction) {
  // The rule string spells out both offsets and the switch dates, so the test needs no zone
  // database.
  ZoneScope zone("CET-1CEST,M3.5.0,M10.5.0/3");
  struct Case {
    Nanoseconds after;
    std::string want;
  };
  // June falls in summer time, +02:00. 180 days later is 28 November, back at +01:00, so the same
  // UTC time reads 09:15:30.
  const Case cases[] = {
      {Nanoseconds(123456789), "2025-06-01T10:15:30.123456789+02:00"},
      {Nanoseconds(100000000), "2025-06-01T10:15:30.1+02:00"},
      {Nanoseconds(0), "2025-06-01T10:15:30+02:00"},
      {std::chrono::hours(24 * 180), "2025-11-28T09:15:30+01:00"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.want);
    EXPECT_EQ(FormatLocalNano(StartTime() + c.after), c.want);
  }
  // The fraction is cut, not rounded: 0.999999999 s still gives second 30.
  EXPECT_EQ(FormatUtcSeconds(StartTime() + Nanoseconds(999999999)), "2025-06-01T08:15:30Z");
}

TEST(TaskTimes, NegativeOffsetIsWrittenWithMinus) {
  // POSIX counts offsets west of Greenwich as positive, so +3:30 here means UTC-03:30: 08:15:30
  // becomes 04:45:30.
  ZoneScope zone("NST+3:30");
  EXPECT_EQ(FormatLocalNano(StartTime()), "2025-06-01T04:45:30-03:30");
}

}  // namespace
}  // namespace tasks
