// Registering tools: the handler the framework builds for plan-backed tools,
// the records it refuses, and the facts it reads off records' flags.
#include <gtest/gtest.h>

#include <algorithm>
#include <stdexcept>
#include <string>

#include "registry_fixture.h"
#include "tasks/messages.h"
#include "tools/schema.h"

namespace toolstest {
namespace {

// A plan for create_snapshot (a write tool) with the given warnings; the
// execute step counts its runs.
struct PlannedWrite {
  // Read anew on each planning call, so a test can change the warnings after the tool is
  // registered.
  std::vector<std::string> warnings;
  int executed = 0;

  tools::PlanStep plan() {
    // The step refers to this object through its pointer, so the object must stay in place and
    // outlive any call of the tool. The same holds for the execute step.
    return [this](const tools::Env&, const Json&) {
      tools::writePlan p;
      p.tool = "create_snapshot";
      p.method = "zfs.snapshot.create";
      p.callParams = {Json{{"dataset", "tank/a"}}};
      p.warnings = warnings;
      return p;
    };
  }
  tools::ExecuteStep execute() {
    return [this](const tools::Env&, const Json&, const tools::writePlan&) {
      ++executed;
      return mcp::Reply("done");
    };
  }
};

// Gives an empty text when the call succeeds, so comparing the result with an expected message
// also fails if nothing was refused.
std::string errorOf(tools::Registry& r, const std::string& tool, const Json& args) {
  try {
    r.CallTool(core::Context::Background(), tool, args);
  } catch (const core::Error& e) {
    return e.message();
  }
  return "";
}

TEST(Registration, PlannedWriteToolPreviewsRefusesBlockedPlansAndExecutes) {
  Appliance appliance;
  tools::Registry registry(&appliance.client(), nullptr);
  PlannedWrite write;
  // No handler is given: the record has only the plan and execute steps, and the registry has to
  // combine them.
  registry.add(tools::ToolRecord{.name = "create_snapshot",
                                 .safety = tools::kWrite,
                                 .description = "test tool",
                                 .dryRun = "Preview",
                                 .plan = write.plan(),
                                 .execute = write.execute()});
  registry.applySafety();

  // With dry_run set, the plan step runs and its preview is returned, but the count must stay at
  // zero. The target is the method name because the plan sets no target name.
  const Json preview =
      core::Parse(registry.CallTool(core::Context::Background(), "create_snapshot", {{"dry_run", true}}).Text());
  EXPECT_EQ(preview["tool"], "create_snapshot");
  EXPECT_EQ(preview["planned_actions"][0]["target"], "zfs.snapshot.create");
  EXPECT_EQ(write.executed, 0);

  // The plan has no confirmation summary, and a tool of the write class still runs without one.
  EXPECT_EQ(registry.CallTool(core::Context::Background(), "create_snapshot", Json::object()).Text(), "done");
  EXPECT_EQ(write.executed, 1);

  // A "BLOCKED:" warning refuses the write tool's run and its dry run alike.
  write.warnings = {"BLOCKED: the dataset is locked"};
  EXPECT_EQ(errorOf(registry, "create_snapshot", Json::object()), "the dataset is locked");
  EXPECT_EQ(errorOf(registry, "create_snapshot", {{"dry_run", true}}), "the dataset is locked");
  // Still one from the earlier successful run, so neither refused call reached the execute step.
  EXPECT_EQ(write.executed, 1);
}

// Bad records are refused when they are added, not when they are called. The steps below never
// run, so the registry needs no client.
TEST(Registration, ReadToolsTakeNoPlanAndPlansTakeAnExecuteStep) {
  tools::Registry registry(nullptr, nullptr);
  const tools::PlanStep plan = [](const tools::Env&, const Json&) { return tools::writePlan{}; };
  const tools::ExecuteStep execute = [](const tools::Env&, const Json&, const tools::writePlan&) {
    return mcp::Reply("done");
  };
  EXPECT_THROW(registry.add(tools::ToolRecord{.name = "r", .safety = tools::kRead, .plan = plan, .execute = execute}),
               std::logic_error);
  // A plan without an execute step could be previewed but not carried out.
  EXPECT_THROW(registry.add(tools::ToolRecord{.name = "w", .safety = tools::kWrite, .plan = plan}), std::logic_error);
  // With neither a handler nor a plan there is nothing to call.
  EXPECT_THROW(registry.add(tools::ToolRecord{.name = "none", .safety = tools::kRead}), std::logic_error);
  const tools::HandleStep handle = [](const tools::Env&, const Json&) { return mcp::Reply("done"); };
  // The handler alone would be enough for a read tool; it is the preview text that makes this
  // record invalid.
  EXPECT_THROW(
      registry.add(tools::ToolRecord{.name = "d", .safety = tools::kRead, .dryRun = "Preview", .handle = handle}),
      std::logic_error);
}

// The facts the framework reads off records by their flags, not by names:
// the tool a task names for the appliance's jobs, and the tools that
// read-only mode keeps for dry runs.
TEST(Registration, FlaggedRecordsNameTheJobsToolAndTheDryRunOnlyTools) {
  tasks::Manager manager(nullptr, {std::chrono::seconds(5), std::chrono::seconds(60)});
  // The registry gets the manager's address, which is how the flag on a record can reach tasks
  // created later. The manager is declared first, so it is destroyed after the registry.
  tools::Registry registry(nullptr, &manager);
  const tools::HandleStep handle = [](const tools::Env&, const Json&) { return mcp::Reply("done"); };
  const tools::PlanStep plan = [](const tools::Env&, const Json&) { return tools::writePlan{}; };
  const tools::ExecuteStep execute = [](const tools::Env&, const Json&, const tools::writePlan&) {
    return mcp::Reply("done");
  };
  registry.add(tools::ToolRecord{.name = "list_jobs", .safety = tools::kRead, .handle = handle, .listsJobs = true});
  // Added in reverse order on purpose: the list of dry-run-only tools is expected sorted by name.
  for (const char* name : {"upgrade_b", "upgrade_a"}) {
    registry.add(tools::ToolRecord{
        .name = name, .dryRun = "Preview", .plan = plan, .execute = execute, .dryRunInReadOnly = true});
  }
  // Supports dry runs but lacks the flag, so it must not appear in the list below.
  registry.add(tools::ToolRecord{.name = "other", .dryRun = "Preview", .plan = plan, .execute = execute});
  EXPECT_EQ(registry.DryRunOnlyTools(), (std::vector<std::string>{"upgrade_a", "upgrade_b"}));

  tasks::Task task =
      manager.CreateJobTask(core::Context::Background(), "upgrade_a", Json::object(), 5, std::chrono::seconds(60));
  // The task was created with the name of the upgrade tool only; the jobs tool comes from the
  // flagged record. The timeout message uses that name twice, the second time with job number 5.
  EXPECT_EQ(task.jobsTool, "list_jobs");
  EXPECT_EQ(tasks::timedOutMessage(task),
            "tracking timed out after 1m0s; the operation may still be running on Velmora. Check the state with "
            "list_jobs, or list_jobs for job 5");
}

}  // namespace
}  // namespace toolstest

