/*
 * Drives the poller one pass at a time against a scripted middleware and checks what it stores in
 * the task and writes to the log. A typical test sets a job in mw_, creates a task for it, changes
 * the job or makes its reads fail, calls poll() and reads the task back with get(). The order
 * matters, because creating a task already reads the job once, and what is seen then decides
 * whether a later job under the same id counts as the same one. Time moves only through clock_, so
 * timestamps can be compared exactly.
 */
#include "tasks/poller.h"

#include <gtest/gtest.h>

#include <stdexcept>

#include "harness.h"
#include "redact/redact.h"
#include "tasks/jobsummary.h"

namespace tasks {
namespace {

using testing::Job;
using testing::ManagerTest;
using namespace std::chrono_literals;

using PollerTest = ManagerTest;

// Placed behind "password=" or "token=" in texts from the middleware, to show where redaction
// applies: error texts are redacted before they are stored, a progress description is kept as
// received.
const std::string kSecret = "Sup3r-Secret-Value";

// The text is cut to exactly n bytes, and a shorter one is a prefix of a longer one. That is why
// words(2000) can stand for words(2500) after truncation.
std::string words(size_t n) {
  std::string s;
  while (s.size() < n) s += "lorem ipsum dolor sit amet ";
  s.resize(n);
  return s;
}

TEST_F(PollerTest, RunningJobShowsItsProgress) {
  const std::string longDescription = words(3000) + " password=" + kSecret;
  struct Case {
    core::Json progress;
    std::string want;
  };
  // The percentage is shown with one decimal, so 7 becomes "7.0%". A non-empty description
  // replaces it, whatever its length, and an empty one does not. A description that is not text,
  // or progress that is not an object, gives an empty message instead of an error.
  const Case cases[] = {
      {{{"percent", 42.5}}, "Progress: 42.5%"},
      {{{"percent", 7}, {"description", ""}}, "Progress: 7.0%"},
      // As received: the stdio server redacts the tool result that shows it.
      {{{"percent", 42.5}, {"description", longDescription}}, longDescription},
      {{{"description", 5}}, ""},
      {"not an object", ""},
  };
  int64_t id = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.progress.dump());
    mw_.SetJob(++id, Job("app.start", "RUNNING", {{"progress", c.progress}}));
    Task t = create("start_app", id);
    clock_.Advance(1s);
    poll();
    Task got = get(t.taskId);
    EXPECT_EQ(got.status, TaskStatus::kWorking);
    EXPECT_EQ(got.statusMessage, c.want);
    // The same message at the next poll stores nothing.
    const Time updated = got.lastUpdatedAt;
    // Without this step a needless write would stamp the same time again, and the comparison below
    // could not notice it.
    clock_.Advance(1s);
    poll();
    EXPECT_EQ(get(t.taskId).lastUpdatedAt, updated);
  }
}

