// The safety table, the policy and the definitions derived from them.
#include "tools/safety.h"

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "tools/registry.h"

namespace tools {
namespace {

using core::Json;

// Pieces are split at commas and lose surrounding spaces, tabs and newlines. Duplicates and letter
// case are kept: "a,a,B" gives three names, and no name is checked against the registry here.
TEST(ParseToolList, TrimsAndDropsEmptyPieces) {
  struct Case {
    std::string in;
    std::vector<std::string> want;
  };
  const std::vector<Case> cases = {
      {" query_pools, ,tasks_get ,", {"query_pools", "tasks_get"}},
      {"", {}},
      {" , ,", {}},
      {"a,a,B", {"a", "a", "B"}},
      {"\tquery_pools\n", {"query_pools"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(ParseToolList(c.in), c.want);
  }
}

// There is no conversion: 1, "true" and null are all refused, so an unclear flag cannot be taken
// for a decision. An absent flag is accepted. When both are wrong, dry_run is reported, whatever
// the order in the arguments.
TEST(ValidateSafetyBooleans, RefusesAnythingButBooleans) {
  struct Case {
    Json args;
    std::string want;  // empty: accepted
  };
  const std::string dryRun =
      "invalid arguments for tool t: dry_run must be a JSON boolean (true or false); nothing was executed";
  const std::string confirm =
      "invalid arguments for tool t: confirm must be a JSON boolean (true or false); nothing was executed";
  const std::vector<Case> cases = {
      {Json{{"dry_run", nullptr}}, dryRun},
      {Json{{"dry_run", 1}}, dryRun},
      {Json{{"dry_run", "true"}}, dryRun},
      {Json{{"confirm", "yes"}}, confirm},
      {Json{{"confirm", "yes"}, {"dry_run", 0}}, dryRun},
      {Json{{"confirm", false}, {"dry_run", true}}, ""},
      {Json::object(), ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args.dump());
    // Stays empty when nothing is thrown, which is how an accepted row is recognised.
    std::string got;
    try {
      validateSafetyBooleans("t", c.args);
    } catch (const core::Error& e) {
      got = e.message();
    }
    EXPECT_EQ(got, c.want);
  }
}

// Builds a minimal record. The schema comes as JSON text, so a test can also pass odd shapes such
// as properties given as an array; the handler only returns an empty reply.
ToolRecord tool(const std::string& name, Safety safety, const char* schema, std::string description = "Does things.") {
  return ToolRecord{.name = name,
                    .safety = safety,
                    .description = std::move(description),
                    .schema = Json::parse(schema),
                    .handle = [](const Env&, const Json&) { return mcp::Reply(std::string()); }};
}

// Turns the outcome into text: the message of the core::Error, or an empty string when the policy
// was installed.
std::string policyError(Registry& r, bool readOnly, const std::vector<std::string>& allow,
                        const std::vector<std::string>& deny) {
  try {
    r.SetPolicy(readOnly, allow, deny, false);
  } catch (const core::Error& e) {
    return e.message();
  }
  return "";
}

// Holds four tools: two that read, one destructive, and one destructive tool whose dry runs stay
// available in read-only mode.
class PolicyTest : public ::testing::Test {
 protected:
  // The registry gets neither a client nor a task manager. That is enough here, because the tests
  // only set policies and list definitions and do not call a tool.
  PolicyTest() : r(nullptr, nullptr) {
    const char* schema = R"({"type": "object", "properties": {}})";
    r.add(tool("query_pools", kRead, schema));
    r.add(tool("delete_app", kDestructiveIdempotent, schema));
    // Read-only mode keeps its dry runs.
    ToolRecord upgrade = tool("upgrade_app", kDestructive, schema);
    // Must be set before add, which takes over the record.
    upgrade.dryRunInReadOnly = true;
    r.add(std::move(upgrade));
    r.add(tool("tasks_get", kRead, schema));
    // Runs after the last add, so that it covers all four records.
    r.applySafety();
  }
  std::vector<std::string> listed() const {
    std::vector<std::string> out;
    for (const auto& t : r.ListTools()) out.push_back(t.name);
    return out;
  }
  Registry r;
};

// Unknown names from both lists are reported together, sorted but not deduplicated: zeta is on
// both lists and appears twice. The first row would also break the read-only rule with delete_app,
// but the unknown names answer first. In the second row upgrade_app is not named, because its dry
// runs remain usable.
TEST_F(PolicyTest, SetPolicyReportsUnknownNamesBeforeWriteTools) {
  struct Case {
    bool readOnly;
    std::vector<std::string> allow, deny;
    std::string want;
  };
  const std::vector<Case> cases = {
      {true, {"zeta", "delete_app"}, {"alpha", "zeta"}, "unknown tool name(s) in tool list: alpha, zeta, zeta"},
      {true,
       {"query_pools", "delete_app", "upgrade_app"},
       {},
       "--allow-tools lists write tool(s) delete_app, which --read-only disables"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.want);
    EXPECT_EQ(policyError(r, c.readOnly, c.allow, c.deny), c.want);
    // A refused policy must leave the earlier one in force as a whole, so all four tools are still
    // listed.
    EXPECT_EQ(listed().size(), 4u);  // nothing was installed
  }
}

TEST_F(PolicyTest, EmptyAllowListAllowsEverything) {
  EXPECT_EQ(policyError(r, false, {}, {"tasks_get"}), "");
  EXPECT_EQ(listed(), (std::vector<std::string>{"delete_app", "query_pools", "upgrade_app"}));
  // The second policy replaces the first: tasks_get, denied before, is listed again, and read-only
  // mode removes only delete_app.
  EXPECT_EQ(policyError(r, true, {}, {}), "");
  EXPECT_EQ(listed(), (std::vector<std::string>{"query_pools", "tasks_get", "upgrade_app"}));
}

// Derives hints, the token parameter and the description suffix from the safety class alone. A
// record without a class gets the strictest treatment, so forgetting to state one cannot make a
// tool look harmless.
TEST(ApplySafety, AnnotatesAndMarksDestructiveTools) {
  Registry r(nullptr, nullptr);
  r.add(tool("query_pools", kRead, R"({"type": "object", "properties": {}})"));
  r.add(tool("start_app", kWriteIdempotent, R"({"type": "object", "properties": {"app_name": {"type": "string"}}})"));
  // This schema has no properties at all, and the next one has an array in their place. Both tools
  // must still end up with the confirmation_token parameter.
  r.add(tool("delete_boot_environment", kDestructiveIdempotent, R"({"type": "object"})"));
  // No class stated: destructive.
  r.add(tool("no_row_tool", Safety{}, R"({"type": "object", "properties": []})"));
  r.applySafety();

  // The token flag stands for two things that must go together: the confirmation_token parameter
  // and the suffix that ends the description.
  struct Want {
    bool readOnly, destructive, idempotent, token;
  };
  const std::map<std::string, Want> want = {
      {"query_pools", {true, false, true, false}},
      {"start_app", {false, false, true, false}},
      {"delete_boot_environment", {false, true, true, true}},
      {"no_row_tool", {false, true, false, true}},
  };
  for (const auto& t : r.ListTools()) {
    SCOPED_TRACE(t.name);
    // at() throws for a tool missing from the table, so a new tool cannot go unchecked.
    const Want& w = want.at(t.name);
    // Fatal, because the checks below dereference the optional.
    ASSERT_TRUE(t.annotations);
    EXPECT_EQ(t.annotations->readOnlyHint, w.readOnly);
    EXPECT_EQ(t.annotations->destructiveHint, w.destructive);
    EXPECT_EQ(t.annotations->idempotentHint, w.idempotent);
    EXPECT_FALSE(t.annotations->openWorldHint);
    EXPECT_EQ(hasParam(t.inputSchema, "confirmation_token"), w.token);
    EXPECT_EQ(t.description.ends_with(kDestructiveDescriptionSuffix), w.token);
  }
  // Pins the length of the suffix, so any change to its wording that alters the size has to be
  // made here too.
  EXPECT_EQ(kDestructiveDescriptionSuffix.size(), 410u);
}

TEST(ReadOnlyDryRunDefinition, RequiresDryRunAndDropsConfirmation) {
  Registry r(nullptr, nullptr);
  // The schema already has confirm and a required dry_run, and its required list contains the
  // number 7. These are the pieces the read-only form has to remove, keep once or drop.
  r.add(tool("upgrade_app", kDestructive,
             R"({"type": "object", "properties": {"app_name": {"type": "string"}, "confirm": {"type": "boolean"},
                     "dry_run": {"type": "boolean"}}, "required": ["app_name", 7, "dry_run"]})",
             "Upgrades an app."));
  r.applySafety();
  // Taken after applySafety, so this definition already carries the token parameter and the suffix
  // that the read-only form must lose.
  const mcp::Tool registered = r.ListTools().at(0);

