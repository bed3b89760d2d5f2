// Test doubles for the tasks module: a settable clock, a scripted middleware
// that answers core.get_jobs and app.query from tables, and a capture of the
// process log. All are safe to use from the manager's threads.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "internal/core/errors.h"
#include "internal/core/json.h"
#include "internal/core/log.h"
#include "tasks/types.h"
#include "velmora/caller.h"

namespace tasks::testing {

using namespace std::chrono_literals;

// 2025-06-01T08:15:30Z
inline Time StartTime() { return Time(std::chrono::seconds(1748765730)); }

class FakeClock {
 public:
  explicit FakeClock(Time start = StartTime()) : ns_(start.time_since_epoch().count()) {}
  Time Now() const { return Time(Nanoseconds(ns_.load())); }
  void Advance(Nanoseconds d) { ns_ += d.count(); }
  Clock AsClock() {
    return [this] { return Now(); };
  }

 private:
  std::atomic<int64_t> ns_;
};

class FakeMiddleware : public velmora::Caller {
 public:
  // core.get_jobs: the job under its id (absent ids give an empty list).
  void SetJob(int64_t id, core::Json job) {
    std::lock_guard lock(mu_);
    job["id"] = id;
    jobs_[id] = std::move(job);
  }
  void RemoveJob(int64_t id) {
    std::lock_guard lock(mu_);
    jobs_.erase(id);
  }
  // Every call of method fails with message until cleared with "".
  void FailMethod(const std::string& method, std::string message) {
    std::lock_guard lock(mu_);
    if (message.empty()) {
      failures_.erase(method);
    } else {
      failures_[method] = std::move(message);
    }
  }
  // Every call of method answers this text until cleared with nullopt.
  void SetRawReply(const std::string& method, std::optional<std::string> raw) {
    std::lock_guard lock(mu_);
    if (raw) {
      raw_[method] = *raw;
    } else {
      raw_.erase(method);
    }
  }
  // Calls the function at every call of method (instead of answering it).
  void OnCall(const std::string& method, std::function<void()> f) {
    std::lock_guard lock(mu_);
    onCall_[method] = std::move(f);
  }
  // app.query: the row under its name.
  void SetApp(core::Json row) {
    std::lock_guard lock(mu_);
    std::string name = row["name"].get<std::string>();
    apps_[name] = std::move(row);
  }
  void RemoveApp(const std::string& name) {
    std::lock_guard lock(mu_);
    apps_.erase(name);
  }
  void Reconnect() { ++generation_; }
  int Calls(const std::string& method) {
    std::lock_guard lock(mu_);
    return calls_[method];
  }
  std::vector<core::Json> Params(const std::string& method) {
    std::lock_guard lock(mu_);
    return params_[method];
  }
  // Waits (at most 10 seconds) until method has been called n times.
  bool WaitForCalls(const std::string& method, int n) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, 10s, [&] { return calls_[method] >= n; });
  }

  std::string Call(const core::Context&, const std::string& method, const core::Json& params) override {
    std::function<void()> hook;
    {
      std::lock_guard lock(mu_);
      ++calls_[method];
      params_[method].push_back(params);
      cv_.notify_all();
      if (auto it = onCall_.find(method); it != onCall_.end()) hook = it->second;
    }
    if (hook) hook();
    std::lock_guard lock(mu_);
    if (auto it = failures_.find(method); it != failures_.end()) throw core::Error(it->second);
    if (auto it = raw_.find(method); it != raw_.end()) return it->second;
    const core::Json& key = params.at(0).at(0).at(2);
    core::Json rows = core::Json::array();
    if (method == "core.get_jobs") {
      if (auto it = jobs_.find(key.get<int64_t>()); it != jobs_.end()) rows.push_back(it->second);
    } else if (method == "app.query") {
      if (auto it = apps_.find(key.get<std::string>()); it != apps_.end()) rows.push_back(it->second);
    } else {
      throw core::Error("[EINVAL] unknown method " + method);
    }
    return core::EncodeCompact(rows);
  }
  std::string CallWithTimeout(const core::Context& ctx, core::Duration, const std::string& method,
                              const core::Json& params) override {
    return Call(ctx, method, params);
  }
  uint64_t SessionGeneration(const core::Context&) override { return generation_.load(); }

 private:
  std::mutex mu_;  // guards every field below but generation_
  std::condition_variable cv_;
  std::map<int64_t, core::Json> jobs_;
  std::map<std::string, core::Json> apps_;
  std::map<std::string, std::string> failures_;
  std::map<std::string, std::string> raw_;
  std::map<std::string, std::function<void()>> onCall_;
  std::map<std::string, int> calls_;
  std::map<std::string, std::vector<core::Json>> params_;
  std::atomic<uint64_t> generation_{1};
};

// Captures log lines (without the date prefix and line feed) while it lives.
class LogCapture {
 public:
  LogCapture() {
    core::SetLogSink([this](std::string_view line) {
      std::lock_guard lock(mu_);
      std::string text(line.size() > 20 ? line.substr(20) : line);
      if (!text.empty() && text.back() == '\n') text.pop_back();
      lines_.push_back(std::move(text));
      cv_.notify_all();
    });
  }
  ~LogCapture() { core::SetLogSink(nullptr); }
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  std::vector<std::string> Lines() {
    std::lock_guard lock(mu_);
    return lines_;
  }
  void Clear() {
    std::lock_guard lock(mu_);
    lines_.clear();
  }
  // Waits (at most 10 seconds) until n lines have been written.
  bool WaitForLines(size_t n) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, 10s, [&] { return lines_.size() >= n; });
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::string> lines_;
};

// A job object as the middleware reports it.
inline core::Json Job(const std::string& method, const std::string& state, core::Json extra = core::Json::object()) {
  core::Json job = {{"method", method}, {"state", state}, {"time_started", {{"$date", 1748765000000}}}};
  for (auto it = extra.begin(); it != extra.end(); ++it) job[it.key()] = it.value();
  return job;
}

// What the job-start path of a tool gives its task: the job method it
// expects, the tool that checks the real state afterwards and its own
// restart text (the facts of a few tools, as the families declare them).
inline void giveJobFacts(Task& task) {
  struct Facts {
    const char* tool;
    const char* method;
    const char* checkTool;
    const char* restartText;
  };
  static const Facts facts[] = {
      {"start_app", "app.start", "query_apps", ""},
      {"stop_app", "app.stop", "query_apps", ""},
      {"delete_app", "app.delete", "query_apps", ""},
      {"install_app", "app.create", "query_apps", ""},
      {"run_scrub", "pool.scrub.scrub", "get_scrub_status", ""},
      {"run_replication", "replication.run", "query_replications", ""},
      {"apply_update", "update.run", "system_info and update_status",
       "Velmora restarted, as expected when apply_update reboots, and {} can no longer be read; the outcome of the "
       "update is not known from this task. Check the running version with system_info and the update state with "
       "update_status"},
  };
  // The jobs tool is the system family's, which every server registers.
  if (task.jobsTool.empty()) task.jobsTool = "query_jobs";
  for (const Facts& f : facts) {
    if (task.toolName != f.tool) continue;
    if (task.expectedMethod.empty()) task.expectedMethod = f.method;
    task.checkTool = f.checkTool;
    task.restartText = f.restartText;
  }
}

}  // namespace tasks::testing