TEST_F(PollerTest, FinalJobStatesEndTheTask) {
  const std::string failure = "pool is busy: password=" + kSecret;
  // Encoded, this is 5000 characters plus two quotes and two brackets, which gives the 5004 bytes
  // expected as the size of the big result.
  core::Json bigList = core::Json::array({words(5000)});
  struct Case {
    std::string name;
    std::string state;
    core::Json extra;
    TaskStatus status;
    std::string message;
    std::optional<core::Json> result;
    bool truncated;
    int64_t size;
  };
  // An empty error stays empty, while a null one is replaced by "Job failed". Errors are cut at
  // 2000 characters. A list that is too big is stored as a string holding the first 4096 bytes of
  // its encoding, with the full size beside it; the size stays 0 when nothing was cut. A state
  // that is unknown or not text leaves the task working.
  const Case cases[] = {
      {"empty error", "FAILED", {{"error", ""}}, TaskStatus::kFailed, "", std::nullopt, false, 0},
      {"null error", "FAILED", {{"error", nullptr}}, TaskStatus::kFailed, "Job failed", std::nullopt, false, 0},
      {"secret error",
       "FAILED",
       {{"error", failure}},
       TaskStatus::kFailed,
       redact::Text(failure),
       std::nullopt,
       false,
       0},
      {"long error", "FAILED", {{"error", words(2500)}}, TaskStatus::kFailed, words(2000), std::nullopt, false, 0},
      {"small result",
       "SUCCESS",
       {{"result", "0123456789"}},
       TaskStatus::kCompleted,
       "Job completed successfully",
       "0123456789",
       false,
       0},
      {"big result",
       "SUCCESS",
       {{"result", bigList}},
       TaskStatus::kCompleted,
       "Job completed successfully",
       encodeJson(bigList)->substr(0, 4096),
       true,
       5004},
      {"null result",
       "SUCCESS",
       {{"result", nullptr}},
       TaskStatus::kCompleted,
       "Job completed successfully",
       std::nullopt,
       false,
       0},
      {"aborted", "ABORTED", {}, TaskStatus::kCancelled, "Job was aborted", std::nullopt, false, 0},
      {"unknown state", "PAUSED", {}, TaskStatus::kWorking, "", std::nullopt, false, 0},
      {"state not text", "", {{"state", 3}}, TaskStatus::kWorking, "", std::nullopt, false, 0},
  };
  int64_t id = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The job is still running when the task is created, so the outcome set afterwards is first
    // seen by the poll and not by the creation.
    mw_.SetJob(++id, Job("app.start", "RUNNING"));
    Task t = create("start_app", id);
    mw_.SetJob(id, Job("app.start", c.state, c.extra));
    clock_.Advance(1s);
    poll();
    Task got = get(t.taskId);
    EXPECT_EQ(got.status, c.status);
    EXPECT_EQ(got.statusMessage, c.message);
    EXPECT_EQ(got.result, c.result);
    EXPECT_EQ(got.resultTruncated, c.truncated);
    EXPECT_EQ(got.resultSizeBytes, c.size);
    // Ending the task stamps it with the time of the poll. The rows that stay working have no new
    // message, so nothing is stored and the creation time remains.
    EXPECT_EQ(got.lastUpdatedAt, Terminal(c.status) ? clock_.Now() : t.lastUpdatedAt);
  }
  EXPECT_TRUE(log_.Lines().empty()) << "job outcomes are not logged";
}

TEST_F(PollerTest, OutcomeHookGivesMessageAndResult) {
  mw_.SetJob(7, Job("replication.run", "SUCCESS", {{"result", true}}));
  core::Json seen;
  // The hook is given the whole job and returns the final message and result in place of the
  // standard ones. Both are made too long here, to show that the usual limits apply to them as
  // well.
  auto hook = [&](const core::Json& job) {
    seen = job;
    core::Json app = {{"name", "web"}, {"state", "RUNNING"}, {"log", words(5000)}};
    return JobOutcomeResult{words(2500) + " token=" + kSecret, app};
  };
  Task t = create("run_replication", 7, {WithExpectedMethod("replication.run"), WithJobOutcome(hook)});
  poll();
  Task got = get(t.taskId);
  EXPECT_EQ(seen["id"], 7);
  EXPECT_EQ(got.status, TaskStatus::kCompleted);
  EXPECT_EQ(got.statusMessage, words(2000));
  // An object that is too big loses its large field, here the log of 5000 characters, and stays an
  // object, unlike the list above that is cut as text. The recorded size still counts the log.
  EXPECT_EQ(got.result, core::Parse(R"({"name":"web","state":"RUNNING"})"));
  EXPECT_TRUE(got.resultTruncated);
  EXPECT_GT(got.resultSizeBytes, 5000);
}

TEST_F(PollerTest, FaultFailsOnlyTheTaskBeingPolled) {
  mw_.SetJob(1, Job("replication.run", "SUCCESS"));
  mw_.SetJob(2, Job("replication.run", "SUCCESS"));
  // The return type has to be written out: a lambda that only throws would be deduced to return
  // void and would not fit the hook.
  auto broken = [](const core::Json&) -> JobOutcomeResult {
    throw std::out_of_range("vector index 3 out of range, password=" + kSecret);
  };
  // The failing task is created first, and both are due in the same pass. The good one completing
  // shows that the exception did not end the pass.
  Task bad = create("run_replication", 1, {WithJobOutcome(broken)});
  Task good = create("run_replication", 2);
  poll();
  EXPECT_EQ(get(bad.taskId).status, TaskStatus::kFailed);
  EXPECT_EQ(get(bad.taskId).statusMessage, "Internal error while polling this task; its state on Velmora is unknown");
  EXPECT_EQ(get(good.taskId).status, TaskStatus::kCompleted);
  auto lines = log_.Lines();
  ASSERT_EQ(lines.size(), 1u);
  const std::string head = "task poller panicked on task " + bad.taskId + ": ";
  EXPECT_EQ(lines[0].rfind(head, 0), 0u) << lines[0];
  // The exception text goes to the log and not to the task, whose message is a fixed sentence, so
  // the log line is where the secret has to be gone.
  EXPECT_EQ(lines[0].find(kSecret), std::string::npos) << lines[0];
  EXPECT_NE(lines[0].find('\n'), std::string::npos) << "a stack trace follows";
}

