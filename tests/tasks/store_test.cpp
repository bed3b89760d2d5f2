/*
 * Checks how the store times tasks out, keeps and evicts finished ones, and lists them in pages.
 * Deadlines are applied when the store is read, so a test adds a task, moves the fake clock and
 * then makes a call to see the effect. A task goes from working to finished once: after that the
 * store refuses changes, keeps it for the retention time or until newer finished tasks push it
 * out, and then forgets it. The log is checked as well, because a timeout writes a line and a
 * normal finish does not.
 */
#include "tasks/store.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <set>

#include "fakes.h"
#include "support/error_of.h"

namespace tasks {
namespace {

using testing::FakeClock;
using testing::LogCapture;
using namespace std::chrono_literals;

class StoreTest : public ::testing::Test {
 protected:
  // A working task created now.
  Task newTask(const std::string& id, const std::string& tool = "start_app", std::optional<int64_t> job = 7,
               int64_t ttl = 60) {
    Task t;
    t.taskId = id;
    t.toolName = tool;
    t.jobId = job;
    t.ttl = ttl;
    // Both times start equal, so a test can tell from lastUpdatedAt alone whether the store has
    // stamped the task since.
    t.createdAt = t.lastUpdatedAt = clock_.Now();
    testing::giveJobFacts(t);
    return t;
  }
  // Finishes a task the way a caller would, by changing a copy and updating it. The order of these
  // calls is the order in which the store later evicts.
  void finish(const std::string& id) {
    Task t = store_.Get(id);
    t.status = TaskStatus::kCompleted;
    store_.Update(t);
  }
  // The message of the error that f throws.
  static std::string errorOf(const std::function<void()>& f) { return testsupport::errorOf(f, "no error"); }
  std::vector<std::string> ids(const std::vector<Task>& tasks) {
    std::vector<std::string> out;
    for (const auto& t : tasks) out.push_back(t.taskId);
    return out;
  }

