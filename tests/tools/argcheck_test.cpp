/*
 * Checks the validation of tool arguments against a JSON schema, and the removal of null
 * optionals. validateArgs looks at argument names, validateArgValues at the values, and both throw
 * core::Error, whose full text the tests compare. Small helpers turn a call into that text, with
 * an empty string for accepted input, so most tests are tables of input and expected message. Two
 * schemas are parsed once and shared by reference, so a test that needs a variant changes a copy.
 * The last tests cover pattern checks on several threads and the scalar comparison schemaEqual.
 */
#include "tools/argcheck.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "internal/core/errors.h"
#include "internal/core/json.h"

namespace tools {
namespace {

// Returns the text of the core::Error that validateArgs throws, or an empty string if it accepts
// the names. An exception of another type is not caught and fails the test.
std::string unknownArgsError(const core::Json& schema, std::string_view argsText) {
  try {
    validateArgs("query_jobs", core::Parse(argsText), schema);
  } catch (const core::Error& e) {
    return e.what();
  }
  return "";
}

// Does the same for validateArgValues. The tool name is fixed, so it is part of each expected
// message.
std::string valueError(const core::Json& schema, const core::Json& args) {
  try {
    validateArgValues("create_thing", args, schema);
  } catch (const core::Error& e) {
    return e.what();
  }
  return "";
}

const core::Json& jobsSchema() {
  static const core::Json schema = core::Parse(R"({"type":"object","properties":{
      "state":{"type":"string"},"method":{"type":"string"},"limit":{"type":"integer","minimum":1,"maximum":9999}}})");
  return schema;
}

// The message lists unknown names in quotes, up to ten of them, and counts the rest. Names with
// characters it will not echo are counted apart, and the valid names follow in alphabetical order,
// not in schema order.
TEST(ValidateArgsTest, UnknownNamesAreListed) {
  const std::string valid = "(valid arguments: limit, method, state); nothing was executed";
  const std::string prefix = "invalid arguments for tool query_jobs: unknown ";
  std::string twelve = "{";
  // Builds {"x01":1,...,"x12":1}. The two-digit padding keeps alphabetical and numeric order the
  // same, so ten names are shown and "and 2 more" follows.
  for (int i = 1; i <= 12; ++i) twelve += fmt::format("{}\"x{:02}\":1", i > 1 ? "," : "", i);
  twelve += "}";
  // A 70-character name is cut to its first 64 characters plus "...".
  const std::string seventy(70, 'n');
  struct Case {
    std::string args;
    std::string want;
  };
  const std::vector<Case> cases = {
      {R"({})", ""},
      {R"({"limit":5,"state":"RUNNING"})", ""},
      {R"({"foo":1,"limit":5})", prefix + "argument \"foo\" " + valid},
      {twelve, prefix +
                   "arguments \"x01\", \"x02\", \"x03\", \"x04\", \"x05\", \"x06\", \"x07\", \"x08\", \"x09\", "
                   "\"x10\", and 2 more " +
                   valid},
      {"{\"" + seventy + "\":1}", prefix + "argument \"" + std::string(64, 'n') + "...\" " + valid},
      {R"({"bad key":1})", prefix + "argument: 1 key with invalid characters " + valid},
      {R"({"bad key":1,"zeta":2})", prefix + "arguments \"zeta\" and 1 key with invalid characters " + valid},
      {R"({"bad key":1,"w\"x":2})", prefix + "arguments: 2 keys with invalid characters " + valid},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args);
    EXPECT_EQ(unknownArgsError(jobsSchema(), c.args), c.want);
  }
}

TEST(ValidateArgsTest, SchemaWithoutPropertiesTakesNoArguments) {
  // Empty properties, no properties and properties of the wrong type (an array) all mean that the
  // tool takes no arguments.
  for (std::string schema :
       {R"({"type":"object","properties":{}})", R"({"type":"object"})", R"({"type":"object","properties":[]})"}) {
    SCOPED_TRACE(schema);
    EXPECT_EQ(unknownArgsError(core::Parse(schema), R"({"pool":"tank"})"),
              "invalid arguments for tool query_jobs: unknown argument \"pool\" (this tool takes no arguments); "
              "nothing was executed");
  }
}