TEST_F(PollerTest, MissingJobFailsTheTaskAtTheThirdPollInARow) {
  mw_.SetJob(7, Job("app.stop", "RUNNING"));
  Task t = create("stop_app", 7);
  // Removes the job and runs n passes without it. Each pass that misses the job adds to a count
  // kept in the task.
  auto pollMissing = [&](int n) {
    mw_.RemoveJob(7);
    for (int i = 0; i < n; ++i) poll();
  };
  // The polls run as two misses, one find, two misses, one miss. Without the reset by the find,
  // the count would already reach three at the first miss of the second series.
  pollMissing(2);
  EXPECT_EQ(get(t.taskId).status, TaskStatus::kWorking);
  EXPECT_EQ(get(t.taskId).lastUpdatedAt, t.lastUpdatedAt) << "missing polls are bookkeeping only";
  mw_.SetJob(7, Job("app.stop", "RUNNING"));
  poll();  // found: the count starts again
  pollMissing(2);
  EXPECT_EQ(get(t.taskId).status, TaskStatus::kWorking);
  pollMissing(1);
  const std::string want =
      "job 7 no longer exists on Velmora (the system or its middleware restarted), so the outcome of this "
      "operation is unknown; check the state with query_apps";
  EXPECT_EQ(get(t.taskId).status, TaskStatus::kFailed);
  EXPECT_EQ(get(t.taskId).statusMessage, want);
  EXPECT_EQ(log_.Lines(), std::vector<std::string>{"task " + t.taskId + " (stop_app): " + want});
}

TEST_F(PollerTest, ReadErrorsShowFromTheThirdInARow) {
  mw_.SetJob(7, Job("app.start", "RUNNING"));
  Task t = create("start_app", 7);
  const std::string failure = words(300) + " password=" + kSecret;
  // The text is redacted first and cut to 256 characters afterwards. In the other order a cut
  // could split a secret so that redaction no longer recognises it.
  const std::string shown = TruncateText(redact::Text(failure), 256).text;
  const std::string logged =
      "task " + t.taskId + " (start_app): could not read job 7 for 3 consecutive polls: " + shown;
  mw_.FailMethod("core.get_jobs", failure);

  // The first two failures leave no trace in the message, the timestamp or the log, so a short
  // interruption stays invisible to the user.
  poll();
  poll();
  EXPECT_EQ(get(t.taskId).statusMessage, "");
  EXPECT_EQ(get(t.taskId).lastUpdatedAt, t.lastUpdatedAt);
  EXPECT_TRUE(log_.Lines().empty());

  poll();
  // Unlike a missing job, which fails the task at the third poll, failed reads say nothing about
  // the job itself, so the task goes on working and just shows the count and the last error.
  EXPECT_EQ(get(t.taskId).status, TaskStatus::kWorking);
  EXPECT_EQ(get(t.taskId).statusMessage,
            "Could not read job 7 from Velmora for 3 consecutive polls (last error: " + shown + "); still tracking");
  EXPECT_EQ(log_.Lines(), std::vector<std::string>{logged});

  poll();
  EXPECT_EQ(get(t.taskId).statusMessage,
            "Could not read job 7 from Velmora for 4 consecutive polls (last error: " + shown + "); still tracking");
  EXPECT_EQ(log_.Lines().size(), 1u) << "logged every third failure only";

  // An empty text lifts the failure. The next good read replaces the error message with the job's
  // own progress, which is empty here.
  mw_.FailMethod("core.get_jobs", "");
  poll();
  EXPECT_EQ(get(t.taskId).statusMessage, "");
  EXPECT_EQ(get(t.taskId).status, TaskStatus::kWorking);
}

TEST_F(PollerTest, MalformedJobReplyCountsAsAReadError) {
  mw_.SetJob(7, Job("app.start", "RUNNING"));
  Task t = create("start_app", 7);
  // The call itself succeeds, but an object arrives where a list of jobs is expected. It is
  // counted like a failed call, and not as a missing job, which would have ended the task at this
  // third poll.
  mw_.SetRawReply("core.get_jobs", R"({"not":"a list"})");
  for (int i = 0; i < 3; ++i) poll();
  EXPECT_EQ(get(t.taskId).statusMessage,
            "Could not read job 7 from Velmora for 3 consecutive polls (last error: unexpected core.get_jobs "
            "result: cannot read object as a list of objects); still tracking");
}

