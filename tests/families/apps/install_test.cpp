// install_app through CallTool against the simulated appliance, and the
// host-path rules behind it.
#include "families/apps/install.h"

#include <gtest/gtest.h>

#include "apps_fixture.h"
#include "families/apps/hostpath.h"
#include "sim/storage.h"
#include "sim/values.h"

namespace appstest {
namespace {

// Adds builders for datasets and install arguments to the shared fixture. An install is refused
// until the dataset behind each host path exists, so tests that expect a plan add them first.
class InstallApp : public AppsTools {
 protected:
  // Writes straight into the simulated storage, without a tool call. The pool is the text before
  // the first slash: "tank/apps/docs" belongs to "tank" and is mounted at "/mnt/tank/apps/docs". A
  // name with no slash is its own pool.
  void addDatasets(std::initializer_list<const char*> names) {
    for (const char* n : names) {
      const std::string name = n;
      sim_.State().storage->datasets.Set({{"id", name},
                                          {"name", name},
                                          {"type", "FILESYSTEM"},
                                          {"pool", name.substr(0, name.find('/'))},
                                          {"mountpoint", "/mnt/" + name}});
    }
  }
  // With acl_enable false, the plain path is the one that counts; when it is true, acl.path is
  // used instead, as HostPathEntry shows.
  static Json hostPath(const std::string& path) {
    return {{"type", "host_path"}, {"host_path_config", {{"path", path}, {"acl_enable", false}}}};
  }
  // Values for docsarchive with storage of every kind its schema declares.
  static Json archiveValues() {
    // The settings file lies inside the dataset of the config storage, so the two share one
    // dataset. The password is there to follow a secret through the request and the stored task.
    return {{"TZ", "UTC"},
            {"run_as", {{"user", 568}, {"group", 568}}},
            {"network", {{"web_port", 8000}}},
            {"storage",
             {{"config", hostPath("/mnt/tank/apps/docs/config")},
              {"additional_storage", Json::array({hostPath("/mnt/tank/shares/docs")})}}},
            {"import_path", "/mnt/tank/shares/docs/inbox"},
            {"settings_file", "/mnt/tank/apps/docs/config/settings.yml"},
            {"libraries", Json::array({{{"name", "invoices"}, {"storage", hostPath("/mnt/tank/apps/docs/invoices")}},
                                       {{"name", "letters"}, {"storage", hostPath("/mnt/fast/letters")}}})},
            {"admin_password", "Arch1ve-Adm1n-Pw"}};
  }
  // The default argument works because archiveValues is static; a default can't call a member that
  // needs an object. The instance name "docs" differs from the catalog name, so a mix-up of the
  // two shows.
  Json args(Json values = archiveValues()) {
    return {{"app_name", "docs"}, {"catalog_app", "docsarchive"}, {"values", std::move(values)}};
  }
};

TEST_F(InstallApp, InstallsStorageOfEveryKindWithATrackedJob) {
  // tank/shares/docs is left out because the simulated appliance already has it: the
  // missing-datasets case below doesn't report it either.
  addDatasets(
      {"tank/apps/docs", "tank/apps/docs/config", "tank/apps/docs/invoices", "tank/shares/docs/inbox", "fast/letters"});
  Json preview = args();
  preview["dry_run"] = true;
  // The config path appears twice in the expected list: once for the config storage and once as
  // the directory of settings.yml, since a file is represented by the dataset it lies in. Repeats
  // are kept.
  const Json plan = callJson("install_app", preview);
  // Slot order: the config, the list, the two host-path fields, then every
  // library's storage (storage below a list level).
  EXPECT_EQ(plan["current_state"]["storage_paths"],
            Json::array({"/mnt/tank/apps/docs/config", "/mnt/tank/shares/docs", "/mnt/tank/shares/docs/inbox",
                         "/mnt/tank/apps/docs/config", "/mnt/tank/apps/docs/invoices", "/mnt/fast/letters"}));
  // The preview resolves the version for the reader, while the request checked below still sends
  // "latest".
  EXPECT_EQ(plan["current_state"]["resolved_version"], "2.0.1");
  EXPECT_EQ(plan["planned_actions"][0]["description"], "Install docsarchive app version 2.0.1");
  EXPECT_TRUE(paramsOf("app.create").empty());

  const Json reply = callJson("install_app", args());
  // A fatal check, because the lines below index the first request.
  ASSERT_EQ(paramsOf("app.create").size(), 1u);
  // The appliance must get the real password; the arguments stored with the task, checked further
  // down, must not contain it.
  EXPECT_EQ(paramsOf("app.create")[0][0]["values"]["admin_password"], "Arch1ve-Adm1n-Pw");
  EXPECT_EQ(paramsOf("app.create")[0][0]["version"], "latest");
  // Collecting the keys in iteration order pins both the exact set and the order in which the
  // reply presents them.
  std::vector<std::string> keys;
  for (auto it = reply.begin(); it != reply.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"app_name", "catalog_app", "job_id", "message", "poll_interval", "task_id",
                                            "task_status", "train", "version"}));
  EXPECT_EQ(reply["train"], "stable");
  const tasks::Task task = manager_->Get(reply["task_id"]);
  EXPECT_EQ(task.ttl, 3600);
  EXPECT_EQ(task.expectedMethod, "app.create");
  EXPECT_EQ(task.arguments.dump().find("Arch1ve-Adm1n-Pw"), std::string::npos) << task.arguments.dump();
  // The app reaches RUNNING only through the job, so its state is read after the task completes.
  EXPECT_EQ(pollUntilDone(task.taskId).status, tasks::TaskStatus::kCompleted);
  EXPECT_EQ(callJson("query_apps", {{"app_name", "docs"}})[0]["state"], "RUNNING");
  // Relies on the instance created above: the same arguments now collide with its name.
  EXPECT_EQ(refusal("install_app", args()), "app instance \"docs\" already exists");
}

