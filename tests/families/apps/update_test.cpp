// update_app through CallTool against the simulated appliance: kept secrets,
// the storage merge, masked previews and facts, confirmation and the exact
// numbers of the call.
#include "families/apps/update.h"

#include <gtest/gtest.h>

#include "apps_fixture.h"
#include "sim/storage.h"

namespace appstest {
namespace {

// Fixture for update_app: config() reads an app's configuration straight from the simulator's
// state, so secrets come back in clear and a test decides which to replace with the marker.
// preview() runs the tool as a dry run. Both hand back values of their own, so editing a result
// leaves the simulator untouched.
class UpdateApp : public AppsTools {
 protected:
  Json config(const std::string& app) {
    for (const sim::App& a : sim_.Apps()) {
      if (a.name == app) return a.config;
    }
    // An app name the simulator does not have gives an empty object instead of a failed test, so
    // the name has to match one of its apps exactly.
    return Json::object();
  }
  Json preview(const Json& args) {
    // The copy keeps dry_run out of the caller's arguments, so a test can pass the same object to
    // preview() and then to a real, confirmed call.
    Json a = args;
    a["dry_run"] = true;
    return callJson("update_app", a);
  }
};

// Follows one update from preview to finished task. The values imitate a client that read the
// masked config, changed TZ and sent the rest back, so the two markers must turn into the stored
// secrets in the call and nowhere else.
TEST_F(UpdateApp, KeepsAMarkedSecretAndSendsTheStoredValue) {
  Json values = config("mediaserver");
  values["TZ"] = "UTC";
  values["mediaserver"]["admin"]["password"] = "[REDACTED]";
  values["mediaserver"]["claim_token"] = "[REDACTED]";
  // With storage left out entirely, the merge must not add it: the sent values are checked below
  // for having no storage key. Completion applies to a storage section that is present but
  // partial, as PartialStorageIsCompletedAndMovesNeedTheFlag shows.
  values.erase("storage");
  const Json args = {{"app_name", "mediaserver"}, {"values", values}};
  const Json plan = preview(args);
  const Json& details = plan["planned_actions"][0]["details"];
  EXPECT_EQ(details["kept_values"], Json::array({"mediaserver.admin.password", "mediaserver.claim_token"}));
  EXPECT_EQ(details["new_values"]["mediaserver"]["admin"]["password"], "[REDACTED]");
  EXPECT_EQ(plan["warnings"],
            Json::array({"App containers will be restarted to apply configuration changes.",
                         "Secret values sent as [REDACTED] are kept at their stored value (not shown) for: "
                         "mediaserver.admin.password, mediaserver.claim_token"}));
  // Only TZ counts as changing. The mediaserver key holds two markers, but each stands for the
  // stored value, so the section is equal to the current one and is listed under the kept values
  // instead.
  EXPECT_EQ(plan["confirm_summary"]["facts"],
            Json::array({"app: \"mediaserver\"", "changing keys: TZ", "TZ: \"Europe/Berlin\" -> \"UTC\"",
                         "kept at stored value (not shown) for: mediaserver.admin.password, mediaserver.claim_token"}));
  // Searching the dump of the whole plan catches the stored password in any field, including ones
  // this test does not name.
  EXPECT_EQ(plan.dump().find("M3dia-Adm1n-Pa55"), std::string::npos);

  const Json reply = confirmed("update_app", args);
  // An assertion that stops the test, because the next line indexes the first recorded call.
  ASSERT_EQ(paramsOf("app.update").size(), 1u);
  const Json sent = paramsOf("app.update")[0];
  EXPECT_EQ(sent[0], "mediaserver");
  // The marker is resolved before the call goes out. Were it sent as it stands, the text
  // [REDACTED] would become the app's password.
  EXPECT_EQ(sent[1]["values"]["mediaserver"]["admin"]["password"], "M3dia-Adm1n-Pa55");
  EXPECT_FALSE(sent[1]["values"].contains("storage"));
  const tasks::Task task = manager_->Get(reply["task_id"]);
  EXPECT_EQ(task.ttl, 1800);
  EXPECT_EQ(task.expectedMethod, "app.update");
  // The task keeps its own record of the arguments. The real password went into the call, so this
  // checks that it did not also end up in that record.
  EXPECT_EQ(task.arguments.dump().find("M3dia-Adm1n-Pa55"), std::string::npos);
  EXPECT_EQ(reply["message"], "App update initiated. Track progress with tasks_get using task_id: " +
                                  reply["task_id"].get<std::string>());
  // The job has to finish before the config is read back; the next line then shows that the new TZ
  // really reached the app.
  EXPECT_EQ(pollUntilDone(task.taskId).status, tasks::TaskStatus::kCompleted);
  EXPECT_EQ(callJson("get_app_config", {{"app_name", "mediaserver"}})["config"]["TZ"], "UTC");
}

// A marker is kept only if a non-empty text is stored at the same path and its entry still names
// the same host. Each case breaks one of these conditions and must be refused with the exact path
// and reason.
TEST_F(UpdateApp, RefusesMarkersThatCannotBeKept) {
  struct Case {
    std::string app;
    // Applied to a fresh copy of the app's config with storage already removed, so one case cannot
    // affect the next and no storage check can answer first.
    std::function<void(Json&)> edit;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"mediaserver", [](Json& v) { v["mediaserver"]["api_key"] = "[REDACTED]"; },
       "values.mediaserver.api_key is the redaction marker [REDACTED], but the current app config has no non-empty "
       "text value at that path to keep; send the real value instead (omitting it may clear it)"},
      {"cloudsuite",
       [](Json& v) {
         // The marker alone could be kept, since a password is stored for this entry. Together
         // with the new host on the next line it would send that password to a server it was not
         // stored for.
         v["cloudsuite"]["mail"][0]["password"] = "[REDACTED]";
         v["cloudsuite"]["mail"][0]["host"] = "mail.attacker.example";
       },
       "values.cloudsuite.mail[0].password is the redaction marker [REDACTED], but its entry cloudsuite.mail[0] "
       "changes its host field, so the stored value belongs to a different entry and is not kept; send the real "
       "value instead, or keep host unchanged"},
      {"mediaserver", [](Json& v) { v["network"]["web_port"] = "[REDACTED]"; },
       "values.network.web_port is the redaction marker [REDACTED], but the current app config has no non-empty text "
       "value at that path to keep; send the real value instead (omitting it may clear it)"},
  };
  // Gives the mail entry a non-empty password, so that its case is refused for the changed host
  // and not for having nothing to keep.
  changeApp(sim_, "cloudsuite", [](sim::App& app) { app.config["cloudsuite"]["mail"][0]["password"] = "Sm7p-Pa55"; });
  for (const Case& c : cases) {
    Json values = config(c.app);
    values.erase("storage");
    c.edit(values);
    EXPECT_EQ(refusal("update_app", {{"app_name", c.app}, {"values", values}, {"dry_run", true}}), c.want);
  }
  EXPECT_TRUE(paramsOf("app.update").empty());
}

// The counterpart of a kept secret: a real new password is a change, so it must appear in the
// facts by its path while its value stays out of the whole plan.
TEST_F(UpdateApp, ChangedSecretsShowNoValue) {
  Json values = config("mediaserver");
  values.erase("storage");
  values["mediaserver"]["admin"]["password"] = "N3w-Pa55-Value";
  const Json plan = preview({{"app_name", "mediaserver"}, {"values", values}});
  const Json facts = plan["confirm_summary"]["facts"];
  // The changing keys are top-level ones: the edit is at mediaserver.admin.password, yet the fact
  // says mediaserver. The full path follows in the next fact.
  EXPECT_EQ(facts[1], "changing keys: mediaserver");
  // The displayed summary passes the text redaction as well.
  EXPECT_TRUE(facts[2].get<std::string>().starts_with("mediaserver.admin.password: ")) << facts[2];
  EXPECT_EQ(plan.dump().find("N3w-Pa55-Value"), std::string::npos);
}

TEST_F(UpdateApp, PartialStorageIsCompletedAndMovesNeedTheFlag) {
  // Read before any update, as the baseline that the completed storage is compared with.
  const Json stored = config("mediaserver")["storage"];
  // Only the config slot, without its acl_enable: the rest comes from the
  // current config.
  Json values = config("mediaserver");
  // Replaces the whole storage object, so slots such as transcode are now absent from the request
  // and must be filled in by the merge.
  values["storage"] = {
      {"config", {{"type", "host_path"}, {"host_path_config", {{"path", "/mnt/tank/apps/mediaserver/config"}}}}}};
  const Json args = {{"app_name", "mediaserver"}, {"values", values}};
  const Json plan = preview(args);
  EXPECT_EQ(plan["planned_actions"][0]["details"]["new_values"]["storage"]["transcode"], sorted(stored["transcode"]));
  EXPECT_EQ(plan["planned_actions"][0]["details"]["new_values"]["storage"]["config"], sorted(stored["config"]));
  // The path sent equals the stored one, so there is no new location to list. The result is an
  // empty array, not the null that a custom app gets when the storage pass is skipped.
  EXPECT_EQ(plan["current_state"]["storage_paths"], Json::array());
  confirmed("update_app", args);
  // The call must carry the full stored storage, with the omitted slots and acl_enable restored;
  // otherwise a partial request would drop them from the app's config.
  EXPECT_EQ(sorted(paramsOf("app.update").at(0)[1]["values"]["storage"]), sorted(stored));

  Json moved = values;
  moved["storage"]["config"]["host_path_config"]["path"] = "/mnt/tank/apps/mediaserver/config2";
  // Without the flag a move is refused even as a dry run, so the caller learns of it before any
  // token is issued.
  EXPECT_EQ(refusal("update_app", {{"app_name", "mediaserver"}, {"values", moved}, {"dry_run", true}}),
            "storage validation failed: changing the type or location of storage slot storage.config from "
            "/mnt/tank/apps/mediaserver/config to /mnt/tank/apps/mediaserver/config2 is blocked because data is not "
            "migrated; pass allow_storage_change: true to proceed");
  // The flag turns the refusal into a warning. It stands at index 1, after the general restart
  // warning.
  const Json allowed = preview({{"app_name", "mediaserver"}, {"values", moved}, {"allow_storage_change", true}});
  EXPECT_EQ(allowed["warnings"][1],
            "storage slot storage.config: changing location from /mnt/tank/apps/mediaserver/config to "
            "/mnt/tank/apps/mediaserver/config2; data is not migrated");
  // The dataset name is the host path without its /mnt/ prefix: /mnt/tank/apps/mediaserver/config2
  // becomes tank/apps/mediaserver/config2.
  EXPECT_EQ(allowed["current_state"]["missing_datasets"], Json::array({"tank/apps/mediaserver/config2"}));
  EXPECT_EQ(allowed["warnings"].back(), "  - tank/apps/mediaserver/config2");
  // The inner, unconfirmed call still issues a token although the dataset is missing; the refusal
  // comes only when that token is used. Both calls carry the same arguments apart from the token.
  const std::string refused =
      refusal("update_app",
              {{"app_name", "mediaserver"},
               {"values", moved},
               {"allow_storage_change", true},
               {"confirmation_token", callJson("update_app", {{"app_name", "mediaserver"},
                                                              {"values", moved},
                                                              {"allow_storage_change", true}})["confirmation_token"]}});
  EXPECT_EQ(refused,
            "datasets must exist before update. Missing:\n  - tank/apps/mediaserver/config2\n\nUse "
            "create_dataset tool first.");
  EXPECT_EQ(paramsOf("app.update").size(), 1u);  // the first, confirmed update only
}

TEST_F(UpdateApp, MovingAHostPathInsideAListIsALocationChange) {
  Json values = config("filesync");
  values["storage"]["data"] = values["storage"]["config"];  // the schema's second slot
  // Entry 1 of the list moves from /mnt/tank/documents while the other entries stay as stored, so
  // the message must name the slot by its index.
  values["storage"]["additional_storage"][1]["host_path_config"]["path"] = "/mnt/tank/shares/docs";
  EXPECT_EQ(refusal("update_app", {{"app_name", "filesync"}, {"values", values}, {"dry_run", true}}),
            "storage validation failed: changing the type or location of storage slot storage.additional_storage[1] "
            "from /mnt/tank/documents to /mnt/tank/shares/docs is blocked because data is not migrated; pass "
            "allow_storage_change: true to proceed");
}

// An SMB slot names its server and share like a CIFS one: a stored password
// sent back as the marker goes only to the share it came from.
TEST_F(UpdateApp, AKeptSmbPasswordStaysWithItsShare) {
  Json values = config("mediaserver");
  values["storage"]["additional_storage"][0]["smb_config"]["password"] = "[REDACTED]";
  const std::string slot = "storage.additional_storage[0]";
  struct Case {
    std::string member, value;
  };
  for (const Case& c : std::vector<Case>{{"server", "203.0.113.9"}, {"share", "elsewhere"}}) {
    Json moved = values;
    moved["storage"]["additional_storage"][0]["smb_config"][c.member] = c.value;
    const std::string from = "smb server=192.168.1.20 share=archive";
    std::string to = from;
    to.replace(to.find(c.member == "server" ? "192.168.1.20" : "archive"), c.member == "server" ? 12 : 7, c.value);
    EXPECT_EQ(refusal("update_app", {{"app_name", "mediaserver"}, {"values", moved}, {"dry_run", true}}),
              "storage validation failed: changing the type or location of storage slot " + slot + " from " + from +
                  " to " + to + " is blocked because data is not migrated; pass allow_storage_change: true to proceed")
        << c.member;
    // Allowing the move does not release the password. The storage check passes now, and the
    // marker is then refused because its slot has changed location.
    EXPECT_EQ(
        refusal("update_app",
                {{"app_name", "mediaserver"}, {"values", moved}, {"allow_storage_change", true}, {"dry_run", true}}),
        "values." + slot + ".smb_config.password is the redaction marker [REDACTED], but the storage entry " + slot +
            " changes type or location, so its stored value is not kept; send the real value for the "
            "new location")
        << c.member;
    // With a password of its own the move is allowed and named in the preview.
    moved["storage"]["additional_storage"][0]["smb_config"]["password"] = "N3w-Smb-Pa55";
    const Json plan = preview({{"app_name", "mediaserver"}, {"values", moved}, {"allow_storage_change", true}});
    EXPECT_EQ(plan["warnings"][1],
              "storage slot " + slot + ": changing location from " + from + " to " + to + "; data is not migrated");
  }
  // Nothing was sent by the loop, so the single call counted below belongs to the confirmed update
  // with the unmoved share.
  EXPECT_TRUE(paramsOf("app.update").empty());

  confirmed("update_app", {{"app_name", "mediaserver"}, {"values", values}});
  ASSERT_EQ(paramsOf("app.update").size(), 1u);
  EXPECT_EQ(paramsOf("app.update")[0][1]["values"]["storage"]["additional_storage"][0]["smb_config"]["password"],
            "Smb-Arch1ve-S3cret");
}

TEST_F(UpdateApp, CustomAppsSkipTheStoragePassAndNumbersStayExact) {
  changeApp(sim_, "toolbox", [](sim::App& app) {
    // The largest unsigned 64-bit number, which neither a signed 64-bit integer nor a double can
    // hold, sits in the stored config that the plan has to read.
    app.config["services"]["toolbox"]["limits"] = {{"pids", Json(uint64_t{18446744073709551615ULL})}};
  });
  // 9007199254740993 is 2^53 + 1, the first positive integer a double cannot represent; a detour
  // through floating point would turn it into 9007199254740992.
  Json values = {{"services", {{"toolbox", {{"image", "library/toolbox:2"}, {"ulimit", int64_t{9007199254740993}}}}}}};
  const Json plan = preview({{"app_name", "toolbox"}, {"values", values}});
  EXPECT_TRUE(plan["current_state"]["storage_paths"].is_null());
  EXPECT_TRUE(plan["current_state"]["missing_datasets"].is_null());
  confirmed("update_app", {{"app_name", "toolbox"}, {"values", values}});
  // The encoded text is searched because it shows the digits themselves, so a rounded number
  // cannot pass as equal.
  const std::string sent = core::EncodeCompact(paramsOf("app.update").at(0));
  EXPECT_NE(sent.find("9007199254740993"), std::string::npos) << sent;
}

}  // namespace
}  // namespace appstest
