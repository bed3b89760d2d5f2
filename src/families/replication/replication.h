// The replication and periodic snapshot task queries (query_replications,
// query_snapshot_tasks) and the reductions of task records that the run and
// create tools of this family share: schedules, last-run states, covered
// datasets and the small list and id reads. Stateless and thread-safe; only
// the functions that take a Caller call the middleware. Middleware texts
// that go into a reply are redacted and cut here; the server redacts the
// whole reply again on its way out.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "families/common/schedule.h"
#include "internal/core/context.h"
#include "internal/core/errors.h"
#include "internal/core/json.h"
#include "mcp/types.h"
#include "tools/record.h"
#include "velmora/caller.h"

namespace tools {

// query_replications and query_snapshot_tasks.
ToolTable replicationTools();

mcp::Reply handleQueryReplications(const Env& env, const core::Json& args);
mcp::Reply handleQuerySnapshotTasks(const Env& env, const core::Json& args);

// Middleware texts shown in replies are cut to this many bytes.
inline constexpr size_t kTaskTextBytes = 1000;
// Dataset and snapshot lists in replies are cut to this many names.
inline constexpr size_t kListCap = 100;

struct SnapshotName {
  std::string dataset;
  std::string name;
};
// dataset@name split at the last "@"; none when there is no "@" or it is
// the first or the last character.
std::optional<SnapshotName> lastSnapshotName(std::string_view full);
// Whether dataset name lies below root in the hierarchy ("tank/data/x" below
// "tank/data"; "tank/data2" and "tank/data" itself are not).
bool datasetBelow(std::string_view name, std::string_view root);

// The datasets a task on dataset covers: the dataset alone when not
// recursive; else every name equal to it or below it and not equal to or
// below an exclude, in byte order.
std::vector<std::string> coveredDatasets(const std::string& dataset, bool recursive,
                                         const std::vector<std::string>& excludes,
                                         const std::vector<std::string>& names);

// A non-empty text redacted and cut to 1000 bytes; none for anything else.
std::optional<std::string> boundTaskText(const core::Json& value);
// An error's text redacted and cut to 1000 bytes.
std::string boundedErr(const core::Error& err);
std::vector<std::string> capStrings(const std::vector<std::string>& list, size_t n = kListCap);
// An integer as it is, a double truncated (clamped to 64 bits); none for
// anything else.
std::optional<int64_t> intID(const core::Json& value);
// The texts of a list value in order; empty for anything that is no list.
std::vector<std::string> stringList(const core::Json* value);
// The texts as a JSON list.
core::Json stringsToJson(const std::vector<std::string>& list);
// The text before the first "/", or the whole name.
std::string datasetPool(std::string_view dataset);
// [["id", "=", task_id]] when task_id is a number, else [].
core::Json taskIDFilter(const core::Json& args);
// A value in its default text form: texts as they are, whole numbers
// without a decimal point.
std::string defaultText(const core::Json& value);
// Texts joined by ", ".
std::string joinComma(const std::vector<std::string>& parts);
// A schema property with a minimum, or a default when that is not null.
core::Json withMinimum(core::Json property, int64_t minimum);
core::Json withDefault(core::Json property, core::Json value);

// The schedule object (taskScheduleFields plus "human"), or null for a
// source that is no object.
core::Json taskSchedule(const core::Json* schedule);
// The last-run object of a task's state member.
core::Json simplifyTaskState(const core::Json* state, const Location& loc);
core::Json simplifyReplication(const core::Json& row, const Location& loc);
core::Json simplifySnapshotTask(const core::Json& row, const Location& loc);

struct TaskPage {
  std::vector<core::Json> rows;
  int64_t total = 0;
  bool totalKnown = false;
};
// One page of at most limit rows of method (ordered by id) and, when the
// page is full, its count. Throws "failPrefix: cause" for a failed call, or
// "failPrefix: unexpected result: cause" for a reply that is no list of
// objects.
TaskPage queryTaskPage(const Env& env, const std::string& method, const core::Json& filters, int64_t limit,
                       const std::string& failPrefix);

// Periodic snapshot task id -> the ids of the replications bound to it.
// Throws the call's error unchanged, or "unexpected replication.query
// result".
std::map<int64_t, std::vector<int64_t>> boundReplications(const core::Context& ctx, velmora::Caller& client);

}  // namespace tools