// A schema under additionalProperties opens the name check just as true does. The value 1 does not
// fit {"type":"string"}, yet validateArgs accepts it, because it judges names and not values.
TEST(ValidateArgsTest, AdditionalPropertiesTrueOrASchemaSkipsTheNameCheck) {
  for (std::string extra : {"true", R"({"type":"string"})"}) {
    SCOPED_TRACE(extra);
    // A copy, since jobsSchema returns a reference to an object that other tests share.
    core::Json schema = jobsSchema();
    schema["additionalProperties"] = core::Parse(extra);
    EXPECT_EQ(unknownArgsError(schema, R"({"foo":1})"), "");
  }
  // An explicit false behaves like a schema without the keyword: foo is still refused.
  core::Json closed = jobsSchema();
  closed["additionalProperties"] = false;
  EXPECT_NE(unknownArgsError(closed, R"({"foo":1})"), "");
}

// Each property exercises one rule of the value check. Some declarations are odd on purpose:
// required holds a 5 that is not a name, code has a pattern that does not compile, and odd and
// nothing have types that JSON Schema does not define.
const core::Json& thingSchema() {
  static const core::Json schema = core::Parse(R"({"type":"object","required":["name",5],"properties":{
    "name":{"type":"string","minLength":4,"maxLength":6},
    "limit":{"type":"integer","minimum":1,"maximum":1000},
    "count":{"type":"integer","minimum":1},
    "ratio":{"type":"number","maximum":1.5},
    "offset":{"type":["integer","null"],"minimum":-10,"maximum":10},
    "code":{"type":"string","pattern":"(["},
    "slug":{"type":"string","pattern":"^[a-z]+$"},
    "letter":{"enum":["a","b","c","d","e","f","g","h","i","j","k","l","m","n","o"]},
    "level":{"enum":[1.0,"high",null,true]},
    "flag":{"const":true},
    "mode":{"type":["string","null"]},
    "odd":{"type":7},
    "nothing":{"type":"float"},
    "tags":{"type":"array","items":{"type":"string"}},
    "options":{"type":"object","additionalProperties":false,"properties":{"size":{"type":"integer"}}},
    "labels":{"type":"object","additionalProperties":{"type":"string","maxLength":3}},
    "loose":{"type":"object"}}})");
  return schema;
}

