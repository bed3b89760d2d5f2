#include "families/apps/update.h"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <set>

#include "families/apps/apps.h"
#include "families/apps/catalog.h"
#include "families/apps/hostpath.h"
#include "families/apps/storage_merge.h"
#include "families/common/kept_values.h"
#include "internal/core/text.h"
#include "redact/redact.h"
#include "tools/calls.h"
#include "tools/confirm_summary.h"
#include "tools/jobs.h"
#include "tools/members.h"
#include "tools/reply.h"
#include "tools/schema.h"

namespace tools {
namespace {

// An update restarts the app's containers; half an hour covers large apps
// and leaves time to read the result.
constexpr std::chrono::seconds kUpdateTaskTTL{1800};

const char* const kUpdateDescription =
    "Update an installed application's configuration. The change runs as a middleware job: track it with tasks_get "
    "using the returned task_id. Read the current configuration with get_app_config first and pass modified values. "
    "Storage may be omitted to leave it unchanged, including existing zq_volume entries. A partial storage object has "
    "omitted slots filled from the current config before it is sent, so they do not revert to schema defaults. When "
    "a provided slot keeps the same type and location, omitted top-level keys (such as read_only) and omitted fields "
    "of host_path_config, nfs_config, and cifs_config are also filled from the current slot. New storage entries, and "
    "type or location changes that are not a same-type NFS, CIFS or SMB server, share or path change, must use "
    "host_path with a "
    "cleaned path under /mnt/<pool>/ on an existing dataset. Changing the type or location of an existing slot "
    "(including an NFS or CIFS server or path) requires allow_storage_change=true; the preview and confirmation name "
    "each changed slot and state that data is not migrated. A change to read_only or ACL settings (acl_enable or acl) "
    "on a slot whose type and location are unchanged does not need the flag, but is listed as a plan warning with "
    "the old and new values. Supports dry_run to preview changes. This is a write operation that modifies the "
    "system.";

const char* const kValuesDescription =
    "Updated configuration values; read them with get_app_config first. Storage may be omitted to leave the current "
    "storage unchanged. A partial storage object has omitted slots filled from the current config before "
    "submission. A provided slot that keeps its type and location gets omitted top-level keys and omitted fields of "
    "host_path_config, nfs_config and cifs_config from the current slot. New entries, and type or location changes "
    "other than a same-type NFS, CIFS or SMB server, share or path change, must be host_path; unchanged existing "
    "entries, "
    "zq_volume included, are left as they are. A value that is exactly [REDACTED] (as get_app_config shows secrets) "
    "keeps the stored value at that path; the update is refused if nothing is stored there.";

core::Json queryInstalledApp(const Env& env, const std::string& name) {
  // An empty options map: the record without its config, which is read on
  // its own afterwards.
  const core::Json params =
      core::Json::array({core::Json::array({core::Json::array({"name", "=", name})}), core::Json::object()});
  const std::vector<core::Json> rows =
      callRows(env, "app.query", params, "failed to query installed app", "failed to parse app query");
  if (rows.empty()) throw core::Error(fmt::format("app {} was not found", core::Quote(name)));
  return rows.front();
}

core::Json schemaFromInstalledApp(const Env& env, const core::Json& row) {
  const std::string name = textOrEmpty(row, "name");
  const std::string version = textOrEmpty(row, "version");
  std::string app = name, train;
  // The installed name may differ from the catalog name (an app installed
  // twice); the metadata names the catalog app and its train.
  if (const core::Json* metadata = mapField(row, "metadata")) {
    if (std::string n = textOrEmpty(*metadata, "name"); !n.empty()) {
      app = n;
    } else if (std::string a = textOrEmpty(*metadata, "app"); !a.empty()) {
      app = a;
    }
    train = textOrEmpty(*metadata, "train");
  }
  // Older installs carry no train in their metadata.
  if (train.empty()) train = resolveCatalogTrain(env.ctx, env.caller, app).train;
  // The installed version's schema, not the latest: it is what the values
  // were written for.
  return fetchCatalogAppSchema(env, app, train, version);
}

// The redacted member of a redacted parent.
const core::Json* childShown(const core::Json* parent, const kept::ValuePath::Element& e, const core::Json& marker) {
  if (parent == nullptr) return nullptr;
  // Everything below a redacted value is hidden too.
  if (parent->is_string() && parent->get_ref<const std::string&>() == redact::kRedacted) return &marker;
  if (const auto* key = std::get_if<std::string>(&e)) return member(*parent, *key);
  const int64_t i = std::get<int64_t>(e);
  if (!parent->is_array() || i < 0 || static_cast<size_t>(i) >= parent->size()) return nullptr;
  return &(*parent)[static_cast<size_t>(i)];
}

std::string leafShown(const core::Json* shown) {
  if (shown == nullptr) return "(not set)";
  try {
    core::EncodeOptions sorted;
    sorted.sortKeys = true;
    return core::Encode(*shown, sorted);
    // A value that cannot be shown is hidden rather than failing the summary.
  } catch (const core::Error&) {
    return std::string(redact::kRedacted);
  }
}

void leafDiffFacts(std::vector<std::string>& facts, const kept::ValuePath& path, const core::Json* oldV,
                   const core::Json* oldShown, const core::Json* newV, const core::Json* newShown) {
  static const core::Json marker = std::string(redact::kRedacted);
  if (oldV == nullptr && newV == nullptr) return;
  if (oldV != nullptr && newV != nullptr && kept::jsonValuesEqual(oldV, newV)) return;
  // Maps are compared member by member so the summary names the leaves that
  // change, not the whole section.
  if (oldV != nullptr && newV != nullptr && oldV->is_object() && newV->is_object()) {
    std::set<std::string> keys;
    for (auto it = oldV->begin(); it != oldV->end(); ++it) keys.insert(it.key());
    for (auto it = newV->begin(); it != newV->end(); ++it) keys.insert(it.key());
    for (const std::string& key : keys) {
      leafDiffFacts(facts, path.append(key), member(*oldV, key), childShown(oldShown, key, marker), member(*newV, key),
                    childShown(newShown, key, marker));
    }
    return;
  }
  // Lists of different length are shown whole: there is no pairing of their
  // elements to name.
  if (oldV != nullptr && newV != nullptr && oldV->is_array() && newV->is_array() && oldV->size() == newV->size()) {
    for (size_t i = 0; i < oldV->size(); ++i) {
      const kept::ValuePath::Element e = static_cast<int64_t>(i);
      leafDiffFacts(facts, path.append(e), &(*oldV)[i], childShown(oldShown, e, marker), &(*newV)[i],
                    childShown(newShown, e, marker));
    }
    return;
  }
  // Both sides redact alike, so the values differ only in a secret: say
  // that it changed without showing either one.
  if (oldV != nullptr && newV != nullptr && kept::jsonValuesEqual(oldShown, newShown)) {
    facts.push_back(path.String() + ": changed (secret, not shown)");
    return;
  }
  facts.push_back(fmt::format("{}: {} -> {}", path.String(), oldV == nullptr ? "(not set)" : leafShown(oldShown),
                              newV == nullptr ? "(not set)" : leafShown(newShown)));
}

std::optional<std::string> storageEntryDiffFact(const std::string& path, const core::Json* oldE,
                                                const core::Json* newE) {
  // Only moves and removals are named; access changes come as plan warnings.
  if (oldE != nullptr && newE == nullptr) return path + ": removed";
  if (newE == nullptr) return std::nullopt;
  if (oldE == nullptr) {
    return fmt::format("{}: new type {}, location {}", path, kept::storageEntryType(*newE),
                       kept::storageEntryLocation(newE));
  }
  if (kept::storageLocationUnchanged(oldE, newE)) return std::nullopt;
  return fmt::format("{}: type {} -> {}, location {} -> {}", path, kept::storageEntryType(*oldE),
                     kept::storageEntryType(*newE), kept::storageEntryLocation(oldE), kept::storageEntryLocation(newE));
}

const core::Json* objectOrNull(const core::Json* v) { return v != nullptr && v->is_object() ? v : nullptr; }

void storageDiffFacts(std::vector<std::string>& facts, const core::Json* current, const core::Json* next) {
  if (next == nullptr) return;
  std::set<std::string> keys;
  for (const core::Json* side : {current, next}) {
    if (side == nullptr) continue;
    for (auto it = side->begin(); it != side->end(); ++it) keys.insert(it.key());
  }
  for (const std::string& key : keys) {
    const core::Json* a = current != nullptr ? member(*current, key) : nullptr;
    const core::Json* b = member(*next, key);
    // Extra storage is a list matched by index, unlike the named slots.
    if (key == "additional_storage") {
      const core::Json empty = core::Json::array();
      const core::Json& la = a != nullptr && a->is_array() ? *a : empty;
      const core::Json& lb = b != nullptr && b->is_array() ? *b : empty;
      for (size_t i = 0; i < std::max(la.size(), lb.size()); ++i) {
        const core::Json* ea = i < la.size() ? objectOrNull(&la[i]) : nullptr;
        const core::Json* eb = i < lb.size() ? objectOrNull(&lb[i]) : nullptr;
        if (auto f = storageEntryDiffFact(fmt::format("storage.additional_storage[{}]", i), ea, eb))
          facts.push_back(*f);
      }
      continue;
    }
    if (auto f = storageEntryDiffFact("storage." + key, objectOrNull(a), objectOrNull(b))) facts.push_back(*f);
  }
}

std::vector<std::string> updateAppConfirmFacts(const core::Json& current, const core::Json& next) {
  const core::Json currentShown = redact::Value(current);
  const core::Json nextShown = redact::Value(next);
  std::vector<std::string> changing, leaves;
  std::vector<std::string> keys;
  for (auto it = next.begin(); it != next.end(); ++it) keys.push_back(it.key());
  std::sort(keys.begin(), keys.end());
  for (const std::string& key : keys) {
    // Storage has its own facts below, by slot and location.
    if (key == "storage") continue;
    const core::Json* oldV = member(current, key);
    if (kept::jsonValuesEqual(oldV, &next[key])) continue;
    changing.push_back(key);
    leafDiffFacts(leaves, kept::ValuePath{}.append(key), oldV, member(currentShown, key), &next[key],
                  member(nextShown, key));
  }
  // Shorter paths first, so the top-level changes lead the summary.
  std::stable_sort(leaves.begin(), leaves.end(),
                   [](const std::string& a, const std::string& b) { return a.size() < b.size(); });
  std::vector<std::string> facts;
  if (!changing.empty()) {
    facts.push_back("changing keys: " + core::Join(changing, ", "));
  }
  facts.insert(facts.end(), leaves.begin(), leaves.end());
  if (next.contains("storage"))
    storageDiffFacts(facts, objectOrNull(member(current, "storage")), objectOrNull(&next["storage"]));
  return facts;
}

}  // namespace

std::vector<std::string> updateAppSummaryFacts(const std::string& name, const core::Json& current,
                                               const core::Json& next, const std::vector<std::string>& kept) {
  std::vector<std::string> facts = {confirmFact("app", name)};
  // A null config (an app never configured) compares as empty.
  for (std::string& f : updateAppConfirmFacts(current.is_object() ? current : core::Json::object(),
                                              next.is_object() ? next : core::Json::object())) {
    facts.push_back(std::move(f));
  }
  for (std::string& fact : kept::keptValuesFacts(kept)) facts.push_back(std::move(fact));
  return facts;
}

namespace {

core::Json updateAppSchema() {
  core::Json props = {
      {"app_name", prop("string", "Name of the installed application to update")},
      {"values", prop("object", kValuesDescription)},
      {"allow_storage_change",
       prop("boolean",
            "Allow changing the type or location of an existing storage slot, including an NFS or CIFS server or "
            "path. Data is not migrated. Required when this update changes an existing slot's type or location. Not "
            "required for a read_only or ACL-only change (default: false).")}};
  props["allow_storage_change"]["default"] = false;
  return objectSchema(std::move(props), {"app_name", "values"});
}

}  // namespace

writePlan planUpdateApp(const Env& env, const core::Json& args) {
  const std::string name = requiredAppName(args);
  const core::Json* values = mapField(args, "values");
  if (values == nullptr) throw core::Error("values is required and must be an object");
  const bool allow = parseAllowStorageChange(args);
  const core::Json row = queryInstalledApp(env, name);
  const core::Json current = fetchAppConfig(env.ctx, env.caller, name);
  // Values shown as [REDACTED] by get_app_config come back as markers; put
  // the stored secret back before anything is checked or sent.
  const kept::Restored restored = kept::restoreRedactedValues(*values, &current);

  const bool custom = isTrue(row, "custom_app");
  UpdateStorage storage;
  // Custom apps have no catalog schema, so their storage cannot be checked
  // against one.
  if (custom) {
    storage.values = restored.values;
  } else {
    try {
      const core::Json schema = schemaFromInstalledApp(env, row);
      storage = prepareUpdateAppStorage(env.ctx, env.caller, schema, restored.values, current, allow);
    } catch (const core::Error& e) {
      // One prefix for every storage fault, whether schema, pool or dataset.
      throw core::Error("storage validation failed: " + e.message());
    }
  }
  // After the storage merge, on the values that will be sent: a kept secret
  // must still belong to the same entry, or it would follow a renamed entry
  // or a moved slot to a place the caller chose.
  kept::checkKeptValues(restored.kept, current, storage.values);

  const std::vector<std::string> keptNames = kept::valuePathNames(restored.kept);
  // The plan is shown and kept in the task; restored secrets never appear
  // in it.
  const core::Json maskedCurrent = kept::maskValuePaths(current, restored.kept);
  const core::Json maskedNext = kept::maskValuePaths(storage.values, restored.kept);
  // Custom apps were not checked, so null rather than an empty list that
  // would claim there is no storage.
  const core::Json paths = custom ? core::Json(nullptr) : core::Json(storage.datasetPaths);
  const core::Json missing = custom ? core::Json(nullptr) : core::Json(storage.missing);

  writePlan plan;
  plan.tool = "update_app";
  plan.method = "app.update";
  plan.callParams = {name, {{"values", storage.values}}};
  plan.paramNames = {"app_name", "options"};
  plan.targetName = name;
  plan.currentState = {
      {"app_name", name}, {"current_config", maskedCurrent}, {"missing_datasets", missing}, {"storage_paths", paths}};
  plan.actions = std::vector<PlannedAction>{
      {1,
       "Apply new configuration values to app",
       "update",
       "app.update",
       {{"app_name", name}, {"new_values", maskedNext}, {"kept_values", keptNames}, {"storage_paths", paths}}}};
  plan.warnings = {"App containers will be restarted to apply configuration changes."};
  for (const std::string& w : storage.warnings) plan.warnings.push_back(w);
  if (!keptNames.empty()) {
    plan.warnings.push_back("Secret values sent as [REDACTED] are kept at their stored value (not shown) for: " +
                            core::Join(keptNames, ", "));
  }
  if (!storage.missing.empty()) {
    plan.warnings.emplace_back("CRITICAL: The following datasets must exist before updating. Use create_dataset tool:");
    for (const std::string& m : storage.missing) plan.warnings.push_back("  - " + m);
  }
  plan.estimatedTime = EstimatedTime{10, 300, "Depends on app restart time"};
  // The executor refuses from this list without a second round of look-ups.
  plan.result = {{"missing", storage.missing}};
  plan.confirmSummary = newConfirmSummary("Update an application configuration",
                                          updateAppSummaryFacts(name, maskedCurrent, maskedNext, keptNames));
  return plan;
}

mcp::Reply executeUpdateApp(const Env& env, const core::Json& args, const writePlan& plan) {
  if (const core::Json* missing = member(plan.result, "missing");
      missing != nullptr && missing->is_array() && !missing->empty()) {
    // The preview lists missing datasets as warnings; running the update
    // without them would leave the app unable to start.
    throw datasetsMustExistError(missing->get<std::vector<std::string>>(), "update");
  }
  // The task keeps the client's arguments: their markers, never the restored
  // secrets.
  const StartedJob job = startJob(env, args, plan);
  core::Json reply = job.members();
  reply["app_name"] = plan.targetName;
  reply["message"] = "App update initiated. Track progress with tasks_get using task_id: " + job.task->taskId;
  return mcp::Reply::Sorted(reply);
}

ToolTable updateAppTools() {
  return {
      {.name = "update_app",
       .safety = kDestructiveIdempotent,
       .description = kUpdateDescription,
       .schema = updateAppSchema(),
       .dryRun = "Preview changes without executing (default: false)",
       .plan = planUpdateApp,
       .execute = executeUpdateApp,
       .job = appJobFacts("app.update", kUpdateTaskTTL, "failed to update app")},
  };
}

}  // namespace tools
