#include "tasks/manager.h"

#include <fmt/format.h>
#include <openssl/rand.h>

#include <stdexcept>

#include "internal/core/log.h"
#include "internal/safego/safego.h"
#include "redact/redact.h"
#include "tasks/messages.h"

namespace tasks {

TaskOption WithExpectedMethod(std::string method) {
  return [method = std::move(method)](Task& task) { task.expectedMethod = method; };
}

TaskOption WithAppHealthCheck(std::string app, Nanoseconds timeout) {
  return [app = std::move(app), timeout](Task& task) {
    task.verifyApp = app;
    task.verifyTimeout = timeout;
  };
}

TaskOption WithStateCheck(std::string checkTool, std::string restartText, std::string slowStartText) {
  return [checkTool = std::move(checkTool), restartText = std::move(restartText),
          slowStartText = std::move(slowStartText)](Task& task) {
    task.checkTool = checkTool;
    task.restartText = restartText;
    task.slowStartText = slowStartText;
  };
}

TaskOption WithJobOutcome(JobOutcome outcome) {
  return [outcome = std::move(outcome)](Task& task) { task.outcome = outcome; };
}

TaskOption WithSecrets(std::vector<std::string> secrets) {
  return [secrets = std::move(secrets)](Task& task) {
    task.secrets.insert(task.secrets.end(), secrets.begin(), secrets.end());
  };
}

std::string NewTaskID() {
  unsigned char b[16];
  // OpenSSL's generator, already linked for TLS, needs no seeding and gives ids that cannot be foretold from
  // earlier ones.
  if (RAND_bytes(b, sizeof b) != 1) throw std::runtime_error("random source failed while making a task id");
  b[6] = static_cast<unsigned char>((b[6] & 0x0F) | 0x40);  // version 4
  b[8] = static_cast<unsigned char>((b[8] & 0x3F) | 0x80);  // RFC 4122 variant
  std::string id;
  id.reserve(36);
  for (int i = 0; i < 16; ++i) {
    // Dashes before bytes 4, 6, 8 and 10 give the 8-4-4-4-12 form.
    if (i == 4 || i == 6 || i == 8 || i == 10) id += '-';
    id += fmt::format("{:02x}", b[i]);
  }
  return id;
}

// The store and the poller share this one clock, so TTLs, time stamps and the health wait agree, also
// under a test's fake clock. store_ is declared before poller_, which holds a reference to it.
Manager::Manager(velmora::Caller* client, PollerConfig config, ManagerHooks hooks)
    : client_(client),
      config_(config),
      clock_(hooks.clock ? std::move(hooks.clock) : SystemClock()),
      cleanExpired_(std::move(hooks.cleanExpired)),
      // A dropped task's secrets are no longer held: nothing shows its job any more.
      store_(clock_,
             [client](const std::string& id) {
               if (client != nullptr) client->ReleaseSecrets(id);
             }),
      poller_(client, store_, config, clock_),
      ctx_(core::Context::Background().WithCancel()) {
  store_.SetRetention(config.retention);
  store_.SetMaxFinished(config.maxFinished);
}

Manager::~Manager() { Shutdown(); }

void Manager::Start() {
  std::lock_guard lock(threadsMu_);
  if (started_) return;
  // started_ stays set after Shutdown, so a later Start does not run the loops on the cancelled context.
  started_ = true;
  pollThread_ = std::thread([this] { poller_.Run(ctx_); });
  cleanupThread_ = std::thread([this] { cleanupLoop(); });
}

void Manager::Shutdown() {
  // Cancelling wakes both loops and ends any middleware call a pass is waiting on, so the joins below are
  // short. A second Shutdown finds the threads already joined.
  ctx_.Cancel();
  std::lock_guard lock(threadsMu_);
  if (pollThread_.joinable()) pollThread_.join();
  if (cleanupThread_.joinable()) cleanupThread_.join();
}

Task Manager::Get(const std::string& id) { return store_.Get(id); }

TaskPage Manager::List(const std::string& cursor, int64_t limit) { return store_.List(cursor, limit); }

Task Manager::CreateJobTask(const core::Context& ctx, const std::string& tool, const core::Json& args, int64_t jobID,
                            Nanoseconds ttl, const std::vector<TaskOption>& options) {
  Task task;
  task.taskId = NewTaskID();
  task.status = TaskStatus::kWorking;
  task.createdAt = clock_();
  task.lastUpdatedAt = clock_();
  // Whole seconds: the task's JSON form and the store's deadline both count TTL in seconds.
  task.ttl = std::chrono::duration_cast<Seconds>(ttl).count();
  task.pollInterval = std::chrono::duration_cast<Seconds>(config_.pollInterval).count();
  task.operationType = kOperationJob;
  task.jobId = jobID;
  task.toolName = tool;
  task.jobsTool = jobsTool_;
  // Nothing reads the arguments back, so no secret among them is kept.
  task.arguments = redact::Value(args);
  // Options run before the identity read, which checks the job against the expected method they may set.
  for (const auto& option : options) option(task);
  // Held before the first read of the job, so no reply or log line about it shows them.
  if (client_ != nullptr && !task.secrets.empty()) client_->HoldSecrets(task.taskId, task.secrets);
  // The identity is read before the task is stored, so no poll meets the task before its identity is known
  // (or known to be unreadable). A task the check has failed is stored all the same, so the task tools can
  // show why.
  if (client_ != nullptr) poller_.recordIdentity(ctx, task);
  try {
    store_.Add(task);
  } catch (const core::Error& e) {
    if (client_ != nullptr) client_->ReleaseSecrets(task.taskId);
    throw core::Wrap("failed to store task", e);
  }
  return task;
}

void Manager::cleanupLoop() {
  // The same schedule as the poll loop: after a slow pass the next follows at once, without a backlog.
  auto next = core::Clock::now() + config_.cleanupInterval;
  while (!ctx_.WaitUntil(next)) {
    cleanOnce();
    next += config_.cleanupInterval;
    if (auto now = core::Clock::now(); next < now) next = now;
  }
}

void Manager::cleanOnce() {
  // A fault in one cleanup pass is logged and the loop goes on: an exception leaving the thread would end
  // the whole process.
  try {
    if (cleanExpired_) {
      cleanExpired_();
    } else {
      store_.CleanExpired();
    }
  } catch (...) {
    core::Logf("task cleanup panicked: {}\n{}", describeFault(), safego::StackTrace());
  }
}

}  // namespace tasks
