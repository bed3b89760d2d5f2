/*
 * Keeps the simulated pools, datasets, snapshots and scrub schedules as JSON rows in tables that
 * start from built-in defaults, and answers the pool.* methods from them. InstallStorage makes one
 * Storage and shares it among the handlers it registers. The default state and the create handlers
 * build their rows with the same helpers, so a created row has the same shape as a built-in one. A
 * create handler checks the first parameter, then looks for duplicates and appends the row inside
 * one Change call on the table. A scrub spans two calls: runScrub marks the pool and records a
 * job, and a later pool.query finds that job ended and writes the result into the pool row.
 */
#include "storage.h"

#include <algorithm>
#include <ctime>
#include <optional>
#include <vector>

#include "appliance.h"
#include "query.h"
#include "values.h"

namespace sim {
namespace {

using core::Json;

// ---- Rows ----

Json zprop(Json parsed, std::string value, std::string source = "LOCAL") {
  // Taken before parsed is moved into the result below. A number becomes its integer text, a
  // string stays as it is, and anything else, such as the null of an unset quota, gives an empty
  // rawvalue.
  std::string raw = parsed.is_number()   ? std::to_string(parsed.get<int64_t>())
                    : parsed.is_string() ? parsed.get<std::string>()
                                         : "";
  return {{"parsed", std::move(parsed)}, {"rawvalue", raw}, {"value", std::move(value)}, {"source", std::move(source)}};
}

// For 98304 bytes, parsed is the number 98304 and rawvalue the text "98304"; only value is the
// readable form.
Json sizeProp(int64_t bytes) { return zprop(bytes, HumanSize(bytes)); }

// An empty disk marks a grouping vdev such as raidz1-0 or mirror-0: its path, disk and device are
// null, and its members come in children. A leaf passes both names, the partition as name
// ("ada0p2") and the whole disk as disk ("ada0").
Json vdev(std::string type, std::string name, std::string status, int64_t size, Json children = Json::array(),
          std::string disk = "") {
  // The guid is derived from the name alone, reduced to at most eleven digits, so rebuilding a
  // vdev within one run gives the same guid, and equal names give equal guids.
  Json v = {{"type", std::move(type)},
            {"path", disk.empty() ? Json(nullptr) : Json("/dev/" + name)},
            {"guid", std::to_string(std::hash<std::string>{}(name) % 100000000000ULL)},
            {"status", std::move(status)},
            {"name", name},
            {"disk", disk.empty() ? Json(nullptr) : Json(disk)},
            {"device", disk.empty() ? Json(nullptr) : Json(name)},
            {"unavail_disk", nullptr},
            {"stats",
             {{"timestamp", NowMs()},
              {"read_errors", 0},
              {"write_errors", status == "FAULTED" ? 12 : 0},
              {"checksum_errors", status == "FAULTED" ? 3 : 0},
              {"ops", {0, 1234, 5678, 0, 0, 0, 0}},
              {"size", size},
              {"allocated", 0}}},
            {"children", std::move(children)}};
  return v;
}

// healthy and status are separate arguments and are not checked against each other, so the caller
// must pass a matching pair, as "DEGRADED" with false for backup. healthy alone decides
// status_code, status_detail and warning.
Json pool(int64_t id, std::string name, std::string status, bool healthy, int64_t size, int64_t allocated, Json scan,
          Json topology) {
  // Derived so that the three sizes always add up: tank has 12 TiB with 4 TiB allocated, which
  // leaves 8 TiB free.
  const int64_t free = size - allocated;
  return {{"id", id},
          {"name", name},
          {"guid", std::to_string(5714322458792381000ULL + static_cast<uint64_t>(id))},
          {"path", "/mnt/" + name},
          {"status", status},
          {"status_code", healthy ? "OK" : "DEGRADED"},
          {"status_detail", healthy ? Json(nullptr) : Json("One or more devices are faulted")},
          {"healthy", healthy},
          {"warning", !healthy},
          {"size", size},
          {"allocated", allocated},
          {"free", free},
          {"freeing", 0},
          {"fragmentation", "4"},
          {"size_str", std::to_string(size)},
          {"allocated_str", std::to_string(allocated)},
          {"free_str", std::to_string(free)},
          {"is_upgraded", true},
          {"autotrim", zprop("off", "off", "DEFAULT")},
          {"scan", std::move(scan)},
          {"topology", std::move(topology)},
          {"expand", nullptr}};
}

// A null endMs means the scan is still running: end_time stays null and a remaining time is shown.
// With an end the remaining time is null instead. The byte counts follow percentage, so 45.5 gives
// 1500833371914 of 3298534883328, with the fraction cut off.
Json scan(std::string function, std::string state, int64_t startMs, Json endMs, double percentage) {
  return {{"function", std::move(function)},
          {"state", std::move(state)},
          {"start_time", DateMs(startMs)},
          {"end_time", endMs.is_null() ? Json(nullptr) : DateMs(endMs.get<int64_t>())},
          {"percentage", percentage},
          {"bytes_to_process", 3298534883328LL},
          {"bytes_processed", static_cast<int64_t>(3298534883328.0 * percentage / 100)},
          {"bytes_issued", static_cast<int64_t>(3298534883328.0 * percentage / 100)},
          {"pause", nullptr},
          {"errors", 0},
          {"total_secs_left", endMs.is_null() ? Json(5400) : Json(nullptr)}};
}

// tank (RAIDZ1, scrubbed three days ago), backup (a mirror with a faulted
// disk, scrubbed twenty days ago) and fast (resilvering).
Json defaultPools() {
  // Read once, so that the start and end times below are offsets from the same moment.
  const int64_t now = NowMs();
  const int64_t tankSize = 12 * kTiB;
  Json tankDisks = Json::array();
  for (int i = 0; i < 3; ++i) {
    tankDisks.push_back(
        vdev("DISK", "ada" + std::to_string(i) + "p2", "ONLINE", 4 * kTiB, Json::array(), "ada" + std::to_string(i)));
  }
  // Start and end are both counted back from now: the scrub ended three days ago and began four
  // hours before that. Only tank lists the empty topology classes; backup and fast carry just
  // "data", so a reader must cope with the other keys being absent.
  Json tank = pool(1, "tank", "ONLINE", true, tankSize, 4 * kTiB,
                   scan("SCRUB", "FINISHED", now - 3 * kDayMs - 4 * 3600000, now - 3 * kDayMs, 100),
                   {{"data", {vdev("RAIDZ1", "raidz1-0", "ONLINE", tankSize, tankDisks)}},
                    {"log", Json::array()},
                    {"cache", Json::array()},
                    {"spare", Json::array()},
                    {"special", Json::array()},
                    {"dedup", Json::array()}});
  Json mirror = Json::array({vdev("DISK", "ada3p2", "ONLINE", 8 * kTiB, Json::array(), "ada3"),
                             vdev("DISK", "ada4p2", "FAULTED", 8 * kTiB, Json::array(), "ada4")});
  Json backup = pool(2, "backup", "DEGRADED", false, 8 * kTiB, 7 * kTiB,
                     scan("SCRUB", "FINISHED", now - 20 * kDayMs - 9 * 3600000, now - 20 * kDayMs, 100),
                     {{"data", {vdev("MIRROR", "mirror-0", "DEGRADED", 8 * kTiB, mirror)}}});
  Json fastDisks = Json::array({vdev("DISK", "nvd0p1", "ONLINE", kTiB, Json::array(), "nvd0"),
                                vdev("DISK", "nvd1p1", "ONLINE", kTiB, Json::array(), "nvd1")});
  // The null end makes this a resilver in progress, started an hour ago. No job is recorded for it
  // in scrubJobs, so queryPools never finishes it and it stays at 45.5 percent until a scrub is
  // started on the pool.
  Json fast =
      pool(3, "fast", "ONLINE", true, kTiB, 300 * kGiB, scan("RESILVER", "SCANNING", now - 3600000, nullptr, 45.5),
           {{"data", {vdev("MIRROR", "mirror-0", "ONLINE", kTiB, fastDisks)}}});
  return Json::array({tank, backup, fast});
}

// What datasetRow needs to know about one dataset. defaultDatasets fills it by position and leaves
// the tail at these defaults, so reordering the fields or inserting one changes the meaning of
// those rows.
struct DatasetSpec {
  std::string name;
  std::string type = "FILESYSTEM";
  int64_t used = 0;
  // For both quotas 0 means none; sizes are in bytes.
  int64_t quota = 0;
  int64_t refquota = 0;
  bool encrypted = false;
  // Has an effect only together with encrypted; datasetRow reports an encrypted, unlocked dataset
  // as having its key loaded.
  bool locked = false;
  std::string compression = "LZ4";
  // Bytes held by snapshots, counted as part of used, so it must not exceed used. tank/shares/docs
  // uses 300 GiB with 20 GiB here, which leaves 280 GiB for usedbydataset.
  int64_t snapshots = 0;
};

// available is passed in and not worked out from the pool or the quotas, so adding datasets does
// not lower the figure in other rows.
Json datasetRow(const DatasetSpec& s, int64_t available) {
  // Without a slash find gives npos and substr keeps the whole name, so "tank" and
  // "tank/shares/docs" both belong to pool "tank".
  const std::string poolName = s.name.substr(0, s.name.find('/'));
  const bool volume = s.type == "VOLUME";
  Json row = {
      {"id", s.name},
      {"name", s.name},
      {"type", s.type},
      {"pool", poolName},
      {"mountpoint", volume ? Json(nullptr) : Json("/mnt/" + s.name)},
      {"encrypted", s.encrypted},
      {"encryption_root", s.encrypted ? Json(s.name) : Json(nullptr)},
      {"key_loaded", s.encrypted && !s.locked},
      {"locked", s.locked},
      {"children", Json::array()},
      {"used", sizeProp(s.used)},
      {"available", sizeProp(available)},
      {"usedbysnapshots", sizeProp(s.snapshots)},
      {"usedbydataset", sizeProp(s.used - s.snapshots)},
      {"usedbychildren", sizeProp(0)},
      {"compression", zprop(s.compression, s.compression)},
      {"compressratio", zprop("1.42", "1.42x")},
      {"deduplication", zprop("off", "OFF", "DEFAULT")},
      {"quota", s.quota > 0 ? sizeProp(s.quota) : zprop(nullptr, "none", "DEFAULT")},
      {"refquota", s.refquota > 0 ? sizeProp(s.refquota) : zprop(nullptr, "none", "DEFAULT")},
      {"encryption", zprop(s.encrypted ? "aes-256-gcm" : "off", s.encrypted ? "AES-256-GCM" : "OFF")},
      {"keystatus", s.encrypted ? zprop(s.locked ? "unavailable" : "available", s.locked ? "UNAVAILABLE" : "AVAILABLE")
                                : zprop(nullptr, "none", "NONE")},
      {"user_properties", Json::object()}};
  // A volume counts its full size as used, so volsize and used agree; filesystems have no volsize
  // key at all.
  if (volume) row["volsize"] = sizeProp(s.used);
  return row;
}

Json defaultDatasets() {
  const std::vector<DatasetSpec> specs = {
      {"tank", "FILESYSTEM", 4 * kTiB},
      {"tank/shares", "FILESYSTEM", 2 * kTiB},
      {"tank/shares/docs", "FILESYSTEM", 300 * kGiB, kTiB, 0, false, false, "LZ4", 20 * kGiB},
      {"tank/shares/media", "FILESYSTEM", 1600 * kGiB, 0, 2 * kTiB, false, false, "OFF", 0},
      {"tank/secure", "FILESYSTEM", 120 * kGiB, 0, 0, true, false},
      {"tank/secure/vault", "FILESYSTEM", 40 * kGiB, 100 * kGiB, 0, true, true},
      {"tank/apps", "FILESYSTEM", 80 * kGiB, 0, 0, false, false, "ZSTD"},
      {"tank/vm-disk", "VOLUME", 200 * kGiB},
      {"backup", "FILESYSTEM", 7 * kTiB},
      {"backup/replica", "FILESYSTEM", 6 * kTiB, 0, 0, false, false, "LZ4", 500 * kGiB},
      {"fast", "FILESYSTEM", 300 * kGiB},
      {"fast/scratch", "FILESYSTEM", 200 * kGiB, 500 * kGiB},
  };
  Json rows = Json::array();
  // The free space is chosen by the pool prefix. For tank and backup it equals the pool's own free
  // space: 12 - 4 = 8 TiB and 8 - 7 = 1 TiB.
  for (const auto& s : specs)
    rows.push_back(datasetRow(s, s.name.starts_with("tank")     ? 8 * kTiB
                                 : s.name.starts_with("backup") ? kTiB
                                                                : 700 * kGiB));
  return rows;
}

// Formats a time as UTC down to the minute, for use in snapshot names: 0 gives "1970-01-01_00-00".
// Two times within the same minute give the same text, so names built from it are distinct only
// when the times are further apart.
std::string stamp(int64_t ms) {
  const std::time_t t = static_cast<std::time_t>(ms / 1000);
  std::tm tm{};
  gmtime_r(&t, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%d_%H-%M", &tm);
  return buf;
}

// Callers pass milliseconds; rawvalue is in seconds and createtxg in steps of five seconds, so
// 1700000000000 gives "1700000000" and "340000000". Snapshots taken within the same step share a
// createtxg. referenced is simply forty times used.
Json snapshotRow(const std::string& dataset, const std::string& name, int64_t createdMs, int64_t used,
                 Json holds = Json::object()) {
  // One transaction group every five seconds: later snapshots have larger
  // groups, as on a pool.
  return {
      {"id", dataset + "@" + name},
      {"name", dataset + "@" + name},
      {"snapshot_name", name},
      {"dataset", dataset},
      {"pool", dataset.substr(0, dataset.find('/'))},
      {"type", "SNAPSHOT"},
      {"createtxg", std::to_string(createdMs / 5000)},
      {"properties",
       {{"creation",
         {{"parsed", DateMs(createdMs)}, {"rawvalue", std::to_string(createdMs / 1000)}, {"value", stamp(createdMs)}}},
        {"used", sizeProp(used)},
        {"referenced", sizeProp(used * 40)}}},
      {"holds", std::move(holds)}};
}

Json defaultSnapshots() {
  const int64_t now = NowMs();
  Json rows = Json::array();
  // Seven daily snapshots, the newest first, each a day apart so that their stamped names differ.
  // The size is int arithmetic: day 7 gives 448 MiB, which fits, but day 32 would reach 2^31 and
  // overflow, so a longer series needs a 64-bit factor.
  for (int day = 1; day <= 7; ++day) {
    const int64_t t = now - day * kDayMs;
    rows.push_back(snapshotRow("tank/shares/docs", "auto-" + stamp(t), t, day * 64 * 1024 * 1024));
  }
  rows.push_back(
      snapshotRow("tank/shares/docs", "manual-before-migration", now - 30 * kDayMs, 2 * kGiB, {{"keep", 1}}));
  rows.push_back(snapshotRow("tank/secure", "auto-" + stamp(now - 2 * kDayMs), now - 2 * kDayMs, 512 * 1024 * 1024));
  rows.push_back(snapshotRow("backup/replica", "repl-" + stamp(now - kDayMs), now - kDayMs, 3 * kGiB,
                             {{"replication", 1}, {"keep", 1}}));
  // A name-dated snapshot whose creation property cannot be read.
  Json legacy = snapshotRow("backup/replica", "2024-01-15_nightly", 0, kGiB);
  // Replaces the 1970 date that a creation time of 0 produced. createtxg stays "0", so this
  // snapshot has the lowest group of the default rows even though its name carries a later date.
  legacy["properties"]["creation"] = {{"parsed", nullptr}, {"rawvalue", ""}, {"value", "-"}};
  rows.push_back(legacy);
  return rows;
}

// Holds the pool both by id and by name. createScrubSchedule looks for duplicates by the id under
// "pool", so that key must stay the numeric pool id.
Json scheduleRow(int64_t id, int64_t poolId, std::string poolName, Json schedule, bool enabled, int64_t threshold,
                 std::string description) {
  return {{"id", id},
          {"pool", poolId},
          {"pool_name", std::move(poolName)},
          {"threshold", threshold},
          {"description", std::move(description)},
          {"schedule", std::move(schedule)},
          {"enabled", enabled}};
}

// The fields are strings in cron order, and the begin and end window covers the whole day.
Json cron(std::string minute, std::string hour, std::string dom, std::string month, std::string dow) {
  return {{"minute", minute}, {"hour", hour},     {"dom", dom},    {"month", month},
          {"dow", dow},       {"begin", "00:00"}, {"end", "23:59"}};
}

// Weekly on tank; monthly on backup, paused; none on fast.
Json defaultScrubSchedules() {
  // These rows take ids 1 and 2; new rows are numbered from nextScheduleId, which must not hand
  // those out again.
  return Json::array({scheduleRow(1, 1, "tank", cron("0", "2", "*", "*", "0"), true, 35, "Weekly scrub"),
                      scheduleRow(2, 2, "backup", cron("0", "3", "1", "*", "*"), false, 35, "Monthly scrub (paused)")});
}

// The first row whose member key equals value, or null.
const Json* findRow(const Json& rows, const std::string& key, const Json& value) {
  // A row without the key reads as null, so a null value would match such a row. The pointer leads
  // into rows and is invalid once rows grows or is changed, so callers use it before any push_back
  // or copy the row out.
  for (const auto& r : rows) {
    if (r.is_object() && r.value(key, Json()) == value) return &r;
  }
  return nullptr;
}

// ---- Handlers ----

// The scan ends now in state (FINISHED, CANCELED) and the pool's scrub jobs
// are no longer tracked.
void finishScrub(Storage& s, const std::string& pool, const std::string& state) {
  // This call has returned before the pool is updated, so the two table locks are not held at
  // once. A pool name that is not in the table makes the Update below do nothing.
  s.scrubJobs.Change(
      [&](std::vector<ScrubJob>& jobs) { std::erase_if(jobs, [&](const ScrubJob& j) { return j.pool == pool; }); });
  s.pools.Update(pool, [&](Json& p) {
    if (!p["scan"].is_object()) return;
    Json& scan = p["scan"];
    scan["state"] = state;
    scan["end_time"] = DateMs(NowMs());
    scan["total_secs_left"] = nullptr;
    // A cancelled scan keeps the percentage it had.
    if (state == "FINISHED") scan["percentage"] = 100.0;
  });
}

// A pool whose scrub job has ended shows the finished scan.
Json queryPools(Storage& s, const Appliance& appliance, const Json& params) {
  // Works on a copy of the list, because finishScrub removes entries from the table during the
  // loop. Scrubs are settled here and not when the job ends, so end_time is the time of the first
  // pool query after the end. Any other state, such as a running one, leaves the job tracked for
  // the next query.
  for (const ScrubJob& j : s.scrubJobs.Snapshot()) {
    // A job the appliance no longer knows counts as aborted; otherwise its pool would show a scan
    // in progress forever.
    const std::optional<Json> job = appliance.JobObject(j.job);
    const std::string state = job ? job->value("state", "") : "ABORTED";
    if (state == "SUCCESS") finishScrub(s, j.pool, "FINISHED");
    if (state == "FAILED" || state == "ABORTED") finishScrub(s, j.pool, "CANCELED");
  }
  return s.pools.Query(params);
}

// Options are the second parameter, after the filters: [[], {"extra": {"holds": true}}] keeps the
// holds. Without options, or with an extra that is not an object, they are left out.
Json querySnapshots(const Storage& s, const Json& params) {
  bool holds = false;
  if (params.is_array() && params.size() > 1 && params[1].is_object()) {
    const Json extra = params[1].value("extra", Json::object());
    holds = extra.is_object() && extra.value("holds", false) == true;
  }
  Json rows = s.snapshots.Snapshot();
  // The middleware looks holds up only when asked to.
  if (!holds) {
    // Removes them from the copy, not from the table, and before RunQuery, so that filters and
    // selected fields cannot see holds the caller did not ask for.
    for (auto& r : rows) r.erase("holds");
  }
  return RunQuery(rows, params);
}

Json createDataset(Storage& s, const Json& params) {
  const Json data = FirstParam(params);
  if (!data.is_object() || !data.contains("name") || !data["name"].is_string()) {
    Fail("EINVAL", "pool_dataset_create.name: Field required", 22);
  }
  const std::string name = data["name"].get<std::string>();
  const std::string poolName = name.substr(0, name.find('/'));
  const bool volume = data.value("type", "FILESYSTEM") == "VOLUME";
  // A dataset can only be made in a known pool; "nopool/a" fails here, before the parent check
  // could offer to create "nopool" as an ancestor.
  if (!s.pools.Get(poolName)) Fail("ENOENT", "Pool " + poolName + " not found", 2);
  // The checks and the new rows under one lock, so that two creations of
  // the same name cannot both pass the check.
  return s.datasets.Change([&](Json& datasets) {
    const auto exists = [&](const std::string& n) { return findRow(datasets, "name", n) != nullptr; };
    if (exists(name)) Fail("EEXIST", "Path " + name + " already exists", 17);

    // The parent chain: every missing ancestor is made when asked for.
    std::vector<std::string> missing;
    // Walks up from the direct parent to the first dataset that exists. For "tank/a/b/c" with only
    // "tank" present, missing becomes {"tank/a", "tank/a/b"}. The test slash > 0 is needed because
    // slash - 1 would wrap to npos for a leading slash and restart the search at the end of the
    // name.
    for (size_t slash = name.rfind('/'); slash != std::string::npos && slash > 0; slash = name.rfind('/', slash - 1)) {
      const std::string parent = name.substr(0, slash);
      if (exists(parent)) break;
      missing.insert(missing.begin(), parent);
    }
    if (!missing.empty() && !data.value("create_ancestors", false)) {
      // Ancestors are inserted at the front, so the last entry is the direct parent, "tank/a/b" in
      // the example above.
      Fail("ENOENT", "Parent dataset " + missing.back() + " does not exist", 2);
    }
    const auto parentEncrypted = [&](const std::string& n) {
      const size_t slash = n.rfind('/');
      if (slash == std::string::npos) return false;
      const Json* parent = findRow(datasets, "name", n.substr(0, slash));
      return parent != nullptr && parent->value("encrypted", false);
    };
    // Goes from the outermost inward, so each ancestor is already in the table when the next one
    // looks up its parent's encryption. In the other order an encrypted parent would not pass its
    // setting down the chain.
    for (const auto& ancestor : missing) {
      DatasetSpec spec;
      spec.name = ancestor;
      spec.encrypted = parentEncrypted(ancestor);
      datasets.push_back(datasetRow(spec, kTiB));
    }
    // Read after the ancestors were added, since the direct parent may be one of them.
    const bool inherited = parentEncrypted(name);
    const bool encrypt = data.value("encryption", false) == true;
    // Refuses only an explicit inherit_encryption of false with no encryption of its own. Leaving
    // the option out below an encrypted parent gives an encrypted dataset.
    if (inherited && data.contains("inherit_encryption") && data["inherit_encryption"] == false && !encrypt) {
      Fail("EINVAL", "Cannot create an unencrypted dataset within an encrypted dataset (" + name + ")", 22);
    }
    DatasetSpec spec;
    spec.name = name;
    spec.type = volume ? "VOLUME" : "FILESYSTEM";
    // A volume takes its requested size; a new filesystem starts at a fixed 96 KiB, whatever the
    // request says.
    spec.used = volume ? data.value("volsize", int64_t{0}) : 96 * 1024;
    spec.quota = data.value("quota", int64_t{0});
    spec.refquota = data.value("refquota", int64_t{0});
    spec.encrypted = encrypt || inherited;
    spec.compression = data.value("compression", "LZ4");
    Json row = datasetRow(spec, kTiB);
    datasets.push_back(row);
    return row;
  });
}

// Takes the snapshot on the dataset and, recursively, on every filesystem
// and volume below it, all or none; answers the top snapshot's row.
Json createSnapshot(Storage& s, const Json& params) {
  const Json data = FirstParam(params);
  if (!data.is_object() || !data.contains("dataset") || !data["dataset"].is_string() || !data.contains("name") ||
      !data["name"].is_string()) {
    Fail("EINVAL", "pool_snapshot_create.dataset: Field required", 22);
  }
  const std::string dataset = data["dataset"].get<std::string>();
  const std::string name = data["name"].get<std::string>();
  const std::vector<std::string> covered = CoveredDatasets(s, dataset, data.value("recursive", false) == true, {});
  if (covered.empty()) Fail("ENOENT", "Dataset " + dataset + " not found", 2);
  // One time for the whole set, so that a recursive snapshot has the same creation time and
  // createtxg on every dataset.
  const int64_t now = NowMs();
  return s.snapshots.Change([&](Json& snapshots) {
    // Checks the whole set before adding anything: a single clash on a child, such as
    // "tank/shares/docs@x", stops a recursive snapshot of "tank/shares" with no row added.
    for (const auto& d : covered) {
      if (findRow(snapshots, "name", d + "@" + name) != nullptr) {
        Fail("EEXIST", "Snapshot " + d + "@" + name + " already exists", 17);
      }
    }
    for (const auto& d : covered) snapshots.push_back(SnapshotRow(d, name, now, 0));
    // With a recursive snapshot the last row belongs to a descendant, tank/shares/media for
    // tank/shares, so the loop looks up the row of the dataset that was asked for.
    Json top = snapshots.back();
    for (const auto& r : snapshots) {
      if (r.value("name", "") == dataset + "@" + name) top = r;
    }
    // Only the answer loses its holds, as in a query that does not ask for them; the stored row
    // keeps its empty object.
    top.erase("holds");
    return top;
  });
}

Json createScrubSchedule(Storage& s, const Json& params) {
  const Json data = FirstParam(params);
  if (!data.is_object() || !data.contains("pool")) Fail("EINVAL", "pool_scrub_create.pool: Field required", 22);
  // Copies the row out, because a pointer from findRow would not be protected once Read returns.
  // The pool is matched by numeric id, so a pool name finds nothing and ends in ENOENT.
  const std::optional<Json> p = s.pools.Read([&](const Json& pools) -> std::optional<Json> {
    const Json* row = findRow(pools, "id", data["pool"]);
    return row ? std::optional<Json>(*row) : std::nullopt;
  });
  if (!p) Fail("ENOENT", "Pool not found", 2);
  // Defaults to midnight on day 7, which cron reads as Sunday. Keys given by the caller replace
  // single fields: {"hour": "3"} keeps the rest and runs at 03:00 on Sundays.
  Json schedule = cron("00", "00", "*", "*", "7");
  if (data.contains("schedule") && data["schedule"].is_object()) {
    for (const auto& [k, v] : data["schedule"].items()) schedule[k] = v;
  }
  return s.scrubSchedules.Change([&](Json& schedules) {
    // One schedule per pool, enabled or not: backup's paused one blocks a second. The test comes
    // before nextScheduleId is raised, so a refused request uses up no id.
    if (findRow(schedules, "pool", data["pool"]) != nullptr) {
      Fail("EEXIST", "pool_scrub_create.pool: A scrub with this pool already exists", 17);
    }
    Json row =
        scheduleRow(s.nextScheduleId++, (*p)["id"].get<int64_t>(), (*p)["name"].get<std::string>(), schedule,
                    data.value("enabled", true), data.value("threshold", int64_t{35}), data.value("description", ""));
    schedules.push_back(row);
    return row;
  });
}

Json deleteScrubSchedule(Storage& s, const Json& params) {
  const Json id = FirstParam(params);
  if (!s.scrubSchedules.Erase(id)) Fail("ENOENT", "Scrub " + id.dump() + " does not exist", 2);
  return true;
}

// Marks the pool's scan as a running scrub and starts a job that succeeds
// on its third read; the pool shows the finished scan once the job has
// ended.
Json runScrub(Storage& s, Appliance& appliance, const Json& params) {
  const Json first = FirstParam(params);
  const std::string name = first.is_string() ? first.get<std::string>() : "";
  // The pool is marked before the job is added, so an unknown name, or a first parameter that is
  // not a string, fails without leaving a job behind. The new scan replaces whatever scan the pool
  // showed.
  const bool found = s.pools.Update(name, [](Json& p) { p["scan"] = scan("SCRUB", "SCANNING", NowMs(), nullptr, 0); });
  if (!found) Fail("ENOENT", "Pool " + name + " not found", 2);
  const int64_t id = appliance.AddJob(
      Script("pool.scrub.scrub", params, {Running(0, "Scrubbing"), Running(50, "Scrubbing"), Succeeded()}));
  // Links the job to the pool. Without this entry queryPools would not notice the end of the job
  // and the pool would stay at SCANNING.
  s.scrubJobs.Set(ScrubJob{name, id});
  return id;
}

}  // namespace

// Gives code outside this file the same row layout, with an empty holds object.
Json SnapshotRow(const std::string& dataset, const std::string& name, int64_t createdMs, int64_t used) {
  return snapshotRow(dataset, name, createdMs, used);
}

// Lists names in table order, not sorted by depth. Without recursive only root itself can match,
// and an unknown root then gives an empty list, which createSnapshot reports as ENOENT.
std::vector<std::string> CoveredDatasets(const Storage& s, const std::string& root, bool recursive,
                                         const std::vector<std::string>& excludes) {
  const auto atOrBelow = [](const std::string& name, const std::string& base) {
    // The slash test keeps siblings with a common prefix apart: "tank/apps" is not below
    // "tank/app", while "tank/apps/x" is below "tank/apps".
    return name == base || (name.size() > base.size() && name.starts_with(base) && name[base.size()] == '/');
  };
  return s.datasets.Read([&](const Json& datasets) {
    std::vector<std::string> out;
    for (const auto& d : datasets) {
      const std::string name = d.value("name", "");
      if (name != root && (!recursive || !atOrBelow(name, root))) continue;
      // An exclude drops the named dataset and everything below it, but never root: from "tank"
      // with "tank/shares" excluded, docs and media go too, while "tank" stays even if it is
      // listed.
      if (name != root &&
          std::any_of(excludes.begin(), excludes.end(), [&](const std::string& ex) { return atOrBelow(name, ex); })) {
        continue;
      }
      out.push_back(name);
    }
    return out;
  });
}

// The first argument is the key that later lookups use: pools are updated by name in runScrub and
// finishScrub, schedules erased by id. Tracked jobs are keyed by job id and start empty.
Storage::Storage()
    : pools("name", defaultPools()),
      datasets("name", defaultDatasets()),
      snapshots("name", defaultSnapshots()),
      scrubSchedules("id", defaultScrubSchedules()),
      scrubJobs([](const ScrubJob& j) { return core::Json(j.job); }, {}) {}

// Each handler holds its own reference to the state, so it stays alive even if the caller drops
// the returned pointer.
std::shared_ptr<Storage> InstallStorage(Appliance& appliance) {
  auto s = std::make_shared<Storage>();
  Appliance* a = &appliance;  // the appliance owns the handlers, so it outlives them
  appliance.SetHandler("pool.query", [s, a](const Json& params, uint64_t) { return queryPools(*s, *a, params); });
  appliance.SetHandler("pool.dataset.query", [s](const Json& params, uint64_t) { return s->datasets.Query(params); });
  appliance.SetHandler("pool.snapshot.query", [s](const Json& params, uint64_t) { return querySnapshots(*s, params); });
  appliance.SetHandler("pool.scrub.query",
                       [s](const Json& params, uint64_t) { return s->scrubSchedules.Query(params); });
  appliance.SetHandler("pool.dataset.create", [s](const Json& params, uint64_t) { return createDataset(*s, params); });
  appliance.SetHandler("pool.snapshot.create",
                       [s](const Json& params, uint64_t) { return createSnapshot(*s, params); });
  appliance.SetHandler("pool.scrub.create",
                       [s](const Json& params, uint64_t) { return createScrubSchedule(*s, params); });
  appliance.SetHandler("pool.scrub.delete",
                       [s](const Json& params, uint64_t) { return deleteScrubSchedule(*s, params); });
  appliance.SetHandler("pool.scrub.scrub", [s, a](const Json& params, uint64_t) { return runScrub(*s, *a, params); });
  return s;
}

}  // namespace sim
