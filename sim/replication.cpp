/*
 * Plays periodic snapshot tasks and replication tasks on top of the storage area's snapshots.
 * InstallReplication fills the task tables and sets handlers that share one Replication object.
 * Running a snapshot task only queues it, and running a replication starts a scripted job. The
 * query handlers bring the rows up to date before they answer: advanceSnapshotTaskRuns takes the
 * snapshots of runs that are due, and followReplicationRuns copies job states into the replication
 * rows. The storage area must hold its snapshots before the install, because the default rows name
 * them.
 */
#include "replication.h"

#include <algorithm>
#include <cstdio>
#include <ctime>
#include <optional>
#include <vector>

#include "appliance.h"
#include "storage.h"
#include "values.h"

namespace sim {
namespace {

using core::Json;

// A strftime pattern. pendingSnapshots uses the part before the first percent sign, here "auto-",
// to recognise the names made from it.
constexpr const char* kSchema = "auto-%Y-%m-%d_%H-%M";

// Month, begin and end are fixed, so a schedule is open all day in every month. The arguments "0",
// "3", "*", "0" mean 03:00 on Sundays.
Json cron(std::string minute, std::string hour, std::string dom, std::string dow) {
  return {{"minute", std::move(minute)}, {"hour", std::move(hour)}, {"dom", std::move(dom)}, {"month", "*"},
          {"dow", std::move(dow)},       {"begin", "00:00"},        {"end", "23:59"}};
}

Json taskState(std::string state, Json datetime, Json lastSnapshot) {
  return {{"state", std::move(state)},
          {"datetime", std::move(datetime)},
          {"warnings", Json::array()},
          {"last_snapshot", std::move(lastSnapshot)}};
}

// The names of the dataset's snapshots that begin with prefix, newest
// first.
std::vector<std::string> snapshotsOf(const Storage& storage, const std::string& dataset, const std::string& prefix) {
  // Each name is paired with its createtxg as a number. The rows hold it as text, where "100"
  // would sort before "99"; it must be a decimal number, or stoll throws.
  std::vector<std::pair<int64_t, std::string>> found;
  for (const auto& r : storage.snapshots.Snapshot()) {
    const std::string name = r.value("snapshot_name", "");
    if (r.value("dataset", "") == dataset && name.starts_with(prefix)) {
      found.emplace_back(std::stoll(r.value("createtxg", "0")), name);
    }
  }
  std::sort(found.begin(), found.end(), [](const auto& a, const auto& b) { return a.first > b.first; });
  std::vector<std::string> out;
  for (auto& f : found) out.push_back(std::move(f.second));
  return out;
}

// An index past the end gives an empty text, so the default rows can be built even when storage
// holds fewer snapshots.
std::string at(const std::vector<std::string>& names, size_t i) { return i < names.size() ? names[i] : ""; }

Json snapshotTask(int64_t id, std::string dataset, bool recursive, Json exclude, std::string schema, Json schedule,
                  int64_t lifetime, std::string unit, bool enabled, bool allowEmpty, Json state) {
  return {{"id", id},
          {"dataset", std::move(dataset)},
          {"recursive", recursive},
          {"exclude", std::move(exclude)},
          {"naming_schema", std::move(schema)},
          {"schedule", std::move(schedule)},
          {"lifetime_value", lifetime},
          {"lifetime_unit", std::move(unit)},
          {"enabled", enabled},
          {"allow_empty", allowEmpty},
          {"vmware_sync", false},
          {"state", std::move(state)}};
}

// tank/shares daily and recursive without its media child, tank/secure
// weekly, and a disabled hourly task on fast/scratch that never ran. The
// last runs name the snapshots the storage area holds.
Json defaultSnapshotTasks(const Storage& storage) {
  const int64_t now = NowMs();
  // Index 0 is the newest. The name found on the docs child also serves for tank/shares below,
  // since a recursive run gives all its datasets the same snapshot name.
  const std::string docs = at(snapshotsOf(storage, "tank/shares/docs", "auto-"), 0);
  const std::string secure = at(snapshotsOf(storage, "tank/secure", "auto-"), 0);
  return Json::array(
      {snapshotTask(1, "tank/shares", true, {"tank/shares/media"}, kSchema, cron("0", "0", "*", "*"), 2, "WEEK", true,
                    false, taskState("FINISHED", DateMs(now - kDayMs), "tank/shares@" + docs)),
       snapshotTask(2, "tank/secure", false, Json::array(), kSchema, cron("0", "3", "*", "0"), 1, "MONTH", true, true,
                    taskState("FINISHED", DateMs(now - 2 * kDayMs), "tank/secure@" + secure)),
       snapshotTask(3, "fast/scratch", false, Json::array(), "scratch-%s", cron("0", "*", "*", "*"), 6, "HOUR", false,
                    true, {{"state", "PENDING"}, {"datetime", nullptr}, {"warnings", Json::array()}})});
}

// The full set of fields with neutral values: enabled, automatic, pending and without a job.
// defaultReplications overwrites just what sets each task apart.
Json replicationRow(int64_t id, std::string name, std::string direction, std::string transport, Json sources,
                    std::string target, bool recursive) {
  return {{"id", id},
          {"name", std::move(name)},
          {"direction", std::move(direction)},
          {"transport", std::move(transport)},
          {"ssh_credentials", nullptr},
          {"netcat_active_side", nullptr},
          {"source_datasets", std::move(sources)},
          {"target_dataset", std::move(target)},
          {"recursive", recursive},
          {"exclude", Json::array()},
          {"properties", true},
          {"properties_exclude", Json::array()},
          {"replicate", false},
          {"encryption", false},
          {"encryption_inherit", nullptr},
          {"periodic_snapshot_tasks", Json::array()},
          {"naming_schema", Json::array()},
          {"also_include_naming_schema", Json::array()},
          {"name_regex", nullptr},
          {"auto", true},
          {"schedule", nullptr},
          {"restrict_schedule", nullptr},
          {"only_matching_schedule", false},
          {"allow_from_scratch", false},
          {"readonly", "SET"},
          {"hold_pending_snapshots", false},
          {"retention_policy", "NONE"},
          {"lifetime_value", nullptr},
          {"lifetime_unit", nullptr},
          {"lifetimes", Json::array()},
          {"compression", nullptr},
          {"speed_limit", nullptr},
          {"large_block", true},
          {"embed", false},
          {"compressed", true},
          {"retries", 5},
          {"logging_level", nullptr},
          {"enabled", true},
          {"state", {{"state", "PENDING"}, {"warnings", Json::array()}, {"last_snapshot", nullptr}}},
          {"job", nullptr}};
}

// A local push of tank/shares bound to snapshot task 1, an SSH push of
// tank/secure on its own schedule that last failed, a disabled manual pull
// selected by a name pattern, and a held push of tank/shares/media.
Json defaultReplications(const Storage& storage, const Json& tasks) {
  const int64_t now = NowMs();
  const std::vector<std::string> docs = snapshotsOf(storage, "tank/shares/docs", "auto-");

  Json shares = replicationRow(1, "shares to backup", "PUSH", "LOCAL", {"tank/shares"}, "backup/replica", true);
  shares["exclude"] = {"tank/shares/media"};
  // Embeds a copy of task 1's row, and pendingSnapshots takes the naming prefix from it. The copy
  // does not follow later changes in the snapshotTasks table.
  shares["periodic_snapshot_tasks"] = Json::array({tasks[0]});
  shares["retention_policy"] = "SOURCE";
  // Index 1 is the second newest snapshot, so the newest one is still unsent and a run has
  // something to send. The time lies ten minutes after the last run of snapshot task 1.
  shares["state"] = taskState("FINISHED", DateMs(now - kDayMs + 600000), "tank/shares/docs@" + at(docs, 1));

  Json secure = replicationRow(2, "secure offsite", "PUSH", "SSH", {"tank/secure"}, "vault/secure", false);
  secure["ssh_credentials"] = {{"id", 4},
                               {"name", "offsite"},
                               {"type", "SSH_CREDENTIALS"},
                               {"attributes",
                                {{"host", "offsite.example"},
                                 {"port", 22},
                                 {"username", "repl"},
                                 {"private_key", 3},
                                 {"remote_host_key", "ssh-ed25519 AAAAC3NzaC1lZDI1NTE5AAAAIOffsiteHostKey"}}}};
  secure["naming_schema"] = {kSchema};
  secure["schedule"] = cron("0", "1", "*", "*");
  secure["retention_policy"] = "CUSTOM";
  secure["lifetime_value"] = 4;
  secure["lifetime_unit"] = "WEEK";
  secure["allow_from_scratch"] = true;
  // An hour after the last run of snapshot task 2, which covers the same dataset.
  Json failed = taskState("ERROR", DateMs(now - 2 * kDayMs + 3600000), nullptr);
  failed["error"] = "ssh: connect to host offsite.example port 22: Connection refused";
  secure["state"] = failed;

  Json pull = replicationRow(3, "pull nightly", "PULL", "SSH", {"remote/data"}, "fast/scratch", false);
  pull["ssh_credentials"] = {{"id", 4}, {"name", "offsite"}};
  pull["name_regex"] = "nightly-\\d+";
  pull["auto"] = false;
  pull["enabled"] = false;

  Json media = replicationRow(4, "media archive", "PUSH", "LOCAL", {"tank/shares/media"}, "backup/media", false);
  media["schedule"] = cron("0", "4", "*", "6");
  media["state"] = {{"state", "HOLD"},
                    {"datetime", DateMs(now - 3 * kDayMs)},
                    {"reason", "Target dataset 'backup/media' does not exist"},
                    {"warnings", Json::array()},
                    {"last_snapshot", nullptr}};
  return Json::array({shares, secure, pull, media});
}

// The naming schema filled in with a UTC time.
std::string snapshotName(const std::string& schema, int64_t ms) {
  // Drops the milliseconds. With kSchema, time 0 gives "auto-1970-01-01_00-00"; the schema stops
  // at minutes, so two runs within one minute produce the same name.
  const std::time_t t = static_cast<std::time_t>(ms / 1000);
  std::tm tm{};
  gmtime_r(&t, &tm);
  char buf[256];
  // strftime returns 0 when the text does not fit the buffer, and the name is then empty.
  const size_t n = std::strftime(buf, sizeof buf, schema.c_str(), &tm);
  return std::string(buf, n);
}

// A value that is not a list gives no texts, so callers can pass the null default of an absent
// field. Elements that are not texts are skipped.
std::vector<std::string> texts(const Json& list) {
  std::vector<std::string> out;
  if (!list.is_array()) return out;
  for (const auto& v : list) {
    if (v.is_string()) out.push_back(v.get<std::string>());
  }
  return out;
}

// The run takes the task's snapshot of every covered dataset (those without
// changes only with allow_empty), or fails as a whole when the name is taken.
Json finishedState(Storage& storage, const Replication& r, const Json& task) {
  // Read once, so that the snapshot name, the snapshot rows and the reported time agree.
  const int64_t now = NowMs();
  const std::string dataset = task.value("dataset", "");
  const std::string name = snapshotName(task.value("naming_schema", ""), now);
  const std::vector<std::string> covered =
      CoveredDatasets(storage, dataset, task.value("recursive", false) == true, texts(task.value("exclude", Json())));
  Json state = taskState("FINISHED", DateMs(now), dataset + "@" + name);
  if (covered.empty()) {
    // A failed run keeps the last_snapshot of the run before it.
    state = taskState("ERROR", DateMs(now), task["state"].value("last_snapshot", Json()));
    state["error"] = "Dataset '" + dataset + "' does not exist";
    return state;
  }
  const bool allowEmpty = task.value("allow_empty", false) == true;
  // The check and the insertion share one Change call, so both see the same rows. All names are
  // checked before the first row is added, so a taken name leaves the snapshots as they were.
  const std::optional<std::string> taken = storage.snapshots.Change([&](Json& snapshots) -> std::optional<std::string> {
    for (const auto& d : covered) {
      const std::string full = d + "@" + name;
      if (std::any_of(snapshots.begin(), snapshots.end(), [&](const Json& s) { return s.value("name", "") == full; })) {
        return full;
      }
    }
    for (const auto& d : covered) {
      if (allowEmpty || r.unchangedDatasets.count(d) == 0) snapshots.push_back(SnapshotRow(d, name, now, 64 * 1024));
    }
    return std::nullopt;
  });
  if (taken) {
    state = taskState("ERROR", DateMs(now), task["state"].value("last_snapshot", Json()));
    state["error"] = "cannot create snapshot '" + *taken + "': dataset already exists";
  }
  return state;
}

// Moves every queued run on by one read: RUNNING first, then finished.
void advanceSnapshotTaskRuns(Storage& storage, Replication& r) {
  // The ids are collected inside Change and the tasks updated after it, so the list of runs is not
  // held while the task and snapshot tables are changed.
  std::vector<int64_t> done, started;
  r.snapshotTaskRuns.Change([&](std::vector<SnapshotTaskRun>& runs) {
    const int finishAt = r.snapshotRunReads.load();
    for (auto& run : runs) {
      ++run.reads;
      // With finishAt 2, the first read shows RUNNING and the second finishes the run. With 1 it
      // finishes on the first read and never shows RUNNING; with 0 or less it stays RUNNING.
      if (finishAt > 0 && run.reads >= finishAt) {
        done.push_back(run.task);
      } else if (run.reads == 1) {
        started.push_back(run.task);
      }
    }
    // Removing by task id is exact, because runSnapshotTask queues at most one run per task.
    std::erase_if(
        runs, [&](const SnapshotTaskRun& run) { return std::find(done.begin(), done.end(), run.task) != done.end(); });
  });
  for (const int64_t id : started) {
    // Changes the inner state text alone, so the time and snapshot of the previous run stay
    // visible during this one.
    r.snapshotTasks.Update(id, [](Json& task) { task["state"]["state"] = "RUNNING"; });
  }
  for (const int64_t id : done) {
    const std::optional<Json> task = r.snapshotTasks.Get(id);
    // The task may have been removed after it was queued; its run is already off the list.
    if (!task) continue;
    const Json state = finishedState(storage, r, *task);
    // Replaces the whole state, which also clears the error text of an earlier failed run.
    r.snapshotTasks.Update(id, [&](Json& t) { t["state"] = state; });
  }
}

// Only queues the run and replies null. The task's row changes with the next
// pool.snapshottask.query, which counts as the first read.
Json runSnapshotTask(Replication& r, const Json& params) {
  const Json id = FirstParam(params);
  if (!r.snapshotTasks.Get(id)) Fail("ENOENT", "Periodic snapshot task " + id.dump() + " does not exist", 2);
  // Needed before get<int64_t> below. The existence check comes first, so an id that matches no
  // task is reported as ENOENT whatever its type.
  if (!id.is_number_integer()) Fail("EINVAL", "pool.snapshottask.run.id: Input should be a valid integer", 22);
  const int64_t task = id.get<int64_t>();
  r.snapshotTaskRuns.Change([&](std::vector<SnapshotTaskRun>& runs) {
    // A second call while a run is queued succeeds without adding another, and the read count of
    // the first goes on.
    if (std::none_of(runs.begin(), runs.end(), [&](const SnapshotTaskRun& run) { return run.task == task; })) {
      runs.push_back(SnapshotTaskRun{task, 0});
    }
  });
  return nullptr;
}

std::string sizeText(int64_t bytes) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%.1f GiB", static_cast<double>(bytes) / static_cast<double>(kGiB));
  return buf;
}

// The snapshots of a push that are newer than what it sent last, oldest
// first, as dataset@name; names count when they begin with a naming
// schema's fixed part.
std::vector<std::string> pendingSnapshots(const Storage& storage, const Json& row) {
  std::vector<std::string> prefixes;
  // "auto-%Y-%m-%d_%H-%M" gives "auto-". A schema without a percent sign counts whole, because
  // substr then takes everything.
  for (const auto& s : texts(row.value("naming_schema", Json()))) prefixes.push_back(s.substr(0, s.find('%')));
  for (const auto& t : row.value("periodic_snapshot_tasks", Json::array())) {
    // Only embedded task rows carry a schema; entries of another form add no prefix. With no
    // prefix at all, nothing is pending.
    if (t.is_object() && t.value("naming_schema", Json()).is_string()) {
      const std::string s = t["naming_schema"].get<std::string>();
      prefixes.push_back(s.substr(0, s.find('%')));
    }
  }
  const Json state = row.value("state", Json::object());
  const std::string last = state.is_object() && state.value("last_snapshot", Json()).is_string()
                               ? state["last_snapshot"].get<std::string>()
                               : "";
  std::vector<std::pair<int64_t, std::string>> out;
  for (const auto& source : texts(row.value("source_datasets", Json()))) {
    const std::vector<std::string> covered =
        CoveredDatasets(storage, source, row.value("recursive", false) == true, texts(row.value("exclude", Json())));
    for (const auto& d : covered) {
      // Lies below every real createtxg, so a dataset that does not own the last sent snapshot
      // offers all its matching ones.
      int64_t sentTxg = -1;
      std::vector<std::pair<int64_t, std::string>> candidates;
      for (const auto& s : storage.snapshots.Snapshot()) {
        if (s.value("dataset", "") != d) continue;
        const std::string name = s.value("snapshot_name", "");
        const int64_t txg = std::stoll(s.value("createtxg", "0"));
        // Checked apart from the prefixes, so the last sent snapshot sets the bound even when its
        // name fits none of them.
        if (d + "@" + name == last) sentTxg = txg;
        if (std::any_of(prefixes.begin(), prefixes.end(), [&](const std::string& p) { return name.starts_with(p); })) {
          candidates.emplace_back(txg, d + "@" + name);
        }
      }
      // A second pass is needed because the last sent snapshot may stand after newer ones in the
      // table. If it has createtxg 120, a candidate with 120 is dropped and one with 121 kept.
      for (auto& c : candidates) {
        if (c.first > sentTxg) out.push_back(std::move(c));
      }
    }
  }
  // Pairs compare by createtxg and then by name, so the order across datasets is fixed even when
  // one recursive run gave them equal numbers.
  std::sort(out.begin(), out.end());
  std::vector<std::string> names;
  for (auto& o : out) names.push_back(std::move(o.second));
  return names;
}

// The job of one run: an SSH push fails to reach its remote, a pull sends
// nothing, a local push sends what is new, one snapshot per step.
JobScript replicationScript(const Storage& storage, const Json& row, std::string* lastSent) {
  JobScript script = Script("replication.run", {row["id"]}, {});
  const std::string direction = row.value("direction", "");
  if (direction == "PUSH" && row.value("transport", "") == "SSH") {
    // Fails before anything is sent and leaves lastSent alone, so the task keeps its earlier
    // last_snapshot.
    script.steps = {Running(0, "Preparing"), Running(0, "Connecting to the remote system"),
                    Failed("[EFAULT] ssh: connect to host offsite.example port 22: Connection refused")};
    return script;
  }
  // A pull gets an empty list and so takes the same short path to success as a push with nothing
  // new.
  const std::vector<std::string> pending =
      direction == "PUSH" ? pendingSnapshots(storage, row) : std::vector<std::string>{};
  if (pending.empty()) {
    script.steps = {Running(0, "Preparing"), Running(0, "Checking the target"), Succeeded()};
    return script;
  }
  const size_t n = pending.size();
  const std::string of = " of " + std::to_string(n) + ": ";
  script.steps = {Running(0, "Preparing"), Running(0, "Checking the target")};
  // The percentage is the share finished before snapshot i: four snapshots show 0, 25, 50 and 75,
  // and the closing step shows 100.
  for (size_t i = 0; i < n; ++i) {
    script.steps.push_back(Running(100.0 * static_cast<double>(i) / static_cast<double>(n),
                                   "Sending " + std::to_string(i + 1) + of + pending[i]));
  }
  JobStep done = Succeeded();
  done.percent = 100;
  // Counts three fifths of a GiB for each snapshot: two of them read "total 1.2 GiB of 3.0 GiB".
  done.description = "Sending " + std::to_string(n) + of + pending.back() + " [total " +
                     sizeText(static_cast<int64_t>(n) * 3 * kGiB / 5) + " of " + sizeText(3 * kGiB) + "]";
  script.steps.push_back(done);
  *lastSent = pending.back();
  return script;
}

// The short form of a job that a replication row carries while it runs.
Json jobView(const Json& job) {
  return {{"id", job.value("id", Json())},
          {"state", job.value("state", Json())},
          {"progress", job.value("progress", Json::object())}};
}

// Brings each started run's task state up to its job.
void followReplicationRuns(Replication& r, const Appliance& appliance) {
  for (const ReplicationRun& run : r.replicationRuns.Snapshot()) {
    const std::optional<Json> job = appliance.JobObject(run.job);
    // A job that is gone from the job table counts as aborted, so its task does not stay RUNNING.
    // It also means that job has a value wherever ended is false.
    const std::string state = job ? job->value("state", "") : "ABORTED";
    const bool ended = state == "SUCCESS" || state == "FAILED" || state == "ABORTED";
    r.replications.Update(run.task, [&](Json& row) {
      // A copy, because the assignments to row["state"] below would otherwise wipe the time and
      // snapshot they still need.
      const Json before = row["state"].is_object() ? row["state"] : Json::object();
      const Json last = before.value("last_snapshot", Json());
      if (!ended) {
        row["state"] = taskState("RUNNING", before.value("datetime", Json()), last);
        row["job"] = jobView(*job);
        return;
      }
      row["job"] = nullptr;
      if (state == "SUCCESS") {
        // An empty lastSnapshot means that the run sent nothing, so the previous one stands.
        row["state"] = taskState("FINISHED", DateMs(NowMs()), run.lastSnapshot.empty() ? last : Json(run.lastSnapshot));
      } else {
        row["state"] = taskState("ERROR", DateMs(NowMs()), last);
        row["state"]["error"] = job ? job->value("error", Json("aborted")) : Json("aborted");
      }
    });
    // A finished run is followed once. If it stayed listed, each query would stamp a new finish
    // time and overwrite the state of later runs.
    if (ended) r.replicationRuns.Erase(run.job);
  }
}

Json runReplication(Replication& r, Storage& storage, Appliance& appliance, const Json& params) {
  const Json id = FirstParam(params);
  const std::optional<Json> row = r.replications.Get(id);
  if (!row) Fail("ENOENT", "Replication task " + id.dump() + " does not exist", 2);
  // Also protects the row from two runs that would both write their state into it.
  if ((*row)["state"].value("state", "") == "RUNNING") Fail("EBUSY", "Replication task is already running", 16);
  ReplicationRun run;
  run.task = id.get<int64_t>();
  // Building the script also fills run.lastSnapshot, so this must come before Set stores the run.
  run.job = appliance.AddJob(replicationScript(storage, *row, &run.lastSnapshot));
  r.replicationRuns.Set(run);
  // Marks the row RUNNING at once, so a second call is refused with EBUSY even when no query came
  // in between.
  followReplicationRuns(r, appliance);
  return run.job;
}

}  // namespace