TEST_F(InstallApp, RefusesBeforeAnythingIsCreated) {
  struct Case {
    std::string name;
    Json args;
    std::string want;
  };
  // The valid base. Each variant below is a copy with a single change, so its message can be
  // traced to that change.
  Json values = archiveValues();
  // The marker is buried in the second library, so the refusal must give the full path with its
  // index, libraries[1].
  Json marker = values;
  marker["libraries"][1]["storage"]["host_path_config"]["password"] = "[REDACTED]";
  Json zq = values;
  zq["storage"]["config"] = {{"type", "zq_volume"}, {"zq_volume_config", {{"dataset_name", "docs"}}}};
  Json share = values;
  share["storage"]["additional_storage"][0] = {{"type", "nfs"}, {"nfs_config", {{"server", "n"}, {"path", "/x"}}}};
  // Removes a required slot altogether, unlike the variants that fill it with the wrong type.
  Json noConfig = values;
  noConfig["storage"].erase("config");
  // A bare path string is no substitute for a storage object, even when the path itself is valid.
  Json badLibrary = values;
  badLibrary["libraries"][1]["storage"] = "/mnt/fast/letters";
  Json ghost = values;
  ghost["import_path"] = "/mnt/ghost/inbox";
  // The file's directory is the pool root, and a file needs a dataset below the pool.
  Json rootFile = values;
  rootFile["settings_file"] = "/mnt/tank/settings.yml";
  // archiveValues has no cache key; the added entry is refused for its type, at the place where it
  // stands.
  Json temp = values;
  temp["cache"] = {{"type", "temporary"}};
  auto argsWith = [&](const Json& v) { return args(v); };
  // No datasets are added in this test, so the messages also pin the order of the checks: marker,
  // storage shape, pool and catalog refusals win over the missing datasets. That list keeps its
  // repeats too: tank/apps/docs/config is named for the config storage and again for the settings
  // file.
  const std::vector<Case> cases = {
      {"marker", argsWith(marker),
       "values.libraries[1].storage.host_path_config.password is or contains the redaction marker [REDACTED]; "
       "install_app has no stored value to keep, so the marker would be installed as the real value. Send the real "
       "value instead"},
      {"zq volume", argsWith(zq),
       "storage validation failed: storage at storage.config must use type='host_path' (got zq_volume)"},
      {"share", argsWith(share),
       "storage validation failed: storage at storage.additional_storage[0] must use type='host_path' (got nfs)"},
      {"required slot", argsWith(noConfig),
       "storage validation failed: storage at storage.config is required and must use type='host_path' with "
       "host_path_config.path"},
      {"storage in a list entry", argsWith(badLibrary),
       "storage validation failed: storage at libraries[1].storage must use type='host_path' with "
       "host_path_config.path"},
      {"unknown pool", argsWith(ghost),
       "storage validation failed: invalid path \"/mnt/ghost/inbox\" at import_path: pool \"ghost\" does not exist"},
      {"file at the pool root", argsWith(rootFile),
       "storage validation failed: invalid path \"/mnt/tank/settings.yml\" at settings_file: file must be under a "
       "dataset below the pool (not the pool root)"},
      {"temporary storage", argsWith(temp),
       "storage validation failed: storage at cache must use type='host_path' (got temporary)"},
      {"missing datasets", argsWith(values),
       "datasets must exist before installation. Missing:\n  - tank/apps/docs/config\n  - tank/shares/docs/inbox\n  "
       "- tank/apps/docs/config\n  - tank/apps/docs/invoices\n  - fast/letters\n\nUse create_dataset tool first."},
      {"no train has it",
       {{"app_name", "x"}, {"catalog_app", "nosuch"}, {"values", values}},
       "app \"nosuch\" was not found in any catalog train; use search_app_catalog to find available apps"},
  };
  for (const Case& c : cases) EXPECT_EQ(refusal("install_app", c.args), c.want) << c.name;
  // Covers all the cases at once: none of them sent a create request.
  EXPECT_TRUE(paramsOf("app.create").empty());
}

