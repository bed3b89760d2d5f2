/*
 * Checks the wording a task ends with when its job is lost, and the rule that compares a job's
 * method with the expected one. taskOf builds a bare Task, and the tests hand it straight to
 * restartMessage, unconfirmedMessage or methodMatches, with no store, clock or middleware in
 * between. The message texts are compared whole, so a changed word in the messages must be changed
 * here too.
 */
#include "tasks/messages.h"

#include <gtest/gtest.h>

namespace tasks {
namespace {

// A task as the job-start path of tool leaves it: the state check and the
// restart text of the tool's job facts.
Task taskOf(const std::string& tool, std::optional<int64_t> job) {
  struct Facts {
    std::string tool, checkTool, restartText;
  };
  // The {} in the apply_update text is where the job is named: for job 12 the finished text reads
  // "and job 12 can no longer be read". The tools with an empty restartText get the general
  // wording.
  static const Facts facts[] = {
      {"run_scrub", "get_scrub_status", ""},
      {"leave_directory_service", "get_directory_service_status", ""},
      {"download_update", "update_status", ""},
      {"apply_update", "system_info and update_status",
       "Velmora restarted, as expected when apply_update reboots, and {} can no longer be read; the outcome of the "
       "update is not known from this task. Check the running version with system_info and the update state with "
       "update_status"},
  };
  Task t;
  t.toolName = tool;
  t.jobId = job;
  t.jobsTool = "query_jobs";
  // A tool that is not in the table, such as refresh_directory_cache, leaves checkTool and
  // restartText unset. Its message then falls back to jobsTool and ends in "check the state with
  // query_jobs".
  for (const Facts& f : facts) {
    if (f.tool == tool) {
      t.checkTool = f.checkTool;
      t.restartText = f.restartText;
    }
  }
  return t;
}

TEST(TaskMessages, RestartTextsNameTheJobAndTheCheckTool) {
  const std::string reboot =
      "Velmora restarted, as expected when apply_update reboots, and job 12 can no longer be read; the outcome of "
      "the update is not known from this task. Check the running version with system_info and the update state "
      "with update_status";
  struct Case {
    std::string tool;
    std::optional<int64_t> job;
    bool different;
    std::string want;
  };
  // The flag picks between "no longer exists" and "is now a different job", and a task without a
  // job number says "the job". With a restart text of its own, apply_update reads the same for
  // both values of the flag.
  const Case cases[] = {
      {"run_scrub", 4, false,
       "job 4 no longer exists on Velmora (the system or its middleware restarted), so the outcome of this "
       "operation is unknown; check the state with get_scrub_status"},
      {"leave_directory_service", 4, true,
       "job 4 on Velmora is now a different job (the system or its middleware restarted), so the outcome of this "
       "operation is unknown; check the state with get_directory_service_status"},
      {"refresh_directory_cache", std::nullopt, false,
       "the job no longer exists on Velmora (the system or its middleware restarted), so the outcome of this "
       "operation is unknown; check the state with query_jobs"},
      {"apply_update", 12, false, reboot},
      {"apply_update", 12, true, reboot},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.tool + (c.different ? " different" : " vanished"));
    EXPECT_EQ(restartMessage(taskOf(c.tool, c.job), c.different), c.want);
  }
}

TEST(TaskMessages, UnconfirmedTextNamesTheJobAndTheCheckTool) {
  EXPECT_EQ(unconfirmedMessage(taskOf("download_update", 3)),
            "the connection to Velmora was re-established before job 3 could be read, so it could not be confirmed "
            "that it is still the job this task started (Velmora or its middleware may have restarted); the "
            "outcome of this operation is unknown; check the state with update_status");
}

TEST(TaskMessages, ExpectedMethodComesFromTheTask) {
  struct Case {
    std::string tool;
    std::string expected;  // the task's own expected method
    std::string method;
    bool want;
  };
  // An empty expected method accepts whatever the job reports, while a set one must be equal to
  // it. The last two rows share a tool and a method, so the differing result can come from
  // expectedMethod alone.
  const Case cases[] = {
      {"install_app", "app.create", "app.create", true},
      {"install_app", "app.create", "app.update", false},
      {"refresh_directory_cache", "", "anything", true},
      {"refresh_directory_cache", "directoryservices.cache_refresh", "anything", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.tool + " " + c.expected + " " + c.method);
    Task t = taskOf(c.tool, 1);
    t.expectedMethod = c.expected;
    EXPECT_EQ(methodMatches(t, c.method), c.want);
  }
}

}  // namespace
}  // namespace tasks