// The task tables start empty because their default rows depend on Storage, which
// InstallReplication supplies. Queued snapshot runs are keyed by task and replication runs by job.
Replication::Replication()
    : snapshotTasks("id", Json::array()),
      replications("id", Json::array()),
      snapshotTaskRuns([](const SnapshotTaskRun& run) { return Json(run.task); }, {}),
      replicationRuns([](const ReplicationRun& run) { return Json(run.job); }, {}) {}

std::shared_ptr<Replication> InstallReplication(Appliance& appliance, std::shared_ptr<Storage> storage) {
  auto r = std::make_shared<Replication>();
  const Json tasks = defaultSnapshotTasks(*storage);
  r->snapshotTasks.Replace(tasks);
  // Takes the same task rows that were just stored, since the first replication embeds one of
  // them.
  r->replications.Replace(defaultReplications(*storage, tasks));
  Appliance* a = &appliance;  // the appliance owns the handlers, so it outlives them
  appliance.SetHandler("pool.snapshottask.query", [r, storage](const Json& params, uint64_t) {
    // Comes before Query, so the reply already shows the effect of this read.
    advanceSnapshotTaskRuns(*storage, *r);
    return r->snapshotTasks.Query(params);
  });
  appliance.SetHandler("pool.snapshottask.run",
                       [r](const Json& params, uint64_t) { return runSnapshotTask(*r, params); });
  appliance.SetHandler("replication.query", [r, a](const Json& params, uint64_t) {
    followReplicationRuns(*r, *a);
    return r->replications.Query(params);
  });
  appliance.SetHandler("replication.run", [r, storage, a](const Json& params, uint64_t) {
    return runReplication(*r, *storage, *a, params);
  });
  return r;
}

}  // namespace sim
