// The directory-service read tools and the share notices, through CallTool
// against the simulated appliance.
#include <gtest/gtest.h>

#include "sharing_fixture.h"

namespace sharingtest {
namespace {

// The status replies as the middleware sends them, the record and message
// the tool shows, and the notices a share preview gains.
TEST_F(SharingTools, StatusRecordMessageAndShareNotices) {
  // Each row pairs a raw status reply with the exact record, message and notices it must produce.
  // The rows also fix how odd fields are read: a null type becomes "none", a null status becomes
  // "DISABLED", and a status_msg that is missing, null or a number (5 in the IPA row) becomes an
  // empty string.
  struct Case {
    Json status;
    Json record;
    std::string message;
    std::vector<std::string> notices;
  } cases[] = {
      {{{"type", nullptr}, {"status", nullptr}, {"status_msg", nullptr}},
       {{"type", "none"},
        {"enabled", false},
        {"healthy", false},
        {"status", {{"status", "DISABLED"}, {"status_msg", ""}}}},
       "No directory service configured",
       {}},
      {{{"type", "LDAP"}, {"status", "HEALTHY"}},
       {{"type", "LDAP"},
        {"enabled", true},
        {"healthy", true},
        {"status", {{"status", "HEALTHY"}, {"status_msg", ""}}}},
       "LDAP is enabled and healthy",
       {"NOTICE: LDAP is enabled - ensure POSIX attributes are configured for LDAP users"}},
      {{{"type", "IPA"}, {"status", "JOINING"}, {"status_msg", 5}},
       {{"type", "IPA"},
        {"enabled", true},
        {"healthy", false},
        {"status", {{"status", "JOINING"}, {"status_msg", ""}}}},
       "IPA is enabled but not healthy",
       {"NOTICE: IPA is enabled but not healthy - users may not authenticate properly",
        "NOTICE: IPA is enabled - ensure permissions are configured for IPA users/groups"}},
      {sim::ActiveDirectoryFaulted().status,
       {{"type", "ACTIVEDIRECTORY"},
        {"enabled", true},
        {"healthy", false},
        {"status", {{"status", "FAULTED"}, {"status_msg", "Domain controller dc1.corp.example.com is unreachable"}}}},
       "ACTIVEDIRECTORY is enabled but not healthy",
       {"NOTICE: ACTIVEDIRECTORY is enabled but not healthy - users may not authenticate properly",
        "NOTICE: Active Directory is enabled - ensure ACLs are configured for domain users/groups"}},
      // A stored service that is switched off is not called enabled, and
      // gives no notice.
      {{{"type", "ACTIVEDIRECTORY"}, {"status", "DISABLED"}, {"status_msg", ""}},
       {{"type", "ACTIVEDIRECTORY"},
        {"enabled", false},
        {"healthy", false},
        {"status", {{"status", "DISABLED"}, {"status_msg", ""}}}},
       "ACTIVEDIRECTORY is configured but disabled",
       {}},
  };
  // In these rows JOINING and FAULTED count as enabled but not healthy, and give two notices:
  // first the one about health, then the one for the service type. HEALTHY gives just the second.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.status.dump());
    sim_.SetFixture("directoryservices.status", c.status);
    const std::string text = call("get_directory_service_status");
    Json want = {{"directory_service", c.record}, {"message", c.message}};
    // The reply is compared as text, not as parsed JSON, so the layout that marshalJSON writes is
    // pinned along with the values.
    EXPECT_EQ(text, tools::marshalJSON(want));

    // browsable false and no readonly: the notices are the only warnings.
    Json preview =
        callJson("create_smb_share", {{"name", "n"}, {"path", "/mnt/tank/n"}, {"browsable", false}, {"dry_run", true}});
    // With no notices the expected value is null, not an empty array. Indexing a non-const Json
    // with a missing key also yields null, so a preview without a warnings field passes too.
    EXPECT_EQ(preview["warnings"], c.notices.empty() ? Json() : Json(c.notices));
  }
}

TEST_F(SharingTools, StatusFailuresAndNoticesThatNeverFail) {
  // A reply of the wrong shape and a call that fails are told apart by their prefix, "failed to
  // parse" against "failed to query".
  sim_.SetFixture("directoryservices.status", "up");
  EXPECT_EQ(refusal("get_directory_service_status"), "failed to parse status: reply is a string, not an object");
  sim_.RemoveMethod("directoryservices.status");
  EXPECT_TRUE(
      refusal("get_directory_service_status").starts_with("failed to query directory service status: API error"));
  // This tool depends on the status as well, so a failed status call ends it with the status error
  // even though the config could still be read.
  EXPECT_TRUE(refusal("query_directory_services").starts_with("failed to query directory service status: "));
  // The share preview goes on without notices.
  Json preview =
      callJson("create_nfs_share", {{"path", "/mnt/tank/n"}, {"ro", true}, {"hosts", {"a"}}, {"dry_run", true}});
  // The status method is still removed at this point. A read-only share with a host list earns no
  // warning about open or read-write access, so the root_squash line has to stand alone and a
  // leaked status error would show as an extra entry.
  EXPECT_EQ(preview["warnings"], Json({"Root clients are squashed to nobody (root_squash)"}));
}

TEST_F(SharingTools, QueryDirectoryServicesMasksTopLevelSecrets) {
  sim::DirectoryService ds = sim::LdapWithBindCredentials();
  // The three values cover the edges of masking: an empty string and a null are left out of the
  // reply, while the number 42 is masked, so a secret does not have to be a string to be hidden.
  ds.config["bindpw"] = "";
  ds.config["secret"] = nullptr;
  ds.config["password"] = 42;
  sharing_->directory.Use(ds);
  Json reply = callJson("query_directory_services");
  EXPECT_EQ(reply["current_service"], "LDAP");
  EXPECT_EQ(reply["enabled"], true);
  EXPECT_EQ(reply["healthy"], true);
  EXPECT_EQ(reply["status"], Json({{"status", "HEALTHY"}, {"status_msg", ""}}));
  const Json& config = reply["configuration"];
  EXPECT_FALSE(config.contains("bindpw"));
  EXPECT_FALSE(config.contains("secret"));
  EXPECT_EQ(config["password"], "***MASKED***");
  EXPECT_EQ(config["configuration"]["basedn"], "dc=example,dc=org");  // everything else as stored

  // The status still answers, so the call gets past that step and fails on the config.
  sim_.SetFixture("directoryservices.config", Json::array());
  EXPECT_EQ(refusal("query_directory_services"), "failed to parse config: reply is a list, not an object");
  sim_.RemoveMethod("directoryservices.config");
  EXPECT_TRUE(refusal("query_directory_services").starts_with("failed to query directory service config: "));
}

TEST_F(SharingTools, CertificatesShowOnlyTheirIdentity) {
  Json reply = callJson("list_directory_certificates");
  EXPECT_EQ(reply["count"], 2);
  // The whole object is compared, so a sixth field in the row would fail the test just as a
  // missing one would.
  EXPECT_EQ(reply["certificates"][1], Json({{"from", "Tue Mar  4 08:00:00 2025"},
                                            {"id", 4},
                                            {"issuer", "Corp Issuing CA"},
                                            {"name", "ldap-client"},
                                            {"until", "Thu Mar  4 08:00:00 2027"}}));
  // The query goes out without filters or a select list, so the rows are not narrowed by the
  // request; the tool itself has to limit what it shows.
  EXPECT_EQ(sim_.RequestsFor("certificate.query").back().params, Json::array());

  // A row with badly typed fields is still listed: the id 7.9 is cut to 7, the number in "from"
  // reads as an empty string, and so do the absent issuer and until.
  sim_.SetFixture("certificate.query", Json::parse(R"([{"id": 7.9, "name": "c", "from": 3}])"));
  EXPECT_EQ(callJson("list_directory_certificates")["certificates"],
            Json::parse(R"([{"from": "", "id": 7, "issuer": "", "name": "c", "until": ""}])"));
  // A null reply counts as an empty list, and the certificates field is then still an array. An
  // object, below, is refused instead.
  for (const Json& empty : {Json::array(), Json()}) {
    sim_.SetFixture("certificate.query", empty);
    EXPECT_EQ(callJson("list_directory_certificates"), Json({{"certificates", Json::array()}, {"count", 0}}));
  }
  sim_.SetFixture("certificate.query", Json::object());
  EXPECT_EQ(refusal("list_directory_certificates"),
            "failed to parse certificates: reply is an object, not a list of objects");
}

TEST_F(SharingTools, RefreshDirectoryCache) {
  sharing_->directory.Use(sim::LdapWithBindCredentials());
  Json preview = callJson("refresh_directory_cache", {{"dry_run", true}});
  EXPECT_TRUE(SameJson(preview["current_state"], Json({{"type", "LDAP"},
                                                       {"enabled", true},
                                                       {"healthy", true},
                                                       {"status", {{"status", "HEALTHY"}, {"status_msg", ""}}}})));
  EXPECT_TRUE(SameJson(preview["planned_actions"],
                       Json::parse(R"([{"step": 1, "description": "Refresh cached directory users and groups",
      "operation": "refresh", "target": "directoryservices.cache_refresh"}])")));
  EXPECT_EQ(preview["executed"], false);
  // The dry run may read the status to build its preview, but it must not send the refresh.
  EXPECT_EQ(methods(), std::vector<std::string>{"directoryservices.status"});

  // An enabled service that is not healthy is refreshed like a healthy one.
  sharing_->directory.Use(sim::ActiveDirectoryFaulted());
  Json reply = callJson("refresh_directory_cache");
  EXPECT_EQ(sim_.RequestsFor("directoryservices.cache_refresh").at(0).params, Json::array());
  EXPECT_EQ(reply["status"], "submitted");
  EXPECT_EQ(reply["directory_type"], "ACTIVEDIRECTORY");
  EXPECT_EQ(reply["message"], "ACTIVEDIRECTORY cache refresh was submitted to Velmora; track the task for the result.");
  EXPECT_EQ(reply["task_status"], "working");
  EXPECT_EQ(reply["poll_interval"], 5);
  ASSERT_TRUE(reply["job_id"].is_number());
  // The task is looked up by the returned task_id, and its jobId must equal the job_id in the
  // reply; that link is what lets the task follow the right job.
  const tasks::Task task = manager_->Get(reply["task_id"].get<std::string>());
  EXPECT_EQ(task.jobId, reply["job_id"].get<int64_t>());
  EXPECT_EQ(task.toolName, "refresh_directory_cache");
  EXPECT_EQ(task.expectedMethod, "directoryservices.cache_refresh");

  // A string in place of a job number does not fail the call, since the refresh was already sent.
  // The reply carries a warning and no task_id.
  sim_.SetFixture("directoryservices.cache_refresh", "queued");
  Json untracked = callJson("refresh_directory_cache");
  EXPECT_EQ(untracked["warning"],
            "Velmora did not return a job ID, so progress cannot be tracked; check get_directory_service_status.");
  EXPECT_FALSE(untracked.contains("task_id"));
  sim_.RemoveMethod("directoryservices.cache_refresh");
  EXPECT_TRUE(refusal("refresh_directory_cache").starts_with("failed to refresh cache: API error"));

  // Refused before anything is sent, dry runs too.
  sim::DirectoryService ipa = sim::IpaJoined();
  // The type stays IPA while the status says DISABLED, so the refusal can name the service. With
  // no service at all the message is a different one.
  ipa.status["status"] = "DISABLED";
  sharing_->directory.Use(ipa);
  sim_.ClearRequests();
  for (const Json& args : {Json::object(), Json({{"dry_run", true}})}) {
    EXPECT_EQ(refusal("refresh_directory_cache", args), "IPA is not enabled");
  }
  sharing_->directory.Use(sim::NoDirectoryService());
  EXPECT_EQ(refusal("refresh_directory_cache"), "no directory service is configured");
  // Two refused IPA calls and one without a service make three status reads, counted from
  // ClearRequests above. A cache_refresh in the list would break the match.
  EXPECT_EQ(methods(), std::vector<std::string>(3, "directoryservices.status"));
}

TEST_F(SharingTools, ReadToolsTakeNoArguments) {
  for (const char* tool : {"get_directory_service_status", "query_directory_services", "list_directory_certificates"}) {
    const std::string text = refusal(tool, {{"type", "LDAP"}});
    // Only the start and the end of the message are pinned; the wording between them, after
    // "unknown", is free to change.
    EXPECT_TRUE(text.starts_with(std::string("invalid arguments for tool ") + tool + ": unknown")) << text;
    EXPECT_TRUE(text.ends_with("(this tool takes no arguments); nothing was executed")) << text;
  }
  // Arguments are checked before the appliance is contacted, so not even a read is recorded for
  // the three tools.
  EXPECT_TRUE(methods().empty());
}

}  // namespace
}  // namespace sharingtest
