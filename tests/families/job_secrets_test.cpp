// A secret that a changing call sent, repeated by the appliance's record of
// the job it started: no reader of job records shows it, whichever tool
// reads the job, and no debug log line does.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "families/family_fixture.h"
#include "families/register.h"
#include "sim/appliance.h"
#include "velmora/client.h"

namespace familytest {
namespace {

using core::Json;

constexpr const char* kSecret = "Fr3sh-Adm1n-Pa55";

class JobSecrets : public FamilyTools, public LogRecord {
 protected:
  JobSecrets() {
    families::registerTools(*registry_);
    ready();
  }
  ~JobSecrets() override {
    velmora::Client::SetDebugLogging(false);
    stopRecording();
  }

  // update_app of mediaserver sending kSecret as its admin password,
  // confirmed; the reply names the job and its task.
  Json updateWithSecret() {
    Json values = {{"mediaserver", {{"admin", {{"username", "admin"}, {"password", kSecret}}}}}};
    Json args = {{"app_name", "mediaserver"}, {"values", values}};
    const Json preview = callJson("update_app", args);
    args["confirmation_token"] = preview["confirmation_token"];
    return callJson("update_app", args);
  }
};

// Each row puts the secret into one free-text part of the job record, in
// one of the forms an appliance may echo it.
TEST_F(JobSecrets, NoReaderOfTheJobRecordShowsTheSecret) {
  const std::string upper = "FR3SH-ADM1N-PA55";
  struct Case {
    std::string name;
    sim::JobStep step;
  };
  const std::vector<Case> cases = {
      {"error", sim::Failed("bind as admin/" + std::string(kSecret) + " failed")},
      {"exception", sim::Failed("update failed", "Traceback: ValueError('password " + upper + " rejected')")},
      {"progress", sim::Running(40, "checking {\"password\": \"" + std::string(kSecret) + "\"}")},
      {"result", sim::Succeeded(Json{{"log", "applied password=" + std::string(kSecret)}, {"count", 1}})},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Json reply = updateWithSecret();
    ASSERT_TRUE(reply.contains("job_id")) << reply.dump();
    const int64_t jobId = reply["job_id"].get<int64_t>();
    const Json sent = sim_.JobObject(jobId).value()["arguments"];
    sim_.ReplaceJob(jobId, sim::Script("app.update", sent, {c.step}));
    ASSERT_NE(sim_.JobObject(jobId).value().dump().find(c.name == "exception" ? upper : kSecret), std::string::npos);

    velmora::Client::SetDebugLogging(true);
    recordLog();
    manager_->JobPoller().pollAllTasksSafely(core::Context::Background());
    std::vector<std::string> shown = {
        call("tasks_get", {{"task_id", reply["task_id"]}}),
        call("tasks_list"),
        call("query_jobs", {{"limit", 100}}),
        call("system_health"),
    };
    stopRecording();
    velmora::Client::SetDebugLogging(false);
    for (const std::string& line : logLines()) shown.push_back(line);
    // The job was read and its record logged: the check below looks at real echoes.
    EXPECT_NE(shown[2].find(std::to_string(jobId)), std::string::npos);
    for (const std::string& text : shown) {
      for (const std::string& form : {std::string(kSecret), upper}) {
        EXPECT_EQ(text.find(form), std::string::npos) << text;
      }
    }
  }
}

// Once its task is gone the secret is no longer looked for: what stays held
// is bounded by the tasks that are still stored.
TEST_F(JobSecrets, TheSecretIsHeldWhileItsTaskIsStored) {
  const Json reply = updateWithSecret();
  const int64_t jobId = reply["job_id"].get<int64_t>();
  sim_.ReplaceJob(jobId, sim::Script("app.update", Json::array(), {sim::Failed(std::string("bad ") + kSecret)}));
  EXPECT_EQ(call("query_jobs", {{"limit", 100}}).find(kSecret), std::string::npos);
  client_->ReleaseSecrets(reply["task_id"].get<std::string>());
  EXPECT_NE(call("query_jobs", {{"limit", 100}}).find(kSecret), std::string::npos);
}

}  // namespace
}  // namespace familytest