// One violation is reported per call, with a path to the value such as tags[2] or options.size. A
// null for a required member counts as missing, while a nullable type such as that of offset
// accepts null.
TEST(ValidateArgValuesTest, FirstViolationIsReportedAtItsLocation) {
  // 65 plain letters: the length alone is enough for the message to withhold the name.
  const std::string name70(65, 'q');
  struct Case {
    std::string args;
    std::string want;  // the violation; empty: accepted
  };
  // Lengths count characters, not bytes: "ééé" is 6 bytes but 3 characters, below the minimum of
  // 4, and six of them fit the maximum of 6. Integers are judged by value, so 1000.0 passes and
  // 2.5 fails. With both bounds declared, a wrong type and a value out of range give the same
  // text. A pattern that does not compile rejects the value, and an unknown type name matches
  // nothing. Enum members print as 1 for 1.0 and <nil> for null. Undeclared top-level members pass
  // here.
  const std::vector<Case> cases = {
      {R"({"name":"abcd"})", ""},
      {R"({})", "name is required"},
      {R"({"name":null})", "name is required"},
      {R"({"name":"abc"})", "name must be at least 4 characters long"},
      {R"({"name":"ééé"})", "name must be at least 4 characters long"},
      {R"({"name":"éééééé"})", ""},
      {R"({"name":"abcdefg"})", "name must be at most 6 characters long"},
      {R"({"name":5})", "name must be a string"},
      {R"({"name":"abcd","limit":0})", "limit must be an integer from 1 to 1000"},
      {R"({"name":"abcd","limit":1001})", "limit must be an integer from 1 to 1000"},
      {R"({"name":"abcd","limit":2.5})", "limit must be an integer from 1 to 1000"},
      {R"({"name":"abcd","limit":"10"})", "limit must be an integer from 1 to 1000"},
      {R"({"name":"abcd","limit":1000.0})", ""},
      {R"({"name":"abcd","count":0})", "count must be at least 1"},
      {R"({"name":"abcd","count":true})", "count must be an integer (a whole number)"},
      {R"({"name":"abcd","ratio":1.75})", "ratio must be at most 1.5"},
      {R"({"name":"abcd","offset":null})", ""},
      {R"({"name":"abcd","offset":11})", "offset must be an integer from -10 to 10"},
      {R"({"name":"abcd","offset":"x"})", "offset must be an integer from -10 to 10"},
      {R"({"name":"abcd","code":"x"})", "code does not match the required pattern (["},
      {R"({"name":"abcd","slug":"abc"})", ""},
      {R"({"name":"abcd","slug":"ABC"})", "slug does not match the required pattern ^[a-z]+$"},
      {R"({"name":"abcd","letter":"z"})",
       R"(letter must be one of "a", "b", "c", "d", "e", "f", "g", "h", "i", "j", "k", "l", and 3 more)"},
      {R"({"name":"abcd","level":1})", ""},
      {R"({"name":"abcd","level":null})", ""},
      {R"({"name":"abcd","level":2})", R"(level must be one of 1, "high", <nil>, true)"},
      {R"({"name":"abcd","level":[1]})", R"(level must be one of 1, "high", <nil>, true)"},
      {R"({"name":"abcd","flag":false})", "flag must be true"},
      {R"({"name":"abcd","mode":3})", "mode must be a string or null"},
      {R"({"name":"abcd","odd":3})", "odd must be of the declared type"},
      {R"({"name":"abcd","nothing":3})", "nothing must be a float"},
      {R"({"name":"abcd","tags":["a","b",3]})", "tags[2] must be a string"},
      {R"({"name":"abcd","tags":"a"})", "tags must be an array"},
      {R"({"name":"abcd","options":{"size":"big"}})", "options.size must be an integer (a whole number)"},
      {R"({"name":"abcd","options":{"size":1,"extra":2}})", "options.extra is not an allowed field"},
      {"{\"name\":\"abcd\",\"options\":{\"" + name70 + "\":1}}",
       "options.(field with invalid characters) is not an allowed field"},
      {R"({"name":"abcd","labels":{"a b":"long"}})",
       "labels.(field with invalid characters) must be at most 3 characters long"},
      {R"({"name":"abcd","loose":{"anything":[1,{"x":null}]}})", ""},
      {R"({"name":"abcd","undeclared":{"x":1}})", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args);
    // The table holds just the violation; the surrounding words are the same for each refusal and
    // are added here.
    std::string want =
        c.want.empty() ? "" : "invalid arguments for tool create_thing: " + c.want + "; nothing was executed";
    EXPECT_EQ(valueError(thingSchema(), core::Parse(c.args)), want);
  }
}

TEST(ValidateArgValuesTest, TopLevelValueMustBeAnObject) {
  EXPECT_EQ(valueError(thingSchema(), core::Json::array()),
            "invalid arguments for tool create_thing: arguments must be an object; nothing was executed");
  // An absent top-level value counts as an empty object.
  EXPECT_EQ(schemaViolation(thingSchema(), nullptr), "name is required");
  // A schema that is not an object sets no rules, so nothing is violated.
  EXPECT_EQ(schemaViolation(core::Json("not a schema"), nullptr), "");
}

// With keepNumberText the parser keeps a number as it was written. Such values must still count as
// numbers: 1.0 matches the enum member 1.0, and 2e3 is read as 2000, above the limit of 1000.
TEST(ValidateArgValuesTest, RawNumberArgumentsAreNumbers) {
  core::ParseOptions raw;
  raw.keepNumberText = true;
  EXPECT_EQ(valueError(thingSchema(), core::Parse(R"({"name":"abcd","limit":20,"level":1.0})", raw)), "");
  EXPECT_EQ(valueError(thingSchema(), core::Parse(R"({"name":"abcd","limit":2e3})", raw)),
            "invalid arguments for tool create_thing: limit must be an integer from 1 to 1000; nothing was executed");
}

