// The simulated appliance for the stdio benchmark: velmora-sim's storage
// plus a pool "bulk" of 1000 datasets whose middleware records carry about
// 8.4 KiB each (the extra ZFS properties a real appliance sends), so that
// pool.dataset.query with limit 500 replies with about 4 MiB and with limit
// 1000 with about twice that. Prints "url <url>" and "ca <path>" like
// velmora-sim and serves until standard input closes.
//
// --huge METHOD (repeatable) makes the table behind a list method so large
// that its whole reply is about --mib MiB (default 9.5): the area's own rows
// are repeated with unique keys, or with --small only their members of at
// most 64 bytes of JSON, so that the reply holds many small rows.
// --no-limit answers a huge table's query with every row, whatever its
// limit asks (and without the area's other handling).
// --fixed-clock stops the appliance's clock, so that job times are those of
// every run (and timed job steps never advance).
// usage: bulk_sim --api-key-file FILE [--huge METHOD]... [--mib N] [--small] [--no-limit] [--fixed-clock]
#include <chrono>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <set>
#include <string>

#include "sim/app_catalog.h"
#include "sim/appliance.h"
#include "sim/areas.h"

namespace {

using core::Json;

constexpr int kBulkDatasets = 1000;
constexpr int kExtraProperties = 56;

Json zprop(Json parsed, const std::string& value) {
  std::string raw = parsed.is_number() ? std::to_string(parsed.get<int64_t>()) : parsed.get<std::string>();
  return {{"parsed", std::move(parsed)}, {"rawvalue", raw}, {"value", value}, {"source", "LOCAL"}};
}

Json sizeProp(int64_t bytes) {
  char text[32];
  std::snprintf(text, sizeof text, "%.2fG", static_cast<double>(bytes) / (1 << 30));
  return zprop(bytes, text);
}

Json bulkRow(int i) {
  char name[32];
  std::snprintf(name, sizeof name, "bulk/ds%04d", i);
  const int64_t used = (int64_t{1} << 30) * (1 + (i * 7919) % 997);
  Json row = {{"id", name},
              {"name", name},
              {"type", "FILESYSTEM"},
              {"pool", "bulk"},
              {"mountpoint", std::string("/mnt/") + name},
              {"encrypted", i % 5 == 0},
              {"encryption_root", i % 5 == 0 ? Json(name) : Json(nullptr)},
              {"key_loaded", i % 5 == 0},
              {"locked", false},
              {"children", Json::array()},
              {"used", sizeProp(used)},
              {"available", sizeProp(int64_t{8} << 40)},
              {"usedbysnapshots", sizeProp(used / 10)},
              {"usedbydataset", sizeProp(used - used / 10)},
              {"usedbychildren", sizeProp(0)},
              {"compression", zprop("LZ4", "LZ4")},
              {"compressratio", zprop("1.42", "1.42x")},
              {"deduplication", zprop("off", "OFF")},
              {"quota", zprop(0, "none")},
              {"refquota", zprop(0, "none")},
              {"encryption", zprop(i % 5 == 0 ? "aes-256-gcm" : "off", i % 5 == 0 ? "AES-256-GCM" : "OFF")},
              {"keystatus", zprop("available", "AVAILABLE")},
              {"user_properties", Json::object()}};
  for (int p = 0; p < kExtraProperties; ++p) {
    char key[32];
    std::snprintf(key, sizeof key, "org.bench:property%02d", p);
    row[key] = zprop(int64_t{1000003} * (p + 1) + i, "setting-value-for-the-benchmark");
  }
  return row;
}

struct hugeOptions {
  size_t bytes = static_cast<size_t>(9.5 * 1024 * 1024);
  bool small = false;
  bool noLimit = false;
};

// A row with only its members of at most 64 bytes of JSON.
Json smallRow(const Json& row) {
  Json out = Json::object();
  for (const auto& [k, v] : row.items()) {
    if (v.dump().size() <= 64) out[k] = v;
  }
  return out;
}

// Copy n of row: the key members made unique (texts gain "-n", numbers 100000 + n).
Json copyOf(Json row, size_t n, const std::vector<std::string>& keys) {
  for (const std::string& k : keys) {
    auto it = row.find(k);
    if (it == row.end()) continue;
    if (it->is_string()) {
      std::string v = it->get<std::string>();
      // A dataset or snapshot name keeps its pool, a snapshot its "@".
      const size_t at = v.find('@');
      if (at != std::string::npos) {
        v.insert(at, "-" + std::to_string(n));
      } else {
        v += "-" + std::to_string(n);
      }
      *it = v;
    } else if (it->is_number()) {
      *it = 100000 + static_cast<int64_t>(n);
    }
  }
  return row;
}

// Rows repeated (and copied with unique keys) until they encode to opt.bytes.
Json repeated(const Json& rows, const std::vector<std::string>& keys, const hugeOptions& opt) {
  Json out = Json::array();
  if (!rows.is_array() || rows.empty()) return out;
  size_t bytes = 0;
  for (size_t n = 0; bytes < opt.bytes; ++n) {
    Json row = copyOf(rows[n % rows.size()], n, keys);
    if (opt.small) row = smallRow(row);
    bytes += row.dump().size() + 1;
    out.push_back(std::move(row));
  }
  return out;
}

void makeHuge(sim::Appliance& appliance, const std::string& method, const hugeOptions& opt) {
  const sim::Areas& a = appliance.State();
  const std::vector<std::string> byName = {"id", "name"};
  auto table = [&](sim::JsonTable& t, std::vector<std::string> keys) {
    t.Replace(repeated(t.Snapshot(), keys, opt));
    if (!opt.noLimit) return;
    // A plain query of the table that answers every row whatever limit asks.
    appliance.SetHandler(method, [&t](const Json& params, uint64_t) {
      Json p = params;
      if (p.size() > 1 && p[1].is_object()) p[1].erase("limit");
      return t.Query(p);
    });
  };
  if (method == "pool.query") return table(a.storage->pools, byName);
  if (method == "pool.dataset.query") return table(a.storage->datasets, {"id", "name", "mountpoint"});
  if (method == "pool.snapshot.query") return table(a.storage->snapshots, {"id", "name", "snapshot_name"});
  if (method == "pool.scrub.query") return table(a.storage->scrubSchedules, {"id", "pool_name"});
  if (method == "boot.environment.query") return table(a.boot->environments, byName);
  if (method == "pool.snapshottask.query") return table(a.replication->snapshotTasks, {"id", "dataset"});
  if (method == "replication.query") return table(a.replication->replications, byName);
  if (method == "sharing.smb.query") return table(a.sharing->smbShares, {"id", "name", "path"});
  if (method == "sharing.nfs.query") return table(a.sharing->nfsShares, {"id", "path"});
  if (method == "certificate.query") return table(a.sharing->certificates, byName);
  if (method == "alert.list") return table(a.system->alerts, {"uuid", "id"});
  if (method == "update.available_versions") return table(a.system->availableVersions, {"train", "version"});
  if (method == "vm.query") return table(a.vms->vms, byName);
  if (method == "interface.query") return table(a.network->interfaces, byName);
  if (method == "app.query") {
    const std::vector<sim::App> apps = appliance.Apps();
    std::vector<sim::App> out;
    size_t bytes = 0;
    for (size_t n = 0; bytes < opt.bytes; ++n) {
      sim::App app = apps[n % apps.size()];
      app.name += "-" + std::to_string(n);
      if (opt.small) app.containers.clear();
      bytes += opt.small ? 620 : 800;  // about the row's size in app.query
      out.push_back(std::move(app));
    }
    a.apps->apps.Replace(std::move(out));
    return;
  }
  if (method == "app.available") {
    Json rows = Json::array();
    const Json catalog = sim::DefaultCatalog();
    for (const auto& [train, apps] : catalog.items()) {
      for (const auto& [name, details] : apps.items()) rows.push_back(sim::CatalogRow(details, false));
    }
    appliance.SetFixture(method, repeated(rows, {"name", "title"}, opt));
    return;
  }
  if (method == "core.get_jobs") {
    size_t bytes = 0;
    for (size_t n = 0; bytes < opt.bytes; ++n) {
      sim::JobScript s = sim::Script(n % 3 == 0 ? "pool.scrub.scrub" : "pool.snapshottask.run",
                                     Json::array({"tank-" + std::to_string(n)}), {sim::Succeeded(nullptr)});
      s.timeStartedMs = 1767225600000 + static_cast<int64_t>(n) * 1000;
      if (!opt.small) s.extra = {{"description", std::string(200, 'd')}};
      bytes += opt.small ? 330 : 560;  // about the job's size in core.get_jobs
      appliance.AddJob(std::move(s));
    }
    return;
  }
  throw std::runtime_error("no huge table for " + method);
}

}  // namespace

