#include "families/storage/boot.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <limits>

#include "families/common/schedule.h"
#include "families/storage/storage_helpers.h"
#include "internal/core/text.h"
#include "tools/calls.h"
#include "tools/capped_list.h"
#include "tools/confirm_summary.h"
#include "tools/output_allowlist.h"
#include "tools/reporting.h"
#include "tools/schema.h"

namespace tools {
namespace {

// The members of a boot.environment.query row that the tools read.
constexpr std::array<std::string_view, 7> kBootEnvironmentFields = {"id",        "created", "used_bytes",  "active",
                                                                    "activated", "keep",    "can_activate"};

std::vector<core::Json> queryBootEnvironments(const Env& env) {
  // [[]]: no filters. The tools filter and sort themselves; a system has few
  // boot environments.
  return callRows(env, "boot.environment.query", core::Json::array({core::Json::array()}),
                  "failed to query boot environments", "failed to parse boot environments", kBootEnvironmentFields);
}

// The members of a shaped environment that the orders of
// query_boot_environments read.
constexpr std::array<std::string_view, 3> kBootSortFields = {"created_timestamp", "id", "size_bytes"};

// A missing or unreadable size counts as 0, so a broken record still lists.
int64_t usedBytes(const core::Json& record) {
  const core::Json* v = member(record, "used_bytes");
  return v != nullptr ? truncatedInt(*v).value_or(0) : 0;
}

}  // namespace

core::Json simplifyBootEnvironment(const core::Json& record) {
  const core::Json* created = member(record, "created");
  const DateText date = parseBootEnvCreated(created != nullptr ? *created : core::Json(nullptr));
  const int64_t size = usedBytes(record);
  const bool active = isTrue(record, "active");
  const bool activated = isTrue(record, "activated");
  const bool keep = isTrue(record, "keep");
  // Every reason that forbids deletion, so a false deletable explains itself.
  core::Json blockers = core::Json::array();
  if (active) blockers.push_back("active");
  if (activated) blockers.push_back("activated");
  if (keep) blockers.push_back("protected");
  return sortedKeys({{"id", textOrEmpty(record, "id")},
                     {"created", date.text},
                     {"created_timestamp", date.seconds},
                     {"size_bytes", size},
                     {"size_human", formatBytes(size)},
                     {"active", active},
                     {"activated", activated},
                     {"protected", keep},
                     {"can_activate", isTrue(record, "can_activate")},
                     // The same three conditions that block the plan of delete_boot_environment.
                     {"deletable", !active && !activated && !keep},
                     {"deletion_blockers", blockers}});
}

mcp::Reply handleQueryBootEnvironments(const Env& env, const core::Json& args) {
  const std::vector<core::Json> records = queryBootEnvironments(env);
  const std::string name = textOrEmpty(args, "name");
  const bool protectedOnly = isTrue(args, "show_protected_only");
  const bool deletableOnly = isTrue(args, "show_deletable_only");
  std::string order = textOrEmpty(args, "order_by");
  if (order.empty()) order = "created";
  int64_t limit = 50;
  // A limit that is no number or below 1 falls back to 50, and truncatedInt
  // clamps a huge one instead of overflowing.
  if (const std::optional<double> v = floatField(args, "limit"); v && *v >= 1) {
    limit = truncatedInt(core::Json(*v)).value_or(50);
  }

  // The name filter is a case-insensitive substring of the id.
  const std::string needle = core::ToLower(name);
  std::string activeName, activatedName;
  int64_t totalSize = 0;
  // Only the sort key of each environment is kept; the ones that can show are
  // shaped again below, so the shaped records of a large reply are never all
  // in memory.
  std::vector<size_t> kept;      // the environments that pass the filters, as indexes into records
  std::vector<core::Json> keys;  // their sort keys, in the same order
  // The active and activated names and the total size cover every environment
  // the name matches, before the protected and deletable filters, so they
  // describe the system rather than the page.
  for (size_t i = 0; i < records.size(); ++i) {
    const core::Json& record = records[i];
    if (!name.empty()) {
      const auto id = textField(record, "id");
      if (!id || core::ToLower(*id).find(needle) == std::string::npos) continue;
    }
    core::Json be = simplifyBootEnvironment(record);
    if (be["active"] == true) activeName = be["id"].get<std::string>();
    if (be["activated"] == true) activatedName = be["id"].get<std::string>();
    const int64_t size = be["size_bytes"].get<int64_t>();
    // Saturating: sizes come from the appliance.
    if (__builtin_add_overflow(totalSize, size, &totalSize)) {
      totalSize = size > 0 ? std::numeric_limits<int64_t>::max() : std::numeric_limits<int64_t>::min();
    }
    if (protectedOnly && be["protected"] != true) continue;
    if (deletableOnly && be["deletable"] != true) continue;
    kept.push_back(i);
    keys.push_back(pickAllowed(be, kBootSortFields));
  }
  // name ascending; size and created largest or newest first.
  const std::string key = order == "name" ? "id" : order == "size" ? "size_bytes" : "created_timestamp";
  std::vector<size_t> sorted = stableSortOrder(keys, [&](const core::Json& a, const core::Json& b) {
    if (key == "id") return a["id"].get<std::string>() < b["id"].get<std::string>();
    return a[key].get<int64_t>() > b[key].get<int64_t>();
  });
  std::vector<core::Json>().swap(keys);
  // Cut after sorting, so the limit keeps the newest (or largest) environments.
  if (static_cast<int64_t>(sorted.size()) > limit) sorted.resize(static_cast<size_t>(limit));

  CappedList shown;
  for (size_t k = 0; k < sorted.size() && shown.open(); ++k) {
    shown.add(simplifyBootEnvironment(records[kept[sorted[k]]]));
  }
  core::Json reply = {
      {"boot_environments", shown.take()},
      {"count", static_cast<int64_t>(sorted.size())},
      // total_count is every environment on the appliance, whatever the filters.
      {"total_count", static_cast<int64_t>(records.size())},
      {"active_environment", activeName},
      {"activated_environment", activatedName},
      {"storage_summary", {{"total_size_bytes", totalSize}, {"total_size_human", formatBytes(totalSize)}}}};
  // Only the filters that differ from the defaults are echoed.
  core::Json filters = core::Json::object();
  if (!name.empty()) filters["name"] = name;
  if (protectedOnly) filters["show_protected_only"] = true;
  if (deletableOnly) filters["show_deletable_only"] = true;
  if (order != "created") filters["order_by"] = order;
  if (!filters.empty()) reply["filters_applied"] = filters;
  return mcp::Reply::Sorted(std::move(reply));
}

mcp::Reply handleGetCurrentBootEnvironment(const Env& env, const core::Json&) {
  core::Json active = nullptr, activated = nullptr;
  for (const auto& record : queryBootEnvironments(env)) {
    if (isTrue(record, "active")) active = simplifyBootEnvironment(record);
    if (isTrue(record, "activated")) activated = simplifyBootEnvironment(record);
  }
  return mcp::Reply::Sorted({{"activated", activated},
                             {"active", active},
                             {"message", "Active = currently running, Activated = will boot on next restart"}});
}

writePlan planDeleteBootEnvironment(const Env& env, const core::Json& args) {
  const std::string id = textOrEmpty(args, "id");
  // The schema requires id, but an empty one would match nothing and say so less
  // plainly.
  if (id.empty()) throw core::Error("id parameter is required");
  const std::vector<core::Json> records = queryBootEnvironments(env);
  // An exact id: the query tool's partial match must never pick what is deleted.
  const auto it =
      std::find_if(records.begin(), records.end(), [&](const core::Json& r) { return textField(r, "id") == id; });
  if (it == records.end()) throw core::Error(fmt::format("boot environment '{}' not found", id));
  const core::Json& record = *it;
  const bool active = isTrue(record, "active");
  const bool activated = isTrue(record, "activated");
  const bool keep = isTrue(record, "keep");
  const int64_t size = usedBytes(record);

  writePlan plan;
  // Each condition is a hard stop decided here in the plan, so neither a token
  // nor an approval can get past it.
  if (active) plan.blocked.push_back(fmt::format("cannot delete active boot environment '{}' (currently running)", id));
  if (activated) {
    plan.blocked.push_back(
        fmt::format("cannot delete activated boot environment '{}' (will boot on next restart)", id));
  }
  if (keep) plan.blocked.push_back(fmt::format("cannot delete protected boot environment '{}' (keep flag is set)", id));
  // Warnings only for a deletion that can happen; a blocked plan shows its
  // reasons alone.
  if (plan.blocked.empty()) {
    plan.warnings = {"PERMANENT: This operation cannot be undone",
                     fmt::format("SPACE: Will free approximately {}", formatBytes(size)),
                     "RECOMMENDATION: Keep at least 2-3 boot environments for system recovery"};
  }
  plan.tool = "delete_boot_environment";
  plan.method = "boot.environment.destroy";
  // Only the id is hashed. A change of the flags after the preview is still
  // caught: the gate plans again on confirmation and refuses a plan now blocked.
  plan.callParams = {core::Json{{"id", id}}};
  plan.description = fmt::format("Delete boot environment '{}'", id);
  plan.operation = "delete";
  // size_bytes is read back by the execute step for its reply.
  plan.currentState = sortedKeys({{"boot_environment", simplifyBootEnvironment(record)},
                                  {"deletion_allowed", plan.blocked.empty()},
                                  {"size_bytes", size}});
  plan.targetName = id;
  plan.confirmSummary = newConfirmSummary("Delete a boot environment",
                                          {confirmFact("id", id), confirmBoolFact("active", active),
                                           confirmBoolFact("activated", activated), confirmBoolFact("keep", keep)});
  return plan;
}

mcp::Reply executeDeleteBootEnvironment(const Env& env, const core::Json&, const writePlan& plan) {
  try {
    // The destroy call answers nothing worth showing; the reply comes from the plan.
    callPlan(env.ctx, env.caller, plan);
  } catch (const core::Error& e) {
    throw core::Wrap("failed to delete boot environment", e);
  }
  // The size as planned: the environment is gone and can no longer be asked.
  const core::Json* size = member(plan.currentState, "size_bytes");
  const int64_t freed = size != nullptr ? truncatedInt(*size).value_or(0) : 0;
  return mcp::Reply::Sorted({{"status", "deleted"},
                             {"id", plan.targetName},
                             {"space_freed", formatBytes(freed)},
                             {"space_bytes", freed},
                             {"message", fmt::format("Boot environment '{}' deleted successfully", plan.targetName)},
                             {"reminder", "Keep at least 2-3 boot environments for system recovery"}});
}

ToolTable bootTools() {
  core::Json orderBy = prop("string",
                            "Optional: Sort by 'name' (alphabetical), 'created' (newest first, default), or 'size' "
                            "(largest first)");
  orderBy["enum"] = {"name", "created", "size"};
  core::Json limit = prop("integer",
                          "Optional: Maximum number of boot environments to return (default: 50 for manageable "
                          "response size)");
  // No maximum: a large limit simply returns every environment.
  limit["minimum"] = 1;
  return {
      {.name = "query_boot_environments",
       .safety = kRead,
       .description =
           "Query Velmora boot environments with optional filtering and sorting. Returns simplified boot "
           "environment information showing which are active/activated/protected/deletable. Use 'limit' to control "
           "result size, 'order_by' to sort. Perfect for questions like 'what old boot environments can I clean "
           "up?' or 'which boot environment am I running?'",
       .schema = objectSchema(
           {{"name", prop("string", "Optional: Filter by boot environment name (partial match)")},
            {"show_protected_only",
             prop("boolean", "Optional: Show only protected (keep=true) boot environments (default: false)")},
            {"show_deletable_only",
             prop("boolean", "Optional: Show only boot environments that are safe to delete (default: false)")},
            {"order_by", orderBy},
            {"limit", limit}}),
       .handle = handleQueryBootEnvironments},
      // The dry run is declared so the gate can show a preview before asking
      // for confirmation.
      {.name = "delete_boot_environment",
       .safety = kDestructiveIdempotent,
       .description =
           "Delete a boot environment by name. Supports dry-run mode to preview deletion and show warnings. Safety "
           "checks prevent deleting active/activated/protected environments. **IMPORTANT**: This operation is "
           "permanent and irreversible. Recommend keeping at least 2-3 boot environments for system recovery. "
           "Always use dry-run first to verify it is safe to delete.",
       .schema = objectSchema({{"id", prop("string", "Required: Boot environment name to delete")}}, {"id"}),
       .dryRun = "Preview what will be deleted without executing (default: false)",
       .plan = planDeleteBootEnvironment,
       .execute = executeDeleteBootEnvironment},
      {.name = "get_current_boot_environment",
       .safety = kRead,
       .description = "Get current boot environment status. Shows which boot environment is currently running "
                      "(active) and which will boot on next restart (activated). Quick reference tool before "
                      "making system changes.",
       .schema = {{"type", "object"}, {"properties", core::Json::object()}},
       .handle = handleGetCurrentBootEnvironment},
  };
}

}  // namespace tools