// A null goes if its member is declared by an object schema and not required. At the top level
// dry_run and confirm keep their nulls, though both are declared and optional. Inside opts the
// name dry_run has no such exception and is dropped.
TEST(DropNullOptionalsTest, RemovesOnlyNullsOfOptionalDeclaredMembers) {
  const core::Json schema = core::Parse(R"({"type":"object","required":["name"],"properties":{
    "name":{"type":"string"},"mode":{"type":"string"},"dry_run":{"type":"boolean"},"confirm":{"type":"boolean"},
    "opts":{"type":"object","properties":{"a":{"type":"string"},"dry_run":{"type":"boolean"}}},
    "items":{"type":"array","items":{"type":"object","properties":{"k":{"type":"string"}}}},
    "plain":true}})");
  struct Case {
    std::string args;
    std::string want;  // compact result
  };
  // In the opts row a and dry_run go, but x stays because it is undeclared. In the items row the
  // null inside the first element is removed, leaving {}, while the null that is itself an element
  // stays, so array positions do not shift. The member plain has the schema true, which is no
  // object schema, so its null stays too.
  const std::vector<Case> cases = {
      {R"({"mode":null,"name":"n"})", R"({"name":"n"})"},
      {R"({"name":null})", R"({"name":null})"},
      {R"({"dry_run":null,"confirm":null})", R"({"confirm":null,"dry_run":null})"},
      {R"({"undeclared":null,"plain":null})", R"({"plain":null,"undeclared":null})"},
      {R"({"opts":{"a":null,"dry_run":null,"x":null}})", R"({"opts":{"x":null}})"},
      {R"({"items":[{"k":null},null,{"k":"v"}]})", R"({"items":[{},null,{"k":"v"}]})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args);
    const core::Json args = core::Parse(c.args);
    // Encoded before the call and compared after it, to show that the input is not changed.
    const std::string before = core::EncodeCompact(args);
    EXPECT_EQ(core::EncodeCompact(dropNullOptionals(schema, args)), c.want);
    EXPECT_EQ(core::EncodeCompact(args), before);
  }
  // An empty result means that nothing was dropped, so a caller can go on using its own value.
  EXPECT_FALSE(dropNullsInObject(schema, core::Parse(R"({"name":"n","opts":{"a":"x"}})"), true).has_value());
  // The null member is undeclared here, so there is again nothing to drop.
  EXPECT_FALSE(dropNullsInObject(core::Parse(R"({"properties":{}})"), core::Parse(R"({"a":null})"), true));
}

// Run under ThreadSanitizer too: the compiled-pattern cache is shared.
TEST(ValidateArgValuesTest, PatternsCompileSafelyOnManyThreads) {
  // Eight threads run 50 rounds each over just seven different patterns, so they often ask for the
  // same one at the same time, both while it is new and when it is already compiled.
  std::vector<std::thread> threads;
  std::atomic<int> failures{0};
  for (int t = 0; t < 8; ++t) {
    // The thread number is captured by value, because the loop changes t while the threads run.
    threads.emplace_back([t, &failures] {
      for (int i = 0; i < 50; ++i) {
        // The doubled braces print as single ones: for t + i = 9 the count is 9 % 7 + 1 = 3 and
        // the pattern is ^x{3}$.
        const core::Json schema = core::Json{
            {"type", "object"},
            {"properties", {{"s", {{"type", "string"}, {"pattern", fmt::format("^x{{{}}}$", (t + i) % 7 + 1)}}}}}};
        // The exact number of x must pass and one more must fail. Mixing up two patterns would
        // break at least one of the two checks.
        const std::string want = std::string(static_cast<size_t>((t + i) % 7 + 1), 'x');
        if (!valueError(schema, core::Json{{"s", want}}).empty()) ++failures;
        if (valueError(schema, core::Json{{"s", want + "x"}}).empty()) ++failures;
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(failures.load(), 0);
}

// Numbers compare by value across integer and floating form, but no other types mix: "1" is not 1
// and false is not 0. Arrays and objects are unequal even to an identical copy, so an enum or
// const cannot match one through this function.
TEST(SchemaEqualTest, ComparesScalarsOnly) {
  EXPECT_TRUE(schemaEqual(1.0, 1));
  EXPECT_TRUE(schemaEqual(nullptr, nullptr));
  EXPECT_TRUE(schemaEqual("a", "a"));
  EXPECT_FALSE(schemaEqual("1", 1));
  EXPECT_FALSE(schemaEqual(1, "1"));
  EXPECT_FALSE(schemaEqual(false, 0));
  EXPECT_FALSE(schemaEqual(core::Json::array({1}), core::Json::array({1})));
  EXPECT_FALSE(schemaEqual(core::Json::object(), core::Json::object()));
}

}  // namespace
}  // namespace tools