  // Must be declared before store_, which is built from it and, as the later member, is destroyed
  // first.
  FakeClock clock_;
  LogCapture log_;
  TaskStore store_{clock_.AsClock()};
};

TEST_F(StoreTest, WorkingTaskTimesOutAfterItsTTL) {
  struct Case {
    std::string tool;
    std::optional<int64_t> job;
    int64_t ttl;
    std::string want;
  };
  // The limit is written in hours, minutes and seconds without days: 900 becomes 15m0s and 72 *
  // 3600 becomes 72h0m0s. Without a job number the text ends in "for the job".
  const Case cases[] = {
      {"start_app", 7, 60,
       "tracking timed out after 1m0s; the operation may still be running on Velmora. Check the state with "
       "query_apps, or query_jobs for job 7"},
      {"refresh_directory_cache", 8, 900,
       "tracking timed out after 15m0s; the operation may still be running on Velmora. Check the state with "
       "query_jobs, or query_jobs for job 8"},
      {"run_replication", std::nullopt, 72 * 3600,
       "tracking timed out after 72h0m0s; the operation may still be running on Velmora. Check the state with "
       "query_replications, or query_jobs for the job"},
      {"apply_update", 9, 0,
       "tracking timed out after 0s; the operation may still be running on Velmora. Check the state with "
       "system_info and update_status, or query_jobs for job 9"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.tool);
    log_.Clear();
    store_.Add(newTask(c.tool, c.tool, c.job, c.ttl));
    // At exactly the limit the task is still working, and one nanosecond later it has failed. With
    // a limit of 0 this holds at the moment of creation too.
    clock_.Advance(Seconds(c.ttl));
    EXPECT_EQ(store_.Get(c.tool).status, TaskStatus::kWorking) << "due only strictly after the TTL";
    clock_.Advance(1ns);
    Task got = store_.Get(c.tool);
    EXPECT_EQ(got.status, TaskStatus::kFailed);
    EXPECT_EQ(got.statusMessage, c.want);
    EXPECT_EQ(got.lastUpdatedAt, clock_.Now());
    EXPECT_EQ(log_.Lines(), std::vector<std::string>{"task " + c.tool + " (" + c.tool + "): " + c.want});
  }
}

TEST_F(StoreTest, EveryReadTimesOutDueTasks) {
  // The calls besides Get that must apply the deadline. Each is tried on a fresh task, so none can
  // profit from the one before.
  const std::vector<std::pair<std::string, std::function<void()>>> reads = {
      {"List", [&] { store_.List("", 0); }},
      {"GetActive", [&] { EXPECT_TRUE(store_.GetActive().empty()); }},
      {"CleanExpired", [&] { store_.CleanExpired(); }},
  };
  for (const auto& [name, read] : reads) {
    SCOPED_TRACE(name);
    store_.Add(newTask(name));
    clock_.Advance(61s);
    Time due = clock_.Now();
    read();
    // The extra second separates the two calls: had the Get below caused the timeout,
    // lastUpdatedAt would be one second later than due.
    clock_.Advance(1s);
    Task got = store_.Get(name);  // still readable: the retention starts now
    EXPECT_EQ(got.status, TaskStatus::kFailed);
    EXPECT_EQ(got.lastUpdatedAt, due);
  }
  EXPECT_EQ(log_.Lines().size(), 3u);
}

TEST_F(StoreTest, UpdateAfterTimeOutIsRefused) {
  store_.Add(newTask("a"));
  Task poller = store_.Get("a");  // the poller's copy, taken in time
  clock_.Advance(61s);
  // This read times the stored task out, while the poller's copy still says working.
  store_.GetActive();
  poller.status = TaskStatus::kCompleted;
  try {
    store_.Update(poller);
    FAIL() << "update went through";
  } catch (const core::Error& e) {
    EXPECT_TRUE(core::Is(e, ErrTaskAlreadyFinished));
    EXPECT_EQ(e.message(), "task already finished");
  }
  // Save is refused like Update, so a late poll can neither revive the task nor replace the reason
  // for its failure.
  EXPECT_EQ(errorOf([&] { store_.Save(poller); }), "task already finished");
  Task got = store_.Get("a");
  EXPECT_EQ(got.status, TaskStatus::kFailed);
  EXPECT_EQ(got.statusMessage.rfind("tracking timed out after 1m0s", 0), 0u);
}

TEST_F(StoreTest, UpdateStampsAndSaveDoesNot) {
  store_.Add(newTask("a"));
  Task t = store_.Get("a");
  clock_.Advance(5s);
  // Counters such as this one are bookkeeping. Save stores them without a new timestamp, so a user
  // does not see a change where nothing visible has changed.
  t.missingPolls = 1;
  store_.Save(t);
  EXPECT_EQ(store_.Get("a").lastUpdatedAt, t.createdAt);
  EXPECT_EQ(store_.Get("a").missingPolls, 1);

  t.statusMessage = "Progress: 10.0%";
  store_.Update(t);
  EXPECT_EQ(t.lastUpdatedAt, clock_.Now()) << "the caller's record is stamped too";
  EXPECT_EQ(store_.Get("a").lastUpdatedAt, clock_.Now());
  // A working update keeps the deadline of the add: 60 s from creation.
  clock_.Advance(56s);
  // 5 s and 56 s make 61 s since creation, past the limit of 60. Had the update restarted the
  // deadline, the task would have run until 65 s.
  EXPECT_EQ(store_.Get("a").status, TaskStatus::kFailed);
}

TEST_F(StoreTest, FinishedTaskIsKeptForTheRetentionThenRemoved) {
  store_.SetRetention(0ns);  // the default, 24 hours
  store_.Add(newTask("a", "start_app", 7, 3600));
  clock_.Advance(10s);
  finish("a");
  Task done = store_.Get("a");
  EXPECT_EQ(errorOf([&] { store_.Update(done); }), "task already finished");

  // The retention counts from the finish at 10 s and not from the creation. At exactly 24 hours
  // the task is still there.
  clock_.Advance(24h);
  EXPECT_EQ(store_.Get("a").status, TaskStatus::kCompleted);
  clock_.Advance(1ns);
  // Between the end of the retention and the cleanup the id is reported as expired and is absent
  // from lists. After CleanExpired it is simply unknown.
  EXPECT_EQ(errorOf([&] { store_.Get("a"); }), "task expired: a");
  EXPECT_TRUE(store_.List("", 0).tasks.empty());
  store_.CleanExpired();
  EXPECT_EQ(errorOf([&] { store_.Get("a"); }), "task not found: a");
  EXPECT_TRUE(log_.Lines().empty()) << "a finished task never times out";
}

TEST_F(StoreTest, EvictsTheTasksThatFinishedFirst) {
  store_.SetMaxFinished(-5);  // the default, 500
  store_.Add(newTask("active"));
  // Created in one order, finished in the reverse one.
  for (int i = 0; i < 501; ++i) store_.Add(newTask("t" + std::to_string(i)));
  // The clock stands still here, so all finish times are equal and eviction has to follow the
  // order of the calls. t500 finishes first, and as the 501st task finishes it is the one over the
  // limit.
  for (int i = 500; i >= 0; --i) finish("t" + std::to_string(i));
  EXPECT_EQ(errorOf([&] { store_.Get("t500"); }), "task not found: t500");
  EXPECT_EQ(store_.Get("t499").status, TaskStatus::kCompleted);
  EXPECT_EQ(store_.Get("t0").status, TaskStatus::kCompleted);
  EXPECT_EQ(store_.Get("active").status, TaskStatus::kWorking);
  // 500 finished tasks and the active one, which does not count towards the limit.
  EXPECT_EQ(store_.List("", 1000).tasks.size(), 501u);

  // A lower limit also applies to tasks that have already finished: the last two to finish, t1 and
  // t0, stay beside the active one.
  store_.SetMaxFinished(2);
  EXPECT_EQ(store_.List("", 1000).tasks.size(), 3u);
  EXPECT_EQ(store_.Get("t1").status, TaskStatus::kCompleted);
  EXPECT_EQ(errorOf([&] { store_.Get("t2"); }), "task not found: t2");
}

// A task can enter the store already failed, without an Update. With a limit of 1, adding c must
// push out a, while b is working and is left alone.
TEST_F(StoreTest, TaskAddedFinishedCountsAsFinished) {
  store_.SetMaxFinished(1);
  Task failed = newTask("a");
  failed.status = TaskStatus::kFailed;
  store_.Add(failed);
  store_.Add(newTask("b"));
  Task alsoFailed = newTask("c");
  alsoFailed.status = TaskStatus::kFailed;
  store_.Add(alsoFailed);
  EXPECT_EQ(errorOf([&] { store_.Get("a"); }), "task not found: a");
  EXPECT_EQ(ids(store_.List("", 0).tasks), (std::vector<std::string>{"b", "c"}));
}

TEST_F(StoreTest, ListPagesNewestFirst) {
  // The padded numbers and the millisecond between tasks give each a creation time of its own, so
  // newest first means t119 down to t000.
  for (int i = 0; i < 120; ++i) {
    store_.Add(newTask(fmt::format("t{:03}", i)));
    clock_.Advance(1ms);
  }
  // A limit of 0 or below means the default of 50, so 120 tasks make pages of 50, 50 and 20. The
  // cursor is the id of the last task on a page, and it is empty when nothing follows.
  auto first = store_.List("", 0);
  ASSERT_EQ(first.tasks.size(), 50u);
  EXPECT_EQ(first.tasks.front().taskId, "t119");
  EXPECT_EQ(first.tasks.back().taskId, "t070");
  EXPECT_EQ(first.nextCursor, "t070");
  auto second = store_.List(first.nextCursor, -1);
  ASSERT_EQ(second.tasks.size(), 50u);
  EXPECT_EQ(second.tasks.front().taskId, "t069");
  EXPECT_EQ(second.nextCursor, "t020");
  auto third = store_.List(second.nextCursor, 50);
  ASSERT_EQ(third.tasks.size(), 20u);
  EXPECT_EQ(third.tasks.back().taskId, "t000");
  EXPECT_EQ(third.nextCursor, "");

  EXPECT_TRUE(store_.List("t000", 50).tasks.empty());
  EXPECT_EQ(store_.List("t000", 50).nextCursor, "");
  // A cursor whose task is not in the store starts again from the newest task instead of failing.
  auto restart = store_.List("gone", 2);
  EXPECT_EQ(ids(restart.tasks), (std::vector<std::string>{"t119", "t118"}));
  EXPECT_EQ(store_.List("t050", 500).tasks.size(), 50u) << "no upper bound on the page size";
}

TEST_F(StoreTest, SameInstantTasksPageWithoutSkipsOrRepeats) {
  // Many tasks of one instant, an older and a newer one, and tasks created
  // between the pages: the run of equal times keeps one order by id.
  store_.Add(newTask("old"));
  clock_.Advance(1s);
  std::vector<std::string> want;
  // 37 and 60 have no common factor, so this yields each number from 0 to 59 once, in the order 0,
  // 37, 14 and so on. The ids are thus added out of order, and a list that merely kept the order
  // of adding would fail.
  for (int i = 0; i < 60; ++i) want.push_back(fmt::format("s{:02}", (i * 37) % 60));
  for (const auto& id : want) store_.Add(newTask(id));
  std::sort(want.begin(), want.end());
  want.push_back("old");
  std::vector<std::string> seen;
  std::string cursor;
  // 61 tasks at 7 a page need 9 pages. The bound of 20 ends the test if a faulty cursor kept going
  // round.
  for (int page = 0; page < 20; ++page) {
    auto got = store_.List(cursor, 7);
    for (const auto& t : got.tasks) {
      // Tasks created between pages are newer than the cursor and belong before it. They are left
      // out of the comparison, which is about the original tasks appearing once each and in order.
      if (t.taskId.rfind("new", 0) != 0) seen.push_back(t.taskId);
    }
    cursor = got.nextCursor;
    if (cursor.empty()) break;
    clock_.Advance(1s);
    store_.Add(newTask(fmt::format("new{:02}", page)));
  }
  EXPECT_EQ(seen, want);
}

TEST_F(StoreTest, RefusesUnknownAndEmptyIds) {
  EXPECT_EQ(errorOf([&] { store_.Add(newTask("")); }), "task ID cannot be empty");
  // This task is built but not added, so each call below has to refuse its id, and Update and Save
  // must not create it.
  Task t = newTask("x");
  EXPECT_EQ(errorOf([&] { store_.Get("x"); }), "task not found: x");
  EXPECT_EQ(errorOf([&] { store_.Update(t); }), "task not found: x");
  EXPECT_EQ(errorOf([&] { store_.Save(t); }), "task not found: x");
}

}  // namespace
}  // namespace tasks
