// The task tools: tasks_list and tasks_get read the in-memory task store of
// the task manager; they make no middleware call.
#include <cmath>
#include <stdexcept>

#include "internal/core/errors.h"
#include "internal/core/json.h"
#include "tasks/manager.h"
#include "tools/registry.h"

namespace tools {

namespace {

// The page size without a limit, as the schema's default says.
constexpr int64_t kDefaultTaskPage = 50;

core::Json tasksListSchema() {
  return core::Json::parse(R"json({
    "type": "object",
    "properties": {
      "cursor": {"type": "string", "description": "Pagination cursor from previous response"},
      "limit": {"type": "integer", "description": "Maximum number of tasks to return (default: 50)",
                "minimum": 1, "default": 50}
    }
  })json");
}

core::Json tasksGetSchema() {
  return core::Json::parse(R"json({
    "type": "object",
    "properties": {"task_id": {"type": "string", "description": "Task ID to retrieve"}},
    "required": ["task_id"]
  })json");
}

// The limit argument: a number of at least 1 with its fraction dropped; 50
// for anything else, a number beyond the 64-bit range included.
int64_t taskPageLimit(const core::Json& args) {
  auto it = args.find("limit");
  if (it == args.end()) return kDefaultTaskPage;
  std::optional<double> v = core::NumberValue(*it);
  // The schema refuses fractions and values below 1, but a whole number beyond
  // the 64-bit range passes it; that falls back to the default instead of
  // overflowing the cast.
  if (!v || !std::isfinite(*v) || *v < 1 || *v >= 9223372036854775808.0) return kDefaultTaskPage;
  return static_cast<int64_t>(*v);
}

core::Json taskList(const std::vector<tasks::Task>& page) {
  core::Json list = core::Json::array();
  for (const auto& t : page) list.push_back(tasks::ToJson(t));
  return list;
}

tasks::Manager& requireTaskManager(const Env& env) {
  if (env.tasks == nullptr) throw std::logic_error("the tool registry has no task manager");
  return *env.tasks;
}

mcp::Reply handleTasksList(const Env& env, const core::Json& args) {
  std::string cursor;
  if (auto it = args.find("cursor"); it != args.end() && it->is_string()) cursor = it->get<std::string>();
  int64_t limit = taskPageLimit(args);

  tasks::TaskPage page;
  try {
    page = requireTaskManager(env).List(cursor, limit);
  } catch (const core::Error& e) {
    throw core::Wrap("failed to list tasks", e);
  }

  // next_cursor before tasks. tasks is null when the store holds no task at
  // all, and an empty list for an empty page after the last task.
  core::Json reply = core::Json::object();
  if (!page.nextCursor.empty()) reply["next_cursor"] = page.nextCursor;
  if (!page.tasks.empty()) {
    reply["tasks"] = taskList(page.tasks);
  } else if (!cursor.empty() && !requireTaskManager(env).List("", 1).tasks.empty()) {
    // One more lookup of a single task tells those two cases apart.
    reply["tasks"] = core::Json::array();
  } else {
    reply["tasks"] = nullptr;
  }
  return mcp::Reply::Ordered(std::move(reply));
}

mcp::Reply handleTasksGet(const Env& env, const core::Json& args) {
  auto it = args.find("task_id");
  // The schema requires the member but not that it holds any text.
  if (it == args.end() || !it->is_string() || it->get_ref<const std::string&>().empty()) {
    throw core::Error("task_id is required");
  }
  tasks::Task task;
  try {
    task = requireTaskManager(env).Get(it->get<std::string>());
  } catch (const core::Error& e) {
    throw core::Wrap("failed to get task", e);
  }
  // A task's members in their record order.
  return mcp::Reply::Ordered(tasks::ToJson(task));
}

}  // namespace

ToolTable taskTools() {
  return {
      {.name = "tasks_list",
       .safety = kRead,
       .description =
           "List tasks started by this server (newest first): running tasks, and finished ones for 24 hours after "
           "they finish (at most 500; the oldest finished are dropped first). Each task names the tool that started "
           "it (tool), the Velmora job it tracks (job_id), its status and statusMessage, and, once the job "
           "succeeded, its result (bounded; result_truncated is set when cut). Tasks are held in this server's "
           "memory only and are lost when it restarts.",
       .schema = tasksListSchema(),
       .handle = handleTasksList,
       .inMemory = true},
      {.name = "tasks_get",
       .safety = kRead,
       .description =
           "Get the status of a task by ID: tool, job_id, status (working, completed, failed or cancelled), "
           "statusMessage and, once the job succeeded, its result (bounded; result_truncated is set when cut). If "
           "Velmora or its middleware restarts, the tracked job is gone and the task fails with a message naming "
           "the tool to check the state with. A task still working when its ttl (seconds since createdAt) runs out "
           "fails with \"tracking timed out\"; the operation may still be running. Finished tasks stay readable "
           "for 24 hours.",
       .schema = tasksGetSchema(),
       .handle = handleTasksGet,
       .inMemory = true},
  };
}

}  // namespace tools
