// The simulated appliance for the stdio benchmark: velmora-sim's storage
// plus a pool "bulk" of 1000 datasets whose middleware records carry about
// 8.4 KiB each (the extra ZFS properties a real appliance sends), so that
// pool.dataset.query with limit 500 replies with about 4 MiB and with limit
// 1000 with about twice that. Prints "url <url>" and "ca <path>" like
// velmora-sim and serves until standard input closes.
// usage: bulk_sim --api-key-file FILE
#include <cstdio>
#include <fstream>
#include <iostream>
#include <string>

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

}  // namespace

int main(int argc, char** argv) {
  sim::Options options;
  for (int i = 1; i + 1 < argc; i += 2) {
    if (std::string(argv[i]) == "--api-key-file") {
      std::ifstream in(argv[i + 1]);
      std::getline(in, options.apiKey);
    }
  }
  try {
    sim::Appliance appliance(options);
    auto& datasets = appliance.State().storage->datasets;
    Json rows = datasets.Snapshot();
    for (int i = 0; i < kBulkDatasets; ++i) rows.push_back(bulkRow(i));
    datasets.Replace(std::move(rows));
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