int main(int argc, char** argv) {
  sim::Options options;
  // 2026-01-01T12:00:00Z, so that the default jobs' times are those of every run.
  hugeOptions huge;
  std::vector<std::string> hugeMethods;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (a == "--small") {
      huge.small = true;
    } else if (a == "--no-limit") {
      huge.noLimit = true;
    } else if (a == "--fixed-clock") {
      // 2026-01-01T12:00:00Z, so that job times are those of every run.
      options.clock = [] { return std::chrono::system_clock::time_point(std::chrono::milliseconds(1767268800000)); };
    } else if (i + 1 < argc && a == "--api-key-file") {
      std::ifstream in(argv[++i]);
      std::getline(in, options.apiKey);
    } else if (i + 1 < argc && a == "--huge") {
      hugeMethods.push_back(argv[++i]);
    } else if (i + 1 < argc && a == "--mib") {
      huge.bytes = static_cast<size_t>(std::stod(argv[++i]) * 1024 * 1024);
    }
  }
  try {
    sim::Appliance appliance(options);
    auto& datasets = appliance.State().storage->datasets;
    Json rows = datasets.Snapshot();
    for (int i = 0; i < kBulkDatasets; ++i) rows.push_back(bulkRow(i));
    datasets.Replace(std::move(rows));
    for (const std::string& m : hugeMethods) makeHuge(appliance, m, huge);
    appliance.Start();
    std::cout << "port " << appliance.Port() << "\nca " << appliance.CaFile() << "\nurl " << appliance.Url() << "\n"
              << std::flush;
    std::string line;
    while (std::getline(std::cin, line)) {
    }
    appliance.Stop();
  } catch (const std::exception& e) {
    std::cerr << "bulk_sim: " << e.what() << "\n";
    return 1;
  }
  return 0;
}
