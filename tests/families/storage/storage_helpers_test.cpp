/*
 * Checks the helper functions the storage tools share, from reading a limit argument to shaping,
 * sorting and printing dataset rows. The query helpers run against a ScriptedCaller, which replies
 * from a table and keeps the parameters it was given, so a test can compare both the result and
 * the request that led to it. The remaining helpers take their input directly and need no caller.
 * Many tests walk a table of cases, and SCOPED_TRACE or a streamed text names the case that
 * failed. Error texts are compared in full, so a change of wording in a helper must be matched
 * here.
 */
#include "families/storage/storage_helpers.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>

#include "storage_fakes.h"

namespace tools {
namespace {

using testing::ScriptedCaller;

// ScriptedCaller ignores the context it is handed, so a plain background one is enough.
core::Context bg() { return core::Context::Background(); }

// A limit is cut to a whole number first and judged afterwards: 7.9 gives 7, while 0.5 becomes 0
// and falls back to the default of 50, as do negative and text values. Exactly 1000 passes without
// the capped flag; 5000 is lowered to 1000 and flagged. The 1e300 case matters because converting
// a double beyond the range of int64_t is undefined in C++, so the cap has to apply before the
// conversion.
TEST(QueryLimit, DefaultsCapsAndTruncates) {
  const struct {
    core::Json args;
    int64_t limit;
    bool capped;
  } cases[] = {
      {core::Json::object(), 50, false}, {{{"limit", 10}}, 10, false},    {{{"limit", 7.9}}, 7, false},
      {{{"limit", 1000}}, 1000, false},  {{{"limit", 5000}}, 1000, true}, {{{"limit", 0}}, 50, false},
      {{{"limit", 0.5}}, 50, false},     {{{"limit", -3}}, 50, false},    {{{"limit", "20"}}, 50, false},
      {{{"limit", 1e300}}, 1000, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args.dump());
    const QueryLimit got = queryLimit(c.args);
    EXPECT_EQ(got.limit, c.limit);
    EXPECT_EQ(got.capped, c.capped);
  }
}

TEST(JoinNote, JoinsWithASemicolon) {
  // With no earlier note the new one stands alone, without a leading semicolon.
  EXPECT_EQ(joinNote("", "limit was capped to 1000"), "limit was capped to 1000");
  EXPECT_EQ(joinNote("Showing 5 of 9", "limit was capped to 1000"), "Showing 5 of 9; limit was capped to 1000");
}

// ok tells a real zero from a missing answer: a null reply counts as 0 with ok true, whereas text,
// a list or a failed call give 0 with ok false. The text "42" is not converted, and 41.9 loses its
// fraction.
TEST(QueryCount, ReadsOneNumberAndNeverThrows) {
  const struct {
    std::string name;
    std::string raw;  // empty: the call fails
    int64_t count;
    bool ok;
  } cases[] = {
      {"number", "42", 42, true},   {"fraction", "41.9", 41, true}, {"null", "null", 0, true},
      {"text", "\"42\"", 0, false}, {"list", "[1]", 0, false},      {"failure", "", 0, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedCaller caller;
    if (c.raw.empty()) {
      caller.Fail("pool.snapshot.query", "[EFAULT] boom");
    } else {
      caller.ReplyRaw("pool.snapshot.query", c.raw);
    }
    const core::Json filters = core::Json::array({core::Json::array({"pool", "=", "tank"})});
    const QueryCount got = queryCount(bg(), caller, "pool.snapshot.query", filters);
    EXPECT_EQ(got.count, c.count);
    EXPECT_EQ(got.ok, c.ok);
    // The filters must go out unchanged as the first parameter, with the count option second.
    // at(0) throws if no call was recorded, so a helper that skipped the request fails here too.
    EXPECT_EQ(caller.ParamsOf("pool.snapshot.query").at(0), core::Json::array({filters, {{"count", true}}}));
  }
}

// A row without a usable name is dropped from both results, even when it is marked encrypted. The
// flag must be the boolean true: tank/b says "yes", so it is listed as a name but not as
// encrypted.
TEST(QueryDatasetNames, ListsNamesAndEncryptedOnes) {
  ScriptedCaller caller;
  caller.Reply("pool.dataset.query", core::Json::array({
                                         {{"name", "tank"}, {"encrypted", false}},
                                         {{"name", "tank/secret"}, {"encrypted", true}},
                                         {{"name", ""}, {"encrypted", true}},
                                         {{"encrypted", true}},
                                         {{"name", "tank/b"}, {"encrypted", "yes"}},
                                     }));
  const core::Json filters = core::Json::array({datasetTypeFilter()});
  const DatasetNames got = queryDatasetNames(bg(), caller, filters);
  EXPECT_EQ(got.names, (std::vector<std::string>{"tank", "tank/secret", "tank/b"}));
  EXPECT_EQ(got.encrypted, (std::set<std::string>{"tank/secret"}));
  // Comparing the dumped text pins the order of the members as well as their values, so select has
  // to come before extra.
  EXPECT_EQ(caller.ParamsOf("pool.dataset.query").at(0).dump(),
            R"([[["type","in",["FILESYSTEM","VOLUME"]]],{"select":["name","encrypted"],"extra":)"
            R"({"retrieve_children":false,"properties":["encryption"],"retrieve_user_props":false}}])");

  ScriptedCaller bad;
  // A row that is no object fails the whole query here, unlike in listPoolNames, which skips such
  // rows. The message gives the position of the row, counted from 0.
  bad.Reply("pool.dataset.query", core::Json::array({"tank"}));
  try {
    queryDatasetNames(bg(), bad, filters);
    FAIL() << "no error";
  } catch (const core::Error& e) {
    EXPECT_EQ(e.message(), "failed to parse dataset names: element 0 of the reply is a string, not an object");
  }
}

// Bad rows are passed over instead of failing the list: "junk" is no object and the name 5 is no
// text, which leaves tank and backup. A failed call or a reply that is no list still throws.
TEST(ListPoolNames, CollectsTextNamesAndReportsFailures) {
  ScriptedCaller caller;
  caller.Reply("pool.query", core::Json::array({{{"name", "tank"}}, "junk", {{"name", 5}}, {{"name", "backup"}}}));
  EXPECT_EQ(listPoolNames(bg(), caller), (std::set<std::string>{"backup", "tank"}));
  // The request carries one parameter, an empty filter list, so the parameters are [[]] and not
  // [].
  EXPECT_EQ(caller.ParamsOf("pool.query").at(0), core::Json::array({core::Json::array()}));

  const struct {
    std::string name;
    std::function<void(ScriptedCaller&)> setup;
    std::string want;
  } failures[] = {
      {"call", [](auto& c) { c.Fail("pool.query", "[EFAULT] down"); }, "failed to query pools: [EFAULT] down"},
      {"object",
       [](auto& c) {
         c.Reply("pool.query", core::Json{{"a", 1}});
       },
       "failed to parse pools: reply is an object, not a list"},
  };
  for (const auto& f : failures) {
    SCOPED_TRACE(f.name);
    ScriptedCaller c;
    f.setup(c);
    try {
      listPoolNames(bg(), c);
      FAIL() << "no error";
    } catch (const core::Error& e) {
      EXPECT_EQ(e.message(), f.want);
      // The text of the underlying failure is folded into the message, and no separate cause is
      // attached.
      EXPECT_EQ(e.cause(), nullptr);
    }
  }
}

// A child is a name that continues the parent with a slash and has no further slash after it. For
// tank/a that gives tank/a/b and tank/a/c; tank/a/b/c is a level too deep, and tank/ab shares the
// letters but not the slash. For tank it gives tank/a and tank/ab.
TEST(DatasetChildrenCount, CountsDirectChildrenOnly) {
  const std::vector<std::string> names = {"tank", "tank/a", "tank/a/b", "tank/a/c", "tank/a/b/c", "tank/ab"};
  EXPECT_EQ(datasetChildrenCount("tank/a", names), 2);
  EXPECT_EQ(datasetChildrenCount("tank", names), 2);
  EXPECT_EQ(datasetChildrenCount("tank/a/b/c", names), 0);
}

// Builds a dataset property with its two forms: parsed is the value for programs, value is the
// text for display.
core::Json prop(core::Json parsed, core::Json value) { return {{"parsed", parsed}, {"value", value}}; }

// Sizes become a byte count from parsed and a text from value; available has no value, so its
// parsed number 100 fills both. Members that say nothing are left out: snapshots using 0 bytes,
// deduplication off, and a quota whose parsed form is null. usedbydataset stays even at 0. Since
// encrypted is false, locked is dropped although the record sets it to true, and the children list
// shrinks to its length, 2.
TEST(SimplifyDataset, KeepsOnlyMeaningfulMembers) {
  const core::Json record = {
      {"name", "tank/a"},
      {"type", "FILESYSTEM"},
      {"pool", "tank"},
      {"mountpoint", "/mnt/tank/a"},
      {"used", prop(1610612736.0, "1.50G")},
      {"available", {{"parsed", 100.0}}},
      {"usedbysnapshots", prop(0.0, "0B")},
      {"usedbydataset", prop(0.0, "0B")},
      {"usedbychildren", prop(2048.0, "2K")},
      {"compression", prop("lz4", "LZ4")},
      {"compressratio", prop(1.5, "1.50x")},
      {"deduplication", prop("off", "OFF")},
      {"quota", prop(nullptr, "none")},
      {"refquota", prop(1073741824.0, "1G")},
      {"encrypted", false},
      {"locked", true},
      {"key_loaded", true},
      {"children", core::Json::array({1, 2})},
  };
  // Both sides go through marshalSorted, so the order in which members were added cannot fail the
  // test.
  EXPECT_EQ(marshalSorted(simplifyDataset(record)), marshalSorted({
                                                        {"name", "tank/a"},
                                                        {"type", "FILESYSTEM"},
                                                        {"pool", "tank"},
                                                        {"mountpoint", "/mnt/tank/a"},
                                                        {"used_bytes", 1610612736.0},
                                                        {"used", "1.50G"},
                                                        {"available_bytes", 100.0},
                                                        {"available", 100.0},
                                                        {"used_by_dataset", "0B"},
                                                        {"used_by_children", "2K"},
                                                        {"compression", "lz4"},
                                                        {"compression_ratio", 1.5},
                                                        {"refquota", "1G"},
                                                        {"encrypted", false},
                                                        {"children_count", 2},
                                                    }));

  // A sparse record: name, type and pool still appear, as null, while an empty mountpoint and a
  // used that is plain text instead of an object disappear. Being encrypted, it keeps locked. The
  // ratio 2.0 is absent from the result of a record that has no compression member.
  const core::Json locked = {{"encrypted", true},
                             {"locked", true},
                             {"key_loaded", false},
                             {"deduplication", prop("on", "ON")},
                             {"compressratio", prop(2.0, "2x")},
                             {"mountpoint", ""},
                             {"used", "12G"}};
  EXPECT_EQ(marshalSorted(simplifyDataset(locked)), marshalSorted({{"name", nullptr},
                                                                   {"type", nullptr},
                                                                   {"pool", nullptr},
                                                                   {"deduplication", "on"},
                                                                   {"encrypted", true},
                                                                   {"locked", true}}));
}

// Sizes sort from largest to smallest and names ascending. By used, beta (30) leads, then alpha
// and delta tie at 10 and go by name. Rows without the size come last, and a name that is missing
// or not text sorts ahead of real names.
TEST(SortDatasets, OrdersBySizeThenNameAndKeepsTies) {
  std::vector<core::Json> rows = {
      {{"name", "gamma"}},
      {{"name", "alpha"}, {"used_bytes", 10.0}, {"available_bytes", 5.0}},
      {{"name", "beta"}, {"used_bytes", 30.0}, {"available_bytes", 1.0}},
      {{"name", "delta"}, {"used_bytes", 10.0}},
      {{"name", 7}, {"id", 1}},
      {{"id", 2}},
  };
  // Labels a row by its id where it has one, because those rows have no text name to show. #1
  // before #2 is their input order, which proves that ties are kept.
  const auto names = [](const std::vector<core::Json>& v) {
    std::vector<std::string> out;
    for (const auto& r : v) out.push_back(r.contains("id") ? "#" + r["id"].dump() : r["name"].get<std::string>());
    return out;
  };
  // Each sort starts from a fresh copy; otherwise the order left by the previous sort would decide
  // the ties.
  std::vector<core::Json> used = rows;
  sortDatasets(used, "used");
  EXPECT_EQ(names(used), (std::vector<std::string>{"beta", "alpha", "delta", "#1", "#2", "gamma"}));
  std::vector<core::Json> avail = rows;
  sortDatasets(avail, "available");
  EXPECT_EQ(names(avail), (std::vector<std::string>{"alpha", "beta", "#1", "#2", "delta", "gamma"}));
  std::vector<core::Json> byName = rows;
  sortDatasets(byName, "name");
  EXPECT_EQ(names(byName), (std::vector<std::string>{"#1", "#2", "alpha", "beta", "delta", "gamma"}));
}

// Handing std::sort or std::stable_sort a comparison that contradicts itself is undefined
// behaviour. stableSortBy must come through one that answers at random with every row still
// present, whatever order results.
TEST(StableSortBy, SurvivesAnInconsistentOrder) {
  std::vector<core::Json> rows;
  for (int i = 0; i < 200; ++i) rows.push_back(i);
  // The fixed seed gives the same sequence of answers on each run, so a failure can be repeated.
  std::mt19937 rng(7);
  stableSortBy(rows, [&rng](const core::Json&, const core::Json&) { return (rng() & 1) != 0; });
  std::vector<int> got;
  for (const auto& r : rows) got.push_back(r.get<int>());
  // Sorting the result and matching it against 0 to 199 shows that no row was lost or doubled.
  std::sort(got.begin(), got.end());
  for (int i = 0; i < 200; ++i) ASSERT_EQ(got[i], i);
}

// null stands for an empty list at the top level, and a null element inside a list still counts as
// a row, hence size 2. For decodeObject null is an empty object. Other shapes and broken text
// throw core::Error.
TEST(DecodeObjectList, AcceptsNullAndRefusesOtherShapes) {
  EXPECT_TRUE(decodeObjectList("null").empty());
  EXPECT_EQ(decodeObjectList("[null,{\"a\":1}]").size(), 2u);
  EXPECT_THROW(decodeObjectList("{}"), core::Error);
  EXPECT_THROW(decodeObjectList("[1]"), core::Error);
  EXPECT_THROW(decodeObjectList("not json"), core::Error);
  EXPECT_EQ(decodeObject("null"), core::Json::object());
  EXPECT_THROW(decodeObject("[]"), core::Error);
}

// Read a row at a time, a reply gives the rows decodeObjectList gives (a row
// read again from its text included) or fails with its text: a parse fault
// anywhere before a row that is no object. A fault of the caller's own
// comes after either, unchanged.
TEST(ForEachObject, GivesTheRowsOrTheErrorOfDecodeObjectList) {
  // Both readers get the same key list, so any difference in the results comes from the reading
  // itself.
  const std::vector<std::string_view> keep = {"a"};
  // In the text with 2 as its second element, that element is no object, but the list also breaks
  // off further on, and the later parse fault must win. The last text has stray characters after a
  // complete list.
  for (const std::string text : {"null", "[]", "[null,{\"a\":1,\"b\":2}, {\"a\":[3]}]", "{}", "7", "[1]",
                                 "[{\"a\":1},\"x\",{\"a\":2}]", "[{},2,{\"a\":]", "not json", "[{}] x"}) {
    std::string want, got;
    try {
      want = core::Json(decodeObjectList(text, keep)).dump();
    } catch (const core::Error& e) {
      // decodeObjectList reports without the prefix that forEachObject puts in front, so it is
      // added here to make the texts comparable.
      want = "failed to parse rows: " + e.message();
    }
    try {
      core::Json rows = core::Json::array();
      forEachObject(text, keep, "failed to parse rows", [&](core::Json&& row, std::string_view rowText) {
        // Compared before the move below, which leaves row in an unspecified state.
        EXPECT_EQ(objectFromText(rowText, keep), row) << text;
        rows.push_back(std::move(row));
      });
      got = rows.dump();
    } catch (const core::Error& e) {
      got = e.message();
    }
    EXPECT_EQ(got, want) << text;
  }
  // Fails on the first row, yet the cases below expect a fault later in the text to be reported in
  // its place. So forEachObject has to finish reading before it lets the callback's error out. In
  // the third case the offset 5 is the closing bracket right after the second opening brace.
  const auto throwing = [](core::Json&&, std::string_view) { throw core::Error("shaping failed"); };
  const struct {
    const char* text;
    const char* want;
  } cases[] = {
      {"[{},{}]", "shaping failed"},
      {"[{},7]", "failed to parse rows: element 1 of the reply is a number, not an object"},
      {"[{},{]",
       "failed to parse rows: invalid character ']' looking for beginning of object key string (at offset 5)"},
  };
  for (const auto& c : cases) {
    try {
      forEachObject(c.text, keep, "failed to parse rows", throwing);
      ADD_FAILURE() << c.text;
    } catch (const core::Error& e) {
      EXPECT_EQ(e.message(), c.want) << c.text;
    }
  }
}

TEST(MarshalSorted, SortsKeysAndEscapesHtml) {
  EXPECT_EQ(marshalSorted({{"b", 1}, {"a", {{"d", "<&>"}, {"c", 2}}}}),
            "{\n  \"a\": {\n    \"c\": 2,\n    \"d\": \"\\u003c\\u0026\\u003e\"\n  },\n  \"b\": 1\n}");
  EXPECT_EQ(sortedKeys({{"b", 1}, {"a", core::Json::array({{{"z", 1}, {"y", 2}}})}}).dump(),
            R"({"a":[{"y":2,"z":1}],"b":1})");
}

}  // namespace
}  // namespace tools
