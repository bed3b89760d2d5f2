// The task tools: paging through tasks_list and reading one task with
// tasks_get, also while the appliance cannot be reached.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <string>

#include "registry_fixture.h"
#include "tasks/manager.h"

namespace toolstest {
namespace {

// Connects a task manager and a registry that holds only the task tools. The injected clock moves
// on by one second at each reading, so tasks added one after another get different times and their
// order does not depend on the speed of the test.
class TaskToolsTest : public ::testing::Test {
 protected:
  TaskToolsTest()
      : manager(
            nullptr,
            tasks::PollerConfig{.pollInterval = std::chrono::seconds(5), .cleanupInterval = std::chrono::seconds(60)},
            tasks::ManagerHooks{.clock = [this] { return start + std::chrono::seconds(ticks++); }, .cleanExpired = {}}),
        registry(std::make_unique<tools::Registry>(&appliance.client(), &manager)) {
    registry->add(tools::taskTools());
    registry->applySafety();
  }

  std::string addTask(int64_t jobID) {
    return manager.CreateJobTask(core::Context::Background(), "run_scrub", Json::object(), jobID, std::chrono::hours(1))
        .taskId;
  }
  std::string call(const std::string& name, const Json& args) {
    return registry->CallTool(core::Context::Background(), name, args).Text();
  }
  std::string callError(const std::string& name, const Json& args) {
    try {
      // The call is part of the failure message. If it throws, the message is never completed and
      // no failure is recorded; if it returns, the unexpected reply is shown.
      ADD_FAILURE() << call(name, args);
    } catch (const core::Error& e) {
      return e.message();
    }
    return "";
  }
  std::vector<int64_t> jobIDs(const Json& page) {
    std::vector<int64_t> out;
    for (const auto& t : page["tasks"]) out.push_back(t["job_id"].get<int64_t>());
    return out;
  }

  // start and ticks are declared before the manager because its clock reads them. Members are
  // destroyed in reverse order, so the registry goes first, then the manager and the appliance it
  // was given.
  const tasks::Time start = tasks::Time(std::chrono::hours(500000));
  std::atomic<int64_t> ticks{0};
  Appliance appliance;
  tasks::Manager manager;
  std::unique_ptr<tools::Registry> registry;
};

// A store without tasks gives null, unlike a page after the last task, which gives an empty array.
TEST_F(TaskToolsTest, EmptyStoreListsNull) { EXPECT_EQ(call("tasks_list", Json::object()), "{\n  \"tasks\": null\n}"); }

TEST_F(TaskToolsTest, ListPagesNewestFirst) {
  addTask(1);
  addTask(2);
  addTask(3);
  Json page1 = core::Parse(call("tasks_list", Json{{"limit", 2}}));
  EXPECT_EQ(jobIDs(page1), (std::vector<int64_t>{3, 2}));
  // The cursor is the id of the last task shown: with limit 2 the first page holds jobs 3 and 2,
  // and the next starts after job 2.
  EXPECT_EQ(page1["next_cursor"], page1["tasks"][1]["taskId"]);

  Json page2 = core::Parse(call("tasks_list", Json{{"limit", 2}, {"cursor", page1["next_cursor"]}}));
  EXPECT_EQ(jobIDs(page2), (std::vector<int64_t>{1}));
  EXPECT_FALSE(page2.contains("next_cursor"));

  // After the last task: an empty page, not null.
  Json after = core::Parse(call("tasks_list", Json{{"cursor", page2["tasks"][0]["taskId"]}}));
  EXPECT_EQ(after["tasks"], Json::array());

  // An unknown cursor is not an error; the listing starts again at the newest task.
  EXPECT_EQ(jobIDs(core::Parse(call("tasks_list", Json{{"cursor", "no-such-task"}, {"limit", 1}}))),
            (std::vector<int64_t>{3}));
}

TEST_F(TaskToolsTest, GetReturnsTheTaskRecord) {
  std::string id = addTask(7);
  std::string text = call("tasks_get", Json{{"task_id", id}});
  EXPECT_EQ(text, core::EncodeIndented(tasks::ToJson(manager.Get(id))));

  // An empty id has the right type and passes validation, so the tool itself refuses it. The
  // number 42 is stopped earlier, by the argument check.
  EXPECT_EQ(callError("tasks_get", Json{{"task_id", ""}}), "task_id is required");
  EXPECT_EQ(callError("tasks_get", Json{{"task_id", "nope"}}), "failed to get task: task not found: nope");
  EXPECT_EQ(callError("tasks_get", Json{{"task_id", 42}}),
            "invalid arguments for tool tasks_get: task_id must be a string; nothing was executed");
}

TEST_F(TaskToolsTest, TaskToolsAnswerWhileApplianceIsDown) {
  std::string id = addTask(7);
  // A second registry on the same client, for tools that need the appliance.
  tools::Registry reader(&appliance.client(), nullptr);
  Behaviour b;
  addTestTools(reader, b);
  reader.applySafety();

  // The simulator stops before the client closes, so nothing is left to accept the reconnection.
  appliance.sim().Stop();
  appliance.client().Close();  // the next middleware call must reconnect, and cannot

  EXPECT_EQ(jobIDs(core::Parse(call("tasks_list", Json::object()))), (std::vector<int64_t>{7}));
  EXPECT_EQ(core::Parse(call("tasks_get", Json{{"task_id", id}}))["taskId"], id);
  // A tool of the appliance still checks the live version, and fails to connect.
  try {
    reader.CallTool(core::Context::Background(), "system_info", Json::object());
    FAIL() << "system_info answered";
  } catch (const core::Error& e) {
    EXPECT_NE(core::As<velmora::ConnectError>(e), nullptr) << e.message();
  }
}

}  // namespace
}  // namespace toolstest
