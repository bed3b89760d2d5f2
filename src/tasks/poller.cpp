#include "tasks/poller.h"

#include <fmt/format.h>

#include "internal/core/log.h"
#include "internal/safego/safego.h"
#include "redact/redact.h"
#include "tasks/jobsummary.h"
#include "tasks/messages.h"

namespace tasks {

const core::Error ErrAppNotFound = core::Error::Sentinel("not found");

namespace {

constexpr int kDefaultMissingJobPolls = 3;
constexpr int kDefaultPollErrorPolls = 3;
// A poll error goes into the status message of every failing pass, so only its start is kept.
constexpr size_t kMaxPollErrorBytes = 256;
constexpr const char* kInternalErrorMessage = "Internal error while polling this task; its state on Velmora is unknown";

// [[[field, "=", value]]]: one filter list holding one triple.
core::Json equalsFilter(const char* field, const core::Json& value) {
  core::Json triple = core::Json::array();
  triple.push_back(field);
  triple.push_back("=");
  triple.push_back(value);
  core::Json filters = core::Json::array();
  filters.push_back(std::move(triple));
  core::Json params = core::Json::array();
  params.push_back(std::move(filters));
  return params;
}

// The reply text as a list of JSON objects; throws the decoding error.
std::vector<core::Json> decodeObjects(const std::string& text) {
  core::Json v = core::Parse(text);
  if (!v.is_array()) throw core::Error("cannot read " + std::string(v.type_name()) + " as a list of objects");
  std::vector<core::Json> out;
  for (auto& e : v) {
    if (!e.is_object()) throw core::Error("cannot read " + std::string(e.type_name()) + " as an object");
    out.push_back(std::move(e));
  }
  return out;
}

// The member key of v when it is a text, as a pointer into v; nullptr when absent or of another type.
const std::string* textMember(const core::Json& v, const char* key) {
  auto it = v.find(key);
  if (it == v.end() || !it->is_string()) return nullptr;
  return &it->get_ref<const std::string&>();
}

// The message of a running job: its progress description as received, else
// its percentage, else nothing.
std::string progressMessage(const core::Json& job) {
  auto it = job.find("progress");
  if (it == job.end() || !it->is_object()) return "";
  if (const auto* desc = textMember(*it, "description"); desc != nullptr && !desc->empty()) return *desc;
  if (auto p = it->find("percent"); p != it->end()) {
    if (auto percent = core::NumberValue(*p)) return fmt::format("Progress: {:.1f}%", *percent);
  }
  return "";
}

// The size is kept only for a cut result: a whole one shows its own size.
void setResult(Task& task, const BoundedResult& bounded) {
  task.result = bounded.value;
  task.resultTruncated = bounded.truncated;
  task.resultSizeBytes = bounded.truncated ? bounded.sizeBytes : 0;
}

// The entries of a and then of b as one comma-separated list (crashed containers before starting ones).
std::string joinEntries(const std::vector<std::string>& a, const std::vector<std::string>& b) {
  std::string out;
  for (const auto* list : {&a, &b}) {
    for (const auto& e : *list) {
      if (!out.empty()) out += ", ";
      out += e;
    }
  }
  return out;
}

}  // namespace

std::pair<std::string, std::string> jobIdentity(const core::Json& job) {
  std::string method;
  if (const auto* m = textMember(job, "method")) method = *m;
  std::string started;
  // The start time is compared as compact JSON text, so it matches exactly in whatever form the middleware
  // sends it (number, {"$date": ...} object or text).
  if (auto it = job.find("time_started"); it != job.end() && !it->is_null()) {
    if (auto encoded = encodeJson(*it)) started = *encoded;
  }
  return {method, started};
}

Poller::Poller(velmora::Caller* client, TaskStore& store, PollerConfig config, Clock clock)
    : client_(client), store_(store), config_(config), clock_(clock ? std::move(clock) : SystemClock()) {}

int Poller::missingJobPolls() const {
  return config_.missingJobPolls < 1 ? kDefaultMissingJobPolls : config_.missingJobPolls;
}

int Poller::pollErrorPolls() const {
  return config_.pollErrorPolls < 1 ? kDefaultPollErrorPolls : config_.pollErrorPolls;
}

void Poller::Run(const core::Context& ctx) {
  auto next = core::Clock::now() + config_.pollInterval;
  while (!ctx.WaitUntil(next)) {
    pollAllTasksSafely(ctx);
    // Missed ticks do not pile up: after a slow pass the next one follows at
    // once, and the schedule goes on from there.
    next += config_.pollInterval;
    if (auto now = core::Clock::now(); next < now) next = now;
  }
}

Poller::JobRead Poller::readJob(const core::Context& ctx, int64_t jobId) {
  if (client_ == nullptr) throw core::Error("no middleware client");
  std::string reply = client_->Call(ctx, "core.get_jobs", equalsFilter("id", jobId));
  std::vector<core::Json> jobs;
  try {
    jobs = decodeObjects(reply);
  } catch (const core::Error& e) {
    throw core::Wrap("unexpected core.get_jobs result", e);
  }
  JobRead read;
  // The generation is read after the call, so it names the login the reply came over: a reconnect during the
  // call shows as a new generation, never as the old one.
  read.generation = client_->SessionGeneration(ctx);
  // The filter is on the job's unique id, so there is at most one row that matters.
  if (!jobs.empty()) read.job = std::move(jobs.front());
  return read;
}

void Poller::recordIdentity(const core::Context& ctx, Task& task) {
  if (!task.jobId || client_ == nullptr) return;
  JobRead read;
  try {
    read = readJob(ctx, *task.jobId);
  } catch (const core::Error& e) {
    // A failed read does not stop the task: it is stored unconfirmed and a later poll decides. The generation
    // is still taken, so that poll can confirm the job when the login has not changed meanwhile.
    core::Logf("task {} ({}): could not read job {} at creation: {}", task.taskId, task.toolName, *task.jobId,
               redact::Text(e.message()));
    try {
      task.sessionGen = client_->SessionGeneration(ctx);
      task.genKnown = true;
    } catch (const core::Error&) {
      // The generation stays unknown; the first poll then cannot confirm the job.
    }
    return;
  }
  task.sessionGen = read.generation;
  task.genKnown = true;
  // A job not listed yet stays unconfirmed; the first poll that finds it records its identity.
  if (!read.job) return;
  std::tie(task.jobMethod, task.jobStarted) = jobIdentity(*read.job);
  task.identityKnown = true;
  // The id already names a job of another method, so it is not the job the tool started.
  if (!methodMatches(task, task.jobMethod)) {
    task.status = TaskStatus::kFailed;
    task.statusMessage = restartMessage(task, true);
    core::Logf("task {} ({}): {}", task.taskId, task.toolName, task.statusMessage);
  }
}

void Poller::pollAllTasksSafely(const core::Context& ctx) {
  try {
    pollAllTasks(ctx);
  } catch (...) {
    core::Logf("task poller panicked: {}\n{}", describeFault(), safego::StackTrace());
  }
}

void Poller::pollAllTasks(const core::Context& ctx) {
  // Copies: the poller works on its own and writes each one back through Update or Save.
  for (Task& task : store_.GetActive()) pollOne(ctx, task);
}

void Poller::pollOne(const core::Context& ctx, Task& task) {
  try {
    if (task.operationType == kOperationJob) pollJobTask(ctx, task);
  } catch (...) {
    // A fault fails this task only and the pass goes on with the next. The fault's text goes to the log only;
    // the task gets a fixed message.
    core::Logf("task poller panicked on task {}: {}\n{}", task.taskId, describeFault(), safego::StackTrace());
    task.status = TaskStatus::kFailed;
    task.statusMessage = kInternalErrorMessage;
    update(task);
  }
}

void Poller::pollJobTask(const core::Context& ctx, Task& task) {
  if (!task.jobId) return;
  JobRead read;
  try {
    read = readJob(ctx, *task.jobId);
  } catch (const core::Error& e) {
    pollFailed(task, e);
    return;
  }
  // A successful read ends a run of read errors. When the run was long enough to show in the status message,
  // clearing it is a change (Update); otherwise resetting the counter is bookkeeping only (Save).
  const int previousErrors = task.pollErrors;
  task.pollErrors = 0;
  const bool errorShowing = previousErrors >= pollErrorPolls();

  if (!read.job) {
    ++task.missingPolls;
    // One read without the job is not proof that it is gone; only missingJobPolls in a row fail the task.
    if (task.missingPolls >= missingJobPolls()) {
      failTask(task, restartMessage(task, false));
    } else if (errorShowing) {
      task.statusMessage.clear();
      update(task);
    } else {
      save(task);
    }
    return;
  }

  const int previousMissing = task.missingPolls;
  task.missingPolls = 0;
  bool recorded = false;
  if (auto mismatch = checkIdentity(task, *read.job, read.generation, recorded)) {
    failTask(task, *mismatch);
    return;
  }

  if (errorShowing) {
    task.statusMessage.clear();
    update(task);
  } else if (recorded || previousMissing != 0 || previousErrors != 0) {
    // Counters or identity changed: stored without a new lastUpdatedAt (an unchanged task is not written).
    save(task);
  }
  // The job's state comes last, on top of the bookkeeping already stored.
  updateTaskFromJob(ctx, task, *read.job);
}

std::optional<std::string> Poller::checkIdentity(Task& task, const core::Json& job, uint64_t generation,
                                                 bool& recorded) {
  auto [method, started] = jobIdentity(job);
  if (task.identityKnown) {
    // A job that waits to start has no start time yet; it is the same job
    // once it starts, so start times are compared only when both are known.
    bool sameStart = task.jobStarted.empty() || started.empty() || started == task.jobStarted;
    if (method != task.jobMethod || !sameStart) return restartMessage(task, true);
    if (task.jobStarted.empty() && !started.empty()) {
      task.jobStarted = started;
      recorded = true;
    }
    return std::nullopt;
  }
  // The identity was not read at creation. The job found can be taken for the task's own only when the login
  // has not changed since: a new login may mean a restarted middleware that has reused the id.
  if (!task.genKnown || generation != task.sessionGen) return unconfirmedMessage(task);
  if (!methodMatches(task, method)) return restartMessage(task, true);
  task.jobMethod = method;
  task.jobStarted = started;
  task.identityKnown = true;
  recorded = true;
  return std::nullopt;
}

void Poller::pollFailed(Task& task, const core::Error& error) {
  ++task.pollErrors;
  const int threshold = pollErrorPolls();
  // Below the threshold a read error is only counted: a short outage is not worth showing to the user.
  if (task.pollErrors < threshold) {
    save(task);
    return;
  }
  // Redacted, then cut: the text goes into a status message the client reads and into the log.
  std::string text = TruncateText(redact::Text(error.message()), kMaxPollErrorBytes).text;
  // Logged once per threshold's worth of failures, so a long outage does not flood the log.
  if (task.pollErrors % threshold == 0) {
    core::Logf("task {} ({}): could not read {} for {} consecutive polls: {}", task.taskId, task.toolName,
               jobIDText(task), task.pollErrors, text);
  }
  // The task stays working: a failed read says nothing about the job itself.
  task.statusMessage =
      fmt::format("Could not read {} from Velmora for {} consecutive polls (last error: {}); still tracking",
                  jobIDText(task), task.pollErrors, text);
  update(task);
}

void Poller::failTask(Task& task, const std::string& message) {
  task.status = TaskStatus::kFailed;
  task.statusMessage = message;
  core::Logf("task {} ({}): {}", task.taskId, task.toolName, message);
  update(task);
}

void Poller::updateTaskFromJob(const core::Context& ctx, Task& task, const core::Json& job) {
  const std::string* state = textMember(job, "state");
  // A job without a text state cannot be judged; the task stays as it is until a later poll.
  if (state == nullptr) return;
  const bool healthCheck = !task.verifyApp.empty();
  if (healthCheck) task.job = SummarizeJob(job);

  TaskStatus status;
  std::string message;
  if (*state == "FAILED") {
    status = TaskStatus::kFailed;
    const std::string* error = textMember(job, "error");
    // The job's error text comes from the appliance and goes to the client: redacted and bounded.
    message = error != nullptr ? BoundText(*error, kMaxJobTextBytes).text : "Job failed";
  } else if (*state == "SUCCESS") {
    // A successful upgrade is complete only once the app is healthy; verifyApp may keep the task working.
    if (healthCheck) {
      auto outcome = verifyApp(ctx, task);
      status = outcome.status;
      message = std::move(outcome.message);
    } else if (task.outcome) {
      // The tool's hook builds the message and result from the job; both are bounded like a plain result.
      auto outcome = task.outcome(job);
      status = TaskStatus::kCompleted;
      message = BoundText(outcome.message, kMaxJobTextBytes).text;
      setResult(task, BoundResult(outcome.result));
    } else {
      status = TaskStatus::kCompleted;
      message = "Job completed successfully";
      if (auto it = job.find("result"); it != job.end() && !it->is_null()) setResult(task, BoundResult(*it));
    }
  } else if (*state == "ABORTED") {
    status = TaskStatus::kCancelled;
    message = "Job was aborted";
  } else if (*state == "RUNNING" || *state == "WAITING") {
    status = TaskStatus::kWorking;
    message = progressMessage(job);
  } else {
    // Any other state, a new or a passing one, leaves the task as it is.
    return;
  }

  if (status == task.status && message == task.statusMessage) {
    // Keeps the refreshed job summary without a new lastUpdatedAt.
    if (healthCheck) save(task);
    return;
  }
  task.status = status;
  task.statusMessage = std::move(message);
  update(task);
}

Poller::AppRead Poller::appHealth(const core::Context& ctx, const std::string& app) {
  AppRead read;
  std::vector<core::Json> rows;
  // Failures are returned in the read, not thrown: the health check shows them in the task's message and
  // keeps waiting until its time-out.
  try {
    if (client_ == nullptr) throw core::Error("no middleware client");
    rows = decodeObjects(client_->Call(ctx, "app.query", equalsFilter("name", app)));
  } catch (const core::Error& e) {
    read.error = e;
    return read;
  }
  if (rows.empty()) {
    // A sentinel cause, so the job summary can say that the app is no longer listed.
    read.error = core::Error(fmt::format("app {} {}", app, ErrAppNotFound.message()), ErrAppNotFound);
    return read;
  }
  const core::Json& row = rows.front();
  AppHealthState& s = read.state;
  if (const auto* state = textMember(row, "state")) s.state = *state;
  if (const auto* version = textMember(row, "human_version")) s.humanVersion = *version;
  auto workloads = row.find("active_workloads");
  if (workloads != row.end() && workloads->is_object()) {
    auto details = workloads->find("container_details");
    if (details != workloads->end() && details->is_array()) {
      for (const auto& c : *details) {
        if (!c.is_object()) continue;
        const std::string* cstate = textMember(c, "state");
        // Only crashed and starting containers are named; no other state keeps the app from being healthy.
        if (cstate == nullptr || (*cstate != "crashed" && *cstate != "starting")) continue;
        const std::string* name = textMember(c, "service_name");
        std::string entry = fmt::format("{} ({})", name != nullptr && !name->empty() ? *name : "container", *cstate);
        (*cstate == "crashed" ? s.crashed : s.starting).push_back(std::move(entry));
      }
    }
  }
  s.row = row;
  // A row without a state cannot be judged healthy: a failed read, though the row stays for the summary.
  if (s.state.empty()) read.error = core::Error(fmt::format("app {} reported no state", app));
  return read;
}

Poller::Outcome Poller::verifyApp(const core::Context& ctx, Task& task) {
  const Time now = clock_();
  // The wait is measured on the injected clock from the first check, the poll that saw the job succeed.
  if (!task.verifyStartedAt) task.verifyStartedAt = now;
  const Nanoseconds waited = now - *task.verifyStartedAt;
  AppRead read = appHealth(ctx, task.verifyApp);
  refreshJobApp(task, read.error, read.state);
  const AppHealthState& s = read.state;
  const std::string& app = task.verifyApp;

  if (!read.error && s.state == "RUNNING" && s.crashed.empty() && s.starting.empty()) {
    std::string message = fmt::format("Upgrade completed; app {} is RUNNING", app);
    if (!s.humanVersion.empty()) message += " (version " + s.humanVersion + ")";
    return {TaskStatus::kCompleted, message};
  }
  std::string current;
  if (read.error) {
    current = s.state.empty() ? "unknown" : s.state;
  } else if (s.state == "RUNNING") {
    current = "RUNNING with containers not healthy: " + joinEntries(s.crashed, s.starting);
  } else {
    current = s.state;
  }
  // Until the wait ends, a read error or an unhealthy state only keeps the task working: an app needs a moment
  // to come up after its upgrade job ends.
  if (waited < task.verifyTimeout) {
    return {TaskStatus::kWorking,
            fmt::format("Upgrade job finished; waiting for app {} to be RUNNING (currently {})", app, current)};
  }
  if (read.error) {
    return {TaskStatus::kFailed, "upgrade job finished but app state could not be verified: " + read.error->message()};
  }
  // Still coming up when the wait ends (deploying, or running with containers still starting and none
  // crashed) is told apart from a failed upgrade, with the setting to raise.
  if (s.crashed.empty() && (s.state == "DEPLOYING" || (s.state == "RUNNING" && !s.starting.empty()))) {
    auto seconds = std::chrono::duration_cast<Seconds>(task.verifyTimeout).count();
    // The tool's own text says what to raise; the common one only where to look.
    const std::string text = task.slowStartText.empty()
                                 ? "upgrade job succeeded, but app {app} was still starting ({state}) when the "
                                   "{seconds}s health wait ended. This is not an upgrade failure: the app may just be "
                                   "slow to start. Check it with " +
                                       std::string(checkTool(task))
                                 : task.slowStartText;
    return {TaskStatus::kFailed, fmt::format(fmt::runtime(text), fmt::arg("app", app), fmt::arg("state", current),
                                             fmt::arg("seconds", seconds))};
  }
  return {TaskStatus::kFailed, "upgrade job finished but app is " + current};
}

void Poller::refreshJobApp(Task& task, const std::optional<core::Error>& error, const AppHealthState& state) {
  if (!task.job) return;
  core::Json m = *task.job;
  // Without a live read the app part stays as the job's result had it, and says where it comes from; the time
  // of an earlier check would now mislead, so it goes.
  if (error || !state.row) {
    m.erase("app_checked_at");
    if (m.contains("app")) {
      m["app_source"] = error && core::Is(*error, ErrAppNotFound) ? "job result (app.query no longer lists the app)"
                                                                  : "job result (the live app state could not be read)";
    }
  } else {
    m["app"] = SummarizeApp(*state.row);
    m["app_source"] = "app.query";
    m["app_checked_at"] = FormatUtcSeconds(clock_());
  }
  // Fitted again: the live app record can be larger than the one from the job.
  task.job = FitJobSummary(m);
}

void Poller::update(Task& task) {
  try {
    store_.Update(task);
  } catch (const core::Error&) {
    // The task finished meanwhile (time-out) or is gone; the store's state stands.
  }
}

void Poller::save(const Task& task) {
  try {
    store_.Save(task);
  } catch (const core::Error&) {
    // As in update.
  }
}

}  // namespace tasks