  mcp::Tool ro =
      readOnlyDryRunDefinition(registered.name, registered.description, registered.inputSchema, registered.annotations);
  // The notice goes in front and the confirmation suffix is gone, which leaves the text the tool
  // was added with.
  EXPECT_EQ(ro.description,
            "**READ-ONLY MODE: only dry runs are allowed.** Call with dry_run=true to preview; any other call is "
            "refused and nothing is executed. Upgrades an app.");
  EXPECT_FALSE(hasParam(ro.inputSchema, "confirmation_token"));
  EXPECT_FALSE(hasParam(ro.inputSchema, "confirm"));
  // The const lets a client see from the schema alone that false will be refused.
  EXPECT_EQ(ro.inputSchema["properties"]["dry_run"],
            Json::parse(R"({"type": "boolean", "const": true, "description": "Must be true: the server is in )"
                        R"(read-only mode and only previews the change without executing it."})"));
  // dry_run was required already: it is listed once; the non-text element is dropped.
  EXPECT_EQ(ro.inputSchema["required"], Json::array({"app_name", "dry_run"}));
  ASSERT_TRUE(ro.annotations);
  // The hints change with the mode: a tool that can only preview is announced as read-only,
  // although the registered one is destructive.
  EXPECT_TRUE(ro.annotations->readOnlyHint);
  EXPECT_TRUE(ro.annotations->idempotentHint);
  EXPECT_FALSE(ro.annotations->destructiveHint);

  // The registered definition is untouched.
  const mcp::Tool again = r.ListTools().at(0);
  // The derived form must work on copies. If it changed the registered schema, the tool would lose
  // its token once read-only mode had been listed.
  EXPECT_TRUE(hasParam(again.inputSchema, "confirmation_token"));
  EXPECT_TRUE(again.description.ends_with(kDestructiveDescriptionSuffix));

  // Only a trailing suffix is removed.
  std::string middle = "A" + std::string(kDestructiveDescriptionSuffix) + " B";
  // Here the suffix is followed by " B" and so stays in the text. The call also shows that an
  // empty schema and missing annotations are accepted.
  EXPECT_EQ(readOnlyDryRunDefinition("upgrade_app", middle, Json::object(), std::nullopt).description,
            "**READ-ONLY MODE: only dry runs are allowed.** Call with dry_run=true to preview; any other call is "
            "refused and nothing is executed. " +
                middle);
}

}  // namespace
}  // namespace tools
