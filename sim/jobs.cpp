/*
 * Holds scripted jobs by id and renders the step that each one stands on as the JSON object a job
 * query returns. The free functions build steps and scripts; put stores a script, currentStep
 * picks its step and build renders it. Object shows a job without moving it on, while Query
 * renders the whole table, filters the rows and then advances the jobs it returned. The public
 * methods lock the mutex and the private helpers rely on that, so a helper must not lock again and
 * the clock must not call back into the table.
 */
#include "jobs.h"

#include <algorithm>

#include "query.h"

namespace sim {

using core::Json;

namespace {

bool terminal(const std::string& state) { return state == "SUCCESS" || state == "FAILED" || state == "ABORTED"; }

Json optionalText(const std::optional<std::string>& s) { return s ? Json(*s) : Json(nullptr); }

Json date(int64_t ms) { return Json{{"$date", ms}}; }

}  // namespace

JobStep Waiting() {
  JobStep s;
  s.state = "WAITING";
  return s;
}

JobStep Running(double percent, std::string description) {
  JobStep s;
  s.percent = percent;
  s.description = std::move(description);
  return s;
}

JobStep Succeeded(Json result) {
  JobStep s;
  s.state = "SUCCESS";
  s.percent = 100;
  s.result = std::move(result);
  return s;
}

JobStep Failed(std::optional<std::string> error, std::optional<std::string> exception) {
  JobStep s;
  s.state = "FAILED";
  s.error = std::move(error);
  s.exception = std::move(exception);
  return s;
}

JobStep Aborted(std::optional<std::string> error) {
  JobStep s;
  s.state = "ABORTED";
  s.error = std::move(error);
  return s;
}

JobScript Script(std::string method, Json arguments, std::vector<JobStep> steps) {
  JobScript script;
  script.method = std::move(method);
  script.arguments = std::move(arguments);
  script.steps = std::move(steps);
  return script;
}

int64_t JobTable::nowMs() const {
  auto now = clock_ ? clock_() : std::chrono::system_clock::now();
  return std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count();
}

// The caller holds mu_. An empty script gets one default step, because currentStep and SetStep
// compute steps.size() - 1, which would wrap around at zero.
void JobTable::put(int64_t id, JobScript script) {
  if (script.steps.empty()) script.steps.push_back(JobStep{});
  // Zero means that the script sets no start time. If the last start was 5000 and the clock still
  // reads 5000, this job gets 5001.
  if (script.timeStartedMs == 0) {
    // Distinct start times keep a replaced job distinguishable from the one
    // it replaces, however quickly it follows.
    script.timeStartedMs = std::max(nowMs(), lastStartedMs_ + 1);
  }
  // Start times given by a script count as well, so later automatic ones stay above them.
  lastStartedMs_ = std::max(lastStartedMs_, script.timeStartedMs);
  Entry e;
  e.script = std::move(script);
  e.added = clock_ ? clock_() : std::chrono::system_clock::now();
  // The fresh Entry starts with zero reads and no finish time, so a replaced job begins again at
  // its first step.
  jobs_[id] = std::move(e);
}

int64_t JobTable::Add(JobScript script) {
  std::lock_guard lock(mu_);
  int64_t id = nextId_++;
  put(id, std::move(script));
  return id;
}

void JobTable::Replace(int64_t id, JobScript script) {
  std::lock_guard lock(mu_);
  put(id, std::move(script));
  // Keeps Add from handing out an id that is already placed: after Replace(2000, ...) the next Add
  // gives 2001.
  nextId_ = std::max(nextId_, id + 1);
}

void JobTable::Remove(int64_t id) {
  std::lock_guard lock(mu_);
  jobs_.erase(id);
}

void JobTable::SetStep(int64_t id, size_t step) {
  std::lock_guard lock(mu_);
  auto it = jobs_.find(id);
  // An unknown id is ignored and a step past the end becomes the last one. For a script on the
  // clock this is only a lower bound, since currentStep takes the larger of the two.
  if (it != jobs_.end()) it->second.reads = std::min(step, it->second.script.steps.size() - 1);
}

size_t JobTable::currentStep(const Entry& e) const {
  size_t last = e.script.steps.size() - 1;
  size_t step = e.reads;
  if (e.script.stepInterval.count() > 0) {
    auto now = clock_ ? clock_() : std::chrono::system_clock::now();
    auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(now - e.added);
    // With an interval of 500 ms, a job added 1200 ms ago is at step 2. The test for a positive
    // value matters when the clock goes back: a negative quotient would turn into a huge size_t.
    if (elapsed.count() > 0) step = std::max(step, static_cast<size_t>(elapsed / e.script.stepInterval));
  }
  return std::min(step, last);
}

Json JobTable::build(int64_t id, Entry& e) {
  const JobStep& step = e.script.steps[currentStep(e)];
  bool done = terminal(step.state);
  // The finish time is fixed the first time a terminal step is rendered. It is never before the
  // start, which put may have moved ahead of the clock.
  if (done && !e.finishedMs) e.finishedMs = std::max(nowMs(), e.script.timeStartedMs);
  // SetStep can take a job back to a step that is not terminal; the old finish time must then go.
  if (!done) e.finishedMs.reset();

  Json excInfo = step.excInfo;
  if (excInfo.is_null() && step.state == "FAILED") {
    excInfo = {{"repr", "CallError(" + core::Json(step.error.value_or("")).dump() + ")"},
               {"type", "CallError"},
               {"errno", nullptr},
               {"extra", nullptr}};
  }
  Json job = {
      {"id", id},
      {"message_ids", Json::array()},
      {"method", e.script.method},
      {"arguments", e.script.arguments},
      {"transient", false},
      {"description", nullptr},
      {"abortable", true},
      {"logs_path", nullptr},
      {"logs_excerpt", nullptr},
      {"progress",
       {{"percent", step.state == "SUCCESS" && step.percent == 0 ? 100.0 : step.percent},
        {"description", step.description.empty() ? Json(nullptr) : Json(step.description)},
        {"extra", nullptr}}},
      {"result", step.state == "SUCCESS" ? step.result : Json(nullptr)},
      {"result_encoding_error", nullptr},
      {"error", optionalText(step.error)},
      {"exception", optionalText(step.exception)},
      {"exc_info", excInfo},
      {"state", step.state},
      {"time_started", date(e.script.timeStartedMs)},
      {"time_finished", e.finishedMs ? date(*e.finishedMs) : Json(nullptr)},
  };
  // Applied last, so a script's extra members replace the standard ones of the same name.
  for (auto& [key, value] : e.script.extra.items()) job[key] = value;
  return job;
}

std::optional<Json> JobTable::Object(int64_t id) {
  std::lock_guard lock(mu_);
  auto it = jobs_.find(id);
  if (it == jobs_.end()) return std::nullopt;
  return build(id, it->second);
}

Json JobTable::Query(const Json& params) {
  std::lock_guard lock(mu_);
  Json rows = Json::array();
  // Runs parallel to rows, so that an index from MatchRows leads back to the job id.
  std::vector<int64_t> ids;
  for (auto& [id, entry] : jobs_) {
    rows.push_back(build(id, entry));
    ids.push_back(id);
  }
  std::vector<size_t> matched = MatchRows(rows, params);
  // Runs before any job advances: when options.get finds nothing it throws, and no read is
  // counted.
  Json reply = ShapeRows(rows, matched, params);
  if (reply.is_number()) return reply;                           // a count reads no job
  if (reply.is_object() && !matched.empty()) matched.resize(1);  // options.get
  for (size_t i : matched) {
    Entry& e = jobs_[ids[i]];
    // Jobs on the clock do not move by reads, and the others stop at their last step. The reply is
    // already built, so the new step shows at the next read.
    if (e.script.stepInterval.count() == 0 && e.reads + 1 < e.script.steps.size()) ++e.reads;
  }
  return reply;
}

}  // namespace sim
