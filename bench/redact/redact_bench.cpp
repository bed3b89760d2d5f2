// Redaction cost on realistic inputs, against a JSON round trip of the same
// bytes measured in the same run: ToolOutput on a ~1 MiB dataset listing
// (indented, nested properties, a few secrets) and Text on ~1 MiB of log
// lines. The "ratio" counter is our time over the baseline's time.
#include <benchmark/benchmark.h>

#include <nlohmann/json.hpp>
#include <string>

#include "bench/compare.h"
#include "redact/redact.h"

namespace {

constexpr size_t kTargetBytes = 1 << 20;

std::string datasetListing() {
  nlohmann::ordered_json list = nlohmann::ordered_json::array();
  std::string text;
  for (int i = 0; text.size() < kTargetBytes; ++i) {
    const std::string name = "tank/projects/ds" + std::to_string(i);
    nlohmann::ordered_json props = nlohmann::ordered_json::object();
    for (const char* p : {"compression", "atime", "recordsize", "quota", "used", "available", "readonly"}) {
      props[p] = {{"parsed", i * 4096}, {"rawvalue", std::to_string(i * 4096)}, {"value", "4K"}, {"source", "DEFAULT"}};
    }
    nlohmann::ordered_json ds = {
        {"id", name},
        {"name", name},
        {"pool", "tank"},
        {"type", "FILESYSTEM"},
        {"mountpoint", "/mnt/" + name},
        {"encrypted", i % 10 == 0},
        {"key_loaded", i % 10 == 0},
        {"encryption_algorithm", {{"value", i % 10 == 0 ? "AES-256-GCM" : "off"}}},
        {"properties", props},
        {"comments",
         "nightly backup target for team " + std::to_string(i % 17) + ", see ticket OPS-" + std::to_string(1000 + i)},
        {"user_properties", {{"org:owner", "team" + std::to_string(i % 17)}, {"org:created", "2025-01-02T03:04:05Z"}}},
        {"children", nlohmann::ordered_json::array()},
    };
    if (i % 97 == 0) {
      ds["user_properties"]["org:replication_url"] = "ssh://backup:Sup3rS3cret@10.0.0." + std::to_string(i % 250);
      ds["encryption_key"] = "7f3a9c0e1b2d4f6a8c0e1b2d4f6a8c0e7f3a9c0e1b2d4f6a8c0e1b2d4f6a8c0e";
    }
    list.push_back(std::move(ds));
    if (i % 64 == 0) text = list.dump(2);
  }
  return list.dump(2);
}

std::string logText() {
  const char* lines[] = {
      "2025-01-02 03:04:05 INFO  [middlewared] pool.dataset.query called by admin from 10.0.0.5:443 took 12ms\n",
      ("2025-01-02 03:04:06 DEBUG [zettarepl] replication task 7 sending tank/projects@auto-2025-01-02_03-00 (4.2 "
       "GiB)\n"),
      "2025-01-02 03:04:07 WARN  [smb] share 'projects' path /mnt/tank/projects: ACL mode is passthrough\n",
      "2025-01-02 03:04:08 INFO  [apps] app nextcloud upgraded to 30.0.1 (train stable), status=RUNNING\n",
      "2025-01-02 03:04:09 ERROR [cron] job 12 failed: exit status 1: cannot open /var/log/job.log: No such file\n",
  };
  const char* secrets[] = {
      "2025-01-02 03:04:10 DEBUG [auth] login_ex user=admin password=hunter2 mechanism=PASSWORD_PLAIN\n",
      "2025-01-02 03:04:11 DEBUG [http] GET /api/v2 Authorization: Bearer eyJhbGciOiJIUzI1NiJ9.payload.sig\n",
      "2025-01-02 03:04:12 INFO  [cloudsync] remote https://backup:S3cretPass@s3.example.com/bucket ok\n",
      "2025-01-02 03:04:13 DEBUG [cron] running: mysqldump -u root -pTopS3cret --all-databases > /tmp/db.sql\n",
  };
  std::string text;
  for (size_t i = 0; text.size() < kTargetBytes; ++i) {
    text += (i % 50 == 49) ? secrets[(i / 50) % 4] : lines[i % 5];
  }
  return text;
}

// Runs ours and the baseline once per iteration; the iteration time is ours.
template <typename Ours, typename Baseline>
void compare(benchmark::State& state, size_t bytes, Ours ours, Baseline baseline) {
  bench::compare(state, ours, baseline);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bytes));
}

void BM_ToolOutputDatasetListing(benchmark::State& state) {
  static const std::string input = datasetListing();
  compare(
      state, input.size(), [] { return redact::ToolOutput(input); },
      [] { return nlohmann::json::parse(input).dump(2); });
}

void BM_TextLogLines(benchmark::State& state) {
  static const std::string input = logText();
  // The baseline reads and writes the same bytes as one JSON string.
  static const std::string asJSON = nlohmann::json(input).dump();
  compare(
      state, input.size(), [] { return redact::Text(input); }, [] { return nlohmann::json::parse(asJSON).dump(); });
}

}  // namespace

BENCHMARK(BM_ToolOutputDatasetListing)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_TextLogLines)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK_MAIN();
