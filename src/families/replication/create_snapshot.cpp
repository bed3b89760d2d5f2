#include "families/replication/create_snapshot.h"

#include <fmt/format.h>
#include <re2/re2.h>

#include <algorithm>

#include "families/replication/name_matching.h"
#include "families/replication/replication.h"
#include "families/replication/task_lookup.h"
#include "internal/core/text.h"
#include "tools/calls.h"
#include "tools/members.h"
#include "tools/reply.h"
#include "tools/schema.h"

namespace tools {
namespace {

using core::Json;

// ZFS refuses longer full snapshot names.
constexpr size_t kMaxSnapshotName = 255;

const RE2& snapshotNamePattern() {
  // The characters ZFS takes in a snapshot name; anything else is refused
  // here, before the middleware is asked.
  static const RE2 pattern(R"(^[A-Za-z0-9_.:-]+$)");
  return pattern;
}

std::vector<Json> readAll(const core::Context& ctx, velmora::Caller& client, const std::string& method) {
  return decodeObjectList(client.Call(ctx, method, allTasksParams()));
}

bool anyUnder(const std::vector<std::string>& covered, std::string_view root, bool recursive,
              const std::vector<std::string>& excludes) {
  return std::any_of(covered.begin(), covered.end(),
                     [&](const std::string& d) { return datasetUnder(d, root, recursive, excludes); });
}

}  // namespace

bool datasetUnder(std::string_view dataset, std::string_view root, bool recursive,
                  const std::vector<std::string>& excludes) {
  // The root itself is always covered; excludes only ever name children.
  if (dataset == root) return true;
  if (!recursive || !datasetBelow(dataset, root)) return false;
  // An excluded dataset takes its whole subtree out with it.
  return std::none_of(excludes.begin(), excludes.end(),
                      [&](const std::string& ex) { return dataset == ex || datasetBelow(dataset, ex); });
}

std::vector<std::string> snapshotTaskInteractionWarnings(const core::Context& ctx, velmora::Caller& client,
                                                         const std::vector<std::string>& covered,
                                                         const std::string& name) {
  std::vector<std::string> warnings;
  // An unreadable task list says as little as a failed call, so it warns
  // alike.
  std::optional<std::vector<Json>> tasks;
  try {
    // Every task is read: a recursive task on a parent covers this dataset
    // too, which no filter on the dataset name would find.
    tasks = readAll(ctx, client, "pool.snapshottask.query");
  } catch (const core::Error&) {
    tasks.reset();
  }
  if (!tasks) {
    warnings.emplace_back(
        "Could not check periodic snapshot tasks (pool.snapshottask.query failed); if the name matches a task's "
        "naming schema, that task's retention may remove the snapshot");
  } else {
    std::vector<std::string> ids;
    for (const auto& t : *tasks) {
      const std::string schema = textOrEmpty(t, "naming_schema");
      // A task without a schema names no snapshot, so it can never claim this one.
      if (schema.empty()) continue;
      if (!anyUnder(covered, textOrEmpty(t, "dataset"), isTrue(t, "recursive"), stringList(member(t, "exclude")))) {
        continue;
      }
      if (patternMatches(namingSchemaRegexp(schema), name)) ids.push_back(defaultText(copied(t, "id")));
    }
    if (!ids.empty()) {
      warnings.push_back(fmt::format(
          "The name matches the naming schema of periodic snapshot task(s) {} on this dataset or a parent: it may be "
          "removed by that task's retention once it is older than the task's lifetime, and replications of that task "
          "may ship it",
          joinComma(ids)));
    } else {
      warnings.emplace_back("No retention applies: the snapshot stays until it is deleted");
    }
  }

  std::vector<Json> replications;
  try {
    replications = readAll(ctx, client, "replication.query");
  } catch (const core::Error&) {
    warnings.emplace_back(
        "Could not check replication tasks (replication.query failed); a manual snapshot on a replication target can "
        "make its next incremental receive fail");
    return warnings;
  }
  std::vector<std::string> push, targets;
  for (const auto& r : replications) {
    const bool recursive = isTrue(r, "recursive");
    const std::vector<std::string> excludes = stringList(member(r, "exclude"));
    // Only a push task ships snapshots that live here; a pull task reads them
    // from elsewhere.
    if (textOrEmpty(r, "direction") == "PUSH") {
      const std::optional<NameMatcher> matcher = replicationNameMatcher(r);
      if (matcher && (*matcher)(name)) {
        const std::vector<std::string> sources = stringList(member(r, "source_datasets"));
        const bool fromSource = std::any_of(sources.begin(), sources.end(), [&](const std::string& s) {
          return anyUnder(covered, s, recursive, excludes);
        });
        if (fromSource) push.push_back(defaultText(copied(r, "id")));
      }
    }
    const std::string target = textOrEmpty(r, "target_dataset");
    // A pull or local task receives into a dataset on this system, so a
    // manual snapshot inside its target can break the next receive.
    const bool local = textOrEmpty(r, "direction") == "PULL" || textOrEmpty(r, "transport") == "LOCAL";
    if (!target.empty() && local) {
      const bool inside = std::any_of(covered.begin(), covered.end(), [&](const std::string& d) {
        return d == target || (recursive && datasetBelow(d, target));
      });
      if (inside) targets.push_back(defaultText(copied(r, "id")));
    }
  }
  if (!push.empty()) {
    warnings.push_back(fmt::format(
        "The name matches the naming rules of push replication task(s) {}, whose source includes this dataset: their "
        "next run may ship it",
        joinComma(push)));
  }
  if (!targets.empty()) {
    warnings.push_back(fmt::format(
        "This dataset is the target (or inside the target) of replication task(s) {}: a manual snapshot there can "
        "make the next incremental receive fail until it is removed, and the replication's retention may delete it",
        joinComma(targets)));
  }
  return warnings;
}

writePlan planCreateSnapshot(const Env& env, const Json& args) {
  // Surrounding blanks in a pasted name would make a different dataset.
  const std::string dataset(core::TrimSpace(textOrEmpty(args, "dataset")));
  if (dataset.empty()) throw core::Error("dataset is required");
  // A full snapshot name in "dataset" is a common slip; say where the part
  // after '@' belongs.
  if (dataset.find('@') != std::string::npos) {
    throw core::Error("dataset must be a dataset name, without '@'; put the snapshot name in 'name'");
  }
  const std::string name = textOrEmpty(args, "name");
  if (name.empty()) throw core::Error("name is required");
  if (!RE2::FullMatch(name, snapshotNamePattern())) {
    throw core::Error("invalid snapshot name: use letters, digits, '_', '-', '.' and ':' only");
  }
  // The dataset, '@' and the name together must fit the full-name limit.
  if (dataset.size() + 1 + name.size() > kMaxSnapshotName) {
    throw core::Error(
        fmt::format("snapshot name too long: '{}@{}' exceeds {} characters", dataset, name, kMaxSnapshotName));
  }
  const bool recursive = isTrue(args, "recursive");
  std::vector<std::string> covered;
  // The same lookup as a task uses, so the covered list matches what a
  // recursive snapshot will take.
  try {
    covered = taskDatasets(env.ctx, env.caller, {{"dataset", dataset}, {"recursive", recursive}});
  } catch (const core::Error& e) {
    throw core::Wrap("failed to look up dataset", e);
  }
  if (covered.empty()) throw core::Error(fmt::format("dataset '{}' not found", dataset));
  std::set<std::string> existing;
  try {
    // The create would fail on the first clash anyway; finding it now lets the
    // preview refuse with the datasets named.
    existing = datasetsWithSnapshot(env.ctx, env.caller, covered, name);
  } catch (const core::Error& e) {
    throw core::Wrap("failed to check existing snapshots", e);
  }

  writePlan plan;
  if (!existing.empty()) {
    // Report a clash in covered order, so the example is the one nearest the
    // root.
    const auto first =
        std::find_if(covered.begin(), covered.end(), [&](const std::string& d) { return existing.count(d) != 0; });
    plan.blocked.push_back(
        fmt::format("a snapshot named '{}' already exists on {} of the dataset(s) it would cover (for example {})",
                    name, existing.size(), first != covered.end() ? *first : *existing.begin()));
  }
  plan.warnings.emplace_back(
      "The snapshot keeps the blocks it references: space they use is not freed while it exists");
  for (auto& w : snapshotTaskInteractionWarnings(env.ctx, env.caller, covered, name))
    plan.warnings.push_back(std::move(w));

  plan.tool = "create_snapshot";
  plan.method = "pool.snapshot.create";
  plan.callParams = {Json{{"dataset", dataset}, {"name", name}, {"recursive", recursive}}};
  plan.description = fmt::format("Create snapshot '{}@{}' on {} dataset(s)", dataset, name, covered.size());
  plan.operation = "create";
  plan.targetName = dataset + "@" + name;
  plan.currentState = sortedKeys({{"dataset", dataset},
                                  {"recursive", recursive},
                                  {"datasets_to_capture", static_cast<int64_t>(covered.size())},
                                  {"datasets", stringsToJson(capStrings(covered))}});
  // Kept for execute, which reads the new snapshots back on these datasets.
  plan.result = {{"covered", stringsToJson(covered)}};
  return plan;
}

mcp::Reply executeCreateSnapshot(const Env& env, const writePlan& plan) {
  // The list as the plan holds it, as callPlan sends it: what the preview
  // showed.
  const Json created = callObject(env, plan.method, Json(plan.callParams), "failed to create snapshot",
                                  "snapshot create returned an unexpected result");
  // The reply echoes what was sent, not what the caller typed, so it shows
  // the trimmed dataset.
  const Json sent = plan.callParams.empty() ? Json::object() : plan.callParams.front();
  std::string snapshot = textOrEmpty(created, "name");
  // An answer without a name falls back to the planned one, which is the
  // same.
  if (snapshot.empty()) snapshot = plan.targetName;
  Json reply = {{"created", true},
                {"snapshot", snapshot},
                {"dataset", copied(sent, "dataset")},
                {"recursive", copied(sent, "recursive")}};
  if (const Json* txg = member(created, "createtxg")) reply["createtxg"] = *txg;
  std::string message = "Created snapshot " + snapshot;
  if (isTrue(sent, "recursive")) {
    // The middleware returns only the top snapshot; read the children back to
    // show which datasets actually got one.
    const auto split = lastSnapshotName(snapshot);
    const std::string snapName = split ? split->name : textOrEmpty(sent, "name");
    const std::vector<std::string> covered = stringList(member(plan.result, "covered"));
    try {
      const std::set<std::string> have = datasetsWithSnapshot(env.ctx, env.caller, covered, snapName);
      std::vector<std::string> names;
      for (const auto& d : covered) {
        if (have.count(d) != 0) names.push_back(d + "@" + snapName);
      }
      reply["snapshots_created"] = names.empty() ? Json(nullptr) : stringsToJson(capStrings(names));
      reply["snapshots_created_count"] = static_cast<int64_t>(names.size());
      message += fmt::format(" on {} dataset(s)", names.size());
      // The snapshot exists; a failed read-back must not turn that into an error.
    } catch (const core::Error& e) {
      reply["note"] = "The recursive snapshot was created, but its datasets could not be read back: " + boundedErr(e);
    }
  }
  reply["message"] = message;
  return mcp::Reply::Sorted(std::move(reply));
}

ToolTable createSnapshotTools() {
  snapshotNamePattern();  // compiled at start-up, before any call
  return {
      {.name = "create_snapshot",
       .safety = kWrite,
       .description =
           "Create a ZFS snapshot of a dataset now, for example before changing it. Returns the resulting snapshot "
           "name and, for a recursive snapshot, the datasets it was taken on. No retention applies unless the name "
           "matches a periodic snapshot task's naming schema; the preview warns about that, about replications that "
           "may ship it, and about replication targets. Refused if a snapshot with that name already exists on any "
           "dataset it would cover. Use dry_run to preview.",
       .schema = objectSchema(
           {{"dataset", prop("string", "Required: Dataset or zvol to snapshot (e.g. 'tank/data')")},
            {"name",
             prop("string", "Required: Snapshot name, the part after '@' (letters, digits, '_', '-', '.', ':')")},
            {"recursive",
             withDefault(prop("boolean", "Optional: Also snapshot every child dataset, atomically (default: false)"),
                         false)}},
           {"dataset", "name"}),
       .dryRun = "Optional: Preview without creating (default: false)",
       .plan = planCreateSnapshot,
       .execute = [](const Env& env, const Json&, const writePlan& plan) { return executeCreateSnapshot(env, plan); }},
  };
}

}  // namespace tools
