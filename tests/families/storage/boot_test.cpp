// The boot-environment tools through CallTool against the simulated appliance.
#include "families/storage/boot.h"

#include <gtest/gtest.h>

#include "storage_fixture.h"

namespace storagetest {
namespace {

using BootTools = StorageTools;

// Collects the ids in reply order, so comparing the result with a vector checks the sorting as
// well as the filtering. Each entry needs a string id, because get<std::string>() throws on any
// other type.
std::vector<std::string> ids(const Json& reply) {
  std::vector<std::string> out;
  for (const auto& be : reply["boot_environments"]) out.push_back(be["id"].get<std::string>());
  return out;
}

// Every call here reads the same four environments. Filters and the limit cut the listed rows,
// while the active name, the storage summary and (under a limit) total_count go on describing the
// whole appliance.
TEST_F(BootTools, QueryFiltersSortsAndSummarises) {
  const Json all = callJson("query_boot_environments");
  EXPECT_EQ(ids(all), (std::vector<std::string>{"25.10.1", "25.10.0", "25.04.2", "25.04.2-pre-upgrade"}));
  EXPECT_EQ(all["count"], 4);
  EXPECT_EQ(all["total_count"], 4);
  EXPECT_EQ(all["active_environment"], "25.10.1");
  EXPECT_EQ(all["activated_environment"], "25.10.1");
  EXPECT_FALSE(all.contains("filters_applied"));
  // Row 1 is 25.10.0, blocked by its protection alone. Row 2 has no blocker and must still carry
  // an empty array, and row 0 carries two blockers at once, in the order active, activated.
  const Json& protectedBe = all["boot_environments"][1];
  EXPECT_EQ(protectedBe["deletable"], false);
  EXPECT_EQ(protectedBe["deletion_blockers"], Json::array({"protected"}));
  EXPECT_EQ(all["boot_environments"][2]["deletion_blockers"], Json::array());
  EXPECT_EQ(all["boot_environments"][0]["deletion_blockers"], Json::array({"active", "activated"}));

  // The text "25." occurs in all four ids, so the two rows that disappear are removed by
  // show_deletable_only. The active 25.10.1 is one of them, yet active_environment must still name
  // it.
  const Json deletable = callJson("query_boot_environments", {{"show_deletable_only", true}, {"name", "25."}});
  EXPECT_EQ(ids(deletable), (std::vector<std::string>{"25.04.2", "25.04.2-pre-upgrade"}));
  EXPECT_EQ(deletable["active_environment"], "25.10.1");
  EXPECT_EQ(deletable["storage_summary"], all["storage_summary"]);
  EXPECT_EQ(deletable["filters_applied"], (Json{{"name", "25."}, {"show_deletable_only", true}}));

  // Upper-case "PRE" finds "pre-upgrade": the name filter is a substring match that ignores case.
  EXPECT_EQ(ids(callJson("query_boot_environments", {{"name", "PRE"}})),
            (std::vector<std::string>{"25.04.2-pre-upgrade"}));
  // The limit cuts the list to 2 after sorting and leaves total_count at 4. It is not echoed in
  // filters_applied, where order_by is the one entry.
  const Json bySize = callJson("query_boot_environments", {{"order_by", "size"}, {"limit", 2}});
  EXPECT_EQ(ids(bySize), (std::vector<std::string>{"25.10.1", "25.10.0"}));
  EXPECT_EQ(bySize["total_count"], 4);
  EXPECT_EQ(bySize["filters_applied"], (Json{{"order_by", "size"}}));
  EXPECT_EQ(ids(callJson("query_boot_environments", {{"order_by", "name"}, {"show_protected_only", true}})),
            (std::vector<std::string>{"25.10.0"}));
  // Sorting by created gives no filters_applied, the same as a call without arguments.
  EXPECT_FALSE(callJson("query_boot_environments", {{"order_by", "created"}}).contains("filters_applied"));
}

// With equal dates and sizes the sort has nothing to decide by, so the rows must stay as the
// appliance sent them. The order c, a, b is neither ascending nor descending, so a hidden
// tie-break on the id would show up in either direction.
TEST_F(BootTools, EqualSortKeysKeepTheApplianceOrder) {
  Json envs = Json::array();
  for (const char* id : {"c", "a", "b"}) {
    envs.push_back({{"id", id}, {"created", {{"$date", 1748750000000LL}}}, {"used_bytes", 1024}});
  }
  boot_->environments.Replace(envs);
  EXPECT_EQ(ids(callJson("query_boot_environments")), (std::vector<std::string>{"c", "a", "b"}));
  EXPECT_EQ(ids(callJson("query_boot_environments", {{"order_by", "size"}})),
            (std::vector<std::string>{"c", "a", "b"}));
}

TEST_F(BootTools, CurrentNamesActiveAndActivated) {
  const Json current = callJson("get_current_boot_environment");
  EXPECT_EQ(current["active"]["id"], "25.10.1");
  EXPECT_EQ(current["activated"]["id"], "25.10.1");
  EXPECT_EQ(current["message"], "Active = currently running, Activated = will boot on next restart");
  // Clears the activated flag on the first row and puts the edited list back. No environment is
  // then activated, and the reply must give null rather than fall back to the active one.
  Json envs = boot_->environments.Snapshot();
  envs[0]["activated"] = false;
  boot_->environments.Replace(envs);
  EXPECT_EQ(callJson("get_current_boot_environment")["activated"], nullptr);
}

// Blocked environments are refused before any confirmation is asked for, in a dry run as well as
// in a real call. The message names each blocker, joined by "; ", and the reply carries the status
// "blocked".
TEST_F(BootTools, DeleteRefusesBlockedEnvironmentsWithoutChange) {
  const mcp::ReplyError active = replyError("delete_boot_environment", {{"id", "25.10.1"}, {"dry_run", true}});
  EXPECT_EQ(active.message(),
            "cannot delete active boot environment '25.10.1' (currently running); cannot delete activated boot "
            "environment '25.10.1' (will boot on next restart)");
  EXPECT_EQ(core::Parse(active.Reply())["status"], "blocked");

  Json envs = boot_->environments.Snapshot();
  envs[1]["active"] = true;  // 25.10.0: active and protected
  boot_->environments.Replace(envs);
  const mcp::ReplyError both = replyError("delete_boot_environment", {{"id", "25.10.0"}});
  EXPECT_NE(both.message().find("cannot delete active boot environment '25.10.0' (currently running); cannot delete "
                                "protected boot environment '25.10.0' (keep flag is set)"),
            std::string::npos)
      << both.message();
  // The id must match exactly, case included, unlike the name filter of the query tool. This
  // guards against deleting an environment whose name is merely similar.
  EXPECT_EQ(refusal("delete_boot_environment", {{"id", "25.04.2-PRE-UPGRADE"}, {"dry_run", true}}),
            "boot environment '25.04.2-PRE-UPGRADE' not found");
  EXPECT_TRUE(changes().empty());
}

// Walks through the token path: preview, a call without a token, a token used with other
// arguments, then a fresh token with matching ones. Only the last step may reach the appliance.
TEST_F(BootTools, DeleteExecutesOnlyWithAValidConfirmation) {
  const Json preview = callJson("delete_boot_environment", {{"id", "25.04.2"}, {"dry_run", true}});
  EXPECT_EQ(preview["warnings"],
            Json::array({"PERMANENT: This operation cannot be undone", "SPACE: Will free approximately 2.49 GiB",
                         "RECOMMENDATION: Keep at least 2-3 boot environments for system recovery"}));
  EXPECT_EQ(preview["confirm_summary"]["facts"],
            Json::array({"id: \"25.04.2\"", "active: false", "activated: false", "keep: false"}));
  EXPECT_EQ(preview["current_state"]["deletion_allowed"], true);

  // A call without a token executes nothing and returns one, tied to these arguments.
  const Json unconfirmed = callJson("delete_boot_environment", {{"id", "25.04.2"}});
  EXPECT_EQ(unconfirmed["status"], "confirmation_required");
  const std::string token = unconfirmed["confirmation_token"].get<std::string>();
  // A token for other arguments is refused and spent.
  const mcp::ReplyError wrong =
      replyError("delete_boot_environment", {{"id", "25.04.2-pre-upgrade"}, {"confirmation_token", token}});
  EXPECT_NE(wrong.message().find("nothing was executed"), std::string::npos);
  EXPECT_TRUE(changes().empty());

  // A new token is needed here because the mismatched attempt has used up the first one, even
  // though it deleted nothing.
  const Json fresh = callJson("delete_boot_environment", {{"id", "25.04.2"}});
  const Json deleted =
      callJson("delete_boot_environment", {{"id", "25.04.2"}, {"confirmation_token", fresh["confirmation_token"]}});
  // An ASSERT, because the next lines index changes()[0], which must exist.
  ASSERT_EQ(changes().size(), 1u);
  EXPECT_EQ(changes()[0].method, "boot.environment.destroy");
  EXPECT_EQ(changes()[0].params, Json::array({{{"id", "25.04.2"}}}));
  // The size is 2 GiB plus 500 MiB, or 2671771648 bytes. 500/1024 is 0.488, so the text form
  // rounds 2.488 to "2.49 GiB".
  EXPECT_EQ(deleted, (Json{{"id", "25.04.2"},
                           {"message", "Boot environment '25.04.2' deleted successfully"},
                           {"reminder", "Keep at least 2-3 boot environments for system recovery"},
                           {"space_bytes", 2 * 1073741824LL + 500 * 1048576LL},
                           {"space_freed", "2.49 GiB"},
                           {"status", "deleted"}}));
  EXPECT_EQ(callJson("query_boot_environments")["total_count"], 3);
}

// The same deletion for a client that can show a form: the first call returns a prompt, and the
// answer comes back in a second call with the same arguments and the prompt's state. A decline
// must throw, and an approval must delete exactly once.
TEST_F(BootTools, DeleteByFormElicitationExecutesOnceOnApproval) {
  mcp::Elicitation ask;
  ask.supportsForm = true;
  const Json args = {{"id", "25.04.2-pre-upgrade"}};
  const mcp::ElicitResult first =
      registry_->CallToolElicit(core::Context::Background(), "delete_boot_environment", args, ask);
  ASSERT_TRUE(first.prompt.has_value());
  // rfind with position 0 can match only at the start, so a result of 0 means the message begins
  // with this text.
  EXPECT_EQ(first.prompt->message.rfind("Confirm destructive operation delete_boot_environment.\n", 0), 0u);
  EXPECT_NE(first.prompt->message.find("Target: 25.04.2-pre-upgrade"), std::string::npos);
  EXPECT_NE(first.prompt->message.find("This will: Delete a boot environment"), std::string::npos);
  EXPECT_TRUE(changes().empty());

  // Copying ask keeps supportsForm set, and requestState links the answer to the prompt it belongs
  // to.
  mcp::Elicitation declined = ask;
  declined.requestState = first.prompt->state;
  declined.hasResponse = true;
  declined.action = "decline";
  try {
    registry_->CallToolElicit(core::Context::Background(), "delete_boot_environment", args, declined);
    // Reached only if the declined call returned normally. Without this line a missing exception
    // would pass unnoticed.
    ADD_FAILURE() << "a declined prompt executed";
  } catch (const core::Error& e) {
    EXPECT_EQ(
        e.message(),
        "delete_boot_environment was NOT executed: the user declined the confirmation prompt; nothing was executed");
  }
  EXPECT_TRUE(changes().empty());

  const mcp::ElicitResult again =
      registry_->CallToolElicit(core::Context::Background(), "delete_boot_environment", args, ask);
  mcp::Elicitation approved = ask;
  approved.requestState = again.prompt->state;
  approved.hasResponse = true;
  approved.action = "accept";
  approved.approved = true;
  const mcp::ElicitResult done =
      registry_->CallToolElicit(core::Context::Background(), "delete_boot_environment", args, approved);
  EXPECT_EQ(core::Parse(done.reply.Text())["status"], "deleted");
  // One change over the whole test shows that neither the prompts nor the decline deleted
  // anything.
  ASSERT_EQ(changes().size(), 1u);
  EXPECT_EQ(changes()[0].params, Json::array({{{"id", "25.04.2-pre-upgrade"}}}));
}

// Members of the wrong type fall back to defaults instead of throwing: the number 5 as id gives an
// empty id, the string "12" gives size 0, and "yes" does not count as a set keep flag. An
// unreadable date keeps its text and gets timestamp 0.
TEST(SimplifyBootEnvironment, ReadsEveryMember) {
  const Json be = tools::simplifyBootEnvironment(
      {{"id", 5}, {"created", "not a time"}, {"used_bytes", "12"}, {"keep", "yes"}, {"active", true}});
  EXPECT_EQ(be, (Json{{"activated", false},
                      {"active", true},
                      {"can_activate", false},
                      {"created", "not a time"},
                      {"created_timestamp", 0},
                      {"deletable", false},
                      {"deletion_blockers", {"active"}},
                      {"id", ""},
                      {"protected", false},
                      {"size_bytes", 0},
                      {"size_human", "0 B"}}));
}

}  // namespace
}  // namespace storagetest
