// leave_directory_service through CallTool against the simulated
// appliance: its payload and precondition refusals, the preview and its
// confirmation facts, and a confirmed leave that sends the password once
// and shows it nowhere, debug logging on.
#include <gtest/gtest.h>

#include "families/sharing/directory_payloads.h"
#include "sharing_fixture.h"
#include "support/error_of.h"

namespace sharingtest {
namespace {

// Distinctive on purpose: the leak checks below are plain substring searches for this text, so a
// short or common word could match by accident.
const std::string kPassword = "Leave-Pa55-Only-Here";

// Builds the whole arguments object of the tool, not just its inner credential. The leave payload
// has the same shape, so tests use it both as input and as the expected payload; a change here
// moves both sides.
Json credential(std::string password = kPassword) {
  return {
      {"credential", {{"credential_type", "KERBEROS_USER"}, {"username", "Administrator"}, {"password", password}}}};
}

// Calls the payload builder directly, with no service state involved. The first two cases carry
// two faults each to pin the order: a non-object credential is reported before the unknown
// "server" because its key sorts first, while a credential that is an object but lacks username
// and password yields to "server", since its own members are checked after the top level.
TEST(LeavePayload, RefusalsInOrder) {
  struct Case {
    Json args;
    std::string refusal;
  } cases[] = {
      // Members in ascending key order, then the required ones.
      {{{"server", "x"}, {"credential", 1}}, "arguments.credential must be an object"},
      {{{"server", "x"}, {"credential", {{"credential_type", "KERBEROS_USER"}}}},
       "unknown field \"server\" in arguments; allowed fields: credential"},
      {{{"dry_run", true}}, "credential is required in arguments"},
      {{{"credential", {{"credential_type", "KERBEROS_PRINCIPAL"}, {"principal", "p"}}}},
       "credential.credential_type is required and must be KERBEROS_USER, the only credential directoryservices.leave "
       "accepts"},
      {{{"credential", {{"credential_type", "KERBEROS_USER"}, {"username", "a"}, {"password", "p"}, {"binddn", "d"}}}},
       "unknown field \"binddn\" in credential (KERBEROS_USER); allowed fields: credential_type, password, username"},
      {{{"credential", {{"credential_type", "KERBEROS_USER"}, {"username", ""}, {"password", "p"}}}},
       "credential (KERBEROS_USER).username must be a non-empty string"},
      {{{"credential", {{"credential_type", "KERBEROS_USER"}, {"username", "a"}}}},
       "password is required in credential (KERBEROS_USER)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args.dump());
    EXPECT_EQ(testsupport::errorOf([&] { tools::buildDirectoryServiceLeavePayload(c.args); }, "accepted"), c.refusal);
  }
  // dry_run is accepted at the top level but steers the tool only: the payload must come out equal
  // to the arguments without it.
  Json args = credential();
  args["dry_run"] = true;
  EXPECT_TRUE(SameJson(tools::buildDirectoryServiceLeavePayload(args), credential()));
}

// The redaction marker is refused both as the whole password and inside a longer one,
// "x[REDACTED]y". The remaining cases send a valid credential, so their refusals come from the
// configured service.
TEST_F(SharingTools, LeaveIsRefusedWhereItCannotRun) {
  struct Case {
    sim::DirectoryService service;
    Json args;
    std::string refusal;
  } cases[] = {
      {sim::ActiveDirectoryJoined(), credential("[REDACTED]"),
       "credential.password is or contains the redaction marker [REDACTED]; leave_directory_service has no stored "
       "credential to keep, so send the real password"},
      {sim::ActiveDirectoryJoined(), credential("x[REDACTED]y"),
       "credential.password is or contains the redaction marker [REDACTED]; leave_directory_service has no stored "
       "credential to keep, so send the real password"},
      {sim::LdapWithBindCredentials(), credential(),
       "LDAP does not support leave operations (only ACTIVEDIRECTORY and IPA do); use configure_directory_service "
       "with enable=false to disable it"},
      {[] {
         sim::DirectoryService ds = sim::ActiveDirectoryJoined();
         // Only the status is overwritten; the service stays configured, which is why the refusal
         // still names ACTIVEDIRECTORY instead of saying that nothing is configured.
         ds.status["status"] = "DISABLED";
         return ds;
       }(),
       credential(), "ACTIVEDIRECTORY is configured but not enabled"},
      {sim::NoDirectoryService(), credential(), "no directory service is currently configured"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.refusal);
    // All cases share one fixture, so each must install its own service before the call or it
    // would run against the state of the case before.
    sharing_->directory.Use(c.service);
    EXPECT_EQ(planRefusal("leave_directory_service", c.args), c.refusal);
  }
  EXPECT_TRUE(sim_.RequestsFor("directoryservices.leave").empty());
}

TEST_F(SharingTools, LeavePreviewAndConfirmedLeave) {
  familytest::LogRecord log;
  // Recording and debug logging start before the first tool call, so the preview, the unconfirmed
  // call and the confirmed leave all fall within the log searched at the end.
  log.recordLog();
  velmora::Client::SetDebugLogging(true);

  sharing_->directory.Use(sim::IpaJoined());
  sim::DirectoryService faulted = sim::IpaJoined();
  // A faulted service can still be left, unlike a disabled one. It also separates two flags of the
  // preview's current_state: enabled stays true while healthy becomes false.
  faulted.status["status"] = "FAULTED";
  sharing_->directory.Use(faulted);
  Json dry = credential();
  dry["dry_run"] = true;
  // The raw reply is kept next to its parsed form because the password search at the end runs over
  // the text, which covers every field at once.
  const std::string previewText = call("leave_directory_service", dry);
  Json preview = core::Parse(previewText);
  EXPECT_EQ(preview["confirm_summary"]["headline"], "Leave a directory service");
  EXPECT_EQ(preview["confirm_summary"]["facts"],
            Json({"service_type: \"IPA\"", "enabled: true", "status: \"FAULTED\""}));
  EXPECT_EQ(preview["warnings"],
            Json({"System will leave the IPA domain/server", "Domain users will no longer be able to authenticate",
                  "Shares with domain ACLs may become inaccessible",
                  "This operation cannot be undone automatically - rejoin will be required",
                  "The KERBEROS_USER credential for \"Administrator\" is sent to directoryservices.leave; the password "
                  "is masked in this preview"}));
  EXPECT_EQ(preview["planned_actions"][0]["details"]["payload"]["credential"]["password"], "[REDACTED]");
  EXPECT_EQ(preview["planned_actions"][0]["details"]["payload"]["credential"]["username"], "Administrator");
  EXPECT_EQ(preview["planned_actions"][1]["description"],
            "Velmora then resets its local IPA configuration and disables the service");
  EXPECT_EQ(preview["current_state"], Json({{"directory_type", "IPA"}, {"enabled", true}, {"healthy", false}}));

  // Without a token: a preview and a token, nothing sent.
  const std::string askedText = call("leave_directory_service", credential());
  Json asked = core::Parse(askedText);
  // Fatal on failure, because the confirmed call below has nothing to send without a token.
  ASSERT_TRUE(asked["confirmation_token"].is_string()) << askedText;
  EXPECT_TRUE(sim_.RequestsFor("directoryservices.leave").empty());
  Json confirmed = credential();
  // The confirmed call repeats the full arguments, password included, and adds the token. The
  // request check below shows that the token itself is not forwarded.
  confirmed["confirmation_token"] = asked["confirmation_token"];
  const std::string replyText = call("leave_directory_service", confirmed);
  Json reply = core::Parse(replyText);
  EXPECT_EQ(reply["status"], "submitted");
  EXPECT_EQ(reply["directory_type"], "IPA");
  EXPECT_EQ(reply["message"], "Leaving IPA was submitted to Velmora; track the task for the result.");
  ASSERT_TRUE(reply["task_id"].is_string()) << replyText;
  // The password goes to the middleware once, as given.
  const std::vector<sim::Request> sent = sim_.RequestsFor("directoryservices.leave");
  // Must stop the test on a mismatch, since sent[0] is read next.
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_TRUE(SameJson(sent[0].params, Json::array({credential()})));
  const tasks::Task task = manager_->Get(reply["task_id"].get<std::string>());
  EXPECT_EQ(task.jobId, reply["job_id"].get<int64_t>());
  EXPECT_EQ(task.expectedMethod, "directoryservices.leave");
  EXPECT_EQ(task.checkTool, "get_directory_service_status");
  // The stored task holds a masked copy of the arguments, although the request checked above
  // carried the real password.
  EXPECT_EQ(task.arguments["credential"]["password"], "[REDACTED]");
  EXPECT_EQ(callJson("get_directory_service_status")["message"], "No directory service configured");

  velmora::Client::SetDebugLogging(false);
  log.stopRecording();
  // Runs after recording has stopped, so this reply is checked through its text and not through
  // the log.
  const std::string taskText = call("tasks_get", {{"task_id", reply["task_id"]}});
  for (const std::string& text : {previewText, askedText, replyText, task.arguments.dump(), taskText}) {
    EXPECT_EQ(text.find(kPassword), std::string::npos) << text;
  }
  const std::vector<std::string> logLines = log.logLines();
  // Without any recorded line the loop below would pass having checked nothing.
  EXPECT_FALSE(logLines.empty());
  for (const std::string& line : logLines) EXPECT_EQ(line.find(kPassword), std::string::npos) << line;
}

TEST_F(SharingTools, FailedLeaveNamesTheServiceAndStartsNoTask) {
  sharing_->directory.Use(sim::IpaJoined());
  // Installed before the token is requested; the unconfirmed call still succeeds because it does
  // not reach this method, so only the confirmed call meets the error.
  sim_.SetHandler("directoryservices.leave",
                  [](const Json&, uint64_t) -> Json { throw sim::MethodError(22, "leave refused"); });
  Json args = credential();
  args["confirmation_token"] = callJson("leave_directory_service", credential())["confirmation_token"];
  const std::string text = refusal("leave_directory_service", args);
  // The reply has to carry both parts: a prefix naming the service being left and the text the
  // method threw.
  EXPECT_TRUE(text.starts_with("failed to leave IPA: ")) << text;
  EXPECT_NE(text.find("leave refused"), std::string::npos) << text;
  EXPECT_EQ(manager_->List("", 50).tasks.size(), 0u);
}

TEST_F(SharingTools, LeaveElicitationPromptHidesThePassword) {
  mcp::Elicitation form;
  form.supportsForm = true;
  const mcp::ElicitResult asked =
      registry_->CallToolElicit(core::Context::Background(), "leave_directory_service", credential(), form);
  // Has to be fatal, as the prompt is dereferenced on the next line.
  ASSERT_TRUE(asked.prompt.has_value());
  const std::string prompt = asked.prompt->message;
  EXPECT_NE(prompt.find("Leave a directory service"), std::string::npos) << prompt;
  EXPECT_EQ(prompt.find(kPassword), std::string::npos) << prompt;
  // Asking for confirmation must not start the leave: at this point only the prompt exists.
  EXPECT_TRUE(sim_.RequestsFor("directoryservices.leave").empty());
}

}  // namespace
}  // namespace sharingtest
