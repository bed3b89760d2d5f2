#include "families/apps/apps.h"

#include <fmt/format.h>

#include <array>

#include "families/apps/catalog.h"
#include "families/apps/delete.h"
#include "families/apps/install.h"
#include "families/apps/lifecycle.h"
#include "families/apps/update.h"
#include "families/apps/upgrade.h"
#include "internal/core/text.h"
#include "tools/calls.h"
#include "tools/capped_list.h"
#include "tools/members.h"
#include "tools/reply.h"
#include "tools/schema.h"

namespace tools {
namespace {

// One reply entry of query_apps: the row's own version member is not shown,
// both version fields carry the human version.
core::Json queryAppsEntry(const core::Json& row, bool includeConfig) {
  core::Json entry = {{"name", copied(row, "name")},
                      {"id", copied(row, "id")},
                      {"state", copied(row, "state")},
                      {"upgrade_available", copied(row, "upgrade_available")},
                      {"latest_version", copied(row, "latest_version")},
                      {"version", copied(row, "human_version")},
                      {"human_version", copied(row, "human_version")}};
  // Empty portal lists are left out: most apps have none and the list is
  // shown only when it tells the caller where to go.
  if (const core::Json* portals = member(row, "portals");
      portals != nullptr && portals->is_array() && !portals->empty()) {
    entry["portals"] = *portals;
  }
  // Only the container count is shown; the workload record is large and
  // changes with every restart.
  if (const core::Json* workloads = mapField(row, "active_workloads")) {
    if (const core::Json* containers = member(*workloads, "containers");
        containers != nullptr && containers->is_number()) {
      entry["active_containers"] = truncatedInt(*containers).value_or(0);
    }
  }
  // Config can hold secrets and is large, so it comes only when asked for;
  // the reply is redacted on its way out.
  if (includeConfig) {
    if (const core::Json* config = member(row, "config")) entry["config"] = *config;
  }
  if (const core::Json* metadata = mapField(row, "metadata")) {
    entry["app_metadata"] = {{"train", copied(*metadata, "train")}, {"description", copied(*metadata, "description")}};
  }
  return entry;
}

// The members of an app.query row that queryAppsEntry reads.
constexpr std::array<std::string_view, 10> kQueryAppsFields = {
    "name",   "id",      "state", "upgrade_available", "latest_version", "human_version", "portals", "active_workloads",
    "config", "metadata"};

}  // namespace

std::string requiredAppName(const core::Json& args) {
  std::string name = textOrEmpty(args, "app_name");
  if (name.empty()) throw core::Error("app_name is required");
  return name;
}

std::string appState(const core::Json& record) {
  std::string state = textOrEmpty(record, "state");
  // Plans read the state to warn and to confirm; without it they would
  // describe the app wrongly.
  if (state.empty()) throw core::Error("failed to parse app state: expected a string");
  return state;
}

core::Json appNameFilter(const std::string& name) {
  return core::Json::array({core::Json::array({core::Json::array({"name", "=", name})})});
}

core::Json queryApp(const Env& env, const std::string& name) {
  // Filters only: the record without its configuration.
  const std::vector<core::Json> rows =
      callRows(env, "app.query", appNameFilter(name), "failed to query app", "failed to parse app query result");
  if (rows.empty()) throw core::Error("app not found: " + name);
  return rows.front();
}

JobFacts appJobFacts(std::string method, tasks::Nanoseconds ttl, std::string callError) {
  // parseJobID has one error text; this is it with the family's prefix.
  return {.method = std::move(method),
          .ttl = ttl,
          .checkTool = "query_apps",
          .callError = std::move(callError),
          .jobIdError = "failed to parse job ID: missing or invalid job id",
          .requiresTaskManager = true};
}

core::ParseOptions exactNumbers() {
  core::ParseOptions options;
  // Config values are sent back on update, so they must keep every digit.
  options.keepNumberText = true;
  return options;
}

std::string plainValue(const core::Json& value) {
  if (value.is_null()) return "<nil>";
  if (value.is_string()) return value.get<std::string>();
  // Integers as received; a double would round a large one.
  if (value.is_number_integer() || value.is_number_unsigned()) return value.dump();
  if (const std::optional<double> d = core::NumberValue(value)) return core::FormatDouble(*d);
  // Maps and lists as compact JSON, to fit inside a message.
  return core::EncodeCompact(value);
}

mcp::Reply handleQueryApps(const Env& env, const core::Json& args) {
  const std::string name = textOrEmpty(args, "app_name");
  const bool includeConfig = isTrue(args, "include_config");
  core::Json filters = core::Json::array();
  // An exact match: a name is an id here, not a search term.
  if (!name.empty()) filters.push_back(core::Json::array({"name", "=", name}));
  // retrieve_config is always sent, false included: the middleware's default
  // may differ.
  const core::Json params = core::Json::array({filters, {{"extra", {{"retrieve_config", includeConfig}}}}});
  const std::vector<core::Json> rows =
      callRows(env, "app.query", params, "failed to query apps", "failed to parse app list", kQueryAppsFields);
  CappedList out;
  for (const core::Json& row : rows) {
    if (!out.open()) break;
    out.add(queryAppsEntry(row, includeConfig));
  }
  return mcp::Reply::Sorted(out.take());
}

namespace {

// app.config [name], decoded; null stays null.
core::Json readAppConfig(const Env& env, const std::string& name) {
  std::string raw;
  try {
    raw = env.caller.Call(env.ctx, "app.config", core::Json::array({name}));
  } catch (const core::Error& e) {
    throw core::Wrap("failed to get app config", e);
  }
  core::Json config;
  try {
    // Numbers as received: a double would round an integer above 2^53.
    config = core::Parse(raw, exactNumbers());
  } catch (const core::Error& e) {
    throw core::Wrap("failed to parse app config", e);
  }
  if (!config.is_null() && !config.is_object()) {
    throw core::Error(fmt::format("failed to parse app config: expected an object, got {}", kindName(config)));
  }
  return config;
}

}  // namespace

core::Json queryAppConfig(const Env& env, const std::string& name) {
  core::Json config = readAppConfig(env, name);
  // Callers that plan from the config need an object; get_app_config shows
  // null as it is.
  if (config.is_null()) throw core::Error("failed to parse app config: expected an object");
  return config;
}

mcp::Reply handleGetAppConfig(const Env& env, const core::Json& args) {
  const std::string name = requiredAppName(args);
  const core::Json config = readAppConfig(env, name);
  // The server's reply redaction shows secret-looking values as [REDACTED];
  // update_app takes such markers back as "keep the stored value".
  return mcp::Reply::Sorted({{"app_name", name}, {"config", config}});
}

ToolTable appTools() {
  core::Json includeConfig = prop("boolean", "Include app configuration details (default: false)");
  includeConfig["default"] = false;
  ToolTable table = {
      {.name = "query_apps",
       .safety = kRead,
       .description =
           "Query installed applications with their status, versions, and available updates. upgrade_available tells "
           "whether an upgrade exists; latest_version is the newest catalog version (always set, in catalog form, not "
           "comparable to human_version)",
       .schema = objectSchema(
           {{"app_name", prop("string", "Optional: Filter by specific app name")}, {"include_config", includeConfig}}),
       .handle = handleQueryApps},
  };
  // The registration order of the family: query_apps, upgrade_app,
  // start_app, stop_app, get_app_config, update_app, the catalog reads,
  // install_app, delete_app.
  const auto append = [&table](ToolTable more) {
    for (ToolRecord& r : more) table.push_back(std::move(r));
  };
  append(upgradeAppTools());
  append(appLifecycleTools());
  table.push_back(
      {.name = "get_app_config",
       .safety = kRead,
       .description = "Retrieve the current user-specified configuration for an installed app. Returns "
                      "the values object that can be modified and passed to update_app.",
       .schema = objectSchema({{"app_name", prop("string", "Name of the installed application")}}, {"app_name"}),
       .handle = handleGetAppConfig});
  append(updateAppTools());
  append(appCatalogTools());
  append(installAppTools());
  append(deleteAppTools());
  return table;
}

}  // namespace tools
