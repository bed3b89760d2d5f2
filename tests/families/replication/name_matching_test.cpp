// Naming-schema expressions, replication name matchers and creation
// transaction groups.
#include "families/replication/name_matching.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "internal/core/json.h"

namespace replicationtest {
namespace {

using core::Json;

// Tables of inputs and expected answers drive three tests. A naming schema is turned into a
// regular expression and tried on a name, a replication row is turned into an optional matcher
// that is then called with names, and a snapshot row is read for its creation group. The tables
// share no state and need no appliance, so a new rule is covered by adding a row. Failure texts
// carry the schema or JSON row, which is how a failing case is found.
TEST(NamingSchema, MatchesExactlyTheNamesItMakes) {
  struct Case {
    std::string schema;
    std::string name;
    bool want;
  };
  const std::vector<Case> cases = {
      {"auto-%Y-%m-%d_%H-%M", "auto-2024-01-31_23-59", true},
      {"auto-%Y-%m-%d_%H-%M", "auto-2024-1-31_23-59", false},
      {"auto-%Y-%m-%d_%H-%M", "auto-2024-01-31_23-59-10", false},
      {"auto-%Y-%m-%d_%H-%M", "xauto-2024-01-31_23-59", false},
      {"%y%j-%S", "24031-59", true},
      {"%y%j-%S", "24031-5", false},
      {"tz%z", "tz+0130", true},
      {"tz%z", "tz0130", false},
      {"epoch-%s", "epoch-1706745600", true},
      {"epoch-%s", "epoch-", false},
      {"100%%", "100%", true},
      {"100%%", "100%%", false},
      {"end%", "end%", true},
      {"end%", "end", false},
      {"%a-x", "Mon-x", true},
      {"%a-x", "-x", false},
      {"%a%a", "ab", true},  // each unknown directive takes at least one character
      {"%a%a", "a", false},
      {"v1.0+%d", "v1.0+05", true},
      {"v1.0+%d", "v1x0+05", false},
      {"v1.0+%d", "v1.00+05", false},
      {"snap-é-%d", "snap-é-01", true},
      {"snap-é-%d", "snap-e-01", false},
      // "%" before a multi-byte character takes the whole character.
      {"a%é-b", "aXYZ-b", true},
      {"a%é-b", "a-b", false},
      {"a%é", "aé", true},
      // A schema that is not UTF-8 matches nothing.
      {"bad\xff%d",
       "bad\xff"
       "01",
       false},
      {"", "", true},
      {"", "x", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(tools::patternMatches(tools::namingSchemaRegexp(c.schema), c.name), c.want)
        << "schema " << c.schema << ", name " << c.name;
  }
}

// The sources have an order. A non-empty name_regex settles the matter, even when it does not
// compile: "(" gives no matcher although a schema stands beside it. Only an empty or null pattern
// lets the schema lists and the bound tasks' schemas count.
TEST(NameMatcher, FollowsTheTasksNamingRules) {
  struct Case {
    const char* row;
    std::vector<std::pair<std::string, bool>> names;  // empty: no matcher
  };
  // An empty schema counts in naming_schema, where it matches the empty name, but is skipped in a
  // bound task. Entries of the wrong type, such as 7 or 3, are passed over without spoiling their
  // neighbours.
  const std::vector<Case> cases = {
      {R"({"name_regex": "a|b"})", {{"a", true}, {"b", true}, {"ab", false}}},
      // The pattern alone decides; the schemas are not consulted.
      {R"({"name_regex": "x-\\d+", "naming_schema": ["auto-%d"]})", {{"x-12", true}, {"auto-01", false}}},
      {R"({"name_regex": "(", "naming_schema": ["auto-%d"]})", {}},
      {R"({"name_regex": "", "also_include_naming_schema": ["hourly-%H"], "naming_schema": [7, "daily-%d"]})",
       {{"hourly-03", true}, {"daily-31", true}, {"weekly-1", false}}},
      {R"({"naming_schema": [""]})", {{"", true}, {"x", false}}},
      {R"({"periodic_snapshot_tasks": [{"naming_schema": "auto-%Y"}, {"naming_schema": ""}, 3]})",
       {{"auto-2024", true}, {"auto-24", false}}},
      {R"({"name_regex": null, "naming_schema": [], "also_include_naming_schema": [], "periodic_snapshot_tasks": []})",
       {}},
      {R"({"periodic_snapshot_tasks": [{"naming_schema": ""}, {"id": 1}]})", {}},
  };
  for (const auto& c : cases) {
    const std::optional<tools::NameMatcher> matcher = tools::replicationNameMatcher(core::Parse(c.row));
    // This has to be an ASSERT, because the next line dereferences the matcher.
    ASSERT_EQ(matcher.has_value(), !c.names.empty()) << c.row;
    for (const auto& [name, want] : c.names) EXPECT_EQ((*matcher)(name), want) << c.row << " with " << name;
  }
}

// The top-level createtxg is used only if it is a non-empty string; otherwise
// properties.createtxg.value is tried. So the number 123 alone gives nothing, and with a nested
// "9" beside it gives 9.
TEST(SnapshotTxg, ReadsTheUnsignedGroup) {
  struct Case {
    const char* row;
    std::optional<uint64_t> want;
  };
  // The text must be digits from end to end and fit 64 unsigned bits: 18446744073709551615 is
  // read, one more is not, and a sign or trailing letter gives no value.
  const std::vector<Case> cases = {
      {R"({"createtxg": "123"})", 123},
      {R"({"createtxg": "", "properties": {"createtxg": {"value": "456"}}})", 456},
      {R"({"properties": {"createtxg": {"value": "789"}}})", 789},
      {R"({"createtxg": 123})", std::nullopt},
      {R"({"createtxg": 123, "properties": {"createtxg": {"value": "9"}}})", 9},
      {R"({"createtxg": "18446744073709551615"})", 18446744073709551615ULL},
      {R"({"createtxg": "18446744073709551616"})", std::nullopt},
      {R"({"createtxg": "-1"})", std::nullopt},
      {R"({"createtxg": "+1"})", std::nullopt},
      {R"({"createtxg": "12a"})", std::nullopt},
      {R"({"properties": {"createtxg": "1"}})", std::nullopt},
      {R"({})", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(tools::snapshotTxg(core::Parse(c.row)), c.want) << c.row;
}

}  // namespace
}  // namespace replicationtest