namespace toolstest {
namespace {

// The framework adds dry_run where objectSchema would have put it and, for a
// destructive tool only, confirmation_token last, as the listing shows them.
TEST(Registration, RecordSchemasGainTheFrameworkProperties) {
  const tools::HandleStep handle = [](const tools::Env&, const Json&) { return mcp::Reply("done"); };
  const Json schema =
      tools::objectSchema({{"alpha", tools::prop("string", "a")}, {"uuid", tools::prop("string", "u")}});
  tools::Registry registry(nullptr, nullptr);
  // The three records start from the same schema, so differences in the listing come from the
  // class and the preview text. The last one is destructive but has no preview text.
  registry.add({{.name = "w", .safety = tools::kWrite, .schema = schema, .dryRun = "Preview w", .handle = handle},
                {.name = "x", .safety = tools::kDestructive, .schema = schema, .dryRun = "Preview x", .handle = handle},
                {.name = "y", .safety = tools::kDestructive, .schema = schema, .handle = handle}});
  registry.applySafety();
  // The properties are sorted by name, which puts dry_run between alpha and uuid. The confirmation
  // token is the exception: sorting would place it second, but it is expected at the end.
  const struct {
    const char* tool;
    const char* properties;
  } cases[] = {
      {"w", "alpha dry_run uuid"},
      {"x", "alpha dry_run uuid confirmation_token"},
      {"y", "alpha uuid confirmation_token"},
  };
  const std::vector<mcp::Tool> listed = registry.ListTools();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.tool);
    const auto it = std::find_if(listed.begin(), listed.end(), [&](const mcp::Tool& t) { return t.name == c.tool; });
    // The iterator is dereferenced below, so a tool missing from the listing has to end the test
    // here.
    ASSERT_NE(it, listed.end());
    std::string names;
    // Joins the keys in the order the schema yields them, so the comparison checks their order as
    // well as their presence.
    for (const auto& [key, value] : it->inputSchema["properties"].items()) names += (names.empty() ? "" : " ") + key;
    EXPECT_EQ(names, c.properties);
    // Tool y has no dry_run property and skips this check; its absence is already covered by the
    // list of names.
    if (const auto dryRun = it->inputSchema["properties"].find("dry_run");
        dryRun != it->inputSchema["properties"].end()) {
      // The description is the preview text of the record itself, so a mix-up between tools
      // sharing the schema would show here.
      EXPECT_EQ(dryRun->dump(),
                R"({"default":false,"description":"Preview )" + std::string(c.tool) + R"(","type":"boolean"})");
    }
  }
}

}  // namespace
}  // namespace toolstest
