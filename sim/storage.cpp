#include "storage.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>

#include "appliance.h"
#include "query.h"

namespace sim {
namespace {

using core::Json;

constexpr int64_t kGiB = 1024LL * 1024 * 1024;
constexpr int64_t kTiB = 1024 * kGiB;

int64_t nowMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

constexpr int64_t kDayMs = 86400LL * 1000;

Json date(int64_t ms) { return {{"$date", ms}}; }

std::string human(int64_t bytes) {
  static const char* const kUnits[] = {"B", "K", "M", "G", "T", "P"};
  double v = static_cast<double>(bytes);
  int unit = 0;
  while (v >= 1024 && unit < 5) {
    v /= 1024;
    ++unit;
  }
  char buf[32];
  std::snprintf(buf, sizeof buf, unit == 0 ? "%.0f%s" : "%.2f%s", v, kUnits[unit]);
  return buf;
}

Json zprop(Json parsed, std::string value, std::string source = "LOCAL") {
  std::string raw = parsed.is_number()   ? std::to_string(parsed.get<int64_t>())
                    : parsed.is_string() ? parsed.get<std::string>()
                                         : "";
  return {{"parsed", std::move(parsed)}, {"rawvalue", raw}, {"value", std::move(value)}, {"source", std::move(source)}};
}

Json sizeProp(int64_t bytes) { return zprop(bytes, human(bytes)); }

[[noreturn]] void fail(const std::string& errname, const std::string& reason, int errnoValue) {
  throw MiddlewareError(errname, reason, errnoValue);
}

Json vdev(std::string type, std::string name, std::string status, int64_t size, Json children = Json::array(),
          std::string disk = "") {
  Json v = {{"type", std::move(type)},
            {"path", disk.empty() ? Json(nullptr) : Json("/dev/" + name)},
            {"guid", std::to_string(std::hash<std::string>{}(name) % 100000000000ULL)},
            {"status", std::move(status)},
            {"name", name},
            {"disk", disk.empty() ? Json(nullptr) : Json(disk)},
            {"device", disk.empty() ? Json(nullptr) : Json(name)},
            {"unavail_disk", nullptr},
            {"stats",
             {{"timestamp", nowMs()},
              {"read_errors", 0},
              {"write_errors", status == "FAULTED" ? 12 : 0},
              {"checksum_errors", status == "FAULTED" ? 3 : 0},
              {"ops", {0, 1234, 5678, 0, 0, 0, 0}},
              {"size", size},
              {"allocated", 0}}},
            {"children", std::move(children)}};
  return v;
}

Json pool(int64_t id, std::string name, std::string status, bool healthy, int64_t size, int64_t allocated, Json scan,
          Json topology) {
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

Json scan(std::string function, std::string state, int64_t startMs, Json endMs, double percentage) {
  return {{"function", std::move(function)},
          {"state", std::move(state)},
          {"start_time", date(startMs)},
          {"end_time", endMs.is_null() ? Json(nullptr) : date(endMs.get<int64_t>())},
          {"percentage", percentage},
          {"bytes_to_process", 3298534883328LL},
          {"bytes_processed", static_cast<int64_t>(3298534883328.0 * percentage / 100)},
          {"bytes_issued", static_cast<int64_t>(3298534883328.0 * percentage / 100)},
          {"pause", nullptr},
          {"errors", 0},
          {"total_secs_left", endMs.is_null() ? Json(5400) : Json(nullptr)}};
}

Json defaultPools() {
  const int64_t now = nowMs();
  const int64_t tankSize = 12 * kTiB;
  Json tankDisks = Json::array();
  for (int i = 0; i < 3; ++i) {
    tankDisks.push_back(
        vdev("DISK", "ada" + std::to_string(i) + "p2", "ONLINE", 4 * kTiB, Json::array(), "ada" + std::to_string(i)));
  }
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
  Json fast =
      pool(3, "fast", "ONLINE", true, kTiB, 300 * kGiB, scan("RESILVER", "SCANNING", now - 3600000, nullptr, 45.5),
           {{"data", {vdev("MIRROR", "mirror-0", "ONLINE", kTiB, fastDisks)}}});
  return Json::array({tank, backup, fast});
}

struct DatasetSpec {
  std::string name;
  std::string type = "FILESYSTEM";
  int64_t used = 0;
  int64_t quota = 0;
  int64_t refquota = 0;
  bool encrypted = false;
  bool locked = false;
  std::string compression = "LZ4";
  int64_t snapshots = 0;
};

Json datasetRow(const DatasetSpec& s, int64_t available) {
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
  for (const auto& s : specs)
    rows.push_back(datasetRow(s, s.name.starts_with("tank")     ? 8 * kTiB
                                 : s.name.starts_with("backup") ? kTiB
                                                                : 700 * kGiB));
  return rows;
}

std::string stamp(int64_t ms) {
  const std::time_t t = static_cast<std::time_t>(ms / 1000);
  std::tm tm{};
  gmtime_r(&t, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%d_%H-%M", &tm);
  return buf;
}

Json snapshotRow(const std::string& dataset, const std::string& name, int64_t createdMs, int64_t used,
                 Json holds = Json::object()) {
  return {
      {"id", dataset + "@" + name},
      {"name", dataset + "@" + name},
      {"snapshot_name", name},
      {"dataset", dataset},
      {"pool", dataset.substr(0, dataset.find('/'))},
      {"type", "SNAPSHOT"},
      {"createtxg", std::to_string(100000 + createdMs / 100000 % 100000)},
      {"properties",
       {{"creation",
         {{"parsed", date(createdMs)}, {"rawvalue", std::to_string(createdMs / 1000)}, {"value", stamp(createdMs)}}},
        {"used", sizeProp(used)},
        {"referenced", sizeProp(used * 40)}}},
      {"holds", std::move(holds)}};
}

Json defaultSnapshots() {
  const int64_t now = nowMs();
  Json rows = Json::array();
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
  legacy["properties"]["creation"] = {{"parsed", nullptr}, {"rawvalue", ""}, {"value", "-"}};
  rows.push_back(legacy);
  return rows;
}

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

Json cron(std::string minute, std::string hour, std::string dom, std::string month, std::string dow) {
  return {{"minute", minute}, {"hour", hour},     {"dom", dom},    {"month", month},
          {"dow", dow},       {"begin", "00:00"}, {"end", "23:59"}};
}

Json bootRow(std::string id, int64_t createdMs, int64_t used, bool active, bool activated, bool keep) {
  return {{"id", id},
          {"dataset", "boot-pool/ROOT/" + id},
          {"active", active},
          {"activated", activated},
          {"created", date(createdMs)},
          {"used_bytes", used},
          {"used", human(used)},
          {"keep", keep},
          {"can_activate", true}};
}

Json defaultBootEnvironments() {
  const int64_t now = nowMs();
  return Json::array({bootRow("25.10.1", now - 10 * kDayMs, 3 * kGiB + 400 * 1024 * 1024, true, true, false),
                      bootRow("25.10.0", now - 60 * kDayMs, 2 * kGiB + 900 * 1024 * 1024, false, false, true),
                      bootRow("25.04.2", now - 150 * kDayMs, 2 * kGiB + 500 * 1024 * 1024, false, false, false),
                      bootRow("25.04.2-pre-upgrade", now - 151 * kDayMs, 128 * 1024 * 1024, false, false, false)});
}

Json defaultInterfaces() {
  return Json::array({{{"id", "igb0"},
                       {"name", "igb0"},
                       {"type", "PHYSICAL"},
                       {"state", {{"name", "igb0"}, {"link_state", "LINK_STATE_UP"}, {"link_speed", 1000}}}},
                      {{"id", "igb1"},
                       {"name", "igb1"},
                       {"type", "PHYSICAL"},
                       {"state", {{"name", "igb1"}, {"link_state", "LINK_STATE_DOWN"}, {"link_speed", nullptr}}}}});
}

const std::vector<std::string>& diskIdentifiers() {
  static const std::vector<std::string> ids = {"ada0 | Type: HDD | Model: WDC WD40EFRX",
                                               "ada1 | Type: HDD | Model: WDC WD40EFRX",
                                               "nvd0 | Type: SSD | Model: Samsung 980"};
  return ids;
}

int64_t spanSeconds(const std::string& unit) {
  if (unit == "HOUR") return 3600;
  if (unit == "DAY") return 86400;
  if (unit == "WEEK") return 7 * 86400;
  if (unit == "YEAR") return 365 * 86400;
  return 30 * 86400;  // MONTH and anything else
}

// A graph of 60 rows over the unit's span ending now: each column a smooth,
// slowly growing curve from its base value.
Json generatedGraph(const std::string& name, const Json& identifier, const std::string& unit,
                    const std::vector<std::string>& columns, const std::vector<double>& bases, double growth) {
  constexpr int kRows = 60;
  const int64_t span = spanSeconds(unit);
  const int64_t step = span / kRows;
  const int64_t end = nowMs() / 1000 / step * step;
  Json legend = Json::array({"time"});
  for (const auto& c : columns) legend.push_back(c);
  Json data = Json::array();
  std::vector<double> mins(columns.size(), 1e300), maxs(columns.size(), -1e300), sums(columns.size(), 0);
  for (int i = 0; i < kRows; ++i) {
    Json row = Json::array({end - static_cast<int64_t>(kRows - 1 - i) * step});
    for (size_t c = 0; c < columns.size(); ++c) {
      const double v = bases[c] * (1 + growth * i / kRows) * (1 + 0.05 * std::sin(i / 4.0 + static_cast<double>(c)));
      row.push_back(v);
      mins[c] = std::min(mins[c], v);
      maxs[c] = std::max(maxs[c], v);
      sums[c] += v;
    }
    data.push_back(row);
  }
  Json aggregations = {{"min", Json::object()}, {"max", Json::object()}, {"mean", Json::object()}};
  for (size_t c = 0; c < columns.size(); ++c) {
    aggregations["min"][columns[c]] = mins[c];
    aggregations["max"][columns[c]] = maxs[c];
    aggregations["mean"][columns[c]] = sums[c] / kRows;
  }
  return {{"name", name},
          {"identifier", identifier},
          {"legend", legend},
          {"data", data},
          {"start", end - (kRows - 1) * step},
          {"end", end},
          {"aggregations", aggregations}};
}

// The first row whose member key equals value, or null.
Json* findRow(Json& rows, const std::string& key, const Json& value) {
  for (auto& r : rows) {
    if (r.is_object() && r.value(key, Json()) == value) return &r;
  }
  return nullptr;
}

}  // namespace

Storage::Storage()
    : pools_(defaultPools()),
      datasets_(defaultDatasets()),
      snapshots_(defaultSnapshots()),
      schedules_(Json::array(
          {scheduleRow(1, 1, "tank", cron("0", "2", "*", "*", "0"), true, 35, "Weekly scrub"),
           scheduleRow(2, 2, "backup", cron("0", "3", "1", "*", "*"), false, 35, "Monthly scrub (paused)")})),
      bootEnvironments_(defaultBootEnvironments()),
      interfaces_(defaultInterfaces()),
      nextScheduleId_(3) {}

Json Storage::Pools() const {
  std::lock_guard lock(mu_);
  return pools_;
}
Json Storage::Datasets() const {
  std::lock_guard lock(mu_);
  return datasets_;
}
Json Storage::Snapshots() const {
  std::lock_guard lock(mu_);
  return snapshots_;
}
Json Storage::ScrubSchedules() const {
  std::lock_guard lock(mu_);
  return schedules_;
}
Json Storage::BootEnvironments() const {
  std::lock_guard lock(mu_);
  return bootEnvironments_;
}
Json Storage::Interfaces() const {
  std::lock_guard lock(mu_);
  return interfaces_;
}
void Storage::SetPools(Json v) {
  std::lock_guard lock(mu_);
  pools_ = std::move(v);
}
void Storage::SetDatasets(Json v) {
  std::lock_guard lock(mu_);
  datasets_ = std::move(v);
}
void Storage::SetSnapshots(Json v) {
  std::lock_guard lock(mu_);
  snapshots_ = std::move(v);
}
void Storage::SetScrubSchedules(Json v) {
  std::lock_guard lock(mu_);
  schedules_ = std::move(v);
}
void Storage::SetBootEnvironments(Json v) {
  std::lock_guard lock(mu_);
  bootEnvironments_ = std::move(v);
}
void Storage::SetInterfaces(Json v) {
  std::lock_guard lock(mu_);
  interfaces_ = std::move(v);
}

void Storage::SetPool(const Json& pool) {
  std::lock_guard lock(mu_);
  if (Json* row = findRow(pools_, "name", pool.value("name", Json()))) {
    *row = pool;
  } else {
    pools_.push_back(pool);
  }
}

void Storage::SetGraph(const std::string& name, const std::string& identifier, Json graph) {
  std::lock_guard lock(mu_);
  const std::string key = name + "|" + identifier;
  if (graph.is_null()) {
    graphs_.erase(key);
  } else {
    graphs_[key] = std::move(graph);
  }
}

Json Storage::QueryPools(const Json& params) const {
  std::lock_guard lock(mu_);
  return RunQuery(pools_, params);
}
Json Storage::QueryDatasets(const Json& params) const {
  std::lock_guard lock(mu_);
  return RunQuery(datasets_, params);
}
Json Storage::QueryScrubSchedules(const Json& params) const {
  std::lock_guard lock(mu_);
  return RunQuery(schedules_, params);
}
Json Storage::QueryBootEnvironments(const Json& params) const {
  std::lock_guard lock(mu_);
  return RunQuery(bootEnvironments_, params);
}
Json Storage::QueryInterfaces(const Json& params) const {
  std::lock_guard lock(mu_);
  return RunQuery(interfaces_, params);
}

Json Storage::QuerySnapshots(const Json& params) const {
  bool holds = false;
  if (params.is_array() && params.size() > 1 && params[1].is_object()) {
    const Json extra = params[1].value("extra", Json::object());
    holds = extra.is_object() && extra.value("holds", false) == true;
  }
  Json rows;
  {
    std::lock_guard lock(mu_);
    rows = snapshots_;
  }
  // The middleware looks holds up only when asked to.
  if (!holds) {
    for (auto& r : rows) r.erase("holds");
  }
  return RunQuery(rows, params);
}

Json Storage::CreateDataset(const Json& params) {
  const Json data = params.is_array() && !params.empty() ? params[0] : Json();
  if (!data.is_object() || !data.contains("name") || !data["name"].is_string()) {
    fail("EINVAL", "pool_dataset_create.name: Field required", 22);
  }
  const std::string name = data["name"].get<std::string>();
  const std::string poolName = name.substr(0, name.find('/'));
  const bool volume = data.value("type", "FILESYSTEM") == "VOLUME";
  std::lock_guard lock(mu_);
  const auto exists = [this](const std::string& n) { return findRow(datasets_, "name", n) != nullptr; };
  if (findRow(pools_, "name", poolName) == nullptr) fail("ENOENT", "Pool " + poolName + " not found", 2);
  if (exists(name)) fail("EEXIST", "Path " + name + " already exists", 17);

  // The parent chain: every missing ancestor is made when asked for.
  std::vector<std::string> missing;
  for (size_t slash = name.rfind('/'); slash != std::string::npos && slash > 0; slash = name.rfind('/', slash - 1)) {
    const std::string parent = name.substr(0, slash);
    if (exists(parent)) break;
    missing.insert(missing.begin(), parent);
  }
  if (!missing.empty() && !data.value("create_ancestors", false)) {
    fail("ENOENT", "Parent dataset " + missing.back() + " does not exist", 2);
  }
  const auto parentEncrypted = [&](const std::string& n) {
    const size_t slash = n.rfind('/');
    if (slash == std::string::npos) return false;
    const Json* parent = findRow(datasets_, "name", n.substr(0, slash));
    return parent != nullptr && parent->value("encrypted", false);
  };
  for (const auto& ancestor : missing) {
    DatasetSpec spec;
    spec.name = ancestor;
    spec.encrypted = parentEncrypted(ancestor);
    datasets_.push_back(datasetRow(spec, kTiB));
  }
  const bool inherited = parentEncrypted(name);
  const bool encrypt = data.value("encryption", false) == true;
  if (inherited && data.contains("inherit_encryption") && data["inherit_encryption"] == false && !encrypt) {
    fail("EINVAL", "Cannot create an unencrypted dataset within an encrypted dataset (" + name + ")", 22);
  }
  DatasetSpec spec;
  spec.name = name;
  spec.type = volume ? "VOLUME" : "FILESYSTEM";
  spec.used = volume ? data.value("volsize", int64_t{0}) : 96 * 1024;
  spec.quota = data.value("quota", int64_t{0});
  spec.refquota = data.value("refquota", int64_t{0});
  spec.encrypted = encrypt || inherited;
  spec.compression = data.value("compression", "LZ4");
  Json row = datasetRow(spec, kTiB);
  datasets_.push_back(row);
  return row;
}

Json Storage::CreateScrubSchedule(const Json& params) {
  const Json data = params.is_array() && !params.empty() ? params[0] : Json();
  if (!data.is_object() || !data.contains("pool")) fail("EINVAL", "pool_scrub_create.pool: Field required", 22);
  std::lock_guard lock(mu_);
  const Json* p = findRow(pools_, "id", data["pool"]);
  if (p == nullptr) fail("ENOENT", "Pool not found", 2);
  if (findRow(schedules_, "pool", data["pool"]) != nullptr) {
    fail("EEXIST", "pool_scrub_create.pool: A scrub with this pool already exists", 17);
  }
  Json schedule = cron("00", "00", "*", "*", "7");
  if (data.contains("schedule") && data["schedule"].is_object()) {
    for (const auto& [k, v] : data["schedule"].items()) schedule[k] = v;
  }
  Json row =
      scheduleRow(nextScheduleId_++, (*p)["id"].get<int64_t>(), (*p)["name"].get<std::string>(), schedule,
                  data.value("enabled", true), data.value("threshold", int64_t{35}), data.value("description", ""));
  schedules_.push_back(row);
  return row;
}

Json Storage::DeleteScrubSchedule(const Json& params) {
  const Json id = params.is_array() && !params.empty() ? params[0] : Json();
  std::lock_guard lock(mu_);
  for (auto it = schedules_.begin(); it != schedules_.end(); ++it) {
    if ((*it)["id"] == id) {
      schedules_.erase(it);
      return true;
    }
  }
  fail("ENOENT", "Scrub " + id.dump() + " does not exist", 2);
}

void Storage::StartScrub(const Json& params) {
  const std::string name =
      params.is_array() && !params.empty() && params[0].is_string() ? params[0].get<std::string>() : "";
  std::lock_guard lock(mu_);
  Json* p = findRow(pools_, "name", name);
  if (p == nullptr) fail("ENOENT", "Pool " + name + " not found", 2);
  (*p)["scan"] = scan("SCRUB", "SCANNING", nowMs(), nullptr, 0);
}

void Storage::TrackScrubJob(const std::string& pool, int64_t job) {
  std::lock_guard lock(mu_);
  scrubJobs_.emplace_back(pool, job);
}

std::vector<std::pair<std::string, int64_t>> Storage::ScrubJobs() const {
  std::lock_guard lock(mu_);
  return scrubJobs_;
}

void Storage::FinishScrub(const std::string& pool, const std::string& state) {
  std::lock_guard lock(mu_);
  std::erase_if(scrubJobs_, [&](const auto& j) { return j.first == pool; });
  Json* p = findRow(pools_, "name", pool);
  if (p == nullptr || !(*p)["scan"].is_object()) return;
  Json& scan = (*p)["scan"];
  scan["state"] = state;
  scan["end_time"] = date(nowMs());
  scan["total_secs_left"] = nullptr;
  if (state == "FINISHED") scan["percentage"] = 100.0;
}

Json Storage::DestroyBootEnvironment(const Json& params) {
  const Json arg = params.is_array() && !params.empty() ? params[0] : Json();
  const Json id = arg.is_object() ? arg.value("id", Json()) : Json();
  std::lock_guard lock(mu_);
  for (auto it = bootEnvironments_.begin(); it != bootEnvironments_.end(); ++it) {
    if ((*it)["id"] != id) continue;
    if ((*it)["active"] == true || (*it)["activated"] == true) {
      fail("EINVAL", "Deleting the active or activated boot environment is not allowed", 22);
    }
    if ((*it)["keep"] == true) fail("EINVAL", "Boot environment is protected (keep)", 22);
    bootEnvironments_.erase(it);
    return true;
  }
  fail("ENOENT", "Boot environment " + id.dump() + " not found", 2);
}

Json Storage::graphFor(const std::string& name, const Json& identifier, const std::string& unit) const {
  const std::string id = identifier.is_string() ? identifier.get<std::string>() : "";
  if (const auto it = graphs_.find(name + "|" + id); it != graphs_.end()) return *it;
  if (name == "cpu") return generatedGraph(name, nullptr, unit, {"cpu"}, {35}, 0.3);
  if (name == "memory") return generatedGraph(name, nullptr, unit, {"available"}, {24.0 * kGiB}, -0.2);
  if (name == "arcsize") return generatedGraph(name, nullptr, unit, {"arc_size"}, {18.0 * kGiB}, 0.05);
  if (name == "interface") {
    for (const auto& iface : interfaces_) {
      if (iface.value("name", "") == id)
        return generatedGraph(name, identifier, unit, {"received", "sent"}, {240000, 60000}, 0.1);
    }
    return nullptr;
  }
  if (name == "disk") {
    for (const auto& d : diskIdentifiers()) {
      if (d == id) return generatedGraph(name, identifier, unit, {"read", "write"}, {12000, 4000}, 0.02);
    }
    return nullptr;
  }
  fail("EINVAL", "reporting_get_data.graphs.0.name: unknown graph " + name, 22);
}

Json Storage::ReportingData(const Json& params) const {
  if (!params.is_array() || params.empty() || !params[0].is_array()) {
    fail("EINVAL", "reporting_get_data.graphs: Input should be a valid list", 22);
  }
  std::string unit = "HOUR";
  if (params.size() > 1 && params[1].is_object() && params[1].contains("unit") && params[1]["unit"].is_string()) {
    unit = params[1]["unit"].get<std::string>();
  }
  std::lock_guard lock(mu_);
  Json out = Json::array();
  for (const auto& q : params[0]) {
    if (!q.is_object() || !q.contains("name") || !q["name"].is_string()) {
      fail("EINVAL", "reporting_get_data.graphs: each entry needs a name", 22);
    }
    Json g = graphFor(q["name"].get<std::string>(), q.value("identifier", Json()), unit);
    if (!g.is_null()) out.push_back(std::move(g));
  }
  return out;
}

Json Storage::ReportingGraphs(const Json&) const {
  std::lock_guard lock(mu_);
  Json interfaces = Json::array();
  for (const auto& iface : interfaces_) interfaces.push_back(iface.value("name", ""));
  return Json::array({{{"name", "cpu"}, {"title", "CPU Usage"}, {"identifiers", nullptr}},
                      {{"name", "memory"}, {"title", "Physical memory utilization"}, {"identifiers", nullptr}},
                      {{"name", "arcsize"}, {"title", "ARC Size"}, {"identifiers", nullptr}},
                      {{"name", "interface"}, {"title", "Interface Traffic"}, {"identifiers", interfaces}},
                      {{"name", "disk"}, {"title", "Disk I/O"}, {"identifiers", diskIdentifiers()}}});
}

std::shared_ptr<Storage> InstallStorage(Appliance& appliance) {
  auto s = std::make_shared<Storage>();
  const auto on = [&appliance, s](const std::string& method, Json (Storage::*f)(const Json&)) {
    appliance.SetHandler(method, [s, f](const Json& params, uint64_t) { return ((*s).*f)(params); });
  };
  const auto onConst = [&appliance, s](const std::string& method, Json (Storage::*f)(const Json&) const) {
    appliance.SetHandler(method, [s, f](const Json& params, uint64_t) { return ((*s).*f)(params); });
  };
  // A pool whose scrub job has ended shows the finished scan.
  Appliance* a = &appliance;
  appliance.SetHandler("pool.query", [s, a](const Json& params, uint64_t) {
    for (const auto& [pool, id] : s->ScrubJobs()) {
      const std::optional<Json> job = a->JobObject(id);
      const std::string state = job ? job->value("state", "") : "ABORTED";
      if (state == "SUCCESS") s->FinishScrub(pool, "FINISHED");
      if (state == "FAILED" || state == "ABORTED") s->FinishScrub(pool, "CANCELED");
    }
    return s->QueryPools(params);
  });
  onConst("pool.dataset.query", &Storage::QueryDatasets);
  onConst("pool.snapshot.query", &Storage::QuerySnapshots);
  onConst("pool.scrub.query", &Storage::QueryScrubSchedules);
  onConst("boot.environment.query", &Storage::QueryBootEnvironments);
  onConst("interface.query", &Storage::QueryInterfaces);
  onConst("reporting.get_data", &Storage::ReportingData);
  onConst("reporting.graphs", &Storage::ReportingGraphs);
  on("pool.dataset.create", &Storage::CreateDataset);
  on("pool.scrub.create", &Storage::CreateScrubSchedule);
  on("pool.scrub.delete", &Storage::DeleteScrubSchedule);
  on("boot.environment.destroy", &Storage::DestroyBootEnvironment);
  appliance.SetHandler("pool.scrub.scrub", [s, a](const Json& params, uint64_t) {
    s->StartScrub(params);
    const int64_t id =
        a->AddJob(Script("pool.scrub.scrub", params, {Running(0, "Scrubbing"), Running(50, "Scrubbing"), Succeeded()}));
    s->TrackScrubJob(params[0].get<std::string>(), id);
    return Json(id);
  });
  return s;
}

}  // namespace sim