TEST_F(PollerTest, JobWaitingToStartIsTheSameJobOnceItStarts) {
  mw_.SetJob(7, Job("app.start", "WAITING", {{"time_started", nullptr}}));
  Task t = create("start_app", 7);
  // A waiting job has no start time yet, so the identity is incomplete. The first poll that sees a
  // start time fills it in, as JSON text, instead of taking the job for a different one.
  EXPECT_EQ(t.jobStarted, "");
  mw_.SetJob(7, Job("app.start", "RUNNING", {{"time_started", {{"$date", 1748765100000}}}}));
  poll();
  EXPECT_EQ(get(t.taskId).status, TaskStatus::kWorking);
  EXPECT_EQ(get(t.taskId).jobStarted, R"({"$date":1748765100000})");

  // From now on the start time is known and must not change.
  mw_.SetJob(7, Job("app.start", "RUNNING", {{"time_started", {{"$date", 1748765200000}}}}));
  // The start time is now 100 seconds later under the same id and method. That proves another job,
  // so the task fails at once, without the three polls a missing job is given.
  poll();
  EXPECT_EQ(get(t.taskId).status, TaskStatus::kFailed);
  EXPECT_EQ(get(t.taskId).statusMessage,
            "job 7 on Velmora is now a different job (the system or its middleware restarted), so the outcome of "
            "this operation is unknown; check the state with query_apps");
}

TEST_F(PollerTest, JobWithAnotherMethodIsAnotherJob) {
  mw_.SetJob(7, Job("update.run", "RUNNING"));
  Task t = create("apply_update", 7);
  mw_.SetJob(7, Job("pool.scrub.scrub", "RUNNING"));
  // One poll is enough when the id has gone to a job with another method. The text is the one for
  // an expected reboot, because apply_update brings its own.
  poll();
  EXPECT_EQ(get(t.taskId).status, TaskStatus::kFailed);
  EXPECT_EQ(get(t.taskId).statusMessage,
            "Velmora restarted, as expected when apply_update reboots, and job 7 can no longer be read; the outcome "
            "of the update is not known from this task. Check the running version with system_info and the update "
            "state with update_status");
}

TEST_F(PollerTest, NewLoginBeforeTheIdentityWasKnownCannotBeConfirmed) {
  // The read during creation fails, so the task starts without knowing its job's method and start
  // time.
  mw_.FailMethod("core.get_jobs", "connection reset");
  Task t = create("install_app", 3);
  mw_.FailMethod("core.get_jobs", "");
  mw_.SetJob(3, Job("app.create", "RUNNING"));
  // Job numbers may have been given out again after a new login. With no recorded identity to
  // compare, even a readable job with a plausible method cannot be accepted, and the task fails
  // with the text for an unconfirmed job.
  mw_.Reconnect();
  // Drops whatever creation logged, so that the comparison below sees the poll's line alone.
  log_.Clear();
  poll();
  const std::string want =
      "the connection to Velmora was re-established before job 3 could be read, so it could not be confirmed that "
      "it is still the job this task started (Velmora or its middleware may have restarted); the outcome of this "
      "operation is unknown; check the state with query_apps";
  EXPECT_EQ(get(t.taskId).status, TaskStatus::kFailed);
  EXPECT_EQ(get(t.taskId).statusMessage, want);
  EXPECT_EQ(log_.Lines(), std::vector<std::string>{"task " + t.taskId + " (install_app): " + want});
}

TEST_F(PollerTest, TimedOutTaskIsNotPolled) {
  mw_.SetJob(7, Job("app.start", "RUNNING"));
  Task t = create("start_app", 7);
  clock_.Advance(1h + 1s);
  mw_.SetJob(7, Job("app.start", "SUCCESS"));
  poll();
  EXPECT_EQ(get(t.taskId).status, TaskStatus::kFailed);
  // The one call was made when the task was created. The poll made none, since the task had passed
  // its time limit, and so the job's success is not picked up.
  EXPECT_EQ(mw_.Calls("core.get_jobs"), 1);
}

}  // namespace
}  // namespace tasks
