#include "families/replication/task_lookup.h"

#include <fmt/format.h>

#include "families/common/dataset_queries.h"
#include "families/replication/replication.h"
#include "tools/calls.h"
#include "tools/members.h"
#include "tools/reply.h"

namespace tools {

using core::Json;

int64_t requiredTaskID(const Json& args) {
  const Json* id = member(args, "task_id");
  const std::optional<double> value = id != nullptr ? core::NumberValue(*id) : std::nullopt;
  // The comparison is written so that NaN fails it as well as zero and
  // negative ids.
  if (!value || !(*value >= 1)) throw core::Error("task_id is required");
  // A fractional id is cut toward zero rather than refused.
  return truncatedInt(*id).value_or(0);
}

Json queryOneTask(const Env& env, const std::string& method, std::string_view kind, int64_t id) {
  // The query takes a list of filters, each itself a list, hence the
  // double nesting around the one id filter.
  const Json params = Json::array({Json::array({Json::array({"id", "=", id})})});
  const std::vector<Json> rows =
      callRows(env, method, params, fmt::format("failed to query {}", kind), fmt::format("unexpected {} result", kind));
  // An unknown id comes back as an empty list, not as an error.
  if (rows.empty()) throw core::Error(fmt::format("{} {} not found", kind, id));
  return rows.front();
}

std::vector<std::string> taskDatasets(const core::Context& ctx, velmora::Caller& client, const Json& task) {
  const std::string dataset = textOrEmpty(task, "dataset");
  const bool recursive = isTrue(task, "recursive");
  // A recursive task covers the children below its dataset: the pool's list
  // is read and coveredDatasets narrows it; otherwise the dataset alone.
  const Json first = recursive ? Json::array({"pool", "=", datasetPool(dataset)}) : Json::array({"id", "=", dataset});
  const DatasetNames found = queryDatasetNames(ctx, client, Json::array({first, datasetTypeFilter()}));
  // The task's own dataset is gone: nothing is covered, whatever it excludes.
  if (!recursive && found.names.empty()) return {};
  return coveredDatasets(dataset, recursive, stringList(member(task, "exclude")), found.names);
}

std::set<std::string> datasetsWithSnapshot(const core::Context& ctx, velmora::Caller& client,
                                           const std::vector<std::string>& names, const std::string& name) {
  std::set<std::string> have;
  // An empty "in" list would ask the middleware a question with no answer.
  if (names.empty()) return have;
  Json list = Json::array();
  for (const auto& n : names) list.push_back(n);
  // One query for every dataset at once keeps a recursive check to a single
  // round trip.
  const Json params =
      Json::array({Json::array({Json::array({"dataset", "in", list}), Json::array({"snapshot_name", "=", name})}),
                   {{"extra", {{"properties", {"createtxg"}}}}}});
  const std::string raw = client.Call(ctx, "pool.snapshot.query", params);
  std::vector<Json> rows;
  try {
    rows = decodeObjectList(raw);
  } catch (const core::Error&) {
    throw core::Error("unexpected pool.snapshot.query result");
  }
  for (const auto& row : rows) {
    // The name is checked again on our side; a row without a dataset counts for
    // none.
    const auto dataset = textField(row, "dataset");
    if (dataset && textOrEmpty(row, "snapshot_name") == name) have.insert(*dataset);
  }
  return have;
}

Json allTasksParams() { return Json::array({Json::array(), {{"order_by", {"id"}}}}); }

std::vector<Json> replicationsAfterSnapshotTask(const core::Context& ctx, velmora::Caller& client, int64_t taskId) {
  const std::string raw = client.Call(ctx, "replication.query", allTasksParams());
  std::vector<Json> rows;
  try {
    rows = decodeObjectList(raw);
  } catch (const core::Error&) {
    throw core::Error("unexpected replication.query result");
  }
  std::vector<Json> after;
  for (const auto& row : rows) {
    // A replication may follow several snapshot tasks; it is bound if any of
    // them is this one.
    bool bound = false;
    if (const Json* tasks = member(row, "periodic_snapshot_tasks"); tasks != nullptr && tasks->is_array()) {
      for (const auto& t : *tasks) {
        const Json* id = member(t, "id");
        if (id != nullptr && id->is_number() && intID(*id) == taskId) bound = true;
      }
    }
    // A replication with a schedule of its own does not wait for the task.
    const Json* schedule = member(row, "schedule");
    if (!bound || !isTrue(row, "auto") || !isTrue(row, "enabled") || (schedule != nullptr && !schedule->is_null())) {
      continue;
    }
    const Json* id = member(row, "id");
    // A row without an id is still listed, so the warning names every bound
    // replication.
    after.push_back({{"id", id != nullptr ? Json(intID(*id).value_or(0)) : Json(nullptr)},
                     {"name", copied(row, "name")},
                     {"target_dataset", copied(row, "target_dataset")},
                     {"retention_policy", copied(row, "retention_policy")}});
  }
  return after;
}

}  // namespace tools