TEST_F(InstallApp, ChoosesTheTrainAndNotesAFailedLookUp) {
  // One dataset is enough, since the three storage slots below all point to it.
  addDatasets({"tank/apps/cloud"});
  Json values = {{"storage",
                  {{"html", hostPath("/mnt/tank/apps/cloud")},
                   {"data", hostPath("/mnt/tank/apps/cloud")},
                   {"postgres_data", hostPath("/mnt/tank/apps/cloud")}}}};
  const Json a = {{"app_name", "cloud"}, {"catalog_app", "cloudsuite"}, {"values", values}, {"dry_run", true}};
  // cloudsuite is in two trains; stable is chosen, and a successful look-up adds no note. This
  // plan has to come before the handler is replaced.
  const Json stable = callJson("install_app", a);
  EXPECT_FALSE(stable["current_state"].contains("train_note"));
  EXPECT_EQ(stable["planned_actions"][0]["details"]["train"], "stable");
  sim_.SetHandler("app.available", [](const Json&, uint64_t) -> Json { sim::Fail("EFAULT", "catalog sync", 14); });
  // The same arguments still give a plan when the look-up fails, but the note tells the user that
  // the train is an assumption.
  const Json guessed = callJson("install_app", a);
  EXPECT_EQ(guessed["current_state"]["train_note"], "Catalog train lookup failed; assuming the stable train.");
}

TEST(InstallAppName, RuleAndLength) {
  EXPECT_NO_THROW(tools::validateAppName("web-2"));
  try {
    // All letters are valid, so only the length can be refused; 41 is one above the limit.
    tools::validateAppName(std::string(41, 'a'));
    ADD_FAILURE();
  } catch (const core::Error& e) {
    EXPECT_EQ(e.message(), "app name must be 1-40 characters, got 41");
  }
  // Each name breaks one part of the rule: a trailing hyphen, a capital letter, a leading digit.
  // They share one message.
  for (const char* bad : {"web-", "Web", "1web"}) {
    try {
      tools::validateAppName(bad);
      ADD_FAILURE() << bad;
    } catch (const core::Error& e) {
      EXPECT_EQ(e.message(),
                "app name must be lowercase, start with letter, and contain only letters/numbers/hyphens (no "
                "leading/trailing hyphens)");
    }
  }
}

TEST(HostPathLocation, Rules) {
  const tools::PoolSet pools = std::set<std::string>{"tank"};
  struct Case {
    std::string path;
    std::string want;  // "" passes
  };
  // Paths are refused, not tidied: a trailing or doubled slash fails. "../mnt/tank/x" also lacks
  // the /mnt/ prefix, yet gets the '..' message, so that check runs first. Reserved names count
  // only directly below the pool, so "/mnt/tank/.system/x" fails and "/mnt/tank/data/.system"
  // passes.
  const std::vector<Case> cases = {
      {"/mnt/tank/apps/web", ""},
      {"/mnt/tank",
       "invalid path \"/mnt/tank\" at x: must be under /mnt/<pool>/ for an existing pool (at least one "
       "component below the pool)"},
      {"/mnt/tank/", "invalid path \"/mnt/tank/\" at x: must be a cleaned path under /mnt/<pool>/"},
      {"/mnt//tank/x", "invalid path \"/mnt//tank/x\" at x: must be a cleaned path under /mnt/<pool>/"},
      {"../mnt/tank/x", "invalid path \"../mnt/tank/x\" at x: must not contain '..'"},
      {"mnt/tank/x", "invalid path \"mnt/tank/x\" at x: must start with /mnt/"},
      {"/mnt/ghost/x", "invalid path \"/mnt/ghost/x\" at x: pool \"ghost\" does not exist"},
      {"/mnt/tank/zq-applications",
       "invalid path \"/mnt/tank/zq-applications\" at x: zq-applications is a reserved "
       "system dataset"},
      {"/mnt/tank/.system/x", "invalid path \"/mnt/tank/.system/x\" at x: .system is a reserved system dataset"},
      {"/mnt/tank/data/.system", ""},
  };
  for (const Case& c : cases) {
    // Stays empty when nothing is thrown, which is what the passing cases expect.
    std::string got;
    try {
      tools::validateHostPathLocation(c.path, "x", pools);
    } catch (const core::Error& e) {
      got = e.message();
    }
    EXPECT_EQ(got, c.want) << c.path;
  }
  // With no pool set there is nothing to compare against, so the pool "ghost" refused above is
  // accepted; the other rules don't depend on it.
  EXPECT_NO_THROW(tools::validateHostPathLocation("/mnt/ghost/x", "x", std::nullopt));
}

