// The poller against the simulated appliance, over the real middleware client.
#include <gtest/gtest.h>

#include <memory>

#include "fakes.h"
#include "redact/redact.h"
#include "sim/appliance.h"
#include "tasks/manager.h"
#include "velmora/client.h"

namespace tasks {
namespace {

using namespace std::chrono_literals;

// Each test gets its own running simulator, a client connected to it and a manager on top. No fake
// clock is involved: the tests call poll() themselves, so the outcome depends on the number of
// passes and not on waiting.
class SimPollerTest : public ::testing::Test {
 protected:
  SimPollerTest() {
    // The simulator must run before the client is built, because its address and CA file are
    // passed to the constructor.
    sim_.Start();
    client_ = velmora::Client::NewClientWithOptions(
        sim_.Url(), sim::Options{}.apiKey, velmora::NewTLSConfig(false, sim_.CaFile()), sim::Options{}.user, "");
    manager_ = std::make_unique<Manager>(client_.get(), PollerConfig{5s, 60s});
  }
  ~SimPollerTest() override {
    // The manager holds a plain pointer to the client, so it has to go first, then the client, and
    // the simulator last, while nobody is connected to it any more.
    manager_.reset();
    client_.reset();
    sim_.Stop();
  }

  Task create(const std::string& tool, int64_t job, const std::string& method, std::vector<TaskOption> more = {}) {
    // The job facts go to the front of the options and the expected method to the end, so a test's
    // own options are applied between them and can override the facts.
    more.insert(more.begin(), testing::giveJobFacts);
    more.push_back(WithExpectedMethod(method));
    return manager_->CreateJobTask(core::Context::Background(), tool, core::Json::object(), job, 1h, more);
  }
  void poll() { manager_->JobPoller().pollAllTasksSafely(core::Context::Background()); }
  Task get(const Task& t) { return manager_->Get(t.taskId); }

  sim::Appliance sim_;
  std::unique_ptr<velmora::Client> client_;
  std::unique_ptr<Manager> manager_;
};

TEST_F(SimPollerTest, JobsRunAndEndInEveryState) {
  const std::string failure = "[EFAULT] image pull failed: password=Sup3r-Secret-Value";
  // A job moves one step along its script each time it is read, and creating the task is the first
  // read. The scrub therefore shows 10 at creation, 55.5 at the first poll and success at the
  // second.
  int64_t scrub = sim_.AddJob(
      sim::Script("pool.scrub.scrub", {"tank"},
                  {sim::Running(10, "Scrubbing tank"), sim::Running(55.5), sim::Succeeded({{"errors", 0}})}));
  // With two steps, these jobs are running at creation and have ended by the first poll.
  int64_t start = sim_.AddJob(sim::Script("app.start", {"web"}, {sim::Running(0), sim::Failed(failure)}));
  int64_t download = sim_.AddJob(sim::Script("update.download", {}, {sim::Running(1), sim::Aborted()}));
  Task s = create("run_scrub", scrub, "pool.scrub.scrub");
  Task f = create("start_app", start, "app.start");
  Task d = create("download_update", download, "update.download");

  poll();
  EXPECT_EQ(get(s).status, TaskStatus::kWorking);
  EXPECT_EQ(get(s).statusMessage, "Progress: 55.5%");
  EXPECT_EQ(get(f).status, TaskStatus::kFailed);
  EXPECT_EQ(get(f).statusMessage, redact::Text(failure));
  EXPECT_EQ(get(f).statusMessage.find("Sup3r-Secret-Value"), std::string::npos);
  EXPECT_EQ(get(d).status, TaskStatus::kCancelled);
  EXPECT_EQ(get(d).statusMessage, "Job was aborted");

  // Just the scrub is still open in this pass, as the other two tasks ended in the one before.
  poll();
  EXPECT_EQ(get(s).status, TaskStatus::kCompleted);
  EXPECT_EQ(get(s).statusMessage, "Job completed successfully");
  EXPECT_EQ(get(s).result, core::Parse(R"({"errors":0})"));
}

TEST_F(SimPollerTest, ReplacedOrVanishedJobFailsTheTask) {
  int64_t stop = sim_.AddJob(sim::Script("app.stop", {"web"}, {sim::Running(5)}));
  int64_t del = sim_.AddJob(sim::Script("app.delete", {"db"}, {sim::Running(5)}));
  Task replaced = create("stop_app", stop, "app.stop");
  Task vanished = create("delete_app", del, "app.delete");
  sim_.ReplaceJob(stop, sim::Script("app.stop", {"web"}, {sim::Running(5)}));  // same method, new start
  sim_.RemoveJob(del);

  // The replaced job is recognised by its new start time in a single pass. The removed one must be
  // missing three times in a row, so its task is still working after the second pass and fails in
  // the third.
  poll();
  EXPECT_EQ(get(replaced).status, TaskStatus::kFailed);
  EXPECT_EQ(get(replaced).statusMessage,
            "job " + std::to_string(stop) +
                " on Velmora is now a different job (the system or its middleware restarted), so the outcome of "
                "this operation is unknown; check the state with query_apps");
  poll();
  EXPECT_EQ(get(vanished).status, TaskStatus::kWorking);
  poll();
  EXPECT_EQ(get(vanished).status, TaskStatus::kFailed);
  EXPECT_EQ(get(vanished).statusMessage,
            "job " + std::to_string(del) +
                " no longer exists on Velmora (the system or its middleware restarted), so the outcome of this "
                "operation is unknown; check the state with query_apps");
}

TEST_F(SimPollerTest, UpgradeEndsWhenTheAppIsHealthy) {
  sim::App app;
  app.name = "web";
  app.state = "DEPLOYING";
  app.humanVersion = "2.0.1";
  app.containers = {sim::AppContainer{"web", "starting"}};
  sim_.SetApp(app);
  // Creation uses up the running step, so the first poll already finds the upgrade job finished.
  int64_t job = sim_.AddJob(sim::Script("app.upgrade", {"web"}, {sim::Running(50), sim::Succeeded()}));
  // With the health check, success of the job does not complete the task. It goes on working until
  // the app is RUNNING, for which it is given 60 seconds.
  Task t = create("upgrade_app", job, "app.upgrade", {WithAppHealthCheck("web", 60s)});

  poll();
  EXPECT_EQ(get(t).statusMessage, "Upgrade job finished; waiting for app web to be RUNNING (currently DEPLOYING)");
  // While waiting, the stored job record carries app_source, which names app.query.
  EXPECT_EQ((*get(t).job)["app_source"], "app.query");

  app.state = "RUNNING";
  app.containers = {sim::AppContainer{"web", "running"}};
  sim_.SetApp(app);
  poll();
  // The job finished a pass earlier; what completes the task now is the state of the app, and the
  // version in the message is the app's humanVersion.
  EXPECT_EQ(get(t).status, TaskStatus::kCompleted);
  EXPECT_EQ(get(t).statusMessage, "Upgrade completed; app web is RUNNING (version 2.0.1)");
}

}  // namespace
}  // namespace tasks