TEST(HostPathEntry, Rules) {
  struct Case {
    Json entry;
    // Either the path that is returned or the text of the error; the loop puts both into one
    // string.
    std::string want;
  };
  // The type is matched exactly, including case. A zq_volume_config key is refused even when its
  // value is null, and a null acl_enable is no substitute for false. With the ACL enabled the
  // empty plain path doesn't matter, and "/mnt/t/acl" is returned.
  const std::vector<Case> cases = {
      {{{"host_path_config", {{"path", "/mnt/t/a"}}}}, "storage at e must use type='host_path' (got missing)"},
      {{{"type", "Host_Path"}}, "storage at e must use type='host_path' (got Host_Path)"},
      {{{"type", "host_path"}, {"zq_volume_config", nullptr}},
       "zq_volume_config not allowed at e. Use host_path_config only"},
      {{{"type", "host_path"}, {"host_path_config", {{"path", "/mnt/t/a"}, {"acl_enable", nullptr}}}},
       "storage at e: host_path_config.acl_enable must be a boolean (true or false)"},
      {{{"type", "host_path"}, {"host_path_config", {{"path", ""}, {"acl_enable", true}}}},
       "storage at e has host_path_config.acl_enable=true but no host_path_config.acl.path"},
      {{{"type", "host_path"},
        {"host_path_config", {{"path", ""}, {"acl_enable", true}, {"acl", {{"path", "/mnt/t/acl"}}}}}},
       "/mnt/t/acl"},
      {{{"type", "host_path"}, {"host_path_config", Json::object()}}, "storage at e must have host_path_config.path"},
  };
  for (const Case& c : cases) {
    std::string got;
    try {
      // No pool set is passed, so the made-up pool "t" isn't looked up.
      got = tools::validateHostPathEntry(c.entry, "e", std::nullopt);
    } catch (const core::Error& e) {
      got = e.message();
    }
    EXPECT_EQ(got, c.want) << c.entry.dump();
  }
}

TEST(StorageSlots, SchemaWalkAndItsRefusals) {
  // Returns the message, or an empty string if the walk succeeds. Both returns must have the same
  // type for the lambda's return type to be deduced, hence std::string() and not a literal.
  auto err = [](const Json& schema) {
    try {
      tools::collectStorageSlots(schema);
    } catch (const core::Error& e) {
      return e.message();
    }
    return std::string();
  };
  // Missing, null and empty question lists each get their own refusal. Returning no slots instead
  // would look like an app without storage, and its values would go unchecked.
  EXPECT_EQ(err(Json::object()), "app schema has no questions list; refusing to validate storage");
  EXPECT_EQ(err({{"questions", nullptr}}), "app schema questions is not a list; refusing to validate storage");
  EXPECT_EQ(err({{"questions", Json::array()}}),
            "app schema has an empty questions list; refusing to validate storage");
  EXPECT_EQ(err({{"questions", {{{"variable", "a"}}}}}),
            "app schema question at a has no schema map; refusing to validate storage");
  // A list of dicts, each with one host-path field. The item's own variable, "v", is not part of
  // the slot path; the list level shows only as "[]".
  const Json persistence = {
      {"questions",
       {{{"variable", "persistence"},
         {"schema",
          {{"type", "list"},
           {"items",
            {{{"variable", "v"},
              {"schema",
               {{"type", "dict"},
                {"attrs", {{{"variable", "host_path"}, {"schema", {{"type", "hostpath"}}}}}}}}}}}}}}}}};
  const std::vector<tools::StorageSlot> slots = tools::collectStorageSlots(persistence);
  ASSERT_EQ(slots.size(), 1u);
  EXPECT_EQ(slots[0].path, "persistence[].host_path");
  EXPECT_EQ(slots[0].kind, "hostpath");
  const Json values = {{"persistence", {{{"host_path", "/a"}}, {{"host_path", "/b"}}}}};
  // Each "[]" in a slot path is expanded to the indexes present in the values, so two entries give
  // persistence[0].host_path and persistence[1].host_path.
  const std::vector<tools::LocatedValue> found = tools::iterValuesAt(values, slots[0].path, "");
  ASSERT_EQ(found.size(), 2u);
  EXPECT_EQ(found[1].loc, "persistence[1].host_path");
}

}  // namespace
}  // namespace appstest
